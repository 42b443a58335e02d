#include "framework/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

namespace orvo_desktop::framework {

bool raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC)) return false;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

int mark_descriptors_close_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");  // close-on-exec itself
  if (!dir) return 0;
  const int own = ::dirfd(dir);
  int changed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    if (set_close_on_exec(static_cast<int>(fd))) ++changed;
  }
  ::closedir(dir);
  return changed;
}

unsigned random_seed() {
  unsigned seed = 0;
  // Never blocks for a value this small once the kernel's pool is ready; should it fail, a
  // fixed seed only makes the jitter the same every run.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = 0x9e3779b9u;
  return seed;
}

bool is_transient_accept_error(const boost::system::error_code& error) {
  // The errno values below have meaning only in this category; another may use the same number for
  // a different error.
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

}  // namespace orvo_desktop::framework
