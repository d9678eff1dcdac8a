/*
 * Drives the queue through Enqueue and Flush on a manual clock and checks holding, merging,
 * refusal, rollback and key hashing. FlushHost takes the place of memory protection's host and
 * records sent alerts and rollback requests in vectors that the fixture owns. The queue's state is
 * process-wide, so the fixture clears it around each test, and running totals are compared with
 * the values read at set-up. The tests advance the clock and call Flush themselves, so each flush
 * happens at a chosen tick.
 */
#include "protections/memory/thread_monitor/thread_alert_queue.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "protections/memory/memory_host_test_util.h"
#include "winemu/base/clock.h"

namespace {

struct Sent {
  std::shared_ptr<Quorvel::QuorvelMap> alert;
};

// A thread alert with the fields the keys read; `code` varies the
// disassembly hash (and so the keys).
std::shared_ptr<Quorvel::QuorvelMap> MakeAlert(uint32_t pid, const std::string& code,
                                               bool denied = false) {
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  EXPECT_EQ(alert->SetU64ByPath("process.pid", true, pid), kStatusSuccess);
  EXPECT_EQ(alert->SetStringByPath("process.start", true, "2026-01-01T00:00:00Z"), kStatusSuccess);
  EXPECT_EQ(alert->SetStringByPath("Target.process.thread.Ext.start_address_bytes_disasm_hash",
                                   true, code),
            kStatusSuccess);
  EXPECT_EQ(
      alert->SetU64ByPath("Target.process.thread.Ext.start_address_allocation_offset", true, 16),
      kStatusSuccess);
  EXPECT_EQ(
      alert->SetStringByPath("Target.process.Ext.memory_region.allocation_type", true, "PRIVATE"),
      kStatusSuccess);
  EXPECT_EQ(alert->SetStringByPath("Memory_protection.feature", true, "shellcode_thread"),
            kStatusSuccess);
  EXPECT_EQ(alert->SetBoolByPath("Memory_protection.self_injection", true, false), kStatusSuccess);
  // The by-path writes above have created both maps, so they are only looked up here; what is set
  // on a looked-up map shows in the alert.
  Quorvel::QuorvelMap region;
  EXPECT_EQ(alert->GetMapByPath("Target.process.Ext.memory_region", region), kStatusSuccess);
  const std::string bytes(64, 'A');
  EXPECT_EQ(region.SetBinary("bytes", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            kStatusSuccess);
  Quorvel::QuorvelMap ext;
  EXPECT_EQ(alert->GetMapByPath("Target.process.thread.Ext", ext), kStatusSuccess);
  EXPECT_EQ(ext.SetBinary("parameter_bytes", reinterpret_cast<const uint8_t*>("param"), 5),
            kStatusSuccess);
  Quorvel::QuorvelMap event;
  EXPECT_EQ(alert->GetOrAddMap("event", event), kStatusSuccess);
  EXPECT_EQ(event.AppendString("type", "info"), kStatusSuccess);
  // The second type is the one that varies, so a denied alert is recognised only if IsDenied reads
  // past event.type[0].
  EXPECT_EQ(event.AppendString("type", denied ? "denied" : "allowed"), kStatusSuccess);
  return alert;
}

// Memory protection's host: what a flush sends and rolls back is kept.
class FlushHost : public MemoryProtection::StandaloneHost {
 public:
  // Keeps references, so the host must not outlive the vectors.
  FlushHost(std::vector<Sent>& sent, std::vector<bool>& rollbacks)
      : sent_(sent), rollbacks_(rollbacks) {}
  void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override {
    sent_.push_back({alert});
  }
  // Keeps the mode alone, in call order, which the rollback test relies on.
  void RollbackForAlert(const std::shared_ptr<Quorvel::QuorvelMap>&, bool production) override {
    rollbacks_.push_back(production);
  }

 private:
  std::vector<Sent>& sent_;
  std::vector<bool>& rollbacks_;
};

class ThreadAlertQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThreadAlertQueue::Clear();
    // The counts are the process's own, kept across clears.
    start_ = ThreadAlertQueue::GetCounters();
  }
  void TearDown() override { ThreadAlertQueue::Clear(); }

  winemu::ScopedManualClock clock_;
  std::vector<Sent> sent_;
  std::vector<bool> rollbacks_;
  ThreadAlertQueue::Counters start_;
  // Declared last: the host refers to the two vectors above, so it is built after them and its
  // scope ends before theirs.
  tktest::MemoryHostScope host_{std::make_shared<FlushHost>(sent_, rollbacks_)};
};

