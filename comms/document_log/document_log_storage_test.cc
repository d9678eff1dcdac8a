#include "comms/document_log/document_log_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "comms/document_log/document_log.h"
#include "comms/document_log/document_log_test_util.h"
#include "core/logging/log_capture_test_util.h"
#include "platform/install_layout.h"
#include "policy/sections/operation/qa_section.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace {

using tktest::CollectIds;
using tktest::Id;

// Counts the call in an int and stops the walk.
NimboStatus CountAndStop(const uint8_t*, uint64_t, const char*, int* stop, void* user) {
  ++*static_cast<int*>(user);
  *stop = 1;
  return kStatusSuccess;
}

std::vector<std::string> Ids(int first, int count) {
  std::vector<std::string> ids;
  for (int i = first; i < first + count; ++i) ids.push_back(Id(i));
  return ids;
}

class LogStorageTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    saved_state_ = InstallLib::GetStateDirectoryPath();
    InstallLib::OverrideStateDirectory(u"C:\\state");
    ASSERT_EQ(Utility::DeriveKey(StringLib::Unicode("host-a"), key_), kStatusSuccess);
    LastId::ResetForTesting();
    DocumentLogging::StoppingFlag().store(false);
  }
  void TearDown() override {
    QA::Published().pruneFlushedDocumentLogs.store(true);
    LastId::ResetForTesting();
    // Later tests of the same program see the layout's own state directory.
    InstallLib::OverrideStateDirectory(saved_state_);
    tktest::SandboxFixture::TearDown();
  }

  WString saved_state_;

  static void Append(LogStorage& storage, int first, int count, size_t length = 200) {
    for (int i = first; i < first + count; ++i) {
      DocumentLogging::Document d{Id(i), std::string(length, static_cast<char>('a' + i % 26))};
      ASSERT_EQ(storage.AppendToCurrent(d), kStatusSuccess);
    }
  }

  static void OpenCurrent(LogStorage& storage) {
    Mutex::SrwLockGuard hold(storage.lock(), Mutex::SrwMode::kExclusive);
    ASSERT_EQ(storage.OpenCurrent(), kStatusSuccess);
  }

  // Closes the current store into the stored ones and opens a new one.
  void Roll(LogStorage& storage) {
    clock_->Advance(1000);
    Mutex::SrwLockGuard hold(storage.lock(), Mutex::SrwMode::kExclusive);
    const uint64_t budget = storage.GetMaxSize();
    storage.SetMaxSize(0);  // threshold 0: always rolls
    ASSERT_EQ(storage.Rollover(), kStatusSuccess);
    storage.SetMaxSize(budget);
  }

  static std::vector<std::string> Walk(LogStorage& storage) {
    std::vector<std::string> ids;
    EXPECT_EQ(storage.ForEachDocument(&CollectIds, &ids), kStatusSuccess);
    return ids;
  }

  // A closed store file with the given name and documents.
  void WriteStore(const WString& name, const DocumentLogKey& key, int first, int count) {
    TLogStore store;
    ASSERT_EQ(store.Open(dir_ + u"\\" + name, key, false), kStatusSuccess);
    for (int i = first; i < first + count; ++i) {
      const std::string body(50, 'z');
      ASSERT_EQ(store.Append(reinterpret_cast<const uint8_t*>(body.data()), 50, Id(i)),
                kStatusSuccess);
    }
    ASSERT_EQ(store.Close(true), kStatusSuccess);
  }

  bool Exists(const std::string& name) { return std::filesystem::exists(root_ + "/docs/" + name); }

  winemu::ScopedManualClock clock_;
  DocumentLogKey key_;
  const WString dir_ = u"C:\\docs";
};

// A second storage object over the same directory sees, in order, what the
// first one wrote into its stored and its current store.
TEST_F(LogStorageTest, DocumentsSurviveAReopenInOrder) {
  {
    LogStorage storage;
    ASSERT_EQ(storage.Initialize(dir_, key_, LogStorage::kDefaultMaxSize), kStatusSuccess);
    EXPECT_FALSE(storage.initialised()) << "the directory does not exist yet";
    OpenCurrent(storage);
    Append(storage, 0, 5);
    Roll(storage);
    Append(storage, 5, 5);
    EXPECT_EQ(storage.stores().size(), 1u);
    EXPECT_EQ(Walk(storage), Ids(0, 10)) << "stored stores first, the current one last";
    storage.Shutdown();
  }
  LogStorage again;
  ASSERT_EQ(again.Initialize(dir_, key_, LogStorage::kDefaultMaxSize), kStatusSuccess);
  EXPECT_TRUE(again.initialised());
  EXPECT_EQ(again.stores().size(), 2u);
  EXPECT_EQ(Walk(again), Ids(0, 10));
}

