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
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comms/child_pipe_test_util.h"
#include "comms/comms_plugin.h"
#include "comms/comms_test_util.h"
#include "comms/document_log/document_log.h"
#include "comms/document_log/document_log_test_util.h"
#include "comms/intake/output_facts.h"
#include "comms/intake/send_document.h"
#include "comms/outputs/lodestack_client.h"
#include "core/logging/logging.h"
#include "platform/install_layout.h"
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

// The document store at `url` as the output, in batches of at most `bulk`
// that wait for `min_events` or 20 ms.
PolicyComms::CommsSettings StoreSettings(const std::string& url, uint32_t bulk,
                                         uint32_t min_events) {
  PolicyComms::CommsSettings settings;
  settings.outputType = Comms::kClientLodestack;
  settings.lodestack.hosts = {url};
  settings.lodestack.bulkMaxSize = bulk;
  settings.queue.minEvents = min_events;
  settings.queue.flushTimeoutMs = 20;
  return settings;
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
  const PolicyComms::CommsSettings settings = StoreSettings(url, 400, 100);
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

namespace {

constexpr int kKeptDocuments = 400;

// Logs events with their sequence numbers; with `payload`, each carries
// that many bytes that compress about as little as a real event's.
void SendSequenced(Comms::CommsContext& context, int from, int to, size_t payload = 0) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = from; i < to; ++i) {
    Quorvel::QuorvelMap map;
    tktest::MakeDocument(map, "logs", "endpoint.events.process");
    (void)map.SetU64ByPath("event.sequence", true, static_cast<uint64_t>(i));
    std::string text;
    while (text.size() < payload) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      text += "0123456789abcdef"[state >> 60];
    }
    if (payload != 0) (void)map.SetStringByPath("process.command_line", true, text);
    ASSERT_EQ(Comms::SendDocument(context, map, 0), kStatusSuccess);
  }
}

void Configure(Comms::CommsContext& context, const PolicyComms::CommsSettings* settings) {
  Quorvel::QuorvelMap response;
  (void)Comms::Configure(context, settings, response);
  Mutex::SrwLockGuard hold(context.sendSignal.lock, Mutex::SrwMode::kExclusive);
  context.replayWaitMs = 20;
}

std::string ReadText(const WString& path) {
  std::string linux_path;
  if (!winemu::DosPathToLinux(path, &linux_path)) return std::string();
  FILE* file = std::fopen(linux_path.c_str(), "rb");
  if (file == nullptr) return std::string();
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), file)) != 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}

// The address of a document store that has gone: nothing listens there.
std::string UnreachableUrl() {
  tktest::DocumentStorePeer gone(tktest::DocumentStorePeer::Options{});
  return gone.ok() ? gone.BaseUrl() : std::string();
}

// A run of the feature whose store at `url` cannot be reached: it hands in
// `count` documents (with `payload` bytes each) and stops once the log has
// made every one of them readable.
void RunWhileTheStoreIsDown(const std::string& url, int count, size_t payload) {
  ASSERT_EQ(DocumentLogging::Start(), kStatusSuccess);
  {
    Comms::CommsContext first;
    Comms::InstallClientCreators(first);
    const PolicyComms::CommsSettings down = StoreSettings(url, 100, 50);
    Configure(first, &down);
    ASSERT_EQ(Comms::Start(first, false), kStatusSuccess);
    ASSERT_NO_FATAL_FAILURE(SendSequenced(first, 0, count, payload));
    std::string last;
    {
      Mutex::SrwLockGuard hold(first.sendSignal.lock, Mutex::SrwMode::kExclusive);
      last = first.lastLoggedId;
    }
    EXPECT_TRUE(tktest::WaitFor(
        [&last] { return DocumentLogging::Storage().ReadableIdentifier(false) >= last; },
        std::chrono::milliseconds(kWaitMs)));
    Comms::Stop(first);
    EXPECT_EQ(first.documentsSent.load(), 0u);
  }
  DocumentLogging::Stop();
}

}  // namespace

