/*
 * Runs the three partitioners against hand-filled partition lists, so no broker is needed. The
 * hash tests compute the expected partition from Fnv1a themselves, the round-robin tests compare
 * exact sequences, and the random ones check only range and variety, as the seed depends on the
 * clock. The remaining tests cover topics without partitions and an unknown partitioner type.
 */
#include "comms/kafka/kafka_partitioner.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"

namespace {

using namespace Comms::Kafka;

Quorvel::QuorvelMap Doc(const std::string& json) {
  Quorvel::QuorvelMap map;
  EXPECT_EQ(map.FromJson(json, 0), kStatusSuccess) << json;
  return map;
}

// Creates the topic's entry if needed and replaces its ids. An empty list still leaves an entry
// behind, which is a different case from a topic that was never cached.
void Cache(Partitioner& partitioner, const std::string& topic, std::vector<int32_t> ids) {
  partitioner.partitionCache[topic].partitions = std::move(ids);
}

// Document and topic stay the same for all calls, so any change in the sequence comes from the
// partitioner's own state.
std::vector<int32_t> Choose(Partitioner& partitioner, int count) {
  const Quorvel::QuorvelMap document = Doc(R"({"a":1})");
  std::vector<int32_t> chosen;
  for (int i = 0; i < count; ++i) chosen.push_back(partitioner.Partition(document, "t"));
  return chosen;
}

TEST(KafkaPartitioner, Fnv1aMatchesTheReferenceValues) {
  // Empty input returns the start value. The other two values fix the order of xor before
  // multiply; the reverse order gives different results.
  EXPECT_EQ(Fnv1a("", 0), 0x811C9DC5u);
  EXPECT_EQ(Fnv1a("a", 1), 0xE40C292Cu);
  EXPECT_EQ(Fnv1a("foobar", 6), 0xBF9CF968u);
}

TEST(KafkaPartitioner, HashFieldsHashTheValueBytesInOrder) {
  HashPartitioner partitioner({"a.b", "a.c"}, true, Comms::FormatString());
  Quorvel::QuorvelMap document;
  // The values are set by type and not parsed from JSON, so the kinds that HashFields sees are
  // certain.
  ASSERT_EQ(document.SetBoolByPath("a.b", true, true), kStatusSuccess);
  ASSERT_EQ(document.SetU64ByPath("a.c", true, 1), kStatusSuccess);
  uint32_t hash = 0;
  ASSERT_EQ(partitioner.HashFields(document, hash), kStatusSuccess);
  // One byte for true, then the number 1 as eight bytes, lowest first, with nothing in between.
  const uint8_t bytes[] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(hash, Fnv1a(bytes, sizeof(bytes)));

  struct Case {
    std::vector<std::string> fields;
    const char* document;
    NimboStatus status;
  };
  // The "top" row fails although the field exists, because a path needs a dot to name its parent
  // map.
  const Case failures[] = {
      {{}, R"({"a":1})", kStatusProcessesMustContinue},
      {{"a.missing"}, R"({"a":{"b":1}})", kStatusNotFound},
      {{"top"}, R"({"top":"x"})", kStatusNotFound},
      {{"a.m"}, R"({"a":{"m":{"x":1}}})", kStatusInvalidType},
      {{"a.v"}, R"({"a":{"v":[1]}})", kStatusInvalidType},
      {{"a.n"}, R"({"a":{"n":null}})", kStatusInvalidType},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.document);
    HashPartitioner failing(c.fields, true, Comms::FormatString());
    EXPECT_EQ(failing.HashFields(Doc(c.document), hash), c.status);
  }
}

TEST(KafkaPartitioner, HashFallsBackToTheKeyThenToChance) {
  Comms::FormatString key;
  ASSERT_EQ(key.Parse("%{[host.name]}"), kStatusSuccess);
  const std::vector<int32_t> ids = {10, 11, 12, 13, 14, 15, 16};
  // Repeats the mask and modulo of PartitionByHash. The ids start at 10, so returning a list
  // position, 0 to 6, in place of the id would be noticed.
  auto expect = [&](uint32_t hash) { return ids[(hash & 0x7FFFFFFF) % ids.size()]; };

  HashPartitioner with_key({"a.map"}, true, key);
  Cache(with_key, "t", ids);
  // The field is a map: the key "web-7" decides.
  EXPECT_EQ(with_key.Partition(Doc(R"({"a":{"map":{}},"host":{"name":"web-7"}})"), "t"),
            expect(Fnv1a("web-7", 5)));
  HashPartitioner by_field({"host.name"}, true, Comms::FormatString());
  Cache(by_field, "t", ids);
  EXPECT_EQ(by_field.Partition(Doc(R"({"host":{"name":"db"}})"), "t"), expect(Fnv1a("db", 2)));

  // No usable field and no key template: any cached partition.
  tktest::LogCapture capture(kLogDebug);
  HashPartitioner by_chance({"a.missing"}, true, Comms::FormatString());
  Cache(by_chance, "t", ids);
  const int32_t chosen = by_chance.Partition(Doc(R"({"a":{}})"), "t");
  // The draw cannot be predicted, so membership is checked here and the log line below proves that
  // chance decided.
  EXPECT_TRUE(std::set<int32_t>(ids.begin(), ids.end()).count(chosen));
  EXPECT_EQ(capture.Count(kLogDebug, "randomly"), 1u);
}

