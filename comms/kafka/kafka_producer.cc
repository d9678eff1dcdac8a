// The producer handle over librdkafka's C API.
#include "comms/kafka/kafka_producer.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace kafka::clients {
namespace {

// The per-record state handed to librdkafka as the message's opaque and
// freed by the delivery report.
struct PendingRecord {
  producer::DeliveryCallback callback;
  std::optional<uint64_t> id;
};

std::string ErrorText(const char* text) { return text != nullptr ? text : std::string(); }

// librdkafka's delivery report: hands the record's report to its callback
// and frees the record's state.
void DeliveryTrampoline(rd_kafka_t*, const rd_kafka_message_t* message, void*) {
  std::unique_ptr<PendingRecord> pending(static_cast<PendingRecord*>(message->_private));
  if (!pending) return;
  producer::RecordMetadata metadata;
  if (message->rkt != nullptr) metadata.topic = rd_kafka_topic_name(message->rkt);
  metadata.partition = message->partition;
  metadata.offset = message->offset;
  metadata.recordId = pending->id;
  Error error;
  if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    error = Error(message->err, ErrorText(rd_kafka_message_errstr(message)));
  }
  try {
    if (pending->callback) pending->callback(metadata, error);
  } catch (...) {
  }
}

}  // namespace

KafkaClient::KafkaClient(rd_kafka_type_t type, const Properties& properties)
    : properties_(properties) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512] = {0};
  for (const auto& [name, value] : properties_.map()) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof(errstr)) !=
        RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      throw KafkaException(Error(RD_KAFKA_RESP_ERR__INVALID_ARG,
                                 "Invalid property " + name + ": " + ErrorText(errstr)));
    }
  }
  rd_kafka_conf_set_opaque(conf, this);
  if (properties_.errorCallback()) rd_kafka_conf_set_error_cb(conf, &ErrorTrampoline);
  if (properties_.logCallback()) rd_kafka_conf_set_log_cb(conf, &LogTrampoline);
  if (type == RD_KAFKA_PRODUCER) {
    rd_kafka_conf_set_dr_msg_cb(conf, &DeliveryTrampoline);
  }
  // On success librdkafka owns conf.
  rk_ = rd_kafka_new(type, conf, errstr, sizeof(errstr));
  if (rk_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    throw KafkaException(Error(RD_KAFKA_RESP_ERR__FAIL, ErrorText(errstr)));
  }
}

KafkaClient::~KafkaClient() {
  StopPolling();
  rd_kafka_destroy(rk_);
}

void KafkaClient::StartPolling() {
  stopPolling_.store(false);
  poller_ = std::thread([this] {
    while (!stopPolling_.load()) rd_kafka_poll(rk_, 100);
  });
}

void KafkaClient::StopPolling() {
  stopPolling_.store(true);
  if (poller_.joinable()) poller_.join();
}

void KafkaClient::ErrorTrampoline(rd_kafka_t*, int err, const char* reason, void* opaque) {
  auto* client = static_cast<KafkaClient*>(opaque);
  if (client == nullptr || !client->properties_.errorCallback()) return;
  // Nothing may unwind into librdkafka's C frames.
  try {
    client->properties_.errorCallback()(Error(err, ErrorText(reason)));
  } catch (...) {
  }
}

void KafkaClient::LogTrampoline(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  auto* client = static_cast<KafkaClient*>(rd_kafka_opaque(rk));
  if (client == nullptr || !client->properties_.logCallback()) return;
  try {
    client->properties_.logCallback()(level, fac, 0, buf);
  } catch (...) {
  }
}

namespace producer {

KafkaProducer::KafkaProducer(const Properties& properties)
    : KafkaClient(RD_KAFKA_PRODUCER, properties) {
  StartPolling();
}

KafkaProducer::~KafkaProducer() {
  StopPolling();
  // Every record still out gets its report, so that no callback state is
  // left behind when the handle goes.
  (void)purge();
  (void)flush(std::chrono::milliseconds(10000));
}

void KafkaProducer::send(const ProducerRecord& record, DeliveryCallback callback) {
  auto pending = std::make_unique<PendingRecord>();
  pending->callback = std::move(callback);
  pending->id = record.id;
  void* key = record.key ? const_cast<char*>(record.key->data()) : nullptr;
  const size_t key_size = record.key ? record.key->size() : 0;
  const rd_kafka_resp_err_t err = rd_kafka_producev(
      getClientHandle(), RD_KAFKA_V_TOPIC(record.topic.c_str()),
      RD_KAFKA_V_PARTITION(record.partition),
      RD_KAFKA_V_VALUE(const_cast<char*>(record.value.data()), record.value.size()),
      RD_KAFKA_V_KEY(key, key_size), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_BLOCK),
      RD_KAFKA_V_OPAQUE(pending.get()), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) throw KafkaException(Error(err));
  // librdkafka holds the state until the delivery report frees it.
  (void)pending.release();
}

Error KafkaProducer::flush(std::chrono::milliseconds timeout) {
  const int ms = timeout >= kInfinite ? -1 : static_cast<int>(timeout.count());
  return Error(rd_kafka_flush(getClientHandle(), ms));
}

Error KafkaProducer::purge() {
  return Error(
      rd_kafka_purge(getClientHandle(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT));
}

std::optional<std::vector<int32_t>> KafkaProducer::fetchPartitions(
    const std::string& topic, std::chrono::milliseconds timeout) {
  rd_kafka_topic_t* handle = rd_kafka_topic_new(getClientHandle(), topic.c_str(), nullptr);
  if (handle == nullptr) return std::nullopt;
  const rd_kafka_metadata_t* metadata = nullptr;
  const rd_kafka_resp_err_t err =
      rd_kafka_metadata(getClientHandle(), 0, handle, &metadata, static_cast<int>(timeout.count()));
  rd_kafka_topic_destroy(handle);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR || metadata == nullptr) return std::nullopt;
  std::vector<int32_t> partitions;
  for (int t = 0; t < metadata->topic_cnt; ++t) {
    const rd_kafka_metadata_topic_t& entry = metadata->topics[t];
    if (topic != entry.topic) continue;
    for (int p = 0; p < entry.partition_cnt; ++p) partitions.push_back(entry.partitions[p].id);
  }
  rd_kafka_metadata_destroy(metadata);
  std::sort(partitions.begin(), partitions.end());
  return partitions;
}

}  // namespace producer
}  // namespace kafka::clients
