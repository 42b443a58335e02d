// Downloads, verifies and installs one package the way an update does, and reports the time
// taken and how much the peak resident memory grew.
//   orvo_updates_bench <package URL> <.minisig file> <base64 public key file> <target file>
//                      <version the signature names>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "updates/release.h"
#include "updates/updater.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// VmHWM is the kernel's high-water mark of resident memory. For a line such as "VmHWM: 5120 kB",
// substr(6) drops the label, and stol skips the blanks and stops before the unit, giving 5120. The
// result is -1 when the file can't be read or has no such line.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvo_desktop;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URL SIGNATURE PUBKEY TARGET VERSION\n", argv[0]);
    return 2;
  }
  boost::asio::thread_pool pool(2);
  auto client = server::HttpClient::create(pool.get_executor());
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    return 1;
  }
  updates::UpdaterSettings settings;
  // Newlines at the end of the key file are dropped, so that the setting holds the key text
  // without the line ending.
  settings.pubkey = read_file(argv[3]);
  while (!settings.pubkey.empty() && (settings.pubkey.back() == '\n')) settings.pubkey.pop_back();
  settings.executable = argv[4];
  settings.platform = std::string(updates::this_platform());
  const std::string signature = read_file(argv[2]);

  // The mark never falls, so this reading must come before the install starts. Equal readings
  // before and after mean that the install stayed within the peak already reached.
  const long rss_before = peak_rss_kib();
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  // The coroutine runs on the pool while get() blocks this thread. That wait keeps settings,
  // signature and bytes alive for as long as the coroutine and its progress callback refer to
  // them, and makes the total complete before it is printed.
  auto result = boost::asio::co_spawn(
                    pool,
                    updates::download_verify_install(
                        client.value(), settings, argv[1], signature, argv[5],
                        [&](std::size_t n, std::optional<std::uint64_t>) { bytes += n; }, [] {}),
                    boost::asio::use_future)
                    .get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = peak_rss_kib();
  if (!result) {
    std::fprintf(stderr, "install failed: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("bytes %llu seconds %.3f peak_rss_before_kib %ld peak_rss_after_kib %ld\n",
              static_cast<unsigned long long>(bytes), seconds, rss_before, rss_after);
  return 0;
}