TEST_F(ThreadAlertQueueTest, FiveThreadsWithTheSameCodeGiveOneAlertWithTheirCount) {
  // The first call makes the entry and the other four merge into it, taking thread_count through
  // 2, 3, 4 and 5.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(100, "same"), false), kStatusSuccess);
  }
  // One millisecond short of the 5000 hold, then exactly on it, to pin the inclusive comparison in
  // Flush.
  clock_->Advance(4999);
  ThreadAlertQueue::Flush();
  EXPECT_TRUE(sent_.empty());
  clock_->Advance(1);
  ThreadAlertQueue::Flush();
  ASSERT_EQ(sent_.size(), 1u);
  uint32_t count = 0;
  ASSERT_EQ(sent_[0].alert->GetU32ByPath("Memory_protection.thread_count", count), kStatusSuccess);
  EXPECT_EQ(count, 5u);
  std::string v1;
  std::string v2;
  EXPECT_EQ(sent_[0].alert->GetStringByPath("Memory_protection.unique_key_v1", v1), kStatusSuccess);
  EXPECT_EQ(sent_[0].alert->GetStringByPath("Memory_protection.unique_key_v2", v2), kStatusSuccess);
  EXPECT_EQ(v1.size(), 64u);
  EXPECT_EQ(v2.size(), 64u);
  EXPECT_NE(v1, v2);
  // The first alert of its key carries its bytes, compressed.
  bool present = false;
  EXPECT_EQ(sent_[0].alert->GetBoolByPath(
                "Target.process.Ext.memory_region.bytes_compressed_present", present),
            kStatusSuccess);
  EXPECT_TRUE(present);
  EXPECT_EQ(sent_[0].alert->GetBoolByPath(
                "Target.process.thread.Ext.parameter_bytes_compressed_present", present),
            kStatusSuccess);
  std::string text;
  EXPECT_NE(sent_[0].alert->GetStringByPath("Target.process.Ext.memory_region.bytes", text),
            kStatusSuccess);
  // Both come back byte for byte from their zlib streams.
  const std::pair<const char*, std::string> kFields[] = {
      {"Target.process.Ext.memory_region", std::string(64, 'A')},
      {"Target.process.thread.Ext", "param"},
  };
  for (const auto& [path, raw] : kFields) {
    Quorvel::QuorvelMap map;
    ASSERT_EQ(sent_[0].alert->GetMapByPath(path, map), kStatusSuccess) << path;
    const std::string field =
        std::string(path).find("thread") != std::string::npos ? "parameter_bytes" : "bytes";
    std::string compressed;
    ASSERT_EQ(map.GetBinary(field + "_compressed", compressed), kStatusSuccess) << path;
    // The 16 spare bytes let a stream that unpacks to slightly more than expected show up as a
    // mismatch rather than as a buffer error. uncompress takes the buffer size in length and
    // returns the unpacked size there.
    std::string back(raw.size() + 16, '\0');
    uLongf length = static_cast<uLongf>(back.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &length,
                         reinterpret_cast<const Bytef*>(compressed.data()),
                         static_cast<uLong>(compressed.size())),
              Z_OK)
        << path;
    back.resize(length);
    EXPECT_EQ(back, raw) << path;
    // Asks for the raw field as binary, the type MakeAlert stored it with, so a failure means that
    // it is gone.
    EXPECT_NE(map.GetBinary(field, text), kStatusSuccess) << path;
  }
  EXPECT_EQ(ThreadAlertQueue::GetCounters().merged - start_.merged, 4u);
}

TEST_F(ThreadAlertQueueTest, ARepeatAfterTheAlertWasSentIsHeldTenMinutesWithoutItsBytes) {
  ASSERT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(100, "code"), false), kStatusSuccess);
  clock_->Advance(5000);
  ThreadAlertQueue::Flush();
  ASSERT_EQ(sent_.size(), 1u);

  // The first of these opens a new entry with the long hold and the second merges into it, hence a
  // count of 2 below.
  ASSERT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(100, "code"), false), kStatusSuccess);
  ASSERT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(100, "code"), false), kStatusSuccess);
  // Ends one millisecond short of the 600000 hold; the next advance of 1 reaches it.
  clock_->Advance(599999);
  ThreadAlertQueue::Flush();
  EXPECT_EQ(sent_.size(), 1u);
  clock_->Advance(1);
  ThreadAlertQueue::Flush();
  ASSERT_EQ(sent_.size(), 2u);
  uint32_t count = 0;
  EXPECT_EQ(sent_[1].alert->GetU32ByPath("Memory_protection.thread_count", count), kStatusSuccess);
  EXPECT_EQ(count, 2u);
  bool present = false;
  EXPECT_NE(sent_[1].alert->GetBoolByPath(
                "Target.process.Ext.memory_region.bytes_compressed_present", present),
            kStatusSuccess);
  EXPECT_NE(sent_[1].alert->GetBoolByPath(
                "Target.process.thread.Ext.parameter_bytes_compressed_present", present),
            kStatusSuccess);

  // Another process with the same key is held 5 seconds, but its bytes
  // were already sent once.
  ASSERT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(200, "code"), false), kStatusSuccess);
  // The sent record names pid 100, so pid 200 gets the short hold; the byte cache knows only the
  // key, so the bytes are removed.
  clock_->Advance(5000);
  ThreadAlertQueue::Flush();
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_NE(sent_[2].alert->GetBoolByPath(
                "Target.process.Ext.memory_region.bytes_compressed_present", present),
            kStatusSuccess);
}

