#include "protections/filescore/process_verdict.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "core/logging/logging.h"
#include "events/queue/event_performance_monitor.h"
#include "platform/process/process_image_paths.h"
#include "platform/system/users.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/kernel_handlers.h"
#include "protections/filescore/platform_file_score_event.h"
#include "winemu/processes/system_process.h"
#include "winemu/security/tokens.h"

namespace FileScore {
namespace {

constexpr int32_t kAllow = 1;
constexpr int32_t kBlock = 0;
constexpr char16_t kMupPrefix[] = u"\\device\\mup\\";
constexpr char16_t kRedirectorPrefix[] = u"\\;lanmanredirector\\;";

struct PendingExecution {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int32_t verdict = kAllow;
  bool reusable = false;
};

struct PendingExecutions {
  std::mutex lock;
  std::map<WString, std::shared_ptr<PendingExecution>> scans;
};
std::atomic<uint64_t> g_requests{0};

PendingExecutions& Pending() {
  static PendingExecutions* pending = new PendingExecutions();
  return *pending;
}

bool StartsWithIgnoringCase(const WString& text, const char16_t* prefix, size_t length) {
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    char16_t unit = text[i];
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    if (unit != prefix[i]) return false;
  }
  return true;
}

// Ends the scan in flight under `path` with `verdict` and wakes its waiters.
void FinishScan(const WString& path, int32_t verdict, bool reusable) {
  std::shared_ptr<PendingExecution> entry;
  {
    PendingExecutions& pending = Pending();
    std::lock_guard<std::mutex> hold(pending.lock);
    auto found = pending.scans.find(path);
    if (found != pending.scans.end()) {
      entry = std::move(found->second);
      pending.scans.erase(found);
    }
  }
  if (entry == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(entry->mutex);
    entry->verdict = verdict;
    entry->done = true;
    entry->reusable = reusable;
  }
  entry->cv.notify_all();
}

// Scores the image of the request; the verdict, and whether another
// request for the same file may reuse it.
int32_t Scan(State& state, const WString& path, const Kernel::ProcessImageRequest& request,
             bool image_load, bool driver_load, uint64_t pid, bool& reusable,
             EventPerformanceMonitor::MeasurementRef measurement) {
  reusable = false;
  std::shared_ptr<FileScoreEvent> record;
  NimboStatus status =
      PlatformFileScoreExeEvent::Create(path, request, true, record, std::move(measurement));
  if (status == kStatusNotSupported && !image_load) {
    // A program that is no PE image has nothing to score: remembered like
    // a clean one, until a write to the path drops it.
    Mutex::SrwExclusiveGuard hold(state.scoreCacheLock);
    (void)state.scoreCache.Put(path, true, true);
  }
  if (status != kStatusSuccess || record == nullptr) {
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    return kAllow;
  }
  reusable = !record->IsTrusted();
  auto* image = static_cast<PlatformFileScoreExeEvent*>(record.get());
  if (image_load && pid != winemu::kSystemPid && !driver_load) {
    PeFacts facts;
    status = image->ReadPeFacts(facts);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return kAllow;
    }
    if ((facts.characteristics & kImageFileDll) == 0) {
      TK_TRACE_CLEANUP(kStatusTheMessageIsIgnored);
      return kAllow;
    }
  }
  status = ClassifyAndAct(record, nullptr);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return kAllow;
  }
  VerdictPair production;
  VerdictPair diagnostic;
  status = record->GetVerdicts(production, diagnostic);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return kAllow;
  }
  reusable = !record->IsTrusted();
  bool detect = false;
  bool prevent = false;
  {
    Mutex::SrwSharedGuard hold(state.modelLock);
    detect = state.productionSwitches.detect;
    prevent = state.productionSwitches.prevent;
  }
  return detect && prevent && production.present && !production.benign ? kBlock : kAllow;
}

}  // namespace