// A run whose document store cannot be reached keeps every document in the
// log and says so when it stops. The next start, a local run, stands in its
// file output until its stored policy names the store again: the documents
// of the first run go to the store, not to the stand-in, and what the run
// counts as acknowledged is what the store created.
TEST_F(RestartDurabilityTest, UnreachableRunsDocumentsReachTheStoreAfterTheRestart) {
  const std::string unreachable = UnreachableUrl();
  ASSERT_FALSE(unreachable.empty());
  tktest::DocumentStorePeer::Options options;
  options.tagline = Comms::LodestackClient::kDefaultTagline;
  tktest::DocumentStorePeer store(options);
  ASSERT_TRUE(store.ok()) << store.error();
  LastId::ResetForTesting();

  // The first run: the store is down.
  ASSERT_NO_FATAL_FAILURE(RunWhileTheStoreIsDown(unreachable, kKeptDocuments, 0));
  uint64_t kept = 0;
  ASSERT_TRUE(DocumentLogging::UndeliveredAtLastStop(kept));
  EXPECT_EQ(kept, static_cast<uint64_t>(kKeptDocuments)) << "the stop miscounted what it kept";

  // The second run, a new instance of the log over the same files.
  PolicyComms::SetLocalRunOutput(Comms::DefaultLocalRunOutputPath());
  ASSERT_EQ(DocumentLogging::Start(), kStatusSuccess);
  Comms::CommsContext second;
  Comms::InstallClientCreators(second);
  Comms::ConfigureLocalRunStandIn(second);
  {
    Mutex::SrwLockGuard hold(second.sendSignal.lock, Mutex::SrwMode::kExclusive);
    second.replayWaitMs = 20;
  }
  ASSERT_EQ(Comms::Start(second, false), kStatusSuccess);
  // Until the stored policy applies, the backlog either waits for it or
  // (the fault) goes to the stand-in.
  const WString stand_in = Comms::DefaultLocalRunOutputPath();
  EXPECT_TRUE(tktest::WaitFor(
      [&] {
        Mutex::SrwLockGuard hold(second.sendSignal.lock, Mutex::SrwMode::kExclusive);
        return second.replayAwaitsPolicy ||
               ReadText(stand_in).find("\"sequence\"") != std::string::npos;
      },
      std::chrono::milliseconds(kWaitMs)));
  const PolicyComms::CommsSettings up = StoreSettings(store.BaseUrl(), 100, 50);
  Configure(second, &up);
  std::map<int64_t, int> received;
  const auto complete = [&] {
    received.clear();
    for (const tktest::BulkItem& item : store.Created()) ++received[SequenceOf(item.body)];
    for (int n = 0; n < kKeptDocuments; ++n) {
      if (received.count(n) == 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(tktest::WaitFor(complete, std::chrono::milliseconds(kWaitMs)))
      << received.size() << " of " << kKeptDocuments << " documents reached the store";
  EXPECT_EQ(ReadText(stand_in).find("\"sequence\""), std::string::npos)
      << "the first run's documents went to the stand-in";
  // What the run counts is what the store created, and nothing is kept.
  std::string figures;
  EXPECT_TRUE(tktest::WaitFor(
      [&] {
        figures = Comms::DescribeOutputFigures(second);
        return figures == std::to_string(store.CreatedCount()) +
                              " documents acknowledged by the Lodestack output at " +
                              store.BaseUrl() + "; 0 kept in the document log; " +
                              Comms::DescribeDropped(second);
      },
      std::chrono::milliseconds(kWaitMs)))
      << figures << " with " << store.CreatedCount() << " created";
  Comms::Stop(second);
  const uint64_t created = store.CreatedCount();
  EXPECT_EQ(second.documentsSent.load(), created);
  uint64_t acknowledged = 0;
  for (const auto& [output, count] : Comms::AcknowledgedBy(second)) acknowledged += count;
  EXPECT_EQ(acknowledged, created);
  DocumentLogging::Stop();
  PolicyComms::SetLocalRunOutput(WString());
  ASSERT_TRUE(DocumentLogging::UndeliveredAtLastStop(kept));
  EXPECT_EQ(kept, 0u);
}

namespace {

constexpr int kDamagedRunDocuments = 1600;

// Where in a store file the damage lies.
enum class DamageAt { kStreamStart, kMiddle, kEnd };

// Overwrites `count` bytes of every store file of the document log, at
// `where`, with a pattern no writer makes.
void DamageStores(DamageAt where, size_t count) {
  std::string directory;
  ASSERT_TRUE(winemu::DosPathToLinux(Utility::GetDocumentLogDirectory(), &directory));
  int damaged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const uint64_t size = entry.file_size();
    ASSERT_GT(size, 4 * count) << entry.path();
    const uint64_t at = where == DamageAt::kStreamStart ? LogStore::kFileHeaderSize
                        : where == DamageAt::kMiddle    ? size / 2
                                                        : size - count;
    FILE* file = std::fopen(entry.path().c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fseek(file, static_cast<long>(at), SEEK_SET), 0);
    const std::string garbage(count, '\x5a');
    ASSERT_EQ(std::fwrite(garbage.data(), 1, garbage.size(), file), garbage.size());
    std::fclose(file);
    ++damaged;
  }
  ASSERT_GT(damaged, 0) << "no store to damage";
}

// Removes the document log and the last delivered identifier: the next
// case starts without a log.
void RemoveTheLog() {
  std::string directory;
  ASSERT_TRUE(winemu::DosPathToLinux(Utility::GetDocumentLogDirectory(), &directory));
  std::filesystem::remove_all(directory);
  std::string state;
  ASSERT_TRUE(winemu::DosPathToLinux(InstallLib::GetStateDirectory(), &state));
  std::filesystem::remove(state + "/last-document-id.json");
  LastId::ResetForTesting();
}

}  // namespace

// Damage in the document log costs only the damaged documents: after the
// restart the store creates every other one, the log counts the ones it
// lost (also where no record after the damage shows the gap: the store's
// end), and what the agent counts as sent is what the store created.
TEST_F(RestartDurabilityTest, DamageInTheLogCostsOnlyTheDamagedDocumentsAndCountsStayTrue) {
  const std::string unreachable = UnreachableUrl();
  ASSERT_FALSE(unreachable.empty());
  const struct {
    DamageAt where;
    const char* name;
  } cases[] = {
      {DamageAt::kStreamStart, "the stream's start"},
      {DamageAt::kMiddle, "the middle"},
      {DamageAt::kEnd, "the store's end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(RemoveTheLog());
    tktest::DocumentStorePeer::Options options;
    options.tagline = Comms::LodestackClient::kDefaultTagline;
    tktest::DocumentStorePeer store(options);
    ASSERT_TRUE(store.ok()) << store.error();

    ASSERT_NO_FATAL_FAILURE(RunWhileTheStoreIsDown(unreachable, kDamagedRunDocuments, 1000));
    ASSERT_NO_FATAL_FAILURE(DamageStores(c.where, 4096));
    const uint64_t lost_before = DocumentLogging::DamagedDocumentsLost.load();

    ASSERT_EQ(DocumentLogging::Start(), kStatusSuccess);
    Comms::CommsContext second;
    Comms::InstallClientCreators(second);
    const PolicyComms::CommsSettings up = StoreSettings(store.BaseUrl(), 100, 50);
    Configure(second, &up);
    ASSERT_EQ(Comms::Start(second, false), kStatusSuccess);
    std::map<int64_t, int> received;
    uint64_t lost = 0;
    const auto settled = [&] {
      received.clear();
      for (const tktest::BulkItem& item : store.Created()) ++received[SequenceOf(item.body)];
      lost = DocumentLogging::DamagedDocumentsLost.load() - lost_before;
      return lost != 0 && received.size() + lost >= static_cast<size_t>(kDamagedRunDocuments) &&
             second.documentsSent.load() >= store.CreatedCount();
    };
    const bool done = tktest::WaitFor(settled, std::chrono::milliseconds(kWaitMs));
    Comms::Stop(second);
    DocumentLogging::Stop();
    EXPECT_TRUE(done) << received.size() << " received, " << lost << " counted lost of "
                      << kDamagedRunDocuments;
    EXPECT_EQ(received.size() + lost, static_cast<size_t>(kDamagedRunDocuments))
        << "documents neither received nor counted lost";
    // 4 KiB of damage spoils at most the two LZ4 blocks it touches.
    EXPECT_LT(lost, 200u) << "the damage cost more than its records";
    EXPECT_EQ(second.documentsSent.load(), store.CreatedCount())
        << "the agent's count of sent documents is not what the store created";
    uint64_t duplicates = 0;
    for (const auto& [sequence, times] : received) duplicates += times - 1;
    EXPECT_EQ(duplicates, 0u);
  }
}
