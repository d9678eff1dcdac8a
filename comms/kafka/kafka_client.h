// Comms::Kafka::KafkaClient: the output client that delivers documents to a
// Kafka cluster (output type 4, name "Kafka"). At the intake every new
// document gets its topic (topic resolver), record key (key template) and
// partition (partitioner) while its map is at hand (PrepareDocument). The
// bulk consumer hands it batches through Send: each batch is produced
// asynchronously, the client waits once for the delivery reports (at most
// output.kafka.timeout seconds) and sorts the batch into delivered
// documents (`sent`), documents given up for good (an invalid topic, too
// large for the producer) and documents to send again (left in `batch`).
//
// Producer errors become a NimboStatus in the session's error record; while
// it says that brokers are unreachable the management agent's check-in
// errors hold kStatusUnableToConnectToOutputServer "Unable to connect to output server".
//
// Created by the client factory (CreateKafkaClient) with a fresh session
// whose Init must succeed before the client is used.
//
// Secrets: the SASL password, the client key and its pass phrase go to the
// producer only; the configuration line logged by Init masks them.
//
// Partition lists: PrepareDocument takes a topic's list from the
// partitioner's cache only, never from the network, so that the intake
// (whose lock every feature's documents pass) does not wait on the
// brokers. A topic without a list, or whose list is due, is handed to
// "KafkaPartitionThread", which asks the brokers (up to 10 s) with no lock
// held and stores the answer; until then the topic keeps the list it had,
// or the broker chooses the partition.
//
// Thread-safety: PrepareDocument runs on the intake's thread under the
// intake's lock; the partitioner (its cache and choices) and the topics
// waiting for a fetch are guarded by the partition lock, which the fetch
// thread takes only to store an answer. Send and IsAlive run on the bulk
// consumer's thread. Delivery reports and the error and log callbacks run
// on the producer's threads or inside a flush. The batch state has its own
// lock, the error record its own reader/writer lock (order: batch lock,
// error lock, check-in list lock; the partition lock is taken alone).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comms/client_iface.h"
#include "comms/intake/format_string.h"
#include "comms/kafka/kafka_config.h"
#include "comms/kafka/kafka_endpoint_producer.h"
#include "comms/kafka/kafka_partitioner.h"
#include "comms/kafka/kafka_properties.h"
#include "comms/kafka/kafka_topic_resolver.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "policy/sections/operation/comms_settings.h"

namespace Comms::Kafka {

// The record key of documents without a key template.
inline constexpr const char* kDefaultKey = "tarnvik-kovagard-default-key";

class KafkaClient final : public ClientIface {
 public:
  class KafkaClientSession {
   public:
    KafkaClientSession() = default;
    ~KafkaClientSession();
    KafkaClientSession(const KafkaClientSession&) = delete;
    KafkaClientSession& operator=(const KafkaClientSession&) = delete;

    // Sets up resolver, partitioner, key template and producer from
    // `config`. 0, or kStatusInvalidCommsClient when the producer cannot be made (librdkafka
    // refused a property, an unknown security type); the session is then
    // not to be used.
    NimboStatus Init(const KafkaOutputConfig& config);

    // The producer settings for `config`; logs them (secrets masked).
    // Throws std::invalid_argument for a security type outside 1..4.
    kafka::Properties BuildProperties(const KafkaOutputConfig& config);

    // Gives `document` its topic, key and partition. Always 0.
    NimboStatus PrepareDocument(const Quorvel::QuorvelMap& map, DataStreamDocument& document);

    // Produces `batch`; the contract of ClientIface::Send. kStatusInvalidParameter for an empty
    // batch or a non-empty `sent` (nothing done); kStatusKafkaMessageDeliveryFailed when no record
    // got a broker answer although acknowledgements are expected, or the producer failed
    // unrecoverably; kStatusUnknownExceptionOccurred and kStatusKafkaEncounteredAnUnknownError for
    // other failures. On every failure `batch` holds all its documents and `sent` stays empty.
    NimboStatus BulkDocCreate(std::vector<DocumentHandle>& batch, std::vector<DocumentHandle>& sent,
                              std::string& last_document_id);

    // The error record: SetError keeps the error and its status
    // (kStatusAllKafkaBrokersAreUnavailable all brokers down or a request time-out,
    // kStatusOneOrMoreKafkaBrokersAreUnavailable a transport failure,
    // kStatusKafkaEncounteredAnUnknownError anything else; a transport failure never replaces
    // all-brokers-down) and raises check-in error kStatusUnableToConnectToOutputServer unless the
    // status is kStatusKafkaEncounteredAnUnknownError. ClearError forgets it and removes
    // kStatusUnableToConnectToOutputServer.
    void SetError(const kafka::Error& error);
    void ClearError();
    // The stored status (0 when clear).
    int32_t ErrorStatus() const;

