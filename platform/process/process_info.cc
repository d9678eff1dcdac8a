#include "platform/process/process_info.h"

#include <cstring>
#include <cwctype>
#include <vector>

#include "core/logging/logging.h"
#include "platform/api_utils.h"
#include "platform/process/process_control.h"
#include "platform/process/process_image_paths.h"
#include "platform/process/process_modules.h"
#include "platform/process/process_texts.h"
#include "platform/security/sid_cache.h"
#include "platform/system/os_utils.h"
#include "winemu/processes/handles/system_handles.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_snapshot.h"
#include "winemu/processes/processes.h"
#include "winemu/security/sessions.h"
#include "winemu/security/tokens.h"

namespace PlatformProcesses {

namespace {

using winemu::SYSTEM_PROCESS_INFORMATION;
using winemu::SYSTEM_THREAD_INFORMATION;

// One process entry with one thread entry: the least a snapshot holds.
constexpr uint32_t kMinimumEntry =
    sizeof(SYSTEM_PROCESS_INFORMATION) + sizeof(SYSTEM_THREAD_INFORMATION);
static_assert(kMinimumEntry == 336);
constexpr uint64_t kFirstSnapshotSize = 0x80000;
constexpr uint64_t kSnapshotLimit = 0x1400000;
constexpr size_t kMaximumRegions = 25000;

// Set once the snapshot's thread lists named a thread of another process.
bool g_thread_lists_unreliable = false;

void FreeSnapshot(OsUtils::ProcessInfoCache& cache) {
  if (cache.snapshot_buffer != nullptr) Memory::Free(cache.snapshot_buffer);
  cache.snapshot_buffer = nullptr;
  cache.snapshot_size = 0;
  cache.snapshot_current = nullptr;
}

const SYSTEM_PROCESS_INFORMATION* EntryAt(const void* at) {
  return static_cast<const SYSTEM_PROCESS_INFORMATION*>(at);
}

const SYSTEM_THREAD_INFORMATION* ThreadsOf(const SYSTEM_PROCESS_INFORMATION* entry) {
  return reinterpret_cast<const SYSTEM_THREAD_INFORMATION*>(entry + 1);
}

// The entry at the cursor, checked to lie whole in the buffer. A cache not
// yet prepared takes a snapshot of every process; a prepared one holds what
// its preparation found. An ended process is not looked for among every
// process of the host: most pids the events name and the process cache
// lacks are of ends, and on a busy host each snapshot reads hundreds.
const SYSTEM_PROCESS_INFORMATION* Current(OsUtils::ProcessInfoCache& cache) {
  if (cache.snapshot_buffer == nullptr) {
    if (cache.snapshot_prepared) return nullptr;  // its preparation found nothing
    (void)TakeSnapshot(cache, false);
    if (cache.snapshot_buffer == nullptr) {
      TK_TRACE_CLEANUP(kStatusExternalFailure);
      return nullptr;
    }
  }
  if (cache.snapshot_current == nullptr) return nullptr;
  const auto* base = static_cast<const uint8_t*>(cache.snapshot_buffer);
  const auto* at = static_cast<const uint8_t*>(cache.snapshot_current);
  const uint64_t offset = static_cast<uint64_t>(at - base);
  if (offset > cache.snapshot_size || cache.snapshot_size - offset < kMinimumEntry) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return nullptr;
  }
  const auto* entry = EntryAt(at);
  // The thread entries of the last entry must lie in the buffer too.
  const uint64_t threads_end = offset + sizeof(SYSTEM_PROCESS_INFORMATION) +
                               uint64_t{entry->NumberOfThreads} * sizeof(SYSTEM_THREAD_INFORMATION);
  if (threads_end > cache.snapshot_size) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return nullptr;
  }
  return entry;
}

void MoveNext(OsUtils::ProcessInfoCache& cache) {
  const auto* entry = EntryAt(cache.snapshot_current);
  if (entry == nullptr || entry->NextEntryOffset == 0) {
    cache.snapshot_current = nullptr;
    return;
  }
  cache.snapshot_current =
      static_cast<const uint8_t*>(cache.snapshot_current) + entry->NextEntryOffset;
}

