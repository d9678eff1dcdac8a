// The firewall anti-tamper feature's event records and their dispatch.
#include "host/containment/firewall/firewall_anti_tamper.h"

#include <algorithm>
#include <mutex>

#include "core/logging/logging.h"
#include "events/plugin/event_source.h"
#include "platform/generic_utils.h"
#include "platform/install_layout.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "winemu/base/clock.h"
#include "winemu/base/format.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"
#include "winemu/security/accounts.h"
#include "winemu/security/security.h"
#include "winemu/security/security_sddl.h"

namespace FirewallAntiTamper {
namespace {

// The kind of work a drop is measured under.
constexpr EventPerformanceMonitor::EventPerformanceType kFirewallPerformanceSource = 26;
// The system process, on whose behalf the filtering engine adds a filter.
constexpr uint32_t kSystemPid = 4;
constexpr char kApiName[] = "INetFwRules::Add";
constexpr char kProvider[] = "Windows-Firewall";

}  // namespace

// The search and the insertion share one hold of the lock, so two threads adding the same callback
// at once still leave a single entry. This is what keeps a source that is configured repeatedly
// from receiving each record twice.
bool CallbackList::AddOnce(EventCallback callback) {
  Mutex::LockGuard hold(lock_);
  for (const std::shared_ptr<Entry>& entry : entries_) {
    if (entry->callback == callback) return false;
  }
  entries_.push_back(std::make_shared<Entry>(Entry{callback}));
  return true;
}

// Takes out one entry per call: with entries A, B, A, removing A leaves B, A, and A is still
// called by the next dispatch.
bool CallbackList::RemoveFirst(EventCallback callback) {
  Mutex::LockGuard hold(lock_);
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const auto& entry) { return entry->callback == callback; });
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

void CallbackList::Append(EventCallback callback) {
  Mutex::LockGuard hold(lock_);
  entries_.push_back(std::make_shared<Entry>(Entry{callback}));
}

bool CallbackList::Empty() {
  Mutex::LockGuard hold(lock_);
  return entries_.empty();
}

size_t CallbackList::Size() {
  Mutex::LockGuard hold(lock_);
  return entries_.size();
}

void CallbackList::Dispatch(const std::shared_ptr<Event>& event) {
  // The callbacks run on a copy of the list, outside the mutex: a start or
  // stop meanwhile never waits for a callback nor changes this walk.
  std::vector<std::shared_ptr<Entry>> entries;
  {
    Mutex::LockGuard hold(lock_);
    // Copying the shared pointers keeps an entry alive even if it is removed during the walk. The
    // price is that a callback may still be called once after its removal has returned, when a
    // dispatch was already under way.
    entries = entries_;
  }
  for (const std::shared_ptr<Entry>& entry : entries) {
    // A failing callback does not end the walk; the entries behind it still get the event.
    const NimboStatus status = entry->callback(event);
    if (status != kStatusSuccess) {
      TK_LOG(kLogDebug, "An error occurred while dispatching event to callback (%d)",
             static_cast<int>(status));
    }
  }
}

// A callback that is already present is not an error: nothing is added or traced, and the caller
// still gets success. RemoveConsumer treats a missing callback in the same way.
NimboStatus CallbackList::AddConsumer(EventCallback consumer) {
  if (AddOnce(consumer)) TK_LOG(kLogTrace, "Added FirewallAntiTamper event callback");
  return kStatusSuccess;
}

NimboStatus CallbackList::RemoveConsumer(EventCallback consumer) {
  if (RemoveFirst(consumer)) {
    TK_LOG(kLogTrace, "Removed FirewallAntiTamper event callback");
  } else {
    TK_LOG(kLogTrace, "Failed to remove FirewallAntiTamper event callback - not found");
  }
  return kStatusSuccess;
}