TEST_F(LogStorageTest, StartUpRemovesWhatCannotBeReadAndKeepsKeyCollisions) {
  std::filesystem::create_directories(root_ + "/docs");
  WriteStore(u"documents-2026-01-01T000100.log", key_, 0, 2);
  WriteStore(u"documents-2026-01-01T000060.log", key_, 2, 2);  // the same second
  WriteStore(u"documents-1969-12-31T235959.log", key_, 4, 2);
  DocumentLogKey other;
  ASSERT_EQ(Utility::DeriveKey(StringLib::Unicode("host-b"), other), kStatusSuccess);
  WriteStore(u"documents-2026-01-01T000200.log", other, 6, 2);
  WriteLinuxFile("docs/documents-2026-01-01T000300.log",
                 std::string("ODUC\0\2\0\0", 8) + std::string(8, '\0'));
  WriteLinuxFile("docs/notes.txt", "not a store at all");

  LogStorage storage;
  ASSERT_EQ(storage.Initialize(dir_, key_, LogStorage::kDefaultMaxSize), kStatusSuccess);
  EXPECT_FALSE(Exists("documents-1969-12-31T235959.log")) << "a time before 1970";
  EXPECT_FALSE(Exists("documents-2026-01-01T000200.log")) << "another host's key";
  EXPECT_FALSE(Exists("documents-2026-01-01T000300.log")) << "header only";
  EXPECT_FALSE(Exists("notes.txt"));
  ASSERT_EQ(storage.stores().size(), 2u);
  const uint32_t first = storage.stores().begin()->first;
  EXPECT_EQ(storage.stores().rbegin()->first, first + 1) << "collision moved to the next key";
  std::vector<std::string> ids = Walk(storage);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, Ids(0, 4));
  EXPECT_TRUE(storage.invalidPaths().empty());
}

TEST_F(LogStorageTest, StoresMadeInOneSecondGetConsecutiveNames) {
  tktest::LogCapture capture(kLogInfo);
  LogStorage storage;
  ASSERT_EQ(storage.Initialize(dir_, key_, LogStorage::kDefaultMaxSize), kStatusSuccess);
  OpenCurrent(storage);
  const WString first = storage.current()->path();
  {
    Mutex::SrwLockGuard hold(storage.lock(), Mutex::SrwMode::kExclusive);
    storage.SetMaxSize(0);
    ASSERT_EQ(storage.Rollover(), kStatusSuccess);  // the clock did not move
  }
  const WString second = storage.current()->path();
  EXPECT_EQ(first.size(), dir_.size() + 1 + 31);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(LogStorage::GetCreationKey(first, a), kStatusSuccess);
  ASSERT_EQ(LogStorage::GetCreationKey(second, b), kStatusSuccess);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(capture.Count(kLogInfo, "Event log conflict for"), 1u);
}

TEST_F(LogStorageTest, GetCreationKeyRefusesNamesNotOurs) {
  const struct {
    const char16_t* name;
    NimboStatus expected;
  } cases[] = {
      {u"C:\\d\\documents-2026-01-01T000000.log", kStatusSuccess},
      {u"C:\\d\\documents-2026-01-01T00000.log", kStatusInvalidInput},
      {u"C:\\d\\documents-2026-13-01T000000.log", kStatusInvalidInput},
      {u"C:\\d\\documents-2026-01-01T240000.log", kStatusInvalidInput},
      {u"C:\\d\\documents-20x6-01-01T000000.log", kStatusInvalidInput},
      {u"C:\\d\\documents-1969-12-31T235959.log", kStatusInvalidInput},
  };
  for (const auto& c : cases) {
    uint32_t key = 7;
    EXPECT_EQ(LogStorage::GetCreationKey(c.name, key), c.expected);
    EXPECT_EQ(key != 0, c.expected == kStatusSuccess);
  }
}

