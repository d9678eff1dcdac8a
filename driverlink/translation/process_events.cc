/*
 * Turns the driver's process messages and the host's own process list into `ProcessEvent` records,
 * and hands finished records on to the kernel-process trace feed. A driver message becomes a
 * creation (opcode 1) or an exit (opcode 2); processes that were already up are read from the
 * system and get opcode 3. A creation built while the driver waits leaves out the image-file
 * facts, and CompleteSynchronousBuild adds them to the same record afterwards. The installed
 * events intake supplies those facts, name-change times and start keys; it can be null, and each
 * use allows for that.
 */
#include "driverlink/translation/process_events.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/caches/block_pool.h"
#include "core/logging/logging.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/translation/call_stacks.h"
#include "driverlink/translation/events_intake.h"
#include "driverlink/translation/kernel_messages.h"
#include "platform/generic_utils.h"
#include "platform/process/process_image_paths.h"
#include "platform/process/process_info.h"
#include "platform/process/process_texts.h"
#include "platform/system/os_utils.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/etw/kernel_process_feed.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/processes.h"

namespace Kernel {
namespace {

// The names of the security attributes of a new process's token; a process
// or token that cannot be opened, or attributes that cannot be read, only
// leave the field unset.
void AddTokenSecurityAttributes(ProcessEvent& event, uint32_t pid) {
  // Both handles are scoped, so the early returns below release whatever was opened by then.
  winemu::ScopedHandle process(
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid));
  if (!process) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return;
  }
  winemu::ScopedHandle token;
  if (!winemu::OpenProcessToken(process.get(), winemu::TOKEN_QUERY, token.out())) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return;
  }
  std::vector<WString> names;
  if (OsUtils::GetTokenSecurityAttributeNames(token.get(), names) == kStatusSuccess) {
    event.SetProcessTokenSecurityAttributes(std::move(names));
  }
}

// Stops at the first null character or at the end of the field, whichever comes first, so a field
// filled to its last character is read whole and never past its end.
WString FieldText(const char16_t* field, size_t chars) {
  return WString(field, std::find(field, field + chars, u'\0'));
}

// Lower-case digits without prefix or padding, taken from the lowest up and put in front: 999
// gives "7", "e7", then "3e7". The loop runs its body before the test so that 0 gives "0" and not
// an empty text.
WString Hex(uint64_t value) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  WString text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return text;
}

// Finds the best path in steps: the complete text, then the drive-letter form, then the long name.
// A step that fails keeps the result of the one before, so the answer can be a shortened or native
// path but is empty only when no step found one.
WString ImagePath(const wire::ProcessBody& body) {
  WString path = FieldText(body.image_path, wire::kPathFieldChars);
  std::u16string full;
  if (KernelComms::CompletePath(path.c_str(), body.image_path_truncated != 0,
                                body.image_path_full_length, body.image_path_key,
                                full) == kStatusSuccess) {
    // The live process is asked only when the field was cut and the rest could not be had. If it
    // has already gone, the cut path is kept.
    path = std::move(full);
  } else if (body.image_path_truncated != 0) {
    WString live;
    if (PlatformProcesses::GetProcessImagePathByPid(body.process_id, live) == kStatusSuccess) {
      path = std::move(live);
    }
  }
  if (path.empty()) return path;
  // A leading backslash marks a native path such as \Device\HarddiskVolume3\a.exe; a path with a
  // drive letter skips the conversion.
  if (path[0] == u'\\') {
    // The volume cache answers from its table; a path it does not know
    // asks the system's device names.
    WString dos;
    // Holding the shared pointer keeps the cache alive during the lookup; when there is none, the
    // system is asked directly.
    const std::shared_ptr<VolumeDeviceInfoCache> volumes = VolumeDeviceInfoCache::Instance();
    if ((volumes && volumes->DevicePathToDosPath(path, dos) == kStatusSuccess) ||
        PlatformProcesses::NativePathToDosPath(path, dos) == kStatusSuccess) {
      path = std::move(dos);
    }
  }
  // A short (8.3) name is made long; the answer is kept for the file's
  // identity a short while, as several creations of one image come close.
  WString long_path;
  if (GenericUtils::GetLongPathCached(path, body.file_identity.file_id, long_path) ==
      kStatusSuccess) {
    path = std::move(long_path);
  }
  return path;
}

}  // namespace