    // The producer's callbacks.
    void OnError(const kafka::Error& error);
    void OnLog(int level, const char* file, int line, const char* message);

    // A cluster metadata request. false without a producer (status
    // untouched) or when the request fails (status = the stored status).
    bool IsAlive(int32_t& status);

    // ---- For tests -------------------------------------------------------
    // Replaces the producer (after Init) with one a test controls.
    void SetProducerForTest(std::shared_ptr<IKafkaProducer> producer) {
      Mutex::SrwExclusiveGuard hold(partitionLock_);
      producer_ = std::move(producer);
    }
    // The partition fetches finished so far, and the topics queued for or
    // in a fetch.
    uint64_t PartitionFetchesForTest() const { return fetchesDone_.load(); }
    size_t PendingPartitionFetchesForTest();
    // The cached partition list of `topic` (empty without one).
    std::vector<int32_t> CachedPartitionsForTest(const std::string& topic);
    // The cluster metadata wait of IsAlive (5000 ms).
    void SetMetadataTimeoutForTest(int milliseconds) { metadataTimeoutMs_ = milliseconds; }

   private:
    struct BatchState;
    static void OnDelivery(BatchState& state, const kafka::clients::producer::RecordMetadata& md,
                           const kafka::Error& error);
    // "KafkaPartitionThread": fetches the queued topics' lists one by one
    // until the stop.
    static uint32_t PartitionFetchMain(void* context);
    // Stores a fetch's answer for `topic` (under the partition lock).
    void StorePartitions(const std::string& topic, std::optional<std::vector<int32_t>> partitions);

    Mutex::SrwLock sessionLock_;
    uint64_t flushTimeoutMs_ = 0;
    bool acksExpected_ = true;
    int metadataTimeoutMs_ = 5000;
    std::shared_ptr<Partitioner> partitioner_;
    FormatString key_;
    KafkaTopicResolver resolver_;
    // Guards partitioner_, fetchQueue_ and fetchPending_, and producer_
    // against SetProducerForTest.
    Mutex::SrwLock partitionLock_;
    std::deque<std::string> fetchQueue_;
    std::set<std::string> fetchPending_;  // queued or being fetched
    std::atomic<uint64_t> fetchesDone_{0};
    Mutex::WakeableWait fetchWait_{Mutex::WakeableWait::FinalStop{}};
    Thread fetchThread_{"KafkaPartitionThread", kThreadPriorityNormal};
    mutable Mutex::SrwLock errorLock_;
    kafka::Error error_ TK_GUARDED_BY(errorLock_);
    int32_t errorStatus_ TK_GUARDED_BY(errorLock_) = 0;
    bool errorSet_ TK_GUARDED_BY(errorLock_) = false;
    // Last, so that it goes first: its shutdown may still call back into
    // the session.
    std::shared_ptr<IKafkaProducer> producer_;
  };

  KafkaClient() : session_(std::make_shared<KafkaClientSession>()) {}

  bool IsAlive(int32_t& status) override { return session_->IsAlive(status); }
  bool IsAlive(uint32_t& http_status) override;
  std::string Name() override { return "Kafka"; }
  int32_t OutputType() override { return kClientKafka; }
  void NextHost() override {}
  unsigned CurrentHost() override { return 0; }
  unsigned HostCount() override { return 0; }
  unsigned BulkMaxSize() override { return 0; }
  NimboStatus Send(std::vector<DocumentHandle>& batch, std::vector<DocumentHandle>& sent,
                   std::string& last_document_id) override {
    return session_->BulkDocCreate(batch, sent, last_document_id);
  }
  NimboStatus PrepareDocument(const Quorvel::QuorvelMap& map,
                              DataStreamDocument& document) override {
    return session_->PrepareDocument(map, document);
  }

  KafkaClientSession& session() { return *session_; }

 private:
  std::shared_ptr<KafkaClientSession> session_;
};

// The client creator of the Kafka output: kStatusInvalidConfiguration without brokers, the
// template parser's status for a bad topic or key, kStatusInvalidCommsClient when Init fails.
NimboStatus CreateKafkaClient(const PolicyComms::CommsSettings& settings,
                              std::shared_ptr<ClientIface>& out);

}  // namespace Comms::Kafka
