#include "comms/document_log/document_log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comms/comms_context.h"
#include "comms/document_log/document_log_test_util.h"
#include "comms/intake/output_facts.h"
#include "comms/output_health.h"
#include "core/logging/log_capture_test_util.h"
#include "platform/install_layout.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volumes.h"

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
  Thread& writer = DocumentLogging::WriterThreadForTesting();
  EXPECT_EQ(writer.GetState(), ThreadState::kCreated);
  EXPECT_EQ(writer.GetPriority(), 3u);
  EXPECT_EQ(writer.name(), "DocumentLoggingThread");
  EXPECT_STREQ(DocumentLogging::PluginName(), "documentLogging");
}

// The writer runs the maintenance passes itself, on the installed clock: a
// pass comes at the end of a short wait (5 s apart for the first 50 passes
// after a start, then 300 s) only when a document was written since the
// last one; at rest the one wait lasts until 300 s after the last pass,
// with no wake-up in between, and a document written during a rest is
// flushed within the flush interval and gets its pass at once when the
// short wait is over, or at the end of it.
TEST_F(DocumentLoggingTest, WriterPassesOnlyAfterWritesAndRestsOnTheLongInterval) {
  winemu::ScopedManualClock clock;
  const uint64_t started = clock.clock().TickCount64();
  ASSERT_EQ(DocumentLogging::Start(), kStatusSuccess);
  const uint32_t writer = DocumentLogging::WriterThreadForTesting().GetId();
  const auto writer_waits = [writer] {
    std::vector<uint64_t> deadlines;
    for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
      if (waiter.thread_id == writer) deadlines.push_back(waiter.deadline_ms);
    }
    return deadlines;
  };
  const auto waits_until = [&](uint64_t deadline) {
    return tktest::WaitFor([&] { return writer_waits() == std::vector<uint64_t>{deadline}; },
                           kWaitLimit);
  };
  ASSERT_TRUE(waits_until(started + 300000)) << "a pass is due without a write";
  EXPECT_EQ(DocumentLogging::MaintenanceInterval(), 5u);

  std::vector<std::string> ids;
  const auto write = [&](int n) {
    ids.push_back(Id(n));
    auto doc = std::make_shared<DocumentLogging::Document>(
        DocumentLogging::Document{Id(n), std::string(64, 'm')});
    ASSERT_TRUE(DocumentLogging::Queue.TryPush(doc));
    ASSERT_TRUE(tktest::WaitFor([&] { return ReplayIds() == ids; }, kWaitLimit));
  };
  // A document after a rest of two minutes: its pass is overdue (the short
  // wait ended long ago) and runs at once, and the append is flushed
  // kWriterFlushMs after it; the next rest is counted from the pass.
  clock.clock().Advance(120000);
  const uint64_t written_at = clock.clock().TickCount64();
  ASSERT_NO_FATAL_FAILURE(write(1));
  ASSERT_TRUE(waits_until(written_at + DocumentLogging::kWriterFlushMs))
      << "no flush is waited for";
  clock.clock().Advance(DocumentLogging::kWriterFlushMs);
  ASSERT_TRUE(waits_until(written_at + 300000)) << "the pass after the write did not run";
  uint64_t last_pass = written_at;

  // The short passes that follow writes, up to the 50th; a write during
  // the short wait gets its pass at the wait's end.
  for (int pass = 2; pass <= 50; ++pass) {
    const uint64_t due = last_pass + 5000;
    EXPECT_EQ(DocumentLogging::MaintenanceInterval(), 5u) << "pass " << pass;
    ASSERT_NO_FATAL_FAILURE(write(pass));
    clock.clock().Advance(DocumentLogging::kWriterFlushMs);
    ASSERT_TRUE(waits_until(due)) << "pass " << pass;
    clock.clock().Advance(due - clock.clock().TickCount64());
    ASSERT_TRUE(waits_until(due + 300000)) << "pass " << pass;
    last_pass = due;
  }
  EXPECT_EQ(DocumentLogging::MaintenanceInterval(), 300u);
  EXPECT_EQ(ReplayIds(), ids);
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

