/*
 * Raises the soft descriptor limit to the hard one and picks out the accept errors worth a retry.
 */
#include "framework/descriptors.h"

#include <sys/resource.h>

#include <cerrno>

namespace orvo_desktop::framework {

bool raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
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
