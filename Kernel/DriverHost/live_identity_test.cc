// Tier-2, live as root, with the host's eBPF feeds: process identity across
// exec as the driver reports it to a scripted service. A program run from a
// directory no exec watch names is created once, with its parent, its
// command line as run and the creation time every lookup of the process
// gives; an exec without a fork ends the image that ran and creates the new
// one with that image as its parent; each image ends once, with its code.
// Skips where the eBPF programs cannot load here. The same identity holds on
// the fallback feeds (the exec watch and the process connector), where the
// eBPF feeds refuse to load and the host says why.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/launch/command_line.h"
#include "winemu/processes/live_process_query.h"

extern char** environ;

namespace {

using namespace kernelemu;

using Seen = tktest::ProcessReport;

class LiveIdentityTest : public tktest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the live feeds need root";
    SetLiveProcessesVisible(true);
    tools_ = root_ + "/tools-" + std::to_string(getpid());
    std::filesystem::create_directories(tools_);
    std::filesystem::copy_file("/bin/false", tools_ + "/fail");
  }
  // Starts the host on the eBPF feeds, or on the fallback ones watching
  // the tools' directory, or (`watch`) on the eBPF feeds and the exec watch
  // of the tools' directory together; false (skipped) where the feeds are
  // missing.
  bool StartHost(bool bpf, bool watch = false) {
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_process_events = true;
    options.live_bpf_events = true;
    if (!bpf || watch) options.exec_watch_directories = {tools_};
    if (!bpf) host_.SetBpfRefusalForTesting("refused by the test");
    std::string error;
    const NTSTATUS started = host_.Start(options, &error);
    if (!bpf && started != STATUS_SUCCESS) {
      ADD_FAILURE() << "the fallback feeds did not start: " << error;
      return false;
    }
    EXPECT_EQ(started, STATUS_SUCCESS) << error;
    if (started != STATUS_SUCCESS) return false;
    if (bpf && !host_.bpf_feed().running()) {
      skip_reason_ = "the eBPF feeds do not load here: " + host_.live_feed_note();
      return false;
    }
    wire::PortConnectContext context{};
    context.ProcessEvents = 1;
    ConnectService(context);
    return true;
  }
  // Answers the driver's messages until `done` holds over what was seen.
  bool PumpUntil(const std::function<bool()>& done) {
    return tktest::PumpProcessReports(service_, &seen_, done);
  }
  std::vector<const Seen*> Of(uint32_t pid) const {
    std::vector<const Seen*> out;
    for (const Seen& s : seen_) {
      if (s.pid == pid) out.push_back(&s);
    }
    return out;
  }
  // The end of the image created at `create_time` (exits are queued by
  // several threads of the driver and come in no fixed order).
  static const Seen* EndOf(const std::vector<const Seen*>& ended, uint64_t create_time) {
    for (const Seen* s : ended) {
      if (s->create_time == create_time) return s;
    }
    return nullptr;
  }
  static bool EndsWith(const std::u16string& text, const std::string& tail) {
    const std::u16string wide = winemu::Utf8ToUtf16(tail);
    return text.size() >= wide.size() &&
           text.compare(text.size() - wide.size(), wide.size(), wide) == 0;
  }
  pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd = -1) {
    std::vector<char*> pointers;
    for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::string tools_;
  std::string skip_reason_;
  std::vector<Seen> seen_;
};

