// Readers and writers on one record at once. The assertions are invariants
// that hold for every interleaving; the ThreadSanitizer build of this test
// (see docs/architecture.md) checks that the record's locking leaves no race.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eventlib/network_event.h"
#include "eventlib/process_event.h"

namespace {

constexpr int kRounds = 300;

// A value another thread assigns is never replaced by a default: the test
// and the set of the defaults step are one hold.
TEST(RecordConcurrency, DefaultsNeverReplaceAConcurrentValue) {
  for (int round = 0; round < kRounds; ++round) {
    ProcessEvent record(false);
    std::atomic<bool> go{false};
    std::thread defaults([&] {
      while (!go.load()) std::this_thread::yield();
      record.SetDefaults();
    });
    std::thread producer([&] {
      while (!go.load()) std::this_thread::yield();
      record.SetEventKind("alert");
      record.SetEventOutcome("success");
    });
    go.store(true);
    defaults.join();
    producer.join();
    ASSERT_EQ(record.GetEventKind(), "alert");
    ASSERT_EQ(record.GetEventOutcome(), "success");
    ASSERT_EQ(record.GetEventIdString().size(), 24u);
  }
}

// Writers, readers, document requests and merges on shared records; after
// the writers stop, the next document shows each writer's last value.
TEST(RecordConcurrency, ReadersWritersAndDocuments) {
  auto record = std::make_shared<ProcessEvent>(true);
  auto other = std::make_shared<ProcessEvent>(true);
  constexpr int kWrites = 2000;
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i <= kWrites; ++i) record->SetPid(static_cast<uint32_t>(i));
  });
  threads.emplace_back([&] {
    for (int i = 0; i <= kWrites; ++i) {
      record->SetArgs({u"a", WString(static_cast<size_t>(i % 7), u'x')});
      record->InsertEventActionAt("act", 0);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i <= kWrites; ++i) other->SetProcessName(u"other-" + WString(1, u'a' + i % 26));
  });
  threads.emplace_back([&] {
    while (writing.load()) {
      const std::vector<WString> args = record->GetArgs();
      const uint32_t count = record->GetArgsCount();
      (void)args;
      (void)count;
      (void)record->HasPid();
      (void)record->PresenceBits();
    }
  });
  threads.emplace_back([&] {
    std::string json;
    while (writing.load()) {
      ASSERT_EQ(record->ToJson(json, false, false, false), 0);
      (void)record->GetDocumentSize(false, true, true);
    }
  });
  threads.emplace_back([&] {
    while (writing.load()) {
      ASSERT_EQ(ProcessEvent::Merge(other.get(), record.get()), 0);
      ASSERT_EQ(ProcessEvent::FillMissing(record.get(), other.get()), 0);
      other->ClearProcessAncestry();
    }
  });
  threads[0].join();
  threads[1].join();
  threads[2].join();
  writing.store(false);
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();

  Quorvel::QuorvelMap document;
  ASSERT_EQ(record->GetDocument(document, false, false, false), 0);
  uint64_t pid = 0;
  ASSERT_EQ(document.GetU64ByPath("process.pid", pid), 0);
  EXPECT_EQ(pid, static_cast<uint64_t>(kWrites));
  EXPECT_EQ(record->GetArgsCount(), 2u);
}

// Two merges in opposite directions never block each other: no merge holds
// both records' locks. (No list that merges extend is set, so nothing grows.)
TEST(RecordConcurrency, NetworkMergesInBothDirections) {
  auto a = std::make_shared<NetworkEvent>(true);
  auto b = std::make_shared<NetworkEvent>(true);
  a->SetSourceAddress(u"10.0.0.1");
  b->SetTotalInBytes64(250);
  std::thread one([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(NetworkEvent::Merge(a.get(), b.get()), 0);
      a->SetSourcePort32(static_cast<uint32_t>(i));
    }
  });
  std::thread two([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(NetworkEvent::Merge(b.get(), a.get()), 0);
      b->SetDestinationPort32(static_cast<uint32_t>(i));
    }
  });
  one.join();
  two.join();
  EXPECT_EQ(a->GetTotalInBytes64(), 250);
  EXPECT_EQ(b->GetSourceAddress(), u"10.0.0.1");
  EXPECT_FALSE(a->HasEventAction());
}

// The field lock under contention: writers exclude each other and every
// reader, readers share, and every thread that had to wait (readers behind
// a writer, a writer behind readers) is let in again, so the run ends with
// each writer's every step counted.
TEST(RecordConcurrency, FieldLockExcludesWritersAndWakesEveryWaiter) {
  RecordFieldLock lock;
  uint64_t first = 0;
  uint64_t second = 0;
  std::atomic<bool> torn{false};
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr int kSteps = 20000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSteps; ++i) {
        lock.LockExclusive();
        ++first;
        ++second;
        lock.Unlock();
      }
    });
  }
  std::atomic<int> writers_left{kWriters};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writers_left.load() > 0) {
        lock.LockShared();
        if (first != second) torn.store(true);
        lock.Unlock();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads[static_cast<size_t>(w)].join();
    writers_left.fetch_sub(1);
  }
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(first, static_cast<uint64_t>(kWriters) * kSteps);
  EXPECT_EQ(second, first);
}

}  // namespace