TEST(KafkaPartitioner, GroupsOfRoundRobinAndRandom) {
  struct Case {
    PartitionerType type;
    uint32_t group;
    std::vector<int32_t> expected;  // empty: only checked for range
  };
  // With groups of 2 the position advances on every third, fifth and seventh document. With 0 the
  // count begins at 1 and only rises, so it does not meet the group size and the first partition
  // stays.
  const Case cases[] = {
      {kPartitionerRoundRobin, 2, {0, 0, 1, 1, 2, 2, 0}},
      {kPartitionerRoundRobin, 1, {0, 1, 2, 0, 1}},
      {kPartitionerRoundRobin, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    KafkaOutputConfig config;
    config.partition.type = c.type;
    config.partition.groupEvents = c.group;
    auto partitioner = CreatePartitioner(config);
    Cache(*partitioner, "t", {0, 1, 2});
    // The length of the expected sequence also sets how many documents are sent.
    EXPECT_EQ(Choose(*partitioner, static_cast<int>(c.expected.size())), c.expected);
  }

  // Random with the default group stays on the partition drawn first; with
  // group 1 it draws for every document.
  KafkaOutputConfig config;
  config.partition.type = kPartitionerRandom;
  auto sticky = CreatePartitioner(config);
  Cache(*sticky, "t", {0, 1, 2, 3, 4, 5, 6, 7});
  const std::vector<int32_t> same = Choose(*sticky, 50);
  EXPECT_EQ(std::set<int32_t>(same.begin(), same.end()).size(), 1u);
  config.partition.groupEvents = 1;
  auto fresh = CreatePartitioner(config);
  Cache(*fresh, "t", {0, 1, 2, 3, 4, 5, 6, 7});
  // With 200 independent draws from eight partitions, getting a single value throughout is
  // practically impossible, so the check for variety is not flaky.
  const std::vector<int32_t> drawn = Choose(*fresh, 200);
  const std::set<int32_t> distinct(drawn.begin(), drawn.end());
  EXPECT_GT(distinct.size(), 1u);
  // The set is sorted, so its first and last elements bound all the others.
  EXPECT_TRUE(*distinct.begin() >= 0 && *distinct.rbegin() <= 7);
}

TEST(KafkaPartitioner, NothingKnownLetsTheBrokerChoose) {
  for (PartitionerType type : {kPartitionerRandom, kPartitionerRoundRobin, kPartitionerHash}) {
    SCOPED_TRACE(type);
    KafkaOutputConfig config;
    config.partition.type = type;
    config.partition.fields = {"a.b"};
    auto partitioner = CreatePartitioner(config);
    // The configured field is present, so the hash partitioner does form a hash and the -1 comes
    // from the missing partitions alone.
    const Quorvel::QuorvelMap document = Doc(R"({"a":{"b":"x"}})");
    EXPECT_EQ(partitioner->Partition(document, "unknown"), -1);
    Cache(*partitioner, "empty", {});
    EXPECT_EQ(partitioner->Partition(document, "empty"), -1);
    // The repeat matters for the partitioners with state: the random one remembers the topic from
    // the first call and now takes the branch that forgets it.
    EXPECT_EQ(partitioner->Partition(document, "empty"), -1);
  }
}

TEST(KafkaPartitioner, UnknownTypeGivesTheHashPartitioner) {
  tktest::LogCapture capture(kLogError);
  KafkaOutputConfig config;
  config.partition.type = static_cast<PartitionerType>(7);
  config.partition.fields = {"a.b"};
  auto partitioner = CreatePartitioner(config);
  auto* hash = dynamic_cast<HashPartitioner*>(partitioner.get());
  // ASSERT, because the pointer is dereferenced next.
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash->fields(), config.partition.fields);
  EXPECT_EQ(capture.Count(kLogError,
                          "Unknown partitioner type requested (7) returing default "
                          "hash partitioner"),
            1u);
}

}  // namespace
