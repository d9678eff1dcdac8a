// The CPU time (user and system, from getrusage) of this process or of the
// calling thread, for the benchmarks that report CPU per unit of work.
#pragma once

#include <sys/resource.h>

namespace tkbench {

// `who` is RUSAGE_SELF (every thread of the process) or RUSAGE_THREAD.
inline double CpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace tkbench