std::shared_ptr<CallbackList> Callbacks() {
  // The initialisation of a local static runs once even when threads race here, so the feature and
  // the source table share one list. Shared ownership lets the table hold it as well.
  static const auto list = std::make_shared<CallbackList>();
  return list;
}

// The list is of the kind's interface, so the registration cannot be
// refused.
void Install() {
  (void)Events::RegisterSourceOwner(Events::SourceKind::kFirewallAntiTamper, Callbacks());
}

// Withdraws the list from the source table but does not itself clear the entries; ReportTampering
// goes on using the same list.
void Uninstall() {
  (void)Events::RegisterSourceOwner(Events::SourceKind::kFirewallAntiTamper, nullptr);
}

std::shared_ptr<ApiEvent> BuildTamperEvent(const Tampering& tampering,
                                           EventPerformanceMonitor::MeasurementRef measurement) {
  auto event = std::make_shared<ApiEvent>();
  if (measurement) event->SetPerformanceEntryMove(std::move(measurement));
  // Read once so that the timestamp and the creation time of the record are identical.
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  event->SetEventTypeOrx({"creation"});
  event->SetTimestamp(now);
  event->SetEventCreated(now);
  event->SetApiName(kApiName);
  // The source bit under which the record is written out.
  event->SetEventFlag(Events::SourceMask(Events::kSourceFirewallAntiTamper));
  event->SetEventProvider(kProvider);
  // The filter is added by the system on the program's behalf.
  event->SetPid(kSystemPid);
  event->SetEventCategory({"api"});
  // The outcome of the rule's addition: undone (failure) or in force.
  event->SetEventOutcome(tampering.removed ? "failure" : "success");
  event->SetApiSummaryMove(winemu::Format(
      "%hs( %llu, %ws, %hs )", kApiName, static_cast<unsigned long long>(tampering.filterId),
      tampering.executable.c_str(), tampering.remoteAddress.c_str()));
  return event;
}

void ReportTampering(const Tampering& tampering,
                     EventPerformanceMonitor::MeasurementRef measurement) {
  // With nobody to receive it the record is not built, and no event would carry the measurement
  // onwards, so it has to end here.
  if (Callbacks()->Size() == 0) {
    if (measurement) measurement->Finish();
    return;
  }
  Callbacks()->Dispatch(BuildTamperEvent(tampering, std::move(measurement)));
}

// ---- The plugin -------------------------------------------------------------