// A latch that holds the writer inside the encoding of the first document
// handed to it, until the test lets it go.
struct WriterLatch {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};
WriterLatch* g_latch = nullptr;

NimboStatus EncodeHeld(const void* source, std::string& out) {
  {
    std::unique_lock<std::mutex> hold(g_latch->mutex);
    g_latch->entered = true;
    g_latch->changed.notify_all();
    g_latch->changed.wait(hold, [] { return g_latch->released; });
  }
  out = *static_cast<const std::string*>(source);
  return kStatusSuccess;
}

// A stop that comes while the writer still has documents queued writes them
// all before the log closes: each one is read back after the next start.
TEST_F(DocumentLoggingTest, AStopWritesEveryQueuedDocumentBeforeTheLogCloses) {
  WriterLatch latch;
  g_latch = &latch;
  ASSERT_EQ(DocumentLogging::Start(), kStatusSuccess);
  auto held = std::make_shared<DocumentLogging::Document>();
  held->id = Id(0);
  held->source = std::make_shared<std::string>(100, 'h');
  held->encode = &EncodeHeld;
  ASSERT_TRUE(DocumentLogging::Queue.TryPush(held));
  {
    std::unique_lock<std::mutex> hold(latch.mutex);
    ASSERT_TRUE(latch.changed.wait_for(hold, kWaitLimit, [&] { return latch.entered; }));
  }
  // Queued behind the held one, when the stop comes.
  std::vector<std::string> ids = {Id(0)};
  constexpr int kQueued = 500;
  for (int i = 1; i <= kQueued; ++i) {
    ids.push_back(Id(i));
    ASSERT_TRUE(DocumentLogging::Queue.TryPush(std::make_shared<DocumentLogging::Document>(
        DocumentLogging::Document{Id(i), std::string(100, 'q')})));
  }
  std::thread stop([] { DocumentLogging::Stop(); });
  // The stop has begun before the writer goes on.
  ASSERT_TRUE(tktest::WaitFor([] { return DocumentLogging::StoppingFlag().load(); }, kWaitLimit));
  {
    std::lock_guard<std::mutex> hold(latch.mutex);
    latch.released = true;
    latch.changed.notify_all();
  }
  stop.join();
  g_latch = nullptr;
  ASSERT_EQ(DocumentLogging::Start(), kStatusSuccess);
  EXPECT_EQ(ReplayIds(), ids);
  DocumentLogging::Stop();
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

// The file stays open between writes; what others do to it in between is
// seen by the next write, which leaves exactly its record at the path.
TEST_F(DocumentLoggingTest, LastIdWritesFollowTheFileAtItsPath) {
  const std::string file = root_ + "/state/last-document-id.json";
  const auto record = [](const std::string& id) { return "{\"last-document-id\":\"" + id + "\"}"; };
  const struct {
    const char* name;
    std::function<void()> change;
    std::string moved;  // what the moved-away file holds afterwards, if any
  } cases[] = {
      {"nothing", [] {}, ""},
      {"removed", [&] { std::filesystem::remove(file); }, ""},
      {"replaced by another file",
       [&] {
         WriteLinuxFile("state/other.json", record("other"));
         std::filesystem::rename(root_ + "/state/other.json", file);
       },
       ""},
      {"moved away", [&] { std::filesystem::rename(file, root_ + "/state/moved.json"); },
       record(Id(100))},
      {"a longer record before",
       [] { ASSERT_EQ(LastId::Write("an-identifier-longer-than-the-others"), kStatusSuccess); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ + "/state/moved.json");
    ASSERT_EQ(LastId::Write(Id(100)), kStatusSuccess);
    c.change();
    ASSERT_EQ(LastId::Write(Id(101)), kStatusSuccess);
    EXPECT_EQ(ReadLinuxFile("state/last-document-id.json"), record(Id(101)));
    if (!c.moved.empty()) {
      EXPECT_EQ(ReadLinuxFile("state/moved.json"), c.moved);
    }
    std::string id;
    ASSERT_EQ(LastId::Read(id), kStatusSuccess);
    EXPECT_EQ(id, Id(101));
  }
}

// ---- The last id across a killed writer ----------------------------------

constexpr char kLastIdChildEnv[] = "TK_LAST_ID_WRITER_CHILD";

// The child half: runs only when started by LastIdSurvivesAWriterKilledAtAnyPoint.
// It writes Id(first), Id(first + 1), ... and reports each number once its
// write has returned, until it is killed.
TEST(LastIdWriterChild, Run) {
  const char* spec = std::getenv(kLastIdChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "only as a child of the last-id kill test";
  // report fd|first number|sandbox root
  const std::string text = spec;
  const size_t bar = text.find('|');
  const size_t second = text.find('|', bar + 1);
  ASSERT_NE(second, std::string::npos) << spec;
  const int report = std::stoi(text.substr(0, bar));
  int n = std::stoi(text.substr(bar + 1, second - bar - 1));
  winemu::SetSandboxRoot(text.substr(second + 1));
  InstallLib::OverrideStateDirectory(u"C:\\state");
  for (;; ++n) {
    if (LastId::Write(Id(n)) != kStatusSuccess) _exit(2);
    if (write(report, &n, sizeof(n)) != sizeof(n)) _exit(3);
  }
}

// A writer killed at any point of a write leaves a file that reads as the
// last id it had written or the one it was writing, never no id at all.
TEST_F(DocumentLoggingTest, LastIdSurvivesAWriterKilledAtAnyPoint) {
  constexpr int kRounds = 12;
  constexpr int kWritesPerRound = 40;
  ASSERT_EQ(LastId::Write(Id(1)), kStatusSuccess);
  // The child opens the file; this process lets go of its own handle.
  LastId::Release();
  int next = 2;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = tktest::SpawnTestChild(
        "LastIdWriterChild.Run", std::string(kLastIdChildEnv) + "=" + std::to_string(pipe_fds[1]) +
                                     "|" + std::to_string(next) + "|" + root_);
    ASSERT_GT(child, 0);
    close(pipe_fds[1]);
    // Each round kills the child after a different number of writes.
    const int wanted = kWritesPerRound + round * 7;
    int done = next - 1;  // the last number whose write returned
    int reports = 0;
    pollfd entry{pipe_fds[0], POLLIN, 0};
    while (reports < wanted && poll(&entry, 1, 15000) == 1) {
      int n = 0;
      if (read(pipe_fds[0], &n, sizeof(n)) != sizeof(n)) break;
      done = n;
      ++reports;
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // What the child reported before it died.
    for (int n = 0; read(pipe_fds[0], &n, sizeof(n)) == sizeof(n);) done = n;
    close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << status;
    ASSERT_EQ(reports, wanted) << "the child did not write";

    std::string id;
    ASSERT_EQ(LastId::Read(id), kStatusSuccess) << "the killed writer left no readable id";
    EXPECT_TRUE(id == Id(done) || id == Id(done + 1)) << id << " after " << Id(done);
    next = done + 2;
  }
}

// ---- A full disk -----------------------------------------------------------

constexpr char kFullDiskChildEnv[] = "TK_FULL_DISK_CHILD";
constexpr int kFullDiskDocuments = 2000;

// Fills the file system of `path`'s directory: `path` grows until a write
// is refused.
void FillFileSystem(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
  }
  (void)std::fclose(file);
  // Whatever the last partial write left room for, a store's header finds
  // none: a byte at a time the rest is taken too.
  file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  (void)std::setvbuf(file, nullptr, _IONBF, 0);
  while (std::fputc('f', file) != EOF) {
  }
  (void)std::fclose(file);
}

size_t FilesIn(const std::string& directory) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(directory, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// The child half of AFullDiskPausesWarnsOnceAndIsDegraded: its state
// directory is a small tmpfs of its own mount namespace.
TEST(DocumentLogFullDiskChild, Run) {
  const char* spec = std::getenv(kFullDiskChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "only as a child of the full-disk test";
  const std::string text = spec;  // sandbox root|state directory under it
  const size_t bar = text.find('|');
  ASSERT_NE(bar, std::string::npos) << spec;
  const std::string root = text.substr(0, bar);
  const std::string state = text.substr(bar + 1);
  winemu::SetSandboxRoot(root);
  InstallLib::OverrideStateDirectory(u"C:\\small");
  const std::string documents = state + "/documents";
  const std::string filler = state + "/filler";
  FillFileSystem(filler);

  winemu::ScopedManualClock clock;
  const uint64_t started = clock.clock().TickCount64();
  ASSERT_EQ(DocumentLogging::Start(), kStatusSuccess);
  std::vector<std::string> ids;
  tktest::LogCapture capture(kLogInfo);
  {
    // 100 ms of the clock per real millisecond: minutes of back-off pass in
    // seconds.
    std::optional<tktest::ClockPump> pump;
    pump.emplace(clock.clock(), 100);
    for (int i = 0; i < kFullDiskDocuments; ++i) {
      ids.push_back(Id(i));
      ASSERT_TRUE(DocumentLogging::Queue.TryPush(std::make_shared<DocumentLogging::Document>(
          DocumentLogging::Document{Id(i), std::string(200, 'd')})));
    }
    ASSERT_TRUE(
        tktest::WaitFor([] { return Comms::IsDegraded(Comms::kHealthDocumentLog); }, kWaitLimit));
    // Ten minutes of the clock on a full disk: no store file stays behind
    // (at most the one being tried), and the console hears a few lines.
    while (clock.clock().TickCount64() - started < 600000) {
      ASSERT_LE(FilesIn(documents), 1u);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(Comms::IsDegraded(Comms::kHealthDocumentLog));
    const uint64_t minutes = (clock.clock().TickCount64() - started) / 60000;
    const std::vector<tktest::LogCapture::Line> lines = capture.lines();
    std::string console;
    for (size_t i = 0; i < lines.size() && i < 20; ++i) console += lines[i].text + "\n";
    EXPECT_LE(lines.size(), 2 * (minutes + 1) + 2) << console;
    EXPECT_GE(capture.Count(kLogWarning, "The document log cannot write"), 1u);
    EXPECT_LE(capture.Count(kLogWarning, "The document log cannot write"), minutes + 1);

    const std::vector<std::string> reasons = Comms::DegradedReasons();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_NE(reasons[0].find("C:\\small\\documents"), std::string::npos) << reasons[0];
    EXPECT_NE(reasons[0].find("There is not enough space on the disk (error 112)"),
              std::string::npos)
        << reasons[0];
    Quorvel::QuorvelMap facts;
    ASSERT_EQ(Comms::WriteOutputFacts(Comms::Context(), facts), kStatusSuccess);
    std::string health;
    ASSERT_EQ(facts.GetString("state", health), kStatusSuccess);
    EXPECT_EQ(health, "DEGRADED");
    EXPECT_EQ(DocumentLogging::WriterDropped.load(), 0u) << "every document waits in the queue";

    // Space comes back: the writer notices within a few seconds of the
    // clock, resumes by itself and keeps every document. The clock moves
    // from here on only to the end of each wait that begins, so that what it
    // shows is the writer's own waiting.
    pump.reset();
    // The wait on the clock that began after the one of serial `seen` and
    // ends first (false while none has begun), and the end of it.
    uint64_t seen = 0;
    uint64_t deadline = 0;
    uint64_t serial = 0;
    const auto next_wait = [&] {
      deadline = UINT64_MAX;
      serial = 0;
      for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
        if (waiter.serial > seen && waiter.deadline_ms < deadline) {
          deadline = waiter.deadline_ms;
          serial = waiter.serial;
        }
      }
      return serial != 0;
    };
    const auto end_wait = [&] {
      const uint64_t now = clock.clock().TickCount64();
      if (deadline > now) clock.clock().Advance(deadline - now);
      seen = serial;
    };
    // The space returns as a new pause begins: the wait in progress is
    // ended, and the writer's next try fails and pauses again.
    ASSERT_TRUE(tktest::WaitFor(next_wait, kWaitLimit));
    end_wait();
    ASSERT_TRUE(tktest::WaitFor(next_wait, kWaitLimit));
    ASSERT_EQ(std::remove(filler.c_str()), 0);
    const uint64_t freed = clock.clock().TickCount64();
    constexpr uint64_t kNoticeMs = 5000;
    const auto resumed = [] { return !Comms::IsDegraded(Comms::kHealthDocumentLog); };
    while (!resumed()) {
      ASSERT_LE(deadline - freed, kNoticeMs) << "the writer waits on after space came back";
      end_wait();
      ASSERT_TRUE(tktest::WaitFor([&] { return resumed() || next_wait(); }, kWaitLimit));
    }
    EXPECT_LE(clock.clock().TickCount64() - freed, kNoticeMs);
    pump.emplace(clock.clock(), 100);
    EXPECT_EQ(capture.Count(kLogWarning, "The document log writes again"), 1u);
    ASSERT_TRUE(tktest::WaitFor([&] { return ReplayIds() == ids; }, kWaitLimit));
  }
  DocumentLogging::Stop();  // before the manual clock goes
  EXPECT_EQ(DocumentLogging::WriterDropped.load(), 0u);
}

// A write refused for lack of space is one warning with the path and the
// system's reason, a pause on the installed clock that grows, the log
// marked DEGRADED, and no store file left per attempt; every document
// waits and is written once space returns.
TEST_F(DocumentLoggingTest, AFullDiskPausesWarnsOnceAndIsDegraded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small tmpfs in a mount namespace";
  const std::string state = root_ + "/small";
  std::filesystem::create_directories(state);
  const pid_t child = tktest::SpawnTestChild(
      "DocumentLogFullDiskChild.Run", std::string(kFullDiskChildEnv) + "=" + root_ + "|" + state,
      state.c_str(), "size=256k,mode=0700");
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 126) << "no mount namespace with a tmpfs could be made";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed (its output is above)";
  EXPECT_TRUE(std::filesystem::is_empty(state)) << "the tmpfs stayed in the child's namespace";
}

}  // namespace

// The one count of what the output has not taken, which the stop's line and
// the status page share: the replay's rule, an empty record at the last
// delivered identifier included (the replay resumes after it).
TEST(DocumentLogCountUndelivered, CountsByTheReplaysRule) {
  struct Record {
    char tag;       // the identifier: 24 bytes of this letter
    uint64_t size;  // 0: an empty record
  };
  const auto id = [](char tag) { return std::string(LogStore::kIdentifierSize, tag); };
  const std::vector<Record> log = {{'a', 10}, {'b', 0}, {'c', 7}, {'d', 3}};
  const DocumentLogging::RecordWalk walk = [](LogRecordCallback callback, void* user,
                                              void* data) -> NimboStatus {
    int stop = 0;
    for (const Record& record : *static_cast<const std::vector<Record>*>(data)) {
      const std::string identifier(LogStore::kIdentifierSize, record.tag);
      const uint8_t bytes[16] = {};
      TK_RETURN_IF_ERROR(callback(bytes, record.size, identifier.data(), &stop, user));
    }
    return kStatusSuccess;
  };
  struct Case {
    const char* name;
    std::string last;
    uint64_t undelivered;
  } cases[] = {
      {"nothing delivered yet", "", 3},
      {"after a document", id('a'), 2},
      {"after an empty record", id('b'), 2},
      {"everything delivered", id('d'), 0},
      {"an identifier the log no longer holds", id('0'), 3},
      {"an identifier of another length", "a", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t count = 99;
    EXPECT_EQ(DocumentLogging::CountUndelivered(c.last, walk,
                                                const_cast<std::vector<Record>*>(&log), count),
              kStatusSuccess);
    EXPECT_EQ(count, c.undelivered);
  }
}
