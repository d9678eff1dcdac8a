// How the memory map learns of processes: the start-up snapshot of the running processes
// and drivers, and the Kernel-Process events that keep it current.
#include <cwctype>

#include "core/logging/logging.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache.h"
#include "events/etw/decoding/etw_callback.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/process_view/module_paths.h"
#include "events/process_view/process_address_map.h"
#include "platform/api_utils.h"
#include "platform/process/process_info.h"
#include "platform/process/process_modules.h"
#include "winemu/base/handles.h"
#include "winemu/etw/etw.h"
#include "winemu/processes/drivers/device_drivers.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"

namespace MemoryMap {
namespace {

constexpr const char* kUnit = "MemoryMap";

void LowerInPlace(WString& text) {
  for (char16_t& c : text) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}

WString FileNamePart(const WString& path) {
  const size_t slash = path.find_last_of(u'\\');
  return slash == WString::npos ? path : path.substr(slash + 1);
}

// Picks up the executable memory no image backs in [start, end) of one
// process; false when the first query fails (the process's walk ends).
bool WalkUnbacked(winemu::HANDLE process, uint64_t key, uint64_t start, uint64_t end) {
  winemu::MEMORY_BASIC_INFORMATION info{};
  if (winemu::VirtualQueryEx(process, start, &info, sizeof(info)) == 0) return false;
  if (start >= end) return true;
  uint64_t address = start;
  while (true) {
    if (info.State != winemu::MEM_FREE && info.Type != winemu::MEM_IMAGE &&
        (info.Protect & 0xF0) != 0) {
      (void)AddRegion(key, MemoryRegion::FromMemoryInformation(info), true);
    }
    const void* allocation = info.AllocationBase;
    if (info.RegionSize == 0) return true;
    address = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    if (winemu::VirtualQueryEx(process, address, &info, sizeof(info)) == 0) return true;
    // An allocation that starts inside the range is followed to its end.
    if (info.AllocationBase == allocation) continue;
    if (address >= end) return true;
  }
}

}  // namespace

NimboStatus BuildFromSnapshot() {
  if (ETW::CachedSystemInfo().allocationGranularity == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidConfiguration);
  }
  std::vector<ProcessInfo> processes;
  NimboStatus status = PlatformProcesses::EnumerateProcesses(
      &processes, ProcessInfoPart::Ids | ProcessInfoPart::Names, nullptr);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  std::unordered_map<WString, std::shared_ptr<ProcessModuleImage>> module_cache;
  for (ProcessInfo& info : processes) {
    winemu::HANDLE process = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION, false,
                                                 static_cast<winemu::DWORD>(info.pid));
    if (process == nullptr) continue;
    winemu::ScopedHandle closer(process);
    uint16_t machine = 0;
    uint16_t native = 0;
    uint64_t key = 0;
    if (PlatformProcesses::AttachModuleInfo(info, &module_cache, false, false, false, false) !=
            kStatusSuccess ||
        !winemu::IsWow64Process2(process, &machine, &native) ||
        WinApi::QueryProcessStartKey(process, info.creationTime, &key) != kStatusSuccess ||
        key == 0) {
      continue;
    }
    Mutex::SrwExclusiveGuard hold(Lock());
    if (machine != 0) MarkWow64Locked(key);
    for (const auto& module : info.modules) {
      if (!module) continue;
      auto region = MemoryRegion::FromModuleInfo(*module);
      NoteHookingModule(region->Path);
      status = AddModule(key, std::move(region));
      if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    }
    WString name = info.name;
    LowerInPlace(name);
    SetProcessNameLocked(key, std::move(name));
    if (WalkUnbacked(process, key, kHighSharedStart, kHighSharedEnd)) {
      WalkUnbacked(process, key, kLowSharedStart, kLowSharedEnd);
    }
  }

  std::vector<uint64_t> bases(512);
  winemu::DWORD needed = 0;
  if (!winemu::EnumDeviceDrivers(bases.data(), 4096, &needed) || needed >= 4096) {
    TK_LOG(kLogDebug, "EnumDeviceDrivers failed. Required=%d", static_cast<int>(needed / 8));
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  for (size_t i = 0; i < needed / 8; ++i) {
    char16_t buffer[260];
    const winemu::DWORD length = winemu::GetDeviceDriverFileNameW(bases[i], buffer, 260);
    if (length == 0) {
      TK_LOG(kLogDebug, "GetDeviceDriverFileName failed. GLE=%d",
             static_cast<int>(winemu::GetLastError()));
      continue;
    }
    WString path(buffer, length);
    EventsUtils::NormalizeModulePath(path);
    auto region = MemoryRegion::FromDriver(bases[i], std::move(path));
    if (i == 0) SetKernelImageRange(region->Base, region->Size);
    AddDriver(std::move(region), false);
  }
  return kStatusSuccess;
}