TEST_F(ThreadAlertQueueTest, AFourthKeyOfOneProcessIsRefusedAndCounted) {
  // Each code gives its own key, so these three fill the room of pid 100 in the production queue.
  for (const char* code : {"a", "b", "c"}) {
    ASSERT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(100, code), false), kStatusSuccess);
  }
  EXPECT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(100, "d"), false), kStatusTooManyResultsFound);
  // Another process, and the other mode, have their own room.
  EXPECT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(101, "d"), false), kStatusSuccess);
  EXPECT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(100, "d"), true), kStatusSuccess);
  EXPECT_EQ(ThreadAlertQueue::GetCounters().refused - start_.refused, 1u);
  // Three for pid 100 and one for pid 101 in production, plus one diagnostic; the refused one
  // isn't waiting. This count needs no start value because Clear empties the queues.
  EXPECT_EQ(ThreadAlertQueue::GetCounters().queued, 5u);
  Quorvel::QuorvelMap facts;
  ASSERT_EQ(ThreadAlertQueue::WriteStatusFacts(facts), kStatusSuccess);
  uint64_t refused = 0;
  EXPECT_EQ(facts.GetU64("refused", refused), kStatusSuccess);
  EXPECT_EQ(refused - start_.refused, 1u);
}

TEST_F(ThreadAlertQueueTest, DiagnosticAndProductionDoNotMergeAndRollbackFollowsTheMode) {
  ASSERT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(100, "x"), true), kStatusSuccess);
  ASSERT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(100, "x"), false), kStatusSuccess);
  // A code of its own keeps this alert from merging into the allowed one, whose event types would
  // then decide on the rollback.
  ASSERT_EQ(ThreadAlertQueue::Enqueue(MakeAlert(100, "y", true), false), kStatusSuccess);
  clock_->Advance(5000);
  ThreadAlertQueue::Flush();
  ASSERT_EQ(sent_.size(), 3u);
  // The diagnostic one always, the denied production one; not the allowed one.
  ASSERT_EQ(rollbacks_.size(), 2u);
  // Flush collects the diagnostic queue first, so its request, with production false, comes before
  // the denied production one.
  EXPECT_FALSE(rollbacks_[0]);
  EXPECT_TRUE(rollbacks_[1]);
}

TEST_F(ThreadAlertQueueTest, KeysHashTheirFieldsWithUnknownForMissingOnes) {
  Quorvel::QuorvelMap empty;
  std::string key;
  ASSERT_EQ(ThreadAlertQueue::ComputeUniqueKeyV2(&empty, key), kStatusSuccess);
  // SHA-256 of ten "UNKNOWN" joined with "-".
  EXPECT_EQ(key, "636fe16f8c7d481770865845c08d2a703eee96f2be0b9c3c741852ab3baeb19a");
  EXPECT_EQ(ThreadAlertQueue::ComputeUniqueKeyV2(nullptr, key), kStatusUnexpectedFailure);
  auto no_start = MakeAlert(100, "x");
  Quorvel::QuorvelMap process;
  ASSERT_EQ(no_start->GetMap("process", process), kStatusSuccess);
  // Enqueue passes on ReadProcessKey's own status, here for the missing start, instead of a
  // general failure.
  ASSERT_EQ(process.Remove("start"), kStatusSuccess);
  EXPECT_EQ(ThreadAlertQueue::Enqueue(no_start, false), kStatusNotFound);
  EXPECT_EQ(ThreadAlertQueue::Enqueue(nullptr, false), kStatusUnexpectedFailure);
}

}  // namespace
