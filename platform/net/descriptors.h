// The process's allowance of open descriptors.
#ifndef TALLOWMARCH_PLATFORM_NET_DESCRIPTORS_H_
#define TALLOWMARCH_PLATFORM_NET_DESCRIPTORS_H_

#include "platform/base/error.h"

namespace tallowmarch::net {

// Raises the soft limit of open files to the hard limit, so that connections, files and
// storage share the largest allowance the system grants. Call it at start-up, before
// anything sizes itself by the limit. Returns the system's error when the limits cannot be
// read or set; the old limit then stays.
Status RaiseOpenFileLimit();

}  // namespace tallowmarch::net

#endif  // TALLOWMARCH_PLATFORM_NET_DESCRIPTORS_H_