// The entry of `pid`: the one at the cursor, else the first of a scan from
// the start; the cursor is left just after it.
const SYSTEM_PROCESS_INFORMATION* FindEntry(OsUtils::ProcessInfoCache& cache, uint64_t pid) {
  const SYSTEM_PROCESS_INFORMATION* entry = Current(cache);
  if (entry != nullptr && entry->UniqueProcessId == pid) {
    MoveNext(cache);
    return entry;
  }
  if (cache.snapshot_buffer == nullptr) return nullptr;
  cache.snapshot_current = cache.snapshot_buffer;
  while ((entry = Current(cache)) != nullptr) {
    MoveNext(cache);
    if (entry->UniqueProcessId == pid) return entry;
  }
  return nullptr;
}

// A one-process entry built from what an open of the pid can tell; false
// when the pid could not be opened for another reason than naming no
// (live) process, where a snapshot of every process may still list it.
bool BuildOneProcessSnapshot(OsUtils::ProcessInfoCache& cache, uint32_t pid) {
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (process == nullptr) return winemu::GetLastError() == winemu::ERROR_INVALID_PARAMETER;
  WString path;
  if (GetProcessImagePath(process, path) != kStatusSuccess) path.clear();
  winemu::PROCESS_BASIC_INFORMATION basic{};
  uint64_t parent = 0;
  if (winemu::NtQueryInformationProcess(process, winemu::ProcessBasicInformation, &basic,
                                        sizeof(basic), nullptr) == winemu::STATUS_SUCCESS) {
    parent = basic.InheritedFromUniqueProcessId;
  }
  uint64_t creation = 0, exit_time = 0, kernel = 0, user = 0;
  if (!winemu::GetProcessTimes(process, &creation, &exit_time, &kernel, &user)) creation = 0;
  winemu::CloseHandle(process);
  // The session, which a snapshot of every process lists with each entry.
  winemu::DWORD session = 0;
  if (!winemu::ProcessIdToSessionId(pid, &session)) {
    TK_LOG(kLogTrace, "Failed to get session id for [%S]; system error=0x%x", path.c_str(),
           winemu::GetLastError());
    session = 0;
  }
  const uint64_t size = 338 + 2 * path.size();
  void* buffer = Memory::Allocate(size);
  if (buffer == nullptr) return false;
  std::memset(buffer, 0, size);
  auto* entry = static_cast<SYSTEM_PROCESS_INFORMATION*>(buffer);
  entry->UniqueProcessId = pid;
  entry->InheritedFromUniqueProcessId = parent;
  entry->CreateTime = static_cast<int64_t>(creation);
  entry->SessionId = session;
  auto* name = reinterpret_cast<char16_t*>(static_cast<uint8_t*>(buffer) + kMinimumEntry);
  std::memcpy(name, path.data(), path.size() * sizeof(char16_t));
  entry->ImageName.Length = static_cast<uint16_t>(path.size() * 2);
  entry->ImageName.MaximumLength = static_cast<uint16_t>(path.size() * 2 + 2);
  entry->ImageName.Buffer = name;
  FreeSnapshot(cache);
  cache.snapshot_buffer = buffer;
  cache.snapshot_size = size;
  cache.snapshot_current = buffer;
  return true;
}

// The image name of an entry; empty unless the name lies whole inside the
// snapshot buffer.
WString EntryName(const OsUtils::ProcessInfoCache& cache, const SYSTEM_PROCESS_INFORMATION* entry) {
  const auto* name = reinterpret_cast<const uint8_t*>(entry->ImageName.Buffer);
  const auto* begin = static_cast<const uint8_t*>(cache.snapshot_buffer);
  if (name == nullptr || begin == nullptr || name < begin ||
      static_cast<uint64_t>(name - begin) + entry->ImageName.Length > cache.snapshot_size) {
    return WString();
  }
  return WString(entry->ImageName.Buffer, entry->ImageName.Length / 2);
}

// The last sub-authority of a SID: false for a SID without any.
bool LastSubAuthority(const void* sid, uint32_t* rid) {
  const auto* bytes = static_cast<const uint8_t*>(sid);
  if (bytes == nullptr || bytes[1] == 0) return false;
  std::memcpy(rid, bytes + 8 + 4 * (bytes[1] - 1), sizeof(*rid));
  return true;
}

