// The process-object lookup of alert process details: FindProcessObject,
// FillFromProcessRecord and the missing-process cache.
#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/time/platform_time.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "platform/generic_utils.h"
#include "platform/process/process_info.h"
#include "platform/process/process_texts.h"
#include "platform/system/os_utils.h"
#include "rules/alerts/builder/alert_process_info.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "rules/alerts/internal/alert_host.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"

namespace AlertDetails {
namespace {

using Events::Cache::ProcessCache;
using Events::Cache::ProcessCachePtr;

// The live groups asked for when the process cache has no record.
constexpr uint32_t kAllLiveGroups = ProcessInfoPart::Ids | ProcessInfoPart::Names |
                                    ProcessInfoPart::User | ProcessInfoPart::Token |
                                    ProcessInfoPart::Protection;

constexpr uint32_t kCacheAndLive = LookupFlags::UseProcessCache | LookupFlags::GatherProcessDetails;

bool HasAll(uint32_t flags, uint32_t bits) { return (flags & bits) == bits; }

// The record of `pid` in `cache` (a retired one that has not expired
// counts), or none. A pid beyond 32 bits names no process of the cache.
ProcessCachePtr LookUp(ProcessCache* cache, uint64_t pid) {
  ProcessCachePtr record;
  if (cache == nullptr || pid > UINT32_MAX) return record;
  if (cache->GetProcess(static_cast<uint32_t>(pid), record, Events::Cache::kIncludeRetired) !=
      kStatusSuccess) {
    record.reset();
  }
  return record;
}

// Whether the process still answers. The live reader fails for a process
// that has ended only when its ids or names are asked for; the other groups
// of an ended process come back empty, and those must not stand in for
// facts.
bool ProcessAnswers(uint64_t pid) {
  if (pid > UINT32_MAX) return false;
  winemu::HANDLE process = winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false,
                                               static_cast<winemu::DWORD>(pid));
  if (process == nullptr) return false;
  (void)winemu::CloseHandle(process);
  return true;
}

// Completes `hashes` from the digests given (a null one is not at hand):
// MD5 and SHA-1 only when the settings ask for them. With `only_empty` a
// digest already held is kept; otherwise a non-empty one given replaces it.
// The hashes are present once any digest is known.
void CompleteHashes(AlertProcessInfo& info, bool want_md5, bool want_sha1, const std::string* md5,
                    const std::string* sha1, const std::string* sha256, bool only_empty) {
  FileHashes hashes = info.hashes.Has() ? info.hashes.Get() : FileHashes();
  auto take = [only_empty](std::string& into, const std::string* from) {
    if (from == nullptr || from->empty()) return;
    if (only_empty && !into.empty()) return;
    into = *from;
  };
  if (want_md5) take(hashes.md5, md5);
  if (want_sha1) take(hashes.sha1, sha1);
  take(hashes.sha256, sha256);
  if (!hashes.IsEmpty()) info.hashes.Set(std::move(hashes));
}

// The start time from a creation time (FILETIME); a time before 1970 leaves
// it absent.
void SetStartTime(AlertProcessInfo& info, uint64_t creation_time) {
  timespec start{};
  if (PlatformTime::FileTimeValueToTimespec(&creation_time, &start) == kStatusSuccess)
    info.startTime.Set(start);
}

}  // namespace

void TraceAbsentFact() { TK_TRACE_CLEANUP(kStatusUnexpectedFailure); }

MissingProcessCacheType& MissingProcessCache() {
  // Built once, thread-safely, and kept until exit, when it logs its
  // statistics.
  static MissingProcessCacheType cache(kMissingProcessCapacity);
  return cache;
}

