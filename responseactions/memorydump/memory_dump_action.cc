// The "memory-dump" action: its transaction record, the three dumps and
// the wait for the driver's completion.
#include "responseactions/memorydump/memory_dump_action.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "agent/action_handlers.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/text_conversion.h"
#include "driverlink/completion_port.h"
#include "driverlink/entry_kinds.h"
#include "driverlink/memory_dump_commands.h"
#include "platform/api_utils.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "platform/process/process_dump.h"
#include "platform/system/system_facts.h"
#include "policy/sections/operation/qa_section.h"
#include "responseactions/action_response.h"
#include "responseactions/feature_state.h"
#include "responseactions/process/process_operation.h"
#include "responseactions/transaction.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/base/event.h"
#include "winemu/base/handles.h"
#include "winemu/base/kernel_event_handle.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_debug.h"

namespace ResponseActions::Memorydump {
namespace {

const std::string kCommand = "memory-dump";
constexpr char kFailedMessage[] = "Action failed. Check Vodazere logs for details";
constexpr uint64_t kGiB = 1073741824ull;
constexpr uint64_t kUnknownSize = 18446744073709551615ull;
constexpr uint64_t kFirstPhaseMs = 1800000;
constexpr uint64_t kSecondPhaseMs = 30000;
constexpr int32_t kNtCancelled = static_cast<int32_t>(0xC0000120);
constexpr int32_t kNtShutdownInProgress = static_cast<int32_t>(0xC00002FE);
constexpr int32_t kNtDebuggerInactive = static_cast<int32_t>(0xC0000354);

std::string Utf8Of(const WString& text) {
  std::string out;
  (void)StringLib::WideToUtf8(text, out);
  return out;
}

// A Windows handle closed when its last holder lets go.
using SharedHandle = std::shared_ptr<void>;
SharedHandle Share(winemu::HANDLE handle) {
  return SharedHandle(handle, [](void* h) {
    if (h != nullptr && h != winemu::INVALID_HANDLE_VALUE) (void)winemu::CloseHandle(h);
  });
}

// ---- The wait for a dump's end --------------------------------------------------

// Where a dump's end is reported (the driver's completion or the user-mode
// dump) and where a stop reaches the waiting worker.
struct DumpWait {
  std::mutex lock;
  std::condition_variable_any changed;
  uint64_t requestId = 0;
  bool done = false;      // under lock
  bool stopping = false;  // under lock
  int32_t status = 0;
  uint64_t totalBytes = 0;
  uint64_t bytesWritten = 0;
  bool userPagesIncluded = false;
};

std::mutex& WaitsLock() {
  static std::mutex lock;
  return lock;
}
std::set<std::shared_ptr<DumpWait>>& Waits() {
  static std::set<std::shared_ptr<DumpWait>> waits;
  return waits;
}

void MarkStopping(DumpWait& wait) {
  {
    std::lock_guard<std::mutex> hold(wait.lock);
    wait.stopping = true;
  }
  wait.changed.notify_all();
}

// A wait that a stop reaches while it is listed.
class ListedWait {
 public:
  ListedWait() : wait_(std::make_shared<DumpWait>()) {
    {
      std::lock_guard<std::mutex> hold(WaitsLock());
      Waits().insert(wait_);
    }
    // A stop that came before the listing is seen here.
    if (IsStopping() || GlobalStop.IsStopRequested()) MarkStopping(*wait_);
  }
  ~ListedWait() {
    std::lock_guard<std::mutex> hold(WaitsLock());
    Waits().erase(wait_);
  }
  ListedWait(const ListedWait&) = delete;
  ListedWait& operator=(const ListedWait&) = delete;
  DumpWait& operator*() const { return *wait_; }
  DumpWait* operator->() const { return wait_.get(); }
  const std::shared_ptr<DumpWait>& shared() const { return wait_; }

 private:
  std::shared_ptr<DumpWait> wait_;
};

// Request ids differ between requests and between runs of the service.
uint64_t NextRequestId() {
  static const uint64_t base = [] {
    uint64_t creation = 0, exit = 0, kernel = 0, user = 0;
    if (!winemu::GetProcessTimes(winemu::GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
      creation = winemu::GetSystemTimeAsFileTime();
    }
    return creation ^ (static_cast<uint64_t>(winemu::GetCurrentProcessId()) << 32);
  }();
  static std::atomic<uint64_t> counter{0};
  return base + counter.fetch_add(1);
}

void OnRawDumpCompleted(const uint8_t* body, uint64_t context) {
  auto* wait = reinterpret_cast<DumpWait*>(context);
  KernelComms::RawDumpCompletion completion;
  if (wait == nullptr || !KernelComms::ReadRawDumpCompletion(body, completion) ||
      completion.requestId != wait->requestId) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(wait->lock);
    wait->status = completion.status;
    wait->totalBytes = completion.totalBytes;
    wait->bytesWritten = completion.bytesWritten;
    wait->done = true;
  }
  wait->changed.notify_all();
}

void OnLiveDumpCompleted(const uint8_t* body, uint64_t context) {
  auto* wait = reinterpret_cast<DumpWait*>(context);
  KernelComms::LiveDumpCompletion completion;
  if (wait == nullptr || !KernelComms::ReadLiveDumpCompletion(body, completion) ||
      completion.requestId != wait->requestId) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(wait->lock);
    wait->status = completion.status;
    wait->userPagesIncluded = completion.userPagesIncluded;
    wait->done = true;
  }
  wait->changed.notify_all();
}

// One registration of a completion callback, removed exactly once; when
// the removal returns no call of it runs on the wait any more.
class CompletionRegistration {
 public:
  CompletionRegistration(Kernel::KernelQueueEntryKind kind, Kernel::EntryCallback callback,
                         DumpWait& wait)
      : kind_(kind), callback_(callback), context_(reinterpret_cast<uint64_t>(&wait)) {
    registered_ = Kernel::SubscribeKind(kind_, callback_, context_) == kStatusSuccess;
  }
  ~CompletionRegistration() {
    if (registered_) Kernel::UnsubscribeKind(kind_, callback_, context_);
  }
  CompletionRegistration(const CompletionRegistration&) = delete;
  CompletionRegistration& operator=(const CompletionRegistration&) = delete;

