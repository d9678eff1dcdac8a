#include "Kernel/DriverHost/feeds/permission_groups.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace driverhost {

int PermissionGroupTop() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxPermissionGroupTop;
  }
  return static_cast<int>(
      std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(kMaxPermissionGroupTop) + 1) - 1);
}

int RaisePermissionGroup(int fd, PermissionGroupPlace place) {
  const int at = PermissionGroupTop() - static_cast<int>(place);
  if (fd < 0 || at <= fd) return fd;
  // The lowest free descriptor from `at` on: `at` itself unless another
  // group holds it already, which still leaves this one above the rest.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, at);
  if (moved < 0) return fd;
  close(fd);
  return moved;
}

}  // namespace driverhost
