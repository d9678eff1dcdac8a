// The settings records of the "comms" section (where and how the agent ships
// its documents: the document store, the log pipeline, a local file or
// Kafka; the in-memory queue; the data-stream names; the diagnostic-alert
// rates) and the readers that fill them from the policy document.
//
// PolicyConfig::CommsSection::Read calls the readers once per parse; the
// output pipeline receives a copy of the filled section. The readers read
// every key through the typed getters (policy_getters.h) as a full dotted
// path; probes of optional maps and list entries after the first are quiet.
//
// Secrets: the document store's password and API key and the Kafka SASL
// password stay in the records; no log line or description shows them, and
// the records wipe their storage when they go or are overwritten.
//
// Thread-safety: the readers run on the policy-parsing thread and write only
// the caller's records; PublishDataStreams and GetPublishedDataStreams share
// one process-wide table under its own lock. The records have no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "foundation/http/tls_config.h"
#include "winemu/base/wstring.h"

namespace PolicyComms {

// ---- Records ------------------------------------------------------------

// The numbers match the output pipeline's client kinds.
enum OutputType : uint32_t {
  kOutputNone = 0,
  kOutputLodestack = 1,
  kOutputPipewell = 2,
  kOutputFile = 3,
  kOutputKafka = 4,
};

// One document kind's data stream.
struct DataStreamNames {
  std::string dataset;
  // type-dataset-namespace.
  std::string index;
};

// The rows of the data-stream table, in reading order.
enum DataStreamRow : size_t {
  kStreamAlerts = 0,
  kStreamActionResponse,
  kStreamDiagnostic,
  kStreamFile,
  kStreamNetwork,
  kStreamProcess,
  kStreamRegistry,
  kStreamLibrary,
  kStreamSecurity,
  kStreamDevice,
  kStreamApi,
  kStreamMetadata,
  kStreamPolicy,
  kStreamMetrics,
  kStreamHeartbeat,
  kStreamCount,
};

struct LodestackConfig {
  LodestackConfig() = default;
  LodestackConfig(const LodestackConfig& other) = default;
  LodestackConfig& operator=(const LodestackConfig& other);
  // Overwrites the password and API key before their storage goes.
  ~LodestackConfig();

  // Full URLs (scheme and host).
  std::vector<std::string> hosts;
  std::string username;
  // Credentials: never logged.
  std::string password;
  std::string apiKey;
  TlsConfig tls;
  uint32_t sendDelay = 30;  // seconds
  uint32_t timeout = 60;    // seconds, HTTP request time-out
  bool serverless = false;
  // 400 until the document-store reader sets it; takes part in the queue
  // clamps whatever the output.
  uint32_t bulkMaxSize = 400;
  uint64_t maxResponseSize = 524288000;  // bytes
  // The preset name as read.
  std::string preset;
};

struct PipewellConfig {
  // "host:port" entries.
  std::vector<std::string> hosts;
  TlsConfig tls;
  uint32_t sendDelay = 30;  // seconds
  uint32_t connectionTimeout = 60;
  uint32_t bulkMaxSize = 2048;
  int16_t compressionLevel = 3;
};

// A topic or key template: its text and the document field paths it
// references as %{[path]}, in order of appearance.
struct KafkaFormatString {
  std::string text;
  std::vector<std::string> fields;
};

enum KafkaCompression : uint32_t {
  kKafkaCompressionNone = 1,
  kKafkaCompressionGzip = 2,
  kKafkaCompressionLz4 = 3,
  kKafkaCompressionSnappy = 4,
};

enum KafkaSecurityProtocol : uint32_t {
  kKafkaPlaintext = 1,
  kKafkaSaslPlaintext = 2,
  kKafkaSsl = 3,
  kKafkaSaslSsl = 4,
};

enum KafkaSaslMechanism : uint32_t {
  kKafkaSaslNone = 1,
  kKafkaSaslPlain = 2,
  kKafkaSaslScramSha256 = 3,
  kKafkaSaslScramSha512 = 4,
};

enum KafkaPartitionKind : uint32_t {
  kKafkaPartitionRandom = 1,
  kKafkaPartitionRoundRobin = 2,
  kKafkaPartitionHash = 3,
};

struct KafkaSecurity {
  KafkaSecurity() = default;
  KafkaSecurity(const KafkaSecurity& other) = default;
  KafkaSecurity& operator=(const KafkaSecurity& other);
  // Overwrites the password before its storage goes.
  ~KafkaSecurity();