 private:
  const Kernel::KernelQueueEntryKind kind_;
  const Kernel::EntryCallback callback_;
  const uint64_t context_;
  bool registered_ = false;
};

enum class WaitEnd { kCompleted, kInterrupted, kTimedOut };

// The two-phase wait: 30 minutes for the end, then the cancel event and 30
// seconds more. `timed_out` says whether the second phase was reached.
WaitEnd TwoPhaseWait(DumpWait& wait, winemu::HANDLE cancel_event, const std::string& action_id,
                     const char* what, bool& timed_out) {
  timed_out = false;
  std::unique_lock<std::mutex> hold(wait.lock);
  const auto ended = [&wait] { return wait.done || wait.stopping; };
  for (const uint64_t limit : {kFirstPhaseMs, kSecondPhaseMs}) {
    if (winemu::WaitForMs(wait.changed, hold, limit, ended)) {
      if (wait.done) return WaitEnd::kCompleted;
      if (!winemu::SetEvent(cancel_event)) {
        TK_TRACE_SYSTEM_ERROR(kStatusThreadingErrorEncountered, winemu::GetLastError());
      } else {
        TK_LOG(kLogDebug, "[memory-dump][%s] %s canceled because service is shutting down.",
               action_id.c_str(), what);
      }
      return WaitEnd::kInterrupted;
    }
    if (timed_out) break;
    timed_out = true;
    if (!winemu::SetEvent(cancel_event)) {
      TK_TRACE_SYSTEM_ERROR(kStatusThreadingErrorEncountered, winemu::GetLastError());
      return WaitEnd::kTimedOut;
    }
  }
  // The name in the middle of the sentence: "raw memory dump".
  std::string named = what;
  if (!named.empty()) {
    named[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(named[0])));
  }
  TK_LOG(kLogDebug, "[memory-dump][%s] Cannot cancel %s, abort.", action_id.c_str(), named.c_str());
  return WaitEnd::kTimedOut;
}

std::string FormatDumpFileSize(winemu::HANDLE file, const std::string& action_id) {
  int64_t size = 0;
  if (!winemu::GetFileSizeEx(file, &size)) {
    TK_LOG(kLogDebug, "[memory-dump][%s] GetFileSizeEx failed: %u", action_id.c_str(),
           winemu::GetLastError());
    return "???";
  }
  char text[96];
  std::snprintf(text, sizeof text, "%lldB (%.2fGiB)", static_cast<long long>(size),
                static_cast<double>(size) / static_cast<double>(kGiB));
  return text;
}

double SecondsSince(uint64_t start_ms) {
  return static_cast<double>(winemu::GetTickCount64() - start_ms) / 1000.0;
}

// A new dump file (an old one of the same name is replaced).
winemu::HANDLE CreateDumpFile(const WString& path) {
  winemu::HANDLE file =
      winemu::CreateFileW(path.c_str(), winemu::GENERIC_WRITE | winemu::DELETE,
                          winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE, nullptr,
                          winemu::CREATE_ALWAYS, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == winemu::INVALID_HANDLE_VALUE) {
    TK_TRACE_SYSTEM_ERROR(kStatusIOError, winemu::GetLastError());
  }
  return file;
}

// The host's own permissions follow the directory's descriptor: the
// service's account alone (and the administrators, who are root).
bool RestrictToOwner(const WString& directory) {
  std::string host_path;
  if (!winemu::DosPathToLinux(directory, &host_path)) return false;
  if (::chmod(host_path.c_str(), 0700) == 0) return true;
  TK_LOG(kLogError, "Cannot restrict the memory dump directory %ws: %d", directory.c_str(), errno);
  return false;
}

void RemoveDumpFile(const WString& path, const std::string& action_id, const char* what) {
  if (winemu::DeleteFileW(path.c_str())) return;
  const winemu::DWORD error = winemu::GetLastError();
  if (error == winemu::ERROR_FILE_NOT_FOUND || error == winemu::ERROR_PATH_NOT_FOUND) return;
  TK_LOG(kLogDebug, "[memory-dump][%s] Scheduling %s file for removal failed: %u",
         action_id.c_str(), what, error);
}

// ---- The transaction --------------------------------------------------------------