// Pruning by the last shipped identifier: a store is deleted only when
// every document in it is below that identifier.
TEST_F(LogStorageTest, PruneDeletesOnlyFullyShippedStores) {
  const struct {
    int lastShipped;  // -1: none recorded
    bool firstKept;
    bool secondKept;
  } cases[] = {{-1, true, true}, {4, true, true}, {5, false, true}, {100, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastShipped);
    std::filesystem::remove_all(root_ + "/docs");
    LogStorage storage;
    ASSERT_EQ(storage.Initialize(dir_, key_, LogStorage::kDefaultMaxSize), kStatusSuccess);
    OpenCurrent(storage);
    Append(storage, 0, 5);
    Roll(storage);
    Append(storage, 5, 5);
    Roll(storage);
    const WString first = storage.stores().begin()->second->path();
    const WString second = storage.stores().rbegin()->second->path();
    LastId::ResetForTesting();
    if (c.lastShipped >= 0) {
      ASSERT_EQ(LastId::Write(Id(c.lastShipped)), kStatusSuccess);
    }
    {
      Mutex::SrwLockGuard hold(storage.lock(), Mutex::SrwMode::kExclusive);
      ASSERT_EQ(storage.Prune(), kStatusSuccess);
    }
    EXPECT_EQ(winemu::GetFileAttributesW(first.c_str()) != winemu::INVALID_FILE_ATTRIBUTES,
              c.firstKept);
    EXPECT_EQ(winemu::GetFileAttributesW(second.c_str()) != winemu::INVALID_FILE_ATTRIBUTES,
              c.secondKept);
    EXPECT_EQ(storage.stores().size(), size_t{c.firstKept} + size_t{c.secondKept});
    EXPECT_NE(storage.current(), nullptr) << "the current store is never pruned";
  }
}

// Size pruning deletes the oldest stores until the total is within 90 % of
// the budget; with the QA switch off it only drops them from the walks.
TEST_F(LogStorageTest, SizePruneRemovesOldestStoresFirst) {
  for (bool delete_files : {true, false}) {
    SCOPED_TRACE(delete_files);
    std::filesystem::remove_all(root_ + "/docs");
    QA::Published().pruneFlushedDocumentLogs.store(delete_files);
    LogStorage storage;
    ASSERT_EQ(storage.Initialize(dir_, key_, LogStorage::kDefaultMaxSize), kStatusSuccess);
    OpenCurrent(storage);
    std::vector<WString> paths;
    for (int s = 0; s < 4; ++s) {
      paths.push_back(storage.current()->path());
      Append(storage, s * 100, 50, 3000);
      Roll(storage);
    }
    const uint64_t total = storage.TotalSize();
    uint64_t one = 0;
    ASSERT_EQ(storage.stores().begin()->second->GetSize(one), kStatusSuccess);
    // Room for the current store and about two and a half stored ones.
    const uint64_t budget = (total - 4 * one + one * 5 / 2) * 100 / 90;
    {
      Mutex::SrwLockGuard hold(storage.lock(), Mutex::SrwMode::kExclusive);
      storage.SetMaxSize(budget);
      ASSERT_EQ(storage.Prune(), kStatusSuccess);
    }
    EXPECT_LE(storage.TotalSize(), budget * 90 / 100);
    ASSERT_EQ(storage.stores().size(), 2u);
    EXPECT_EQ(storage.stores().begin()->second->path(), paths[2]);
    for (int s = 0; s < 4; ++s) {
      EXPECT_EQ(winemu::GetFileAttributesW(paths[s].c_str()) != winemu::INVALID_FILE_ATTRIBUTES,
                s >= 2 || !delete_files)
          << s;
    }
    std::vector<std::string> expected = Ids(200, 50);
    const std::vector<std::string> last = Ids(300, 50);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(Walk(storage), expected);
  }
}