// Reads a variable-size token record (a size query, then the data).
bool ReadTokenRecord(winemu::HANDLE token, winemu::TOKEN_INFORMATION_CLASS info_class,
                     std::vector<uint8_t>& out) {
  winemu::DWORD needed = 0;
  if (winemu::GetTokenInformation(token, info_class, nullptr, 0, &needed) ||
      winemu::GetLastError() != winemu::ERROR_INSUFFICIENT_BUFFER || needed == 0) {
    return false;
  }
  out.assign(needed, 0);
  return winemu::GetTokenInformation(token, info_class, out.data(), needed, &needed);
}

void ReadUserPart(ProcessInfo& info, winemu::HANDLE token) {
  std::vector<uint8_t> record;
  if (!ReadTokenRecord(token, winemu::TokenUser, record)) return;
  const auto* user = reinterpret_cast<const winemu::TOKEN_USER*>(record.data());
  const NimboStatus status = WinApi::GetSidAccountNames(user->User.Sid, info.user.sid,
                                                        info.user.account, info.user.domain);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
}

NimboStatus ReadTokenPart(ProcessInfo& info, winemu::HANDLE token) {
  std::vector<uint8_t> record;
  if (ReadTokenRecord(token, winemu::TokenIntegrityLevel, record)) {
    const auto* label = reinterpret_cast<const winemu::TOKEN_MANDATORY_LABEL*>(record.data());
    uint32_t rid = 0;
    if (label->Label.Sid != nullptr && winemu::IsValidSid(label->Label.Sid)) {
      if (!LastSubAuthority(label->Label.Sid, &rid)) return TK_FAIL(kStatusUnexpectedFailure);
      IntegrityLevelToString(info.token.integrityLevel, rid);
    }
  }
  winemu::TOKEN_ELEVATION elevation{};
  winemu::DWORD got = 0;
  if (winemu::GetTokenInformation(token, winemu::TokenElevation, &elevation, sizeof(elevation),
                                  &got)) {
    info.token.elevated = elevation.TokenIsElevated != 0;
  }
  uint32_t elevation_type = 0;
  if (winemu::GetTokenInformation(token, winemu::TokenElevationType, &elevation_type,
                                  sizeof(elevation_type), &got)) {
    (void)ElevationTypeToString(info.token.elevationType, elevation_type);  // empty on failure
  }
  info.token.attributesValid = OsUtils::GetTokenSecurityAttributeNames(
                                   token, info.token.securityAttributeNames) == kStatusSuccess;
  info.token.uniqueValid = OsUtils::GetProcessUniqueId(token, info.token.uniqueLow,
                                                       info.token.uniqueHigh) == kStatusSuccess;
  return kStatusSuccess;
}

}  // namespace

bool TakeSnapshot(OsUtils::ProcessInfoCache& cache, bool force) {
  if (!force && cache.snapshot_buffer != nullptr) return true;
  FreeSnapshot(cache);
  for (uint64_t size = kFirstSnapshotSize;;) {
    size *= 2;
    if (size >= kSnapshotLimit) {
      TK_TRACE_CLEANUP(kStatusOutOfMemory);
      return false;
    }
    void* buffer = Memory::Allocate(size);
    if (buffer == nullptr) {
      TK_TRACE_CLEANUP(kStatusOutOfMemory);
      return false;
    }
    std::memset(buffer, 0, size);
    winemu::DWORD returned = 0;
    const winemu::NTSTATUS status = winemu::NtQuerySystemInformation(
        winemu::SystemProcessInformation, buffer, static_cast<winemu::DWORD>(size), &returned);
    if (status == winemu::STATUS_INFO_LENGTH_MISMATCH) {
      Memory::Free(buffer);
      continue;
    }
    if (status != winemu::STATUS_SUCCESS) {
      TK_LOG(kLogError, "Failed to query system for processes: %d", static_cast<int>(status));
      Memory::Free(buffer);
      TK_TRACE_CLEANUP(kStatusExternalFailure);
      return false;
    }
    if (returned < kMinimumEntry) {
      TK_LOG(kLogError, "Impossibly small system process info (%u < %u)", returned, kMinimumEntry);
      Memory::Free(buffer);
      TK_TRACE_CLEANUP(kStatusExternalFailure);
      return false;
    }
    cache.snapshot_buffer = buffer;
    cache.snapshot_size = returned;
    cache.snapshot_current = buffer;
    return true;
  }
}