// Gives the seconds from the file's last name change to `since`. On false, `seconds` is left as it
// was; that covers a zero file reference, no intake, an empty path and a change the intake does
// not know.
bool RelativeNameModifyTime(const WString& image_path, const wire::FileIdentityRecord& identity,
                            uint64_t since, double& seconds) {
  EventsIntake* const intake = InstalledEventsIntake();
  if (identity.file_reference == 0 || intake == nullptr || image_path.empty()) return false;
  std::array<uint8_t, 16> file_id;
  std::memcpy(file_id.data(), identity.file_id, file_id.size());
  uint64_t changed = 0;
  if (!intake->NameChangeTime(image_path, file_id, identity.usn, identity.file_reference,
                              changed)) {
    return false;
  }
  // The unsigned difference is read as signed before the division, so a name change after `since`
  // gives a small negative number instead of a huge positive one: 10000000 units later is -1.0.
  seconds = static_cast<double>(static_cast<int64_t>(since - changed)) / 1e7;
  return true;
}

// Replaces the content of `out` with one text for each known flag, in table order, so the order
// does not depend on the bits' values.
void DescribeTamperFlags(std::vector<std::string>& out, uint32_t flags, bool dep_opt_in_or_out) {
  static const struct {
    uint32_t flag;
    const char* text;
  } kTexts[] = {
      {wire::kFileObjectCodeIntegrity, "Process Tampering: Code integrity violation"},
      {wire::kFileObjectWriteAccess, "Process Tampering: Image is writable"},
      {wire::kFileObjectSharedWrite, "Process Tampering: Image has write sharing"},
      {wire::kFileObjectDeleted, "Process Tampering: Image has been deleted"},
      {wire::kFileObjectDeletePending, "Process Tampering: Image is delete-pending"},
      {wire::kFileObjectOffsetAboveZero,
       "Process Tampering: Image has been accessed before mapping"},
      {wire::kFileObjectTransacted, "Process Tampering: Image belongs to a transaction"},
  };
  out.clear();
  for (const auto& entry : kTexts) {
    if ((flags & entry.flag) != 0) out.emplace_back(entry.text);
  }
  // Needs the caller's word on the system's DEP policy as well as the flag; the flag alone adds
  // nothing.
  if ((flags & wire::kFileObjectDepNotMandatory) != 0 && dep_opt_in_or_out) {
    out.emplace_back("Memory: DEP is not mandatory");
  }
  // The size-changed and modified flags have no text of their own and show up only here, when
  // nothing else was reported. Write access and shared writing already have their texts from the
  // table, so either of them alone never ends up as uncategorized.
  if (out.empty() && (flags & (wire::kFileObjectWriteAccess | wire::kFileObjectSharedWrite |
                               wire::kFileObjectSizeChanged | wire::kFileObjectModified)) != 0) {
    out.emplace_back("Process Tampering: Uncategorized");
  }
}

namespace {

// 0 means not read yet. Relaxed order is enough because the number stands alone: threads that race
// on the first read store the same pid.
std::atomic<uint32_t> g_own_pid{0};

// Runs in the child right after a fork, where little more than a plain atomic store may be done.
void ForgetOwnProcessId() { g_own_pid.store(0, std::memory_order_relaxed); }

}  // namespace

