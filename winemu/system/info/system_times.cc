#include "winemu/system/info/system_times.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "winemu/base/api_faults.h"

namespace winemu {

bool GetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user) {
  int64_t code = 0;
  if (TakeApiFault("GetSystemTimes", "", &code)) {
    SetLastError(static_cast<DWORD>(code));
    return false;
  }
  std::ifstream stat("/proc/stat");
  std::string line;
  unsigned long long user_ticks = 0, nice = 0, system = 0, idle_ticks = 0, iowait = 0, irq = 0,
                     softirq = 0;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!std::getline(stat, line) || line.compare(0, 4, "cpu ") != 0 || per_second <= 0 ||
      std::sscanf(line.c_str() + 4, "%llu %llu %llu %llu %llu %llu %llu", &user_ticks, &nice,
                  &system, &idle_ticks, &iowait, &irq, &softirq) != 7) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  const auto in_100ns = [per_second](unsigned long long ticks) {
    return FILETIME::From(
        static_cast<int64_t>(ticks * 10000000ull / static_cast<uint64_t>(per_second)));
  };
  const unsigned long long idle_total = idle_ticks + iowait;
  if (idle != nullptr) *idle = in_100ns(idle_total);
  if (kernel != nullptr) *kernel = in_100ns(system + irq + softirq + idle_total);
  if (user != nullptr) *user = in_100ns(user_ticks + nice);
  return true;
}

}  // namespace winemu
