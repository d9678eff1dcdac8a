#include "artifacts/cloud/reputation_service.h"

#include <atomic>

#include "artifacts/cloud/cloud_endpoints.h"
#include "core/caches/rate_limiter.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/time/shared_timer.h"
#include "foundation/http/http_client.h"
#include "foundation/http/http_client_factory.h"
#include "host/metrics/reputation_service_monitor.h"
#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"
#include "winemu/base/clock.h"

namespace ReputationService {
namespace internal {

// The process's state (sample_collection.cc and sample_upload.cc use it).
struct ServiceState {
  Mutex::CriticalSectionLock settingsLock;
  CloudServicesConfig settings;
  EndpointSettings endpoint;
  std::shared_ptr<CloudServices::Reputation::ReputationCache> cache;
  std::shared_ptr<HttpClient::Client> client;
  RateLimiter lookupBudget{100, 3600};
  RateLimiter diagnosticBytes{524288000, 3600};
  RateLimiter productionBytes{524288000, 3600};
  Mutex::CriticalSectionLock queueLock;
  std::list<std::unique_ptr<LookupRequest>> pendingLookups;
  std::list<std::unique_ptr<UploadJob>> uploadJobs;
  std::atomic<bool> stopping{false};
  // Under the queue lock: started and not stopped (work may start the worker).
  bool accepting = false;
  // Under the queue lock: a worker runs, or has only its return left after
  // it found both queues empty.
  bool workerActive = false;
  // Runs only while lookups or uploads wait: the first one queued starts it
  // and it ends once both queues are empty.
  Thread workerThread{"ReputationWorkerThread", kThreadPriorityNormal};
  SharedTimer::TaskId pruneTask = 0;  // the cache's hourly prune; 0 while stopped
};

ServiceState& State() {
  static ServiceState* state = new ServiceState();
  return *state;
}

}  // namespace internal

RateLimiter& SampleBudget(bool diagnostic) {
  return diagnostic ? internal::State().diagnosticBytes : internal::State().productionBytes;
}

void SampleSettings(uint64_t& max_sample_size, std::string& encryption_key) {
  internal::ServiceState& state = internal::State();
  Mutex::LockGuard hold(state.settingsLock);
  max_sample_size = state.settings.maxSampleSize;
  encryption_key = state.settings.sampleCollectionEncryptionKey;
}

namespace {

using internal::State;

uint32_t WorkerThreadMain(void*);

constexpr size_t kMaxPendingLookups = 100;
constexpr size_t kMaxUploadJobs = 50;
constexpr uint32_t kSyncTimeoutMs = 9000;
constexpr uint64_t kAsyncTimeoutSeconds = 2;
std::atomic<uint64_t> g_client_timeout_seconds{kAsyncTimeoutSeconds};
constexpr uint64_t kResponseLimit = 10485760;
constexpr uint64_t kClientOptions = 6;

bool SampleCollectionFeatureAllowed() {
  return PolicyConfig::GetInstance().state().cloudFeatures.sampleCollection.load();
}

// Removes the dotted path from the map (a missing path is no fault).
void RemovePath(Quorvel::QuorvelMap& map, const std::string& path) {
  if (!map.HasKey(path.substr(0, path.find('.')))) return;
  (void)map.RemoveByPath(path);
}

// Starts the worker for the work just queued unless one runs; `for_upload`
// names the work in the failure's text (an upload job, or a lookup).
// REQUIRES: the queue lock.
void StartWorkerLocked(bool for_upload) {
  internal::ServiceState& state = State();
  if (state.workerActive || !state.accepting) return;
  // A worker that ended with the last job has only its return left (it let
  // go of the lock for the last time).
  if (state.workerThread.IsStarted()) (void)state.workerThread.Join();
  NimboStatus status = state.workerThread.Rearm();
  if (status == kStatusSuccess) status = state.workerThread.Start(&WorkerThreadMain, nullptr);
  if (status != kStatusSuccess) {
    // The work stays queued: the next one queued tries again.
    if (for_upload) {
      TK_LOG(kLogError, "Failed to start reputation service upload thread (%s)",
             NimboStatusToString(status));
    } else {
      TK_LOG(kLogError, "Failed to start reputation service process thread (%s)",
             NimboStatusToString(status));
    }
    return;
  }
  state.workerActive = true;
}

void CollectInto(LookupRequest& request, const std::vector<SampleCandidate>& candidates) {
  internal::ServiceState& state = State();
  Mutex::LockGuard hold(state.queueLock);
  if (state.uploadJobs.size() >= kMaxUploadJobs) return;
  auto job = std::make_unique<UploadJob>();
  CollectSamples(request, *job, candidates);
  if (job->items.empty()) return;
  state.uploadJobs.push_back(std::move(job));
  StartWorkerLocked(true);
}

void PruneCache() {
  internal::ServiceState& state = State();
  std::shared_ptr<CloudServices::Reputation::ReputationCache> cache;
  {
    Mutex::LockGuard hold(state.settingsLock);
    cache = state.cache;
  }
  if (cache) {
    Mutex::LockGuard hold(cache->lock());
    cache->PruneExpiredItems_LockHeld();
  }
}

// Takes one queued lookup; false when none is queued.
bool LookupNext() {
  internal::ServiceState& state = State();
  LookupRequest* head = nullptr;
  {
    Mutex::LockGuard hold(state.queueLock);
    if (!state.pendingLookups.empty()) head = state.pendingLookups.front().get();
  }
  if (head == nullptr) return false;
  (void)Lookup(*head, false);
  Mutex::LockGuard hold(state.queueLock);
  if (ShouldCollect(*head) && state.uploadJobs.size() < kMaxUploadJobs) {
    auto job = std::make_unique<UploadJob>();
    CollectSamples(*head, *job, {});
    if (!job->items.empty()) state.uploadJobs.push_back(std::move(job));
  }
  state.pendingLookups.pop_front();
  return true;
}

// Packages and uploads one queued job; false when none is queued.
bool UploadNext() {
  internal::ServiceState& state = State();
  UploadJob* head = nullptr;
  {
    Mutex::LockGuard hold(state.queueLock);
    if (!state.uploadJobs.empty()) head = state.uploadJobs.front().get();
  }
  if (head == nullptr) return false;
  PackageUploadJob(*head);
  UploadJobItems(*head);
  Mutex::LockGuard hold(state.queueLock);
  state.uploadJobs.pop_front();
  return true;
}

// The one worker of both queues: every queued lookup first, then one upload
// job; it ends once both are empty (the next job queued starts another). An
// upload holds the lookups queued behind it up for its length.
uint32_t WorkerThreadMain(void*) {
  internal::ServiceState& state = State();
  while (!state.stopping.load()) {
    if (LookupNext() || UploadNext()) continue;
    Mutex::LockGuard hold(state.queueLock);
    // Work queued after the two looks above is taken before the worker
    // ends; with none, whatever is queued next starts another worker.
    if (!state.pendingLookups.empty() || !state.uploadJobs.empty()) continue;
    state.workerActive = false;
    return 0;
  }
  Mutex::LockGuard hold(state.queueLock);
  state.workerActive = false;
  return 0;
}

NimboStatus ConfigureSection(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                             PolicyConfig::ArtifactMap&, Quorvel::QuorvelMap&) {
  auto section = std::dynamic_pointer_cast<const PolicyConfig::CloudServicesSection>(settings);
  if (!section) return CloudServices::Configure(nullptr);
  return CloudServices::Configure(std::make_shared<const CloudServicesConfig>(
      static_cast<const CloudServicesConfig&>(*section)));
}

}  // namespace

LookupRequest::LookupRequest(AlertSource request_source, std::string rule_id,
                             const Quorvel::QuorvelMap& alert_document, bool is_diagnostic)
    : source(request_source), ruleId(std::move(rule_id)), diagnostic(is_diagnostic) {
  (void)alert.Merge(alert_document);
  internal::ServiceState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  for (const std::string& path : state.settings.strippedFields) {
    RemovePath(alert, path);
    uint64_t count = 0;
    if (alert.GetVectorSize("Events", count) != kStatusSuccess) continue;
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap event;
      if (alert.GetMapAt("Events", i, event) == kStatusSuccess) RemovePath(event, path);
    }
  }
}

