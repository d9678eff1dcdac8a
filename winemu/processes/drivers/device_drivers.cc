#include "winemu/processes/drivers/device_drivers.h"

#include <algorithm>
#include <mutex>

namespace winemu {
namespace {

std::mutex g_lock;
std::vector<DeviceDriverEntry>& Drivers() {
  static auto* drivers = new std::vector<DeviceDriverEntry>();
  return *drivers;
}

}  // namespace

void SetDeviceDriversForTesting(std::vector<DeviceDriverEntry> drivers) {
  std::lock_guard<std::mutex> hold(g_lock);
  Drivers() = std::move(drivers);
}

bool EnumDeviceDrivers(uint64_t* bases, DWORD cb, DWORD* needed) {
  if (needed == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  const auto& drivers = Drivers();
  *needed = static_cast<DWORD>(drivers.size() * sizeof(uint64_t));
  const size_t fits = bases == nullptr ? 0 : cb / sizeof(uint64_t);
  for (size_t i = 0; i < drivers.size() && i < fits; ++i) bases[i] = drivers[i].base;
  return true;
}

DWORD GetDeviceDriverFileNameW(uint64_t base, char16_t* name, DWORD size) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (const DeviceDriverEntry& entry : Drivers()) {
    if (entry.base != base || name == nullptr || size == 0) continue;
    const size_t count = std::min<size_t>(entry.path.size(), size - 1);
    std::copy_n(entry.path.data(), count, name);
    name[count] = u'\0';
    return static_cast<DWORD>(count);
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

}  // namespace winemu
