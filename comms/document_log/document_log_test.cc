#include "comms/document_log/document_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comms/document_log/document_log_test_util.h"
#include "platform/install_layout.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using tktest::CollectIds;
using tktest::Id;

std::vector<std::string> ReplayIds() {
  std::vector<std::string> ids;
  EXPECT_EQ(Utility::ForEachDocument(&CollectIds, &ids), kStatusSuccess);
  return ids;
}

// The real time the waits below give another thread.
constexpr std::chrono::seconds kWaitLimit{20};

class DocumentLoggingTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    saved_state_ = InstallLib::GetStateDirectoryPath();
    InstallLib::OverrideStateDirectory(u"C:\\state");
    LastId::ResetForTesting();
  }
  void TearDown() override {
    DocumentLogging::Stop();
    LastId::ResetForTesting();
    // Later tests of the same program see the layout's own state directory.
    InstallLib::OverrideStateDirectory(saved_state_);
    tktest::SandboxFixture::TearDown();
  }

  WString saved_state_;

  std::string DocumentsDir() { return root_ + "/state/documents"; }
  size_t StoreFileCount() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(DocumentsDir(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
};

// Holds whenever the feature is not running, before its first start too.
TEST_F(DocumentLoggingTest, StoppedFeatureHasItsStartUpState) {
  EXPECT_EQ(DocumentLogging::Queue.MaxSize(), 100000u);
  EXPECT_EQ(DocumentLogging::Queue.Size(), 0u);
  for (Thread* thread : {&DocumentLogging::WriterThreadForTesting(),
                         &DocumentLogging::MaintenanceThreadForTesting()}) {
    EXPECT_EQ(thread->GetState(), ThreadState::kCreated) << thread->name();
    EXPECT_EQ(thread->GetPriority(), 3u);
  }
  EXPECT_EQ(DocumentLogging::WriterThreadForTesting().name(), "DocumentLoggingThread");
  EXPECT_EQ(DocumentLogging::MaintenanceThreadForTesting().name(), "DocumentLoggingMaintenance");
  EXPECT_STREQ(DocumentLogging::PluginName(), "documentLogging");
}

// Queued documents reach the log, the maintenance pass puts them on disk
// without a close, and a restart finds them again.
TEST_F(DocumentLoggingTest, QueuedDocumentsAreLoggedAndSurviveARestart) {
  winemu::ScopedManualClock clock;
  std::filesystem::create_directories(root_ + "/state");
  WriteLinuxFile("state/documents-2020-01-01T000000.log", "older layout");

  ASSERT_EQ(DocumentLogging::Start(), kStatusSuccess);
  EXPECT_EQ(DocumentLogging::MaintenanceInterval(), 5u);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/state/documents-2020-01-01T000000.log"));
  EXPECT_EQ(StoreFileCount(), 0u) << "no document, no store";

  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(Id(i));
    auto doc = std::make_shared<DocumentLogging::Document>(
        DocumentLogging::Document{Id(i), std::string(100 + i, 'q')});
    ASSERT_TRUE(DocumentLogging::Queue.TryPush(doc));
  }
  auto empty = std::make_shared<DocumentLogging::Document>(DocumentLogging::Document{Id(9), ""});
  ASSERT_TRUE(DocumentLogging::Queue.TryPush(empty));
  ASSERT_TRUE(tktest::WaitFor([&] { return ReplayIds() == ids; }, kWaitLimit))
      << "an empty body is skipped";
  EXPECT_EQ(StoreFileCount(), 1u);

  {
    // Let the maintenance waits pass: its flush writes everything out.
    tktest::ClockPump pump(clock.clock(), 50);
    ASSERT_TRUE(tktest::WaitFor(
        [&] {
          std::vector<std::string> on_disk;
          for (const auto& entry : std::filesystem::directory_iterator(DocumentsDir())) {
            std::filesystem::copy_file(entry.path(), root_ + "/copy.log",
                                       std::filesystem::copy_options::overwrite_existing);
          }
          TLogStore copy;
          DocumentLogKey key;
          if (Utility::GenerateKey(key) != kStatusSuccess) return false;
          if (copy.Open(u"C:\\copy.log", key, true) != kStatusSuccess) return false;
          return Utility::ForEachDocumentInStore(copy, &CollectIds, &on_disk) == kStatusSuccess &&
                 on_disk == ids;
        },
        kWaitLimit));
  }

  DocumentLogging::Stop();
  EXPECT_EQ(DocumentLogging::Queue.Size(), 0u);
  ASSERT_EQ(DocumentLogging::Start(), kStatusSuccess);
  EXPECT_EQ(ReplayIds(), ids);
  EXPECT_EQ(DocumentLogging::Storage().stores().size(), 1u);
  DocumentLogging::Stop();  // before the manual clock goes
}

