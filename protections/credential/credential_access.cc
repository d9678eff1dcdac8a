// The credential-access monitor of credential protection.
#include "protections/credential/credential_access.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/logging/logging.h"
#include "core/sync/max_queue.h"
#include "core/sync/thread.h"
#include "driverlink/kernel_commands.h"
#include "eventlib/stack_frame_nested.h"
#include "events/plugin/source_owner.h"
#include "platform/host/os_utils.h"
#include "platform/process/process_image_paths.h"
#include "platform/volume/volume_device_info_cache.h"

namespace CredentialAccess {
namespace {

constexpr size_t kQueueCapacity = 2048;
constexpr char16_t kUnbacked[] = u"Unbacked";

struct Monitor {
  std::mutex accessLock;  // serialises StartReporting and StopReporting
  std::atomic<Events::Sources::EventCallback> consumer{nullptr};
  Vantrell::MaxQueue<CredentialAccessRequest> requests{kQueueCapacity};
  Vantrell::MaxQueue<CredentialAccessRequest> reports{kQueueCapacity};
  std::unique_ptr<Thread> classifier;
  std::unique_ptr<Thread> dispatcher;
  std::atomic<bool> registered{false};
  std::atomic<uint64_t> queued{0};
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

// Reports every request of interest. Telling a credential dump from the
// many ordinary programs that open every process is the windowed decision
// that belongs here; until it is built, each request is reported.
uint32_t ClassifierMain(void* context) {
  Monitor& monitor = *static_cast<Monitor*>(context);
  for (;;) {
    std::shared_ptr<CredentialAccessRequest> request;
    if (!monitor.requests.WaitPop(request)) return 0;
    if (!monitor.reports.TryPush(request)) {
      TK_LOG(kLogDebug, "Credential access report queue is full");
    }
  }
}

uint32_t DispatcherMain(void* context) {
  Monitor& monitor = *static_cast<Monitor*>(context);
  for (;;) {
    std::shared_ptr<CredentialAccessRequest> request;
    if (!monitor.reports.WaitPop(request)) return 0;
    const Events::Sources::EventCallback consumer = monitor.consumer.load();
    if (consumer == nullptr) continue;
    const NimboStatus status = consumer(BuildEvent(*request));
    ++monitor.dispatched;
    if (status != kStatusSuccess) {
      TK_LOG(kLogDebug, "An error occurred while dispatching event to callback (%d)",
             static_cast<int>(status));
    }
  }
}

// Stops both threads and drops their work. REQUIRES: the access lock.
void StopThreads(Monitor& monitor) {
  monitor.requests.Stop(true);
  monitor.reports.Stop(true);
  for (std::unique_ptr<Thread>* thread : {&monitor.classifier, &monitor.dispatcher}) {
    if (*thread) {
      (void)(*thread)->Join();  // a thread that never started has nothing to join
      thread->reset();
    }
  }
}

}  // namespace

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
  // The reporting as the credential-access source reaches it.
  class Reporting final : public Events::Sources::EventFeed {
   public:
    bool HasConsumer() override { return CredentialAccess::HasConsumer(); }
    NimboStatus AddConsumer(Events::Sources::EventCallback consumer) override {
      return StartReporting(consumer);
    }
    NimboStatus RemoveConsumer(Events::Sources::EventCallback consumer) override {
      return StopReporting(consumer);
    }
  };
  // Only a feed of the kind's interface is refused, and this one is.
  (void)Events::RegisterSourceOwner(Events::SourceKind::kCredentialAccess,
                                    installed ? std::make_shared<Reporting>() : nullptr);
}

bool HasConsumer() { return TheMonitor().consumer.load() != nullptr; }

NimboStatus StartReporting(Events::Sources::EventCallback consumer) {
  if (consumer == nullptr) return TK_FAIL(kStatusInvalidParameter);
  Monitor& monitor = TheMonitor();
  std::unique_lock guard(monitor.accessLock);
  if (monitor.consumer.load() != nullptr) return kStatusSuccess;
  NimboStatus status = KernelComms::StartProcessHandleReporting();
  if (status == kStatusSuccess) {
    monitor.consumer.store(consumer);
    monitor.requests.Reset();
    monitor.reports.Reset();
    monitor.classifier = std::make_unique<Thread>("CredentialAccessClassifierThread");
    status = monitor.classifier->Start(&ClassifierMain, &monitor);
    if (status == kStatusSuccess) {
      monitor.dispatcher = std::make_unique<Thread>("CredentialAccessEventDispatcherThread");
      status = monitor.dispatcher->Start(&DispatcherMain, &monitor);
    }
  }
  if (status == kStatusSuccess) return kStatusSuccess;
  TK_TRACE_SET(status);
  guard.unlock();
  const Events::Sources::EventCallback registered = monitor.consumer.load();
  if (registered != nullptr) {
    (void)StopReporting(registered);  // its own failure is traced there
  } else {
    std::lock_guard again(monitor.accessLock);
    StopThreads(monitor);
  }
  return status;
}

NimboStatus StopReporting(Events::Sources::EventCallback callback) {
  Monitor& monitor = TheMonitor();
  std::lock_guard guard(monitor.accessLock);
  const Events::Sources::EventCallback registered = monitor.consumer.load();
  if (registered == nullptr) return kStatusSuccess;
  if (registered != callback) return TK_FAIL(kStatusInvalidOrUnloadableFunction);
  const NimboStatus status = KernelComms::StopProcessHandleReporting();
  if (status != kStatusSuccess) return TK_FAIL(status);
  StopThreads(monitor);
  monitor.consumer.store(nullptr);
  return kStatusSuccess;
}

bool ReadRequest(const Kernel::HandleRequest& message, CredentialAccessRequest& out) {
  if (message.objectType > 1) return false;
  const uint32_t monitored =
      message.objectType == 1 ? kMonitoredProcessRights : kMonitoredThreadRights;
  if ((message.requestedAccess & monitored) == 0) return false;
  if (!message.credentialTarget) return false;
  out = CredentialAccessRequest{};
  out.time = message.time;
  out.desiredAccess = message.requestedAccess;
  out.sourcePid = message.requesterPid;
  out.sourceTid = message.requesterTid;
  out.targetPid = message.targetPid;
  out.handleType = message.objectType;
  out.sourceImage = FullPath(message.requesterImage);
  out.targetImage = FullPath(message.targetImage);
  for (const Kernel::HandleRequest::Frame& frame : message.frames) {
    out.frames.push_back({frame.modulePath, frame.address});
  }
  return true;
}

void OnHandleMessage(const Kernel::HandleRequest& message) {
  Monitor& monitor = TheMonitor();
  if (monitor.consumer.load() == nullptr) return;
  auto request = std::make_shared<CredentialAccessRequest>();
  if (!ReadRequest(message, *request)) return;
  if (monitor.requests.TryPush(request)) ++monitor.queued;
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
  for (const CredentialAccessRequest::Frame& frame : request.frames) {
    StackFrameNested nested;
    nested.SetInstructionPointer(frame.address);
    WString path = ToDosPath(frame.modulePath);
    if (path == kUnbacked) unbacked = true;
    nested.SetModulePathMove(std::move(path));
    frames.push_back(std::move(nested));
  }
  event->SetCallStackMove(std::move(frames));
  event->SetCallStackContainsUnbacked(unbacked);
  return event;
}

uint64_t RequestsQueued() { return TheMonitor().queued.load(); }
uint64_t EventsDispatched() { return TheMonitor().dispatched.load(); }

}  // namespace CredentialAccess
