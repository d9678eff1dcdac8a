// Partition choice of the Kafka output.
#include "comms/kafka/kafka_partitioner.h"

#include <utility>

#include "core/logging/logging.h"
#include "winemu/base/clock.h"

namespace Comms::Kafka {

// Passing an earlier result as `value` continues the hash, so hashing two pieces in turn equals
// hashing them joined; HashFields relies on this. Size 0 returns `value` unchanged, and the
// product wraps at 32 bits. For "a": 0x811C9DC5 ^ 0x61 = 0x811C9DA4, times the prime gives
// 0xE40C292C.
uint32_t Fnv1a(const void* bytes, size_t size, uint32_t value) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) value = (value ^ data[i]) * kFnvPrime;
  return value;
}

// ---- Base -------------------------------------------------------------------

Partitioner::Partitioner()
    : random_(static_cast<uint32_t>(winemu::GetTickCount64() & 0xFFFFFFFFu) | 1u) {}

uint32_t Partitioner::Random() { return static_cast<uint32_t>(random_() % 32768u); }

// The result points into partitionCache, so it must be used at once and not kept across a change
// of the topic's entry. Treating an empty list like a missing one protects the callers' modulo
// from a division by zero. The entry's expiry is not looked at here.
const std::vector<int32_t>* Partitioner::Partitions(const std::string& topic) {
  const auto found = partitionCache.find(topic);
  if (found == partitionCache.end()) {
    TK_LOG(kLogDebug, "No partition information available for topic: %s", topic.c_str());
    return nullptr;
  }
  if (found->second.partitions.empty()) {
    TK_LOG(kLogDebug, "Kafka partition metadata is empty for topic: %s", topic.c_str());
    return nullptr;
  }
  return &found->second.partitions;
}

// The index may grow without bound, as it is reduced to the list's size. What comes back is the id
// stored there, not the position: index 4 in {10, 11, 12} gives 4 % 3 = 1, hence 11.
int32_t Partitioner::PartitionByIndex(const std::string& topic, uint64_t index) {
  const std::vector<int32_t>* list = Partitions(topic);
  if (list == nullptr) return -1;
  return (*list)[index % list->size()];
}

int32_t Partitioner::RandomPartition(const std::string& topic) {
  const std::vector<int32_t>* list = Partitions(topic);
  if (list == nullptr) return -1;
  return (*list)[Random() % list->size()];
}

int32_t Partitioner::PartitionByHash(const std::string& topic, uint32_t hash) {
  const std::vector<int32_t>* list = Partitions(topic);
  if (list == nullptr) return -1;
  // The top bit is cleared before the modulo, and this affects the choice: 0xE40C292C becomes
  // 0x640C292C, which gives index 2 among three partitions, while the full value would give 1.
  // Changing the mask would move existing keys to other partitions.
  const size_t index = (hash & 0x7FFFFFFFu) % list->size();
  return (*list)[index];
}

// ---- Hash -------------------------------------------------------------------

HashPartitioner::HashPartitioner(std::vector<std::string> fields, bool random_fallback,
                                 FormatString key)
    : fields_(std::move(fields)), randomFallback_(random_fallback), key_(std::move(key)) {}

// Runs one FNV-1a value through the fields in their configured order, so reordering them changes
// the partitions. `out` is written only on success; a failure at a later field discards what was
// hashed before it.
NimboStatus HashPartitioner::HashFields(const Quorvel::QuorvelMap& document, uint32_t& out) const {
  // Without this check the bare offset basis would count as a valid hash and send every document
  // of a topic to one partition, instead of letting the key decide.
  if (fields_.empty()) {
    TK_TRACE_CLEANUP(kStatusProcessesMustContinue);
    return kStatusProcessesMustContinue;
  }
  auto fail = [](NimboStatus status) {
    TK_LOG(kLogDebug, "Kafka hash partitioner failed to hash fields for document");
    TK_TRACE_CLEANUP(status);
    return status;
  };
  uint32_t value = kFnvOffsetBasis;
  for (const std::string& path : fields_) {
    // Splits at the last dot: "host.os.name" looks for "name" in the map at "host.os". A top-level
    // field has no parent path and is reported as not found.
    const size_t dot = path.rfind('.');
    if (path.empty() || dot == std::string::npos) return fail(kStatusNotFound);
    Quorvel::QuorvelMap parent;
    const NimboStatus status = document.GetMapByPath(path.substr(0, dot), parent);
    if (status != kStatusSuccess) return fail(status);
    int32_t kind = 0;
    // The lookup also reports the value's kind, which decides below how its bytes are taken.
    if (!parent.HasKey(path.substr(dot + 1), &kind)) return fail(kStatusNotFound);
    switch (static_cast<Quorvel::ValueType>(kind)) {
      case Quorvel::ValueType::Null:
        TK_LOG(kLogDebug, "Hash partitioner cannot hash field value of type null");
        return fail(kStatusInvalidType);
      case Quorvel::ValueType::Vector:
        TK_LOG(kLogDebug, "Hash partitioner cannot hash field value of type Vector");
        return fail(kStatusInvalidType);
      case Quorvel::ValueType::Map:
        TK_LOG(kLogDebug, "Hash partitioner cannot hash field value of type Map");
        return fail(kStatusInvalidType);
      case Quorvel::ValueType::Bool: {
        bool flag = false;
        if (document.GetBoolByPath(path, flag) == kStatusSuccess) {
          const uint8_t byte = flag ? 1 : 0;
          value = Fnv1a(&byte, 1, value);
        }
        break;
      }
      case Quorvel::ValueType::U64: {
        uint64_t number = 0;
        if (document.GetU64ByPath(path, number) == kStatusSuccess) {
          uint8_t bytes[8];
          // The bytes are laid out lowest first by shifting, so the hash does not depend on the
          // machine's byte order; 1 becomes 01 followed by seven zero bytes.
          for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
          value = Fnv1a(bytes, sizeof(bytes), value);
        }
        break;
      }
      case Quorvel::ValueType::S64: {
        int64_t number = 0;
        if (document.GetS64ByPath(path, number) == kStatusSuccess) {
          // Going through the unsigned type keeps the bit pattern, so -1 gives eight FF bytes, and
          // a non-negative number hashes the same whether stored as signed or unsigned.
          const auto bits = static_cast<uint64_t>(number);
          uint8_t bytes[8];
          for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
          value = Fnv1a(bytes, sizeof(bytes), value);
        }
        break;
      }
      // A double is read through the string getter too, so its text is hashed and not its binary
      // form.
      case Quorvel::ValueType::Double:
      case Quorvel::ValueType::String: {
        std::string text;
        if (document.GetStringByPath(path, text) == kStatusSuccess) {
          value = Fnv1a(text.data(), text.size(), value);
        }
        break;
      }
      default:
        return fail(kStatusUnexpectedFailure);
    }
  }
  out = value;
  TK_LOG(kLogTrace, "Kafka hash partitioner successfully hashed event fields");
  return kStatusSuccess;
}