class MemoryDumpTransaction : public Transaction {
 public:
  explicit MemoryDumpTransaction(WString directory) : Transaction(std::move(directory)) {
    winemu::HANDLE event = winemu::CreateEventW(nullptr, true, false, nullptr);
    if (event == nullptr) {
      TK_LOG(kLogDebug, "Creation of cancel event failed: %u.", winemu::GetLastError());
      return;
    }
    cancelEvent = Share(event);
  }

  const std::string& Command() const override { return kCommand; }
  uint32_t CurrentVersion() const override { return 2; }
  bool AcceptsVersion(uint64_t version) const override { return version <= 2; }

  NimboStatus WriteKindKeys(Quorvel::QuorvelMap& document) const override {
    TK_RETURN_IF_ERROR(document.SetBool("kernel", kernel));
    TK_RETURN_IF_ERROR(document.SetBool("raw", raw));
    TK_RETURN_IF_ERROR(document.SetU64("pid", pid));
    TK_RETURN_IF_ERROR(document.SetString("entity_id", entityId));
    TK_RETURN_IF_ERROR(document.SetU64("boot_id", bootId));
    TK_RETURN_IF_ERROR(document.SetStringFromWide("path", path));
    return document.SetU64("file_size", fileSize);
  }

  NimboStatus ReadKindKeys(const Quorvel::QuorvelMap& document) override {
    uint64_t version = 0;
    TK_RETURN_IF_ERROR(document.GetU64("version", version));
    TK_RETURN_IF_ERROR(document.GetBool("kernel", kernel));
    if (document.HasKey("raw")) {
      TK_RETURN_IF_ERROR(document.GetBool("raw", raw));
    } else if (version >= 2) {
      return TK_FAIL(kStatusInvalidFormat);
    } else {
      raw = false;
    }
    TK_RETURN_IF_ERROR(document.GetU64("pid", pid));
    TK_RETURN_IF_ERROR(document.GetString("entity_id", entityId));
    const bool consistent =
        kernel ? (pid == 0 && entityId.empty()) : ((pid != 0 || !entityId.empty()) && !raw);
    if (!consistent) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    TK_RETURN_IF_ERROR(document.GetU64("boot_id", bootId));
    if (state != 2 && state != 3) {
      TK_RETURN_IF_ERROR(document.GetWideString("path", path));
      if (path.empty()) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
      TK_RETURN_IF_ERROR(document.GetU64("file_size", fileSize));
    }
    return kStatusSuccess;
  }

  std::string StateName(int32_t number) const override {
    return ResponseActions::StateNameOf(ResponseActions::kProcessStates, number);
  }
  std::string ResultCode(NimboStatus status) const override {
    return Memorydump::ResultCode(actionId, status);
  }
  void AddResultFields(NimboStatus status, Quorvel::QuorvelMap& content) const override;
  void OnCanceled() override {
    if (cancelEvent && !winemu::SetEvent(cancelEvent.get())) {
      TK_LOG(kLogError, "Signalling the cancel event of [memory-dump][%s] failed: %u",
             actionId.c_str(), winemu::GetLastError());
    }
  }

  const char* Suffix() const {
    if (raw) return "_mem.raw";
    return kernel ? "_kernel.dmp" : "_process.dmp";
  }

  NimboStatus Process();
  NimboStatus RawMemoryDumpToFile(const WString& dump_path);
  NimboStatus KernelLiveDumpToFile(const WString& dump_path);
  NimboStatus ProcessDumpToFile(const WString& dump_path);

  SharedHandle cancelEvent;
  bool usedDriver = false;
  bool userPagesIncluded = false;
  uint64_t totalMemorySize = 0;
  uint64_t bytesCaptured = 0;
  bool kernel = false;
  bool raw = false;
  uint64_t pid = 0;
  std::string entityId;
  uint64_t bootId = 0;
  uint64_t processCreationTime = 0;
  WString path;
  uint64_t fileSize = 0;
};

// The free bytes of the volume that holds the state directory, -1 when
// they cannot be read.
int64_t StateVolumeFreeBytes() {
  const WString directory = InstallLib::GetStateDirectory();
  uint64_t to_caller = 0, total = 0, total_free = 0;
  if (directory.empty() ||
      !winemu::GetDiskFreeSpaceExA(Utf8Of(directory).c_str(), &to_caller, &total, &total_free)) {
    return -1;
  }
  return static_cast<int64_t>(total_free);
}

void MemoryDumpTransaction::AddResultFields(NimboStatus status,
                                            Quorvel::QuorvelMap& content) const {
  // A refusal at the start carries its code alone.
  if (state == 1) return;
  (void)content.SetString("path", Utf8Of(path));
  (void)content.SetU64("file_size", fileSize);
  (void)content.SetS64("disk_free_space", StateVolumeFreeBytes());
  if (raw && totalMemorySize != 0) {
    (void)content.SetU64("total_memory_size", totalMemorySize);
    (void)content.SetU64("total_bytes_captured", bytesCaptured);
    (void)content.SetDouble(
        "success_ratio", static_cast<double>(bytesCaptured) / static_cast<double>(totalMemorySize));
  }
  if (kernel && !raw) {
    (void)content.SetBool("dump_executed_from_driver", usedDriver);
    if (status == kStatusSuccess)
      (void)content.SetBool("user_space_pages_included", userPagesIncluded);
  }
}