// Keeps the pid after the first call, since it is compared for every process message.
uint32_t OwnProcessId() {
  uint32_t pid = g_own_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // A child of a fork has a pid of its own: it reads it again.
  static const int registered = pthread_atfork(nullptr, nullptr, &ForgetOwnProcessId);
  (void)registered;
  // The fork handler is registered before the pid is stored, so a stored pid cannot outlive a fork
  // into the child.
  pid = static_cast<uint32_t>(getpid());
  g_own_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// `out` is emptied first and set only as the last step of a successful build, so a refused message
// leaves it null and a caller never sees a half-filled record. `synchronous` means the driver is
// waiting for the answer, which puts off the slow image-file work.
NimboStatus BuildProcessEvent(uint64_t kernel_time, const wire::ProcessBody* message,
                              std::shared_ptr<ProcessEvent>& out, bool synchronous) {
  out.reset();
  if (message == nullptr) return TK_FAIL(kStatusInvalidInput);
  const wire::ProcessBody& body = *message;
  // Processes started by this service are left out, at their creation and at their exit alike.
  if (body.parent_process_id == OwnProcessId()) {
    return TK_FAIL(kStatusTheMessageIsIgnored);
  }
  const bool creation = body.is_creation != 0;
  EventsIntake* const intake = InstalledEventsIntake();
  // A process can be told as running before its creation message is handled; this keeps it from
  // being told twice. The creation time is compared too because pids are reused. Exits are not
  // checked, so such a process still gets its end.
  if (creation && intake != nullptr &&
      intake->ReportedAsRunning(body.process_id, body.create_time)) {
    return TK_FAIL(kStatusAlreadyExists);
  }
  auto event = BlockPool::MakeShared<ProcessEvent>(true);
  WString path = ImagePath(body);
  event->SetPid(body.process_id);
  event->SetPpid(body.parent_process_id);
  // The name is what follows the last backslash, or the whole path without one. It is empty for an
  // empty path or one ending in a backslash, and is then traced and left unset while the build
  // goes on.
  const size_t slash = path.find_last_of(u'\\');
  WString name = slash == WString::npos ? path : path.substr(slash + 1);
  if (!name.empty()) {
    event->SetProcessName(std::move(name));
  } else {
    TK_TRACE_SET(kStatusInvalidParameter);
  }
  // The path is kept past the event only for the image facts of a creation
  // built without a waiting driver.
  const bool facts_follow = creation && !synchronous && intake != nullptr;
  // Copied when the path is needed again at the end of the build, moved otherwise. Once moved,
  // `path` must not be read, which is why the code below takes the path from the event.
  if (facts_follow) {
    event->SetProcessPath(path);
  } else {
    event->SetProcessPath(std::move(path));
  }
  if (body.process_start_key != 0) {
    event->SetProcessStartKey(static_cast<int64_t>(body.process_start_key));
  }
  event->SetOpcode(creation ? 1 : 2);
  // The timestamp is when the process started or ended; the time of the driver's message is kept
  // apart as the event's creation.
  event->SetTimestamp(creation ? body.create_time : body.exit_time);
  event->SetEventCreated(kernel_time);
  event->SetCreationTime(body.create_time);
  if (body.performance_counter != 0) event->SetCreationPerformanceCounter(body.performance_counter);
  double renamed = 0;
  // Has to come after the path is set. The time is measured to the start of the process, even for
  // an exit.
  if (RelativeNameModifyTime(event->GetProcessPath(), body.file_identity, body.create_time,
                             renamed)) {
    event->SetRelativeFileNameModifyTime(renamed);
  }
  // An exit ends here: the rest describes a new process, and parts of it open the process by its
  // pid.
  if (!creation) {
    event->SetExit(body.exit_status);
    out = std::move(event);
    return kStatusSuccess;
  }
  if (body.unbacked_caller != 0) event->SetParentCallStackContainsUnbacked(true);
  // Zero stands for an unknown file time; without the test, the age would be counted from the zero
  // of the clock.
  if (body.image_file_creation_time != 0) {
    event->SetRelativeFileCreationTime(static_cast<double>(static_cast<int64_t>(
                                           body.create_time - body.image_file_creation_time)) /
                                       1e7);
  }
  // The recorded parent can differ from the process that made the call. The true parent is set
  // only in that case, so its absence means that both are the same or the creator is unknown.
  if (body.creating_process_id != body.parent_process_id && body.creating_process_id != 0) {
    TK_LOG(kLogDebug,
           "Create Process (Create: %lu | ImageLoad: %lu) - PID: %lu | TruePPid: %lu | PPid: %lu",
           static_cast<unsigned long>(body.is_creation),
           static_cast<unsigned long>(body.image_variant),
           static_cast<unsigned long>(body.process_id),
           static_cast<unsigned long>(body.creating_process_id),
           static_cast<unsigned long>(body.parent_process_id));
    event->SetTruePpid(body.creating_process_id);
  }
  // A shortened command line is not completed as the image path is, only marked.
  event->SetCommandLine(FieldText(body.command_line, wire::kPathFieldChars));
  if (body.command_line_truncated != 0) event->SetCommandLineTruncated(true);
  event->SetAuthenticationId(static_cast<int64_t>(body.authentication_id));
  event->SetAuthenticationIdHex(Hex(body.authentication_id));
  std::string integrity;
  PlatformProcesses::IntegrityLevelToString(integrity, body.integrity_level);
  event->SetProcessIntegrityLevel(std::move(integrity));
  event->SetProcessIsElevated(body.token_elevated != 0);
  std::string elevation;
  if (PlatformProcesses::ElevationTypeToString(elevation, body.elevation_type) == kStatusSuccess) {
    event->SetElevationType(std::move(elevation));
  }
  if (body.protection_present != 0) {
    std::string protection;
    PlatformProcesses::ProtectionLevelToString(protection, body.protection_type,
                                               body.protection_signer);
    if (!protection.empty()) event->SetProcessProtection(std::move(protection));
  }
  AddTokenSecurityAttributes(*event, body.process_id);
  std::vector<std::string> evasions;
  DescribeTamperFlags(evasions, body.file_object_flags);
  if (!evasions.empty()) event->SetDefenseEvasions(std::move(evasions));
  // The id is split in two halves and is absent only when both are zero. Testing the low half
  // alone would lose an id whose low half happens to be 0.
  if (body.primary_token_id.low != 0 || body.primary_token_id.high != 0) {
    event->SetTokenProcUniqueLow(static_cast<int64_t>(body.primary_token_id.low));
    event->SetTokenProcUniqueHigh(static_cast<int64_t>(body.primary_token_id.high));
  }
  if (body.impersonation_token_id.low != 0 || body.impersonation_token_id.high != 0) {
    event->SetEffectiveParentProcUniqueLow(static_cast<int64_t>(body.impersonation_token_id.low));
    event->SetEffectiveParentProcUniqueHigh(static_cast<int64_t>(body.impersonation_token_id.high));
  }
  std::vector<std::string> mitigations;
  if (PlatformProcesses::GetMitigationPolicyTexts(body.process_id, mitigations) &&
      !mitigations.empty()) {
    event->SetMitigationPolicies(std::move(mitigations));
  }
  event->SetPebBaseAddress(body.environment_block);
  event->SetProcessStartupInfoLocationHint(body.process_parameters);
  // Default flags never count as suspended. Other flags do when the resumed bit is missing, or
  // when it is set together with the suspended-anyway bit; resumed alone means the process ran on.
  if (body.syscall_flags != wire::kDefaultSyscallFlags &&
      ((body.syscall_flags & wire::kSyscallFlagsResumed) == 0 ||
       (body.syscall_flags & wire::kSyscallFlagsSuspendedAnyway) != 0)) {
    event->SetCreatedSuspended(true);
  }
  // The synchronous build runs while the driver waits for its verdict.
  if (facts_follow) intake->AddImageFileFacts(*event, path, body.process_id);
  // The frame count lies inside the embedded record (see the wire header).
  if (body.call_stack.frame_count != 0) {
    (void)SetParentStackCapture(*event, reinterpret_cast<const uint8_t*>(&body.call_stack),
                                sizeof body.call_stack);
  }
  out = std::move(event);
  return kStatusSuccess;
}

// Does for a synchronous creation what BuildProcessEvent does at its end for the others. It does
// not look at the opcode, so the caller has to pass creations only; a missing path is handed on as
// an empty one.
void CompleteSynchronousBuild(ProcessEvent& event) {
  EventsIntake* const intake = InstalledEventsIntake();
  if (intake == nullptr || !event.HasPid()) return;
  intake->AddImageFileFacts(event, event.HasProcessPath() ? event.GetProcessPath() : WString(),
                            event.GetPid());
}

// Tells the trace feed of starts and exits. The test whether notices are on comes first, so
// nothing is gathered when no one listens, and running events (opcode 3) are not passed on.
void NoteProcessForTraces(const ProcessEvent& event) {
  if (!winemu::KernelProcessNoticesOn() || !event.HasOpcode()) return;
  const int32_t opcode = event.GetOpcode();
  if ((opcode != 1 && opcode != 2) || !event.HasPid()) return;
  winemu::KernelProcessNotice notice;
  notice.start = opcode == 1;
  notice.pid = event.GetPid();
  if (event.HasCreationTime()) notice.facts.createTime = event.GetCreationTime();
  if (event.HasProcessStartKey()) {
    notice.facts.startKey = static_cast<uint64_t>(event.GetProcessStartKey());
  } else if (!notice.start) {
    // An exit's body carries no key: the process cache's, else the one the
    // provider's source followed from the start.
    if (EventsIntake* const intake = InstalledEventsIntake()) {
      notice.facts.startKey = intake->StartKeyOf(notice.pid, notice.facts.createTime);
    }
  }
  // A start without a key is dropped, while an exit goes on with 0 for the provider's source to
  // fill in.
  if (notice.start && notice.facts.startKey == 0) return;
  if (event.HasPpid()) notice.facts.parentPid = event.GetPpid();
  if (event.HasWindowsSessionId()) notice.facts.sessionId = event.GetWindowsSessionId();
  // An unset field counts as not elevated.
  notice.facts.elevated = event.HasProcessIsElevated() && event.GetProcessIsElevated();
  if (event.HasProcessPath()) notice.facts.imagePath = event.GetProcessPath();
  // End time and exit code belong to an exit; a start leaves them at their defaults.
  if (!notice.start) {
    if (event.HasTimestamp()) notice.exitTime = event.GetTimestamp();
    if (event.HasExit()) notice.exitCode = event.GetExit();
  }
  winemu::NoteKernelProcess(notice);
}

namespace {

// The environment block's place of a running process and, from its first
// bytes, the place of its process parameters (the startup-information
// hint); nothing when the process cannot be opened or read.
void AddEnvironmentBlockFacts(ProcessEvent& event, uint32_t pid) {
  constexpr size_t kPebBytes = 736;
  constexpr size_t kParametersOffset = 0x20;
  // A raw handle, closed at the single end of the function: a new return between here and there
  // would leak it.
  winemu::HANDLE process = winemu::OpenProcess(
      winemu::PROCESS_QUERY_LIMITED_INFORMATION | winemu::PROCESS_VM_READ, false, pid);
  if (process == nullptr) return;
  winemu::PROCESS_BASIC_INFORMATION basic{};
  // Negative status values are the failures; success and informational values are not negative.
  if (winemu::NtQueryInformationProcess(process, winemu::ProcessBasicInformation, &basic,
                                        sizeof basic, nullptr) < 0) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
  } else {
    uint8_t block[kPebBytes] = {};
    size_t read = 0;
    // A short read counts as a failure, so the two fields are set together or not at all.
    if (winemu::ReadProcessMemory(process, basic.PebBaseAddress, block, sizeof block, &read) &&
        read == sizeof block) {
      uint64_t parameters = 0;
      std::memcpy(&parameters, block + kParametersOffset, sizeof parameters);
      event.SetPebBaseAddress(basic.PebBaseAddress);
      event.SetProcessStartupInfoLocationHint(parameters);
    }
  }
  (void)winemu::CloseHandle(process);
}

// The "already running" event (opcode 3) of a process of the host's list.
std::shared_ptr<ProcessEvent> MakeRunningProcessEvent(const ProcessInfo& info,
                                                      EventsIntake* intake) {
  // Sets the same kinds of fields as a creation message, but from the system's present view, and
  // leaves unset what the list could not tell.
  auto event = BlockPool::MakeShared<ProcessEvent>(true);
  if (intake != nullptr) {
    PerformanceEntryRef measurement = intake->StartMeasurement(MeasurementIdOf(kEntryProcess));
    if (measurement) event->SetPerformanceEntry(std::move(measurement));
  }
  const WString& path = info.imagePath;
  const size_t slash = path.find_last_of(u'\\');
  // The last part of the path is preferred; the name from the list serves a process whose path
  // could not be read.
  const WString last = slash == WString::npos ? path : path.substr(slash + 1);
  if (!path.empty()) event->SetProcessPath(path);
  if (!last.empty()) {
    event->SetProcessName(last);
  } else if (!info.name.empty()) {
    event->SetProcessName(info.name);
  }
  if (info.startKey != 0) event->SetProcessStartKey(static_cast<int64_t>(info.startKey));
  const auto pid = static_cast<uint32_t>(info.pid);
  event->SetPid(pid);
  event->SetOpcode(3);
  event->SetPpid(static_cast<uint32_t>(info.parentPid));
  if (!info.commandLine.empty()) event->SetCommandLine(info.commandLine);
  // The event is dated to the start of the process, not to the moment it was listed.
  event->SetTimestamp(info.creationTime);
  event->SetCreationTime(info.creationTime);
  winemu::WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (!path.empty() &&
      winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &attributes)) {
    // The file time comes as two 32-bit halves. The high one is widened before the shift, because
    // shifting a 32-bit value by 32 is undefined.
    const uint64_t file_created =
        (static_cast<uint64_t>(attributes.ftCreationTime.dwHighDateTime) << 32) |
        attributes.ftCreationTime.dwLowDateTime;
    event->SetRelativeFileCreationTime(
        static_cast<double>(static_cast<int64_t>(info.creationTime - file_created)) / 1e7);
  }
  if (info.user.statisticsValid) {
    // TOKEN_STATISTICS: the logon id follows the token id.
    uint64_t logon = 0;
    std::memcpy(&logon, info.user.statistics.data() + 8, sizeof logon);
    event->SetAuthenticationIdHex(Hex(logon));
  }
  event->SetProcessIsElevated(info.token.elevated);
  if (!info.token.integrityLevel.empty()) {
    event->SetProcessIntegrityLevel(info.token.integrityLevel);
  }
  if (!info.token.elevationType.empty()) event->SetElevationType(info.token.elevationType);
  if (info.token.attributesValid) {
    event->SetProcessTokenSecurityAttributes(info.token.securityAttributeNames);
  }
  if (info.token.uniqueValid) {
    event->SetTokenProcUniqueLow(static_cast<int64_t>(info.token.uniqueLow));
    event->SetTokenProcUniqueHigh(static_cast<int64_t>(info.token.uniqueHigh));
  }
  // The lowest three bits are the type and the upper four the signer, so 0x31 is type 1 with
  // signer 3. Both must be nonzero: above 15 means there is a signer, and the mask tests the type.
  const auto protection = static_cast<uint8_t>(info.protection & 0xFF);
  if (protection > 15 && (protection & 7) != 0) {
    std::string text;
    PlatformProcesses::ProtectionLevelToString(text, protection & 7, protection >> 4);
    if (!text.empty()) event->SetProcessProtection(text);
  }
  AddEnvironmentBlockFacts(*event, pid);
  std::vector<std::string> mitigations;
  if (PlatformProcesses::GetMitigationPolicyTexts(pid, mitigations) && !mitigations.empty()) {
    event->SetMitigationPolicies(std::move(mitigations));
  }
  if (intake != nullptr && !path.empty()) intake->AddImageFileFacts(*event, path, pid);
  return event;
}