void BuildThreadMapFromToolhelp(
    std::unordered_map<uint32_t, std::vector<ProcessThreadEntry>>& map) {
  winemu::HANDLE snapshot = winemu::CreateToolhelp32Snapshot(winemu::TH32CS_SNAPTHREAD, 0);
  if (snapshot == winemu::INVALID_HANDLE_VALUE) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return;
  }
  winemu::THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  if (!winemu::Thread32First(snapshot, &entry)) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
  } else {
    do {
      if (entry.th32OwnerProcessID == 0) continue;
      map[entry.th32OwnerProcessID].push_back(
          ProcessThreadEntry{entry.th32OwnerProcessID, entry.th32ThreadID, 0, 0});
    } while (winemu::Thread32Next(snapshot, &entry));
  }
  winemu::CloseHandle(snapshot);
}

void BuildThreadMap(OsUtils::ProcessInfoCache& cache) {
  cache.thread_map.clear();
  if (!g_thread_lists_unreliable && cache.snapshot_buffer != nullptr) {
    const void* saved = cache.snapshot_current;
    cache.snapshot_current = cache.snapshot_buffer;
    while (const SYSTEM_PROCESS_INFORMATION* entry = Current(cache)) {
      MoveNext(cache);
      const uint32_t pid = static_cast<uint32_t>(entry->UniqueProcessId);
      std::vector<ProcessThreadEntry>& list = cache.thread_map[pid];
      if (pid == 0) {
        // The idle process is entered as a toolhelp snapshot shows it (its
        // threads numbered, no state): a pid missing here would make its
        // reader take a toolhelp snapshot of every thread of the host.
        for (uint32_t i = 0; i < entry->NumberOfThreads; ++i) {
          list.push_back(ProcessThreadEntry{0, i, 7, 0});
        }
        continue;
      }
      const SYSTEM_THREAD_INFORMATION* threads = ThreadsOf(entry);
      for (uint32_t i = 0; i < entry->NumberOfThreads; ++i) {
        if (threads[i].UniqueProcess != entry->UniqueProcessId) {
          g_thread_lists_unreliable = true;
          break;
        }
        list.push_back(ProcessThreadEntry{pid, static_cast<uint32_t>(threads[i].UniqueThread),
                                          threads[i].ThreadState, threads[i].WaitReason});
      }
      if (g_thread_lists_unreliable) break;
    }
    cache.snapshot_current = saved;
    if (!g_thread_lists_unreliable) return;
    cache.thread_map.clear();
  }
  BuildThreadMapFromToolhelp(cache.thread_map);
}

void TEST_ResetThreadListsUnreliable() { g_thread_lists_unreliable = false; }

NimboStatus PrepareCache(const CachePtr& cache, uint32_t parts, uint32_t pid) {
  using namespace ProcessInfoPart;
  if ((parts & (Ids | Names | Threads)) != 0 && !cache->snapshot_prepared) {
    if (pid == 0 || (parts & Threads) != 0) {
      (void)TakeSnapshot(*cache, true);
    } else if (!BuildOneProcessSnapshot(*cache, pid)) {
      // Refused, not gone: a snapshot of every process may list it.
      (void)TakeSnapshot(*cache, true);
    }
    cache->snapshot_prepared = true;
  }
  if ((parts & Threads) != 0 && !cache->thread_map_loaded) {
    BuildThreadMap(*cache);
    cache->thread_map_loaded = true;
  }
  if ((parts & (Modules | ModulesWithPe)) != 0 && !cache->module_cache_loaded) {
    cache->module_cache.clear();
    cache->module_cache_loaded = true;
  }
  if ((parts & Handles) != 0 && !cache->handle_table_prepared) {
    (void)Handle::PrepareHandleSection(*cache);
  }
  return kStatusSuccess;
}

