// Comms::Kafka::Partitioner and its three strategies: the choice of a
// document's Kafka partition at the intake. The hash partitioner hashes
// configured document fields (FNV-1a), falling back to the record key and
// then to chance; the random partitioner keeps a topic on one drawn
// partition for a group of documents; the round-robin partitioner advances
// one partition per group. All of them choose among the partition ids the
// Kafka client has cached for the topic (partitionCache) and return -1, the
// broker chooses, when nothing is known.
//
// Created once per Kafka client session (CreatePartitioner) and used only
// inside the client's PrepareDocument, which the intake serialises.
//
// Thread-safety: none of its own; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "comms/intake/format_string.h"
#include "comms/kafka/kafka_config.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace Comms::Kafka {

inline constexpr uint32_t kFnvOffsetBasis = 0x811C9DC5u;
inline constexpr uint32_t kFnvPrime = 16777619u;

// 32-bit FNV-1a of `size` bytes, continuing from `value`.
uint32_t Fnv1a(const void* bytes, size_t size, uint32_t value = kFnvOffsetBasis);

struct PartitionCacheEntry {
  // Ascending partition ids as the brokers listed them.
  std::vector<int32_t> partitions;
  // Tick count (ms) from which the entry is to be refreshed.
  uint64_t expiry = 0;
};

class Partitioner {
 public:
  Partitioner();
  virtual ~Partitioner() = default;
  Partitioner(const Partitioner&) = delete;
  Partitioner& operator=(const Partitioner&) = delete;

  // The partition for `document` in `topic`; -1 lets the broker choose.
  virtual int32_t Partition(const Quorvel::QuorvelMap& document, const std::string& topic) = 0;

  // Lookups in the topic's cached list; -1 (with a debug line) when the
  // topic has no entry or an empty list.
  int32_t PartitionByIndex(const std::string& topic, uint64_t index);
  int32_t RandomPartition(const std::string& topic);
  int32_t PartitionByHash(const std::string& topic, uint32_t hash);

  std::unordered_map<std::string, PartitionCacheEntry> partitionCache;
  // How long a topic without partitions, or whose metadata could not be
  // fetched, waits before the next fetch.
  uint64_t retryIntervalMs = 30000;

 protected:
  // 0 to 32767, from a sequence seeded with the tick count at construction.
  uint32_t Random();

 private:
  // A list present and not empty, else null with the debug line.
  const std::vector<int32_t>* Partitions(const std::string& topic);

  std::minstd_rand random_;
};

class HashPartitioner final : public Partitioner {
 public:
  HashPartitioner(std::vector<std::string> fields, bool random_fallback, FormatString key);

  // The hashed fields, the formatted key, or chance, in this order.
  int32_t Partition(const Quorvel::QuorvelMap& document, const std::string& topic) override;

  // out = FNV-1a over the configured fields' bytes, in order. 0; kStatusProcessesMustContinue for
  // an empty field list; kStatusNotFound for a path without a "." or a missing field,
  // kStatusInvalidType for a null, list or map value, kStatusUnexpectedFailure for an unknown kind,
  // or the status of the parent map's lookup.
  NimboStatus HashFields(const Quorvel::QuorvelMap& document, uint32_t& out) const;

  const std::vector<std::string>& fields() const { return fields_; }
  bool randomFallback() const { return randomFallback_; }

 private:
  std::vector<std::string> fields_;
  bool randomFallback_;
  FormatString key_;
};

class RandomPartitioner final : public Partitioner {
 public:
  explicit RandomPartitioner(uint32_t group_events) : groupEvents_(group_events) {}
  int32_t Partition(const Quorvel::QuorvelMap& document, const std::string& topic) override;

 private:
  struct TopicState {
    int32_t partition = -1;
    uint32_t count = 0;
  };
  uint32_t groupEvents_;
  std::unordered_map<std::string, TopicState> state_;
};

class RoundRobinPartitioner final : public Partitioner {
 public:
  explicit RoundRobinPartitioner(uint32_t group_events) : groupEvents_(group_events) {}
  int32_t Partition(const Quorvel::QuorvelMap& document, const std::string& topic) override;

 private:
  struct TopicState {
    uint64_t position = 0;
    uint32_t count = 0;
  };
  uint32_t groupEvents_;
  std::unordered_map<std::string, TopicState> state_;
};

// The partitioner of `config.partition` (the hash partitioner, with an
// error line, for an unknown type), with a copy of the key template.
std::shared_ptr<Partitioner> CreatePartitioner(const KafkaOutputConfig& config);

}  // namespace Comms::Kafka