// Shared by the full listing and the single lookup so that both give equally complete events. A
// field that MakeRunningProcessEvent starts to read needs its part added here.
constexpr uint32_t kRunningProcessParts =
    ProcessInfoPart::Ids | ProcessInfoPart::Names | ProcessInfoPart::Token |
    ProcessInfoPart::TokenStatistics | ProcessInfoPart::Protection | ProcessInfoPart::StartKey;

}  // namespace

// Adds to `out` without clearing it, and adds nothing if the listing fails.
NimboStatus BuildRunningProcessEvents(std::vector<std::shared_ptr<ProcessEvent>>& out) {
  std::vector<ProcessInfo> processes;
  auto token_cache = std::make_shared<OsUtils::ProcessInfoCache>();
  TK_RETURN_IF_ERROR(
      PlatformProcesses::EnumerateProcesses(&processes, kRunningProcessParts, token_cache));
  // Oldest first, so a parent normally comes before its children; equal start times fall back to
  // the pid, which keeps the order repeatable. The intake may then refine this order.
  std::stable_sort(
      processes.begin(), processes.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
        return a.creationTime != b.creationTime ? a.creationTime < b.creationTime : a.pid < b.pid;
      });
  EventsIntake* const intake = InstalledEventsIntake();
  if (intake != nullptr && !processes.empty()) intake->OrderByStartTime(processes);
  const auto own = static_cast<uint64_t>(OwnProcessId());
  for (const ProcessInfo& info : processes) {
    // Pid 0 is no real process, and the service does not report itself.
    if (info.pid == 0 || info.pid == own) continue;
    out.push_back(MakeRunningProcessEvent(info, intake));
  }
  return kStatusSuccess;
}