// ---- Raw physical memory ------------------------------------------------------------

NimboStatus MemoryDumpTransaction::RawMemoryDumpToFile(const WString& dump_path) {
  if (!cancelEvent) return TK_FAIL(kStatusFailedToInitialize);
  ListedWait wait;
  wait->requestId = NextRequestId();
  const SharedHandle file = Share(CreateDumpFile(dump_path));
  if (file.get() == winemu::INVALID_HANDLE_VALUE) return TK_FAIL(kStatusIOError);
  // The gaps between the memory ranges take no room on the disk.
  winemu::DWORD returned = 0;
  if (!winemu::DeviceIoControl(file.get(), winemu::FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                               &returned, nullptr)) {
    TK_LOG(kLogDebug, "[memory-dump][%s] Failed to mark raw memory dump file sparse: %u",
           actionId.c_str(), winemu::GetLastError());
  }
  NimboStatus result = kStatusSuccess;
  {
    CompletionRegistration registration(Kernel::kEntryRawDumpCompleted, &OnRawDumpCompleted, *wait);
    const uint64_t started = winemu::GetTickCount64();
    result =
        KernelComms::SendRawMemoryDumpRequest(wait->requestId, winemu::KernelFileHandle(file.get()),
                                              winemu::KernelEventHandle(cancelEvent.get()));
    if (result == kStatusSuccess) {
      bool timed_out = false;
      const WaitEnd end =
          TwoPhaseWait(*wait, cancelEvent.get(), actionId, "Raw memory dump", timed_out);
      if (end == WaitEnd::kInterrupted) {
        result = kStatusProcessingWasInterrupted;
      } else if (end == WaitEnd::kTimedOut) {
        result = kStatusProcessingTimedOut;
      } else {
        std::lock_guard<std::mutex> hold(wait->lock);
        const double total_gib = static_cast<double>(wait->totalBytes) / kGiB;
        const double written_gib = static_cast<double>(wait->bytesWritten) / kGiB;
        const double ratio = wait->totalBytes == 0 ? 0.0
                                                   : static_cast<double>(wait->bytesWritten) /
                                                         static_cast<double>(wait->totalBytes);
        TK_LOG(kLogInfo,
               "[memory-dump][%s] Raw memory dump completed in %.2fs: status=0x%08x (%s), "
               "TotalBytes=%lluB (%.2fGiB), BytesWritten=%lluB (%.2fGiB), Completion=%.2f%%, "
               "FileSize=%s, Path=%ws",
               actionId.c_str(), SecondsSince(started), static_cast<uint32_t>(wait->status),
               Logging::SystemStatusText(static_cast<uint32_t>(wait->status)),
               static_cast<unsigned long long>(wait->totalBytes), total_gib,
               static_cast<unsigned long long>(wait->bytesWritten), written_gib, ratio * 100.0,
               FormatDumpFileSize(file.get(), actionId).c_str(), dump_path.c_str());
        if (timed_out) {
          result = kStatusProcessingTimedOut;
        } else if (wait->status == kNtCancelled) {
          result = kStatusCanceled;
        } else if (wait->status == kNtShutdownInProgress) {
          result = kStatusProcessingWasInterrupted;
        } else if (wait->totalBytes < kGiB) {
          TK_LOG(kLogError,
                 "[memory-dump][%s] Reported physical memory size is below 1 GiB; treating the "
                 "dump as invalid.",
                 actionId.c_str());
          result = kStatusProcessingFailed;
        } else if (wait->status < 0) {
          // The driver says the dump failed: the file is not trusted however
          // much of it was written.
          result = kStatusProcessingFailed;
        } else if (static_cast<float>(wait->bytesWritten) / static_cast<float>(wait->totalBytes) <
                   0.9f) {
          result = kStatusIOError;
        }
      }
    }
  }
  {
    std::lock_guard<std::mutex> hold(wait->lock);
    totalMemorySize = wait->totalBytes;
    bytesCaptured = wait->bytesWritten;
  }
  return result;
}

// ---- Kernel live dump -----------------------------------------------------------------

// The user-mode live dumps still running, each on its own thread: the
// uninstall of the feature waits for them (a worker that gave up on one set
// its cancel event), so that none holds its file or event past it.
struct RunningDumps {
  std::mutex lock;
  std::condition_variable_any ended;
  size_t count = 0;
};
RunningDumps& UserModeDumps() {
  static RunningDumps* const dumps = new RunningDumps();
  return *dumps;
}
// How long the uninstall waits for them.
constexpr uint64_t kUserModeDumpEndWaitMs = 30000;

