// As root, over the driver host's live file feed: files a process writes in
// a watched directory reach the fixture script's `main` through the events
// queue, the intake and both workers, in the order they were written. The
// test's own writes start the intake's ordering before the writer runs and
// afterwards let through what waits in a gap (a gap is held until the next
// file event, at most 20 ms after the last release).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lua.hpp>

#include "events/plugin/event_callbacks.h"
#include "events/sources/driver_source_test_util.h"
#include "policy/sections/config_sections.h"
#include "protections/ransomware/event_intake.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_plugin.h"
#include "protections/ransomware/ransomware_state.h"
#include "testing/ransomware_fixture.h"
#include "testing/wait_for.h"

namespace {

using Events::Sources::FileEventSource;

class RansomwareLiveTest : public tktest::DriverSourceFixture {
 protected:
  // The queue thread reads the subscribers from its start on: they are in
  // place before it starts and stay until it has stopped.
  void SetUp() override {
    state_.subscribers = &Events::Callbacks::Registry();
    DriverSourceFixture::SetUp();
  }
  NimboStatus ConfigureSource(uint64_t word, Events::SourceStateReport& report) override {
    return ConfigureWith(FileEventSource(state_), word, report);
  }
  void RestartHost() override {
    host_.Stop();
    watched_ = root_ + "/watched";
    ASSERT_EQ(mkdir(watched_.c_str(), 0755), 0);
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_file_events = true;
    options.file_watch_directories = {watched_};
    std::string reason;
    kernelemu::ResetKernelState();
    windriver::ResetCommandState();
    if (host_.Start(options, &reason) != kernelemu::STATUS_SUCCESS) {
      GTEST_SKIP() << "no live file feed here: " << reason;
    }
  }
  std::string watched_;
};

std::shared_ptr<PolicyConfig::RansomwareSection> Section(const char* mode) {
  auto section = std::make_shared<PolicyConfig::RansomwareSection>();
  section->production.mode = mode;
  section->production.mbr = false;
  section->diagnostic.mode = "off";
  section->diagnostic.mbr = false;
  return section;
}

std::vector<std::string> Seen() {
  std::vector<std::string> out;
  Ransomware::RansomwareState& state = Ransomware::State();
  Mutex::SrwExclusiveGuard hold(state.scripts_lock);
  if (state.production.state == nullptr) return out;
  lua_State* l = state.production.state->lua();
  lua_getglobal(l, "seen");
  for (lua_Integer i = 1;; ++i) {
    if (lua_geti(l, -1, i) != LUA_TSTRING) {
      lua_pop(l, 1);
      break;
    }
    out.emplace_back(lua_tostring(l, -1));
    lua_pop(l, 1);
  }
  lua_pop(l, 1);
  return out;
}

TEST_F(RansomwareLiveTest, FilesWrittenInAWatchedDirectoryReachTheScriptInOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root";
  PolicyKernel::KernelSettings kernel = Connected();
  kernel.fileWrite = true;
  (void)Configure(kernel);
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureSource(Events::SourceMask(Events::kSourceFile), report), kStatusSuccess);
  PolicyConfig::ArtifactMap artifacts;
  for (const auto& [identifier, text] : tktest::RansomwareFixtureArtifacts()) {
    artifacts[identifier] = Buffer(text);
  }
  Quorvel::QuorvelMap response;
  ASSERT_EQ(Ransomware::OnConfiguration(Section("detect"), artifacts, response), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([] {
    Mutex::SrwSharedGuard hold(Ransomware::State().config_lock);
    return Ransomware::State().subscribed;
  }));

  // One writer process, told by a byte on a pipe what to write: 'p' a first
  // file that starts the intake's ordering, 'g' the three files in order,
  // 'f' one more file (what waits in a gap goes with the next event), 'q'
  // nothing more.
  int commands[2];
  ASSERT_EQ(pipe(commands), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(commands[1]);
    auto put = [&](const std::string& name) {
      const std::string path = watched_ + "/" + name;
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      char data[256];
      for (int j = 0; j < 256; ++j) data[j] = static_cast<char>(j * 37 + name.size());
      if (fd < 0 || write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data)) _exit(2);
      close(fd);
    };
    int flushes = 0;
    char command = 0;
    while (read(commands[0], &command, 1) == 1 && command != 'q') {
      if (command == 'p') put("prime.dat");
      if (command == 'g') {
        for (int i = 1; i <= 3; ++i) put("order-" + std::to_string(i) + ".dat");
      }
      if (command == 'f') put("flush-" + std::to_string(flushes++) + ".dat");
    }
    _exit(0);
  }
  close(commands[0]);
  auto send = [&](char command) { return write(commands[1], &command, 1) == 1; };
  ProcessFunctions::InsertRunning(static_cast<uint32_t>(writer));
  ASSERT_EQ(Events::Sources::ProcessEventSource::EnterProcess(
                state_, cache_.cache(),
                tktest::MakeProcessEvent(static_cast<uint32_t>(writer), 1,
                                         u"C:\\Tools\\order-writer.exe")),
            kStatusSuccess);
  ASSERT_TRUE(send('p'));
  ASSERT_TRUE(tktest::WaitFor(
      [] { return Ransomware::LastOrderedId() != 0; },
      {std::chrono::seconds(30), std::chrono::milliseconds(5), [this] { clock_->Advance(1); }}));
  ASSERT_TRUE(send('g'));

  std::vector<size_t> first(4, SIZE_MAX);
  int polls = 0;
  const bool reached = tktest::WaitFor(
      [&] {
        const std::vector<std::string> seen = Seen();
        for (size_t at = 0; at < seen.size(); ++at) {
          for (int i = 1; i <= 3; ++i) {
            if (first[i] == SIZE_MAX &&
                seen[at].find("order-" + std::to_string(i) + ".dat") != std::string::npos) {
              first[i] = at;
            }
          }
        }
        return first[1] != SIZE_MAX && first[2] != SIZE_MAX && first[3] != SIZE_MAX;
      },
      {std::chrono::seconds(60), std::chrono::milliseconds(5), [&] {
         clock_->Advance(1);
         if (++polls % 100 == 0) (void)send('f');
       }});
  const std::vector<std::string> seen = Seen();
  EXPECT_TRUE(reached) << "the script saw " << seen.size() << " events";
  std::string listing;
  for (const std::string& path : seen) listing += path + "\n";
  EXPECT_LT(first[1], first[2]) << listing;
  EXPECT_LT(first[2], first[3]);
  if (!seen.empty()) {
    EXPECT_NE(seen.back().find("\\watched\\"), std::string::npos) << seen.back();
  }

  ASSERT_TRUE(send('q'));
  close(commands[1]);
  int exit_status = 0;
  EXPECT_EQ(waitpid(writer, &exit_status, 0), writer);
  ASSERT_EQ(Ransomware::OnConfiguration(Section("off"), artifacts, response), kStatusSuccess);
}

}  // namespace