// The fallbacks cover a hash or key that cannot be formed, not a topic without partitions. Once
// the fields are hashed, an unknown topic returns -1 without trying the key.
int32_t HashPartitioner::Partition(const Quorvel::QuorvelMap& document, const std::string& topic) {
  uint32_t hash = 0;
  if (HashFields(document, hash) == kStatusSuccess) {
    const int32_t partition = PartitionByHash(topic, hash);
    TK_LOG(kLogDebug, "Kafka hash partitioner chose partition %d for topic %s from hashes",
           partition, topic.c_str());
    return partition;
  }
  std::string key;
  if (key_.Format(document, key) == kStatusSuccess) {
    // Starts from the offset basis again, so nothing of the failed field hash enters the key's
    // hash.
    const int32_t partition = PartitionByHash(topic, Fnv1a(key.data(), key.size()));
    TK_LOG(kLogDebug, "Kafka hash partitioner chose partition %d for topic %s from key", partition,
           topic.c_str());
    return partition;
  }
  const int32_t partition = RandomPartition(topic);
  TK_LOG(kLogDebug, "Kafka hash partitioner chose partition %d for topic %s randomly", partition,
         topic.c_str());
  return partition;
}

// ---- Random -----------------------------------------------------------------

int32_t RandomPartitioner::Partition(const Quorvel::QuorvelMap&, const std::string& topic) {
  int32_t partition = -1;
  // Groups of one need no memory of the topic, so the state map is bypassed.
  if (groupEvents_ == 1) {
    partition = RandomPartition(topic);
  } else {
    auto found = state_.find(topic);
    if (found == state_.end()) {
      // The count starts at 1 because it includes the current document. With a group of 3,
      // documents one to three share a partition and the fourth draws again, possibly the same
      // one.
      state_[topic] = {RandomPartition(topic), 1};
      partition = state_[topic].partition;
    } else if (found->second.count == groupEvents_) {
      found->second = {RandomPartition(topic), 1};
      partition = found->second.partition;
    } else if (RandomPartition(topic) == -1) {
      // The topic lost its partitions: start over once it has some again.
      state_.erase(found);
    } else {
      // The draw in the condition above only tests that the topic still has partitions; its value
      // is dropped and the group keeps its partition.
      ++found->second.count;
      partition = found->second.partition;
    }
  }
  TK_LOG(kLogDebug, "Kafka random partitioner chose partition %d for topic %s", partition,
         topic.c_str());
  return partition;
}

// ---- Round robin ------------------------------------------------------------

int32_t RoundRobinPartitioner::Partition(const Quorvel::QuorvelMap&, const std::string& topic) {
  // The group state moves on before the partitions are looked up, so documents count towards their
  // group even while the topic is unknown and -1 is returned.
  auto found = state_.find(topic);
  if (found == state_.end()) {
    found = state_.emplace(topic, TopicState{0, 1}).first;
  } else if (found->second.count == groupEvents_) {
    ++found->second.position;
    found->second.count = 1;
  } else {
    ++found->second.count;
  }
  // The position is not wrapped here but reduced on lookup, so a list of a new length takes effect
  // at once. With groups of 2 over {0, 1, 2}, the seventh document has position 3 and is back at
  // partition 0.
  const int32_t partition = PartitionByIndex(topic, found->second.position);
  TK_LOG(kLogDebug, "Kafka round_robin partitioner chose partition %d for topic %s", partition,
         topic.c_str());
  return partition;
}

// ---- Factory ----------------------------------------------------------------

std::shared_ptr<Partitioner> CreatePartitioner(const KafkaOutputConfig& config) {
  const PartitionSettings& settings = config.partition;
  // The hash case and the unknown types both leave the switch and meet at the last return; only
  // that partitioner receives the fields and the key template.
  switch (settings.type) {
    case kPartitionerRandom:
      return std::make_shared<RandomPartitioner>(settings.groupEvents);
    case kPartitionerRoundRobin:
      return std::make_shared<RoundRobinPartitioner>(settings.groupEvents);
    case kPartitionerHash:
      break;
    default:
      TK_LOG(kLogError, "Unknown partitioner type requested (%d) returing default hash partitioner",
             static_cast<int>(settings.type));
      break;
  }
  return std::make_shared<HashPartitioner>(settings.fields, settings.randomFallback, config.key);
}

}  // namespace Comms::Kafka
