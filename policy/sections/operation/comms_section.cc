// The "comms" section reader: data streams, the choice and settings of the
// output, the in-memory queue, the diagnostic-alert rates and the section's
// info block.

#include <mutex>
#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/text_conversion.h"
#include "foundation/http/proxy.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/document_builders.h"
#include "policy/internal/secret_text.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/settings/tls_proxy_settings.h"

namespace PolicyComms {
namespace {

constexpr uint32_t kMaxListEntries = 5000;
constexpr uint32_t kDefaultLodestackBulkMaxSize = 1600;
constexpr uint32_t kDefaultBulkScaleFactor = 4;
constexpr uint32_t kMinQueueEvents = 100;

constexpr OutputPreset kPresets[] = {
    {"balanced", 1600, 3200, 1600, 10000},
    {"throughput", 1600, 12800, 1600, 5000},
    {"scale", 1600, 3200, 1600, 20000},
    {"latency", 50, 4100, 2050, 1000},
};

struct StreamRow {
  uint32_t kind;
  const char* key;
  const char* type;
  const char* dataset;
};

// Indexed by DataStreamRow.
constexpr StreamRow kStreamRows[kStreamCount] = {
    {1, "data_stream.alerts", "logs", "endpoint.alerts"},
    {14, "data_stream.action_response", ".logs", "endpoint.action.responses"},
    {13, "data_stream.diagnostic", ".logs", "endpoint.diagnostic.collection"},
    {2, "data_stream.file", "logs", "endpoint.events.file"},
    {4, "data_stream.network", "logs", "endpoint.events.network"},
    {5, "data_stream.process", "logs", "endpoint.events.process"},
    {6, "data_stream.registry", "logs", "endpoint.events.registry"},
    {3, "data_stream.library", "logs", "endpoint.events.library"},
    {7, "data_stream.security", "logs", "endpoint.events.security"},
    {16, "data_stream.device", "logs", "endpoint.events.device"},
    {9, "data_stream.api", "logs", "endpoint.events.api"},
    {10, "data_stream.metadata", "metrics", "endpoint.metadata"},
    {11, "data_stream.policy", "metrics", "endpoint.policy"},
    {12, "data_stream.metrics", "metrics", "endpoint.metrics"},
    {15, "data_stream.heartbeat", ".logs", "endpoint.heartbeat"},
};

// The published table, replaced as a whole: a reader that holds the old one
// keeps it alive while a new policy installs its own.
struct StreamsHolder {
  Mutex::SrwLock lock;
  std::shared_ptr<const PublishedDataStreams> table TK_GUARDED_BY(lock);
};

StreamsHolder& Streams() {
  static StreamsHolder* holder = new StreamsHolder();
  return *holder;
}

std::string IndexedKey(const char* prefix, uint32_t index) {
  return std::string(prefix) + "[" + std::to_string(index) + "]";
}

void Note(NimboStatus& result, NimboStatus status) {
  result = status;
  TK_TRACE_SET(status);
}

bool HasMap(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
            const std::string& key) {
  Quorvel::QuorvelMap map;
  return PolicyMetadata::GetMap(policy, response, key, map, false) == kStatusSuccess;
}

void RegisterOutputProxy(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                         const std::string& prefix, NimboStatus& result) {
  ProxyConfig::ProxySettings proxy;
  const NimboStatus status = ProxyConfig::ReadProxyConfig(proxy, policy, prefix, response);
  if (status != kStatusSuccess) Note(result, status);
  Proxy::Instance().SetSource(Proxy::kSourceOutput, proxy.url, proxy.disabled);
}

// A duration text into whole milliseconds; a negative or unparsable text
// keeps the current value.
void ParseFlushTimeout(const std::string& text, int64_t& out) {
  int64_t ms = 0;
  if (PolicyMetadata::ParseDurationMs(text.data(), text.size(), ms) != kStatusSuccess || ms < 0) {
    TK_LOG(kLogWarning, "Failed to parse queue timeout, using default value of 10s");
    return;
  }
  out = ms;
}

// The document store reads its own queue keys first and falls back to the
// global ones unless a preset chose the values.
void ReadQueue(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
               CommsSettings& settings, bool preset_applied) {
  QueueConfig& queue = settings.queue;
  std::string timeout;
  if (settings.outputType == kOutputLodestack) {
    if (PolicyMetadata::GetU32(policy, response, "output.lodestack.queue.mem.events",
                               queue.events) != kStatusSuccess &&
        !preset_applied) {
      (void)PolicyMetadata::GetU32(policy, response, "queue.mem.events", queue.events);
    }
    if (PolicyMetadata::GetU32(policy, response, "output.lodestack.queue.mem.flush.min_events",
                               queue.minEvents) != kStatusSuccess &&
        !preset_applied) {
      (void)PolicyMetadata::GetU32(policy, response, "queue.mem.flush.min_events", queue.minEvents);
    }
    if (PolicyMetadata::GetString(policy, response, "output.lodestack.queue.mem.flush.timeout",
                                  timeout) != kStatusSuccess &&
        !preset_applied) {
      (void)PolicyMetadata::GetString(policy, response, "queue.mem.flush.timeout", timeout);
    }
    if (!timeout.empty()) ParseFlushTimeout(timeout, queue.flushTimeoutMs);
    return;
  }
  (void)PolicyMetadata::GetU32(policy, response, "queue.mem.events", queue.events);
  (void)PolicyMetadata::GetU32(policy, response, "queue.mem.flush.min_events", queue.minEvents);
  if (PolicyMetadata::GetString(policy, response, "queue.mem.flush.timeout", timeout) ==
      kStatusSuccess) {
    ParseFlushTimeout(timeout, queue.flushTimeoutMs);
  }
}

void Clamp(CommsSettings& settings) {
  QueueConfig& queue = settings.queue;
  if (settings.lodestack.bulkMaxSize > queue.events) {
    settings.lodestack.bulkMaxSize = queue.events;
  } else if (queue.events < kMinQueueEvents) {
    queue.events = kMinQueueEvents;
  }
  if (settings.pipewell.bulkMaxSize == 0) {
    settings.pipewell.bulkMaxSize = 1;
  } else if (settings.pipewell.bulkMaxSize > queue.events) {
    settings.pipewell.bulkMaxSize = queue.events;
  }
  if (queue.minEvents < kMinQueueEvents) queue.minEvents = kMinQueueEvents;
}

const char* OrNone(const std::string& text) { return text.empty() ? "(none)" : text.c_str(); }

void LogTls(const TlsConfig& tls) {
  TK_LOG(kLogInfo, "    TLS:");
  for (const std::string& line : TlsConfig::Describe(tls)) {
    TK_LOG(kLogInfo, "        %s", line.c_str());
  }
}

void LogSummary(const CommsSettings& settings) {
  switch (settings.outputType) {
    case kOutputLodestack: {
      const LodestackConfig& config = settings.lodestack;
      TK_LOG(kLogInfo, "Read Lodestack config:");
      for (size_t i = 0; i < config.hosts.size(); ++i) {
        TK_LOG(kLogInfo, "    Host[%zu] : %s", i, Proxy::MaskCredentials(config.hosts[i]).c_str());
      }
      if (!config.username.empty()) {
        TK_LOG(kLogInfo, "    Username                 : %s", config.username.c_str());
      }
      TK_LOG(kLogInfo, "    Preset                   : %s", OrNone(config.preset));
      TK_LOG(kLogInfo, "    Send Delay               : %u", config.sendDelay);
      TK_LOG(kLogInfo, "    Bulk Max Size            : %u", config.bulkMaxSize);
      LogTls(config.tls);
      break;
    }
    case kOutputPipewell: {
      const PipewellConfig& config = settings.pipewell;
      TK_LOG(kLogInfo, "Read Pipewell config:");
      for (size_t i = 0; i < config.hosts.size(); ++i) {
        TK_LOG(kLogInfo, "    Host[%zu] : %s", i, config.hosts[i].c_str());
      }
      LogTls(config.tls);
      TK_LOG(kLogInfo, "    Bulk Max Size            : %u", config.bulkMaxSize);
      TK_LOG(kLogInfo, "    Compression Level        : %d",
             static_cast<int>(config.compressionLevel));
      TK_LOG(kLogInfo, "    Send Delay               : %u", config.sendDelay);
      TK_LOG(kLogInfo, "    Connection Timeout       : %u", config.connectionTimeout);
      break;
    }
    case kOutputFile:
      TK_LOG(kLogInfo, "Read File output config:");
      TK_LOG(kLogInfo, "    path : %ws", settings.filePath.c_str());
      break;
    case kOutputKafka:
      TK_LOG(kLogInfo, "Read Kafka output config:");
      for (const std::string& line : DescribeKafkaConfig(settings.kafka)) {
        TK_LOG(kLogInfo, "        %s", line.c_str());
      }
      break;
    default:
      TK_LOG(kLogError, "No valid comms client configured");
      break;
  }
  TK_LOG(kLogInfo, "    Queue:");
  TK_LOG(kLogInfo, "        size : %u", settings.queue.events);
  TK_LOG(kLogInfo, "        flush:");
  TK_LOG(kLogInfo, "            min_events : %u", settings.queue.minEvents);
  TK_LOG(kLogInfo, "            timeout    : %lld ms",
         static_cast<long long>(settings.queue.flushTimeoutMs));
  if (settings.outputType == kOutputKafka) return;
  static constexpr struct {
    const char* label;
    DataStreamRow row;
  } kIndexLines[] = {
      {"    Alerts Index             : ", kStreamAlerts},
      {"    Action Response Index    : ", kStreamActionResponse},
      {"    Diagnostic Index         : ", kStreamDiagnostic},
      {"    File Events Index        : ", kStreamFile},
      {"    Library Events Index     : ", kStreamLibrary},
      {"    Network Events Index     : ", kStreamNetwork},
      {"    Process Events Index     : ", kStreamProcess},
      {"    Registry Events Index    : ", kStreamRegistry},
      {"    Security Events Index    : ", kStreamSecurity},
      {"    Metadata Index           : ", kStreamMetadata},
      {"    Policy Index             : ", kStreamPolicy},
      {"    Metrics Index            : ", kStreamMetrics},
      {"    Heartbeat Index          : ", kStreamHeartbeat},
  };
  for (const auto& line : kIndexLines) {
    TK_LOG(kLogInfo, "%s%s", line.label, settings.dataStreams[line.row].index.c_str());
  }
  const DiagnosticAlertRate& rate = settings.alertRate;
  TK_LOG(kLogInfo,
         "    Diagnostic Alert Rate    : [ %hhu per-code, %hhu per-rule, %llu total ] / %llu "
         "seconds",
         rate.maxBurstPerEventCode, rate.maxBurstPerRuleId,
         static_cast<unsigned long long>(rate.combinedLimit),
         static_cast<unsigned long long>(rate.maxRate));
}

std::mutex& LocalRunOutputLock() {
  static std::mutex lock;
  return lock;
}

WString& LocalRunOutputPath() {
  static WString path;
  return path;
}

}  // namespace

void SetLocalRunOutput(const WString& path) {
  std::lock_guard<std::mutex> hold(LocalRunOutputLock());
  LocalRunOutputPath() = path;
}

WString LocalRunOutput() {
  std::lock_guard<std::mutex> hold(LocalRunOutputLock());
  return LocalRunOutputPath();
}

bool UseLocalRunOutput(CommsSettings& settings) {
  if (settings.outputType != kOutputNone) return false;
  WString path = LocalRunOutput();
  if (path.empty()) return false;
  settings.outputType = kOutputFile;
  settings.filePath = std::move(path);
  TK_LOG(kLogInfo, "No output configured, writing documents to the local file output %ws",
         settings.filePath.c_str());
  return true;
}

LodestackConfig& LodestackConfig::operator=(const LodestackConfig& other) {
  if (this == &other) return *this;
  hosts = other.hosts;
  username = other.username;
  PolicySecrets::Wipe(password);
  password = other.password;
  PolicySecrets::Wipe(apiKey);
  apiKey = other.apiKey;
  tls = other.tls;
  sendDelay = other.sendDelay;
  timeout = other.timeout;
  serverless = other.serverless;
  bulkMaxSize = other.bulkMaxSize;
  maxResponseSize = other.maxResponseSize;
  preset = other.preset;
  return *this;
}

LodestackConfig::~LodestackConfig() {
  PolicySecrets::Wipe(password);
  PolicySecrets::Wipe(apiKey);
}

const OutputPreset* FindOutputPreset(const std::string& name) {
  for (const OutputPreset& preset : kPresets) {
    if (name == preset.name) return &preset;
  }
  return nullptr;
}

void PublishDataStreams(const PublishedDataStreams& streams) {
  auto table = std::make_shared<const PublishedDataStreams>(streams);
  StreamsHolder& holder = Streams();
  std::shared_ptr<const PublishedDataStreams> old;
  {
    Mutex::SrwExclusiveGuard hold(holder.lock);
    old = std::move(holder.table);
    holder.table = std::move(table);
  }
  Orx::NoteSkeletonInputPublished();
}

std::shared_ptr<const PublishedDataStreams> GetPublishedDataStreamsShared() {
  StreamsHolder& holder = Streams();
  Mutex::SrwSharedGuard hold(holder.lock);
  return holder.table;
}

PublishedDataStreams GetPublishedDataStreams() {
  std::shared_ptr<const PublishedDataStreams> table = GetPublishedDataStreamsShared();
  return table ? *table : PublishedDataStreams();
}

PublishedDataStreams DefaultDataStreams() {
  PublishedDataStreams streams;
  for (const StreamRow& r : kStreamRows) {
    streams.types[r.kind] = r.type;
    streams.datasets[r.kind] = r.dataset;
    streams.namespaces[r.kind] = "default";
  }
  return streams;
}

void ReadDataStream(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response, uint32_t kind,
                    const std::string& key, const std::string& default_type,
                    const std::string& default_dataset, const std::string& default_namespace,
                    PublishedDataStreams& maps, DataStreamNames& out) {
  std::string type = default_type;
  std::string dataset = default_dataset;
  std::string name_space = default_namespace;
  (void)PolicyMetadata::GetWindowsString(policy, response, key + ".type", type);
  (void)PolicyMetadata::GetWindowsString(policy, response, key + ".dataset", dataset);
  (void)PolicyMetadata::GetWindowsString(policy, response, key + ".namespace", name_space);
  out.dataset = dataset;
  out.index = type + "-" + dataset + "-" + name_space;
  maps.types[kind] = std::move(type);
  maps.datasets[kind] = std::move(dataset);
  maps.namespaces[kind] = std::move(name_space);
}

void ReadDataStreams(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                     CommsSettings& settings) {
  std::string default_namespace = "default";
  (void)PolicyMetadata::GetString(policy, response, "inputs[0].data_stream.namespace",
                                  default_namespace);
  PublishedDataStreams maps;
  for (size_t row = 0; row < kStreamCount; ++row) {
    const StreamRow& r = kStreamRows[row];
    ReadDataStream(policy, response, r.kind, r.key, r.type, r.dataset, default_namespace, maps,
                   settings.dataStreams[row]);
  }
  PublishDataStreams(maps);
}

std::string NormalizeHost(const std::string& protocol, const std::string& host) {
  std::string trimmed = host;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) {
    TK_LOG(kLogWarning, "Empty host provided, ignoring it");
    return "";
  }
  const bool has_http = trimmed.size() > 6 && trimmed.compare(0, 7, "http://") == 0;
  const bool has_https = trimmed.size() > 7 && trimmed.compare(0, 8, "https://") == 0;
  if (has_http || has_https) {
    const char* scheme = has_http ? "http" : "https";
    if (protocol.empty() || protocol == scheme) return trimmed;
    TK_LOG(kLogWarning, "Protocol (%s) and host (%s) values conflict, ignoring host",
           protocol.c_str(), Proxy::MaskCredentials(trimmed).c_str());
    return "";
  }
  const std::string scheme = protocol.empty() ? "https" : protocol;
  if (scheme != "http" && scheme != "https") {
    TK_LOG(kLogError, "Invalid protocol (%s), accepted values: http, https", scheme.c_str());
    return "";
  }
  return scheme + "://" + trimmed;
}