void FillFromProcessRecord(const ProcessCachePtr& record, AlertProcessInfo& info) {
  if (!record) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return;
  }
  info.processObject.Set(record);
  const ProcessEvent& process = *record;
  if (process.HasPpid()) info.ppid.Set(process.GetPpid());
  if (process.HasProcessPath()) info.executable.Set(process.GetProcessPath());
  if (process.HasProcessName()) info.name.Set(process.GetProcessName());
  if (process.HasCommandLine()) info.commandLine.Set(process.GetCommandLine());
  if (process.HasArgs()) info.args.Set(process.GetArgs());
  if (process.HasUserName()) info.userName.Set(process.GetUserName());
  if (process.HasUserDomain()) info.userDomain.Set(process.GetUserDomain());
  if (process.HasUserSid()) info.userSid.Set(process.GetUserSid());
  if (process.HasProcessIsElevated()) info.elevated.Set(process.GetProcessIsElevated());
  if (process.HasElevationType()) info.elevationType.Set(process.GetElevationType());
  if (process.HasProcessIntegrityLevel()) {
    info.integrityLevel.Set(process.GetProcessIntegrityLevel());
  }
  if (process.HasCreationTime()) {
    SetStartTime(info, process.GetCreationTime());
  }

  bool want_md5 = false;
  bool want_sha1 = false;
  Alerts::Settings().GetHashOptions(want_md5, want_sha1);
  const std::string md5 = want_md5 && process.HasMd5() ? process.GetMd5() : std::string();
  const std::string sha1 = want_sha1 && process.HasSha1() ? process.GetSha1() : std::string();
  const std::string sha256 = process.HasSha256() ? process.GetSha256() : std::string();
  CompleteHashes(info, want_md5, want_sha1, &md5, &sha1, &sha256, false);
}

