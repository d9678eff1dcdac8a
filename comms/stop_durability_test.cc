// A stop right after a burst keeps every document taken in: a child runs the
// real pipeline of a local run (document log, replay, bulk consumer, the
// file output, default flush settings), hands in a burst and is sent SIGINT
// at once; it stops as the service does (the output, then the document
// log) and exits. What the file then lacks must be in the document log: a
// second child on the same sandbox replays it, and in the end the file holds
// every document of the burst (a document may come twice, never zero times).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "comms/child_pipe_test_util.h"
#include "comms/comms_plugin.h"
#include "comms/document_log/document_log.h"
#include "comms/document_log/document_log_test_util.h"
#include "comms/intake/send_document.h"
#include "core/logging/logging.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr int kDocuments = 3000;
constexpr int kWaitMs = 30000;  // bound of every wait of the parent
constexpr char kChildEnv[] = "TK_STOP_DURABILITY_CHILD";

int64_t ReadNumber(int fd) { return tktest::ReadPipeNumber(fd, kWaitMs); }

// The child: the pipeline into C:\out.ndjson. The first hands in the burst,
// reports it, and on SIGINT stops and exits 0; the second hands in nothing
// and runs until it is killed.
[[noreturn]] void RunChild(bool first, int report) {
  Logging::RemoveAllSinks();
  // Every thread of the pipeline inherits the mask: SIGINT is taken here.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  if (DocumentLogging::Start() != kStatusSuccess) _exit(2);
  Comms::CommsContext context;
  Comms::InstallClientCreators(context);
  PolicyComms::CommsSettings settings;
  settings.outputType = Comms::kClientFile;
  settings.filePath = u"C:\\out.ndjson";
  Quorvel::QuorvelMap response;
  (void)Comms::Configure(context, &settings, response);
  if (Comms::Start(context, false) != kStatusSuccess) _exit(2);
  if (!first) {
    for (;;) pause();
  }
  for (int i = 0; i < kDocuments; ++i) {
    Quorvel::QuorvelMap map;
    (void)map.SetStringByPath("data_stream.type", true, "logs");
    (void)map.SetStringByPath("data_stream.dataset", true, "endpoint.events.process");
    (void)map.SetStringByPath("data_stream.namespace", true, "default");
    (void)map.SetStringByPath("event.kind", true, "event");
    (void)map.SetU64ByPath("event.sequence", true, static_cast<uint64_t>(i));
    if (Comms::SendDocument(context, map, 0) != kStatusSuccess) _exit(4);
  }
  tktest::WritePipeNumber(report, kDocuments);
  int signal = 0;
  if (sigwait(&interrupt, &signal) != 0) _exit(5);
  // As the service stops its plugins: the output, then the document log.
  Comms::Stop(context);
  DocumentLogging::Stop();
  _exit(0);
}

// "sequence":N -> N, or -1.
int64_t SequenceOf(const std::string& line) {
  const size_t at = line.find("\"sequence\":");
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + 11));
}

TEST(StopDurabilityChild, Run) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "only as a child of the stop test";
  // role|report fd|sandbox root
  const std::string text = spec;
  const size_t first_bar = text.find('|');
  const size_t second_bar = text.find('|', first_bar + 1);
  ASSERT_NE(second_bar, std::string::npos) << spec;
  winemu::SetSandboxRoot(text.substr(second_bar + 1));
  RunChild(text.substr(0, first_bar) == "first",
           std::stoi(text.substr(first_bar + 1, second_bar - first_bar - 1)));
}

class StopDurabilityTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      (void)waitpid(child, nullptr, 0);
    }
    SandboxFixture::TearDown();
  }

  pid_t Spawn(bool first, int report) {
    const pid_t child = tktest::SpawnTestChild(
        "StopDurabilityChild.Run", std::string(kChildEnv) + "=" + (first ? "first" : "second") +
                                       "|" + std::to_string(report) + "|" + root_);
    if (child > 0) children_.push_back(child);
    return child;
  }

  // How many times each sequence number is in the output file.
  std::map<int64_t, int> Received() {
    std::map<int64_t, int> received;
    std::ifstream in(root_ + "/out.ndjson");
    for (std::string line; std::getline(in, line);) ++received[SequenceOf(line)];
    return received;
  }

  std::vector<pid_t> children_;
};

TEST_F(StopDurabilityTest, AnInterruptRightAfterABurstKeepsEveryDocument) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t first = Spawn(true, report[1]);
  ASSERT_GT(first, 0);
  ASSERT_EQ(ReadNumber(report[0]), kDocuments);
  ASSERT_EQ(kill(first, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  children_.clear();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stop ended with " << status;
  const size_t written_by_the_stop = Received().size();

  const pid_t second = Spawn(false, report[1]);
  ASSERT_GT(second, 0);
  std::map<int64_t, int> received;
  (void)tktest::WaitFor(
      [&] {
        received = Received();
        for (int64_t n = 0; n < kDocuments; ++n) {
          if (received.count(n) == 0) return false;
        }
        return true;
      },
      tktest::WaitBound(std::chrono::milliseconds(kWaitMs), std::chrono::milliseconds(20)));
  close(report[0]);
  close(report[1]);

  int64_t lost = 0;
  int64_t duplicates = 0;
  for (int64_t n = 0; n < kDocuments; ++n) {
    const auto it = received.find(n);
    if (it == received.end()) {
      ++lost;
    } else {
      duplicates += it->second - 1;
    }
  }
  std::printf("handed in %d, in the file after the stop %zu, duplicates %lld\n", kDocuments,
              written_by_the_stop, static_cast<long long>(duplicates));
  EXPECT_EQ(lost, 0) << "documents taken in never reached the file";
  EXPECT_EQ(received.count(-1), 0u) << "a line without its sequence number";
}

}  // namespace
