// kafka::clients::KafkaClient and kafka::clients::producer::KafkaProducer:
// a librdkafka producer handle made from kafka::Properties, with an
// asynchronous send that reports each record's delivery to its own
// callback, flush with and without a time limit, purge, and the metadata of
// one topic. Construction throws kafka::KafkaException when librdkafka
// refuses a setting or the handle cannot be made.
//
// A poll thread of the client serves the delivery reports and the error
// callback while nobody flushes; flush serves them as well. Delivery
// callbacks therefore run on that thread or inside flush.
//
// Records are not copied: the key and value of a record must stay alive
// until its delivery callback has run (purge followed by flush guarantees
// that every outstanding callback has run).
//
// Thread-safety: send, flush, purge and the metadata query may be called
// from any thread at once (librdkafka's handle is thread-safe).
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comms/kafka/kafka_properties.h"

namespace kafka::clients {

class KafkaClient {
 public:
  KafkaClient(const KafkaClient&) = delete;
  KafkaClient& operator=(const KafkaClient&) = delete;
  virtual ~KafkaClient();

  // The librdkafka handle (owned by the client).
  rd_kafka_t* getClientHandle() const { return rk_; }
  const Properties& properties() const { return properties_; }

 protected:
  // Makes a handle of `type` from `properties`; throws KafkaException.
  KafkaClient(rd_kafka_type_t type, const Properties& properties);
  // Starts the poll thread; called by a derived constructor once its own
  // members are ready.
  void StartPolling();
  // Stops the poll thread (idempotent); a derived destructor calls it
  // before its members go.
  void StopPolling();

 private:
  static void ErrorTrampoline(rd_kafka_t* rk, int err, const char* reason, void* opaque);
  static void LogTrampoline(const rd_kafka_t* rk, int level, const char* fac, const char* buf);

  Properties properties_;
  rd_kafka_t* rk_ = nullptr;
  std::atomic<bool> stopPolling_{false};
  std::thread poller_;
};

namespace producer {

struct ProducerRecord {
  std::string topic;
  // RD_KAFKA_PARTITION_UA (-1): the broker's partitioner chooses.
  int32_t partition = RD_KAFKA_PARTITION_UA;
  // No key when unset.
  std::optional<std::string_view> key;
  std::string_view value;
  // Handed back with the delivery report.
  std::optional<uint64_t> id;
};

struct RecordMetadata {
  std::string topic;
  int32_t partition = RD_KAFKA_PARTITION_UA;
  int64_t offset = -1;
  std::optional<uint64_t> recordId;
};

using DeliveryCallback = std::function<void(const RecordMetadata&, const Error&)>;

class KafkaProducer : public KafkaClient {
 public:
  // A flush time-out that means no limit.
  static constexpr std::chrono::milliseconds kInfinite{INT32_MAX};

  explicit KafkaProducer(const Properties& properties);
  ~KafkaProducer() override;

  // Queues the record; `callback` runs exactly once with its delivery
  // report (also for a purged record). Throws KafkaException when
  // librdkafka refuses the record at once (for example error 10, larger
  // than message.max.bytes); the callback then never runs. Blocks while
  // the local queue is full.
  void send(const ProducerRecord& record, DeliveryCallback callback);

  // Waits until every queued record has its report, at most `timeout`
  // (kInfinite or more: no limit). The error is -185 (timed out) when
  // records are still outstanding.
  Error flush(std::chrono::milliseconds timeout = kInfinite);

  // Removes the queued and the in-flight records; their reports follow with
  // -152 (purged from the queue) or -151 (purged in flight).
  Error purge();

  // The partition ids of `topic`, ascending, from the brokers' metadata;
  // nothing when the metadata could not be had within `timeout`.
  std::optional<std::vector<int32_t>> fetchPartitions(const std::string& topic,
                                                      std::chrono::milliseconds timeout);
};

}  // namespace producer
}  // namespace kafka::clients