namespace {

constexpr char kSection[] = "firewallAntiTamper";
constexpr char kLocalSystem[] = "S-1-5-18";
// How long after a detection a drop whose filter can no longer be found goes unlogged. With a
// detection at tick 5000, such a drop at 5999 is silent and one at 6000 is logged as an error.
constexpr uint64_t kRecentDeletionMs = 1000;
// Fields that must all be present before a drop is examined. HandleDropOf reads the address,
// application id, user SID and IP version without checking them one by one.
constexpr uint32_t kRequiredHeader =
    winemu::FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET | winemu::FWPM_NET_EVENT_FLAG_APP_ID_SET |
    winemu::FWPM_NET_EVENT_FLAG_USER_ID_SET | winemu::FWPM_NET_EVENT_FLAG_IP_VERSION_SET;

// State shared by the configuration side and the drop side. OnConfiguration stores the switches
// and opens or closes the engine; OnNetEvent reads the switches and passes the drop on to
// HandleDropOf, which uses the engine handle to look up and delete filters. A null handle stands
// for closed, and both CloseLocked and OnConfiguration depend on that.
struct Module {
  std::mutex mutex;
  std::shared_ptr<const PolicyConfig::FirewallAntiTamperSection> settings;
  bool enabled = false;
  bool prevent = false;
  // Atomic because Start clears it without taking the mutex. It is true only after a section has
  // been applied successfully, and OnNetEvent ignores drops while it is false.
  std::atomic<bool> configured{false};
  winemu::HANDLE engine = nullptr;
  winemu::HANDLE agentSubscription = nullptr;
  winemu::HANDLE managementSubscription = nullptr;
  // Tells whether lastFilter and lastTick hold a detection at all, so their initial zeros are
  // never taken for one.
  bool lastSet = false;
  uint64_t lastFilter = 0;
  uint64_t lastTick = 0;
  std::vector<WString> watchedForTesting;
};

Module& TheModule() {
  // Allocated and never destroyed, so an engine callback that arrives while the process is exiting
  // still finds a live mutex and state.
  static auto* module = new Module();
  return *module;
}

NimboStatus SubscribeDrops(Module& module, const WString& path, winemu::HANDLE& subscription) {
  winemu::FWP_BYTE_BLOB* app_id = nullptr;
  if (winemu::FwpmGetAppIdFromFileName0(path.c_str(), &app_id) != winemu::ERROR_SUCCESS) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  winemu::NetEventSubscription wanted;
  wanted.type = winemu::FWPM_NET_EVENT_TYPE_CLASSIFY_DROP;
  // The bytes are copied out because the blob belongs to the filtering engine's allocator and is
  // released before the subscription is made. Freeing it at this point also covers the failure
  // return below.
  wanted.appId.assign(app_id->data, app_id->data + app_id->size);
  void* memory = app_id;
  winemu::FwpmFreeMemory0(&memory);
  if (winemu::FwpmNetEventSubscribe1(module.engine, wanted, &OnNetEvent, nullptr, &subscription) !=
      winemu::ERROR_SUCCESS) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  return kStatusSuccess;
}

// Can be called in any state: a closed engine returns at once, and each subscription is checked
// separately, so OpenLocked can use it to undo a half-finished opening. Subscriptions go before
// the engine handle because unsubscribing needs that handle.
void CloseLocked(Module& module) {
  if (module.engine == nullptr) return;
  if (module.agentSubscription != nullptr) {
    (void)winemu::FwpmNetEventUnsubscribe0(module.engine, module.agentSubscription);
    module.agentSubscription = nullptr;
  }
  if (module.managementSubscription != nullptr) {
    (void)winemu::FwpmNetEventUnsubscribe0(module.engine, module.managementSubscription);
    module.managementSubscription = nullptr;
  }
  (void)winemu::FwpmEngineClose0(module.engine);
  module.engine = nullptr;
}

// Expects the engine to be closed, since an open handle would be overwritten and lost;
// OnConfiguration checks this first. It is all or nothing: any failure after the engine opened
// closes it again, which leaves the handle null and lets the next enabling section retry.
NimboStatus OpenLocked(Module& module) {
  if (winemu::FwpmEngineOpen0(nullptr, winemu::RPC_C_AUTHN_DEFAULT, nullptr, nullptr,
                              &module.engine) != winemu::ERROR_SUCCESS) {
    module.engine = nullptr;
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  WString agent, management;
  // Test paths replace both defaults: the first stands for the agent and an optional second for
  // the management agent. With one path, management stays empty and only one subscription is made.
  if (!module.watchedForTesting.empty()) {
    agent = module.watchedForTesting[0];
    if (module.watchedForTesting.size() > 1) management = module.watchedForTesting[1];
  } else {
    NimboStatus status = GenericUtils::GetModulePath(agent);
    if (status != kStatusSuccess) {
      CloseLocked(module);
      return TK_FAIL(status);
    }
    management = InstallLib::RootDirectory + u"Agent\\tarnvik-agent.exe";
  }
  NimboStatus status = SubscribeDrops(module, agent, module.agentSubscription);
  if (status != kStatusSuccess) {
    CloseLocked(module);
    return status;
  }
  // Without the management agent only the agent's own executable is watched.
  if (management.empty() ||
      winemu::GetFileAttributesW(management.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
    return kStatusSuccess;
  }
  status = SubscribeDrops(module, management, module.managementSubscription);
  // A management agent that is present but cannot be watched fails the whole opening, and the
  // agent's own subscription is dropped with it.
  if (status != kStatusSuccess) CloseLocked(module);
  return status;
}

std::string RemoteAddressOf(const winemu::FWPM_NET_EVENT_HEADER& header) {
  if (header.ipVersion == winemu::FWP_IP_VERSION_V4) {
    const uint32_t a = header.remoteAddrV4;
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
  }
  if (header.ipVersion == winemu::FWP_IP_VERSION_V6) {
    char text[64];
    // Pairs of bytes are joined high byte first into eight groups, without shortening runs of
    // zeros: the loopback address is written 0:0:0:0:0:0:0:1. The longest result has 39
    // characters, well within the buffer.
    std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x",
                  (header.remoteAddrV6[0] << 8) | header.remoteAddrV6[1],
                  (header.remoteAddrV6[2] << 8) | header.remoteAddrV6[3],
                  (header.remoteAddrV6[4] << 8) | header.remoteAddrV6[5],
                  (header.remoteAddrV6[6] << 8) | header.remoteAddrV6[7],
                  (header.remoteAddrV6[8] << 8) | header.remoteAddrV6[9],
                  (header.remoteAddrV6[10] << 8) | header.remoteAddrV6[11],
                  (header.remoteAddrV6[12] << 8) | header.remoteAddrV6[13],
                  (header.remoteAddrV6[14] << 8) | header.remoteAddrV6[15]);
    return text;
  }
  return "unknown";
}

NimboStatus HandleDropOf(Module& module, const winemu::FWPM_NET_EVENT2& event,
                         EventPerformanceMonitor::MeasurementRef& measurement);

// Every drop is measured; the measurement goes with a tamper event, or is
// finished here.
NimboStatus HandleDropLocked(Module& module, const winemu::FWPM_NET_EVENT2& event) {
  EventPerformanceMonitor::MeasurementRef measurement =
      EventPerformanceMonitor::StartMeasurement(kFirewallPerformanceSource, std::string());
  // The measurement is passed by reference so that HandleDropOf can hand it to the tamper event;
  // on its other paths it stays set and is finished below.
  const NimboStatus status = HandleDropOf(module, event, measurement);
  if (measurement) measurement->Finish();
  return status;
}

NimboStatus HandleDropOf(Module& module, const winemu::FWPM_NET_EVENT2& event,
                         EventPerformanceMonitor::MeasurementRef& measurement) {
  if (event.type != winemu::FWPM_NET_EVENT_TYPE_CLASSIFY_DROP ||
      (event.header.flags & kRequiredHeader) != kRequiredHeader) {
    return kStatusTheMessageIsIgnored;
  }
  const WString executable = ExecutableNameFromAppId(event.header.appId);
  const std::string remote = RemoteAddressOf(event.header);
  winemu::FWPM_FILTER0* filter = nullptr;
  // A drop can be delivered after its filter has gone, for instance when several drops were
  // pending and the first one led to the deletion. The lookup then fails, and the remembered
  // filter id decides whether that is expected or worth an error line.
  if (winemu::FwpmFilterGetById0(module.engine, event.filterId, &filter) != winemu::ERROR_SUCCESS) {
    const uint64_t now = winemu::GetTickCount64();
    if (!(module.lastSet && module.lastFilter == event.filterId &&
          now - module.lastTick < kRecentDeletionMs)) {
      TK_LOG(kLogError, "FirewallAntiTamper - Failed to locate filter: %llu",
             static_cast<unsigned long long>(event.filterId));
    }
    return kStatusTheMessageIsIgnored;
  }
  NimboStatus result = kStatusTheMessageIsIgnored;
  if (event.header.userSid == kLocalSystem) {
    // Remembered before the deletion is tried, and also when prevent mode is off, so the quiet
    // period runs from the detection and not from a successful deletion.
    module.lastSet = true;
    module.lastFilter = event.filterId;
    module.lastTick = winemu::GetTickCount64();
    TK_LOG(kLogInfo,
           "FirewallAntiTamper - Firewall tampering detected (filter ID: %llu, executable: %S, "
           "remote IP: %s)",
           static_cast<unsigned long long>(event.filterId), executable.c_str(), remote.c_str());
    // Stays false both when prevent mode is off and when the deletion fails. In either case the
    // rule is still in force, and the event's outcome reads "success".
    bool deleted = false;
    if (module.prevent) {
      deleted =
          winemu::FwpmFilterDeleteById0(module.engine, event.filterId) == winemu::ERROR_SUCCESS;
      if (deleted) {
        TK_LOG(kLogInfo,
               "FirewallAntiTamper - Successfully deleted firewall rule (filter ID: %llu)",
               static_cast<unsigned long long>(event.filterId));
      } else {
        TK_LOG(kLogInfo, "FirewallAntiTamper - Failed to delete firewall rule (filter ID: %llu)",
               static_cast<unsigned long long>(event.filterId));
      }
    }
    Tampering tampering;
    tampering.filterId = event.filterId;
    tampering.executable = executable;
    tampering.remoteAddress = remote;
    tampering.removed = deleted;
    // The event callbacks run inside this call with the module mutex held. As std::mutex is not
    // recursive, a callback must not call OnConfiguration, HandleDrop or anything else here that
    // locks it.
    ReportTampering(tampering, std::move(measurement));
    result = kStatusSuccess;
  } else {
    const std::string account = AccountNameFromSid(event.header.userSid);
    TK_LOG(kLogWarning,
           "FirewallAntiTamper - Blocked network request originated from non-privileged instance "
           "of %S, no action taken (filter ID: %llu, filter name: %S, remote IP: %s, user: %s, "
           "sid: %s)",
           executable.c_str(), static_cast<unsigned long long>(event.filterId),
           filter->displayName.c_str(), remote.c_str(), account.c_str(),
           event.header.userSid.empty() ? "unknown" : event.header.userSid.c_str());
  }
  // Both branches above meet here, so the filter is freed once on each path that obtained it; the
  // earlier returns come before there is one. The warning branch still reads its display name, so
  // the release cannot move up.
  winemu::FwpmFreeFilter0(&filter);
  return result;
}

}  // namespace

const char* PluginName() { return kSection; }

NimboStatus Start() {
  Module& module = TheModule();
  // Cleared before the callback is registered, so that a section applied from then on is not
  // undone here.
  module.configured = false;
  const NimboStatus status =
      PolicyConfig::GetInstance().KeepConfigCallback(kSection, &OnConfiguration);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", kSection,
           static_cast<int>(status));
    CloseMonitoring();
    return TK_FAIL(status);
  }
  TK_LOG(kLogInfo, "Registered configuration callback for %s", kSection);
  // The event list is offered to the source table only once registration has succeeded; a failed
  // start leaves no owner behind.
  Install();
  return kStatusSuccess;
}

