/*
 * Lifts the soft limit on open descriptors to the hard one, which needs no privilege, and makes no
 * setrlimit call when the two are already equal.
 */
#include "platform/net/descriptors.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tallowmarch::net {

Status RaiseOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Error(std::string("getrlimit: ") + std::strerror(errno));
  }
  if (rl.rlim_cur == rl.rlim_max) return Status::OK();
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Error(std::string("setrlimit: ") + std::strerror(errno));
  }
  return Status::OK();
}

}  // namespace tallowmarch::net
