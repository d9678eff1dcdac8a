// The chunked upload's own rules over an uploader of the test's: chunk
// layout, expiry counting, the chunk threads and the saved state.
#include "responseactions/fileapi/chunked_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "policy/sections/operation/qa_section.h"
#include "responseactions/feature_state.h"
#include "winemu/base/clock.h"

namespace ResponseActions {
namespace {

// Sends nothing: records which chunks were asked for and on which thread,
// and fails where told.
class ScriptedUploader : public Uploader {
 public:
  explicit ScriptedUploader(uint64_t chunk_size) : chunk_size_(chunk_size) {}
  NimboStatus Prepare(const UploadDescription&) override {
    ++prepares;
    return kStatusSuccess;
  }
  NimboStatus Start(std::string& upload_id, uint64_t& chunk_size) override {
    ++starts;
    if (upload_id.empty()) {
      upload_id = "up-" + std::to_string(starts);
      chunk_size = chunk_size_;
    }
    return kStatusSuccess;
  }
  NimboStatus UploadChunk(uint32_t index, std::string& hash) override {
    std::lock_guard<std::mutex> hold(lock);
    sent.push_back(index);
    threads.insert(std::this_thread::get_id());
    if (index == fail_index) return fail_status;
    hash = std::string(64, 'a' + static_cast<char>(index % 6));
    return kStatusSuccess;
  }
  NimboStatus Finish(const std::vector<std::string>& hashes) override {
    ++finishes;
    if (hashes.empty()) return kStatusInvalidParameter;
    finished_with = hashes;
    return kStatusSuccess;
  }

  std::mutex lock;
  std::vector<uint32_t> sent;
  std::set<std::thread::id> threads;
  std::vector<std::string> finished_with;
  uint32_t fail_index = UINT32_MAX;
  NimboStatus fail_status = kStatusSuccess;
  int prepares = 0;
  int starts = 0;
  int finishes = 0;

 private:
  uint64_t chunk_size_;
};

class ChunkedUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }

  NimboStatus Run(uint64_t size, uint32_t threads, UploadState& state) {
    ChunkedUpload upload("get-file", "a-1", uploader_, nullptr);
    UploadDescription description;
    description.size = size;
    return upload.Upload(
        description, threads, [&] { ++saves_; }, state);
  }

  std::shared_ptr<ScriptedUploader> uploader_ = std::make_shared<ScriptedUploader>(100);
  int saves_ = 0;
};

