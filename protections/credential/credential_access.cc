// The credential-access monitor of credential protection.
#include "protections/credential/credential_access.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/logging/logging.h"
#include "core/sync/max_queue.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/process_trust.h"
#include "eventlib/stack_frame_nested.h"
#include "events/arm64/process_memory_utils.h"
#include "events/plugin/source_owner.h"
#include "events/queue/event_performance_monitor.h"
#include "platform/process/process_image_paths.h"
#include "platform/system/os_utils.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/base/clock.h"

namespace CredentialAccess {
namespace {

constexpr char16_t kUnbacked[] = u"Unbacked";
// The kind of work the events of this monitor are measured as
// ("cred_access_events").
constexpr EventPerformanceMonitor::EventPerformanceType kCredentialAccessPerformanceSource = 8;

struct Monitor {
  // Serialises Start and Stop, so that a Stop that joins the threads with
  // the other locks released is never overtaken by a Start.
  std::mutex lifecycleLock;
  // Held shared by the message handlers and the dispatcher's calls of the
  // sink, exclusive by what starts, enables and stops the monitoring: the
  // handlers run side by side (the windows have a lock of their own), and a
  // stop waits for every call in progress.
  Mutex::SrwLock accessLock;
  // Serialises the classifier's passes with the windows' clearing and the
  // list's change; reports are recorded without it (the windows lock their
  // shards). Taken after accessLock when both are held.
  Mutex::SrwLock classifierLock;
  std::atomic<bool> stopped{false};
  std::atomic<EventSink> sink{nullptr};
  WindowRing ring;
  std::mutex protectedLock;
  std::vector<uint32_t> protectedPids;
  // The classifier's wait: stop and wake are changed under waitLock.
  std::mutex waitLock;
  std::condition_variable_any wait;
  std::atomic<bool> stopByte{false};
  bool wakeByte = false;
  Vantrell::MaxQueue<CredentialAccessRequest> handOver{kQueueCapacity};
  std::unique_ptr<Thread> classifier;
  std::unique_ptr<Thread> dispatcher;
  std::atomic<bool> registered{false};
  std::atomic<uint64_t> recorded{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> passes{0};
  std::atomic<uint64_t> handedOver{0};
  std::atomic<uint64_t> dispatched{0};
};

Monitor& TheMonitor() {
  // Never destroyed: the driver link's threads may still call in at exit.
  static Monitor* const monitor = new Monitor();
  return *monitor;
}

// The whole text of a path the driver may have shortened.
WString FullPath(const Kernel::ReportedPath& path) {
  if (!path.truncated) return path.text;
  std::u16string full;
  if (KernelComms::CompletePath(path.text.c_str(), true, path.fullLength, path.key, full) ==
      kStatusSuccess) {
    return full;
  }
  return path.text;
}

// Tells the driver the credential targets and switches its handle
// reporting (on or off).
NimboStatus ConfigureDriver(const std::vector<uint32_t>& pids, bool on) {
  if (on) {
    TK_RETURN_IF_ERROR(KernelComms::SetCredentialTargets(pids, true));
    const NimboStatus status = KernelComms::StartProcessHandleReporting();
    if (status != kStatusSuccess) (void)KernelComms::SetCredentialTargets(pids, false);
    return status;
  }
  TK_RETURN_IF_ERROR(KernelComms::StopProcessHandleReporting());
  if (pids.empty()) return kStatusSuccess;
  return KernelComms::SetCredentialTargets(pids, false);
}

// Closes a window every interval and hands the reported requests over.
uint32_t ClassifierMain(void* context) {
  Monitor& monitor = *static_cast<Monitor*>(context);
  for (;;) {
    uint64_t deadline = 0;
    {
      std::lock_guard guard(monitor.classifierLock);
      if (monitor.stopped.load() || monitor.sink.load() == nullptr || monitor.stopByte.load()) {
        return 0;
      }
      monitor.ring.Classify([&monitor](const RequestHandle& request) {
        if (!monitor.handOver.TryPush(request)) {
          TK_LOG(kLogDebug, "Failed to push CredentialAccessEvent to queue");
          return;
        }
        monitor.handedOver.fetch_add(1);
      });
      deadline = winemu::GetTickCount64() + kIntervalMs;
      monitor.passes.fetch_add(1);
    }
    std::unique_lock hold(monitor.waitLock);
    (void)winemu::WaitForMs(monitor.wait, hold, kIntervalMs, [&]() {
      return monitor.stopByte.load() || monitor.wakeByte || winemu::GetTickCount64() >= deadline;
    });
    monitor.wakeByte = false;
    if (monitor.stopByte.load()) return 0;
  }
}

uint32_t DispatcherMain(void* context) {
  Monitor& monitor = *static_cast<Monitor*>(context);
  for (;;) {
    if (monitor.stopped.load()) return 0;
    std::shared_ptr<CredentialAccessRequest> request;
    if (!monitor.handOver.WaitPop(request)) return 0;
    Mutex::SrwSharedGuard guard(monitor.accessLock);
    const EventSink sink = monitor.sink.load();
    // A request taken while monitoring stops is dropped.
    if (sink == nullptr || monitor.stopByte.load()) continue;
    const std::shared_ptr<CredentialAccessEvent> event = BuildEvent(*request);
    // The event carries its measurement through the events queue, which
    // finishes it: the cost is the opening process's.
    EventPerformanceMonitor::MeasurementRef measurement = EventPerformanceMonitor::StartMeasurement(
        kCredentialAccessPerformanceSource, std::string());
    if (event->HasPid()) (void)measurement->SetProcessFromPid(event->GetPid());
    event->SetPerformanceEntryMove(std::move(measurement));
    const NimboStatus status = sink(event);
    monitor.dispatched.fetch_add(1);
    if (status != kStatusSuccess) {
      TK_LOG(kLogDebug, "An error occurred while dispatching event to callback (%d)",
             static_cast<int>(status));
    }
  }
}

// Tells the classifier to stop and stops the hand-over queue.
void SignalStop(Monitor& monitor) {
  {
    std::lock_guard hold(monitor.waitLock);
    monitor.stopByte.store(true);
  }
  monitor.wait.notify_all();
  monitor.handOver.Stop(true);
}

void ResetWait(Monitor& monitor) {
  std::lock_guard hold(monitor.waitLock);
  monitor.stopByte.store(false);
  monitor.wakeByte = false;
}

// Joins both threads (their results are not used). The access and
// classifier locks must not be held: both threads take them.
void JoinThreads(Monitor& monitor) {
  for (std::unique_ptr<Thread>* thread : {&monitor.classifier, &monitor.dispatcher}) {
    if (*thread) {
      (void)(*thread)->Join();  // a thread that never started has nothing to join
      thread->reset();
    }
  }
}

}  // namespace

void SetProtectedPids(std::vector<uint32_t> pids) {
  Monitor& monitor = TheMonitor();
  // No report is being recorded and no pass runs while the list changes.
  std::lock_guard access(monitor.accessLock);
  std::lock_guard guard(monitor.classifierLock);
  {
    std::lock_guard hold(monitor.protectedLock);
    monitor.protectedPids = pids;
  }
  monitor.ring.SetProtectedPids(std::move(pids));
}

std::vector<uint32_t> ProtectedPids() {
  Monitor& monitor = TheMonitor();
  std::lock_guard hold(monitor.protectedLock);
  return monitor.protectedPids;
}

NimboStatus RegisterMessages() {
  Monitor& monitor = TheMonitor();
  if (monitor.registered.exchange(true)) return kStatusSuccess;
  const NimboStatus status = Kernel::SubscribeHandleRequests(&OnHandleMessage);
  if (status != kStatusSuccess) {
    monitor.registered.store(false);
    return TK_FAIL(status);
  }
  return kStatusSuccess;
}

void UnregisterMessages() {
  Monitor& monitor = TheMonitor();
  if (!monitor.registered.exchange(false)) return;
  Kernel::UnsubscribeHandleRequests(&OnHandleMessage);
}

void InstallReportingService(bool installed) {
  // The monitoring as the credential-access source reaches it.
  class Reporting final : public Events::Sources::EventFeed {
   public:
    bool HasConsumer() override { return CredentialAccess::IsStarted(); }
    NimboStatus AddConsumer(Events::Sources::EventCallback consumer) override {
      return Start(consumer);
    }
    NimboStatus RemoveConsumer(Events::Sources::EventCallback consumer) override {
      return Stop(consumer);
    }
  };
  // Only a feed of the kind's interface is refused, and this one is.
  (void)Events::RegisterSourceOwner(Events::SourceKind::kCredentialAccess,
                                    installed ? std::make_shared<Reporting>() : nullptr);
}

bool IsStarted() { return TheMonitor().sink.load() != nullptr; }

void Enable() {
  Monitor& monitor = TheMonitor();
  std::lock_guard guard(monitor.accessLock);
  ResetWait(monitor);
  monitor.handOver.Reset();
  monitor.stopped.store(false);
}

void Shutdown() {
  Monitor& monitor = TheMonitor();
  std::lock_guard access(monitor.accessLock);
  std::lock_guard classify(monitor.classifierLock);
  if (monitor.stopped.exchange(true)) return;
  SignalStop(monitor);
}

NimboStatus Start(EventSink sink) {
  if (sink == nullptr) return TK_FAIL(kStatusInvalidParameter);
  Monitor& monitor = TheMonitor();
  std::lock_guard lifecycle(monitor.lifecycleLock);
  NimboStatus status = kStatusSuccess;
  {
    std::lock_guard guard(monitor.accessLock);
    if (monitor.sink.load() != nullptr) return kStatusSuccess;
    status = ConfigureDriver(ProtectedPids(), true);
    if (status != kStatusSuccess) return TK_FAIL(status);
    monitor.handOver.Reset();
    ResetWait(monitor);
    monitor.sink.store(sink);
    // New thread objects: a thread object starts once.
    monitor.classifier = std::make_unique<Thread>("CredentialAccessClassifierThread");
    status = monitor.classifier->Start(&ClassifierMain, &monitor);
    if (status == kStatusSuccess) {
      monitor.dispatcher = std::make_unique<Thread>("CredentialAccessEventDispatcherThread");
      status = monitor.dispatcher->Start(&DispatcherMain, &monitor);
    }
    if (status == kStatusSuccess) return kStatusSuccess;
  }
  TK_TRACE_SET(status);
  // Undo: the driver is told to stop, the started thread joined.
  (void)ConfigureDriver(ProtectedPids(), false);
  {
    std::lock_guard access(monitor.accessLock);
    std::lock_guard classify(monitor.classifierLock);
    SignalStop(monitor);
  }
  JoinThreads(monitor);
  std::lock_guard access(monitor.accessLock);
  std::lock_guard classify(monitor.classifierLock);
  monitor.ring.Clear();
  monitor.sink.store(nullptr);
  return status;
}

NimboStatus Stop(EventSink sink) {
  Monitor& monitor = TheMonitor();
  std::lock_guard lifecycle(monitor.lifecycleLock);
  {
    std::lock_guard access(monitor.accessLock);
    std::lock_guard classify(monitor.classifierLock);
    const EventSink installed = monitor.sink.load();
    if (installed == nullptr) return kStatusSuccess;
    if (installed != sink) return TK_FAIL(kStatusInvalidOrUnloadableFunction);
    TK_RETURN_IF_ERROR(ConfigureDriver(ProtectedPids(), false));
    SignalStop(monitor);
  }
  // Joined with both locks released: the classifier between passes and the
  // dispatcher holding a request each wait for one of them.
  JoinThreads(monitor);
  std::lock_guard access(monitor.accessLock);
  std::lock_guard classify(monitor.classifierLock);
  monitor.ring.Clear();
  monitor.sink.store(nullptr);
  return kStatusSuccess;
}

bool ReadRequest(const Kernel::HandleRequest& message, CredentialAccessRequest& out) {
  if (message.objectType > 1) return false;
  if (MonitoredRights(message.objectType, message.requestedAccess) == 0) return false;
  out = CredentialAccessRequest{};
  out.time = message.time;
  out.desiredAccess = message.requestedAccess;
  out.sourcePid = message.requesterPid;
  out.sourceTid = message.requesterTid;
  out.targetPid = message.targetPid;
  out.handleType = message.objectType;
  out.sourceImage = FullPath(message.requesterImage);
  out.targetImage = FullPath(message.targetImage);
  const size_t frames = std::min<size_t>(message.frames.size(), 9);
  out.frames.reserve(frames);
  for (size_t i = 0; i < frames; ++i) {
    out.frames.push_back({message.frames[i].modulePath, message.frames[i].address});
  }
  return true;
}

NimboStatus HandleMessage(const Kernel::HandleRequest& message) {
  Monitor& monitor = TheMonitor();
  Mutex::SrwSharedGuard guard(monitor.accessLock);
  if (monitor.stopped.load()) return kStatusShuttingDown;
  if (monitor.sink.load() == nullptr) return kStatusObjectIsNotInitialized;
  if (message.objectType > 1) return TK_FAIL(kStatusInvalidParameter);
  // Opens without a monitored right are dropped before anything is made.
  if (MonitoredRights(message.objectType, message.requestedAccess) == 0) return kStatusSuccess;
  auto request = std::make_shared<CredentialAccessRequest>();
  (void)ReadRequest(message, *request);
  // The windows lock the source's shard only: reports of other sources,
  // and the classifier's pass, go on beside it.
  const NimboStatus status = monitor.ring.Add(request);
  if (status != kStatusSuccess) {
    monitor.refused.fetch_add(1);
    return status;
  }
  monitor.recorded.fetch_add(1);
  return kStatusSuccess;
}

void OnHandleMessage(const Kernel::HandleRequest& message) {
  if ((message.flags & 1) != 0 && Logging::IsLevelEnabled(kLogTrace)) {
    TK_LOG(kLogTrace,
           "%s Handle Access: SourcePID=%d, SourcePPID=%d, TargetPID=%d, Flags=0x%08x, "
           "DesiredAccess=0x%08x",
           message.objectType == 1 ? "Process" : "Thread", static_cast<int>(message.requesterPid),
           static_cast<int>(message.requesterParentPid), static_cast<int>(message.targetPid),
           message.flags, message.requestedAccess);
  }
  const NimboStatus status = HandleMessage(message);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
}

WString ToDosPath(const WString& device_path) {
  WString out;
  NimboStatus status = kStatusNotFound;
  if (const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance()) {
    status = cache->DevicePathToDosPath(device_path, out);
  } else {
    status = PlatformProcesses::NativePathToDosPath(device_path, out);
  }
  if (status == kStatusSuccess) return out;
  TK_TRACE_SET(status);
  return device_path;
}

std::vector<std::string> DecodeDesiredAccess(const CredentialAccessRequest& request) {
  uint32_t unnamed = 0;
  std::vector<std::string> names;
  if (request.handleType == 1) {
    names = OsUtils::ProcessAccessToNames(request.desiredAccess, unnamed, false);
  } else if (request.handleType == 0) {
    names = OsUtils::ThreadAccessToNames(request.desiredAccess, unnamed, false);
  } else {
    TK_LOG(kLogError, "Unknown HandleType 0x%x", request.handleType);
    return names;
  }
  if (unnamed != 0) {
    TK_LOG(kLogDebug, "Unknown DesiredAccess flags 0x%x", unnamed);
    names.push_back(OsUtils::ToHexString(unnamed));
  }
  return names;
}

std::shared_ptr<CredentialAccessEvent> BuildEvent(const CredentialAccessRequest& request) {
  std::shared_ptr<CredentialAccessEvent> event = CredentialAccessEvent::Create();
  event->SetTimestamp(request.time);
  event->SetPid(request.sourcePid);
  event->SetProcessPathMove(ToDosPath(request.sourceImage));
  event->SetTid(request.sourceTid);
  event->SetDesiredAccess(DecodeDesiredAccess(request));
  event->SetDesiredAccessNumeric(request.desiredAccess);
  event->SetHandleType(request.handleType == 0   ? "thread"
                       : request.handleType == 1 ? "process"
                                                 : "unknown");
  event->SetTargetProcessId(request.targetPid);
  const size_t slash = request.targetImage.find_last_of(u"\\/");
  event->SetTargetProcessNameMove(slash == WString::npos ? WString(request.targetImage)
                                                         : request.targetImage.substr(slash + 1));
  event->SetEventProviderMove("ObjectCallback");
  if (request.handleType == 0) event->SetApiNameMove("OpenThread");
  if (request.handleType == 1) event->SetApiNameMove("OpenProcess");
  std::vector<StackFrameNested> frames;
  bool unbacked = false;
  WString final_user_module;
  for (const CredentialAccessRequest::Frame& frame : request.frames) {
    StackFrameNested nested;
    nested.SetInstructionPointer(frame.address);
    WString path = ToDosPath(frame.modulePath);
    if (path == kUnbacked) {
      unbacked = true;  // never a user module
    } else if (final_user_module.empty() && StealthCallStack::IsUserModule(path)) {
      final_user_module = path;
    }
    nested.SetModulePathMove(std::move(path));
    frames.push_back(std::move(nested));
  }
  event->SetCallStackMove(std::move(frames));
  event->SetCallStackContainsUnbacked(unbacked);
  if (!final_user_module.empty()) {
    event->SetCallStackFinalUserModulePathMove(std::move(final_user_module));
  }
  return event;
}

uint64_t RequestsRecorded() { return TheMonitor().recorded.load(); }
uint64_t RequestsRefused() { return TheMonitor().refused.load(); }
uint64_t ClassifierPasses() { return TheMonitor().passes.load(); }
uint64_t RequestsHandedOver() { return TheMonitor().handedOver.load(); }
uint64_t EventsDispatched() { return TheMonitor().dispatched.load(); }

}  // namespace CredentialAccess
