// The "comms" feature: the output state, the plugin's start and stop, the
// output configuration and the client factory.
#include "comms/comms_plugin.h"

#include <atomic>
#include <random>
#include <string>

#include "comms/document_log/document_log_replay.h"
#include "comms/intake/bulk_consumer.h"
#include "comms/intake/document_record.h"
#include "comms/intake/send_document.h"
#include "comms/kafka/kafka_client.h"
#include "comms/output_health.h"
#include "comms/outputs/file_client.h"
#include "comms/outputs/lodestack_client.h"
#include "comms/outputs/pipewell_client.h"
#include "core/logging/logging.h"
#include "foundation/http/proxy.h"
#include "foundation/unique_id.h"
#include "platform/files/platform_dir.h"
#include "platform/install_layout.h"
#include "policy/apply/policy_response.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/sections/config_sections.h"
#include "policy/status/status_page.h"

namespace Comms {
namespace {

constexpr uint64_t kProxyKindOutput = 2;
// A proxy row has a handful of sources; the walk never needs more.
constexpr int kMaxProxyWalk = 16;

uint64_t SeedOnce() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// True once the context is made: the documents of the layers below reach
// the intake from then on.
std::atomic<bool> g_context_made{false};

}  // namespace

// The policy manager's documents come read-only; the intake may add the
// diagnostic-alert counters, so it works on a copy.
NimboStatus SendPolicyDocument(const Quorvel::QuorvelMap& document, uint32_t flags) {
  if (!g_context_made.load(std::memory_order_acquire)) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  Quorvel::QuorvelMap copy;
  if (copy.CopyFrom(document) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  return SendDocument(copy, flags);
}

namespace {

// The health listener: the limit check looks at the health at once.
void WakeTheLimitCheck(void* context) { WakeLimitCheck(*static_cast<CommsContext*>(context)); }

NimboStatus ReapplyStoredPolicy() {
  Quorvel::QuorvelMap result;
  return PolicyConfig::GetInstance().stored().ReapplyPolicy(&result, 0);
}

std::string ProxiesText() {
  Proxy& proxy = Proxy::Instance();
  std::string text;
  proxy.Reset(kProxyKindOutput);
  for (int i = 0; i < kMaxProxyWalk; ++i) {
    text += proxy.GetCurrentProxy(kProxyKindOutput);
    text += '\n';
    if (!proxy.SelectNext(kProxyKindOutput)) break;
  }
  proxy.Reset(kProxyKindOutput);
  return text;
}

// Cancels the back-off when the document store's connection settings
// changed since the last configuration.
void CheckConnectionSettings(CommsContext& context, const PolicyComms::LodestackConfig& config) {
  std::string hosts;
  for (const std::string& host : config.hosts) hosts += host + "\n";
  const std::string proxies = ProxiesText();
  Mutex::LockGuard hold(context.backoffLock);
  const char* reason = nullptr;
  if (config.apiKey != context.lastApiKey) {
    reason = "api key";
  } else if (hosts != context.lastHosts) {
    reason = "hosts";
  } else if (proxies != context.lastProxies) {
    reason = "proxy";
  }
  if (reason == nullptr) return;
  if (!context.lastApiKey.empty() || !context.lastHosts.empty()) {
    TK_LOG(kLogInfo, "Canceling output backoff due to %s change", reason);
  }
  context.backoffFailures.store(0);
  context.backoffUntilTick.store(0);
  context.lastApiKey = config.apiKey;
  context.lastHosts = hosts;
  context.lastProxies = proxies;
}

uint8_t BurstLimit(uint8_t configured) {
  if (configured == 255) return 254;
  if (configured <= 1) return 1;
  return configured;
}

// Hands the documents that exist only in memory to the document log,
// as logs documents with fresh identifiers, so that the replay of the next
// start sends them.
void SpillToLog(CommsContext& context) {
  std::vector<DocumentHandle> pending;
  {
    Mutex::SrwLockGuard hold(context.spillLock, Mutex::SrwMode::kExclusive);
    pending.swap(context.spill);
  }
  (void)context.directQueue.TryPopMany(pending, context.directQueue.Size());
  size_t kept = 0;
  for (const DocumentHandle& document : pending) {
    if (document->rejected) continue;
    document->isLogs = true;
    document->id = UniqueId::Generate();
    auto logged = std::make_shared<DocumentLogging::Document>();
    logged->id = document->id;
    if (EncodeDocumentRecord(*document, logged->record) != kStatusSuccess ||
        !context.log->Push(logged)) {
      TK_LOG(kLogWarning, "Could not keep undelivered document %s for the next start",
             document->index.c_str());
      continue;
    }
    ++kept;
  }
  if (kept != 0) TK_LOG(kLogInfo, "Kept %zu undelivered documents for the next start", kept);
}

void StopThread(Thread& thread) {
  if (thread.IsStarted()) (void)thread.Join();
  (void)thread.Rearm();
}

}  // namespace

CommsContext::CommsContext(std::shared_ptr<DocumentLogLink> link)
    : retryRandom(SeedOnce()), log(link ? std::move(link) : MakeDocumentLogLink()) {
  reapplyPolicy = &ReapplyStoredPolicy;
  refreshStatusPage = &UX::RefreshStatusPageFigures;
  encodeRecord = &EncodeDocumentRecord;
}

CommsContext& Context() {
  static CommsContext* context = [] {
    auto* created = new CommsContext();
    g_context_made.store(true, std::memory_order_release);
    return created;
  }();
  return *context;
}

void SetClientCreator(CommsContext& context, int32_t output_type, ClientCreator creator) {
  if (output_type < kClientLodestack || output_type > kClientKafka) return;
  context.clientCreators[output_type] = creator;
}

void InstallClientCreators(CommsContext& context) {
  SetClientCreator(context, kClientLodestack, &CreateLodestackClient);
  SetClientCreator(context, kClientPipewell, &CreatePipewellClient);
  SetClientCreator(context, kClientFile, &CreateFileClient);
  SetClientCreator(context, kClientKafka, &Kafka::CreateKafkaClient);
}

NimboStatus CreateClient(CommsContext& context, const PolicyComms::CommsSettings* settings,
                         std::shared_ptr<ClientIface>& out) {
  out.reset();
  if (settings == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const uint32_t type = settings->outputType;
  switch (type) {
    case kClientLodestack:
      if (settings->lodestack.hosts.empty()) return TK_FAIL(kStatusInvalidConfiguration);
      break;
    case kClientPipewell:
      if (settings->pipewell.hosts.empty()) return TK_FAIL(kStatusInvalidConfiguration);
      break;
    case kClientFile:
      break;
    case kClientKafka:
      if (settings->kafka.hosts.empty()) return TK_FAIL(kStatusInvalidConfiguration);
      break;
    default:
      return TK_FAIL(kStatusInvalidConfiguration);
  }
  // The document-store, log-pipeline, file and Kafka clients plug in here
  // through SetClientCreator; without one the output type has no client.
  const ClientCreator creator = context.clientCreators[type];
  if (creator == nullptr) return TK_FAIL(kStatusNotImplemented);
  // The file output appends to an existing file: a configuration never
  // throws away documents that were already delivered to it.
  std::shared_ptr<ClientIface> client;
  TK_RETURN_IF_ERROR(creator(*settings, client));
  if (!client) return TK_FAIL(kStatusUnexpectedFailure);
  out = std::move(client);
  return kStatusSuccess;
}

NimboStatus Configure(CommsContext& context, const PolicyComms::CommsSettings* settings,
                      Quorvel::QuorvelMap& response) {
  std::string message = kConfigureSuccessText;
  Response::ActionStatus result = Response::kActionSuccess;
  {
    Mutex::SrwLockGuard signal(context.sendSignal.lock, Mutex::SrwMode::kExclusive);
    {
      Mutex::SrwLockGuard hold(context.clientLock, Mutex::SrwMode::kExclusive);
      context.replayWaitMs = 30;
      if (settings != nullptr) {
        context.memEvents.store(settings->queue.events);
        context.flushMinEvents.store(settings->queue.minEvents);
        context.flushTimeoutMs.store(static_cast<uint64_t>(
            settings->queue.flushTimeoutMs < 0 ? 0 : settings->queue.flushTimeoutMs));
      }
      const uint32_t mem_events = context.memEvents.load();
      if (mem_events != context.memoryQueue.MaxSize()) {
        TK_LOG(kLogDebug, "In memory comms queue is being resized from %zu to %u",
               static_cast<size_t>(context.memoryQueue.MaxSize()), mem_events);
        context.memoryQueue.SetMaxSize(mem_events);
      }
      if (settings != nullptr && settings->outputType == kClientLodestack) {
        context.replayWaitMs = settings->lodestack.sendDelay * 1000;
        CheckConnectionSettings(context, settings->lodestack);
        context.maxResponseBytes.store(settings->lodestack.maxResponseSize);
      } else if (settings != nullptr && settings->outputType == kClientPipewell) {
        context.replayWaitMs = settings->pipewell.sendDelay * 1000;
      }
      std::shared_ptr<ClientIface> client;
      PolicyComms::CommsSettings local =
          settings != nullptr ? *settings : PolicyComms::CommsSettings();
      (void)CreateClient(context, PolicyComms::UseLocalRunOutput(local) ? &local : settings,
                         client);
      context.client = std::move(client);
      context.standInBeforePolicy = settings == nullptr && context.client != nullptr;
      if (!context.client) {
        message = kNoValidOutputText;
        result = Response::kActionFailure;
      }
    }
    if (settings != nullptr) {
      auto limiter = std::make_unique<RateLimiter>(settings->alertRate.combinedLimit,
                                                   settings->alertRate.maxRate);
      limiter->RestartWindow();
      context.diagnosticAlertLimiter = std::move(limiter);
      context.maxPerCode = BurstLimit(settings->alertRate.maxBurstPerEventCode);
      context.maxPerRule = BurstLimit(settings->alertRate.maxBurstPerRuleId);
    } else {
      context.diagnosticAlertLimiter->RestartWindow();
    }
    WakeReplayNow(context);
  }
  context.storageFull.store(context.log->IsOverLimit());
  if (context.storageFull.load()) {
    message = kStorageFullText;
    result = Response::kActionFailure;
  }
  // A pipeline that cannot write says why (the limit thread applies the
  // policy again when that changes).
  for (const std::string& reason : DegradedReasons()) {
    message = result == Response::kActionFailure ? message + "; " + reason : reason;
    result = Response::kActionFailure;
  }
  Response::SetActionResult(response, Response::kConfigureOutput, message, result);
  return kStatusSuccess;
}

WString DefaultLocalRunOutputPath() {
  return PlatformDir::JoinPath(InstallLib::GetStateDirectory(), u"local-output.ndjson");
}

NimboStatus Start(CommsContext& context, bool register_callback) {
  // Whether the output writes is learnt anew from the first send.
  ClearDegraded(kHealthOutput);
  context.consumerWait.Reset();
  context.shutdown.store(false);
  {
    // What the log took before (the stop's spill among it) is replayed
    // from the log.
    Mutex::LockGuard hold(context.recentLock);
    context.recent.clear();
    context.recentLastId.clear();
  }
  // A start after a stop replays into an empty, running queue of the
  // configured size.
  context.memoryQueue.Reset();
  context.memoryQueue.SetMaxSize(context.memEvents.load());
  NimboStatus status = context.bulkConsumerThread.Start(&BulkConsumerMain, &context);
  if (status == kStatusSuccess) status = context.replayThread.Start(&ReplayMain, &context);
  if (status == kStatusSuccess && register_callback) {
    status = PolicyConfig::GetInstance().RegisterConfigCallback("comms", &OnConfiguration);
    if (status == kStatusSuccess) {
      TK_LOG(kLogInfo, "Registered configuration callback for %s", "comms");
    } else {
      TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", "comms",
             static_cast<int>(status));
    }
  }
  if (status == kStatusSuccess) {
    context.storageFull.store(context.log->IsOverLimit());
    status = StartLimitCheck(context);
    if (status == kStatusSuccess) SetHealthListener(&WakeTheLimitCheck, &context);
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    Stop(context);
  }
  return status;
}

void SetFeederStop(CommsContext& context, const void* owner, std::function<void()> stop) {
  Mutex::LockGuard hold(context.feederLock);
  context.feederOwner = owner;
  context.feederStop = std::move(stop);
}

void ClearFeederStop(CommsContext& context, const void* owner) {
  Mutex::LockGuard hold(context.feederLock);
  if (context.feederOwner != owner) return;
  context.feederOwner = nullptr;
  context.feederStop = nullptr;
}

void Stop(CommsContext& context) {
  std::function<void()> feeder;
  {
    Mutex::LockGuard hold(context.feederLock);
    feeder.swap(context.feederStop);
    context.feederOwner = nullptr;
  }
  // Run without any lock of the output: the feeder's last documents go
  // through the intake, which is still open.
  if (feeder) feeder();
  context.shutdown.store(true);
  context.consumerWait.RequestStop();
  // Without clearing: the bulk consumer's last pass sends what it holds.
  context.memoryQueue.Stop(false);
  {
    Mutex::SrwLockGuard signal(context.sendSignal.lock, Mutex::SrwMode::kExclusive);
    WakeReplayNow(context);
  }
  StopThread(context.replayThread);
  StopThread(context.bulkConsumerThread);
  {
    Mutex::SrwLockGuard hold(context.clientLock, Mutex::SrwMode::kExclusive);
    context.client.reset();
  }
  SetHealthListener(nullptr, nullptr);
  StopLimitCheck(context);
  SpillToLog(context);
}

NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap&, Quorvel::QuorvelMap& response) {
  const auto* section = dynamic_cast<const PolicyConfig::CommsSection*>(settings.get());
  return Configure(Context(), section, response);
}

void ConfigureLocalRunStandIn(CommsContext& context) {
  if (PolicyComms::LocalRunOutput().empty()) return;
  // A local run has its output before any policy comes (the last stop
  // released any client, and the section callback is not registered yet).
  Quorvel::QuorvelMap response;
  (void)Configure(context, nullptr, response);
}

const char* PluginName() { return "comms"; }

NimboStatus Load() {
  CommsContext& context = Context();
  InstallClientCreators(context);
  ConfigureLocalRunStandIn(context);
  return Start(context, true);
}

void Unload() { Stop(Context()); }

}  // namespace Comms