// The single-process form of the listing. `out` is written only on success; a process that cannot
// be opened gives kStatusNotFound.
NimboStatus BuildRunningProcessEvent(uint32_t pid, std::shared_ptr<ProcessEvent>& out) {
  if (pid == 0 || pid == static_cast<uint64_t>(OwnProcessId())) return kStatusInvalidParameter;
  // A process waiting in an exec has its creation on its way (the exec
  // waits for the driver's verdict): it is not told as running.
  winemu::HANDLE process = winemu::OpenProcess(
      winemu::PROCESS_QUERY_LIMITED_INFORMATION | winemu::PROCESS_VM_READ, false, pid);
  if (process == nullptr) return kStatusNotFound;
  WString exec_image;
  const NimboStatus in_exec = PlatformProcesses::GetProcessExecImagePath(process, exec_image);
  winemu::CloseHandle(process);
  // Both an image path and a pending answer mean an exec is under way; any other status means
  // there is none, and the build goes on. The handle is already closed by now, so both ways leave
  // nothing open.
  if (in_exec == kStatusSuccess || in_exec == kStatusResponseOrResultIsPending) {
    return kStatusResponseOrResultIsPending;
  }
  ProcessInfo info;
  // The pid is the input that tells GetProcessInfo which process to fill in.
  info.pid = pid;
  TK_RETURN_IF_ERROR(PlatformProcesses::GetProcessInfo(info, kRunningProcessParts, nullptr));
  out = MakeRunningProcessEvent(info, InstalledEventsIntake());
  return kStatusSuccess;
}

}  // namespace Kernel