// The user-mode live dump: its own shares of the file and the events, so it
// may outlive a worker that gave up on it. Its shares are let go before it
// says it is done: the worker answers then, and the action holds nothing
// any more.
void RunUserModeLiveDump(uint32_t completion_delay_ms, SharedHandle file, SharedHandle cancel_event,
                         std::shared_ptr<DumpWait> wait) {
  winemu::SYSDBG_LIVEDUMP_CONTROL control;
  control.Version = winemu::SYSDBG_LIVEDUMP_CONTROL_VERSION;
  control.DumpFileHandle = file.get();
  control.CancelEventHandle = cancel_event.get();
  control.Flags = winemu::SYSDBG_LIVEDUMP_FLAG_INCLUDE_USER_SPACE_MEMORY_PAGES;
  int32_t status = winemu::NtSystemDebugControl(winemu::SysDbgGetLiveKernelDump, &control,
                                                sizeof control, nullptr, 0, nullptr);
  if (status == kNtDebuggerInactive) {
    control.Flags &= ~winemu::SYSDBG_LIVEDUMP_FLAG_INCLUDE_USER_SPACE_MEMORY_PAGES;
    status = winemu::NtSystemDebugControl(winemu::SysDbgGetLiveKernelDump, &control, sizeof control,
                                          nullptr, 0, nullptr);
  }
  if (completion_delay_ms != 0) {
    if (!winemu::FlushFileBuffers(file.get())) {
      TK_LOG(kLogDebug, "Flushing dump file buffer failed: %u", winemu::GetLastError());
    }
    const winemu::DWORD waited =
        winemu::WaitForSingleObject(cancel_event.get(), completion_delay_ms);
    if (waited == winemu::WAIT_OBJECT_0) {
      status = kNtCancelled;
    } else if (waited != winemu::WAIT_TIMEOUT) {
      TK_TRACE_SYSTEM_ERROR(kStatusThreadingErrorEncountered, winemu::GetLastError());
      return;
    }
  }
  file.reset();
  cancel_event.reset();
  {
    std::lock_guard<std::mutex> hold(wait->lock);
    wait->status = status;
    wait->userPagesIncluded =
        (control.Flags & winemu::SYSDBG_LIVEDUMP_FLAG_INCLUDE_USER_SPACE_MEMORY_PAGES) != 0;
    wait->done = true;
  }
  wait->changed.notify_all();
}

// Runs one user-mode live dump on this thread, counted among the running.
void RunCountedUserModeLiveDump(uint32_t completion_delay_ms, SharedHandle file,
                                SharedHandle cancel_event, std::shared_ptr<DumpWait> wait) {
  RunUserModeLiveDump(completion_delay_ms, std::move(file), std::move(cancel_event),
                      std::move(wait));
  RunningDumps& dumps = UserModeDumps();
  {
    std::lock_guard<std::mutex> hold(dumps.lock);
    --dumps.count;
  }
  dumps.ended.notify_all();
}

NimboStatus MemoryDumpTransaction::KernelLiveDumpToFile(const WString& dump_path) {
  const QA::QaState& qa = QA::Published();
  const bool simulate_not_loaded = qa.simulateDriverNotLoaded.load();
  const uint32_t status_override = qa.kernelLiveDumpReturnStatus.load();
  const uint32_t completion_delay_ms = qa.liveDumpRequestCompletionDelayMs.load();
  const bool driver_loaded = CompletionPort::Connected();
  if (!cancelEvent) return TK_FAIL(kStatusFailedToInitialize);
  ListedWait wait;
  wait->requestId = NextRequestId();
  const SharedHandle file = Share(CreateDumpFile(dump_path));
  if (file.get() == winemu::INVALID_HANDLE_VALUE) return TK_FAIL(kStatusIOError);

  NimboStatus result = kStatusSuccess;
  bool fall_back = true;
  bool finished = false;
  usedDriver = false;
  std::unique_ptr<CompletionRegistration> registration;
  uint64_t started = winemu::GetTickCount64();
  if (!simulate_not_loaded && driver_loaded) {
    registration = std::make_unique<CompletionRegistration>(Kernel::kEntryLiveDumpCompleted,
                                                            &OnLiveDumpCompleted, *wait);
    KernelComms::LiveDumpOptions options;
    options.returnStatusOverride = status_override;
    options.completionDelayMs = completion_delay_ms;
    started = winemu::GetTickCount64();
    const NimboStatus sent = KernelComms::SendKernelLiveDumpRequest(
        wait->requestId, winemu::KernelFileHandle(file.get()),
        winemu::KernelEventHandle(cancelEvent.get()), options);
    if (sent == kStatusSuccess) {
      TK_LOG(kLogInfo, "[memory-dump][%s] Using the driver live kernel dump path.",
             actionId.c_str());
      usedDriver = true;
      fall_back = false;
    } else {
      TK_LOG(kLogInfo, "[memory-dump][%s] Driver live kernel dump request failed: status=%d (%s).",
             actionId.c_str(), sent, NimboStatusToString(sent));
      if (sent != kStatusInvalidHandle && sent != kStatusNotSupported &&
          sent != kStatusInvalidOrUnpermittedStateEncountered) {
        usedDriver = true;
        fall_back = false;
        finished = true;
        result = sent;
      }
    }
  } else {
    TK_LOG(kLogInfo,
           "[memory-dump][%s] Driver live kernel dump path is unavailable: "
           "SimulateDriverNotLoaded=%d, DriverLoaded=%d.",
           actionId.c_str(), simulate_not_loaded ? 1 : 0, driver_loaded ? 1 : 0);
  }
  if (fall_back) {
    TK_LOG(kLogInfo, "[memory-dump][%s] Using the user-mode live kernel dump fallback.",
           actionId.c_str());
    started = winemu::GetTickCount64();
    RunningDumps& dumps = UserModeDumps();
    try {
      // Detached: a dump the worker gave up on ends on its own with its own
      // shares of the handles, and its result is dropped.
      std::lock_guard<std::mutex> hold(dumps.lock);
      std::thread(&RunCountedUserModeLiveDump, completion_delay_ms, file, cancelEvent,
                  wait.shared())
          .detach();
      ++dumps.count;
    } catch (const std::system_error&) {
      finished = true;
      result = TK_FAIL(kStatusThreadingErrorEncountered);
    }
  }
  if (!finished) {
    bool timed_out = false;
    const WaitEnd end =
        TwoPhaseWait(*wait, cancelEvent.get(), actionId, "Kernel live dump", timed_out);
    if (end == WaitEnd::kInterrupted) {
      result = kStatusProcessingWasInterrupted;
    } else if (end == WaitEnd::kTimedOut) {
      result = kStatusProcessingTimedOut;
    } else {
      std::lock_guard<std::mutex> hold(wait->lock);
      userPagesIncluded = wait->userPagesIncluded;
      TK_LOG(kLogInfo,
             "[memory-dump][%s] Kernel live dump completed in %.2fs: status=0x%08x (%s), "
             "FileSize=%s, UsedDriver=%d, Path=%ws",
             actionId.c_str(), SecondsSince(started), static_cast<uint32_t>(wait->status),
             Logging::SystemStatusText(static_cast<uint32_t>(wait->status)),
             FormatDumpFileSize(file.get(), actionId).c_str(), usedDriver ? 1 : 0,
             dump_path.c_str());
      if (timed_out) {
        result = kStatusProcessingTimedOut;
      } else if (wait->status == kNtCancelled) {
        result = kStatusCanceled;
      } else if (wait->status == kNtShutdownInProgress) {
        result = kStatusProcessingWasInterrupted;
      } else if (wait->status != 0) {
        result = kStatusProcessingFailed;
      }
    }
  }
  registration.reset();
  return result;
}

