/*
 * Answers two driver messages, both read as raw bodies at fixed byte offsets. OnProcessRequest
 * passes a process-creation body to DecideProcessCreation, which turns the image path into a
 * volume, the volume into a device query and the query into the mask in the reply word.
 * OnKernelPopupMessage copies a popup body and leaves showing it to a worker thread.
 * RegisterKernelCallbacks and UnregisterKernelCallbacks switch both on and off through one shared
 * KernelState, whose worker list has a second lock because popups arrive independently of
 * registration.
 */
#include "host/containment/device_control/device_control_kernel.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/thread.h"
#include "driverlink/entry_kinds.h"
#include "driverlink/sync_message_manager.h"
#include "host/containment/device_control/platform_device_control.h"
#include "platform/process/process_image_paths.h"
#include "platform/volume/volume_device_info_cache.h"

namespace DeviceControl {
namespace {

// Offsets in the process-creation body.
constexpr size_t kProcessIdOffset = 24;
constexpr size_t kImagePathOffset = 140;
constexpr size_t kImagePathChars = 1024;
// The path field ends where this word begins: 140 + 2 * 1024 = 2188.
constexpr size_t kImagePathTruncatedOffset = 2188;
// Offsets in the popup body.
constexpr size_t kPopupTypeOffset = 16;
constexpr size_t kPopupActionOffset = 20;
constexpr size_t kPopupDeviceOffset = 24;
// Counted in 16-bit units, so a name without a terminator is read for 2048 bytes, up to offset
// 2072 of the body.
constexpr size_t kPopupDeviceChars = 1024;

// Must stay in lower case: StartsWithIgnoringCase folds the text it is given but not the prefix.
constexpr char16_t kNetworkPrefix[] = u"\\device\\mup\\";

// Copies the bytes because a field inside a byte buffer need not be aligned for T, which a cast
// pointer would require. The caller must pass a body that reaches offset + sizeof(T).
template <typename T>
T Load(const uint8_t* body, size_t offset) {
  T value;
  std::memcpy(&value, body + offset, sizeof value);
  return value;
}

// Stops at the first zero unit or after `chars` units, so a field filled to its end without a
// terminator is taken whole and nothing behind it is read.
WString TextAt(const uint8_t* body, size_t offset, size_t chars) {
  WString text;
  for (size_t i = 0; i < chars; ++i) {
    const char16_t c = Load<char16_t>(body, offset + 2 * i);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

bool StartsWithIgnoringCase(const WString& text, const char16_t* prefix) {
  const size_t n = std::char_traits<char16_t>::length(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = text[i];
    // Folds ASCII letters only: 'M' (77) becomes 'm' (109). Other characters have to match
    // exactly.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// The worker's own copy of a popup body, so that it does not depend on the driver's buffer after
// OnKernelPopupMessage has returned.
struct PopupRequest {
  uint32_t type = 0;
  uint32_t action = 0;
  WString device;
};

// `lock` guards the registration fields and `workersLock` guards only `workers`. Unregistering
// takes `workersLock` while it holds `lock`, so code that holds `workersLock` must not take
// `lock`.
struct KernelState {
  std::mutex lock;
  bool registered = false;
  // All zero means that no handler is held. It can be set while `registered` is false, namely
  // after a popup subscription failed.
  KernelComms::HandlerId processHandler{};
  bool popupsRegistered = false;
  std::mutex workersLock;
  std::vector<std::shared_ptr<Thread>> workers;
};

// Allocated on first use and not freed, so a thread still running at process exit does not meet a
// destroyed mutex.
KernelState& State() {
  static auto* state = new KernelState();
  return *state;
}

bool AllZero(const KernelComms::HandlerId& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

// Fails only when there is no body to read. Otherwise the answer travels in args->verdict, with
// the reply's bits kept: 0x80000004 becomes a negative int32_t.
NimboStatus OnProcessRequest(void* /*context*/, KernelComms::SyncMessageArgs* args,
                             void** /*out*/) {
  if (args == nullptr || args->message == nullptr) return TK_FAIL(kStatusInvalidInput);
  uint32_t reply = kNoStatement;
  const NimboStatus status = DecideProcessCreation(args->message, reply);
  // Without a statement the start is allowed as far as device control is
  // concerned (another handler's refusal stands); a refusal of the
  // decision is no failure of the handler.
  args->verdict = static_cast<int32_t>(reply);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
  return kStatusSuccess;
}

uint32_t PopupWorkerMain(void* context) {
  // Takes ownership before anything else, so the request is freed on both ways out.
  std::unique_ptr<PopupRequest> request(static_cast<PopupRequest*>(context));
  if (!request) return static_cast<uint32_t>(kStatusInvalidParameter);
  TK_LOG(kLogDebug, "Kernel-driven device control popup: device=%ls", request->device.c_str());
  PlatformDeviceControl::ShowPopup(request->type, request->action);
  return 0;
}

// Expects the caller to hold state.lock. It unsubscribes before it takes the list, so that new
// popups stop arriving first, and it joins outside workersLock, so a slow popup does not block
// others who need the list.
NimboStatus UnregisterPopups() {
  KernelState& state = State();
  if (!state.popupsRegistered) return kStatusSuccess;
  Kernel::UnsubscribeKind(Kernel::kEntryDeviceBlocked, &OnKernelPopupMessage, 0);
  state.popupsRegistered = false;
  std::vector<std::shared_ptr<Thread>> workers;
  {
    std::lock_guard hold(state.workersLock);
    workers.swap(state.workers);
  }
  NimboStatus result = kStatusSuccess;
  for (const auto& worker : workers) {
    if (!worker->IsStarted()) continue;
    const NimboStatus joined = worker->Join();
    // A failed join does not end the loop: the remaining workers are still joined, and the last
    // failure is returned.
    if (joined != kStatusSuccess) {
      TK_LOG(kLogWarning, "Failed to join a kernel-driven EUN popup worker thread");
      result = joined;
    }
  }
  return result;
}

}  // namespace

// Works through the cases in order and writes `reply` only where there is an answer. Once flags
// are set, the body must be readable up to offset 2192, the end of the truncation word.
NimboStatus DecideProcessCreation(const uint8_t* body, uint32_t& reply) {
  reply = kNoStatement;
  if (body == nullptr) return TK_FAIL(kStatusInvalidInput);
  const PlatformDeviceControl::DecisionState decision =
      PlatformDeviceControl::CurrentDecisionState();
  // Tested before the flags, so that during shutdown even audit mode gives no answer.
  if (decision.stopping) return TK_FAIL(kStatusShuttingDown);
  if (decision.flags == 0) {
    // "audit" denies nothing: the answer needs no volume.
    TK_LOG(kLogDebug, "Reporting volume device access control response on %S of %d", u"<empty>", 0);
    // The high bit marks an answer and the low bits carry the mask, so this word says "nothing
    // denied", whereas kNoStatement says nothing at all.
    reply = 0x80000000u;
    return kStatusSuccess;
  }
  const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
  if (!cache) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  WString path = TextAt(body, kImagePathOffset, kImagePathChars);
  // Has to run on the device form of the path, before the conversion to a DOS path below. The
  // prefix has 12 characters, so a path needs at least 13 to count as a network path.
  if (path.size() > std::char_traits<char16_t>::length(kNetworkPrefix) &&
      StartsWithIgnoringCase(path, kNetworkPrefix)) {
    return kStatusNotSupported;  // network paths are not controlled
  }
  WString full;
  // A truncated path is replaced by the full one, asked for by process id. If that fails or yields
  // nothing, the shortened path is used; it still begins with its volume, which is what the lookup
  // needs.
  if (Load<uint32_t>(body, kImagePathTruncatedOffset) != 0 &&
      PlatformProcesses::GetProcessImagePathByPid(Load<uint32_t>(body, kProcessIdOffset), full) ==
          kStatusSuccess &&
      !full.empty()) {
    path = full;
  } else {
    WString dos;
    // If the conversion fails, the path keeps its device form and goes to the lookup as it is.
    if (cache->DevicePathToDosPath(path, dos) == kStatusSuccess) path = dos;
  }
  // Win32 limits a plain path to 259 characters plus the terminator; longer ones need this prefix.
  // A path of 259 stays as it is, one of 260 grows to 264, and one that has the prefix already is
  // left alone.
  if (path.size() > 259 && path.rfind(u"\\\\?\\", 0) != 0) path = u"\\\\?\\" + path;
  if (path.empty()) return kStatusFailedToResolveFilePath;
  const std::shared_ptr<const VolumeDeviceInfo> volume = cache->LookupVolume(path);
  if (!volume || !volume->RemovableBus) return kStatusTheMessageIsIgnored;
  Events::Sources::DeviceQuery query;
  query.userName = volume->UserName;
  query.serialNumber = volume->SerialNumber;
  query.vendorName = volume->VendorId;
  query.vendorIdentifier = volume->UsbVendorId;
  query.productIdentifier = volume->UsbProductId;
  query.productName = volume->ProductId;
  query.deviceType = volume->DeviceTypeText;
  query.busType = volume->BusTypeText;
  // Holds the program's full path here, not the name of the device.
  query.deviceName = path;
  query.requestedAccess = 4;  // execute
  uint32_t mask = 0;
  std::string mode;
  // A failure leaves before `reply` is written, so it is still kNoStatement.
  TK_RETURN_IF_ERROR(PlatformDeviceControl::EvaluateDevice(query, mask, mode));
  TK_LOG(kLogDebug, "Reporting volume device access control response on %S of %d", path.c_str(),
         static_cast<int>(mask));
  // With execution denied, mask 4 gives 0x80000004.
  reply = 0x80000000u | mask;
  return kStatusSuccess;
}

// Ends with both messages on or with an error. When the popup subscription fails, the process
// handler is disabled but its id is kept, so the next attempt enables that handler instead of
// registering a second one.
NimboStatus RegisterKernelCallbacks(std::string& error) {
  KernelState& state = State();
  std::lock_guard hold(state.lock);
  if (state.registered) return kStatusSuccess;
  NimboStatus status = kStatusSuccess;
  if (AllZero(state.processHandler)) {
    KernelComms::SyncHandlerDescription description;
    description.type = kProcessMessage;
    description.preCallback = &OnProcessRequest;
    description.name = "deviceControl";
    description.quick = true;
    status = KernelComms::SyncKernelMessageManager::RegisterHandler(kProcessMessage, &description,
                                                                    &state.processHandler);
  }
  if (status == kStatusSuccess) {
    status = KernelComms::SyncKernelMessageManager::SetHandlerEnabled(kProcessMessage,
                                                                      state.processHandler, true);
  }
  if (status != kStatusSuccess) {
    error =
        std::string("Failed to register kernel callbacks (Failed to register process callback (") +
        NimboStatusToString(status) + "))";
    return TK_FAIL(status);
  }
  if (!state.popupsRegistered) {
    status = Kernel::SubscribeKind(Kernel::kEntryDeviceBlocked, &OnKernelPopupMessage, 0);
    if (status != kStatusSuccess) {
      (void)KernelComms::SyncKernelMessageManager::SetHandlerEnabled(kProcessMessage,
                                                                     state.processHandler, false);
      error =
          std::string("Failed to register kernel callbacks (") + NimboStatusToString(status) + ")";
      return TK_FAIL(status);
    }
    state.popupsRegistered = true;
  }
  state.registered = true;
  return kStatusSuccess;
}

// Holds the lock until the popup workers are joined, so a concurrent registration waits for them.
// `registered` is cleared last, only when the joins succeeded.
NimboStatus UnregisterKernelCallbacks() {
  KernelState& state = State();
  std::lock_guard hold(state.lock);
  if (!AllZero(state.processHandler)) {
    const NimboStatus disabled = KernelComms::SyncKernelMessageManager::SetHandlerEnabled(
        kProcessMessage, state.processHandler, false);
    // A failure here is only traced: the id is dropped and the popups are withdrawn all the same.
    if (disabled != kStatusSuccess) TK_TRACE_SET(disabled);
    // The manager ends with its handlers; a new manager gets a new one.
    state.processHandler = {};
  }
  const NimboStatus popups = UnregisterPopups();
  if (popups != kStatusSuccess) return popups;
  state.registered = false;
  return kStatusSuccess;
}

// A seam only tests drive: they check the registration follows the section.
bool KernelCallbacksRegistered() {
  KernelState& state = State();
  std::lock_guard hold(state.lock);
  return state.registered;
}

// Checks the type word at offset 0, copies the fields and starts a thread, so the caller does not
// wait for the popup to be shown.
void OnKernelPopupMessage(const uint8_t* body, uint64_t /*context*/) {
  if (body == nullptr) {
    TK_TRACE_SET(kStatusInvalidParameter);
    return;
  }
  if (Load<uint32_t>(body, 0) != kPopupMessage) {
    TK_TRACE_SET(kStatusInvalidType);
    return;
  }
  auto request = std::make_unique<PopupRequest>();
  request->type = Load<uint32_t>(body, kPopupTypeOffset);
  request->action = Load<uint32_t>(body, kPopupActionOffset);
  request->device = TextAt(body, kPopupDeviceOffset, kPopupDeviceChars);
  auto worker = std::make_shared<Thread>("EunPopupWorker", kThreadPriorityNormal);
  // Start takes a plain pointer, so ownership is passed by hand: PopupWorkerMain frees the request
  // if the thread starts, the delete below if it does not.
  PopupRequest* raw = request.release();
  if (worker->Start(&PopupWorkerMain, raw) != kStatusSuccess) {
    delete raw;
    TK_LOG(kLogDebug, "Failed to defer kernel-driven EUN popup: exception during setup");
    TK_TRACE_SET(kStatusFailedToCreateAThread);
    return;
  }
  KernelState& state = State();
  std::lock_guard hold(state.workersLock);
  // Finished workers are cleared out with each new popup. Otherwise the list would grow by one
  // thread object per popup until unregistering.
  for (auto it = state.workers.begin(); it != state.workers.end();) {
    if ((*it)->GetState() == ThreadState::kFinished) {
      (void)(*it)->Join();
      it = state.workers.erase(it);
    } else {
      ++it;
    }
  }
  state.workers.push_back(std::move(worker));
}

// A seam only tests drive: they check the stop joined every worker.
size_t PopupWorkersForTesting() {
  KernelState& state = State();
  std::lock_guard hold(state.workersLock);
  return state.workers.size();
}

}  // namespace DeviceControl