void Stop() {
  // Unsubscribing first: no drop callback runs once it returns.
  CloseLocked(TheModule());
  Uninstall();
}

void CloseMonitoring() { CloseLocked(TheModule()); }

NimboStatus OpenMonitoring() { return OpenLocked(TheModule()); }

// Applies one section and reports the outcome through the response entry. The return value is
// success even when the section has the wrong type or the engine cannot be opened; those cases
// show up as a warning in the response.
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& /*artifacts*/,
                            Quorvel::QuorvelMap& response) {
  Module& module = TheModule();
  std::lock_guard hold(module.mutex);
  auto section = std::dynamic_pointer_cast<const PolicyConfig::FirewallAntiTamperSection>(settings);
  NimboStatus result = kStatusSuccess;
  if (!section) {
    result = kStatusInvalidConfiguration;
  } else {
    module.settings = section;
    module.enabled = section->enabled;
    module.prevent = section->preventMode;
    module.configured = true;
    if (!module.enabled) {
      CloseLocked(module);
    } else if (module.engine == nullptr) {
      result = OpenLocked(module);
    }
  }
  if (result == kStatusSuccess) {
    Response::SetActionResult(response, Response::kConfigureFirewallAntiTamper,
                              std::string("Success configuring firewall anti tampering; current "
                                          "state is ") +
                                  (module.enabled ? "enabled" : "disabled"),
                              Response::kActionSuccess);
  } else {
    // After a failure drops are ignored until a later section is applied successfully.
    module.configured = false;
    Response::SetActionResult(response, Response::kConfigureFirewallAntiTamper,
                              "Failed to configure firewall anti tampering plugin",
                              Response::kActionWarning);
  }
  return kStatusSuccess;
}