WString NormalizeImagePath(const WString& native, bool network_shares, bool& allowed,
                           bool& network) {
  allowed = true;
  network = false;
  const size_t mup = sizeof(kMupPrefix) / sizeof(char16_t) - 1;
  if (native.size() > mup && StartsWithIgnoringCase(native, kMupPrefix, mup)) {
    if (!network_shares) {
      allowed = false;
      return native;
    }
    network = true;
    WString rest = native.substr(mup - 1);
    const size_t redirector = sizeof(kRedirectorPrefix) / sizeof(char16_t) - 1;
    if (rest.size() > redirector && StartsWithIgnoringCase(rest, kRedirectorPrefix, redirector)) {
      const size_t next = rest.find(u'\\', redirector);
      rest = next == WString::npos ? rest.substr(redirector) : rest.substr(next);
    }
    return u"\\" + rest;
  }
  WString dos = DosPathOf(native);
  if (dos.size() > 259) dos = u"\\\\?\\" + dos;
  return dos;
}

namespace {

// A request's image as the verdict sees it: the request read, the path its
// image is scored under, and whether it is allowed without a look at it.
// The kind of work a verdict request is measured under (the malware
// protection's).
constexpr EventPerformanceMonitor::EventPerformanceType kVerdictPerformanceSource = 0;

struct ImageLookup {
  Kernel::ProcessImageRequest request;
  WString path;
  bool network = false;
  bool allowNow = false;
  bool networkShares = false;
  bool productionDetect = false;
  bool diagnosticDetect = false;
  // Past the early allows of loads that are not scanned and of trusted
  // requesters: the request's work is measured from here.
  bool measured = false;
};

// The port reader's last look at a creation whose answer was at hand,
// taken by the pre-callback of that same body right after on the same
// thread, so that the path is not worked out twice.
struct LastLookup {
  const uint8_t* message = nullptr;
  uint32_t processId = 0;
  bool networkShares = false;
  WString native;
  WString path;
  bool network = false;
};
thread_local LastLookup t_last;

// Fills `out` for the body; false (with nothing to look at) when the body
// cannot be read. `out.allowNow` for a request allowed without a scan.
bool LookUp(State& state, const uint8_t* message, ImageLookup& out) {
  Kernel::ProcessImageRequest& request = out.request;
  if (!Kernel::ReadProcessImageRequest(message, request)) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return false;
  }
  out.allowNow = true;
  if (request.imageLoad && request.imageKind != Kernel::kImageKindImage && !request.creatorKnown) {
    return true;
  }
  if (request.trustedRequester) {
    TK_TRACE_CLEANUP(kStatusProcessIsTrusted);
    return true;
  }
  out.measured = true;
  bool& network_shares = out.networkShares;
  {
    Mutex::SrwSharedGuard hold(state.modelLock);
    network_shares = state.productionSwitches.networkshare;
    out.productionDetect = state.productionSwitches.detect;
    out.diagnosticDetect = state.diagnosticSwitches.detect;
  }
  const WString& native = request.imagePath;
  if (t_last.message == message && t_last.processId == request.processId &&
      t_last.networkShares == network_shares && t_last.native == native) {
    out.path = std::move(t_last.path);
    out.network = t_last.network;
    t_last = LastLookup{};
    out.allowNow = false;
    out.measured = true;
    return true;
  }
  bool allowed = true;
  if (request.imagePathTruncated &&
      !StartsWithIgnoringCase(native, kMupPrefix, sizeof(kMupPrefix) / sizeof(char16_t) - 1) &&
      PlatformProcesses::GetProcessImagePathByPid(request.processId, out.path) == kStatusSuccess) {
    if (out.path.size() > 259) out.path = u"\\\\?\\" + out.path;
  } else {
    out.path = NormalizeImagePath(native, network_shares, allowed, out.network);
  }
  out.allowNow = !allowed || out.path.empty();
  return true;
}

bool KnownClean(State& state, const ImageLookup& lookup) {
  Mutex::SrwExclusiveGuard hold(state.scoreCacheLock);
  return state.scoreCache.IsKnownClean(lookup.path, lookup.productionDetect,
                                       lookup.diagnosticDetect);
}

}  // namespace

bool AnswerAtHand(void* context, const uint8_t* message) {
  State* state = static_cast<State*>(context);
  if (state == nullptr || state->stopping.load(std::memory_order_acquire)) return true;
  ImageLookup lookup;
  if (!LookUp(*state, message, lookup) || lookup.allowNow) return true;
  if (!KnownClean(*state, lookup)) return false;
  t_last.message = message;
  t_last.processId = lookup.request.processId;
  t_last.networkShares = lookup.networkShares;
  t_last.native = std::move(lookup.request.imagePath);
  t_last.path = std::move(lookup.path);
  t_last.network = lookup.network;
  return true;
}