NimboStatus ReadLodestackConfig(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                                LodestackConfig& config, bool preset_applied) {
  NimboStatus result = kStatusSuccess;
  TlsConfig tls;
  result = PolicyTlsConfig::ReadTlsConfig(tls, policy, "output.lodestack.ssl", response);
  config.tls = std::move(tls);
  RegisterOutputProxy(policy, response, "output.lodestack", result);

  config.maxResponseSize = 524288000;
  (void)PolicyMetadata::GetU64(policy, response,
                               "global.windows.limits.max_lodestack_response_size",
                               config.maxResponseSize);
  (void)PolicyMetadata::GetBool(policy, response, "inputs[0].policy.meta.serverless",
                                config.serverless);

  std::string protocol;
  (void)PolicyMetadata::GetString(policy, response, "output.lodestack.protocol", protocol);
  if (!protocol.empty() && protocol != "http" && protocol != "https") {
    Note(result, kStatusInvalidProtocol);
  }

  config.hosts.clear();
  for (uint32_t index = 0; index < kMaxListEntries; ++index) {
    std::string host;
    if (PolicyMetadata::GetString(policy, response, IndexedKey("output.lodestack.hosts", index),
                                  host, index == 0) != kStatusSuccess) {
      break;
    }
    std::string url = NormalizeHost(protocol, host);
    if (!url.empty()) config.hosts.push_back(std::move(url));
  }
  if (config.hosts.empty() && result != kStatusInvalidProtocol) {
    Note(result, kStatusNoValidHostsProvided);
  }

  config.username.clear();
  PolicySecrets::Wipe(config.password);
  PolicySecrets::Wipe(config.apiKey);
  (void)PolicyMetadata::GetString(policy, response, "output.lodestack.username", config.username);
  (void)PolicyMetadata::GetString(policy, response, "output.lodestack.password", config.password);
  (void)PolicyMetadata::GetString(policy, response, "output.lodestack.api_key", config.apiKey);

  const OutputPreset* preset = preset_applied ? FindOutputPreset(config.preset) : nullptr;
  uint32_t bulk = preset != nullptr ? preset->bulkMaxSize : kDefaultLodestackBulkMaxSize;
  const bool bulk_set = PolicyMetadata::GetU32(policy, response, "output.lodestack.bulk_max_size",
                                               bulk) == kStatusSuccess;
  if (bulk_set) {
    if (preset != nullptr) {
      TK_LOG(kLogWarning,
             "output.lodestack.bulk_max_size explicitly set alongside preset '%s'; explicit "
             "value takes precedence",
             config.preset.c_str());
    }
    if (bulk == 0) bulk = 1;
  }
  config.bulkMaxSize = bulk;
  if (preset != nullptr || bulk_set) {
    uint32_t factor = kDefaultBulkScaleFactor;
    (void)PolicyMetadata::GetWindowsU32(policy, response,
                                        "advanced.lodestack.bulk_max_size_scale_factor", factor);
    if (factor == 0) {
      TK_LOG(kLogInfo, "Lodestack bulk max size scaling disabled by advanced config");
    } else {
      uint32_t scaled = bulk / factor;
      if (scaled % 100 != 0) scaled = (scaled / 100 + 1) * 100;
      if (scaled == 0) scaled = 1;
      config.bulkMaxSize = scaled;
      TK_LOG(kLogDebug,
             "Lodestack bulk max size was scaled from %u to %u to account for larger "
             "Vodazere events",
             bulk, scaled);
    }
  }

  config.sendDelay = 30;
  (void)PolicyMetadata::GetWindowsU32(policy, response, "advanced.lodestack.delay",
                                      config.sendDelay);
  config.timeout = 60;
  (void)PolicyMetadata::GetU32(policy, response, "output.lodestack.timeout", config.timeout);

  if (PolicyMetadata::GetWindowsBool(policy, response, "advanced.lodestack.tls.verify_peer",
                                     config.tls.verifyPeer) == kStatusSuccess) {
    TK_LOG(kLogInfo, "Advanced TLS peer verification override: %d", config.tls.verifyPeer);
  }
  if (PolicyMetadata::GetWindowsBool(policy, response, "advanced.lodestack.tls.verify_hostname",
                                     config.tls.verifyHost) == kStatusSuccess) {
    TK_LOG(kLogInfo, "Advanced TLS hostname verification override: %d", config.tls.verifyHost);
  }
  PolicySecrets::WipedText ca;
  (void)PolicyMetadata::GetWindowsString(policy, response, "advanced.lodestack.tls.ca_cert",
                                         ca.text);
  if (!ca.text.empty()) {
    const NimboStatus status = TlsConfig::AppendConfiguredCaCertificate(config.tls, ca.text);
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to append advanced CA override: %s", NimboStatusToString(status));
      Note(result, status);
    } else {
      TK_LOG(kLogInfo, "Advanced CA override");
    }
  }
  return result;
}