// ---- One process ------------------------------------------------------------------

NimboStatus MemoryDumpTransaction::ProcessDumpToFile(const WString& dump_path) {
  if (!entityId.empty()) {
    uint64_t resolved = 0;
    uint64_t creation = 0;
    ProcessOperation::Operations operations;
    if (operations.ResolveEntityId(entityId, resolved, creation) != kStatusSuccess) {
      return TK_FAIL(kStatusNotFound);
    }
    pid = resolved;
    processCreationTime = creation;
  }
  if (pid == winemu::GetCurrentProcessId()) return TK_FAIL(kStatusNotPermitted);
  if (pid == 0 || pid > UINT32_MAX) return TK_FAIL(kStatusNotFound);
  constexpr winemu::ACCESS_MASK kAccess =
      winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_DUP_HANDLE | winemu::PROCESS_VM_READ;
  winemu::HANDLE opened = nullptr;
  winemu::DWORD error = 0;
  for (int attempt = 0; attempt < 2 && opened == nullptr; ++attempt) {
    opened = winemu::OpenProcess(kAccess, false, static_cast<winemu::DWORD>(pid));
    if (opened == nullptr) {
      error = winemu::GetLastError();
      if (error != winemu::ERROR_ACCESS_DENIED) break;
    }
  }
  if (opened == nullptr) {
    return TK_FAIL(error == winemu::ERROR_ACCESS_DENIED ? kStatusNotPermitted : kStatusNotFound);
  }
  const winemu::ScopedHandle process(opened);
  if (!entityId.empty()) {
    // The pid must still be the process the entity id named.
    uint64_t creation = 0, exit = 0, kernel_time = 0, user_time = 0;
    if (!winemu::GetProcessTimes(process.get(), &creation, &exit, &kernel_time, &user_time) ||
        creation != processCreationTime) {
      return TK_FAIL(kStatusNotFound);
    }
  }
  // A cancel ends the dump under way at its next chunk.
  return PlatformProcesses::WriteProcessDump(process.get(), dump_path, nullptr, false, false,
                                             cancelEvent ? cancelEvent.get() : nullptr);
}

// ---- Processing ---------------------------------------------------------------------

bool KeptStatus(NimboStatus status) {
  switch (status) {
    case kStatusSuccess:
    case kStatusInvalidInput:
    case kStatusNotFound:
    case kStatusIOError:
    case kStatusNotPermitted:
    case kStatusCanceled:
    case kStatusQueueIsFullEventWasDropped:
    case kStatusProcessingFailed:
    case kStatusProcessingTimedOut:
    case kStatusProcessingWasInterrupted:
    case kStatusNotEnoughDiskSpace:
      return true;
    default:
      return false;
  }
}

