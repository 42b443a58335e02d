#pragma once
// Stand-ins for a release: the header of a program for this machine, then noise.
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace orvo_desktop::updates::testing {

inline Elf64_Ehdr program_header() {
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
#if defined(__aarch64__)
  h.e_machine = EM_AARCH64;
#else
  h.e_machine = EM_X86_64;
#endif
  h.e_version = EV_CURRENT;
  h.e_entry = 0x1040;
  h.e_phoff = sizeof h;
  h.e_ehsize = sizeof h;
  h.e_phentsize = sizeof(Elf64_Phdr);
  h.e_phnum = 1;
  return h;
}

inline std::string header_bytes(const Elf64_Ehdr& h) {
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// The same size and seed give the same bytes. A size below 64 still yields the whole header.
inline std::string program_bytes(std::size_t size, unsigned seed) {
  std::string out = header_bytes(program_header());
  std::mt19937 rng(seed);
  out.resize(std::max(size, out.size()));
  for (std::size_t i = sizeof(Elf64_Ehdr); i < out.size(); ++i) out[i] = static_cast<char>(rng());
  return out;
}

}  // namespace orvo_desktop::updates::testing
