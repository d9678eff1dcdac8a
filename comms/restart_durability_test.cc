// Durability of logs documents across a killed process: a child runs the real
// pipeline (document log, replay, bulk consumer, document-store client on
// 127.0.0.1) and is killed with SIGKILL while a bulk request is in flight; a
// second child on the same sandbox replays. Every document the log's writer
// had taken must be readable from the files the killed process left and
// reach the store at least once; duplicates are counted.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comms/child_pipe_test_util.h"
#include "comms/comms_plugin.h"
#include "comms/document_log/document_log.h"
#include "comms/document_log/document_log_test_util.h"
#include "comms/intake/send_document.h"
#include "comms/outputs/lodestack_client.h"
#include "core/logging/logging.h"
#include "testing/document_store_peer.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr int kFirstPart = 300;   // delivered before the kill
constexpr int kDocuments = 2000;  // handed in by the first child in all
constexpr int kWaitMs = 60000;    // bound of every wait, a backstop only
constexpr char kChildEnv[] = "TK_RESTART_DURABILITY_CHILD";

int64_t ReadNumber(int fd) { return tktest::ReadPipeNumber(fd, kWaitMs); }

NimboStatus CountRecord(const uint8_t*, uint64_t size, const char*, int*, void* user) {
  if (size != 0) ++*static_cast<int64_t*>(user);
  return kStatusSuccess;
}

// The child: the pipeline into the store at `url`. The first child hands in
// kFirstPart documents, reports, waits for the parent's go, hands in the
// rest, waits until the log's writer has appended them all and its own
// flush has made them readable from the files, and reports how many it
// handed in (-2 when that flush never came). The second hands in
// nothing: its replay sends what the first left undelivered on its own.
// Both children then run until they are killed.
[[noreturn]] void RunChild(const std::string& url, bool first, int report, int go) {
  Logging::RemoveAllSinks();
  if (DocumentLogging::Start() != kStatusSuccess) _exit(2);
  Comms::CommsContext context;
  Comms::InstallClientCreators(context);
  PolicyComms::CommsSettings settings;
  settings.outputType = Comms::kClientLodestack;
  settings.lodestack.hosts = {url};
  settings.lodestack.bulkMaxSize = 400;
  settings.queue.minEvents = 100;
  settings.queue.flushTimeoutMs = 20;
  Quorvel::QuorvelMap response;
  (void)Comms::Configure(context, &settings, response);
  {
    Mutex::SrwLockGuard hold(context.sendSignal.lock, Mutex::SrwMode::kExclusive);
    context.replayWaitMs = 20;
  }
  if (Comms::Start(context, false) != kStatusSuccess) _exit(2);
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      Quorvel::QuorvelMap map;
      (void)map.SetStringByPath("data_stream.type", true, "logs");
      (void)map.SetStringByPath("data_stream.dataset", true, "endpoint.events.process");
      (void)map.SetStringByPath("data_stream.namespace", true, "default");
      (void)map.SetStringByPath("event.kind", true, "event");
      (void)map.SetU64ByPath("event.sequence", true, static_cast<uint64_t>(i));
      if (Comms::SendDocument(context, map, 0) != kStatusSuccess) _exit(4);
    }
  };
  if (first) {
    send(0, kFirstPart);
    tktest::WritePipeNumber(report, kFirstPart);
    if (ReadNumber(go) != 1) _exit(5);
    send(kFirstPart, kDocuments);
    std::string last;
    {
      Mutex::SrwLockGuard hold(context.sendSignal.lock, Mutex::SrwMode::kExclusive);
      last = context.lastLoggedId;
    }
    // The writer's own flush makes every document it appended readable
    // from the file within kWriterFlushMs: wait until what the files hold
    // (without a flush of this wait's) covers the last document handed in.
    // Nothing here flushes. (Half the parent's bound, so that the parent
    // hears of a flush that never came.)
    const bool readable = tktest::WaitFor(
        [&last] { return DocumentLogging::Storage().ReadableIdentifier(false) >= last; },
        std::chrono::milliseconds(kWaitMs / 2));
    tktest::WritePipeNumber(report, readable ? kDocuments : -2);
  }
  for (;;) pause();
}

// "event":{..."sequence":N...} -> N, or -1.
int64_t SequenceOf(const std::string& body) {
  const size_t at = body.find("\"sequence\":");
  return at == std::string::npos ? -1 : std::stoll(body.substr(at + 11));
}

// The child half: runs only when the test program is started by Spawn.
TEST(RestartDurabilityChild, Run) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "only as a child of the restart test";
  // role|report fd|go fd|url|sandbox root
  std::vector<std::string> fields;
  std::string rest = spec;
  for (int i = 0; i < 4; ++i) {
    const size_t bar = rest.find('|');
    ASSERT_NE(bar, std::string::npos) << spec;
    fields.push_back(rest.substr(0, bar));
    rest = rest.substr(bar + 1);
  }
  fields.push_back(rest);
  winemu::SetSandboxRoot(fields[4]);
  RunChild(fields[3], fields[0] == "first", std::stoi(fields[1]), std::stoi(fields[2]));
}

class RestartDurabilityTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      (void)waitpid(child, nullptr, 0);
    }
    SandboxFixture::TearDown();
  }

  // Starts the test program again as its RestartDurabilityChild test.
  pid_t Spawn(const std::string& url, bool first, int pipes[2][2]) {
    const pid_t child = tktest::SpawnTestChild(
        "RestartDurabilityChild.Run", std::string(kChildEnv) + "=" + (first ? "first" : "second") +
                                          "|" + std::to_string(pipes[0][1]) + "|" +
                                          std::to_string(pipes[1][0]) + "|" + url + "|" + root_);
    children_.push_back(child);
    return child;
  }

  void Kill(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << status;
    children_.erase(std::find(children_.begin(), children_.end(), child));
  }

  std::vector<pid_t> children_;
};

TEST_F(RestartDurabilityTest, KilledMidBatchLosesNothingStored) {
  tktest::DocumentStorePeer::Options options;
  options.tagline = Comms::LodestackClient::kDefaultTagline;
  tktest::DocumentStorePeer store(options);
  ASSERT_TRUE(store.ok()) << store.error();

  int pipes[2][2];
  ASSERT_EQ(pipe(pipes[0]), 0);
  ASSERT_EQ(pipe(pipes[1]), 0);
  const pid_t first = Spawn(store.BaseUrl(), true, pipes);
  ASSERT_EQ(ReadNumber(pipes[0][0]), kFirstPart);
  // The first part is delivered (and its mark stored before the next send);
  // the next bulk request is then held unanswered.
  for (int i = 0; i < kWaitMs / 10 && store.CreatedCount() < kFirstPart; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(store.CreatedCount(), static_cast<uint64_t>(kFirstPart));
  tktest::ScriptedResponse held = tktest::ScriptedResponse::Status(200);
  held.hold = tktest::HoldMode::kBeforeResponse;
  store.QueueBulkAnswers({held});
  tktest::WritePipeNumber(pipes[1][1], 1);
  const int64_t stored = ReadNumber(pipes[0][0]);
  ASSERT_NE(stored, -2) << "the writer's flush did not make the last document readable";
  ASSERT_EQ(stored, kDocuments);
  for (int i = 0; i < kWaitMs / 10 && store.server().HeldCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(store.server().HeldCount(), 1u) << "no batch in flight";
  ASSERT_NO_FATAL_FAILURE(Kill(first));
  store.server().ReleaseHeld();
  // What the killed process left on disk, read as the next start reads it.
  {
    DocumentLogKey key;
    ASSERT_EQ(Utility::GenerateKey(key), kStatusSuccess);
    // Walks end early while the feature's stop flag is up (an earlier
    // test's stop may have left it so).
    DocumentLogging::StoppingFlag().store(false);
    LogStorage left;
    ASSERT_EQ(left.Initialize(Utility::GetDocumentLogDirectory(), key, LogStorage::kDefaultMaxSize),
              kStatusSuccess);
    int64_t on_disk = 0;
    EXPECT_EQ(left.ForEachDocument(&CountRecord, &on_disk), kStatusSuccess);
    EXPECT_EQ(on_disk, stored) << "documents the writer had taken were not readable after the kill";
  }
  const uint64_t before_restart = store.CreatedCount();

  const pid_t second = Spawn(store.BaseUrl(), false, pipes);
  std::map<int64_t, int> received;
  for (int i = 0; i < kWaitMs / 20; ++i) {
    received.clear();
    for (const tktest::BulkItem& item : store.Created()) ++received[SequenceOf(item.body)];
    bool complete = true;
    for (int64_t n = 0; n < stored && complete; ++n) complete = received.count(n) != 0;
    if (complete) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NO_FATAL_FAILURE(Kill(second));
  for (int fd : {pipes[0][0], pipes[0][1], pipes[1][0], pipes[1][1]}) close(fd);

  int64_t lost = 0;
  int64_t duplicates = 0;
  for (int64_t n = 0; n < stored; ++n) {
    const auto it = received.find(n);
    if (it == received.end()) {
      ++lost;
    } else {
      duplicates += it->second - 1;
    }
  }
  std::printf("stored %lld, received before restart %llu, after %llu, duplicates %lld\n",
              static_cast<long long>(stored), static_cast<unsigned long long>(before_restart),
              static_cast<unsigned long long>(store.CreatedCount() - before_restart),
              static_cast<long long>(duplicates));
  EXPECT_EQ(lost, 0) << "stored documents never reached the store";
  EXPECT_EQ(received.count(-1), 0u) << "a document without its sequence number";
}

}  // namespace