NimboStatus ReadPipewellConfig(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                               PipewellConfig& config) {
  NimboStatus result =
      PolicyTlsConfig::ReadTlsConfig(config.tls, policy, "output.pipewell.ssl", response);
  RegisterOutputProxy(policy, response, "output.pipewell", result);

  config.hosts.clear();
  for (uint32_t index = 0; index < kMaxListEntries; ++index) {
    std::string host;
    if (PolicyMetadata::GetString(policy, response, IndexedKey("output.pipewell.hosts", index),
                                  host, index == 0) != kStatusSuccess) {
      break;
    }
    // No port given: a bare name, or a bracketed address with nothing after.
    if (host.find(':') == std::string::npos || (!host.empty() && host.back() == ']')) {
      host += ":5044";
    }
    config.hosts.push_back(std::move(host));
  }
  if (config.hosts.empty()) Note(result, kStatusNoValidHostsProvided);

  (void)PolicyMetadata::GetU32(policy, response, "output.pipewell.timeout",
                               config.connectionTimeout);
  (void)PolicyMetadata::GetU32(policy, response, "output.pipewell.bulk_max_size",
                               config.bulkMaxSize);
  (void)PolicyMetadata::GetS16(policy, response, "output.pipewell.compression_level",
                               config.compressionLevel);
  (void)PolicyMetadata::GetWindowsU32(policy, response, "advanced.pipewell.delay",
                                      config.sendDelay);
  return result;
}

