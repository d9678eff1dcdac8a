#include "comms/intake/document_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Comms::DataStreamDocument;
using Comms::DecodeDocumentRecord;
using Comms::EncodeDocumentRecord;

DataStreamDocument Sample() {
  DataStreamDocument d;
  d.index = "logs-endpoint.events.process-default";
  d.body = R"({"a":1})";
  d.id = "AAAAAAAAAAAAAAAAAAAAAAAA";
  d.rejected = false;
  d.isLogs = true;
  d.isAlert = true;
  d.kafkaTopic = "topic";
  d.kafkaKey = "key";
  d.kafkaPartition = -1;
  d.brokerChoosesPartition = false;
  return d;
}

DataStreamDocument RoundTrip(const DataStreamDocument& d) {
  std::string record;
  EXPECT_EQ(EncodeDocumentRecord(d, record), kStatusSuccess);
  return *DecodeDocumentRecord(reinterpret_cast<const uint8_t*>(record.data()), record.size());
}

TEST(DocumentRecordTest, RoundTripKeepsEveryField) {
  const DataStreamDocument d = Sample();
  const DataStreamDocument back = RoundTrip(d);
  EXPECT_EQ(back.index, d.index);
  EXPECT_EQ(back.body, d.body);
  EXPECT_EQ(back.id, d.id);
  EXPECT_FALSE(back.rejected);
  EXPECT_TRUE(back.isLogs);
  EXPECT_TRUE(back.isAlert);
  EXPECT_EQ(back.kafkaTopic, "topic");
  EXPECT_EQ(back.kafkaKey, "key");
  EXPECT_EQ(back.kafkaPartition, -1);
  EXPECT_FALSE(back.brokerChoosesPartition);
}

TEST(DocumentRecordTest, StringHeadersUseTheShortestForm) {
  struct Case {
    size_t length;
    std::string header;  // bytes that follow the layout byte
  };
  const Case cases[] = {
      {31, std::string("\xBF", 1)},
      {32, std::string("\xD9\x20", 2)},
      {255, std::string("\xD9\xFF", 2)},
      {256, std::string("\xDA\x01\x00", 3)},
      {65535, std::string("\xDA\xFF\xFF", 3)},
      {70000, std::string("\xDB\x00\x01\x11\x70", 5)},
  };
  for (const Case& c : cases) {
    DataStreamDocument d = Sample();
    d.index.assign(c.length, 'x');
    std::string record;
    ASSERT_EQ(EncodeDocumentRecord(d, record), kStatusSuccess);
    EXPECT_EQ(static_cast<uint8_t>(record[0]), 0x02);
    EXPECT_EQ(record.substr(1, c.header.size()), c.header) << c.length;
    EXPECT_EQ(RoundTrip(d).index.size(), c.length);
  }
  // Partition -1 is its 32-bit pattern as uint 32, then the last bool.
  std::string record;
  ASSERT_EQ(EncodeDocumentRecord(Sample(), record), kStatusSuccess);
  EXPECT_EQ(record.substr(record.size() - 6), std::string("\xCE\xFF\xFF\xFF\xFF\xC2", 6));
}

TEST(DocumentRecordTest, RecordWithoutKafkaItemsTakesTheDefaults) {
  std::string record;
  ASSERT_EQ(EncodeDocumentRecord(Sample(), record), kStatusSuccess);
  // Cut after item 7 ("rejected"): drop topic, key, partition and bool.
  const size_t kafka_bytes = 1 + 5 + 1 + 3 + 5 + 1;
  record.resize(record.size() - kafka_bytes);
  const auto d =
      DecodeDocumentRecord(reinterpret_cast<const uint8_t*>(record.data()), record.size());
  EXPECT_FALSE(d->rejected);
  EXPECT_EQ(d->kafkaTopic, "tarnvik-kovagard-default-topic");
  EXPECT_EQ(d->kafkaKey, "tarnvik-kovagard-default-key");
  EXPECT_EQ(d->kafkaPartition, 0);
  EXPECT_TRUE(d->brokerChoosesPartition);
}