NimboStatus OnProcessMessage(void* context, KernelComms::SyncMessageArgs* args, void** out) {
  (void)out;
  State* state = static_cast<State*>(context);
  if (args == nullptr) return kStatusSuccess;
  args->verdict = kAllow;
  g_requests.fetch_add(1);
  if (state == nullptr || state->stopping.load(std::memory_order_acquire)) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusSuccess;
  }
  ImageLookup lookup;
  if (!LookUp(*state, args->message, lookup)) return kStatusSuccess;
  const Kernel::ProcessImageRequest& request = lookup.request;
  // The request's work is charged to its process, or for a driver load to
  // the process the driver names for it; whatever allows it, the
  // measurement ends with the request unless the scan's record took it.
  struct Measured {
    EventPerformanceMonitor::MeasurementRef measurement;
    ~Measured() {
      if (measurement) measurement->Finish();
    }
  } measured;
  if (lookup.measured) {
    const bool driver_load = request.imageLoad && request.creatorKnown &&
                             request.creatorProcessId != 0 && request.creatorCreateTime != 0;
    measured.measurement = EventPerformanceMonitor::StartMeasurementForPid(
        kVerdictPerformanceSource, driver_load ? request.creatorProcessId : request.processId);
  }
  if (lookup.allowNow) return kStatusSuccess;
  const WString& path = lookup.path;
  const uint64_t pid = request.processId;
  if (state->stopping.load(std::memory_order_acquire)) {
    TK_TRACE_CLEANUP(kStatusTheMessageIsIgnored);
    return kStatusSuccess;
  }
  if (KnownClean(*state, lookup)) return kStatusSuccess;
  PendingExecutions& pending = Pending();
  std::unique_lock<std::mutex> map(pending.lock);
  auto found = pending.scans.find(path);
  if (found != pending.scans.end()) {
    std::shared_ptr<PendingExecution> entry = found->second;
    map.unlock();
    std::unique_lock<std::mutex> wait(entry->mutex);
    entry->cv.wait(wait, [&entry] { return entry->done; });
    if (entry->reusable) {
      args->verdict = entry->verdict;
      return kStatusSuccess;
    }
    wait.unlock();
    map.lock();
  }
  (void)pending.scans.try_emplace(path, std::make_shared<PendingExecution>());
  map.unlock();
  // A share may let only the requester read the image: it is read under
  // the requester's credentials (the thread that asked, of the process
  // that created, or for a load of the process the load is for). Without
  // them the scan runs in the service's own context.
  bool impersonated = false;
  if (lookup.network) {
    uint32_t requester = request.creatingProcessId;
    if (request.imageLoad) {
      requester = request.creatorKnown && request.creatorProcessId != 0 ? request.creatorProcessId
                                                                        : request.processId;
    }
    const NimboStatus taken = Users::ImpersonateThreadUser(requester, request.creatingThreadId);
    impersonated = taken == kStatusSuccess;
    if (!impersonated) TK_TRACE_CLEANUP(taken);
    TK_LOG(kLogDebug, "Scanning network image %S for pid %llu %s", path.c_str(),
           static_cast<unsigned long long>(pid),
           impersonated ? "under its requester's credentials" : "in the service's context");
  }
  bool reusable = false;
  const int32_t verdict = Scan(*state, path, request, request.imageLoad, request.creatorKnown, pid,
                               reusable, std::move(measured.measurement));
  FinishScan(path, verdict, reusable);
  if (impersonated && !winemu::RevertToSelf()) TK_TRACE_CLEANUP(kStatusExternalFailure);
  args->verdict = verdict;
  return kStatusSuccess;
}

uint64_t ScansInFlight() {
  PendingExecutions& pending = Pending();
  std::lock_guard<std::mutex> hold(pending.lock);
  return pending.scans.size();
}

uint64_t VerdictRequests() { return g_requests.load(); }

}  // namespace FileScore