void ReadCommsSettings(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                       CommsSettings& settings) {
  std::string message = "Failed to read output configuration";
  NimboStatus status = kStatusInvalidConfiguration;

  ReadDataStreams(policy, response, settings);

  bool preset_applied = false;
  if (HasMap(policy, response, "output.lodestack")) {
    settings.outputType = kOutputLodestack;
    LodestackConfig& config = settings.lodestack;
    (void)PolicyMetadata::GetString(policy, response, "output.lodestack.preset", config.preset);
    if (!config.preset.empty() && config.preset != "custom") {
      const OutputPreset* preset = FindOutputPreset(config.preset);
      if (preset != nullptr) {
        config.bulkMaxSize = preset->bulkMaxSize;
        settings.queue.events = preset->events;
        settings.queue.minEvents = preset->minEvents;
        settings.queue.flushTimeoutMs = preset->flushTimeoutMs;
        TK_LOG(kLogInfo,
               "Applied output preset '%s': bulk_max_size=%u (pre-scale), queue.mem.events=%u, "
               "queue.mem.flush.min_events=%u, queue.mem.flush.timeout=%ums",
               preset->name, preset->bulkMaxSize, preset->events, preset->minEvents,
               preset->flushTimeoutMs);
        preset_applied = true;
      } else {
        TK_LOG(kLogWarning, "Unknown output preset '%s'; using defaults", config.preset.c_str());
      }
    }
    status = ReadLodestackConfig(policy, response, config, preset_applied);
    if (status != kStatusSuccess) {
      message = std::string("Failed to read lodestak output configuration: ") +
                NimboStatusToString(status);
    }
  } else if (HasMap(policy, response, "output.pipewell")) {
    settings.outputType = kOutputPipewell;
    status = ReadPipewellConfig(policy, response, settings.pipewell);
    if (status != kStatusSuccess) {
      message = std::string("Failed to read pipewell output configuration: ") +
                NimboStatusToString(status);
    }
  } else if (HasMap(policy, response, "output.file")) {
    settings.outputType = kOutputFile;
    std::string path;
    status = PolicyMetadata::GetString(policy, response, "output.file.path", path);
    if (status == kStatusSuccess) {
      WString wide;
      status = StringLib::Utf8ToWide(path, wide);
      if (status == kStatusSuccess) settings.filePath = std::move(wide);
    }
    if (status != kStatusSuccess) {
      status = kStatusInvalidConfiguration;
      message =
          std::string("Failed to read file output configuration: ") + NimboStatusToString(status);
    }
  } else if (HasMap(policy, response, "output.kafka")) {
    settings.outputType = kOutputKafka;
    status = ReadKafkaConfig(policy, response, settings.kafka);
    if (status != kStatusSuccess) {
      message =
          std::string("Failed to read kafka output configuration: ") + NimboStatusToString(status);
    }
  }

  ReadQueue(policy, response, settings, preset_applied);
  Clamp(settings);

  if (UseLocalRunOutput(settings)) status = kStatusSuccess;
  if (settings.outputType == kOutputNone) {
    status = kStatusInvalidConfiguration;
  } else if (status == kStatusSuccess) {
    message = "Successfully read output configuration";
  }

  DiagnosticAlertRate& rate = settings.alertRate;
  (void)PolicyMetadata::GetDiagnosticU64(policy, response, "alerts.rate.max_rate", rate.maxRate);
  (void)PolicyMetadata::GetDiagnosticU64(policy, response, "alerts.rate.combined_limit",
                                         rate.combinedLimit);
  (void)PolicyMetadata::GetDiagnosticU8(policy, response, "alerts.rate.max_burst_per_event_code",
                                        rate.maxBurstPerEventCode);
  (void)PolicyMetadata::GetDiagnosticU8(policy, response, "alerts.rate.max_burst_per_rule_id",
                                        rate.maxBurstPerRuleId);

  Response::SetActionResultFromStatus(response, Response::kConfigureOutput, message, status);
  LogSummary(settings);
}

}  // namespace PolicyComms

std::string PolicyConfig::CommsSection::Name() const { return "comms"; }

NimboStatus PolicyConfig::CommsSection::Read(const Quorvel::QuorvelMap& policy,
                                             Quorvel::QuorvelMap& response, PolicyState&,
                                             ArtifactMap&) {
  PolicyComms::ReadCommsSettings(policy, response, *this);
  return kStatusSuccess;
}