Decision LookupAlert(AlertSource source, const std::string& rule_id,
                     const Quorvel::QuorvelMap& alert, bool diagnostic,
                     const std::vector<SampleCandidate>& candidates, bool synchronous) {
  internal::ServiceState& state = State();
  {
    Mutex::LockGuard hold(state.settingsLock);
    const bool refused =
        !state.settings.cloud || (!state.settings.globalTelemetryEnabled &&
                                  !(synchronous && source == Alerts::kReputationRules));
    bool disabled = false;
    const std::string name = CloudServices::Reputation::AlertSourceName(source);
    for (const std::string& entry : state.settings.disabledAlertSources) {
      if (entry == name) disabled = true;
    }
    if (refused || disabled) {
      TK_TRACE_CLEANUP(kStatusNotPermitted);
      return 0;
    }
  }
  if (diagnostic) {
    RateLimitResult taken;
    if (!state.lookupBudget.Take(taken, 1).allowed) {
      TK_TRACE_CLEANUP(kStatusNotPermitted);
      return 0;
    }
  }
  if (synchronous) {
    LookupRequest request(source, rule_id, alert, diagnostic);
    const Decision decision = Lookup(request, true);
    if (ShouldCollect(request) && SampleCollectionFeatureAllowed()) {
      CollectInto(request, candidates);
    }
    return decision;
  }
  {
    Mutex::LockGuard hold(state.queueLock);
    if (state.pendingLookups.size() >= kMaxPendingLookups) return 0;
  }
  auto request = std::make_unique<LookupRequest>(source, rule_id, alert, diagnostic);
  ParkCandidates(*request, candidates);
  Mutex::LockGuard hold(state.queueLock);
  state.pendingLookups.push_back(std::move(request));
  StartWorkerLocked(false);
  return 0;
}