void OnNetEvent(void* /*context*/, const winemu::FWPM_NET_EVENT2* event) {
  if (event == nullptr) return;
  Module& module = TheModule();
  std::lock_guard hold(module.mutex);
  if (module.configured && module.enabled) (void)HandleDropLocked(module, *event);
}

// A seam only tests drive: the engine's drops come through OnNetEvent.
NimboStatus HandleDrop(const winemu::FWPM_NET_EVENT2& event) {
  Module& module = TheModule();
  std::lock_guard hold(module.mutex);
  return HandleDropLocked(module, event);
}

// The id is UTF-16 text stored low byte first, so the bytes 61 00 give "a"; reading stops at the
// first zero character. \device\harddiskvolume1\tools\a.exe yields a.exe, text without a backslash
// is returned whole, and an empty id gives an empty name.
WString ExecutableNameFromAppId(const std::vector<uint8_t>& app_id) {
  if (app_id.size() % 2 != 0) return u"unknown";
  WString text;
  for (size_t i = 0; i + 1 < app_id.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(app_id[i] | (app_id[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  const size_t slash = text.find_last_of(u'\\');
  return slash == WString::npos ? text : text.substr(slash + 1);
}

std::string AccountNameFromSid(const std::string& sid_text) {
  // Widening character by character is enough because the text form of a SID is plain ASCII.
  const WString wide(sid_text.begin(), sid_text.end());
  winemu::PSID sid = nullptr;
  if (sid_text.empty() || !winemu::ConvertStringSidToSidW(wide.c_str(), &sid)) return "unknown";
  char16_t name[512], domain[512];
  winemu::DWORD name_chars = 512, domain_chars = 512;
  winemu::SID_NAME_USE use{};
  const bool found =
      winemu::LookupAccountSidW(nullptr, sid, name, &name_chars, domain, &domain_chars, &use);
  // The conversion allocated the SID, so it is freed before the lookup result is examined, which
  // covers both outcomes.
  winemu::LocalFree(sid);
  if (!found) return "unknown";
  return winemu::Utf16ToUtf8(WString(domain) + u"\\" + WString(name));
}

// A seam only tests drive: they see the section open and close the engine.
bool MonitoringForTesting() {
  Module& module = TheModule();
  std::lock_guard hold(module.mutex);
  return module.engine != nullptr;
}

// A seam only tests drive: executables of their own in place of the installed ones.
void SetWatchedExecutablesForTesting(std::vector<WString> paths) {
  Module& module = TheModule();
  std::lock_guard hold(module.mutex);
  // Takes effect at the next opening; subscriptions that already exist keep their paths.
  module.watchedForTesting = std::move(paths);
}

void TEST_Reset() {
  Module& module = TheModule();
  std::lock_guard hold(module.mutex);
  CloseLocked(module);
  module.settings.reset();
  module.enabled = false;
  module.prevent = false;
  module.configured = false;
  // Clearing this flag is enough to forget the last detection, because the filter id and tick are
  // consulted only while it is set.
  module.lastSet = false;
  module.watchedForTesting.clear();
}

}  // namespace FirewallAntiTamper