NimboStatus OnImageLoad(const winemu::EVENT_RECORD* record, const winemu::TRACE_EVENT_INFO* info,
                        uint32_t& pid) {
  if (ETW::CachedSystemInfo().allocationGranularity == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidConfiguration);
  }
  if (record == nullptr || info == nullptr || record->EventHeader.EventDescriptor.Id != 5) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  ETW::EtwPropertyList properties;
  NimboStatus status = ETW::DecodeEtwProperties(record, info, properties);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (properties.size() < 7) return TK_UNIT_FAIL(kUnit, kStatusAnInvalidOrCorruptedEventWasFound);
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t process_id = 0;
  WString name;
  try {
    base = ETW::GetEtwProperty<uint64_t>(properties, u"ImageBase", 0, kUnit);
    size = ETW::GetEtwProperty<uint64_t>(properties, u"ImageSize", 1, kUnit);
    process_id = ETW::GetEtwProperty<uint32_t>(properties, u"ProcessID", 2, kUnit);
    name = ETW::GetEtwProperty<WString>(properties, u"ImageName", 6, kUnit);
  } catch (const ETW::EtwPropertyLookupError&) {
    TK_LOG(kLogDebug, "variant type mismatch");
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  EventsUtils::NormalizeModulePath(name);
  if (base == 0 || size == 0 || name.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidFormat);
  auto region = MemoryRegion::FromImageLoad(base, size, name);
  if (record->EventHeader.ProcessId == 4) {
    AddDriver(std::move(region), true);
    return kStatusSuccess;
  }
  uint64_t key = 0;
  std::vector<uint64_t> stack;
  status = ETW::ReadEtwExtendedData(record, true, &key, stack);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (key == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidFormat);
  Mutex::SrwExclusiveGuard hold(Lock());
  NoteHookingModule(region->Path);
  status = AddModule(key, std::move(region));
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  pid = process_id;
  return kStatusSuccess;
}

NimboStatus OnProcessStart(const winemu::EVENT_RECORD* record, const winemu::TRACE_EVENT_INFO* info,
                           uint32_t& pid) {
  if (record == nullptr || info == nullptr || record->EventHeader.EventDescriptor.Id != 1) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  uint64_t logger = 0;
  std::vector<uint64_t> stack;
  NimboStatus status = ETW::ReadEtwExtendedData(record, true, &logger, stack);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (logger == 0) return TK_UNIT_FAIL(kUnit, kStatusAnInvalidOrCorruptedEventWasFound);
  ETW::EtwPropertyList properties;
  status = ETW::DecodeEtwProperties(record, info, properties);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  const size_t count = properties.size();
  if (count < 10) return TK_UNIT_FAIL(kUnit, kStatusAnInvalidOrCorruptedEventWasFound);
  uint32_t process_id = 0;
  uint64_t key = 0;
  uint64_t create_time = 0;
  WString image;
  try {
    process_id = ETW::GetEtwProperty<uint32_t>(properties, u"ProcessID", 0, kUnit);
    if (count <= 14) {
      image = ETW::GetEtwProperty<WString>(properties, u"ImageName", 5, kUnit);
      create_time = ETW::GetEtwProperty<uint64_t>(properties, u"CreateTime", 1, kUnit);
    } else {
      const uint64_t sequence =
          ETW::GetEtwProperty<uint64_t>(properties, u"ProcessSequenceNumber", 1, kUnit);
      image = ETW::GetEtwProperty<WString>(properties, u"ImageName", 10, kUnit);
      key = (logger & 0xFFFF000000000000ull) | (sequence & 0x0000FFFFFFFFFFFFull);
    }
  } catch (const ETW::EtwPropertyLookupError&) {
    TK_LOG(kLogDebug, "variant type mismatch");
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  WString name = FileNamePart(image);
  ETW::RemoveTrustedPid(process_id);
  winemu::ScopedHandle process;
  if (key == 0) {
    *process.out() =
        winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, process_id);
    if (process.get() != nullptr) {
      (void)WinApi::QueryProcessStartKey(process.get(), create_time, &key);
    }
    if (key == 0) {
      Events::Cache::ProcessCachePtr cached;
      if (Events::Cache::ProcessCache::Instance().GetProcess(
              process_id, cached, Events::Cache::kIncludeRetired) == kStatusSuccess &&
          cached && cached->HasProcessStartKey() && cached->HasCreationTime() &&
          cached->GetCreationTime() == create_time) {
        key = static_cast<uint64_t>(cached->GetProcessStartKey());
      }
    }
    if (key == 0) {
      TK_LOG(kLogDebug, "ProcessStartKey not found for short-lived process - %S", name.c_str());
      return kStatusRequestedProcessWasNotFound;
    }
  }
  if (name.empty()) return TK_UNIT_FAIL(kUnit, kStatusAnInvalidOrCorruptedEventWasFound);
  LowerInPlace(name);
  {
    Mutex::SrwExclusiveGuard hold(Lock());
    MarkNewProcessLocked(key);
    SetProcessNameLocked(key, std::move(name));
  }
  pid = process_id;
  return kStatusSuccess;
}

}  // namespace MemoryMap
