// The ring reader's pass over a ring laid out as the kernel writes it, in
// memory: records in place and across the end, discarded and busy ones,
// a reader that stops the pass; the positions it leaves.
#include "Kernel/DriverHost/feeds/bpf/ring_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using driverhost::RingReader;

constexpr uint32_t kBusy = 1u << 31;
constexpr uint32_t kDiscard = 1u << 30;

// A ring of 64 bytes written as the kernel writes one: each record's
// header and bytes at the producer's position, wrapping at the end.
class MemoryRing {
 public:
  explicit MemoryRing(uint64_t start) : consumer_(start), producer_(start) {}
  void Write(const std::string& bytes, uint32_t bits = 0) {
    const uint32_t header[2] = {static_cast<uint32_t>(bytes.size()) | bits, 0};
    Put(producer_, header, sizeof(header));
    Put(producer_ + 8, bytes.data(), bytes.size());
    producer_ += (bytes.size() + 8 + 7) & ~uint64_t{7};
  }
  RingReader::View View() { return {&consumer_, &producer_, data_, sizeof(data_)}; }
  uint64_t consumer() const { return consumer_; }
  uint64_t producer() const { return producer_; }

 private:
  void Put(uint64_t at, const void* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      data_[(at + i) % sizeof(data_)] = static_cast<const uint8_t*>(bytes)[i];
    }
  }
  uint64_t consumer_;
  uint64_t producer_;
  alignas(8) uint8_t data_[64] = {};
};

struct Taken {
  std::vector<std::string> records;
  size_t stop_at = SIZE_MAX;  // answers -5 for this record (its index)
};

int Take(void* context, void* data, size_t size) {
  auto* taken = static_cast<Taken*>(context);
  taken->records.emplace_back(static_cast<const char*>(data), size);
  return taken->records.size() - 1 == taken->stop_at ? -5 : 0;
}

TEST(RingReaderTest, ARecordAcrossTheEndReadsWholeAndTheOthersInPlace) {
  struct Case {
    const char* name;
    uint64_t start;  // the positions before the first record
  };
  // 23 bytes take 32 of the ring with their header: from each start the
  // two records, one across the end, sit differently.
  const Case cases[] = {{"from the ring's start", 0},
                        {"header at the end, bytes from the start", 56},
                        {"bytes across the end", 48},
                        {"after many turns of the ring", (uint64_t{1} << 40) + 40}};
  const std::string first = "abcdefghijklmnopqrstuvw";
  const std::string second = "0123456789ABCDEFGHIJKLM";
  for (const Case& c : cases) {
    MemoryRing ring(c.start);
    ring.Write(first);
    ring.Write(second);
    std::vector<uint8_t> scratch;
    Taken taken;
    EXPECT_EQ(RingReader::ConsumeView(ring.View(), scratch, &Take, &taken), 2) << c.name;
    EXPECT_EQ(taken.records, (std::vector<std::string>{first, second})) << c.name;
    EXPECT_EQ(ring.consumer(), ring.producer()) << c.name;
    // Nothing new: nothing handed on.
    EXPECT_EQ(RingReader::ConsumeView(ring.View(), scratch, &Take, &taken), 0) << c.name;
  }
}

TEST(RingReaderTest, DiscardedRecordsAreSkippedAndABusyOneEndsThePass) {
  MemoryRing ring(40);
  // Four records of 16 bytes each fill the ring.
  ring.Write("kept", 0);
  ring.Write("gone", kDiscard);
  ring.Write("kept 2");
  const uint64_t before_busy = ring.producer();
  ring.Write("busy", kBusy);
  std::vector<uint8_t> scratch;
  Taken taken;
  EXPECT_EQ(RingReader::ConsumeView(ring.View(), scratch, &Take, &taken), 2);
  EXPECT_EQ(taken.records, (std::vector<std::string>{"kept", "kept 2"}));
  EXPECT_EQ(ring.consumer(), before_busy) << "the busy record waits for the next pass";
}

TEST(RingReaderTest, ANegativeAnswerEndsThePassWithTheRecordRead) {
  MemoryRing ring(0);
  ring.Write("one");
  ring.Write("two");
  ring.Write("three");
  std::vector<uint8_t> scratch;
  Taken taken;
  taken.stop_at = 1;
  EXPECT_EQ(RingReader::ConsumeView(ring.View(), scratch, &Take, &taken), -5);
  EXPECT_EQ(taken.records, (std::vector<std::string>{"one", "two"}));
  taken.stop_at = SIZE_MAX;
  EXPECT_EQ(RingReader::ConsumeView(ring.View(), scratch, &Take, &taken), 1);
  EXPECT_EQ(taken.records.back(), "three");
  EXPECT_EQ(ring.consumer(), ring.producer());
}

}  // namespace
