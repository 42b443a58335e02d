#pragma once
// Puts this process in the state another local program can force on it: no descriptor
// number left to open, until the guard goes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace orvo_desktop::framework::testing {

class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(d);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &low);
    fillers_.reserve(static_cast<std::size_t>(highest) + 1);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  // Why a test cannot use up the descriptors in this build, or null. The undefined-behaviour
  // checker opens a pipe to see whether an object's type information can be read; with no
  // descriptor left it cannot, and reports a sound object as having an invalid type.
  static const char* unusable() {
#ifdef ORVO_SANITIZED
    return "the sanitizer's type check needs descriptors of its own";
#else
    return nullptr;
#endif
  }

  // True when opening another descriptor fails for want of a number.
  static bool none_left() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EMFILE;
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

}  // namespace orvo_desktop::framework::testing