void RequestSampleCollection(AlertSource source, const std::string& rule_id,
                             const Quorvel::QuorvelMap& alert, bool diagnostic,
                             const std::vector<SampleCandidate>& candidates) {
  if (!SampleCollectionFeatureAllowed()) return;
  internal::ServiceState& state = State();
  {
    Mutex::LockGuard hold(state.settingsLock);
    const uint64_t bytes = diagnostic ? state.settings.diagnosticSampleBytesPerHour
                                      : state.settings.productionSampleBytesPerHour;
    if (!state.settings.sampleCollectionEnabled || bytes == 0) {
      TK_TRACE_CLEANUP(kStatusNotPermitted);
      return;
    }
  }
  (void)LookupAlert(source, rule_id, alert, diagnostic, candidates, false);
}

Decision Lookup(LookupRequest& request, bool synchronous) {
  internal::ServiceState& state = State();
  request.items.clear();
  std::shared_ptr<CloudServices::Reputation::ReputationCache> cache;
  std::shared_ptr<HttpClient::Client> client;
  std::string prefix;
  {
    Mutex::LockGuard hold(state.settingsLock);
    cache = state.cache;
  }
  if (cache) {
    // A cached answer costs no request, no statistics and no samples.
    const Decision cached =
        cache->Lookup(request.source, request.ruleId, request.alert, request.diagnostic);
    if (cached != 0) return cached;
  }
  {
    Mutex::LockGuard hold(state.settingsLock);
    prefix = state.endpoint.pathPrefix;
    if (!state.client) {
      state.client = HttpClient_Factory::CreateClient();
      if (!state.client) {
        TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
        return 0;
      }
      // A client whose configuration failed is dropped, so the next lookup
      // tries again.
      if (state.client->Configure({state.endpoint.baseUrl}, state.endpoint.tls,
                                  HttpClient::Credentials{}, kClientOptions, state.endpoint.headers,
                                  "", g_client_timeout_seconds.load()) != kStatusSuccess) {
        state.client.reset();
        return 0;
      }
    }
    client = state.client;
  }
  const std::string path =
      request.source == Alerts::kReputationRules
          ? prefix + "rules/" + request.ruleId
          : prefix + "event-codes/" + CloudServices::Reputation::AlertSourceName(request.source);
  Quorvel::QuorvelMap body;
  Quorvel::QuorvelMap alert_copy;
  alert_copy.ShareFrom(request.alert);
  (void)body.SetMap("alert", alert_copy);
  TK_LOG(kLogTrace, "Reputation lookup for %s", path.c_str());

  HttpClient::Request http = client->NewRequest(kResponseLimit);
  if (synchronous) http.options.timeoutMs = kSyncTimeoutMs;
  HttpClient::RawResponse raw;
  const int64_t started = winemu::QueryPerformanceCounter();
  const NimboStatus status =
      http.Perform(HttpMethod::Post, {path, "", body.ToJsonString(), "application/json"}, raw);
  int64_t ended = winemu::QueryPerformanceCounter();
  if (ended == 0) ended = winemu::QueryPerformanceCounter();
  if (status == kStatusTooBig) {
    TK_LOG(kLogDebug, "Reputation lookup returned too much data");
    return 0;
  }
  if (status != kStatusSuccess && status != kStatusTimeoutOccurred) {
    TK_TRACE_CLEANUP(status);
    return 0;
  }
  ReputationServiceMonitor::Instance().RecordLookup(static_cast<int32_t>(request.source),
                                                    ended - started, status);
  if (status == kStatusTimeoutOccurred) return 0;
  if (raw.status != 200) {
    if (raw.status != 404) {
      TK_LOG(kLogTrace, "Unknown Reputation response code: %ld", static_cast<long>(raw.status));
    }
    TK_TRACE_CLEANUP(kStatusCouldNotCreateAValidResponse);
    return 0;
  }
  Quorvel::QuorvelMap answer;
  if (raw.body.empty() || answer.FromJson(raw.body, 0) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusCouldNotCreateAValidResponse);
    return 0;
  }
  std::string conclusion;
  (void)answer.GetString("conclusion", conclusion);
  const Decision decision = conclusion == "block" ? 1 : conclusion == "exception" ? 2 : 0;
  std::vector<std::string> fields;
  uint64_t count = 0;
  if (answer.GetVectorSize("fields_to_cache", count) == kStatusSuccess) {
    for (uint64_t i = 0; i < count; ++i) {
      std::string field;
      if (answer.GetStringAt("fields_to_cache", i, field) == kStatusSuccess) {
        fields.push_back(field);
      }
    }
  }
  if (cache) {
    cache->Add(request.source, request.ruleId, request.alert, request.diagnostic, decision, fields);
  }
  if (answer.GetVectorSize("to_collect", count) == kStatusSuccess) {
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap element;
      if (answer.GetMapAt("to_collect", i, element) != kStatusSuccess) continue;
      SampleItem item;
      (void)element.GetString("collect_api_provider", item.collectApiProvider);
      (void)element.GetString("upload_url", item.uploadUrl);
      (void)element.GetString("alert_field", item.alertField);
      (void)element.GetBool("is_chunk_upload", item.isChunkUpload);
      (void)element.GetU64("offset", item.offset);
      (void)element.GetU64("length", item.length);
      if (item.alertField.empty() || item.uploadUrl.empty()) {
        TK_LOG(kLogTrace, "Empty collect sample field [%s] or path [%s]", item.alertField.c_str(),
               item.uploadUrl.c_str());
        continue;
      }
      // Samples leave the host only over verified TLS.
      if (item.uploadUrl.rfind("https://", 0) != 0) {
        TK_LOG(kLogTrace, "Refusing sample upload location that is not https: [%s]",
               item.uploadUrl.c_str());
        continue;
      }
      request.items.push_back(std::move(item));
    }
  }
  return decision;
}

