// The Kafka output client: set-up, intake preparation, batch production and
// the error record.
#include "comms/kafka/kafka_client.h"

#include <librdkafka/rdkafka.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "comms/intake/checkin_errors.h"
#include "core/logging/logging.h"
#include "foundation/http/tls_config.h"
#include "winemu/base/clock.h"

namespace Comms::Kafka {
namespace {

using kafka::clients::producer::ProducerRecord;
using kafka::clients::producer::RecordMetadata;

// How long a topic's partition list is trusted once the brokers listed some.
constexpr uint64_t kPartitionRefreshMs = 300000;

// Runs an action at scope exit; nothing it throws leaves the destructor.
class Deferred {
 public:
  explicit Deferred(std::function<void()> action) : action_(std::move(action)) {}
  ~Deferred() {
    try {
      if (action_) action_();
    } catch (const std::exception& e) {
      TK_LOG(kLogDebug, "Exception thrown in Deferred destructor: %s.", e.what());
    } catch (...) {
      TK_LOG(kLogWarning, "Unknown exception thrown in Deferred destructor.");
    }
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  std::function<void()> action_;
};

void RaiseMark(std::string& mark, const DataStreamDocument& document) {
  if (document.isLogs && mark < document.id) mark = document.id;
}

const char* LogLevelName(int level) {
  static const char* const kNames[] = {"emergency", "alert",  "critical", "error",
                                       "warning",   "notice", "info",     "debug"};
  return level >= 0 && level <= 7 ? kNames[level] : nullptr;
}

std::string JoinHosts(const std::vector<std::string>& hosts) {
  std::string joined;
  for (const std::string& host : hosts) {
    if (!joined.empty()) joined += ",";
    joined += host;
  }
  return joined;
}

}  // namespace

// One record of a batch.
struct SentDocument {
  bool delivered = false;
  bool dropped = false;
  uint64_t id = UINT64_MAX;
  DocumentHandle document;
};

// The records of one BulkDocCreate and their counters. Shared with every
// delivery callback, so a report can never reach a state that is gone.
struct KafkaClient::KafkaClientSession::BatchState {
  Mutex::CriticalSectionLock lock;
  std::map<uint64_t, SentDocument> records TK_GUARDED_BY(lock);
  size_t delivered TK_GUARDED_BY(lock) = 0;
  size_t purgedInFlight TK_GUARDED_BY(lock) = 0;
  size_t dropped TK_GUARDED_BY(lock) = 0;
};

KafkaClient::KafkaClientSession::~KafkaClientSession() {
  // A fetch in progress ends within its time-out; the thread uses the
  // producer, so it goes first.
  fetchWait_.RequestStop();
  if (fetchThread_.IsStarted()) (void)fetchThread_.Join();
  // The producer's shutdown may still report errors into this session.
  producer_.reset();
}

// ---- Set-up -------------------------------------------------------------------

NimboStatus KafkaClient::KafkaClientSession::Init(const KafkaOutputConfig& config) {
  Mutex::SrwLockGuard hold(sessionLock_, Mutex::SrwMode::kExclusive);
  TK_LOG(kLogInfo, "Initializing KafkaClient");
  try {
    resolver_ = config.topics;
    partitioner_ = CreatePartitioner(config);
    flushTimeoutMs_ = static_cast<uint64_t>(config.timeout) * 1000;
    acksExpected_ = config.requiredAcks != 0;
    key_ = config.key;
    const kafka::Properties properties = BuildProperties(config);
    producer_ = std::make_shared<EndpointKafkaProducer>(properties);
  } catch (const std::exception& e) {
    TK_LOG(kLogError, "KafkaClient initialization failed: %s", e.what());
    TK_TRACE_CLEANUP(kStatusInvalidCommsClient);
    return kStatusInvalidCommsClient;
  } catch (...) {
    TK_LOG(kLogError, "Unknown Exception occurred during KafkaClient setup");
    TK_TRACE_CLEANUP(kStatusInvalidCommsClient);
    return kStatusInvalidCommsClient;
  }
  const NimboStatus started = fetchThread_.Start(&PartitionFetchMain, this);
  if (started != kStatusSuccess) {
    TK_LOG(kLogError, "KafkaClient initialization failed: no partition fetch thread");
    TK_TRACE_CLEANUP(started);
    return kStatusInvalidCommsClient;
  }
  TK_LOG(kLogInfo, "KafkaClient initialized successfully");
  return kStatusSuccess;
}

// ---- Partition lists ------------------------------------------------------------

uint32_t KafkaClient::KafkaClientSession::PartitionFetchMain(void* context) {
  KafkaClientSession& self = *static_cast<KafkaClientSession*>(context);
  for (;;) {
    std::string topic;
    std::shared_ptr<IKafkaProducer> producer;
    {
      Mutex::SrwExclusiveGuard hold(self.partitionLock_);
      if (!self.fetchQueue_.empty()) {
        topic = std::move(self.fetchQueue_.front());
        self.fetchQueue_.pop_front();
        producer = self.producer_;
      }
    }
    if (self.fetchWait_.IsStopRequested()) return 0;
    if (topic.empty()) {
      // A wake given since the queue was looked at ends this wait at once.
      if (self.fetchWait_.WaitMilliseconds(0xFFFFFFFFu) == Mutex::kWaitStopRequested) return 0;
      continue;
    }
    std::optional<std::vector<int32_t>> partitions;
    try {
      if (producer) partitions = producer->TopicPartitions(topic);
    } catch (const std::exception& e) {
      TK_LOG(kLogError, "Failed to fetch kafka partitions for topic %s: %s", topic.c_str(),
             e.what());
    }
    self.StorePartitions(topic, std::move(partitions));
  }
}

void KafkaClient::KafkaClientSession::StorePartitions(
    const std::string& topic, std::optional<std::vector<int32_t>> partitions) {
  {
    Mutex::SrwExclusiveGuard hold(partitionLock_);
    fetchPending_.erase(topic);
    if (partitioner_) {
      PartitionCacheEntry& entry = partitioner_->partitionCache[topic];
      const uint64_t now = winemu::GetTickCount64();
      const uint64_t retry = partitioner_->retryIntervalMs;
      if (!partitions) {
        TK_LOG(kLogWarning,
               "Failed to retrieve partition info for kafka topic: %s; not fetching it again "
               "for %llu ms",
               topic.c_str(), static_cast<unsigned long long>(retry));
        entry.expiry = now + retry;
      } else if (partitions->empty()) {
        entry.partitions.clear();
        TK_LOG(kLogWarning,
               "Kafka broker metadata returned zero partitions for topic: %s; letting broker "
               "choose partition",
               topic.c_str());
        TK_LOG(kLogWarning,
               "Kafka partition metadata for topic %s did not include any partitions; letting "
               "broker choose partition",
               topic.c_str());
        entry.expiry = now + retry;
      } else {
        entry.partitions = std::move(*partitions);
        entry.expiry = now + kPartitionRefreshMs;
      }
    }
  }
  fetchesDone_.fetch_add(1);
}

size_t KafkaClient::KafkaClientSession::PendingPartitionFetchesForTest() {
  Mutex::SrwLockGuard hold(partitionLock_, Mutex::SrwMode::kShared);
  return fetchPending_.size();
}

std::vector<int32_t> KafkaClient::KafkaClientSession::CachedPartitionsForTest(
    const std::string& topic) {
  Mutex::SrwLockGuard hold(partitionLock_, Mutex::SrwMode::kShared);
  if (!partitioner_) return {};
  const auto found = partitioner_->partitionCache.find(topic);
  return found == partitioner_->partitionCache.end() ? std::vector<int32_t>{}
                                                     : found->second.partitions;
}

kafka::Properties KafkaClient::KafkaClientSession::BuildProperties(
    const KafkaOutputConfig& config) {
  kafka::Properties properties;
  properties.put("error_cb",
                 kafka::Properties::ErrorCallback([this](const kafka::Error& e) { OnError(e); }));
  properties.put("log_cb", kafka::Properties::LogCallback(
                               [this](int level, const char* file, int line, const char* text) {
                                 OnLog(level, file, line, text);
                               }));
  properties.put("bootstrap.servers", JoinHosts(config.hosts));
  properties.put("delivery.timeout.ms", std::to_string(uint64_t{config.timeout} * 1000));
  properties.put("request.required.acks", std::to_string(config.requiredAcks));
  if (config.requiredAcks != 0) {
    properties.put("request.timeout.ms", std::to_string(uint64_t{config.brokerTimeout} * 1000));
  }

  auto finish = [&properties]() {
    TK_LOG(kLogInfo, "kafka config: %s", properties.toString().c_str());
    return properties;
  };

  const AuthType auth = config.authType;
  static const char* const kProtocols[] = {"", "plaintext", "sasl_plaintext", "ssl", "sasl_ssl"};
  if (auth < kAuthNone || auth > kAuthSslUserPass) {
    TK_LOG(kLogError, "Unknown kafka auth type encountered");
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    (void)finish();
    // Never fall back to a plain-text connection the policy did not ask for.
    throw std::invalid_argument("unsupported kafka auth type " +
                                std::to_string(static_cast<int>(auth)));
  }
  properties.put("security.protocol", kProtocols[auth]);
  if (auth == kAuthSsl || auth == kAuthSslUserPass) {
    const std::string bundle = TlsConfig::GetCaBundle(config.tls.settings);
    if (!bundle.empty()) properties.put("ssl.ca.pem", bundle);
    if (!config.tls.clientCertPem.empty()) {
      properties.put("ssl.certificate.pem", config.tls.clientCertPem);
    }
    if (!config.tls.clientKeyPem.empty()) properties.put("ssl.key.pem", config.tls.clientKeyPem);
    if (!config.tls.keyPassphrase.empty()) {
      properties.put("ssl.key.password", config.tls.keyPassphrase);
    }
    properties.put("enable.ssl.certificate.verification", config.tls.verifyPeer ? "true" : "false");
    properties.put("ssl.endpoint.identification.algorithm",
                   config.tls.verifyHost ? "https" : "none");
  }
  if (auth == kAuthUserPass || auth == kAuthSslUserPass) {
    properties.put("sasl.username", config.username);
    properties.put("sasl.password", config.password);
    switch (config.saslMechanism) {
      case kSaslPlain:
        properties.put("sasl.mechanism", "PLAIN");
        break;
      case kSaslScramSha256:
        properties.put("sasl.mechanism", "SCRAM-SHA-256");
        break;
      case kSaslScramSha512:
        properties.put("sasl.mechanism", "SCRAM-SHA-512");
        break;
      default:
        TK_LOG(kLogError, "Unknown kafka sasl mechanism encountered");
        TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
        return finish();
    }
  }

  const bool level_zero = config.compressionLevel == 0;
  const char* codec = nullptr;
  switch (config.compression) {
    case kCompressionNone:
      codec = "none";
      break;
    case kCompressionGzip:
      codec = "gzip";
      break;
    case kCompressionLz4:
      codec = "lz4";
      break;
    case kCompressionSnappy:
      codec = "snappy";
      break;
    default:
      break;
  }
  if (level_zero || config.compression == kCompressionNone) {
    properties.put("compression.codec", level_zero ? "none" : codec);
    properties.put("compression.level", "0");
  } else if (codec == nullptr) {
    TK_LOG(kLogError, "Unknown kafka compression codec encountered");
  } else {
    properties.put("compression.codec", codec);
    properties.put("compression.level", std::to_string(config.compressionLevel));
  }
  return finish();
}

// ---- Intake ---------------------------------------------------------------------

NimboStatus KafkaClient::KafkaClientSession::PrepareDocument(const Quorvel::QuorvelMap& map,
                                                             DataStreamDocument& document) {
  try {
    const std::string fallback = resolver_.DefaultTopic();
    std::string key = kDefaultKey;
    std::string topic;
    const bool resolved = resolver_.Resolve(map, topic) == kStatusSuccess;
    if (!resolved) {
      TK_LOG(kLogWarning, "Failed to resolve kafka topic for document; using fallback: %s",
             fallback.c_str());
      topic = fallback;
    }
    int32_t partition = -1;
    bool fetch = false;
    {
      Mutex::SrwExclusiveGuard hold(partitionLock_);
      if (partitioner_) {
        // The cache only: a list that is missing or due is fetched by the
        // fetch thread, and this document goes with what is cached.
        const auto found = partitioner_->partitionCache.find(topic);
        if (resolved &&
            (found == partitioner_->partitionCache.end() ||
             winemu::GetTickCount64() >= found->second.expiry) &&
            fetchPending_.insert(topic).second) {
          fetchQueue_.push_back(topic);
          fetch = true;
        }
        partition = partitioner_->Partition(map, topic);
      }
    }
    if (fetch) fetchWait_.Wake();
    if (key_.valid()) (void)key_.Format(map, key);
    document.kafkaKey = std::move(key);
    document.kafkaTopic = std::move(topic);
    if (partition >= 0) {
      document.kafkaPartition = partition;
      document.brokerChoosesPartition = false;
    }
  } catch (const std::exception& e) {
    // The document still goes out: without a topic it reaches the default.
    TK_LOG(kLogError, "Failed to prepare document for kafka: %s", e.what());
  }
  return kStatusSuccess;
}

// ---- Batches ----------------------------------------------------------------------

void KafkaClient::KafkaClientSession::OnDelivery(BatchState& state, const RecordMetadata& md,
                                                 const kafka::Error& error) {
  if (!md.recordId) {
    TK_LOG(kLogError, "KafkaClient received callback for document with no ID.");
    return;
  }
  Mutex::LockGuard hold(state.lock);
  const auto found = state.records.find(*md.recordId);
  if (found == state.records.end()) {
    TK_LOG(kLogError, "KafkaClient received callback for unknown document ID.");
    return;
  }
  SentDocument& record = found->second;
  const auto id = static_cast<unsigned long long>(record.id);
  switch (error.value()) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
      record.delivered = true;
      ++state.delivered;
      break;
    case RD_KAFKA_RESP_ERR__PURGE_INFLIGHT:
      record.delivered = false;
      ++state.purgedInFlight;
      break;
    case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
      TK_LOG(kLogError,
             "Dropping document with permanently invalid kafka topic: id=%llu, topic=%s, "
             "error=%s",
             id, record.document->kafkaTopic.c_str(), error.message().c_str());
      record.dropped = true;
      ++state.dropped;
      break;
    default:
      TK_LOG(kLogError, "Error sending document to kafka: id=%llu, topic=%s, error=%s", id,
             record.document->kafkaTopic.c_str(), error.message().c_str());
      break;
  }
}

NimboStatus KafkaClient::KafkaClientSession::BulkDocCreate(std::vector<DocumentHandle>& batch,
                                                           std::vector<DocumentHandle>& sent,
                                                           std::string& last_document_id) {
  if (batch.empty() || !sent.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const std::shared_ptr<IKafkaProducer> producer = producer_;
  if (!producer) {
    TK_TRACE_CLEANUP(kStatusInvalidCommsClient);
    return kStatusInvalidCommsClient;
  }
  auto state = std::make_shared<BatchState>();
  NimboStatus result = kStatusSuccess;
  {
    // Whatever happens below, no report of this batch may come later.
    Deferred settle([&] {
      (void)producer->Purge();
      (void)producer->Flush();
      if (result == kStatusSuccess) ClearError();
    });
    try {
      uint64_t next_id = 0;
      for (const DocumentHandle& document : batch) {
        const uint64_t id = next_id++;
        ProducerRecord record;
        record.topic = document->kafkaTopic;
        if (record.topic.empty()) {
          record.topic = resolver_.DefaultTopic();
          TK_LOG(kLogError,
                 "Encountered document with empty kafka topic, sending to fallback topic : %s",
                 record.topic.c_str());
        }
        if (!document->kafkaKey.empty()) record.key = document->kafkaKey;
        record.partition =
            document->brokerChoosesPartition ? RD_KAFKA_PARTITION_UA : document->kafkaPartition;
        record.value = document->body;
        record.id = id;
        {
          Mutex::LockGuard hold(state->lock);
          state->records[id] = SentDocument{false, false, id, document};
        }
        try {
          producer->Send(record, [state](const RecordMetadata& md, const kafka::Error& error) {
            OnDelivery(*state, md, error);
          });
        } catch (const kafka::KafkaException& e) {
          if (e.error().value() != RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE) throw;
          // The identifier, not the body: a document may carry anything.
          TK_LOG(kLogError,
                 "Dropping document too large to send to kafka (topic=%s, size=%zu bytes): %s",
                 record.topic.c_str(), document->body.size(), document->id.c_str());
          {
            Mutex::LockGuard hold(state->lock);
            state->records.erase(id);
          }
          RaiseMark(last_document_id, *document);
        }
      }

      const kafka::Error flushed = producer->Flush(std::chrono::milliseconds(flushTimeoutMs_));
      if (flushed) {
        TK_LOG(kLogError, "Producer returned : %s(%d)", flushed.message().c_str(), flushed.value());
        if (flushed.value() == RD_KAFKA_RESP_ERR__MSG_TIMED_OUT ||
            flushed.value() == RD_KAFKA_RESP_ERR__TIMED_OUT) {
          TK_LOG(kLogNotice,
                 "Timed out waiting for Kafka response, consider increasing output.kafka.timeout");
        }
        TK_LOG(kLogInfo, "Purging and flushing the current producer queue");
        (void)producer->Purge();
        (void)producer->Flush();
      }

      Mutex::LockGuard hold(state->lock);
      if (state->purgedInFlight != 0) {
        TK_LOG(kLogNotice,
               "There were %zu message(s) purged while inflight and may be duplicated on "
               "subsequent sends",
               state->purgedInFlight);
      }
      if (state->delivered == 0 && acksExpected_ && !state->records.empty() &&
          state->dropped < state->records.size()) {
        TK_LOG(kLogError, "KafkaClient timed out and received no broker responses.");
        SetError(kafka::Error(RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT));
        result = kStatusKafkaMessageDeliveryFailed;
      } else {
        batch.clear();
        sent.clear();
        for (auto& [id, record] : state->records) {
          if (record.delivered) {
            RaiseMark(last_document_id, *record.document);
            sent.push_back(record.document);
          } else if (record.dropped) {
            RaiseMark(last_document_id, *record.document);
          } else {
            batch.push_back(record.document);
          }
        }
      }
    } catch (const kafka::KafkaException& e) {
      TK_LOG(kLogError, "KafkaClient failed to deliver record with unrecoverable error: %s",
             e.what());
      SetError(e.error());
      result = kStatusKafkaMessageDeliveryFailed;
    } catch (const std::exception& e) {
      TK_LOG(kLogError, "Exception occurred during KafkaClient setup: %s", e.what());
      result = kStatusUnknownExceptionOccurred;
    } catch (...) {
      TK_LOG(kLogError, "KafkaClient encountered an unknown error while delivering message");
      result = kStatusKafkaEncounteredAnUnknownError;
    }
  }
  if (result != kStatusSuccess) TK_TRACE_CLEANUP(result);
  return result;
}

// ---- Error record -------------------------------------------------------------------

void KafkaClient::KafkaClientSession::SetError(const kafka::Error& error) {
  const int code = error.value();
  NimboStatus status = kStatusKafkaEncounteredAnUnknownError;
  if (code == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || code == RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT) {
    status = kStatusAllKafkaBrokersAreUnavailable;
  } else if (code == RD_KAFKA_RESP_ERR__TRANSPORT) {
    status = kStatusOneOrMoreKafkaBrokersAreUnavailable;
  }
  {
    Mutex::SrwLockGuard hold(errorLock_, Mutex::SrwMode::kExclusive);
    if (code == RD_KAFKA_RESP_ERR__TRANSPORT && errorSet_ &&
        error_.value() == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
      return;
    }
    // One entry is enough however often the producer repeats itself.
    if (status != kStatusKafkaEncounteredAnUnknownError) {
      (void)CheckInErrors::AddIfAbsent(CheckInErrors::kOutputUnreachable,
                                       CheckInErrors::kOutputUnreachableText);
    }
    errorStatus_ = status;
    error_ = error;
    errorSet_ = true;
  }
  TK_LOG(kLogError, "Kafka Error: %s", error.message().c_str());
}

void KafkaClient::KafkaClientSession::ClearError() {
  Mutex::SrwLockGuard hold(errorLock_, Mutex::SrwMode::kExclusive);
  if (!errorSet_) return;
  TK_LOG(kLogInfo, "Clearing Kafka error: %d %s", static_cast<int>(errorStatus_),
         NimboStatusToString(errorStatus_));
  errorStatus_ = kStatusSuccess;
  error_ = kafka::Error();
  (void)CheckInErrors::Remove(CheckInErrors::kOutputUnreachable);
  errorSet_ = false;
}

int32_t KafkaClient::KafkaClientSession::ErrorStatus() const {
  Mutex::SrwLockGuard hold(errorLock_, Mutex::SrwMode::kShared);
  return errorStatus_;
}

void KafkaClient::KafkaClientSession::OnError(const kafka::Error& error) {
  TK_LOG(kLogWarning, "Kafka error callback: %s", error.message().c_str());
  SetError(error);
}

void KafkaClient::KafkaClientSession::OnLog(int level, const char*, int, const char* message) {
  const char* name = LogLevelName(level);
  if (name == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return;
  }
  TK_LOG(kLogDebug, "KafkaInternal - %s: %s", name, message != nullptr ? message : "");
}

bool KafkaClient::KafkaClientSession::IsAlive(int32_t& status) {
  const std::shared_ptr<IKafkaProducer> producer = producer_;
  rd_kafka_t* handle = producer ? producer->RawHandle() : nullptr;
  if (handle == nullptr) {
    TK_TRACE_CLEANUP(kStatusKafkaEncounteredAnUnknownError);
    return false;
  }
  const rd_kafka_metadata_t* metadata = nullptr;
  const rd_kafka_resp_err_t err =
      rd_kafka_metadata(handle, 1, nullptr, &metadata, metadataTimeoutMs_);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (metadata != nullptr) rd_kafka_metadata_destroy(metadata);
    return true;
  }
  TK_LOG(kLogError, "Failed to retrieve metadata from kafka broker (code: %d message: %s)",
         static_cast<int>(err), rd_kafka_err2str(err));
  SetError(kafka::Error(err));
  status = ErrorStatus();
  return false;
}

// ---- Client ---------------------------------------------------------------------------

bool KafkaClient::IsAlive(uint32_t& http_status) {
  http_status = 0;
  int32_t scratch = 0;
  return session_->IsAlive(scratch);
}

NimboStatus CreateKafkaClient(const PolicyComms::CommsSettings& settings,
                              std::shared_ptr<ClientIface>& out) {
  if (settings.kafka.hosts.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidConfiguration);
    return kStatusInvalidConfiguration;
  }
  KafkaConfig config;
  NimboStatus status = FromPolicy(settings.kafka, config);
  if (status != kStatusSuccess) return status;
  auto client = std::make_shared<KafkaClient>();
  status = client->session().Init(config);
  if (status != kStatusSuccess) return status;
  out = std::move(client);
  return kStatusSuccess;
}

}  // namespace Comms::Kafka
