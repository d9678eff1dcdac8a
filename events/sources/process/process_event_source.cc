// The process event source and the kernel-message thread it owns.
#include "events/sources/process/process_event_source.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "core/caches/lru_cache.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/translation/process_events.h"
#include "eventlib/categoriser/event_updater.h"
#include "eventlib/process_event.h"
#include "eventlib/signature_nested.h"
#include "events/cache/cached_process_update.h"
#include "events/cache/process_lineage.h"
#include "events/etw/etw_shared_caches.h"
#include "events/process_view/process_checks.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/events_cache.h"
#include "events/queue/process_image_facts.h"
#include "events/sources/call_stack_fields.h"
#include "events/sources/driver_record_measurement.h"
#include "events/sources/files/file_event_source.h"
#include "events/sources/process/logon_sessions.h"
#include "events/sources/process/session_details.h"
#include "platform/files/zone_identifier.h"
#include "platform/security/signature_info.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/system_process.h"

namespace Events::Sources {

namespace {

constexpr int32_t kOpcodeCreation = 1;
constexpr int32_t kOpcodeTermination = 2;
constexpr int32_t kOpcodeRunning = 3;

bool IsZero(const KernelComms::HandlerId& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// The cache entry of the event's process: by start key, else by creation
// time; a pid alone names no process.
Cache::ProcessCachePtr SameProcessEntry(Cache::ProcessCache& cache, const ProcessEvent& event) {
  if (!event.HasPid()) return nullptr;
  const uint64_t start_key =
      event.HasProcessStartKey() ? static_cast<uint64_t>(event.GetProcessStartKey()) : 0;
  const uint64_t created = event.HasCreationTime() ? event.GetCreationTime() : 0;
  Cache::ProcessCachePtr entry;
  if (cache.GetProcessByIdentity(event.GetPid(), start_key, created, entry) == kStatusSuccess) {
    return entry;
  }
  // The pid may name a later image already: an exec without a fork enters
  // the new image while the end of the one it replaced is still on its
  // way, and that one is retired then.
  return cache.GetSameProcess(event);
}

// A termination takes the identity and the facts of its process's entry.
void CompleteTermination(Cache::ProcessCache& cache, ProcessEvent& event) {
  const Cache::ProcessCachePtr entry = SameProcessEntry(cache, event);
  if (!entry) return;
  if (entry->HasUniquePid()) event.SetUniquePid(entry->GetUniquePid());
  if (!event.HasUniqueParentPid() && entry->HasUniqueParentPid()) {
    event.SetUniqueParentPid(entry->GetUniqueParentPid());
  }
  if (!event.HasCommandLine() && entry->HasCommandLine()) {
    event.SetCommandLine(entry->GetCommandLine());
  }
  if (!event.HasUserName() && entry->HasUserName()) event.SetUserName(entry->GetUserName());
  if (!event.HasUserDomain() && entry->HasUserDomain()) {
    event.SetUserDomain(entry->GetUserDomain());
  }
  if (!event.HasUserSid() && entry->HasUserSid()) event.SetUserSid(entry->GetUserSid());
}

constexpr char16_t kTrusted[] = u"trusted";

// Fills the event's process (or parent) signature fields from the facts of
// `path`. The parent's path must name a regular file.
struct SignatureFieldSetters {
  void (Event::*exists)(bool);
  void (Event::*signer)(const WString&);
  void (Event::*status)(const WString&);
  void (Event::*trusted)(bool);
  void (Event::*thumbprint)(const std::string&);
  void (Event::*list)(const std::vector<SignatureNested>&);
};

// What names one content of an image file: its volume and file id, its
// change time (moved by every write, rename, link and attribute change),
// last write and creation time. One status query of the path, no open.
struct ImageFileStamp {
  winemu::FILE_STAT_BASIC_INFORMATION facts;
  bool SameAs(const ImageFileStamp& other) const {
    return facts.VolumeSerialNumber == other.facts.VolumeSerialNumber &&
           std::memcmp(facts.FileId128.Identifier, other.facts.FileId128.Identifier,
                       sizeof facts.FileId128.Identifier) == 0 &&
           facts.ChangeTime == other.facts.ChangeTime &&
           facts.LastWriteTime == other.facts.LastWriteTime &&
           facts.CreationTime == other.facts.CreationTime;
  }
};

bool ReadImageFileStamp(const WString& path, ImageFileStamp& out) {
  return winemu::GetFileInformationByName(path.c_str(), winemu::FileStatBasicByNameInfo, &out.facts,
                                          sizeof out.facts);
}

// The answer of one image file's signature check, kept for its path while
// the file keeps the stamp it had before the check, for the reader that
// gave it, and at most kSignatureAnswerMs (a changed trust of the signer).
struct SignatureAnswer {
  ImageFileStamp stamp;
  std::shared_ptr<const ImageFacts> reader;
  uint64_t expiry = 0;
  NimboStatus status = kStatusNotSupported;
  std::optional<SignatureInfo> signature;
};

LruCache<WString, SignatureAnswer>& SignatureAnswers() {
  static LruCache<WString, SignatureAnswer>* const cache =
      new LruCache<WString, SignatureAnswer>(ProcessEventSource::kSignatureAnswerCapacity);
  return *cache;
}

NimboStatus ReadSignatureFacts(const ImageFacts& reader, const WString& path,
                               std::optional<SignatureInfo>& out) {
  ImageInformation facts;
  TK_RETURN_IF_ERROR(reader.Read(path, kImageSignature, facts));
  if (!facts.signaturePresent) return kStatusNotSupported;
  out.emplace(std::move(facts.signature));
  return kStatusSuccess;
}

// `out` is set only by a successful read: a record is made only for a
// signature that was read. The image file's check is made once per file
// content (ImageFileStamp); a file whose stamp cannot be read is checked
// each time, and only a definite answer (signed, or no signature) is kept.
NimboStatus ReadSignature(EventsPluginState& state, const WString& path, bool regular_file_only,
                          std::optional<SignatureInfo>& out) {
  ImageFileStamp stamp;
  const bool stamped = ReadImageFileStamp(path, stamp);
  if (regular_file_only) {
    if (stamped) {
      if ((stamp.facts.FileAttributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return kStatusInvalidFile;
      }
    } else {
      winemu::WIN32_FILE_ATTRIBUTE_DATA data;
      if (!winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data) ||
          (data.dwFileAttributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return kStatusInvalidFile;
      }
    }
  }
  const std::shared_ptr<const ImageFacts> reader = state.imageFacts;
  if (reader == nullptr) return kStatusNotSupported;
  if (!stamped) return ReadSignatureFacts(*reader, path, out);
  const uint64_t now = winemu::GetTickCount64();
  LruCache<WString, SignatureAnswer>& answers = SignatureAnswers();
  SignatureAnswer known;
  if (answers.Get(path, known) == kStatusSuccess && known.reader == reader && known.expiry > now &&
      known.stamp.SameAs(stamp)) {
    out = std::move(known.signature);
    return known.status;
  }
  const NimboStatus read = ReadSignatureFacts(*reader, path, out);
  if (read == kStatusSuccess || read == kStatusNotSupported) {
    SignatureAnswer answer{stamp, reader, now + ProcessEventSource::kSignatureAnswerMs, read, out};
    (void)answers.Put(path, answer);  // -37 empties the cache, traced
  }
  return read;
}

// The parent's signature by its image path, through the parent's cache
// entry when there is one: the first child's lookup is kept there, so the
// image file is looked at once per parent process, as the process's own
// signature fields are kept in its entry for its whole life. A failure of
// the image-facts feature is not kept and is asked again.
NimboStatus ReadParentSignature(EventsPluginState& state, const WString& path,
                                Cache::ProcessCacheType* parent,
                                std::optional<SignatureInfo>& out) {
  if (parent == nullptr || state.imageFacts == nullptr) {
    return ReadSignature(state, path, true, out);
  }
  {
    Mutex::LockGuard hold(parent->ImageAsParentLock);
    const auto* known = parent->ImageAsParent.get();
    if (known != nullptr && known->path == path) {
      if (known->status == kStatusSuccess) out = known->signature;
      return known->status;
    }
  }
  const NimboStatus read = ReadSignature(state, path, true, out);
  if (read != kStatusSuccess && read != kStatusInvalidFile && read != kStatusNotSupported) {
    return read;
  }
  Mutex::LockGuard hold(parent->ImageAsParentLock);
  if (!parent->ImageAsParent) {
    parent->ImageAsParent = std::make_unique<Cache::ProcessCacheType::ImageAsParentFacts>();
  }
  parent->ImageAsParent->path = path;
  parent->ImageAsParent->status = read;
  parent->ImageAsParent->signature = read == kStatusSuccess ? out : std::nullopt;
  return read;
}

template <typename Record>
void WriteSignatureFields(Record& event, const SignatureInfo& signature,
                          const SignatureFieldSetters& set) {
  (event.*set.exists)(!signature.signatures.empty());
  std::vector<SignatureNested> nested;
  if (!signature.signatures.empty()) {
    SignatureEntry primary;
    Authenticode::SelectPrimarySignature(signature, primary);
    (event.*set.signer)(primary.signer.subjectName);
    (event.*set.status)(primary.statusName);
    const bool exists =
        signature.isVerified && primary.hasSigner && !primary.signer.subjectName.empty();
    (event.*set.exists)(exists);
    (event.*set.trusted)(primary.hasSigner && primary.statusName == kTrusted && exists);
    if (!primary.signer.thumbprint.empty()) (event.*set.thumbprint)(primary.signer.thumbprint);
    for (const SignatureEntry& signer : signature.signatures) {
      SignatureNested entry;
      entry.SetSigner(signer.signer.subjectName);
      entry.SetStatus(signer.statusName);
      const bool signer_exists =
          signature.isVerified && signer.hasSigner && !signer.signer.subjectName.empty();
      entry.SetExists(signer_exists);
      entry.SetTrusted(signer.hasSigner && signer.statusName == kTrusted && signer_exists);
      if (!signer.signer.thumbprint.empty()) entry.SetThumbprint(signer.signer.thumbprint);
      nested.push_back(std::move(entry));
    }
  } else {
    SignatureNested entry;
    entry.SetExists(false);
    if (!signature.statusText.empty()) {
      (event.*set.status)(signature.statusText);
      entry.SetStatus(signature.statusText);
    }
    nested.push_back(std::move(entry));
  }
  (event.*set.list)(nested);
}

// The path -> expiry (tick milliseconds) cache of the signature checks of
// non-process events: the process event text cache the ETW layer keeps for
// this source; lives until the program exits.
ETW::ProcessEventTextCache& SignatureRecency() { return ETW::ProcessEventTexts(); }

// ProcessEventSource::SetProcessSignatureFields; without `own_read` only a
// process event's parent is read. The status of the own image's read: 0
// (the fields hold its signature), kStatusNotSupported (the image has
// none), else not read or failed.
NimboStatus FillSignatureFields(EventsPluginState& state, Event* event,
                                Cache::ProcessCacheType* parent_entry, bool own_read) {
  const uint64_t now = winemu::GetTickCount64();
  ETW::ProcessEventTextCache& recency = SignatureRecency();
  if (event == nullptr) {
    TK_TRACE_SET(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (!event->HasProcessPath()) {
    TK_TRACE_SET(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  if (event->HasPid() && event->GetPid() == winemu::kSystemPid) {
    TK_TRACE_SET(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  // Read into the thread's own buffer: nothing below reads an event's
  // signature fields again.
  thread_local WString path;
  event->GetProcessPathInto(path);
  const bool process_event = event->EventType == ProcessEvent::kEventType;
  if (!process_event) {
    uint64_t expiry = 0;
    if (recency.Get(path, expiry) == kStatusSuccess && expiry > now) {
      TK_TRACE_SET(kStatusNotFound);
      return kStatusNotFound;
    }
  }
  static const SignatureFieldSetters kOwn = {
      &Event::SetProcessSignatureExists,     &Event::SetProcessSignatureSigner,
      &Event::SetProcessSignatureStatus,     &Event::SetProcessSignatureTrusted,
      &Event::SetProcessSignatureThumbprint, &Event::SetProcessSignature};
  NimboStatus own = kStatusNotFound;
  if (own_read || !process_event) {
    std::optional<SignatureInfo> signature;
    own = ReadSignature(state, path, false, signature);
    if (own == kStatusSuccess) {
      WriteSignatureFields(*event, *signature, kOwn);
    } else {
      TK_TRACE_SET(own);
    }
  }
  if (process_event) {
    auto& process = static_cast<ProcessEvent&>(*event);
    if (!process.HasParentProcessPath()) {
      TK_TRACE_SET(kStatusInvalidOrUnpermittedStateEncountered);
    } else {
      static const SignatureFieldSetters kParent = {
          static_cast<void (Event::*)(bool)>(&ProcessEvent::SetParentProcessSignatureExists),
          static_cast<void (Event::*)(const WString&)>(
              &ProcessEvent::SetParentProcessSignatureSigner),
          static_cast<void (Event::*)(const WString&)>(
              &ProcessEvent::SetParentProcessSignatureStatus),
          static_cast<void (Event::*)(bool)>(&ProcessEvent::SetParentProcessSignatureTrusted),
          static_cast<void (Event::*)(const std::string&)>(
              &ProcessEvent::SetParentProcessSignatureThumbprint),
          static_cast<void (Event::*)(const std::vector<SignatureNested>&)>(
              &ProcessEvent::SetParentProcessSignature)};
      std::optional<SignatureInfo> parent;
      const NimboStatus read =
          ReadParentSignature(state, process.GetParentProcessPath(), parent_entry, parent);
      if (read == kStatusSuccess) {
        WriteSignatureFields(*event, *parent, kParent);
      } else {
        TK_TRACE_SET(read);
      }
    }
  } else if (!path.empty()) {
    (void)recency.Put(
        path, now + ProcessEventSource::kSignatureRecencyMs);  // -37 empties the cache, traced
  }
  return own;
}

}  // namespace

void ProcessEventSource::ResetSignatureRecencyForTesting() {
  SignatureRecency().Clear();
  SignatureAnswers().Clear();
}

void CompleteUserFromLogonId(ProcessEvent& event) {
  if (event.HasUserSid() || !event.HasAuthenticationId()) return;
  // The same for every process of the session: looked up once per session.
  const std::shared_ptr<const EventsUtils::LogonUser> user =
      EventsUtils::GetLogonUserCache().Lookup(static_cast<uint64_t>(event.GetAuthenticationId()));
  if (!user) return;
  event.SetUserSid(user->sid);
  if (user->name) event.SetUserName(*user->name);
  if (user->domain) event.SetUserDomain(*user->domain);
}

namespace {

// A creation whose parent is the image it replaces (an exec without a
// fork: same pid): while that image is still the pid's entry, the new
// process takes its parent's facts and ancestry from it, since once the new
// image is entered a lookup by pid finds the new image.
void TakeParentFromReplacedImage(EventsPluginState& state, Cache::ProcessCache& cache,
                                 ProcessEvent& event) {
  if (!event.HasPpid() || event.GetPpid() != event.GetPid() || event.HasParentProcessPath()) {
    return;
  }
  Cache::ProcessCachePtr replaced;
  if (cache.GetProcess(event.GetPid(), replaced, Cache::kIncludeRetired) != kStatusSuccess ||
      !replaced || Cache::ProcessCache::IsSameProcess(*replaced, event)) {
    return;
  }
  if (replaced->HasCreationTime() && event.HasCreationTime() &&
      replaced->GetCreationTime() > event.GetCreationTime()) {
    return;  // a later process under the pid, not the one that exec'd
  }
  if (replaced->HasProcessPath()) event.SetParentProcessPath(replaced->GetProcessPath());
  if (replaced->HasProcessName()) event.SetParentProcessName(replaced->GetProcessName());
  if (replaced->HasCommandLine()) event.SetParentCommandLine(replaced->GetCommandLine());
  if (replaced->HasArgs()) event.SetParentArgs(replaced->GetArgs());
  if (!event.HasUniqueParentPid() && replaced->HasUniquePid()) {
    event.SetUniqueParentPid(replaced->GetUniquePid());
  }
  Internal::FillAncestryFromParent(
      &event, replaced.get(), static_cast<uint32_t>(state.settings.processAncestryLength.load()));
}

}  // namespace

namespace {

// Whether the process `process` names has ended. A process this one did
// not start answers the exit-code query with ERROR_ACCESS_DENIED once it is
// gone; one it started gives its exit code. (An exit code of STILL_ACTIVE
// reads as running: its reads are made and fail as before.)
bool HasEnded(winemu::HANDLE process) {
  winemu::DWORD code = 0;
  if (winemu::GetExitCodeProcess(process, &code)) return code != winemu::STILL_ACTIVE;
  return winemu::GetLastError() == winemu::ERROR_ACCESS_DENIED;
}

// Copies each listed field of the cache entry into the event when the
// entry has it.
#define TK_COPY_PRESENT(field) \
  if (entry.Has##field()) event.Set##field(entry.Get##field())
#define TK_COPY_ABSENT(field) \
  if (!event.Has##field() && entry.Has##field()) event.Set##field(entry.Get##field())

void CompleteTerminationFromEntry(EventsPluginState& state, ProcessEvent& event,
                                  const ProcessEvent& entry) {
  const PublishedSettings& settings = state.settings;
  if (settings.hashMd5.load(std::memory_order_relaxed)) TK_COPY_PRESENT(Md5);
  if (settings.hashSha1.load(std::memory_order_relaxed)) TK_COPY_PRESENT(Sha1);
  if (settings.hashSha256.load(std::memory_order_relaxed)) TK_COPY_PRESENT(Sha256);
  TK_COPY_PRESENT(CommandLine);
  TK_COPY_PRESENT(ImpHash);
  TK_COPY_PRESENT(UserSid);
  TK_COPY_PRESENT(UserDomain);
  TK_COPY_PRESENT(UserName);
  TK_COPY_PRESENT(ProcessSignature);
  TK_COPY_PRESENT(ProcessSignatureSigner);
  TK_COPY_PRESENT(ProcessSignatureThumbprint);
  TK_COPY_PRESENT(ProcessSignatureStatus);
  TK_COPY_PRESENT(ProcessSignatureTrusted);
  TK_COPY_PRESENT(ProcessSignatureExists);
  TK_COPY_PRESENT(VersionInfoOriginalFilename);
  TK_COPY_PRESENT(UniquePid);
  TK_COPY_PRESENT(UniqueParentPid);
  TK_COPY_PRESENT(WorkingDirectory);
  TK_COPY_PRESENT(LogonType);
  TK_COPY_PRESENT(ClientAddress);
  TK_COPY_PRESENT(SessionId);
  TK_COPY_PRESENT(AuthenticationPackage);
  TK_COPY_PRESENT(RelativeLogonTime);
  TK_COPY_PRESENT(RelativePasswordAge);
  TK_COPY_PRESENT(UserFlags);
  TK_COPY_PRESENT(MitigationPolicies);
  TK_COPY_ABSENT(ParentProcessPath);
  TK_COPY_ABSENT(ParentProcessName);
  TK_COPY_ABSENT(ParentCommandLine);
  TK_COPY_ABSENT(DesktopName);
  TK_COPY_PRESENT(Args);
  TK_COPY_ABSENT(ParentArgs);
  // The entry's own categories describe its creation: the termination's
  // come from its own opcode, so those lists are never filled from it.
  if (!event.HasEventAction()) event.SetEventActionMove({});
  if (!event.HasEventTypeOrx()) event.SetEventTypeOrxMove({});
  if (!event.HasEventCategory()) event.SetEventCategoryMove({});
  (void)ProcessEvent::FillMissing(&event, &entry);
}

// The user of a new process from its entry when its own token could not be
// read any more (a process that ended at once).
void CompleteUserFromEntry(ProcessEvent& event, const ProcessEvent& entry) {
  TK_COPY_ABSENT(UserSid);
  TK_COPY_ABSENT(UserDomain);
  TK_COPY_ABSENT(UserName);
}

#undef TK_COPY_PRESENT
#undef TK_COPY_ABSENT

void SetVolumeFields(ProcessEvent& event) {
  const std::shared_ptr<VolumeDeviceInfoCache> volumes = VolumeDeviceInfoCache::Instance();
  if (!volumes || !event.HasProcessPath()) return;
  const std::shared_ptr<const VolumeDeviceInfo> volume =
      volumes->LookupVolume(event.GetProcessPath());
  if (!volume || (volume->BusType != 7 && volume->BusType != 15)) return;
  const auto set = [&event](void (ProcessEvent::*setter)(const WString&), const WString& text) {
    if (!text.empty()) (event.*setter)(text);
  };
  set(&ProcessEvent::SetDeviceBusType, volume->BusTypeText);
  set(&ProcessEvent::SetDeviceDosName, volume->DosName);
  set(&ProcessEvent::SetDeviceNtName, volume->NtDeviceName);
  set(&ProcessEvent::SetDeviceVendorId, volume->VendorId);
  set(&ProcessEvent::SetDeviceProductId, volume->ProductId);
  set(&ProcessEvent::SetDeviceSerialNumber, volume->SerialNumber);
  set(&ProcessEvent::SetDeviceFileSystemType, volume->FileSystemTypeText);
  set(&ProcessEvent::SetVolumeDeviceType, volume->DeviceTypeText);
}

}  // namespace

void ProcessEventSource::SetProcessSignatureFields(EventsPluginState& state, Event* event) {
  SetProcessSignatureFields(state, event, nullptr);
}

void ProcessEventSource::SetProcessSignatureFields(EventsPluginState& state, Event* event,
                                                   Cache::ProcessCacheType* parent_entry) {
  (void)FillSignatureFields(state, event, parent_entry, true);  // the fields say what was read
}

NimboStatus ProcessEventSource::EnrichEvent(EventsPluginState& state, Cache::ProcessCache& cache,
                                            const std::shared_ptr<Event>& record,
                                            Cache::ProcessCachePtr& entry) {
  if (!record || record->EventType != ProcessEvent::kEventType) {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  auto& event = static_cast<ProcessEvent&>(*record);
  const int32_t opcode = event.HasOpcode() ? event.GetOpcode() : 0;

  Cache::ProcessCachePtr parent;
  // An exec without a fork names the image that ran before it, under the
  // same pid, as its parent: the pid's entry is now the new image itself,
  // and the parent's facts were taken from the image it replaced when the
  // new one was entered (EnterProcess).
  if (event.HasPpid() && EventsUtils::GetParentProcess(cache, event, parent) == kStatusSuccess &&
      parent &&
      !(event.HasPid() && event.GetPid() == event.GetPpid() &&
        Cache::ProcessCache::IsSameProcess(*parent, event))) {
    if (parent->HasProcessPath()) event.SetParentProcessPath(parent->GetProcessPath());
    if (parent->HasProcessName()) event.SetParentProcessName(parent->GetProcessName());
    if (parent->HasCommandLine()) event.SetParentCommandLine(parent->GetCommandLine());
    if (parent->HasArgs()) event.SetParentArgs(parent->GetArgs());
    Internal::FillAncestryFromParent(
        &event, parent.get(), static_cast<uint32_t>(state.settings.processAncestryLength.load()));
  }

  if (event.HasEffectiveParentProcUniqueHigh() && event.HasEffectiveParentProcUniqueLow()) {
    Cache::ProcessCachePtr effective;
    if (EventsUtils::GetEffectiveParentProcess(cache, event, effective) == kStatusSuccess) {
      if (effective->HasPid()) event.SetEffectiveParentPid(effective->GetPid());
      if (effective->HasProcessPath()) {
        event.SetEffectiveParentProcessPath(effective->GetProcessPath());
      }
      if (effective->HasProcessName()) {
        event.SetEffectiveParentProcessName(effective->GetProcessName());
      }
      if (effective->HasUniquePid()) event.SetEffectiveParentUniquePid(effective->GetUniquePid());
    }
  }

  if ((opcode == kOpcodeCreation || opcode == kOpcodeRunning) && event.HasPid()) {
    // The process's entry holds a handle of it, opened by its start when it
    // was entered, with the rights of these reads: it serves the
    // directory's, the session's and the desktop's reads, and names this
    // process alone even where its pid has been taken since. Without one,
    // the handle the directory's read opens serves the other two: the
    // process is opened once. Where that open failed, each opens on its own
    // with the rights it needs.
    // (Its handle is taken as it is: an entry whose process has ended has
    // none, and nothing is opened for it twice.)
    std::shared_ptr<Cache::ProcessHandleHolder> held;
    if (entry && Cache::ProcessCache::IsSameProcess(event, *entry)) {
      Mutex::LockGuard hold(entry->EnrichmentHandleLock);
      held = entry->EnrichmentHandle;
    }
    // A creation whose exec was held for its answer has its directory
    // from then (CacheNewProcess): a short process has ended by now, and
    // the directory is not read again.
    winemu::ScopedHandle process;
    winemu::HANDLE reads = held ? held->handle() : nullptr;
    const bool directory_known = event.HasWorkingDirectory();
    WString directory;
    NimboStatus read;
    if (winemu::IsValidHandleValue(reads)) {
      // The held handle names this process even once it has ended: then
      // nothing of it is left to read, and no read is made.
      read = HasEnded(reads)   ? kStatusRequestedProcessWasNotFound
             : directory_known ? kStatusSuccess
                               : EventsUtils::ReadWorkingDirectory(reads, directory);
    } else {
      read = directory_known
                 ? EventsUtils::OpenProcessForDetails(event.GetPid(), process)
                 : EventsUtils::ReadWorkingDirectory(event.GetPid(), directory, process);
      reads = process.get();
    }
    if (read == kStatusSuccess && !directory_known) event.SetWorkingDirectory(directory);
    // A failure leaves the fields unset; each is traced where it happens. A
    // process already gone (most are, by the time a short one's start is
    // read) is not looked for again: each read would only fail its open.
    if (read != kStatusRequestedProcessWasNotFound) {
      (void)EventsUtils::FillProcessSessionDetails(event, reads);
      (void)EventsUtils::FillDesktopName(event, state.settings, reads);
    }
    if (state.context.Flag(kFlagProcessOriginInfo) && event.HasProcessPath()) {
      ZoneIdentifierInfo zone;
      WString stream = event.GetProcessPath();
      if (PlatformFile::ReadZoneIdentifier(ETW::AppendZoneIdentifierStream(stream), zone) ==
              kStatusSuccess &&
          zone.zoneId >= 1) {
        event.SetZoneId(zone.zoneId);
        if (!zone.referrerUrl.empty()) event.SetReferrerUrl(zone.referrerUrl);
        if (!zone.hostUrl.empty()) event.SetHostUrl(zone.hostUrl);
      }
    }
  }

  // An end whose entry had its image's signature answered at the start
  // takes that answer (copied below with the entry's facts).
  bool own_signature_known = false;
  if (opcode == kOpcodeTermination) {
    // A pid alone names no process: an entry of another process under the
    // same pid counts as none.
    if (entry && !Cache::ProcessCache::IsSameProcess(event, *entry)) entry.reset();
    const bool passed_in = entry != nullptr;
    own_signature_known = passed_in && entry->ImageSignatureKnown.load() &&
                          entry->HasProcessPath() && event.HasProcessPath() &&
                          entry->GetProcessPath() == event.GetProcessPath();
    if (!passed_in) {
      entry = Cache::ProcessCacheType::Create();
      if (event.HasProcessPath() && event.HasPid()) {
        // The image's facts are the file's; the user is the process's,
        // which may have given its pid to another since it ended.
        EventsCache::AddProcessImageFacts(state, entry.get(), event.GetProcessPath(),
                                          event.GetPid(), nullptr, &event);
      }
    }
    CompleteTerminationFromEntry(state, event, *entry);
    if (passed_in && event.HasPid()) (void)cache.RetireProcess(event.GetPid());
  }

  if (parent) {
    if ((parent->HasTrusted() && parent->GetTrusted()) ||
        (parent->HasTrustedDescendant() && parent->GetTrustedDescendant())) {
      event.SetTrustedDescendant(true);
    }
    if (parent->HasCommandLineTruncated() && parent->GetCommandLineTruncated()) {
      event.SetParentCommandLineTruncated(true);
    }
  }

  SetVolumeFields(event);
  NimboStatus own_signature = kStatusNotFound;  // not read
  const bool own_done = own_signature_known || event.HasProcessSignatureExists();
  if (!(own_done && event.HasParentProcessSignatureExists())) {
    own_signature = FillSignatureFields(state, &event, parent.get(), !own_signature_known);
  }
  (void)EventsUtils::DecodeParentCallStack(event);  // a creation's parent stack, when captured
  EventUpdater::UpdateProcessEvent(&event);

  if (opcode == kOpcodeCreation || opcode == kOpcodeRunning) {
    (void)EnterProcess(state, cache, std::static_pointer_cast<ProcessEvent>(record));
    if (own_signature == kStatusSuccess || own_signature == kStatusNotSupported) {
      // The entry the start was entered into beforehand is the one it keeps.
      if (entry && Cache::ProcessCache::IsSameProcess(event, *entry)) {
        entry->ImageSignatureKnown.store(true);
      } else if (const Cache::ProcessCachePtr entered = SameProcessEntry(cache, event)) {
        entered->ImageSignatureKnown.store(true);
      }
    }
  }
  return kStatusSuccess;
}

ProcessSourceRuntime& ProcessRuntime() {
  // Never destroyed: the driver link's threads may still hold its address
  // while the program exits.
  static ProcessSourceRuntime* const runtime = new ProcessSourceRuntime();
  return *runtime;
}

ProcessEventSource::ProcessEventSource()
    : ProcessEventSource(PluginState(), Cache::ProcessCache::Instance()) {}

ProcessEventSource::ProcessEventSource(EventsPluginState& state, Cache::ProcessCache& cache)
    : state_(state), cache_(cache) {}

bool ProcessEventSource::IsStopped() {
  ProcessSourceRuntime& runtime = ProcessRuntime();
  return !(runtime.started.load(std::memory_order_acquire) && runtime.kernel.thread.joinable());
}

namespace {

uint64_t CreationTimeOf(const ProcessEvent& event) {
  return event.HasCreationTime() ? event.GetCreationTime() : 0;
}

// Enters the process into the cache. With `start_queued` its delayed events
// are released at once; without, they (and those that come meanwhile)
// wait until its creation record is queued (ReleaseAfterStart). Without
// `open`, the entry is cached without the process's handles (OpenHandles).
NimboStatus EnterInCache(EventsPluginState& state, Cache::ProcessCache& cache,
                         const std::shared_ptr<ProcessEvent>& event, bool start_queued,
                         bool open = true) {
  if (!event || !event->HasPid()) return TK_FAIL(kStatusInvalidParameter);
  TakeParentFromReplacedImage(state, cache, *event);
  Cache::ProcessCachePtr entry;
  TK_RETURN_IF_ERROR(EventsUtils::UpdateCachedProcess(cache, *event, entry));
  const uint32_t pid = event->GetPid();
  // One hold: an event that the queue entry parks for this pid is either
  // parked before the add (and released with the process) or sees it.
  Mutex::LockGuard hold(state.delayedEventsLock);
  if (!start_queued) EventsCache::HoldEventsUntilStart(state, pid, CreationTimeOf(*event));
  const NimboStatus added =
      open ? cache.AddProcess(pid, entry) : cache.AddProcessUnopened(pid, entry);
  if (added != kStatusSuccess && added != kStatusAlreadyExists) return TK_FAIL(added);
  if (start_queued) (void)EventsCache::ReleaseDelayedEvents(state, pid);
  return added;
}

// Hands a creation (or running-process) record to the events queue, then
// lets the events of its process follow it.
void EnqueueStart(EventsPluginState& state, const std::shared_ptr<Event>& event) {
  const auto& process = static_cast<const ProcessEvent&>(*event);
  const bool has_pid = process.HasPid();
  const uint32_t pid = has_pid ? process.GetPid() : 0;
  const uint64_t created = CreationTimeOf(process);
  (void)Internal::EnqueueEvent(state, event);  // a refusal is counted inside
  if (has_pid) EventsCache::ReleaseAfterStart(state, pid, created);
}

}  // namespace

NimboStatus ProcessEventSource::EnterProcess(EventsPluginState& state, Cache::ProcessCache& cache,
                                             const std::shared_ptr<ProcessEvent>& event) {
  return EnterInCache(state, cache, event, true);
}

NimboStatus ProcessEventSource::EnterProcessBeforeStart(
    EventsPluginState& state, Cache::ProcessCache& cache,
    const std::shared_ptr<ProcessEvent>& event) {
  return EnterInCache(state, cache, event, false);
}

void ProcessEventSource::DeliverEvent(EventsPluginState& state, Cache::ProcessCache& cache,
                                      std::shared_ptr<Event> event) {
  if (!event) return;
  if (event->EventType == ProcessEvent::kEventType) {
    auto* process = static_cast<ProcessEvent*>(event.get());
    const int32_t opcode = process->HasOpcode() ? process->GetOpcode() : 0;
    if (opcode == kOpcodeCreation || opcode == kOpcodeRunning) {
      // Usually entered already by the pre-callback; UpdateCachedProcess
      // then takes the entry of the same process and its unique id. Its
      // events follow its record into the queue.
      (void)EnterProcessBeforeStart(state, cache, std::static_pointer_cast<ProcessEvent>(event));
      if (!process->HasUserSid()) {
        if (const Cache::ProcessCachePtr entry = SameProcessEntry(cache, *process)) {
          CompleteUserFromEntry(*process, *entry);
        }
      }
      EnqueueStart(state, event);
      return;
    } else if (opcode == kOpcodeTermination && !process->HasUniquePid()) {
      CompleteTermination(cache, *process);
    }
  }
  (void)Internal::EnqueueEvent(state, std::move(event));
}

namespace {

// A creation whose record the synchronous pre-callback entered into the
// cache: its entry takes the facts added to the record since (the image
// file's), and the record goes on to the events queue without a second
// entry. When the entry is gone already, it is entered as any creation.
void DeliverEnteredCreation(EventsPluginState& state, Cache::ProcessCache& cache,
                            std::shared_ptr<Event> event) {
  if (event && event->EventType == ProcessEvent::kEventType) {
    auto& process = static_cast<ProcessEvent&>(*event);
    if (const Cache::ProcessCachePtr entry = SameProcessEntry(cache, process)) {
      // The held exec's entry was made without the process's handles: they
      // are opened here, once the exec has been answered, before the
      // record's enrichment reads through them.
      if (process.HasPid()) (void)cache.OpenHandles(process.GetPid(), entry);
      (void)ProcessEvent::FillMissing(entry.get(), &process);
      if (!process.HasUserSid()) CompleteUserFromEntry(process, *entry);
      EnqueueStart(state, event);
      return;
    }
  }
  ProcessEventSource::DeliverEvent(state, cache, std::move(event));
}

// The events feature's side of the translation: the records go to the
// events queue through the process source's delivery, and the builders'
// questions are the process cache's. One lives as long as the program (the
// translation's threads may still call it at exit); the start points it at
// the source's state and cache.
class SourceIntake final : public Kernel::EventsIntake {
 public:
  void Point(EventsPluginState* state, Cache::ProcessCache* cache) {
    state_.store(state, std::memory_order_release);
    cache_.store(cache, std::memory_order_release);
  }

  void Enqueue(std::shared_ptr<Event> event) override {
    if (event) MeasureDriverRecord(*event);
    ProcessEventSource::DeliverEvent(*state_.load(), *cache_.load(), std::move(event));
  }
  void EnqueueEntered(std::shared_ptr<Event> event) override {
    if (event) MeasureDriverRecord(*event);
    DeliverEnteredCreation(*state_.load(), *cache_.load(), std::move(event));
  }
  void CreationRecordLost(const ProcessEvent& record) override {
    // The process stays in the cache as the verdict entered it; its events
    // go on without its record.
    if (record.HasPid()) {
      EventsCache::ReleaseAfterStart(*state_.load(), record.GetPid(), CreationTimeOf(record));
    }
  }
  NimboStatus CacheNewProcess(const std::shared_ptr<ProcessEvent>& event) override {
    // The held exec waits for this: its user is the one the driver sent
    // (the logon of the credentials it ran with), not read from the
    // process again; one the logon does not name is read after the
    // answer, with the image file's facts.
    if (event && event->HasPid()) {
      CompleteUserFromLogonId(*event);
      // The directory is read while the exec waits (a process that ends
      // at once is gone before its record is enriched); where it cannot
      // be, the enrichment reads it from the process as from any other.
      WString directory;
      if (EventsUtils::ReadHeldWorkingDirectory(event->GetPid(), directory) == kStatusSuccess) {
        event->SetWorkingDirectory(directory);
      }
    }
    // Its record follows once the image facts are read; until then the
    // process's events wait for it. The process is opened after the
    // answer, when its record is delivered (DeliverEnteredCreation): the
    // exec does not wait for the system's open of it.
    return EnterInCache(*state_.load(), *cache_.load(), event, false, false);
  }
  bool ReportedAsRunning(uint32_t pid, uint64_t creation_time) override {
    Cache::ProcessCachePtr entry;
    if (cache_.load()->GetProcess(pid, entry) != kStatusSuccess) return false;
    return entry->HasOpcode() && entry->GetOpcode() == kOpcodeRunning && entry->HasCreationTime() &&
           entry->GetCreationTime() == creation_time;
  }
  uint64_t StartKeyOf(uint32_t pid, uint64_t creation_time) override {
    Cache::ProcessCachePtr entry;
    if (cache_.load()->GetProcess(pid, entry, Cache::kIncludeRetired) != kStatusSuccess || !entry ||
        !entry->HasProcessStartKey() || !entry->HasCreationTime() ||
        entry->GetCreationTime() != creation_time) {
      return 0;
    }
    return static_cast<uint64_t>(entry->GetProcessStartKey());
  }
  void AddImageFileFacts(ProcessEvent& event, const WString& path, uint32_t pid) override {
    EventsCache::AddProcessImageFacts(*state_.load(), &event, path, pid, nullptr);
  }
  bool ProcessImageOf(uint32_t pid, WString& image) override {
    return FileEventSource::CachedProcessImage(*cache_.load(), pid, image);
  }
  PerformanceEntryRef StartMeasurement(int32_t source_id) override {
    return EventPerformanceMonitor::StartMeasurement(source_id, std::string());
  }
  void BeginQueueWait(const PerformanceEntryRef& measurement) override {
    if (measurement) (void)measurement->BeginQueueWait();
  }
  void EndQueueWait(const PerformanceEntryRef& measurement) override {
    if (measurement) (void)measurement->EndQueueWait();
  }
  bool NameChangeTime(const WString& path, const std::array<uint8_t, 16>& file_id, uint64_t usn,
                      uint64_t file_reference, uint64_t& time) override {
    return EventsUtils::GetNameChangeTime(path, file_id, usn, file_reference, time) ==
           kStatusSuccess;
  }
  void OrderByStartTime(std::vector<ProcessInfo>& processes) override {
    const NimboStatus ordered = EventsUtilities::OrderByStartTime(processes);
    if (ordered != kStatusSuccess) TK_TRACE_CLEANUP(ordered);
  }

 private:
  std::atomic<EventsPluginState*> state_{nullptr};
  std::atomic<Cache::ProcessCache*> cache_{nullptr};
};

SourceIntake& TheSourceIntake() {
  static SourceIntake* const intake = new SourceIntake();
  return *intake;
}

}  // namespace

void ProcessEventSource::InstallIntake(EventsPluginState& state, Cache::ProcessCache& cache) {
  TheSourceIntake().Point(&state, &cache);
  Kernel::SetEventsIntake(&TheSourceIntake());
}

NimboStatus ProcessEventSource::Start() {
  ProcessSourceRuntime& runtime = ProcessRuntime();
  Kernel::KernelMessageContext& kernel = runtime.kernel;
  runtime.started.store(true, std::memory_order_release);

  InstallIntake(state_, cache_);

  NimboStatus failure = kStatusSuccess;
  if (Kernel::RegisterProcessMessages(&kernel) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusKernelIoctlFailed);
    runtime.started.store(false, std::memory_order_release);
    failure = kStatusKernelIoctlFailed;
  }
  // Reported whatever the registration gave; each goes the way of a
  // queued event.
  std::vector<std::shared_ptr<ProcessEvent>> running;
  const NimboStatus reported = runtime.reportRunningOverride
                                   ? runtime.reportRunningOverride(running)
                                   : Kernel::BuildRunningProcessEvents(running);
  if (reported != kStatusSuccess) TK_TRACE_SET(reported);
  for (std::shared_ptr<ProcessEvent>& event : running) {
    DeliverEvent(state_, cache_, std::move(event));
  }
  if (kernel.thread.joinable()) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    failure = kStatusUnexpectedFailure;
  } else if (runtime.startThreadOverride) {
    const NimboStatus started = runtime.startThreadOverride();
    if (started != kStatusSuccess) {
      TK_TRACE_CLEANUP(kStatusFailedToCreateAThread);
      failure = kStatusFailedToCreateAThread;
    }
  } else {
    // A burst's entries are gathered and handed on together.
    kernel.paceMs.store(Kernel::kKernelMessagePaceMs);
    Kernel::StartKernelMessageThread(&kernel);
  }
  if (failure != kStatusSuccess) {
    TK_TRACE_SET(kStatusFailedToCreateAnEvent);
    return kStatusFailedToCreateAnEvent;
  }
  return kStatusSuccess;
}

NimboStatus ProcessEventSource::Stop() {
  ProcessSourceRuntime& runtime = ProcessRuntime();
  Kernel::KernelMessageContext& kernel = runtime.kernel;
  // The pre-callback is removed, not only disabled, so restarts never
  // leave disabled handlers behind; the removal waits for running calls.
  const KernelComms::HandlerId handler = kernel.processHandler;
  if (!IsZero(handler)) {
    const NimboStatus removed = Kernel::RemoveProcessHandler(handler);
    if (removed != kStatusSuccess) TK_TRACE_SET(removed);
  } else {
    TK_TRACE_SET(kStatusInvalidInput);
  }
  // Disables what is left, clears the id, removes the asynchronous
  // callback (waiting for calls in progress) and the registered flag.
  Kernel::UnregisterProcessMessages(&kernel);
  // Stops the queue with its copies and joins the thread.
  Kernel::StopKernelMessageThread(&kernel);
  Kernel::SetEventsIntake(nullptr);
  runtime.started.store(false, std::memory_order_release);
  return kStatusSuccess;
}

NimboStatus ProcessEventSource::Configure(const SourceSettings& settings,
                                          SourceStateReport& state) {
  const bool requested = settings.requestedWord != 0;
  if (requested) {
    state_.context.SetFlag(kFlagProcessOriginInfo, settings.processOriginInformation);
  }
  return ConfigureOwnBits(SourceMask(kSourceProcess), requested, kStartFailureText, state);
}

}  // namespace Events::Sources