bool ShouldCollect(const LookupRequest& request) {
  if (request.items.empty()) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return false;
  }
  internal::ServiceState& state = State();
  {
    Mutex::LockGuard hold(state.settingsLock);
    if (!state.settings.sampleCollectionEnabled) return false;
  }
  RateLimitResult result;
  (request.diagnostic ? state.diagnosticBytes : state.productionBytes).Take(result, 0);
  return result.remaining > 0;
}

EndpointSettings GetEndpointSettings() {
  internal::ServiceState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  return state.endpoint;
}

std::shared_ptr<CloudServices::Reputation::ReputationCache> GetCache() {
  internal::ServiceState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  return state.cache;
}

size_t PendingLookupCount() {
  internal::ServiceState& state = State();
  Mutex::LockGuard hold(state.queueLock);
  return state.pendingLookups.size();
}

size_t UploadJobCount() {
  internal::ServiceState& state = State();
  Mutex::LockGuard hold(state.queueLock);
  return state.uploadJobs.size();
}

bool WorkerActiveForTesting() {
  internal::ServiceState& state = State();
  Mutex::LockGuard hold(state.queueLock);
  return state.workerActive;
}

void TEST_ResetLookupBudget() { State().lookupBudget.Reconfigure(100); }

void TEST_SetClientTimeoutSeconds(uint64_t seconds) {
  g_client_timeout_seconds.store(seconds == 0 ? kAsyncTimeoutSeconds : seconds);
}

CloudServicesConfig GetSettings() {
  internal::ServiceState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  return state.settings;
}

}  // namespace ReputationService