NimboStatus AttachThreadInfo(
    ProcessInfo& info, const std::unordered_map<uint32_t, std::vector<ProcessThreadEntry>>* map) {
  if (map == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const uint32_t pid = static_cast<uint32_t>(info.pid);
  auto it = map->find(pid);
  if (it != map->end()) {
    info.threads = it->second;
    return kStatusSuccess;
  }
  winemu::HANDLE snapshot = winemu::CreateToolhelp32Snapshot(winemu::TH32CS_SNAPTHREAD, 0);
  if (snapshot == winemu::INVALID_HANDLE_VALUE) return TK_FAIL(kStatusExternalFailure);
  winemu::THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  if (!winemu::Thread32First(snapshot, &entry)) {
    winemu::CloseHandle(snapshot);
    return TK_FAIL(kStatusExternalFailure);
  }
  do {
    if (entry.th32OwnerProcessID != pid) continue;
    // The idle process's threads all have id 0: they are numbered instead.
    const uint32_t tid = pid == 0 ? static_cast<uint32_t>(info.threads.size()) : entry.th32ThreadID;
    info.threads.push_back(ProcessThreadEntry{pid, tid, 7, 0});
  } while (winemu::Thread32Next(snapshot, &entry));
  winemu::CloseHandle(snapshot);
  return kStatusSuccess;
}

NimboStatus AttachMemoryInfo(ProcessInfo& info) {
  if (sizeof(void*) != 8) return kStatusSuccess;
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false,
                          static_cast<winemu::DWORD>(info.pid));
  if (process == nullptr) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return TK_FAIL(kStatusExternalFailure);
  }
  info.memory = ProcessMemoryInfo{};
  constexpr uint32_t kExecutable =
      winemu::PAGE_EXECUTE | winemu::PAGE_EXECUTE_READ | winemu::PAGE_EXECUTE_WRITECOPY;
  constexpr uint32_t kReadable =
      winemu::PAGE_READONLY | winemu::PAGE_READWRITE | winemu::PAGE_WRITECOPY;
  uint64_t address = 0;
  winemu::MEMORY_BASIC_INFORMATION region{};
  while (winemu::VirtualQueryEx(process, address, &region, sizeof(region)) != 0) {
    const uint64_t base = reinterpret_cast<uintptr_t>(region.BaseAddress);
    address = base + region.RegionSize;
    if (region.State != winemu::MEM_COMMIT) continue;
    ProcessMemoryRegion r;
    r.baseAddress = base;
    r.size = region.RegionSize;
    r.protection = region.Protect;
    bool executable = false;
    if (region.Protect & winemu::PAGE_EXECUTE_READWRITE) {
      r.writableExecutable = true;
      ++info.memory.writableExecutableCount;
      info.memory.writableExecutableBytes += r.size;
      executable = true;
    } else if (region.Protect & kExecutable) {
      executable = true;
    } else if ((region.Protect & kReadable) == 0) {
      continue;
    }
    if (executable && region.Type != winemu::MEM_IMAGE) {
      r.unbackedExecutable = true;
      ++info.memory.unbackedExecutableCount;
      info.memory.unbackedExecutableBytes += r.size;
    }
    info.memory.regions.push_back(std::move(r));
    if (info.memory.regions.size() > kMaximumRegions) break;
  }
  info.parts |= ProcessInfoPart::Memory;
  winemu::CloseHandle(process);
  return kStatusSuccess;
}

