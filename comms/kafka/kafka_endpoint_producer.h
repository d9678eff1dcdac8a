// Comms::Kafka::IKafkaProducer: what the Kafka output client needs of a
// producer (asynchronous send with a delivery callback, flush, purge, the
// partitions of one topic, the raw librdkafka handle), and
// Comms::Kafka::EndpointKafkaProducer, the librdkafka producer behind it.
// Tests replace the producer through this interface where the mock cluster
// cannot reproduce a case.
//
// Thread-safety: as the producer layer (comms/kafka/kafka_producer.h): every
// operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "comms/kafka/kafka_producer.h"
#include "comms/kafka/kafka_properties.h"

namespace Comms::Kafka {

class IKafkaProducer {
 public:
  virtual ~IKafkaProducer() = default;
  // Throws kafka::KafkaException when the record is refused at once.
  virtual void Send(const kafka::clients::producer::ProducerRecord& record,
                    kafka::clients::producer::DeliveryCallback callback) = 0;
  virtual kafka::Error Flush() = 0;
  // A time-out of 2^31 ms or more means no limit.
  virtual kafka::Error Flush(std::chrono::milliseconds timeout) = 0;
  // Both the queued and the in-flight records.
  virtual kafka::Error Purge() = 0;
  // The partition ids of `topic` from the brokers (10000 ms); nothing when
  // the metadata could not be had.
  virtual std::optional<std::vector<int32_t>> TopicPartitions(const std::string& topic) = 0;
  // Null when there is no handle.
  virtual rd_kafka_t* RawHandle() = 0;
};

class EndpointKafkaProducer final : public kafka::clients::producer::KafkaProducer,
                                    public IKafkaProducer {
 public:
  // Throws kafka::KafkaException when librdkafka refuses a property.
  explicit EndpointKafkaProducer(const kafka::Properties& properties) : KafkaProducer(properties) {}

  void Send(const kafka::clients::producer::ProducerRecord& record,
            kafka::clients::producer::DeliveryCallback callback) override {
    send(record, std::move(callback));
  }
  kafka::Error Flush() override { return flush(kInfinite); }
  kafka::Error Flush(std::chrono::milliseconds timeout) override { return flush(timeout); }
  kafka::Error Purge() override { return purge(); }
  std::optional<std::vector<int32_t>> TopicPartitions(const std::string& topic) override {
    return fetchPartitions(topic, std::chrono::milliseconds(10000));
  }
  rd_kafka_t* RawHandle() override { return getClientHandle(); }
};

}  // namespace Comms::Kafka