namespace CloudServices {

using ReputationService::internal::State;

namespace {

// The lookup the alert producers reach while the service runs.
class ServiceLookup final : public Alerts::ReputationLookup {
 public:
  int32_t Lookup(uint32_t source, const std::string& rule_id, const Quorvel::QuorvelMap& alert,
                 bool diagnostic, const std::vector<Alerts::SampleCandidate>& candidates,
                 bool synchronous) override {
    return ReputationService::LookupAlert(source, rule_id, alert, diagnostic, candidates,
                                          synchronous);
  }
  void RequestCollection(uint32_t source, const std::string& rule_id,
                         const Quorvel::QuorvelMap& alert, bool diagnostic,
                         const std::vector<Alerts::SampleCandidate>& candidates) override {
    ReputationService::RequestSampleCollection(source, rule_id, alert, diagnostic, candidates);
  }
};

}  // namespace

const char* Name() { return "cloudServices"; }

std::string BuiltInReputationOrigin() { return CloudEndpoints::Origin(); }

NimboStatus Start() {
  ReputationService::internal::ServiceState& state = State();
  state.stopping.store(false);
  (void)ReputationService::ResetSampleDirectory();
  NimboStatus status =
      PolicyConfig::GetInstance().KeepConfigCallback(Name(), &ReputationService::ConfigureSection);
  if (status == kStatusSuccess && state.pruneTask == 0) {
    // Expired answers are dropped lazily at look-up; the prune frees the
    // ones nobody asks for again, at most once per prune interval.
    status = SharedTimer::Process().Add(
        "ReputationCachePrune",
        CloudServices::Reputation::ReputationCache::kPruneIntervalSeconds * 1000u,
        &ReputationService::PruneCache, &state.pruneTask);
  }
  if (status == kStatusSuccess) {
    Mutex::LockGuard hold(state.queueLock);
    state.accepting = true;
    // Work queued while the service was stopped is taken now.
    if (!state.pendingLookups.empty() || !state.uploadJobs.empty()) {
      ReputationService::StartWorkerLocked(state.pendingLookups.empty());
    }
  }
  if (status != kStatusSuccess) {
    (void)Stop();
    return status;
  }
  (void)Alerts::InstallReputationLookup(std::make_shared<ServiceLookup>());
  return kStatusSuccess;
}

NimboStatus Stop() {
  ReputationService::internal::ServiceState& state = State();
  (void)Alerts::InstallReputationLookup(nullptr);
  {
    // Under the lock the worker is started with: none starts after the join.
    Mutex::LockGuard hold(state.queueLock);
    state.accepting = false;
    state.stopping.store(true);
  }
  if (state.workerThread.IsStarted()) (void)state.workerThread.Join();
  {
    Mutex::LockGuard hold(state.queueLock);
    state.workerActive = false;
  }
  if (state.pruneTask != 0) SharedTimer::Process().Remove(state.pruneTask);
  state.pruneTask = 0;
  {
    Mutex::LockGuard hold(state.settingsLock);
    state.client.reset();
  }
  {
    Mutex::LockGuard hold(state.queueLock);
    state.pendingLookups.clear();
    state.uploadJobs.clear();
  }
  return ReputationService::ResetSampleDirectory();
}

NimboStatus Configure(std::shared_ptr<const CloudServicesConfig> config) {
  if (!config) return kStatusSuccess;
  ReputationService::internal::ServiceState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  state.settings = *config;
  ReputationService::EndpointSettings& endpoint = state.endpoint;
  endpoint.tls = TlsConfig();
  endpoint.headers["Tarnvik-License-UUID"] = config->licenseUuid;
  endpoint.headers["Tarnvik-Cluster-UUID"] = config->clusterUuid;
  endpoint.headers["Tarnvik-Cluster-Name"] = config->clusterName;
  if (!config->reputationAuth.empty()) {
    endpoint.headers["Auth"] = config->reputationAuth;
  } else {
    endpoint.headers.erase("Auth");
  }
  endpoint.baseUrl = BuiltInReputationOrigin();
  endpoint.pathPrefix = CloudEndpoints::kAlertsLookupPrefix;
  const std::string& url = config->reputationUrl;
  if (!url.empty()) {
    const size_t scheme = url.find("://");
    if (url.size() < 3 || scheme == std::string::npos) {
      TK_LOG(kLogError, "Invalid cloud reputation url: %s", url.c_str());
    } else {
      const size_t slash = url.find('/', scheme + 3);
      if (slash != std::string::npos) {
        endpoint.baseUrl = url.substr(0, slash);
        endpoint.pathPrefix = url.substr(slash);
        const size_t rules = endpoint.pathPrefix.rfind("rules/");
        if (endpoint.pathPrefix.size() >= 6 && rules != std::string::npos) {
          endpoint.pathPrefix.resize(rules);
        }
      }
    }
  }
  state.diagnosticBytes.Reconfigure(config->diagnosticSampleBytesPerHour);
  state.productionBytes.Reconfigure(config->productionSampleBytesPerHour);
  if (!state.cache || state.cache->production_capacity() != config->productionCacheSize ||
      state.cache->diagnostic_capacity() != config->diagnosticCacheSize) {
    state.cache = std::make_shared<CloudServices::Reputation::ReputationCache>(
        config->productionCacheSize, config->diagnosticCacheSize);
  }
  state.client.reset();
  return kStatusSuccess;
}

}  // namespace CloudServices