NimboStatus GetProcessInfo(ProcessInfo& info, uint32_t parts, CachePtr cache) {
  using namespace ProcessInfoPart;
  if (!cache) cache = std::make_shared<OsUtils::ProcessInfoCache>();
  uint32_t want = parts;
  if (want & TokenStatistics) want |= User;
  const uint32_t pid = static_cast<uint32_t>(info.pid);
  const SYSTEM_PROCESS_INFORMATION* entry = nullptr;
  if (want & (Ids | Names)) {
    (void)PrepareCache(cache, want, pid);
    entry = FindEntry(*cache, info.pid);
    if (entry == nullptr) return TK_FAIL(kStatusNotFound);
  } else {
    (void)PrepareCache(cache, want, 0);
  }
  winemu::HANDLE process = nullptr;
  if (want & (Names | User | Token | Protection | StartKey)) {
    process = winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  }
  winemu::HANDLE token = nullptr;
  bool token_tried = false;
  auto open_token = [&]() {
    if (!token_tried) {
      token_tried = true;
      if (process != nullptr && !winemu::OpenProcessToken(process, winemu::TOKEN_QUERY, &token)) {
        token = nullptr;
      }
    }
    return token;
  };
  NimboStatus result = kStatusSuccess;
  do {
    if (want & Ids) {
      info.parentPid = entry->InheritedFromUniqueProcessId;
      info.creationTime = static_cast<uint64_t>(entry->CreateTime);
      // The snapshot took the session when it listed the process.
      info.sessionId = entry->SessionId;
    }
    if (want & Names) {
      info.imagePath.clear();
      info.commandLine.clear();
      if (pid == 0) {
        info.name = u"System Idle Process";
      } else {
        info.name = EntryName(*cache, entry);
        if (process != nullptr && GetProcessImagePath(process, info.imagePath) != kStatusSuccess) {
          info.imagePath.clear();
        }
        const NimboStatus status = (want & NoCommandLine) != 0
                                       ? kStatusSuccess
                                       : OsUtils::GetProcessCommandLine(pid, info.commandLine);
        if (status != kStatusSuccess && status != kStatusNotPermitted) {
          TK_LOG(kLogTrace,
                 "Failed to get command-line string for [%S]; internal error=%d system "
                 "error=0x%x",
                 info.name.c_str(), static_cast<int>(status), winemu::GetLastError());
        }
      }
    }
    if (want & StartKey) {
      const NimboStatus status = WinApi::QueryProcessStartKey(
          process, entry != nullptr ? static_cast<uint64_t>(entry->CreateTime) : 0, &info.startKey);
      if (status != kStatusSuccess) {
        TK_LOG(kLogTrace, "Failed to get ProcessStartKey for [%S]", info.name.c_str());
      }
    }
    if (want & (Modules | ModulesWithPe)) {
      info.modules.clear();
      if (!cache->module_cache_loaded) {
        result = TK_FAIL(kStatusUnexpectedFailure);
        break;
      }
      const NimboStatus status = AttachModuleInfo(
          info, &cache->module_cache, (want & ModulesWithPe) == 0, (want & ModuleMd5) != 0,
          (want & ModuleSha1) != 0, (want & ModuleSha256) != 0);
      if (status != kStatusSuccess && pid != 0 && status != kStatusNotPermitted) {
        TK_LOG(kLogDebug,
               "Failed to attach module info for [%S] pid (%d); internal error=%d system "
               "error=0x%x",
               info.name.c_str(), static_cast<int>(pid), static_cast<int>(status),
               winemu::GetLastError());
      }
    }
    if (want & Threads) {
      info.threads.clear();
      if (!cache->thread_map_loaded) {
        result = TK_FAIL(kStatusUnexpectedFailure);
        break;
      }
      const NimboStatus status = AttachThreadInfo(info, &cache->thread_map);
      if (status != kStatusSuccess) {
        TK_LOG(kLogDebug,
               "Failed to attach thread info for %S pid (%d); ; internal error=%d system "
               "error=0x%x",
               info.name.c_str(), static_cast<int>(pid), static_cast<int>(status),
               winemu::GetLastError());
      }
    }
    if (want & ProcessInfoPart::Memory) {
      info.memory = ProcessMemoryInfo{};
      const NimboStatus status = AttachMemoryInfo(info);
      if (status != kStatusSuccess) {
        TK_LOG(kLogDebug,
               "Failed to attach memory info for %S pid (%d); internal error=%d system error=0x%x",
               info.name.c_str(), static_cast<int>(pid), static_cast<int>(status),
               winemu::GetLastError());
      }
    }
    if (want & User) {
      info.user = ProcessUserInfo{};
      if (open_token() != nullptr) {
        ReadUserPart(info, token);
        winemu::DWORD got = 0;
        if ((want & TokenStatistics) &&
            winemu::GetTokenInformation(token, winemu::TokenStatistics, info.user.statistics.data(),
                                        static_cast<winemu::DWORD>(info.user.statistics.size()),
                                        &got)) {
          info.user.statisticsValid = true;
        }
      }
    }
    if (want & Handles) {
      info.handles.clear();
      const NimboStatus status = Handle::AttachHandleTypes(pid, info.handles, cache);
      if (status != kStatusSuccess) {
        TK_LOG(kLogDebug,
               "Failed to attach handle info for %S pid (%d); internal error=%d system error=0x%x",
               info.name.c_str(), static_cast<int>(pid), static_cast<int>(status),
               winemu::GetLastError());
      }
    }
    if (want & Token) {
      if (process == nullptr) break;  // nothing more can be read
      info.token = ProcessTokenInfo{};
      if (open_token() != nullptr) {
        const NimboStatus status = ReadTokenPart(info, token);
        if (status != kStatusSuccess) {
          result = status;
          break;
        }
      }
    }
    if ((want & Protection) && process != nullptr) {
      (void)GetProcessProtection(process, info.protection);  // left as it was on failure
    }
  } while (false);
  if (result == kStatusSuccess) info.parts |= want;
  if (token != nullptr) winemu::CloseHandle(token);
  if (process != nullptr) winemu::CloseHandle(process);
  return result;
}

