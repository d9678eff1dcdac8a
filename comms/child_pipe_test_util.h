// The numbers a durability test and its child processes tell each other
// over pipes: one 64-bit value per message. Test-only; any thread.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>

namespace tktest {

// Reads one number from `fd` within `wait_ms`; -1 on time-out or end.
inline int64_t ReadPipeNumber(int fd, int wait_ms) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, wait_ms) != 1) return -1;
  int64_t value = -1;
  return read(fd, &value, sizeof(value)) == sizeof(value) ? value : -1;
}

// Writes one number to `fd`; a child that cannot tell its parent ends (3).
inline void WritePipeNumber(int fd, int64_t value) {
  if (write(fd, &value, sizeof(value)) != sizeof(value)) _exit(3);
}

}  // namespace tktest