TEST_F(LiveIdentityTest, AnExecChainIsTwoProcessesEachEndedOnce) {
  if (!StartHost(true)) GTEST_SKIP() << skip_reason_;
  // The shell waits for a line, so that its facts can be read while it
  // runs, then execs the tool in its own process.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const std::string marker = "chain-" + std::to_string(getpid());
  const std::vector<std::string> shell_argv = {"/bin/sh", "-c",
                                               "read x; exec " + tools_ + "/fail " + marker};
  const pid_t child = Spawn(shell_argv, gate[0]);
  close(gate[0]);
  ASSERT_TRUE(PumpUntil([&] { return !Of(child).empty(); })) << "no creation of " << child;
  // The shell's creation time is the one a lookup of the running process gives.
  winemu::LiveProcessFacts live;
  ASSERT_TRUE(winemu::QueryLiveProcess(static_cast<winemu::DWORD>(child), 0, &live));
  ASSERT_EQ(write(gate[1], "\n", 1), 1);
  close(gate[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(PumpUntil([&] { return Of(child).size() >= 4; }))
      << "seen for " << child << ": " << Of(child).size();
  // Creations are answered in order; exits are queued and come in any
  // order.
  std::vector<const Seen*> created, ended;
  for (const Seen* s : Of(child)) (s->creation ? created : ended).push_back(s);
  ASSERT_EQ(created.size(), 2u);
  ASSERT_EQ(ended.size(), 2u);
  // The shell: created by the test, with the time a lookup gives it.
  EXPECT_EQ(created[0]->parent, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(created[0]->create_time, live.create_time);
  EXPECT_EQ(created[0]->command_line, winemu::BuildCommandLineAsRun(shell_argv));
  // The tool: the shell's image is its parent; created at the exec, so a
  // process of its own.
  EXPECT_EQ(created[1]->parent, static_cast<uint32_t>(child));
  EXPECT_NE(created[1]->create_time, created[0]->create_time);
  EXPECT_TRUE(EndsWith(created[1]->image, "\\fail"));
  EXPECT_EQ(created[1]->command_line, winemu::BuildCommandLineAsRun({tools_ + "/fail", marker}));
  // One start key names one process: the task's is the shell's, and the
  // tool it became has none of its own.
  EXPECT_NE(created[0]->body.process_start_key, 0u);
  EXPECT_EQ(created[1]->body.process_start_key, 0u);
  EXPECT_EQ(created[1]->body.primary_token_id.low, 0u);
  // Each image ends once: the shell at the exec, the tool with its code.
  const Seen* shell_end = EndOf(ended, created[0]->create_time);
  const Seen* tool_end = EndOf(ended, created[1]->create_time);
  ASSERT_NE(shell_end, nullptr);
  ASSERT_NE(tool_end, nullptr);
  EXPECT_EQ(shell_end->exit_status, 0);
  EXPECT_TRUE(EndsWith(shell_end->image, "dash") || EndsWith(shell_end->image, "sh"));
  EXPECT_EQ(tool_end->exit_status, 1);
}

TEST_F(LiveIdentityTest, AForkedProgramIsCreatedOnceWithItsParent) {
  if (!StartHost(true)) GTEST_SKIP() << skip_reason_;
  const std::vector<std::string> argv = {tools_ + "/fail", "forked-" + std::to_string(getpid())};
  const pid_t child = Spawn(argv);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(PumpUntil([&] { return Of(child).size() >= 2; }));
  std::vector<const Seen*> created, ended;
  for (const Seen* s : Of(child)) (s->creation ? created : ended).push_back(s);
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(created[0]->parent, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(created[0]->command_line, winemu::BuildCommandLineAsRun(argv));
  EXPECT_EQ(ended[0]->create_time, created[0]->create_time);
  EXPECT_EQ(ended[0]->exit_status, 1);
}

// Both feeds see an exec of the watched directory: the exec watch while it
// waits for its verdict, the eBPF feed once it is done. A process that execs
// a watched program that execs another one in the same process (no fork, as
// `env PROGRAM` does), inside one drain of the eBPF feed, is two processes,
// each created once, the second with the first as its parent; a watched
// script, whose exec opens its watched interpreter as well and which the
// eBPF feed names by its interpreter's file, is one.
TEST_F(LiveIdentityTest, BothFeedsCreateEachExecOfAChainOnce) {
  std::filesystem::copy_file("/usr/bin/env", tools_ + "/env");
  // The script's interpreter is watched too: its exec opens both.
  std::filesystem::copy_file("/bin/sh", tools_ + "/sh");
  {
    std::ofstream script(tools_ + "/chain");
    script << "#!" << tools_ << "/sh\nexec " << tools_ << "/fail script-" << getpid() << "\n";
  }
  std::filesystem::permissions(tools_ + "/chain", std::filesystem::perms::owner_all);
  if (!StartHost(true, true)) GTEST_SKIP() << skip_reason_;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool script = round % 5 == 4;
    const std::vector<std::string> argv =
        script ? std::vector<std::string>{tools_ + "/chain"}
               : std::vector<std::string>{tools_ + "/env", tools_ + "/fail",
                                          "env-" + std::to_string(round)};
    // The watched execs wait for their verdicts, which the pump gives.
    std::atomic<pid_t> started{0};
    auto run = std::async(std::launch::async, [&] {
      const pid_t pid = Spawn(argv);
      started = pid;
      int status = 0;
      return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    });
    // The end of the process with its code comes from the eBPF feed's
    // record of its exit, after its records of the execs: a creation raised
    // again from those would come before it.
    ASSERT_TRUE(PumpUntil([&] {
      if (started == 0) return false;
      for (const Seen* s : Of(started)) {
        if (!s->creation && s->exit_status == 1 && EndsWith(s->image, "\\fail")) return true;
      }
      return false;
    })) << "seen for "
        << started << ": " << Of(started).size();
    EXPECT_EQ(run.get(), 1);
    const pid_t child = started;
    std::vector<const Seen*> created, ended;
    for (const Seen* s : Of(child)) (s->creation ? created : ended).push_back(s);
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0]->parent, static_cast<uint32_t>(getpid()));
    EXPECT_TRUE(EndsWith(created[0]->image, script ? "\\chain" : "\\env"));
    EXPECT_EQ(created[1]->parent, static_cast<uint32_t>(child));
    EXPECT_TRUE(EndsWith(created[1]->image, "\\fail"));
    ASSERT_NE(EndOf(ended, created[1]->create_time), nullptr);
    EXPECT_EQ(EndOf(ended, created[1]->create_time)->exit_status, 1);
  }
}

// With both feeds the facts of a watched exec come from the eBPF feed's
// record of its call, and its creation carries what the /proc reads gave:
// the arguments as run, the parent, the image and the user, for a program
// that ends at once, for arguments past what the record holds (read from
// the call's memory then) and for a program run as another user.
TEST_F(LiveIdentityTest, AWatchedExecCarriesTheFactsOfItsCall) {
  if (!StartHost(true, true)) GTEST_SKIP() << skip_reason_;
  if (!host_.bpf_feed().watches_exec_calls()) GTEST_SKIP() << "no exec call records here";
  // Another user may reach the tool through the test's own directories.
  for (const std::string& directory : {root_, tools_}) ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
  const std::string tool = tools_ + "/fail";
  std::vector<std::string> many = {tool};
  for (int i = 0; i < 100; ++i) many.push_back("s" + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    uid_t effective;  // the user the parent acts as when it execs
  } cases[] = {
      {"a few arguments", {tool, "one", "two words", ""}, 0},
      {"more bytes than the record holds", {tool, std::string(5000, 'b'), "last"}, 0},
      {"more strings than the record holds", many, 0},
      {"another effective user", {tool, "as-daemon"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> argv;
    for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The exec waits for its verdict, which the pump gives.
    auto run = std::async(std::launch::async, [&] {
      const pid_t child = fork();
      if (child == 0) {
        // Real and saved root, effective another user, who may run the tool.
        if (c.effective != 0 && setresuid(0, c.effective, 0) != 0) _exit(100);
        execv(argv[0], argv.data());
        _exit(101);
      }
      return child;
    });
    pid_t child = 0;
    ASSERT_TRUE(PumpUntil([&] {
      if (child == 0 && run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        child = run.get();
      }
      if (child == 0) return false;
      for (const Seen* s : Of(child)) {
        if (s->creation) return true;
      }
      return false;
    })) << "no creation of "
        << child;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the tool ran: " << status;
    const Seen* created = nullptr;
    for (const Seen* s : Of(child)) {
      if (s->creation && created == nullptr) created = s;
    }
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->parent, static_cast<uint32_t>(getpid()));
    // The body holds the start of a longer command line.
    EXPECT_EQ(created->command_line,
              winemu::BuildCommandLineAsRun(c.argv).substr(0, wire::kPathFieldChars - 1));
    EXPECT_TRUE(EndsWith(created->image, "\\fail"));
    // The logon session the host gives each user: the system's for root.
    EXPECT_EQ(created->authentication_id, c.effective == 0 ? 0x3E7u : 0x10000u + c.effective);
  }
}

// Where the eBPF feeds cannot load, the host says so and runs on the exec
// watch and the process connector, with the same identity across exec: a
// watched script that execs a watched tool in its own process.
TEST_F(LiveIdentityTest, TheFallbackFeedsSayWhyAndKeepTheIdentityAcrossExec) {
  {
    std::ofstream script(tools_ + "/chain");
    script << "#!/bin/sh\nexec " << tools_ << "/fail fallback-" << getpid() << "\n";
  }
  std::filesystem::permissions(tools_ + "/chain", std::filesystem::perms::owner_all);
  if (!StartHost(false)) return;
  EXPECT_FALSE(host_.bpf_feed().running());
  EXPECT_NE(host_.live_feed_note().find("refused by the test"), std::string::npos)
      << host_.live_feed_note();
  EXPECT_NE(host_.live_feed_note().find("process connector"), std::string::npos);
  // The watched execs wait for their verdicts, which the pump gives: the
  // program is started and reaped beside it.
  std::atomic<pid_t> started{0};
  auto run = std::async(std::launch::async, [&] {
    const pid_t pid = Spawn({tools_ + "/chain"});
    started = pid;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  });
  ASSERT_TRUE(PumpUntil([&] { return started != 0 && Of(started).size() >= 4; }))
      << "seen for " << started << ": " << Of(started).size();
  EXPECT_EQ(run.get(), 1);
  const pid_t child = started;
  ASSERT_TRUE(PumpUntil([&] { return Of(child).size() >= 4; }))
      << "seen for " << child << ": " << Of(child).size();
  std::vector<const Seen*> created, ended;
  for (const Seen* s : Of(child)) (s->creation ? created : ended).push_back(s);
  ASSERT_EQ(created.size(), 2u);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(created[0]->parent, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(EndsWith(created[0]->image, "\\chain"));
  EXPECT_EQ(created[1]->parent, static_cast<uint32_t>(child));
  EXPECT_TRUE(EndsWith(created[1]->image, "\\fail"));
  EXPECT_EQ(
      created[1]->command_line,
      winemu::BuildCommandLineAsRun({tools_ + "/fail", "fallback-" + std::to_string(getpid())}));
  ASSERT_NE(EndOf(ended, created[0]->create_time), nullptr);
  ASSERT_NE(EndOf(ended, created[1]->create_time), nullptr);
  EXPECT_EQ(EndOf(ended, created[1]->create_time)->exit_status, 1);
}

}  // namespace