NimboStatus EnumerateProcesses(std::vector<ProcessInfo>* out, uint32_t parts, CachePtr cache) {
  if (!cache) cache = std::make_shared<OsUtils::ProcessInfoCache>();
  if (out == nullptr) return TK_FAIL(kStatusInvalidParameter);
  out->clear();
  (void)PrepareCache(cache, parts | ProcessInfoPart::Ids, 0);
  if (cache->snapshot_buffer == nullptr) return kStatusSuccess;
  // Every record is read through the same snapshot; the readers move the
  // cursor, so the walk keeps its own.
  std::vector<uint64_t> pids;
  const void* saved = cache->snapshot_current;
  cache->snapshot_current = cache->snapshot_buffer;
  while (const SYSTEM_PROCESS_INFORMATION* entry = Current(*cache)) {
    pids.push_back(entry->UniqueProcessId);
    MoveNext(*cache);
  }
  cache->snapshot_current = saved;
  out->reserve(pids.size());
  for (uint64_t pid : pids) {
    ProcessInfo info;
    info.pid = pid;
    (void)GetProcessInfo(info, parts, cache);  // a part that fails stays empty
    out->push_back(std::move(info));
  }
  return kStatusSuccess;
}

NimboStatus EnumerateProcessIds(std::unordered_set<uint64_t>& ids) {
  std::vector<winemu::DWORD> array;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    array.assign(static_cast<size_t>(attempt) * 1024, 0);
    winemu::DWORD needed = 0;
    if (!winemu::K32EnumProcesses(array.data(),
                                  static_cast<winemu::DWORD>(array.size() * sizeof(winemu::DWORD)),
                                  &needed)) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
      return TK_FAIL(kStatusExternalFailure);
    }
    if (needed / sizeof(winemu::DWORD) < array.size()) {
      array.resize(needed / sizeof(winemu::DWORD));
      break;
    }
  }
  for (winemu::DWORD id : array) ids.insert(id);
  return kStatusSuccess;
}

NimboStatus FindProcessIdsByName(std::vector<uint32_t>& pids, const WString& name) {
  std::vector<ProcessInfo> all;
  TK_RETURN_IF_ERROR(EnumerateProcesses(&all, ProcessInfoPart::Names, nullptr));
  for (const ProcessInfo& info : all) {
    if (info.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::towlower(static_cast<wint_t>(info.name[i])) ==
             std::towlower(static_cast<wint_t>(name[i]));
    }
    if (same) pids.push_back(static_cast<uint32_t>(info.pid));
  }
  return kStatusSuccess;
}

NimboStatus IsProcessSuspended(const ProcessInfo& info, bool& suspended) {
  suspended = false;
  if ((info.parts & ProcessInfoPart::Threads) == 0) return TK_FAIL(kStatusInvalidState);
  if (info.threads.empty()) return kStatusSuccess;
  for (const ProcessThreadEntry& t : info.threads) {
    if (t.state != winemu::kThreadStateWaiting || t.waitReason != winemu::kWaitReasonSuspended) {
      return kStatusSuccess;
    }
  }
  suspended = true;
  return kStatusSuccess;
}

}  // namespace PlatformProcesses