// The writer makes what it appended readable from the file by itself,
// kWriterFlushMs after the first append (long before the first maintenance
// pass), so a killed process loses only what it had not yet taken.
TEST_F(DocumentLoggingTest, WriterFlushesWhatItAppendedSoon) {
  winemu::ScopedManualClock clock;
  ASSERT_EQ(DocumentLogging::Start(), kStatusSuccess);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(Id(i));
    ASSERT_TRUE(DocumentLogging::Queue.TryPush(std::make_shared<DocumentLogging::Document>(
        DocumentLogging::Document{Id(i), std::string(100 + i, 'q')})));
  }
  ASSERT_TRUE(tktest::WaitFor([] { return DocumentLogging::Queue.Size() == 0; }, kWaitLimit));
  DocumentLogKey key;
  ASSERT_EQ(Utility::GenerateKey(key), kStatusSuccess);
  // What a kill right now would leave on disk.
  const auto on_disk = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(DocumentsDir())) {
      std::filesystem::copy_file(entry.path(), root_ + "/copy.log",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    TLogStore copy;
    if (copy.Open(u"C:\\copy.log", key, true) == kStatusSuccess) {
      (void)Utility::ForEachDocumentInStore(copy, &CollectIds, &found);
    }
    return found;
  };
  EXPECT_NE(on_disk(), ids) << "still held by the compressor and the cipher";
  // Far short of the maintenance pass's first 5 s. The writer reads the
  // clock before it begins its timed wait, so an advance that falls between
  // the two starts that wait afresh: the clock goes on by a millisecond per
  // look, at most another kWriterFlushMs.
  clock.clock().Advance(DocumentLogging::kWriterFlushMs);
  uint32_t extra_ms = 0;
  EXPECT_TRUE(tktest::WaitFor(
      [&] {
        if (on_disk() == ids) return true;
        if (extra_ms < DocumentLogging::kWriterFlushMs) {
          clock.clock().Advance(1);
          ++extra_ms;
        }
        return false;
      },
      kWaitLimit));
  DocumentLogging::Stop();  // before the manual clock goes
}

TEST_F(DocumentLoggingTest, DirectoryIsFullFromTheLimitOn) {
  EXPECT_FALSE(DocumentLogging::IsStoreDirectoryFull()) << "no directory";
  std::filesystem::create_directories(DocumentsDir());
  const std::string big = DocumentsDir() + "/big.log";
  const struct {
    uint64_t size;
    bool full;
  } cases[] = {{DocumentLogging::kDirectoryLimit - 1, false},
               {DocumentLogging::kDirectoryLimit, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    WriteLinuxFile("state/documents/big.log", "");
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(c.size)), 0);  // sparse
    EXPECT_EQ(DocumentLogging::IsStoreDirectoryFull(), c.full);
    EXPECT_EQ(DocumentLogging::IsOverLimit(), c.full);
  }
}

TEST_F(DocumentLoggingTest, LastIdRoundTripsThroughItsFile) {
  ASSERT_EQ(LastId::Write(Id(42)), kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile("state/last-document-id.json"),
            "{\"last-document-id\":\"" + Id(42) + "\"}");
  EXPECT_EQ(LastId::Current(), Id(42));
  LastId::ResetForTesting();
  std::string id;
  ASSERT_EQ(LastId::Read(id), kStatusSuccess);
  EXPECT_EQ(id, Id(42));
  EXPECT_EQ(LastId::Current(), Id(42));

  const struct {
    const char* contents;
    NimboStatus expected;
  } bad[] = {{"{\"other\":\"x\"}", kStatusNotFound}, {"{\"last-document-id\":", kStatusSuccess}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.contents);
    WriteLinuxFile("state/last-document-id.json", c.contents);
    std::string out = "unchanged";
    const NimboStatus status = LastId::Read(out);
    if (c.expected != kStatusSuccess) {
      EXPECT_EQ(status, c.expected);
    } else {
      EXPECT_NE(status, kStatusSuccess);
    }
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(LastId::Current(), Id(42)) << "a failed read keeps the known id";
  }
  std::filesystem::remove(root_ + "/state/last-document-id.json");
  std::string out;
  EXPECT_NE(LastId::Read(out), kStatusSuccess);
}

}  // namespace