  uint32_t protocol = kKafkaPlaintext;
  std::string username;
  // A credential: never logged.
  std::string password;
  uint32_t saslMechanism = kKafkaSaslNone;
  TlsConfig tls;
};

struct KafkaPartition {
  uint32_t kind = kKafkaPartitionHash;
  std::vector<std::string> hashFields;
  bool hashRandom = true;
  uint32_t groupEvents = 0;
};

struct KafkaHeader {
  std::string key;
  std::string value;
};

struct KafkaConfig {
  // Broker addresses as written.
  std::vector<std::string> hosts;
  std::string version = "1.0.0";
  KafkaFormatString key;
  std::string clientId;
  uint32_t timeout = 30;        // seconds
  uint32_t brokerTimeout = 10;  // seconds
  uint32_t requiredAcks = 1;
  uint32_t compression = kKafkaCompressionGzip;
  uint32_t compressionLevel = 4;
  KafkaSecurity security;
  KafkaPartition partition;
  std::shared_ptr<KafkaFormatString> topic;
  std::vector<std::shared_ptr<KafkaHeader>> headers;
};

struct DiagnosticAlertRate {
  uint64_t combinedLimit = 100;
  uint64_t maxRate = 3600;  // window, seconds
  uint8_t maxBurstPerEventCode = 70;
  uint8_t maxBurstPerRuleId = 10;
};

struct QueueConfig {
  uint32_t events = 3200;
  uint32_t minEvents = 1600;
  int64_t flushTimeoutMs = 10000;
};

// A named output preset of the document store.
struct OutputPreset {
  const char* name;
  uint32_t bulkMaxSize;  // before scaling
  uint32_t events;
  uint32_t minEvents;
  uint32_t flushTimeoutMs;
};

// The presets in matching order; nullptr when the name (byte compare)
// matches none.
const OutputPreset* FindOutputPreset(const std::string& name);

// Everything the "comms" section holds, in the order of the section.
struct CommsSettings {
  DataStreamNames dataStreams[kStreamCount];
  uint32_t outputType = kOutputNone;
  LodestackConfig lodestack;
  PipewellConfig pipewell;
  WString filePath;
  KafkaConfig kafka;
  DiagnosticAlertRate alertRate;
  QueueConfig queue;
};

// The file output of a local run (the agent started in its console form,
// not by the service control manager): a policy that names no output
// writes to it instead of having no output. Empty (the default, and a
// service's case) turns it off. Thread-safe.
void SetLocalRunOutput(const WString& path);
WString LocalRunOutput();
// Turns `settings` without an output type into the local run's file output
// when one is set; true when it did.
bool UseLocalRunOutput(CommsSettings& settings);

// ---- Data streams ---------------------------------------------------------

// The type, dataset and namespace of each document kind (the outgoing
// document's kind number).
struct PublishedDataStreams {
  std::map<uint32_t, std::string> types;
  std::map<uint32_t, std::string> datasets;
  std::map<uint32_t, std::string> namespaces;
};

// Replaces the process-wide table the document builders read.
void PublishDataStreams(const PublishedDataStreams& streams);
// A copy of the process-wide table (empty before the first read).
PublishedDataStreams GetPublishedDataStreams();
// The process-wide table itself, shared (null before the first read); the
// document builders read it on every document without copying it.
std::shared_ptr<const PublishedDataStreams> GetPublishedDataStreamsShared();
// The table a policy without data-stream settings gives.
PublishedDataStreams DefaultDataStreams();

// Reads one row: `key`.type, .dataset and .namespace under the Windows root,
// falling back to the defaults; fills `out` and the three maps under `kind`.
void ReadDataStream(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response, uint32_t kind,
                    const std::string& key, const std::string& default_type,
                    const std::string& default_dataset, const std::string& default_namespace,
                    PublishedDataStreams& maps, DataStreamNames& out);

// Reads every row into settings.dataStreams and publishes the maps.
void ReadDataStreams(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                     CommsSettings& settings);

// ---- Document store and log pipeline ---------------------------------------

// One document-store URL from a host and the configured protocol ("",
// "http" or "https"); "" when the host is empty, its scheme conflicts with
// the protocol, or the protocol is unknown.
std::string NormalizeHost(const std::string& protocol, const std::string& host);

// Reads "output.lodestack.*" (and its advanced and global keys) into config.
// 0, or the last failure: kStatusInvalidProtocol invalid protocol, kStatusNoValidHostsProvided no
// valid host, the TLS reader's statuses, or a CA override's failure. Fields read stay filled.
NimboStatus ReadLodestackConfig(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                                LodestackConfig& config, bool preset_applied);

// Reads "output.pipewell.*" into config: 0, kStatusNoValidHostsProvided no host, or the TLS
// reader's status.
NimboStatus ReadPipewellConfig(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                               PipewellConfig& config);

// ---- Kafka ------------------------------------------------------------------

// Parses a template with the policy host's parse (Policy::PolicyHost,
// policy/interfaces/policy_host.h): the output pipeline's in the program.
NimboStatus ParseFormatString(const std::string& text, KafkaFormatString& out);
// The reader's own parse, where no host brings another: every "%{[" must be
// closed by "]}" around a non-empty path. 0, or
// kStatusInvalidPlimsetsFormatString with out unchanged.
NimboStatus ParseOwnFormatString(const std::string& text, KafkaFormatString& out);

// Reads "output.kafka.*" into config. 0, or kStatusNoValidHostsProvided no broker,
// kStatusInvalidConfiguration missing topic or SASL credential, kStatusInvalidKafkaTopic empty
// topic, kStatusInvalidPlimsetsFormatString malformed template, kStatusUnknownKafkaSaslType unknown
// SASL mechanism, or a TLS status; an early return leaves the later fields at their defaults.
// Header, compression and partition failures are logged only.
NimboStatus ReadKafkaConfig(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                            KafkaConfig& config);
NimboStatus ReadKafkaTopic(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                           std::shared_ptr<KafkaFormatString>& topic);
NimboStatus ReadKafkaSecurity(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                              KafkaSecurity& security);
NimboStatus ReadKafkaHeaders(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             std::vector<std::shared_ptr<KafkaHeader>>& headers);
NimboStatus ReadKafkaCompression(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                                 KafkaConfig& config);
NimboStatus ReadKafkaPartition(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                               KafkaPartition& partition);

// The lines of the section's info block for Kafka, as the policy host
// shows them; the password shows as a mark.
std::vector<std::string> DescribeKafkaConfig(const KafkaConfig& config);
// The reader's own display, where no host brings another.
std::vector<std::string> DescribeOwnKafkaConfig(const KafkaConfig& config);

// ---- The whole section ------------------------------------------------------

// Fills settings (starting from its current values) and answers
// configure_output in response; logs the info block.
void ReadCommsSettings(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                       CommsSettings& settings);

}  // namespace PolicyComms