NimboStatus MemoryDumpTransaction::Process() {
  // The file name comes from the action id, which must be a plain name.
  if (!IsPlainActionId(actionId)) return TK_FAIL(kStatusInvalidInput);
  const WString actions_directory = InstallLib::GetResponseActionsDirectory(true);
  if (actions_directory.empty()) return TK_FAIL(kStatusIOError);
  const WString dump_directory = PlatformDir::JoinPath(actions_directory, u"memorydump");
  WString file_name;
  (void)StringLib::Utf8ToWide(actionId + Suffix(), file_name);
  const WString dump_path = PlatformDir::JoinPath(dump_directory, file_name);

  state = 3;
  TK_RETURN_IF_ERROR(SaveState());
  NimboStatus status = kStatusSuccess;
  // The dumps hold any memory of the host: only the service and the
  // administrators may open the directory.
  if (InstallLib::CreateProtectedDirectory(dump_directory) != kStatusSuccess ||
      !RestrictToOwner(dump_directory)) {
    status = TK_FAIL(kStatusIOError);
  } else {
    const winemu::DWORD attributes = winemu::GetFileAttributesW(dump_directory.c_str());
    if (attributes == winemu::INVALID_FILE_ATTRIBUTES ||
        (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) == 0) {
      status = TK_FAIL(kStatusIOError);
    }
  }
  if (status == kStatusSuccess) {
    (void)PlatformFile::SetDirectoryCompression(dump_directory);
    uint64_t needed = 0;
    if (kernel) {
      MemoryStatus memory;
      status = System::GetMemoryStatus(&memory);
      if (status == kStatusSuccess) {
        needed =
            raw ? 2 * memory.totalPhysical : 2 * (memory.totalPhysical - memory.availablePhysical);
      }
    }
    if (status == kStatusSuccess && IsDiskSpaceLow(needed)) status = kStatusNotEnoughDiskSpace;
  }
  if (status == kStatusSuccess) {
    if (raw) {
      status = RawMemoryDumpToFile(dump_path);
    } else if (kernel) {
      status = KernelLiveDumpToFile(dump_path);
    } else {
      status = ProcessDumpToFile(dump_path);
    }
    if (kernel && status != kStatusSuccess) {
      TK_LOG(kLogInfo, "[memory-dump][%s] %s dump failed with error: %s", actionId.c_str(),
             raw ? "Raw memory" : "Kernel live", NimboStatusToString(status));
      if (!KeptStatus(status)) status = kStatusProcessingFailed;
    }
  }
  if (status != kStatusSuccess) {
    RemoveDumpFile(dump_path, actionId, raw ? "raw memory dump" : "kernel live dump");
    TK_LOG(kLogError, "Processing [memory-dump][%s] failed: %s", actionId.c_str(),
           NimboStatusToString(status));
    return status;
  }
  path = dump_path;
  winemu::WIN32_FILE_ATTRIBUTE_DATA data{};
  fileSize = winemu::GetFileAttributesExW(dump_path.c_str(), winemu::GetFileExInfoStandard, &data)
                 ? (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow
                 : kUnknownSize;
  state = 4;
  return SaveState();
}

NimboStatus ProcessTransaction(Transaction& base) {
  auto& transaction = static_cast<MemoryDumpTransaction&>(base);
  if (transaction.state == 4) return kStatusSuccess;
  const NimboStatus status = transaction.Process();
  // A dump cut short by the feature's own stop is answered at the next
  // start, from its saved state.
  if (status == kStatusProcessingWasInterrupted && IsStopping()) return kStatusShuttingDown;
  return status;
}

std::shared_ptr<SingleListKind>& KindHolder() {
  static std::shared_ptr<SingleListKind> kind;
  return kind;
}

void RespondFailure(const std::string& comment, const std::string& action_id, int64_t received_at,
                    NimboStatus status) {
  Quorvel::QuorvelMap content;
  (void)content.SetString("code", ResultCode(action_id, status));
  ResponseActionsCommon::SendActionResponse(kCommand, comment, action_id, received_at, content,
                                            kFailedMessage);
}

}  // namespace

void SignalStopping() {
  std::set<std::shared_ptr<DumpWait>> waits;
  {
    std::lock_guard<std::mutex> hold(WaitsLock());
    waits = Waits();
  }
  for (const std::shared_ptr<DumpWait>& wait : waits) MarkStopping(*wait);
}

NimboStatus ParseAction(const Quorvel::QuorvelMap& document, const std::string& command,
                        Request& out) {
  out = Request{};
  if (command != kCommand) {
    TK_LOG(kLogError, "Received unexpected command [%s], ignoring it", command.c_str());
    return TK_FAIL(kStatusExternalFailure);
  }
  Quorvel::QuorvelMap parameters;
  if (document.GetMap("parameters", parameters) != kStatusSuccess) {
    TK_LOG(kLogError, "Parameters are required for command [%s], ignoring it", command.c_str());
    return TK_FAIL(kStatusExternalFailure);
  }
  std::string type;
  if (parameters.GetString("type", type) != kStatusSuccess) {
    TK_LOG(kLogError, "type parameter is required for command [%s], ignoring it", command.c_str());
    return TK_FAIL(kStatusExternalFailure);
  }
  if (type == "raw") {
    out.kernel = true;
    out.raw = true;
    return kStatusSuccess;
  }
  if (type == "kernel") {
    out.kernel = true;
    return kStatusSuccess;
  }
  if (type == "process") {
    uint64_t pid = 0;
    const bool has_pid =
        parameters.HasKey("pid") && parameters.GetU64("pid", pid) == kStatusSuccess;
    const bool has_entity = parameters.HasKey("entity_id") &&
                            parameters.GetString("entity_id", out.entityId) == kStatusSuccess;
    if (!has_pid && !has_entity) {
      TK_LOG(kLogError, "pid or entity_id parameter is required for command [%s], ignoring it",
             command.c_str());
      return TK_FAIL(kStatusExternalFailure);
    }
    if (has_pid) out.pid = pid;
    return kStatusSuccess;
  }
  TK_LOG(kLogError, "Invalid type parameter [%s] for command [%s], ignoring it", type.c_str(),
         command.c_str());
  return TK_FAIL(kStatusExternalFailure);
}

