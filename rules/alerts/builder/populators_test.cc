/*
 * Runs the alert populators on real documents and reads the written fields back by dotted path.
 * The fixtures build on one another: the first supplies cached process records, and the second
 * adds a live child process whose mappings can be read. A populator is called directly with a
 * document and a production flag, so a test sees the status that a builder would get. Thread tests
 * feed the stack in as a list of module names, as an emulated process that is really walked, or as
 * null, and they vary the start address that the system reports.
 */
#include "rules/alerts/builder/populators.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events/arm64/arm64_test_util.h"
#include "events/cache/process_cache_test_util.h"
#include "rules/alerts/builder/alert_builder_test_util.h"
#include "winemu/processes/debug/dbghelp.h"
#include "winemu/processes/process_control.h"

namespace {

using tktest::AlertDocumentTest;
using tktest::FileTimeAt;
using tktest::kClockStartSeconds;
using tktest::KeysAt;
using tktest::kRecordPidBase;
using tktest::RecordFacts;
using tktest::TextAt;

using tktest::kNoWait;

// Shared by the process, path and thread tests; it adds to the document fixture a way to cache a
// complete process record, so expected texts do not depend on what runs on the machine.
class PopulatorTest : public AlertDocumentTest {
 protected:
  // Caches a record for `pid` with names, times and user all filled in. The parent pid is simply
  // the next number and gets no record here, so callers keep their pids more than one apart.
  void AddWorker(uint32_t pid, std::u16string user, std::u16string domain) {
    RecordFacts facts;
    facts.pid = pid;
    facts.ppid = pid + 1;
    facts.creationTime = FileTimeAt(kClockStartSeconds - 60);
    facts.path = u"C:\\Tools\\worker.exe";
    facts.name = u"worker.exe";
    facts.commandLine = u"worker.exe";
    facts.args = {u"worker.exe"};
    facts.user = std::move(user);
    facts.domain = std::move(domain);
    AddRecord(facts);
  }
};

TEST_F(PopulatorTest, ProcessInfoWritesTheProcessAndAUserOnlyWithProcessAndUserInfo) {
  const uint32_t pid = kRecordPidBase + 10;
  AddWorker(pid, u"alice", u"CORP");
  auto plain = std::make_shared<Quorvel::QuorvelMap>();
  // The outer parentheses are needed: braces do not protect commas from the preprocessor, which
  // would otherwise split `{pid, kNoWait}` into two macro arguments.
  ASSERT_EQ((Alerts::Populator::ProcessInfo{pid, kNoWait})(plain, true), kStatusSuccess);
  EXPECT_EQ(TextAt(*plain, "process.name"), "worker.exe");
  // The user's name appears in the token fields of the process map with either populator; the
  // top-level "user" map is what tells the two apart.
  EXPECT_EQ(TextAt(*plain, "process.Ext.token.user"), "alice");
  EXPECT_FALSE(plain->HasKey("user"));

  // A fresh document, so that "user" can come from this call alone.
  auto with_user = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ((Alerts::Populator::ProcessAndUserInfo{pid, kNoWait})(with_user, true), kStatusSuccess);
  EXPECT_EQ(TextAt(*with_user, "process.name"), "worker.exe");
  EXPECT_EQ(TextAt(*with_user, "user.name"), "alice");
  EXPECT_EQ(TextAt(*with_user, "user.domain"), "CORP");
}

TEST_F(PopulatorTest, ProcessPopulatorsFailOnlyWithoutADocumentOrAProcessMap) {
  // A named variable because the populators take the pointer by non-const reference. The null
  // check comes before the pid is used, so pid 1 is never looked up.
  std::shared_ptr<Quorvel::QuorvelMap> none;
  EXPECT_EQ((Alerts::Populator::ProcessInfo{1, kNoWait})(none, true), kStatusInvalidParameter);
  EXPECT_EQ((Alerts::Populator::ProcessAndUserInfo{1, kNoWait})(none, true),
            kStatusInvalidParameter);
  // "process" already holds text, so GetOrAddMap cannot give a map. Its status is passed on
  // unchanged, the user step is not reached, and the text stays as it was.
  auto odd = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(odd->SetString("process", "text"), kStatusSuccess);
  EXPECT_EQ((Alerts::Populator::ProcessAndUserInfo{1, kNoWait})(odd, true), kStatusInvalidType);
  EXPECT_EQ(odd->ToJsonString(), R"({"process":"text"})");

  // A pid nothing knows still gets its map with the pid.
  auto unknown = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ((Alerts::Populator::ProcessAndUserInfo{kRecordPidBase + 11, kNoWait})(unknown, true),
            kStatusSuccess);
  int64_t pid = 0;
  EXPECT_EQ(unknown->GetS64ByPath("process.pid", pid), kStatusSuccess);
  EXPECT_EQ(pid, static_cast<int64_t>(kRecordPidBase + 11));
  // No record and no live process means no user name, and without a name the populator adds no
  // "user" map, not even an empty one.
  EXPECT_FALSE(unknown->HasKey("user"));
}

TEST_F(PopulatorTest, RootPathRunsTheInnerPopulatorUnderItsPath) {
  const uint32_t pid = kRecordPidBase + 20;
  AddWorker(pid, u"bob", u"");

  auto target = std::make_shared<Quorvel::QuorvelMap>();
  // The inner populator receives the "Target" map as if it were the whole document, so its
  // "process" lands at Target.process.
  const Alerts::Populator::RootPath under_target{"Target",
                                                 Alerts::Populator::ProcessInfo{pid, kNoWait}};
  ASSERT_EQ(under_target(target, true), kStatusSuccess);
  int64_t written = 0;
  ASSERT_EQ(target->GetS64ByPath("Target.process.pid", written), kStatusSuccess);
  EXPECT_EQ(written, static_cast<int64_t>(pid));
  EXPECT_EQ(TextAt(*target, "Target.process.name"), "worker.exe");
  std::vector<std::string> keys;
  ASSERT_EQ(target->GetKeys(keys), kStatusSuccess);
  // Nothing may leak to the top level: the inner populator's keys stay below the path.
  EXPECT_EQ(keys, std::vector<std::string>{"Target"});

  // What the inner populator saw: the map it was given and the flag.
  struct Seen {
    std::string keys;
    // Starts as true while the cases pass false, so a flag that was not handed on would show.
    bool production = true;
    int calls = 0;
  };
  // The populator keeps a reference to `seen`, which therefore has to be declared before it and
  // outlive it, as in the loop below.
  auto marker = [](Seen& seen) {
    return AlertPopulator([&seen](std::shared_ptr<Quorvel::QuorvelMap>& map, bool production) {
      ++seen.calls;
      seen.production = production;
      // Taken before the marker is written, so it shows the map as the walk delivered it.
      seen.keys = map->ToJsonString();
      return map->SetString("here", "yes");
    });
  };
  struct Case {
    const char* name;
    const char* path;
    const char* before;  // the document before the call
    NimboStatus status;
    int calls;
    const char* after;
  };
  // The path is split at its first dot each time: "a..b" gives "a" and rest ".b", then the empty
  // key and rest "b", then "b", where the inner populator runs. An entirely empty path is refused
  // before the walk, so it makes no empty key. Text in the way ends the walk without a call, yet
  // the status is still success.
  const Case cases[] = {
      {"one level", "Target", "{}", kStatusSuccess, 1, R"({"Target":{"here":"yes"}})"},
      {"two levels made", "a.b", "{}", kStatusSuccess, 1, R"({"a":{"b":{"here":"yes"}}})"},
      {"existing maps kept", "a.b", R"({"a":{"b":{"x":1},"y":2}})", kStatusSuccess, 1,
       R"({"a":{"b":{"here":"yes","x":1},"y":2}})"},
      {"an empty part is the empty key", "a..b", "{}", kStatusSuccess, 1,
       R"({"a":{"":{"b":{"here":"yes"}}}})"},
      {"a value in the way stops the walk", "a.b", R"({"a":"text"})", kStatusSuccess, 0,
       R"({"a":"text"})"},
      {"an empty path", "", "{}", kStatusInvalidParameter, 0, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    auto document = std::make_shared<Quorvel::QuorvelMap>();
    ASSERT_EQ(document->FromJson(c.before, 0), kStatusSuccess);
    const Alerts::Populator::RootPath populator{c.path, marker(seen)};
    EXPECT_EQ(populator(document, false), c.status);
    EXPECT_EQ(seen.calls, c.calls);
    // Checked only after a call; without one the flag still has its initial value.
    if (c.calls > 0) {
      EXPECT_FALSE(seen.production);
    }
    EXPECT_EQ(document->ToJsonString(), c.after);
  }

  // A failing inner populator does not fail the path.
  auto failing = std::make_shared<Quorvel::QuorvelMap>();
  const Alerts::Populator::RootPath failing_inner{
      "Target", [](std::shared_ptr<Quorvel::QuorvelMap>&, bool) { return kStatusNotFound; }};
  // RootPath drops the status of the walk, so kStatusNotFound from the inner populator is traced
  // but not returned.
  EXPECT_EQ(failing_inner(failing, true), kStatusSuccess);
}

// ---- the thread populator -----------------------------------------------------

using tktest::Frames;

// Adds a real child process to the record fixture, for tests that need a thread the system knows
// and memory that can be queried.
class ThreadInfoTest : public PopulatorTest {
 protected:
  void TearDown() override {
    winemu::ResetProcessControlForTesting();
    PopulatorTest::TearDown();
  }

  // A running `sleep` child, once it has executed the program.
  void StartChild() {
    ASSERT_TRUE(child_.started());
    // Until the child has executed sleep it still has the image of the program that started it,
    // and its mappings and entry point would be the wrong ones.
    ASSERT_TRUE(tktest::WaitUntilRunsSleep(child_.pid())) << "the child never ran sleep";
  }

  // The start of the child's first mapping whose line matches `what`.
  uint64_t ChildMapping(const std::string& what) {
    // A line of this file begins with "start-end" in hex, so the text before the first '-' is the
    // start: "7f10a000-7f10c000 r-xp ..." gives 0x7f10a000. The result is 0 when no line matches,
    // which callers check for.
    std::ifstream maps("/proc/" + std::to_string(child_.pid()) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find(what) != std::string::npos)
        return std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    }
    return 0;
  }

  tktest::SpawnedSleeper child_;
};

TEST_F(ThreadInfoTest, TheSummaryNamesEachRunOfFramesInOneModuleOnce) {
  struct Case {
    const char* name;
    Frames frames;
    const char* summary;  // "<none>" when none is written
  };
  // For A, A, B, A the first frame starts the text, the second equals the last name and is
  // skipped, B is appended, and the final A is appended again because only neighbours are
  // compared. With no frames the field is left out rather than written empty.
  const Case cases[] = {
      {"A A B A", {"A.dll", "A.dll", "B.dll", "A.dll"}, "A.dll, B.dll, A.dll"},
      {"one frame", {"ntdll.dll"}, "ntdll.dll"},
      {"all in one module", {"k.dll", "k.dll", "k.dll"}, "k.dll"},
      {"names differing in case are different", {"a.dll", "A.dll"}, "a.dll, A.dll"},
      {"no frames", {}, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = std::make_shared<Quorvel::QuorvelMap>();
    // The thread id 0x7FFF0030 is far above the largest id Linux hands out, so no live thread
    // answers. The summary is made from the given frames before the thread is opened and does not
    // need it.
    const Alerts::Populator::ThreadInfo populator{
        kRecordPidBase + 30, 0x7FFF0030, std::make_shared<const Frames>(c.frames), std::nullopt};
    ASSERT_EQ(populator(document, true), kStatusSuccess);
    EXPECT_EQ(TextAt(*document, "process.thread.Ext.call_stack_summary"), c.summary);
  }
}

// The program's own host walks the thread: an alert on a thread of a
// 64-bit Arm process carries the frames the walker found, innermost
// first, the innermost user module and the summary of the frames'
// modules.
TEST_F(ThreadInfoTest, TheProgramsHostWritesTheWalkedStackOfTheThread) {
  using tktest::EncodeBl;
  using tktest::kNop;
  using tktest::kRet;
  constexpr uint64_t kNtdll = 0x11000000;
  constexpr uint64_t kApp = 0x12000000;
  constexpr uint64_t kLib = 0x13000000;
  constexpr uint64_t kSp = tktest::Arm64TestProcess::kStackBase - 0x1000;
  // Frame records: lib's -> app's -> ntdll's (the end: return address 0).
  constexpr uint64_t kFp0 = kSp + 0x10;
  // An Arm frame record is two 8-byte words at the frame pointer: the caller's frame pointer, then
  // the return address. That is why each record below is written at its address and at its address
  // + 8.
  constexpr uint64_t kFp1 = kSp + 0x40;
  constexpr uint64_t kFp2 = kSp + 0x80;
  winemu::ResetSymbolHandlerForTesting();
  tktest::Arm64TestProcess target;
  ASSERT_NE(target.process(), nullptr);
  // Instructions are 4 bytes, so after four nops the call sits at offset 0x10 and returns to 0x14,
  // the address stored in app's frame record.
  target.AddCode(kNtdll, {kNop, kNop, kNop, kNop, EncodeBl(kNtdll + 0x10, kApp), kRet}, 1,
                 u"C:\\Windows\\System32\\ntdll.dll");
  std::vector<uint32_t> app(16, kNop);
  // Word 8 is offset 0x20; the call there returns to 0x24, which is the return address in lib's
  // record. Moving the call means changing that stack word too.
  app[8] = EncodeBl(kApp + 0x20, kLib);
  target.AddCode(kApp, app, 1, u"C:\\Program Files\\App\\app.exe");
  std::vector<uint32_t> lib(32, kNop);
  // The epilogue is at offsets 0x40 and 0x44, well past the thread's position at 0x8, so lib's
  // frame is still in place when the walk starts.
  lib[16] = tktest::kLdpFramePost16;
  lib[17] = kRet;
  target.AddCode(kLib, lib, 1, u"C:\\Program Files\\App\\lib.dll");
  target.WriteStack(kFp0, kFp1);
  target.WriteStack(kFp0 + 8, kApp + 0x24);
  target.WriteStack(kFp1, kFp2);
  target.WriteStack(kFp1 + 8, kNtdll + 0x14);
  target.WriteStack(kFp2, 0);
  target.WriteStack(kFp2 + 8, 0);
  const uint32_t tid = target.AddThread(kLib + 0x8, kSp, 0, kFp0);

  // With null the program's own host is in use instead of the test host, for the rest of this
  // test.
  const tktest::AlertHostScope program(nullptr);
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  // A null stack makes the host walk the thread itself.
  const Alerts::Populator::ThreadInfo populator{target.pid(), tid, nullptr, std::nullopt};
  ASSERT_EQ(populator(document, true), kStatusSuccess);
  Quorvel::QuorvelMap ext;
  ASSERT_EQ(document->GetMapByPath("process.thread.Ext", ext), kStatusSuccess);
  std::vector<std::string> modules;
  Quorvel::QuorvelMap frame;
  // The loop ends at the first index that holds no map, so the list compared below has exactly the
  // frames written and an extra frame would fail the test.
  for (uint64_t i = 0; ext.GetMapAt("call_stack", i, frame) == kStatusSuccess; ++i) {
    modules.push_back(TextAt(frame, "module_name"));
  }
  EXPECT_EQ(modules, (std::vector<std::string>{"lib.dll", "app.exe", "ntdll.dll"}));
  EXPECT_EQ(TextAt(*document, "process.thread.Ext.call_stack_summary"),
            "lib.dll, app.exe, ntdll.dll");
  EXPECT_EQ(TextAt(*document, "process.thread.Ext.call_stack_final_user_module.name"), "lib.dll");

  // A stack a producer hands over in a layout the program does not know
  // is not walked, and the live thread is not read in its place.
  auto handed = std::make_shared<Quorvel::QuorvelMap>();
  const Alerts::Populator::ThreadInfo with_stack{
      target.pid(), tid, std::make_shared<const Frames>(Frames{"x.dll"}), std::nullopt};
  ASSERT_EQ(with_stack(handed, true), kStatusSuccess);
  EXPECT_EQ(TextAt(*handed, "process.thread.Ext.call_stack_summary"), "<none>");
  winemu::RemoveEmulatedThreadForTesting(tid);
}

TEST_F(ThreadInfoTest, AThreadThatCannotBeOpenedGetsNoStartAddress) {
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  const Alerts::Populator::ThreadInfo populator{
      kRecordPidBase + 31, 0x7FFF0031, std::make_shared<const Frames>(Frames{"A.dll", "B.dll"}),
      std::nullopt};
  ASSERT_EQ(populator(document, true), kStatusSuccess);
  uint64_t id = 0;
  ASSERT_EQ(document->GetU64ByPath("process.thread.id", id), kStatusSuccess);
  EXPECT_EQ(id, 0x7FFF0031u);
  // Both start address fields are missing, while the stack fields written before the thread was
  // opened stay.
  EXPECT_EQ(KeysAt(*document, "process.thread.Ext"),
            (std::vector<std::string>{"call_stack", "call_stack_summary"}));

  std::shared_ptr<Quorvel::QuorvelMap> none;
  EXPECT_EQ(populator(none, true), kStatusInvalidParameter);
  // A "process" that is no map ends the call without failing the build.
  auto odd = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(odd->SetString("process", "text"), kStatusSuccess);
  // The same document makes ProcessAndUserInfo return kStatusInvalidType; the thread populator
  // traces the failure and reports success.
  EXPECT_EQ(populator(odd, true), kStatusSuccess);
  EXPECT_EQ(odd->ToJsonString(), R"({"process":"text"})");
}

// A live thread: without a start address the system tells, none is
// written; with one, the file mapped there or "Unbacked" for private
// memory. A process's first thread starts at its program's entry point.
TEST_F(ThreadInfoTest, ALiveThreadGetsItsStartAddressAndWhatIsMappedThere) {
  StartChild();
  const uint32_t tid = child_.pid();  // the main thread has the process's id
  const Alerts::Populator::ThreadInfo populator{child_.pid(), tid, nullptr, std::nullopt};

  // Linux tells no start of a thread besides the first: one of ours.
  std::thread other([] {
    const Alerts::Populator::ThreadInfo second{static_cast<uint64_t>(::getpid()),
                                               static_cast<uint32_t>(::gettid()), nullptr,
                                               std::nullopt};
    auto unknown = std::make_shared<Quorvel::QuorvelMap>();
    ASSERT_EQ(second(unknown, true), kStatusSuccess);
    EXPECT_EQ(KeysAt(*unknown, "process.thread"), (std::vector<std::string>{"Ext", "id"}));
    // "Ext" is created before the stack and the start address are asked for, so it remains as an
    // empty map when neither yields anything.
    EXPECT_TRUE(KeysAt(*unknown, "process.thread.Ext").empty());
  });
  other.join();

  auto first = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(populator(first, true), kStatusSuccess);
  const std::string entry = TextAt(*first, "process.thread.Ext.start_address_module");
  // Guards the substr below: with fewer than 5 characters the unsigned subtraction would wrap and
  // substr would throw.
  ASSERT_GE(entry.size(), 5u) << entry;
  EXPECT_EQ(entry.substr(entry.size() - 5), "sleep") << entry;

  const uint64_t image = ChildMapping("/sleep");
  const uint64_t stack = ChildMapping("[stack]");
  ASSERT_NE(image, 0u);
  ASSERT_NE(stack, 0u);
  struct Case {
    const char* name;
    uint64_t address;
    // Compared as a suffix because the directory that holds sleep differs between systems.
    std::string module;  // the end of the text
  };
  // The stack mapping has no file behind it, so the file name query fails and the region's type
  // decides: known memory that is no image gives "Unbacked". The + 16 takes an address inside the
  // mapping, not just its first byte.
  const Case cases[] = {
      {"in the program's image", image, "sleep"},
      {"in private memory", stack + 16, "Unbacked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the start address reported for this thread, so the populator must run after it.
    winemu::RecordThreadStartAddress(tid, c.address);
    auto document = std::make_shared<Quorvel::QuorvelMap>();
    ASSERT_EQ(populator(document, true), kStatusSuccess);
    uint64_t address = 0;
    ASSERT_EQ(document->GetU64ByPath("process.thread.Ext.start_address", address), kStatusSuccess);
    EXPECT_EQ(address, c.address);
    const std::string module = TextAt(*document, "process.thread.Ext.start_address_module");
    ASSERT_GE(module.size(), c.module.size()) << module;
    EXPECT_EQ(module.substr(module.size() - c.module.size()), c.module) << module;
    if (c.module != "Unbacked") {
      EXPECT_NE(module, "Unknown");
    }
  }

  // Once the process has gone, its memory can no longer name a module.
  winemu::RecordThreadStartAddress(tid, image);
  // `image` was read while the child was alive; its mappings cannot be listed after this.
  child_.End();
  auto gone = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(populator(gone, true), kStatusSuccess);
  // The field is absent, not "Unknown": that text is written only when the process could still be
  // opened but nothing could be told about the address.
  EXPECT_EQ(TextAt(*gone, "process.thread.Ext.start_address_module"), "<none>");
}

}  // namespace