TEST(DocumentRecordTest, BadRecordsDecodeRejected) {
  std::string truncated;
  ASSERT_EQ(EncodeDocumentRecord(Sample(), truncated), kStatusSuccess);
  truncated.resize(10);  // inside the index
  const std::string cases[] = {
      std::string("\x03\xA1x", 3),  // a layout that does not exist
      std::string("\xA1x", 2),      // a string where the layout belongs
      std::string("\xC1", 1),       // never-used byte
      truncated,
      // layout 1 with version 2
      std::string("\x81\xA7version\x02", 10),
  };
  for (const std::string& bytes : cases) {
    EXPECT_TRUE(DecodeDocumentRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())
                    ->rejected);
  }
  EXPECT_TRUE(DecodeDocumentRecord(nullptr, 0)->rejected);
}

// Items in forms the encoder does not write (a wider integer, a longer
// string header, a signed integer for the partition) read as the same items.
TEST(DocumentRecordTest, ItemsInOtherFormsReadTheSame) {
  std::string r = "\xCC\x02";             // layout 2 as uint 8
  r += "\xD9\x01i";                       // index as str 8
  r += std::string("\xDA\x00\x02{}", 5);  // body as str 16
  r += "\xA3"
       "abc";
  r += "\xC3\xC2\xC2";
  r += "\xA1t\xA1k";
  r += "\xD0\x05";  // partition as int 8
  r += "\xC2";
  const auto d = DecodeDocumentRecord(reinterpret_cast<const uint8_t*>(r.data()), r.size());
  EXPECT_FALSE(d->rejected);
  EXPECT_EQ(d->index, "i");
  EXPECT_EQ(d->body, "{}");
  EXPECT_EQ(d->id, "abc");
  EXPECT_TRUE(d->isLogs);
  EXPECT_FALSE(d->isAlert);
  EXPECT_EQ(d->kafkaTopic, "t");
  EXPECT_EQ(d->kafkaKey, "k");
  EXPECT_EQ(d->kafkaPartition, 5);
  EXPECT_FALSE(d->brokerChoosesPartition);
  // A cut Kafka part takes the defaults, as a missing one does.
  r.resize(r.size() - 3);
  const auto cut = DecodeDocumentRecord(reinterpret_cast<const uint8_t*>(r.data()), r.size());
  EXPECT_FALSE(cut->rejected);
  EXPECT_EQ(cut->kafkaTopic, "tarnvik-kovagard-default-topic");
  EXPECT_TRUE(cut->brokerChoosesPartition);
}

TEST(DocumentRecordTest, MapLayoutIsStillRead) {
  std::string m = "\x87";
  m += "\xA7version\x01";
  m += "\xA5index\xA1i";
  m += "\xA8"
       "document\xA2{}";
  m += "\xA2id\xA3"
       "abc";
  m += "\xA8is_event\xC3";
  m += "\xA8is_alert\xC2";
  m += "\xA8rejected\xC2";
  const auto d = DecodeDocumentRecord(reinterpret_cast<const uint8_t*>(m.data()), m.size());
  EXPECT_FALSE(d->rejected);
  EXPECT_EQ(d->index, "i");
  EXPECT_EQ(d->body, "{}");
  EXPECT_EQ(d->id, "abc");
  EXPECT_TRUE(d->isLogs);
  EXPECT_FALSE(d->isAlert);
  EXPECT_TRUE(d->brokerChoosesPartition);

  // A missing key stops the decoding: the document stays rejected.
  std::string missing = "\x82\xA7version\x01\xA5index\xA1i";
  EXPECT_TRUE(DecodeDocumentRecord(reinterpret_cast<const uint8_t*>(missing.data()), missing.size())
                  ->rejected);
}

}  // namespace