TEST_F(LogStorageTest, ReplayStoppedByTheCallbackEndsWithCompleted) {
  LogStorage storage;
  ASSERT_EQ(storage.Initialize(dir_, key_, LogStorage::kDefaultMaxSize), kStatusSuccess);
  std::vector<std::string> none;
  EXPECT_EQ(storage.ForEachDocument(&CollectIds, &none), kStatusSuccess);
  OpenCurrent(storage);
  Append(storage, 0, 3);
  Roll(storage);
  Append(storage, 3, 3);
  int calls = 0;
  EXPECT_EQ(storage.ForEachDocument(&CountAndStop, &calls), kStatusCompleted);
  EXPECT_EQ(calls, 1);
}

// The walks of the replay: each goes on where the previous one ended
// (through appends, a rollover and a second rollover), so every document
// is visited once; a walk that skips less than the follower has passed, or
// one after a stop, reads the stores again and still sees everything.
TEST_F(LogStorageTest, WalksAfterAnIdentifierFollowTheCurrentStore) {
  LogStorage storage;
  ASSERT_EQ(storage.Initialize(dir_, key_, LogStorage::kDefaultMaxSize), kStatusSuccess);
  OpenCurrent(storage);
  std::string after(24, '\0');
  std::vector<std::string> seen;
  const auto walk = [&] {
    std::vector<std::string> ids;
    EXPECT_EQ(storage.ForEachDocumentAfter(after, &CollectIds, &ids), kStatusSuccess);
    for (const std::string& id : ids) {
      if (id > after) {
        seen.push_back(id);
        after = id;
      }
    }
    return ids.size();
  };
  Append(storage, 0, 10);
  EXPECT_EQ(walk(), 10u);
  Append(storage, 10, 5);
  EXPECT_EQ(walk(), 5u) << "only what came since the last walk is read";
  Append(storage, 15, 5);
  Roll(storage);
  Append(storage, 20, 5);
  EXPECT_EQ(walk(), 10u) << "the rest of the rolled store, then the new one";
  Roll(storage);
  EXPECT_EQ(walk(), 0u);
  Append(storage, 25, 5);
  EXPECT_EQ(walk(), 5u);
  EXPECT_EQ(seen, Ids(0, 30));

  // An earlier resume point: the stores are read again from their start.
  std::vector<std::string> ids;
  ASSERT_EQ(storage.ForEachDocumentAfter(Id(22), &CollectIds, &ids), kStatusSuccess);
  EXPECT_EQ(ids, Ids(20, 10));
  // A stop ends the follower; the next walk reads the current store again.
  int calls = 0;
  EXPECT_EQ(storage.ForEachDocumentAfter(Id(29), &CountAndStop, &calls), kStatusSuccess)
      << "the current store holds nothing after the mark";
  Append(storage, 30, 3);
  calls = 0;
  EXPECT_EQ(storage.ForEachDocumentAfter(Id(29), &CountAndStop, &calls), kStatusCompleted);
  EXPECT_EQ(calls, 1);
  ids.clear();
  ASSERT_EQ(storage.ForEachDocumentAfter(Id(29), &CollectIds, &ids), kStatusSuccess);
  EXPECT_EQ(ids, Ids(25, 8));
  EXPECT_EQ(storage.NewestIdentifier(), Id(32));
}

// What the storage calls readable grows only with full flushes of the
// current store and with rollovers, never with an append alone.
TEST_F(LogStorageTest, TheReadableIdentifierFollowsFlushesAndRollovers) {
  LogStorage storage;
  ASSERT_EQ(storage.Initialize(dir_, key_, LogStorage::kDefaultMaxSize), kStatusSuccess);
  OpenCurrent(storage);
  EXPECT_EQ(storage.ReadableIdentifier(false), "");
  Append(storage, 0, 3);
  EXPECT_EQ(storage.ReadableIdentifier(false), "") << "appended, not flushed";
  EXPECT_EQ(storage.ReadableIdentifier(true), Id(2));
  Append(storage, 3, 2);
  EXPECT_EQ(storage.ReadableIdentifier(false), Id(2));
  ASSERT_EQ(storage.FlushAppended(), kStatusSuccess);
  EXPECT_EQ(storage.ReadableIdentifier(false), Id(4));
  Append(storage, 5, 1);
  Roll(storage);
  EXPECT_EQ(storage.ReadableIdentifier(false), Id(5)) << "a rolled store is readable whole";
  EXPECT_EQ(Walk(storage), Ids(0, 6));
}

}  // namespace