std::string ResultCode(const std::string& action_id, NimboStatus status) {
  static constexpr ResponseActions::ResultReason kReasons[] = {
      {kStatusSuccess, "success_done"},
      {kStatusNotEnoughDiskSpace, "error_not-enough-free-space"},
      {kStatusProcessingWasInterrupted, "error_processing-interrupted"},
      {kStatusProcessingTimedOut, "error_processing-timeout"},
      {kStatusProcessingFailed, "error_processing"},
      {kStatusQueueIsFullEventWasDropped, "error_queue-full"},
      {kStatusCanceled, "error_canceled"},
      {kStatusNotPermitted, "error_not-permitted"},
      {kStatusIOError, "error_io"},
      {kStatusNotFound, "error_not-found"},
      {kStatusInvalidInput, "error_invalid-input"},
  };
  return ResponseActions::ResultCodeOf(kReasons, "memory-dump", action_id, status);
}

void HandleAction(const std::string& command, const std::string& comment,
                  const std::string& action_id, const int64_t& received_at,
                  const Request& request) {
  if (command != kCommand) {
    return RespondFailure(comment, action_id, received_at, kStatusUnexpectedFailure);
  }
  if (IsDiskSpaceLow(0)) {
    return RespondFailure(comment, action_id, received_at, kStatusNotEnoughDiskSpace);
  }
  if (request.pid == 0 && !request.kernel && request.entityId.empty()) {
    return RespondFailure(comment, action_id, received_at, kStatusInvalidParameter);
  }
  const std::shared_ptr<SingleListKind> kind = KindHolder();
  if (!kind) return RespondFailure(comment, action_id, received_at, kStatusUnexpectedFailure);
  auto record = std::make_shared<MemoryDumpTransaction>(TransactionDirectory(kCommand, action_id));
  if (!record->cancelEvent) {
    return RespondFailure(comment, action_id, received_at, kStatusFailedToInitialize);
  }
  record->actionId = action_id;
  record->comment = comment;
  record->startedAt = StartTimeText(received_at);
  record->kernel = request.kernel;
  record->raw = request.raw;
  record->pid = request.pid;
  record->entityId = request.entityId;
  record->bootId = WinApi::GetBootId();
  // The work group checks the id (it names the directory and the dump
  // file), the room in the list and the directory, and answers its own
  // refusals.
  kind->Accept(record);
}

namespace {

// The memory-dump kind's list.
class MemoryDumpKind final : public SingleListKind {
 public:
  MemoryDumpKind() : SingleListKind(Kind::kMemoryDump, kCommand) {}

  TransactionPtr MakeRecord(const WString& directory) const override {
    auto record = std::make_shared<MemoryDumpTransaction>(directory);
    if (!record->cancelEvent) return nullptr;
    return record;
  }
  // A dump under way at the stop, and a queued one from before a reboot,
  // are answered as interrupted; the others carry on.
  bool CarriesOn(const Transaction& loaded) const override {
    const auto& record = static_cast<const MemoryDumpTransaction&>(loaded);
    if (record.state == 3) return false;
    if (record.state == 2 &&
        static_cast<uint32_t>(record.bootId) != static_cast<uint32_t>(WinApi::GetBootId())) {
      return false;
    }
    return true;
  }

 protected:
  NimboStatus Process(Transaction& transaction) override { return ProcessTransaction(transaction); }
  uint32_t MaxPending() const override { return CopySettings().maxPendingMemorydump; }
};

// The handler of "memory-dump": the request is checked and queued.
class MemoryDumpHandler final : public TypedActionHandler<Request> {
 public:
  bool Queues() const override { return true; }

 protected:
  NimboStatus ParseInto(const ActionRequest& request, Request& parsed) override {
    TK_RETURN_IF_ERROR(ParseAction(request.document, request.command, parsed));
    return kStatusSuccess;
  }
  void StartWith(const ActionRequest& request, const Request& parsed) override {
    HandleAction(request.command, request.comment, request.actionId, request.receivedAt, parsed);
  }
};

}  // namespace

void Install() {
  auto kind = std::make_shared<MemoryDumpKind>();
  KindHolder() = kind;
  InstallKind(Kind::kMemoryDump, kind);

  AgentComms::RegisterActionHandler(kCommand, std::make_shared<MemoryDumpHandler>());
}

void Uninstall() {
  AgentComms::UnregisterActionHandler(kCommand);
  InstallKind(Kind::kMemoryDump, nullptr);
  KindHolder().reset();
  RunningDumps& dumps = UserModeDumps();
  std::unique_lock<std::mutex> hold(dumps.lock);
  if (!winemu::WaitForMs(dumps.ended, hold, kUserModeDumpEndWaitMs,
                         [&dumps] { return dumps.count == 0; })) {
    TK_LOG(kLogError, "[memory-dump] %zu user-mode live dumps still running at the uninstall",
           dumps.count);
  }
}

}  // namespace ResponseActions::Memorydump