TEST_F(ChunkedUploadTest, LaysOutChunksByTheServersSize) {
  struct Case {
    uint64_t size;
    uint32_t chunks;
  } cases[] = {{300, 3}, {301, 4}, {1, 1}, {100, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    uploader_ = std::make_shared<ScriptedUploader>(100);
    UploadState state;
    ASSERT_EQ(Run(c.size, 1, state), kStatusSuccess);
    EXPECT_EQ(state.chunk_count, c.chunks);
    EXPECT_EQ(uploader_->sent.size(), c.chunks);
    EXPECT_EQ(uploader_->finished_with.size(), c.chunks);
  }
  // An empty file has no chunk, and the finish refuses an empty list.
  uploader_ = std::make_shared<ScriptedUploader>(100);
  UploadState empty;
  EXPECT_EQ(Run(0, 1, empty), kStatusInvalidParameter);
  EXPECT_TRUE(uploader_->sent.empty());
}

// In the QA test-hook mode, and only then, each chunk the sequential upload
// sends is named at debug level.
TEST_F(ChunkedUploadTest, TheQaModeNamesEachSequentialChunk) {
  tktest::LogCapture log(kLogDebug);
  for (const bool qa : {false, true}) {
    SCOPED_TRACE(qa);
    QA::Published().activated.store(qa);
    uploader_ = std::make_shared<ScriptedUploader>(100);
    UploadState state;
    ASSERT_EQ(Run(300, 1, state), kStatusSuccess);
  }
  QA::Published().activated.store(false);
  EXPECT_EQ(log.Count(kLogDebug, "[get-file][a-1] upload chunk 1 of 3"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "[get-file][a-1] upload chunk 3 of 3"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "upload chunk"), 3u);
}

TEST_F(ChunkedUploadTest, AResumedUploadSendsOnlyWhatIsMissing) {
  UploadState state;
  state.upload_id = "up-saved";
  state.chunk_size = 100;
  state.chunk_count = 4;
  state.chunk_hashes = {std::string(64, 'f'), "", std::string(64, 'f'), ""};
  ASSERT_EQ(Run(400, 4, state), kStatusSuccess);
  std::vector<uint32_t> sent = uploader_->sent;
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(state.upload_id, "up-saved");
  for (const std::string& hash : state.chunk_hashes) EXPECT_FALSE(hash.empty());
  EXPECT_GE(saves_, 1);  // the threads' hashes were saved as they came

  // All sent already: resume and finish only.
  const size_t before = uploader_->sent.size();
  ASSERT_EQ(Run(400, 4, state), kStatusSuccess);
  EXPECT_EQ(uploader_->sent.size(), before);
  EXPECT_EQ(uploader_->finishes, 2);
}

TEST_F(ChunkedUploadTest, ParallelChunksStopAtTheFirstFailure) {
  UploadState state;
  ASSERT_EQ(Run(1000, 4, state), kStatusSuccess);
  EXPECT_EQ(uploader_->sent.size(), 10u);
  EXPECT_LE(uploader_->threads.size(), 4u);

  uploader_ = std::make_shared<ScriptedUploader>(100);
  uploader_->fail_index = 5;
  uploader_->fail_status = kStatusNotPermitted;
  UploadState failing;
  EXPECT_EQ(Run(1000, 4, failing), kStatusNotPermitted);
  EXPECT_EQ(uploader_->finishes, 0);
  EXPECT_TRUE(failing.chunk_hashes[5].empty());

  // No chunk thread starts: nothing is sent and the start's status is kept.
  uploader_ = std::make_shared<ScriptedUploader>(100);
  ChunkedUpload::FailThreadStartsForTesting(4);
  UploadState unstarted;
  EXPECT_EQ(Run(1000, 4, unstarted), kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_TRUE(uploader_->sent.empty());
  ChunkedUpload::FailThreadStartsForTesting(0);
}

TEST_F(ChunkedUploadTest, TheStateRoundTripsAndRefusesWhatDoesNotFit) {
  UploadState state;
  state.upload_id = "up-9";
  state.chunk_size = 4096;
  state.chunk_count = 2;
  state.chunk_hashes = {std::string(64, 'b'), ""};
  state.upload_expired_count = 1;
  Quorvel::QuorvelMap document;
  ASSERT_EQ(UploadState::Save(state, document), kStatusSuccess);
  UploadState back;
  ASSERT_EQ(UploadState::Load(back, document), kStatusSuccess);
  EXPECT_EQ(back.upload_id, "up-9");
  EXPECT_EQ(back.chunk_hashes, state.chunk_hashes);
  EXPECT_EQ(back.upload_expired_count, 1u);

  Quorvel::QuorvelMap no_size;
  ASSERT_EQ(UploadState::Save(state, no_size), kStatusSuccess);
  ASSERT_EQ(no_size.SetU64("chunk_size", 0), kStatusSuccess);
  EXPECT_EQ(UploadState::Load(back, no_size), kStatusInvalidState);
  Quorvel::QuorvelMap short_list;
  ASSERT_EQ(UploadState::Save(state, short_list), kStatusSuccess);
  ASSERT_EQ(short_list.SetU64("chunk_count", 3), kStatusSuccess);
  EXPECT_EQ(UploadState::Load(back, short_list), kStatusInvalidState);
  EXPECT_EQ(back.chunk_count, 2u);  // unchanged by the refusals

  UploadState fresh;
  fresh.upload_expired_count = 2;
  Quorvel::QuorvelMap bare;
  ASSERT_EQ(UploadState::Save(fresh, bare), kStatusSuccess);
  EXPECT_FALSE(bare.HasKey("chunk_hashes"));
  ASSERT_EQ(UploadState::Load(back, bare), kStatusSuccess);
  EXPECT_TRUE(back.upload_id.empty());
  EXPECT_EQ(back.upload_expired_count, 2u);
}

TEST(UploadProgressTest, WritesALineAtMostEveryTenMinutes) {
  winemu::ScopedManualClock clock;
  tktest::LogCapture log(kLogInfo);
  UploadProgress progress{
      "get-file", "a-2", 100, 100, 0, 1048576, UploadProgress::NowNanoseconds()};
  // A call every second and nothing finished: quiet for ten minutes.
  for (int second = 1; second < 600; ++second) {
    clock->Advance(1000);
    UploadProgress::Advance(progress, 0);
  }
  EXPECT_EQ(log.lines().size(), 0u);
  // Then the unknown-rate line on every call until a chunk finishes.
  clock->Advance(1000);
  UploadProgress::Advance(progress, 0);
  clock->Advance(1000);
  UploadProgress::Advance(progress, 0);
  EXPECT_EQ(log.Count(kLogInfo, "[get-file][a-2] uploaded 0% speed 0.000 MBps (ETA unknown)"), 2u);
  // 60 chunks of 1 MiB over the 601 seconds since the start: 104682 bytes a
  // second, and the 40 chunks left take 400 seconds more.
  UploadProgress::Advance(progress, 60);
  EXPECT_EQ(log.Count(kLogInfo,
                      "[get-file][a-2] uploaded 60% speed 0.100 MBps (ETA 0 hours 6 "
                      "minutes 40 seconds)"),
            1u);
  EXPECT_EQ(progress.sinceLast, 0u);
  EXPECT_EQ(progress.remaining, 40u);
  clock->Advance(1000);
  UploadProgress::Advance(progress, 1);
  EXPECT_EQ(log.lines().size(), 3u);
}

}  // namespace
}  // namespace ResponseActions