NimboStatus FindProcessObject(uint64_t pid, AlertProcessInfo& info, uint32_t flags) {
  const uint64_t start_tick = winemu::GetTickCount64();
  info.lookupFlags.Set(flags);
  info.pid.Set(pid);
  const std::shared_ptr<Alerts::AlertHost> host = Alerts::Host();
  ProcessCache* const cache = &host->Cache();

  ProcessCachePtr record;
  if (flags & LookupFlags::UseProcessCache) record = LookUp(cache, pid);

  // The image path and command line in hand: the record's when it has its
  // names, else the live ones.
  WString image_path;
  WString command_line;
  if (HasAll(flags, kCacheAndLive)) {
    uint32_t mask = kAllLiveGroups;
    bool protection_needed = true;
    if (record) {
      const ProcessEvent& process = *record;
      mask = 0;
      if (process.HasPpid() && process.HasCreationTime()) {
        info.ppid.Set(process.GetPpid());
        SetStartTime(info, process.GetCreationTime());
      } else {
        mask |= ProcessInfoPart::Ids;
      }
      if (process.HasProcessPath() && process.HasProcessName() && process.HasCommandLine()) {
        image_path = process.GetProcessPath();
        command_line = process.GetCommandLine();
        info.executable.Set(image_path);
        info.name.Set(process.GetProcessName());
      } else {
        mask |= ProcessInfoPart::Names;
      }
      if (process.HasUserName() && process.HasUserDomain() && process.HasUserSid()) {
        info.userName.Set(process.GetUserName());
        info.userDomain.Set(process.GetUserDomain());
        info.userSid.Set(process.GetUserSid());
      } else {
        mask |= ProcessInfoPart::User;
      }
      if (process.HasProcessIntegrityLevel() && process.HasElevationType() &&
          process.HasProcessIsElevated()) {
        info.integrityLevel.Set(process.GetProcessIntegrityLevel());
        info.elevationType.Set(process.GetElevationType());
        info.elevated.Set(process.GetProcessIsElevated());
      } else {
        mask |= ProcessInfoPart::Token;
      }
      if (process.HasProcessProtection()) {
        info.protection.Set(process.GetProcessProtection());
        protection_needed = false;
      } else {
        mask |= ProcessInfoPart::Protection;
      }
    }

    ProcessInfo live;
    live.pid = pid;
    // A pid beyond 32 bits names no process; its low bits must not stand
    // in for it.
    bool answered = pid <= UINT32_MAX;
    if (answered && mask != 0) {
      // Without ids or names the reader cannot tell an ended process; it
      // is asked first.
      if ((mask & (ProcessInfoPart::Ids | ProcessInfoPart::Names)) == 0) {
        answered = ProcessAnswers(pid);
      }
      if (answered) answered = PlatformProcesses::GetProcessInfo(live, mask, {}) == kStatusSuccess;
    }
    if (answered) {
      if (mask & ProcessInfoPart::Names) {
        WString file_name;
        if (GenericUtils::GetFileName(live.name, file_name) == kStatusSuccess) {
          info.name.Set(std::move(file_name));
        }
        info.executable.Set(live.imagePath);
        image_path = live.imagePath;
      }
      if (mask & ProcessInfoPart::Ids) {
        info.ppid.Set(static_cast<uint32_t>(live.parentPid));
        SetStartTime(info, live.creationTime);
      }
      if (mask & ProcessInfoPart::Names) {
        info.commandLine.Set(live.commandLine);
        command_line = live.commandLine;
      }
      if (mask & ProcessInfoPart::User) {
        info.userName.Set(live.user.account);
        info.userDomain.Set(live.user.domain);
        info.userSid.Set(live.user.sid);
      }
      if (mask & ProcessInfoPart::Token) {
        info.integrityLevel.Set(live.token.integrityLevel);
        info.elevationType.Set(live.token.elevationType);
        info.elevated.Set(live.token.elevated);
      }
      if (protection_needed) {
        std::string text;
        PlatformProcesses::ProtectionLevelToString(
            text, static_cast<uint8_t>(live.protection & 0x7),
            static_cast<uint8_t>((live.protection >> 4) & 0xF));
        info.protection.Set(std::move(text));
      }
      if (!command_line.empty()) {
        std::vector<WString> arguments;
        if (OsUtils::SplitCommandLine(command_line, arguments) == kStatusSuccess &&
            !arguments.empty()) {
          info.args.Set(std::move(arguments));
        }
      }
      info.architecture.Set(
          static_cast<uint32_t>(GenericUtils::GetProcessArchitecture(static_cast<uint32_t>(pid))));
    }
  }

  bool marked = false;
  if (HasAll(flags, kCacheAndLive | LookupFlags::WaitForProcessObject)) {
    uint32_t attempts = 0;
    for (;;) {
      if (info.processObject.Has() && info.processObject.Get()) {
        record = info.processObject.Get();
        TK_LOG(kLogDebug, "Using previously cached process object for %llu",
               static_cast<unsigned long long>(pid));
        break;
      }
      // Nothing to wait for: no events are cached, or the pid is one the
      // cache cannot hold (its keys are 32-bit), so it never arrives.
      if (cache == nullptr || pid > UINT32_MAX || cache->GetProcessCount() == 0) break;
      ProcessCachePtr found = LookUp(cache, pid);
      if (found) {
        record = std::move(found);
        TK_LOG(kLogDebug, "Found process object for %llu", static_cast<unsigned long long>(pid));
        break;
      }
      if (++attempts >= kWaitAttempts) {
        marked = true;
        break;
      }
      if (GlobalStop.IsStopRequested()) {
        marked = true;
        continue;
      }
      uint64_t missing_until = 0;
      if (MissingProcessCache().Get(pid, missing_until) == kStatusSuccess &&
          missing_until > start_tick) {
        marked = false;
        break;
      }
      TK_LOG(kLogDebug, "Delaying to wait for corresponding process object for %llu",
             static_cast<unsigned long long>(pid));
      winemu::Sleep(kWaitSleepMs);
      marked = true;
    }
  }

  if (record) {
    FillFromProcessRecord(record, info);
  } else {
    TK_LOG(kLogTrace, "Failed to find process object for %llu",
           static_cast<unsigned long long>(pid));
    if (marked) (void)MissingProcessCache().Put(pid, winemu::GetTickCount64() + kMissingForMs);
  }

  if (HasAll(flags, kCacheAndLive | LookupFlags::AddExecutableInfo) && info.executable.Has() &&
      !info.executable.Get().empty()) {
    bool want_md5 = false;
    bool want_sha1 = false;
    Alerts::Settings().GetHashOptions(want_md5, want_sha1);
    uint32_t kinds = Events::kImageSha256 | Events::kImageSignature | Events::kImageVersionInfo;
    if (want_md5) kinds |= Events::kImageMd5;
    if (want_sha1) kinds |= Events::kImageSha1;
    Events::ImageInformation facts;
    if (host->ImageFacts(info.executable.Get(), kinds, facts) == kStatusSuccess) {
      if (facts.hashesPresent) {
        CompleteHashes(info, want_md5, want_sha1, &facts.md5, &facts.sha1, &facts.sha256, true);
      }
      info.fileInfo.Set(std::move(facts));
    }
  }
  return kStatusSuccess;
}

NimboStatus FindParentProcessObject(uint64_t ppid, AlertProcessInfo& info, uint32_t flags) {
  return FindProcessObject(ppid, info, flags & ~LookupFlags::WaitForProcessObject);
}

}  // namespace AlertDetails
