// The thread monitor over emulated 64-bit Arm threads laid over live
// children: the held thread, the alert documents, prevention, the skips and
// the context-manipulation phases.
#include "protections/memory/thread_monitor/thread_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/time/cron.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/sync_reply.h"
#include "events/arm64/arm64_test_util.h"
#include "policy/sections/config_sections.h"
#include "protections/memory/memory_host_test_util.h"
#include "protections/memory/memory_scan.h"
#include "protections/memory/thread_monitor/context_manipulation.h"
#include "protections/memory/thread_monitor/thread_alert.h"
#include "protections/memory/thread_monitor/thread_alert_queue.h"
#include "rules/alerts/builder/alert_builder_test_util.h"
#include "rules/alerts/feature/reputation_hook.h"
#include "rules/alerts/internal/alert_host.h"
#include "testing/wait_for.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_machine.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace {

constexpr uint64_t kShellcode = 0x30000000;  // private read-write-execute
// The region is a whole page, 0x31000000 to 0x31000FFF. Tests that want 100 bytes pass kParameter
// + 0xF9C, because 0x1000 - 0xF9C = 0x64 = 100.
constexpr uint64_t kParameter = 0x31000000;  // 100 readable bytes, then a guard page
// SetUp stores this as the rtlUserThreadStart fact. No code is laid there; a test gives a thread
// this Pc to make it look as if it has not begun its own start routine yet.
constexpr uint64_t kThreadStart = 0x7FFB5A05C1A0ull;
constexpr uint32_t kNop = 0xD503201F;

// Uses the error_code overload, so a process that is gone or cannot be read gives an empty name
// instead of an exception.
std::string ExeName(uint32_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error)
      .filename()
      .string();
}

// Widens byte by byte, which is right for ASCII only; a multi-byte UTF-8 character would come out
// as several wrong units.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Fixture of two live children, a creator and a target, whose process records, memory and threads
// are emulated on top of their real pids. A test adds a thread, builds the driver's report for it,
// passes that through Run and reads the resulting alerts from Flush. Alerts, popups and reputation
// lookups arrive in the vectors below through MonitorHost.
class ThreadMonitorTest : public tktest::AlertDocumentTest {
 protected:
  void SetUp() override {
    AlertDocumentTest::SetUp();
    creator_ = child_a_.pid();
    target_ = child_b_.pid();
    for (uint32_t pid : {creator_, target_}) {
      tktest::RecordFacts facts;
      facts.pid = pid;
      // The target is recorded as the creator's child, in step with targetParentPid in Report; the
      // parent_to_child and self_injection values the alert tests expect describe this pair.
      facts.ppid = pid == target_ ? creator_ : 1;
      facts.creationTime = tktest::FileTimeAt(tktest::kClockStartSeconds - 60);
      facts.path = u"C:\\Tools\\" + Wide(ExeName(pid));
      facts.name = Wide(ExeName(pid));
      facts.commandLine = facts.path;
      facts.args = {facts.path};
      facts.sha256 = std::string(64, 'a');
      AddRecord(facts);
      host_->AddImage(facts.path, tktest::SignedImage(std::string(64, 'a'), u"Tools", u"Tools"));
      winemu::EmulatedRegion code;
      code.base = kShellcode;
      code.bytes.assign(0x1000, 0);
      // Only the first 64 bytes, 16 instructions, are NOPs and the rest of the page stays zero. An
      // alert shows 32 bytes from the start address, so a start at kShellcode yields eight NOPs.
      // Tests that need other bytes write them at 0x100 and above, clear of this run.
      for (size_t i = 0; i + 4 <= 64; i += 4) std::memcpy(code.bytes.data() + i, &kNop, 4);
      code.protect = 0x40;  // PAGE_EXECUTE_READWRITE
      winemu::AddEmulatedRegionForTesting(pid, code);
    }
    winemu::EmulatedRegion parameter;
    parameter.base = kParameter;
    // 0x5A is 'Z', so the parameter bytes an alert picks up can be compared with a plain string of
    // that letter.
    parameter.bytes.assign(0x1000, 0x5A);
    parameter.protect = 0x04;
    winemu::AddEmulatedRegionForTesting(target_, parameter);
    winemu::EmulatedRegion guard;
    // Follows the parameter page directly, at 0x31001000, so a read that runs past the page meets
    // the guard at once and has to stop there.
    guard.base = kParameter + 0x1000;
    guard.bytes.assign(0x1000, 0);
    guard.protect = 0x104;  // read-write, guarded
    winemu::AddEmulatedRegionForTesting(target_, guard);

    GetThreadMonitorStartFacts().rtlUserThreadStart.store(kThreadStart);
    // A process's first thread has the pid as its tid on Linux, so this records a start for each
    // child's main thread. The address is 0x800 into the page, apart from the starts the tests
    // report, so the two cannot be mistaken for each other.
    winemu::RecordThreadStartAddress(creator_, kShellcode + 0x800);
    winemu::RecordThreadStartAddress(target_, kShellcode + 0x800);
    ThreadAlertQueue::Clear();
    // The counts are the process's own, kept from test to test.
    alertsAtStart_ = ThreadMonitorAlert::GetCounters();
    // Kept by the fixture as well as handed to the scope, because tests steer it while it is
    // installed through liveCreator, scan and rollbacks.
    memoryHost_ = std::make_shared<MonitorHost>(*this);
    hostScope_ = std::make_unique<tktest::MemoryHostScope>(memoryHost_);
    // The base line for the tests: production shellcode detection alone, without prevention or
    // samples, so one report leads to one document unless a test changes a switch.
    SetSettings([](ThreadMonitorSettings& s) {
      s.shellcode = true;
      s.diagnosticShellcode = false;
    });
  }
  void TearDown() override {
    // Alerts a test queued but did not flush must not turn up in the next one, since the queue is
    // reached through static calls and is not part of the fixture.
    ThreadAlertQueue::Clear();
    // MonitorHost refers back to this fixture, so it is uninstalled while the fixture's vectors
    // still exist.
    hostScope_.reset();
    for (uint32_t tid : tids_) winemu::RemoveEmulatedThreadForTesting(tid);
    winemu::ClearEmulatedProcessForTesting(creator_);
    winemu::ClearEmulatedProcessForTesting(target_);
    // The snapshot is process-wide. Assigning a default-built value also drops the endpoint map
    // the last policy section may have left there.
    SetSettings([](ThreadMonitorSettings& s) { s = ThreadMonitorSettings(); });
    AlertDocumentTest::TearDown();
  }

  template <typename Change>
  void SetSettings(Change change) {
    // The change is made in place under the exclusive lock that guards the snapshot, so it adds to
    // what is set already: a test that turns on shellcodePrevent keeps the shellcode switch from
    // SetUp.
    ThreadMonitorState& state = GetThreadMonitorState();
    Mutex::SrwExclusiveGuard guard(state.lock);
    change(state.snapshot);
  }

  uint32_t AddThread(uint32_t pid, uint64_t pc, uint64_t parameter, bool wow64 = false) {
    winemu::EmulatedThread thread;
    thread.pid = pid;
    thread.context.Pc = pc;
    // The parameter goes into X0 of the Arm context and, cut to its low 32 bits, into Ebx of the
    // Wow64 context below, so one helper serves both kinds of thread.
    thread.context.X[0] = parameter;
    thread.wow64X86 = wow64;
    thread.wow64Context.Ebx = static_cast<uint32_t>(parameter);
    const uint32_t tid = winemu::AddEmulatedThreadForTesting(thread);
    // Remembered for TearDown, which removes each emulated thread again.
    tids_.push_back(tid);
    return tid;
  }

  ThreadNotification Report(uint32_t tid, uint32_t kind, uint64_t start, bool prevent = false,
                            uint32_t creator = 0) {
    ThreadNotification body;
    body.targetTid = tid;
    body.targetPid = target_;
    body.targetParentPid = creator_;
    // A creator of 0 means the usual creator_ child. Passing target_ instead describes a process
    // that started the thread in itself.
    body.creatorPid = creator == 0 ? creator_ : creator;
    body.creatorTid = body.creatorPid;  // its main thread
    body.kind = kind;
    body.startAddress = start;
    // The ordinary single-report road; the context-manipulation test overwrites this with the
    // capture and verify phases.
    body.phase = kPhaseEvaluate;
    body.preventionRequested = prevent ? 1 : 0;
    return body;
  }

  // Both callbacks, as the manager runs them; the counts seen while held.
  winemu::EmulatedThreadCounts Run(ThreadNotification body) {
    ThreadMessage message;
    // The message only points at the report. The body parameter is Run's own copy and lives until
    // both callbacks are done.
    message.body = &body;
    std::unique_ptr<PendingThread> held;
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so cannot
    // be used in a function that returns one.
    EXPECT_EQ(ThreadMonitor::OnThreadNotification(GetThreadMonitorState(), &message, &held),
              kStatusSuccess);
    // Read between the two callbacks, the only moment when the hold shows: before the first call
    // the thread is not suspended yet, and the second call takes over the record and resumes the
    // thread.
    const winemu::EmulatedThreadCounts during =
        winemu::EmulatedThreadCountsForTesting(body.targetTid);
    EXPECT_EQ(
        ThreadMonitor::OnThreadNotificationDone(GetThreadMonitorState(), &message, std::move(held)),
        kStatusSuccess);
    return during;
  }

  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> Flush() {
    // The queue holds alerts back for kHoldMs so that equal ones can merge. Moving the test clock
    // on by that time makes them due without any real waiting.
    clock_->Advance(ThreadAlertQueue::kHoldMs);
    ThreadAlertQueue::Flush();
    // Returns all alerts collected so far, not only those of this flush. A test that flushes more
    // than once and wants to count the new ones has to clear sent_ in between.
    return sent_;
  }

  tktest::ChildProcess child_a_{{"creator-host"}, "/"};
  tktest::ChildProcess child_b_{{"target-host"}, "/"};
  uint32_t creator_ = 0;
  uint32_t target_ = 0;
  std::vector<uint32_t> tids_;
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> sent_;
  std::vector<MemoryProtection::MemoryPopup> notified_;
  // The reputation lookups asked for: {source, diagnostic}.
  std::vector<std::pair<uint32_t, bool>> lookedUp_;
  bool suppress_ = false;
  // Memory protection's host: the alerts sent and the notifications kept,
  // the rollbacks counted, suppression while `suppress_`, a captured creator stack
  // unless `liveCreator`, no inline scan unless `scan` answers for it.
  class MonitorHost : public MemoryProtection::StandaloneHost {
   public:
    explicit MonitorHost(ThreadMonitorTest& test) : test_(test) {}
    void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override {
      test_.sent_.push_back(alert);
    }
    // Only counts. The prevention test uses the count to show that a rollback follows a thread the
    // monitor really ended and nothing else.
    void RollbackForAlert(const std::shared_ptr<Quorvel::QuorvelMap>&, bool) override {
      ++rollbacks;
    }
    NimboStatus NotifyUser(const MemoryProtection::MemoryPopup& popup) override {
      test_.notified_.push_back(popup);
      return kStatusSuccess;
    }
    NimboStatus LookUpReputation(uint32_t source, const Quorvel::QuorvelMap&,
                                 bool diagnostic) override {
      // Kept in call order, so a test can compare the whole list and with it the order in which
      // the documents were looked up.
      test_.lookedUp_.emplace_back(source, diagnostic);
      return kStatusSuccess;
    }
    bool Suppressed(const Quorvel::QuorvelMap&) override { return test_.suppress_; }
    std::shared_ptr<const void> CreatorStack(uint32_t, uint32_t) override {
      // A null stack tells the monitor that nothing was captured, and it then takes the creator's
      // frames from the live thread (callerFrames).
      if (liveCreator) return nullptr;
      // Handed out as const void, yet freed properly: the shared_ptr keeps the deleter of the type
      // it was made with.
      return std::make_shared<const tktest::Frames>(tktest::Frames{"kernelbase.dll", "dash"});
    }
    // An empty std::function converts to false, so without a scan set by the test the monitor is
    // told there is no inline scan.
    bool InlineScanAvailable() override { return static_cast<bool>(scan); }
    // Must be called only after InlineScanAvailable said yes; calling an empty std::function would
    // throw.
    void InlineScan(MemoryProtection::MemoryScan::ScanContext& context) override {
      (void)scan(context);
    }
    bool liveCreator = false;
    size_t rollbacks = 0;  // the alerts handed to the rollback
    std::function<NimboStatus(MemoryProtection::MemoryScan::ScanContext&)> scan;

   private:
    ThreadMonitorTest& test_;
  };
  std::shared_ptr<MonitorHost> memoryHost_;
  ThreadMonitorAlert::Counters alertsAtStart_;
  // Declared after memoryHost_, so it is also destroyed before it if a test ends without a full
  // TearDown.
  std::unique_ptr<tktest::MemoryHostScope> hostScope_;
};

std::string Text(const Quorvel::QuorvelMap& doc, const char* path) {
  std::string text;
  if (doc.GetStringByPath(path, text) != kStatusSuccess) return "<none>";
  return text;
}

// The basic road from end to end: the thread is held during the first callback, let go by the
// second, and one production document with one popup comes out. The parameter points 100 bytes
// before the guard page, yet no raw bytes may show up in the alert because sample collection is
// off.
TEST_F(ThreadMonitorTest, AShellcodeThreadIsHeldAlertedAndResumed) {
  const uint32_t tid = AddThread(target_, kShellcode, kParameter + 0xF9C);
  const winemu::EmulatedThreadCounts during = Run(Report(tid, kStartShellcodeThread, kShellcode));
  EXPECT_EQ(during.suspendCount, 1u);
  const winemu::EmulatedThreadCounts after = winemu::EmulatedThreadCountsForTesting(tid);
  // One suspend and one resume: the hold is balanced. A second suspend would leave the thread
  // stopped for good, and a second resume would undo a suspension someone else made.
  EXPECT_EQ(after.suspends, 1u);
  EXPECT_EQ(after.resumes, 1u);
  EXPECT_FALSE(after.terminated);
  const auto sent = Flush();
  ASSERT_EQ(sent.size(), 1u) << "held " << ThreadMonitor::GetCounters().held;
  const Quorvel::QuorvelMap& alert = *sent[0];
  EXPECT_EQ(Text(alert, "Memory_protection.feature"), "shellcode_thread");
  EXPECT_EQ(Text(alert, "event.code"), "shellcode_thread");
  EXPECT_EQ(Text(alert, "message"), "Memory Threat Detection Alert: Shellcode Injection");
  EXPECT_EQ(Text(alert, "Memory_protection.parent_to_child"), "true");
  EXPECT_EQ(Text(alert, "Memory_protection.self_injection"), "false");
  // Two hex digits for each byte, so 64 characters are 32 bytes.
  EXPECT_EQ(Text(alert, "Target.process.thread.Ext.start_address_bytes").size(), 64u);
  // The NOP word 0xD503201F as it lies in memory, lowest byte first: 1f 20 03 d5.
  EXPECT_EQ(Text(alert, "Target.process.thread.Ext.start_address_bytes").substr(0, 8), "1f2003d5");
  EXPECT_EQ(Text(alert, "Target.process.thread.Ext.start_address_bytes_disasm").substr(0, 7),
            "nop\nnop");
  EXPECT_EQ(Text(alert, "Target.process.thread.Ext.start_address_bytes_disasm_hash").size(), 64u);
  uint64_t parameter = 0;
  EXPECT_EQ(alert.GetU64ByPath("Target.process.thread.Ext.parameter", parameter), kStatusSuccess);
  EXPECT_EQ(parameter, kParameter + 0xF9C);
  // 100 readable bytes before the guard page, base64.
  std::string bytes;
  // Target is a map, so reading it as binary is refused with the type status; the nested map is
  // fetched by its path instead.
  ASSERT_EQ(alert.GetBinary("Target", bytes), kStatusInvalidType);
  Quorvel::QuorvelMap ext;
  ASSERT_EQ(alert.GetMapByPath("Target.process.thread.Ext", ext), kStatusSuccess);
  // Without the collect-sample switch the production alert carries no raw
  // bytes at all.
  EXPECT_FALSE(ext.HasKey("parameter_bytes"));
  EXPECT_FALSE(ext.HasKey("parameter_bytes_compressed"));
  // The report did not ask for prevention, so there is no attempt whose outcome could be told. The
  // prevention test shows the other two values, success and failure.
  EXPECT_EQ(Text(alert, "event.outcome"), "<none>");
  EXPECT_EQ(Text(alert, "Target.process.pid"), std::to_string(target_));
  // No prevention, no collect-sample switch: the raw bytes were removed.
  EXPECT_EQ(Text(alert, "Target.process.Ext.memory_region.bytes_compressed_present"), "<none>");
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].action, 1u) << "a detection";
  EXPECT_EQ(notified_[0].text, "Shellcode Injection");
  // The system tells the new thread's start as the driver reported it (the
  // alert's thread facts read it there).
  winemu::HANDLE thread = winemu::OpenThread(winemu::THREAD_QUERY_INFORMATION, false, tid);
  ASSERT_NE(thread, nullptr);
  uint64_t start = 0;
  EXPECT_EQ(winemu::NtQueryInformationThread(thread, winemu::ThreadQuerySetWin32StartAddress,
                                             &start, sizeof start, nullptr),
            0);
  (void)winemu::CloseHandle(thread);
  EXPECT_EQ(start, kShellcode);
}

// Calls ReadThreadParameter directly on a record filled by hand. Its suspended flag stays false,
// so the destructor closes both handles at the end without resuming anything.
TEST_F(ThreadMonitorTest, TheParameterBytesStopAtAGuardPage) {
  SetSettings([](ThreadMonitorSettings& s) { s.shellcodeCollectSample = true; });
  const uint32_t tid = AddThread(target_, kShellcode, kParameter + 0xF9C);
  PendingThread thread;
  thread.m_hProcess = winemu::OpenProcess(kPendingProcessAccess, false, target_);
  thread.m_hThread = winemu::OpenThread(kPendingThreadAccess, false, tid);
  Quorvel::QuorvelMap ext;
  ASSERT_EQ(ThreadMonitorAlert::ReadThreadParameter(thread, ext), kStatusSuccess);
  std::string bytes;
  ASSERT_EQ(ext.GetBinary("parameter_bytes", bytes), kStatusSuccess);
  // The region from 0xF9C to the end of its page, 0x64 bytes, all 'Z'. One byte more would already
  // lie in the guard region.
  EXPECT_EQ(bytes, std::string(100, 'Z'));
  // A thread that has not started yet passes its parameter in X1.
  winemu::ARM64_NT_CONTEXT context;
  context.Pc = kThreadStart;
  context.X[1] = 0;
  // X0 holds a readable address on purpose: if it were taken by mistake, parameter would be
  // 0x31000000 and parameter_bytes would appear. The expected result is the 0 from X1, and a null
  // parameter has no bytes to read.
  context.X[0] = kParameter;
  winemu::SetEmulatedThreadContextForTesting(tid, context);
  Quorvel::QuorvelMap unstarted;
  ASSERT_EQ(ThreadMonitorAlert::ReadThreadParameter(thread, unstarted), kStatusSuccess);
  // Starts at 1 so that the 0 expected below proves the value was really written by the read.
  uint64_t parameter = 1;
  EXPECT_EQ(unstarted.GetU64("parameter", parameter), kStatusSuccess);
  EXPECT_EQ(parameter, 0u);
  EXPECT_FALSE(unstarted.HasKey("parameter_bytes"));
}

// In prevention the alert says Prevention only where the monitor ended the
// thread: a thread that had ended already, or one the driver did not hold
// for a verdict, was prevented by nothing, and its alert (and popup) say it
// was detected, with no rollback after it.
TEST_F(ThreadMonitorTest, PreventionEndsTheThreadAndTheAlertSaysSo) {
  SetSettings([](ThreadMonitorSettings& s) { s.shellcodePrevent = true; });
  struct Case {
    const char* name;
    bool endedBefore;  // the thread had ended when it was judged
    bool held;         // the driver waits for the verdict
    const char* message;
    const char* outcome;
    const char* severity;
    const char* type;
    uint32_t popup;
    size_t rollbacks;
  };
  // Success goes with severity 73, type denied, popup action 2 and one rollback; the other two
  // rows are detections with 99, allowed, action 1 and none. They differ only in the outcome:
  // failure where prevention was asked for and did nothing, and no outcome at all where it was not
  // asked for.
  const Case cases[] = {
      {"ended by the monitor", false, true, "Memory Threat Prevention Alert: Shellcode Injection",
       "success", "73", "denied", 2, 1},
      {"ended before", true, true, "Memory Threat Detection Alert: Shellcode Injection", "failure",
       "99", "allowed", 1, 0},
      {"not held", false, false, "Memory Threat Detection Alert: Shellcode Injection", "<none>",
       "99", "allowed", 1, 0},
  };
  uint64_t start = kShellcode;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    notified_.clear();
    memoryHost_->rollbacks = 0;
    // The counters run on through the whole process, so the loop compares the growth within one
    // case and not the absolute values.
    const ThreadMonitorAlert::Counters before = ThreadMonitorAlert::GetCounters();
    // Gives 0x30000010, 0x30000020 and 0x30000030 for the three cases.
    start += 0x10;  // a start of its own: no earlier alert of it merges
    const uint32_t tid = AddThread(target_, start, 0);
    if (c.endedBefore) {
      // Ends the thread before its report arrives, so the monitor can still open it but has
      // nothing left to terminate.
      winemu::HANDLE handle = winemu::OpenThread(winemu::THREAD_TERMINATE, false, tid);
      ASSERT_TRUE(winemu::TerminateThread(handle, 1));
      winemu::CloseHandle(handle);
    }
    ThreadNotification body = Report(tid, kStartShellcodeThread, start, c.held);
    body.targetSession = 3;
    Run(body);
    // Comparing with held fits all three rows: in the first the monitor ended the thread, in the
    // second the test did so beforehand, and in the third, not held, it must still be alive.
    EXPECT_EQ(winemu::EmulatedThreadCountsForTesting(tid).terminated, c.held);
    const auto sent = Flush();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Text(*sent[0], "message"), c.message);
    EXPECT_EQ(Text(*sent[0], "event.outcome"), c.outcome);
    EXPECT_EQ(Text(*sent[0], "event.severity"), c.severity);
    EXPECT_EQ(Text(*sent[0], "event.risk_score"), c.severity);
    std::string types;
    uint64_t count = 0;
    Quorvel::QuorvelMap event;
    ASSERT_EQ(sent[0]->GetMap("event", event), kStatusSuccess);
    ASSERT_EQ(event.GetVectorSize("type", count), kStatusSuccess);
    for (uint64_t i = 0; i < count; ++i) {
      std::string type;
      ASSERT_EQ(event.GetStringAt("type", i, type), kStatusSuccess);
      // The types are joined with a blank after each, so one search can show that the expected one
      // is there and the next that its opposite is not.
      types += type + " ";
    }
    EXPECT_NE(types.find(c.type), std::string::npos) << types;
    EXPECT_EQ(types.find(std::string(c.type) == "denied" ? "allowed" : "denied"), std::string::npos)
        << types;
    EXPECT_EQ(memoryHost_->rollbacks, c.rollbacks);
    EXPECT_EQ(ThreadMonitorAlert::GetCounters().terminated - before.terminated,
              std::string(c.outcome) == "success" ? 1u : 0u);
    // The user is told in the session the driver named.
    ASSERT_EQ(notified_.size(), 1u);
    EXPECT_EQ(notified_[0].action, c.popup);
    EXPECT_EQ(notified_[0].session, 3u);
    EXPECT_EQ(notified_[0].text, "Shellcode Injection");
  }
}

TEST_F(ThreadMonitorTest, BothSwitchesSendTwoDocumentsOfTheirKinds) {
  // Adds to the production switch from SetUp, so both are on and one report yields two documents,
  // the diagnostic one first.
  SetSettings([](ThreadMonitorSettings& s) { s.diagnosticShellcode = true; });
  const uint32_t tid = AddThread(target_, kShellcode, 0);
  Run(Report(tid, kStartShellcodeThread, kShellcode));
  const auto sent = Flush();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Text(*sent[0], "rule.ruleset"), "diagnostic");
  EXPECT_EQ(Text(*sent[1], "rule.ruleset"), "production");
  EXPECT_NE(Text(*sent[0], "event.id"), Text(*sent[1], "event.id"));
  // Without the collect-sample switch only the production alert loses its
  // raw bytes.
  EXPECT_EQ(Text(*sent[0], "Target.process.Ext.memory_region.bytes_compressed_present"), "true");
  EXPECT_EQ(Text(*sent[1], "Target.process.Ext.memory_region.bytes_compressed_present"), "<none>");
  // Each document is looked up with the reputation service in its kind;
  // only the production one shows a popup.
  const std::vector<std::pair<uint32_t, bool>> lookups = {
      {Alerts::kReputationShellcodeThread, true}, {Alerts::kReputationShellcodeThread, false}};
  EXPECT_EQ(lookedUp_, lookups);
  EXPECT_EQ(notified_.size(), 1u);
}

// A start reported as a gadget is not alerted on the driver's word alone; the bytes at the address
// have to bear it out. Two reports of the same kind differ only in those bytes and end
// differently.
TEST_F(ThreadMonitorTest, GadgetStartsAreJudgedByTheirBytes) {
  SetSettings([](ThreadMonitorSettings& s) {
    s.shellcode = false;
    // ShellcodeActive() is true when either shellcode switch is on, and without it the monitor
    // holds nothing. Turning the production switch off while keeping this one leaves the alert to
    // trampolineMonitoring.
    s.diagnosticShellcode = true;  // the handler's switch
    s.trampolineMonitoring = true;
  });
  const uint8_t jump_x1[] = {0xFF, 0xE1};
  ASSERT_TRUE(winemu::WriteEmulatedMemoryForTesting(target_, kShellcode + 0x100, jump_x1, 2));
  const uint32_t gadget = AddThread(target_, kShellcode + 0x100, 0);
  Run(Report(gadget, kStartImageGadget, kShellcode + 0x100));
  auto sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Text(*sent[0], "Memory_protection.feature"), "image_gadget");
  // Not a gadget form, and no bitmap to ask: no production alert.
  sent_.clear();
  // The bytes at 0x200 are still the zeros from SetUp, and the cfgBitmapPointer fact has not been
  // set by this fixture, so neither test can speak for a gadget.
  const uint32_t plain = AddThread(target_, kShellcode + 0x200, 0);
  Run(Report(plain, kStartImageGadget, kShellcode + 0x200));
  EXPECT_TRUE(Flush().empty());
}

TEST_F(ThreadMonitorTest, RuntimeTrampolinesAreNotAlerted) {
  // mov r11d, 0; mov rax, imm64; mov r10, imm64; jmp r10
  uint8_t thunk[32] = {0x41, 0xBB, 0, 0, 0, 0, 0x48, 0xB8};
  thunk[16] = 0x49;
  thunk[17] = 0xBA;
  thunk[26] = 0x41;
  thunk[27] = 0xFF;
  thunk[28] = 0xE2;
  ASSERT_TRUE(winemu::WriteEmulatedMemoryForTesting(target_, kShellcode + 0x300, thunk, 32));
  const uint32_t tid = AddThread(target_, kShellcode + 0x300, 0);
  Run(Report(tid, kStartShellcodeThread, kShellcode + 0x300));
  EXPECT_TRUE(Flush().empty());
  // The thread is still held and let go once; only the alert is left out, because the bytes can be
  // judged only after the hold.
  EXPECT_EQ(winemu::EmulatedThreadCountsForTesting(tid).resumes, 1u);
}

// Suppression is taught once and then saves the whole hold. The creator is passed as target_ in
// each report, which makes the start a self-created one.
TEST_F(ThreadMonitorTest, ASuppressedSelfCreatedStartIsRememberedAndSkippedNextTime) {
  suppress_ = true;
  const uint32_t first = AddThread(target_, kShellcode, 0);
  Run(Report(first, kStartShellcodeThread, kShellcode, false, target_));
  EXPECT_EQ(winemu::EmulatedThreadCountsForTesting(first).suspends, 1u);
  EXPECT_TRUE(Flush().empty());
  {
    // The block ends the guard before the next Run, whose skip depends on the same cache; keeping
    // the lock across that call could block it.
    Events::Cache::ProcessCachePtr record;
    ASSERT_EQ(cache_.GetProcess(target_, record, Events::Cache::kIncludeRetired), kStatusSuccess);
    Mutex::LockGuard guard(record->ShellcodeCacheLock);
    EXPECT_EQ(record->ShellcodeCache.count(kShellcode), 1u);
  }
  const uint32_t second = AddThread(target_, kShellcode, 0);
  Run(Report(second, kStartShellcodeThread, kShellcode, false, target_));
  // No suspend at all, which shows that the remembered address is checked before the thread is
  // touched. With suppress_ alone the thread would have been held and its alert dropped, as
  // happened the first time.
  EXPECT_EQ(winemu::EmulatedThreadCountsForTesting(second).suspends, 0u);
  // The same address reported as a hooked image is held again.
  const uint32_t hooked = AddThread(target_, kShellcode, 0);
  // What is remembered speaks for shellcode starts only. An image hook at the same address is a
  // different finding and must be judged afresh.
  Run(Report(hooked, kStartImageHooked, kShellcode, false, target_));
  EXPECT_EQ(winemu::EmulatedThreadCountsForTesting(hooked).suspends, 1u);
}

TEST_F(ThreadMonitorTest, AWow64ThreadIsSuspendedTheWow64Way) {
  winemu::SetProcessMachineForTesting(target_, winemu::IMAGE_FILE_MACHINE_I386);
  const uint32_t tid = AddThread(target_, kShellcode, 0, true);
  const winemu::EmulatedThreadCounts during = Run(Report(tid, kStartShellcodeThread, kShellcode));
  // The machine override is kept outside the fixture, so it is taken back right after the run and
  // before the checks.
  winemu::SetProcessMachineForTesting(target_, std::nullopt);
  EXPECT_EQ(during.suspendCount, 1u);
  EXPECT_EQ(winemu::EmulatedThreadCountsForTesting(tid).resumes, 1u);
}

TEST_F(ThreadMonitorTest, AThreadThatCannotBeOpenedIsReleasedWithoutAResume) {
  // A tid for which no thread was added, so opening it fails.
  ThreadNotification body = Report(0x3FFFFFF0, kStartShellcodeThread, kShellcode);
  ThreadMessage message;
  message.body = &body;
  std::unique_ptr<PendingThread> held;
  ASSERT_EQ(ThreadMonitor::OnThreadNotification(GetThreadMonitorState(), &message, &held),
            kStatusSuccess);
  // A record is made even without a handle, and the message still counts as handled. The second
  // callback therefore has to cope with a null thread handle: suspended is false, so Release
  // resumes nothing, and IsUsableHandle keeps it from closing a null handle.
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->m_hThread, nullptr);
  EXPECT_FALSE(held->suspended);
  EXPECT_EQ(message.handled, 1u);
  EXPECT_EQ(
      ThreadMonitor::OnThreadNotificationDone(GetThreadMonitorState(), &message, std::move(held)),
      kStatusSuccess);
  EXPECT_TRUE(Flush().empty());
}

TEST_F(ThreadMonitorTest, WithShellcodeOffNothingIsHeld) {
  // Neither shellcode switch is on now, so ShellcodeActive() is false. The callback still
  // succeeds, but it leaves held null and does not suspend the thread.
  SetSettings([](ThreadMonitorSettings& s) { s.shellcode = false; });
  const uint32_t tid = AddThread(target_, kShellcode, 0);
  ThreadNotification body = Report(tid, kStartShellcodeThread, kShellcode);
  ThreadMessage message;
  message.body = &body;
  std::unique_ptr<PendingThread> held;
  ASSERT_EQ(ThreadMonitor::OnThreadNotification(GetThreadMonitorState(), &message, &held),
            kStatusSuccess);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(winemu::EmulatedThreadCountsForTesting(tid).suspends, 0u);
  // A null message is refused with a status and not treated as a report to ignore.
  EXPECT_EQ(ThreadMonitor::OnThreadNotification(GetThreadMonitorState(), nullptr, &held),
            kStatusInvalidInput);
}

// The threads of this process whose system name starts with `prefix`.
int ThreadsNamed(const std::string& prefix) {
  int count = 0;
  std::error_code ec;
  // With an error code the iterator does not throw on opening; a directory that cannot be read
  // counts as no threads. A thread that ends during the loop gives an empty name and is not
  // counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Linux cuts thread names to 15 characters, so callers should pass a prefix no longer than
    // that; "Context Manip" has 13.
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// Detection starts with no capture worker; the first capture starts one,
// and the stop ends it.
TEST_F(ThreadMonitorTest, CaptureThenVerifyHandsTheCapturedContextOver) {
  SetSettings([](ThreadMonitorSettings& s) { s.contextManipulation = true; });
  ASSERT_EQ(ContextManipulation::Start(), kStatusSuccess);
  EXPECT_EQ(ThreadsNamed("Context Manip"), 0);
  const uint32_t tid = AddThread(target_, kShellcode, 0x1234);
  ThreadNotification body = Report(tid, kStartContextManipulation, kShellcode);
  // Capture is the first of two reports about one thread. It stores the context under the tid and
  // hands over no record, hence the null held below; the worker started for it is the thread
  // counted there.
  body.phase = kPhaseCapture;
  ThreadMessage message;
  message.body = &body;
  std::unique_ptr<PendingThread> held;
  ASSERT_EQ(ThreadMonitor::OnThreadNotification(GetThreadMonitorState(), &message, &held),
            kStatusSuccess);
  EXPECT_EQ(held, nullptr);
  EXPECT_TRUE(ContextManipulation::HasPending(tid));
  EXPECT_EQ(ThreadsNamed("Context Manip"), 1);
  // The thread moves on after its capture.
  winemu::ARM64_NT_CONTEXT moved;
  moved.Pc = kShellcode + 0x40;
  // The same body is sent again with only the phase changed, and the tid in it leads the monitor
  // to the stored capture.
  body.phase = kPhaseVerify;
  ASSERT_EQ(ThreadMonitor::OnThreadNotification(GetThreadMonitorState(), &message, &held),
            kStatusSuccess);
  // The live context changes only now, after the record was handed over. The checks below still
  // find kShellcode and 0x1234, so capturedContext is a copy and does not follow the thread, which
  // now stands at kShellcode + 0x40.
  winemu::SetEmulatedThreadContextForTesting(tid, moved);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->capturedContext.Pc, kShellcode);
  EXPECT_EQ(held->capturedContext.X[0], 0x1234u);
  EXPECT_TRUE(held->suspended);
  EXPECT_EQ(held->startAddress, kShellcode);
  EXPECT_EQ(winemu::EmulatedThreadCountsForTesting(tid).suspendCount, 1u);
  EXPECT_EQ(
      ThreadMonitor::OnThreadNotificationDone(GetThreadMonitorState(), &message, std::move(held)),
      kStatusSuccess);
  EXPECT_EQ(winemu::EmulatedThreadCountsForTesting(tid).suspendCount, 0u);
  EXPECT_TRUE(Flush().empty());
  // The capture was used up by the verify report. That is why the next call, still in the verify
  // phase, finds nothing to compare and leaves held null.
  EXPECT_FALSE(ContextManipulation::HasPending(tid));
  // Without a capture: nothing verified, nothing suspended.
  ASSERT_EQ(ThreadMonitor::OnThreadNotification(GetThreadMonitorState(), &message, &held),
            kStatusSuccess);
  EXPECT_EQ(held, nullptr);
  // Stop has to end the worker before it returns, since the threads are counted straight
  // afterwards.
  EXPECT_EQ(ContextManipulation::Stop(), kStatusSuccess);
  EXPECT_EQ(ThreadsNamed("Context Manip"), 0);
}

}  // namespace

namespace {

uint64_t FirstCodeAddress(uint32_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // A maps line begins with "start-end", and stoull stops at the dash, so "00401000-00402000
    // r-xp" gives 0x401000. The result is 0 when no private executable mapping is found.
    if (line.find(" r-xp ") != std::string::npos) return std::stoull(line, nullptr, 16);
  }
  return 0;
}

char LinuxThreadState(uint32_t tid) {
  std::ifstream stat("/proc/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold blanks or brackets, so the last ')' is searched. The
  // state letter comes two characters later: in "1234 (dash) S 1" the bracket is at 10 and the S
  // at 12. A thread that cannot be read gives '?'.
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST_F(ThreadMonitorTest, ARealLinuxThreadIsHeldByPtraceAndCannotBeEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding another process's thread needs root";
  SetSettings([](ThreadMonitorSettings& s) { s.shellcodePrevent = true; });
  // Also takes away the regions laid over the child in SetUp, so its memory and threads are read
  // from the running process.
  winemu::ClearEmulatedProcessForTesting(target_);  // the child as it is: x86-64 code
  const uint64_t start = FirstCodeAddress(target_);
  ASSERT_NE(start, 0u);
  // The pid serves as the tid, which names the child's first thread.
  Run(Report(target_, kStartShellcodeThread, start, true));
  // The letter t is the kernel's tracing stop, so a thread still held by ptrace would show it
  // here.
  EXPECT_NE(LinuxThreadState(target_), 't');  // let go again
  EXPECT_EQ(
      ThreadMonitorAlert::GetCounters().failedTerminations - alertsAtStart_.failedTerminations, 1u);
  const auto sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Text(*sent[0], "Target.process.Ext.architecture"), "x86_64");
  EXPECT_EQ(Text(*sent[0], "Target.process.pid"), std::to_string(target_));
  EXPECT_EQ(Text(*sent[0], "Target.process.thread.Ext.start_address_bytes").size(), 64u);
  // Prevention was asked for and failed: the outcome says so, and the
  // alert is a detection's.
  EXPECT_EQ(Text(*sent[0], "event.outcome"), "failure");
  EXPECT_EQ(Text(*sent[0], "event.severity"), "99");
  EXPECT_EQ(Text(*sent[0], "message"), "Memory Threat Detection Alert: Shellcode Injection");
}

// The shellcode-thread helper (x64 code in read-write-execute memory and a
// second thread started there), run as a child that dies with the test.
class ShellcodeThreadHelper {
 public:
  // Starts the helper with its output on a pipe and reads one line, "pid tid start", with the
  // start address in hex. The object counts as ok only if that line is complete and names the
  // process just forked; a failed pipe, fork or exec leaves ok false and the test reports it.
  ShellcodeThreadHelper() {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the helper. The copy that dup2 puts on descriptor
    // 1 does not inherit the flag, so the helper's output still works.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl was called. If it died before
      // that, the child has a new parent by now and leaves by itself.
      if (::getppid() != parent) ::_exit(126);
      ::dup2(out[1], 1);
      ::execl(TK_SHELLCODE_THREAD_HELPER_PATH, TK_SHELLCODE_THREAD_HELPER_PATH,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      // Stops on the newline, on the end of the pipe, on an error, or after 60 seconds without a
      // byte. The parent closed its own write end above, so a helper that dies early ends the loop
      // at once and does not use up the wait.
      if (::poll(&p, 1, 60000) <= 0 || ::read(out[0], &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    ::close(out[0]);
    std::istringstream words(line);
    uint64_t pid = 0;
    // Extraction stops at the first word that does not parse and leaves the later values at 0,
    // which the check below turns into ok false.
    words >> pid >> tid_ >> std::hex >> start_;
    ok_ = pid_ > 0 && pid == static_cast<uint64_t>(pid_) && tid_ != 0 && start_ != 0;
  }
  ~ShellcodeThreadHelper() {
    // Needed for more than tidiness: after a failed fork pid_ is -1, and kill with -1 would signal
    // every process the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // The kill alone would leave a zombie; waiting collects the child.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would kill and wait for the same pid a second time.
  ShellcodeThreadHelper(const ShellcodeThreadHelper&) = delete;
  ShellcodeThreadHelper& operator=(const ShellcodeThreadHelper&) = delete;

  bool ok() const { return ok_; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  uint32_t tid() const { return tid_; }
  uint64_t start() const { return start_; }

 private:
  pid_t pid_ = -1;
  uint32_t tid_ = 0;
  uint64_t start_ = 0;
  bool ok_ = false;
};

// The road of a hand-raised thread report on this host: the helper's second
// thread, made by its first one, is held, and the alert carries the stack
// the creating thread stands on now (no stack cache holds it), so its check
// passes.
TEST_F(ThreadMonitorTest, AHelpersShellcodeThreadIsAlertedWithItsCreatorsLiveStack) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding another process's thread needs root";
#if !defined(__x86_64__)
  GTEST_SKIP() << "the helper's code is x64";
#endif
  ShellcodeThreadHelper helper;
  ASSERT_TRUE(helper.ok());
  // The fixture's records cover its own two children only, so the helper gets a record and a
  // signed image of its own, with a different hash.
  tktest::RecordFacts facts;
  facts.pid = helper.pid();
  facts.ppid = static_cast<uint32_t>(::getpid());
  facts.creationTime = tktest::FileTimeAt(tktest::kClockStartSeconds - 60);
  facts.name = Wide(ExeName(helper.pid()));
  facts.path = u"C:\\Tools\\" + facts.name;
  facts.commandLine = facts.path;
  facts.args = {facts.path};
  facts.sha256 = std::string(64, 'b');
  AddRecord(facts);
  host_->AddImage(facts.path, tktest::SignedImage(std::string(64, 'b'), u"Tools", u"Tools"));
  // No captured stack: the live creator's frames are taken.
  memoryHost_->liveCreator = true;

  // Built by hand because Report fills in the fixture's children. Target and creator are the same
  // process here, with the helper's second thread as the target and its first as the creator.
  ThreadNotification body;
  body.targetTid = helper.tid();
  body.targetPid = helper.pid();
  body.targetParentPid = facts.ppid;
  body.creatorPid = helper.pid();
  body.creatorTid = helper.pid();  // its first thread
  body.kind = kStartShellcodeThread;
  body.startAddress = helper.start();
  body.phase = kPhaseEvaluate;
  Run(body);
  memoryHost_->liveCreator = false;
  // Checks the creator too: its live stack is walked during the run, so it may not be left in a
  // tracing stop either.
  EXPECT_NE(LinuxThreadState(helper.pid()), 't');  // both let go again
  EXPECT_NE(LinuxThreadState(helper.tid()), 't');

  const auto sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  const Quorvel::QuorvelMap& alert = *sent[0];
  EXPECT_EQ(Text(alert, "Memory_protection.feature"), "shellcode_thread");
  EXPECT_EQ(Text(alert, "Target.process.pid"), std::to_string(helper.pid()));
  const std::string bytes = Text(alert, "Target.process.thread.Ext.start_address_bytes");
  EXPECT_EQ(bytes.size(), 64u);  // 32 bytes
  // rfind limited to position 0 can match only at the front, so this is a test for the first five
  // bytes of the helper's code.
  EXPECT_EQ(bytes.rfind("b822000000", 0), 0u) << bytes;
  // The creator waits in pause(2): its stack starts in the C library.
  uint64_t frames = 0;
  Quorvel::QuorvelMap creator_ext;
  ASSERT_EQ(alert.GetMapByPath("process.thread.Ext", creator_ext), kStatusSuccess);
  ASSERT_EQ(creator_ext.GetVectorSize("call_stack", frames), kStatusSuccess);
  EXPECT_GE(frames, 1u);
  EXPECT_NE(Text(alert, "process.thread.Ext.call_stack[0].module_path").find("libc"),
            std::string::npos);
  EXPECT_NE(Text(alert, "process.thread.Ext.call_stack_summary"), "<none>");
}

}  // namespace

namespace {

// Copies the value in the host's byte order, so the image comes out right on little-endian
// machines only. The caller must keep at + sizeof(T) within the string, as nothing checks it.
template <typename T>
void Put(std::string& image, size_t at, T value) {
  std::memcpy(&image[at], &value, sizeof(T));
}

// A 64-bit Arm image file: one code section of 0x40 bytes at rva 0x1000
// (file offset 0x400), its bytes counting up.
std::string HookedImageFile() {
  std::string image(0x1000, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  // The value at offset 60 leads to the "PE" signature, which is therefore written at 0x80 right
  // below.
  Put<uint32_t>(image, 60, 0x80);
  std::memcpy(&image[0x80], "PE\0\0", 4);
  Put<uint16_t>(image, 0x84, 0xAA64);
  Put<uint16_t>(image, 0x86, 1);
  Put<uint16_t>(image, 0x94, 240);
  const size_t opt = 0x98;
  Put<uint16_t>(image, opt, 0x20B);
  Put<uint32_t>(image, opt + 16, 0x1000);
  Put<uint16_t>(image, opt + 68, 2);
  // The 240 skipped here must equal the size written at 0x94. The section header then starts at
  // 0x98 + 240 = 0x188, and its fields are placed relative to that.
  const size_t section = opt + 240;
  std::memcpy(&image[section], ".text", 5);
  Put<uint32_t>(image, section + 8, 0x40);
  Put<uint32_t>(image, section + 12, 0x1000);
  Put<uint32_t>(image, section + 16, 0x40);
  Put<uint32_t>(image, section + 20, 0x400);
  Put<uint32_t>(image, section + 36, 0x60000020);
  // File offset 0x400 holds 0x00 and 0x43F holds 0x3F. The test below fills the emulated memory by
  // the same formula, so an untouched image matches the file byte for byte.
  for (size_t i = 0x400; i < 0x440; ++i) image[i] = static_cast<char>(i & 0xFF);
  return image;
}

TEST_F(ThreadMonitorTest, AHookedImageStartIsAlertedOnlyWhenItDiffersFromTheFile) {
  SetSettings([](ThreadMonitorSettings& s) { s.trampolineMonitoring = true; });
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char pattern[] = "/tmp/tk-hooked-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/hooked.dll";
  {
    std::ofstream out(path, std::ios::binary);
    const std::string file = HookedImageFile();
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  WString dos;
  ASSERT_TRUE(winemu::LinuxPathToDos(path, &dos));
  constexpr uint64_t kImageBase = 0x40000000;
  winemu::EmulatedRegion image;
  image.base = kImageBase;
  image.bytes.assign(0x2000, 0);
  for (size_t i = 0; i < 0x40; ++i)
    image.bytes[0x1000 + i] = static_cast<uint8_t>((0x400 + i) & 0xFF);
  image.protect = 0x20;
  image.type = winemu::MEM_IMAGE;
  // The mapped name is what ties the emulated region to the file; the monitor needs a device path
  // here, so the DOS path made from the Linux one is turned into that form.
  ASSERT_TRUE(winemu::DosPathToDevicePath(dos, &image.mappedName));
  winemu::AddEmulatedRegionForTesting(target_, image);
  // Rva 0x1010 lies 0x10 into the code section, which corresponds to file offset 0x410, where the
  // byte is 0x10.
  const uint64_t start = kImageBase + 0x1010;

  const uint32_t same = AddThread(target_, start, 0);
  Run(Report(same, kStartImageHooked, start));
  EXPECT_TRUE(Flush().empty());  // the bytes are the file's: not confirmed

  const uint8_t patch = 0xCC;
  // Changes one byte, four after the start (rva 0x1014), from 0x14 to 0xCC. The same start address
  // reported in the same way is now confirmed as a hook.
  ASSERT_TRUE(winemu::WriteEmulatedMemoryForTesting(target_, start + 4, &patch, 1));
  const uint32_t patched = AddThread(target_, start, 0);
  Run(Report(patched, kStartImageHooked, start));
  const auto sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Text(*sent[0], "Memory_protection.feature"), "image_hooked");
  EXPECT_EQ(Text(*sent[0], "Target.process.Ext.memory_region.allocation_type"), "IMAGE");
  std::filesystem::remove_all(pattern);
}

}  // namespace

namespace {

// The bitmap words of this process and of the target, two bits per 16
// bytes: the test reads the pair of the start address.
uint64_t g_ownWord = 0;
// Not a real bitmap: only the one word the test looks up exists. Both variables sit at namespace
// scope, so their addresses stay fixed while the check reads through them.
uint64_t g_ownBase = 0;

TEST_F(ThreadMonitorTest, TheGuardBitmapDecidesGadgetsInSystemImages) {
  constexpr uint64_t kSystemStart = 0x7FF812340000ull;
  // One 64-bit word holds 32 pairs of bits and so covers 32 * 16 = 512 bytes, hence the shift by
  // 9; times 8 gives the byte offset. Here that is 0x3FFC091A00 * 8 = 0x1FFE048D000. The low nine
  // bits of the address are zero, so the shift below is 0 and the bit asked for is the lowest.
  const uint64_t slot = (kSystemStart >> 9) * 8;
  const uint64_t shift = (kSystemStart >> 3) & 0x3E;
  // This process's bitmap pointer: g_ownBase, whose word for the address is
  // g_ownWord.
  g_ownBase = reinterpret_cast<uint64_t>(&g_ownWord) - slot;
  const uint64_t pointer = reinterpret_cast<uint64_t>(&g_ownBase);
  // The target's pointer at the same place names its bitmap at 0x50000000.
  constexpr uint64_t kTargetBitmap = 0x50000000ull;
  winemu::EmulatedRegion pointer_page;
  // The target must hold its pointer at the same virtual address as this process, so the page
  // around that address is laid into it. An aligned 8-byte value cannot cross the page end.
  pointer_page.base = pointer & ~0xFFFull;
  pointer_page.bytes.assign(0x1000, 0);
  std::memcpy(pointer_page.bytes.data() + (pointer & 0xFFF), &kTargetBitmap, 8);
  winemu::AddEmulatedRegionForTesting(target_, pointer_page);
  winemu::EmulatedRegion target_word;
  // 0x50000000 + 0x1FFE048D000 = 0x2003048D000, which is a page start, so the word lands at offset
  // 0 of this region.
  target_word.base = (kTargetBitmap + slot) & ~0xFFFull;
  target_word.bytes.assign(0x1000, 0);
  const uint64_t allowed = uint64_t{1} << shift;
  std::memcpy(target_word.bytes.data() + ((kTargetBitmap + slot) & 0xFFF), &allowed, 8);
  winemu::AddEmulatedRegionForTesting(target_, target_word);
  winemu::EmulatedRegion system;
  system.base = kSystemStart;
  system.bytes.assign(0x1000, 0x90);
  system.protect = 0x20;
  system.type = winemu::MEM_IMAGE;
  winemu::AddEmulatedRegionForTesting(target_, system);
  winemu::SetProcessMitigationPolicyForTesting(target_, winemu::ProcessControlFlowGuardPolicy, 1);
  winemu::HANDLE process = winemu::OpenProcess(kPendingProcessAccess, false, target_);

  struct Case {
    uint64_t own;
    bool falsePositive;
  };
  // Ours marks the address 0 and the target's 1: a real gadget. Ours
  // marking it too: a false positive.
  for (const Case& c : {Case{0, false}, Case{uint64_t{1} << shift, true}}) {
    g_ownWord = c.own;
    // Both results start out as the opposite of what the first case expects, so a check that
    // returned success without writing them would be noticed.
    bool false_positive = true;
    bool not_applicable = true;
    ASSERT_EQ(ThreadMonitorAlert::CheckForGadgetFalsePositives(process, kSystemStart, pointer,
                                                               false_positive, not_applicable),
              kStatusSuccess);
    EXPECT_FALSE(not_applicable);
    EXPECT_EQ(false_positive, c.falsePositive);
  }
  // Without the bitmap pointer the test does not apply.
  bool false_positive = true;
  bool not_applicable = false;
  ASSERT_EQ(ThreadMonitorAlert::CheckForGadgetFalsePositives(process, kSystemStart, 0,
                                                             false_positive, not_applicable),
            kStatusSuccess);
  EXPECT_TRUE(not_applicable);
  EXPECT_FALSE(false_positive);
  winemu::SetProcessMitigationPolicyForTesting(target_, winemu::ProcessControlFlowGuardPolicy, 0);
  winemu::CloseHandle(process);
}

}  // namespace

namespace {

TEST_F(ThreadMonitorTest, TheDriversReportReachesTheMonitorThroughTheManager) {
  // The manager has to be running before Configure registers the monitor's handler with it; the
  // end of the test takes things down in the reverse order, handler, manager, then Cron.
  ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
  ASSERT_EQ(KernelComms::SyncKernelMessageManager::Initialize(), kStatusSuccess);
  auto section = std::make_shared<PolicyConfig::MemoryProtectionSection>();
  section->shellcode = true;
  PolicyConfig::ArtifactMap artifacts;
  // Each list is given as an empty JSON array, so no exception or trust entry can hold back the
  // alert.
  for (const char* name : {"global-exceptionlist-windows", "global-trustlist-windows-v1",
                           "endpoint-exceptionlist-windows-v1", "endpoint-trustlist-windows-v1"})
    artifacts[name] = Buffer("[]");
  Quorvel::QuorvelMap response;
  ASSERT_EQ(ThreadMonitor::Configure(section, artifacts, response), kStatusSuccess);
  ASSERT_TRUE(ThreadMonitor::IsHandlerRegistered());
  EXPECT_TRUE(KernelComms::SyncKernelMessageManager::IsTypeReady(ThreadMonitor::kSyncThreadType));

  const uint32_t tid = AddThread(target_, kShellcode, 0);
  // The buffer has the full body size of the wire, of which the thread report fills only the
  // front; the rest stays zero.
  std::vector<uint8_t> body(wire::kBodySize, 0);
  wire::ThreadBody raw{};
  raw.head.type = wire::SYNC_THREAD;
  raw.head.time_stamp = winemu::GetSystemTimeAsFileTime();
  raw.thread_id = tid;
  raw.process_id = target_;
  raw.parent_process_id = creator_;
  raw.creating_thread_id = creator_;
  raw.creating_process_id = creator_;
  raw.report_kind = kStartShellcodeThread;
  raw.start_address = kShellcode;
  raw.phase = wire::kThreadReportPhase;
  std::memcpy(body.data(), &raw, sizeof(raw));
  // As the port reader receives it: the filter header, then the body.
  std::vector<uint8_t> received(wire::kMessageSize, 0);
  // The reply is made from the whole message with its header, while the handler below gets the
  // body alone, so the same body is placed behind the header space here.
  std::memcpy(received.data() + (wire::kMessageSize - wire::kBodySize), body.data(), body.size());
  const KernelComms::SyncReplyPtr reply = KernelComms::CreateSyncReply(received.data());
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(KernelComms::HandleSyncKernelMessage(body.data(), reply), kStatusSuccess);
  // The message is worked on by another thread, so the test waits for both signs of completion:
  // the driver has its answer and the thread runs again. Checking only the answer could read the
  // counts before the resume.
  EXPECT_TRUE(tktest::WaitFor([&] {
    return reply->answered() && winemu::EmulatedThreadCountsForTesting(tid).resumes == 1;
  }));
  EXPECT_EQ(winemu::EmulatedThreadCountsForTesting(tid).suspends, 1u);

  // Shellcode off: the handler goes.
  section->shellcode = false;
  // The same section object is passed again with the switch turned off, which now means removing
  // the handler, not updating it.
  ASSERT_EQ(ThreadMonitor::Configure(section, artifacts, response), kStatusSuccess);
  EXPECT_FALSE(ThreadMonitor::IsHandlerRegistered());
  KernelComms::SyncKernelMessageManager::Destroy();
  Cron::Teardown();
  // The alert raised before the handler went is still delivered, and there is exactly one.
  EXPECT_EQ(Flush().size(), 1u);
}

}  // namespace

namespace {

// The scan is replaced by a function that reports one match. The rule's name must then take the
// place of "Shellcode Injection" in the message and appear as the signature's name.
TEST_F(ThreadMonitorTest, AMemoryScanMatchJoinsTheProductionAlert) {
  std::atomic<int> scans{0};
  memoryHost_->scan = [&scans](MemoryProtection::MemoryScan::ScanContext& scan) {
    ++scans;
    // Follows the switches from SetUp: production on, diagnostic off. The match is therefore put
    // into the production list.
    EXPECT_TRUE(scan.productionEnabled);
    EXPECT_FALSE(scan.diagnosticEnabled);
    EXPECT_NE(scan.processHandle, nullptr);
    auto match = std::make_shared<YaraLib::RuleMatch>();
    match->m_ruleName = "Shellcode_Loader";
    match->m_yaraIdentifier = "memoryscan-production";
    scan.productionMatches.push_back(match);
    // What the scan keeps of the region around its first match.
    scan.productionRegion = std::make_shared<Quorvel::QuorvelMap>();
    return kStatusSuccess;
  };
  const uint32_t tid = AddThread(target_, kShellcode, 0);
  Run(Report(tid, kStartShellcodeThread, kShellcode));
  // The count is already 1 when Run returns, so the scan happens inside the callbacks, while the
  // local counter it refers to is alive.
  EXPECT_EQ(scans.load(), 1);
  const auto sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Text(*sent[0], "message"), "Memory Threat Detection Alert: Shellcode_Loader");
  EXPECT_EQ(
      Text(*sent[0], "Target.process.Ext.memory_region.malware_signature.primary.signature.name"),
      "Shellcode_Loader");
}

// The program's own hosts together: memory protection freezes a creating
// thread when the thread event is seen, and the alert's stack writer walks
// that frozen stack, whatever the creator has done since.
TEST(ProgramCreatorStack, TheCreatorIsFrozenAtTheEventAndItsAlertWalksTheFrozenStack) {
  constexpr uint64_t kNtdll = 0x11000000;
  constexpr uint64_t kApp = 0x12000000;
  constexpr uint64_t kLib = 0x13000000;
  constexpr uint64_t kSp = tktest::Arm64TestProcess::kStackBase - 0x1000;
  tktest::Arm64TestProcess creator;
  ASSERT_NE(creator.process(), nullptr);
  // ntdll calls app at +0x10, app calls lib at +0x20; lib's frame record is
  // the innermost, app's and ntdll's above it.
  creator.AddCode(kNtdll,
                  {tktest::kNop, tktest::kNop, tktest::kNop, tktest::kNop,
                   tktest::EncodeBl(kNtdll + 0x10, kApp), tktest::kRet},
                  1, u"C:\\Windows\\System32\\ntdll.dll");
  std::vector<uint32_t> app(16, tktest::kNop);
  // Index 8 is offset 0x20, as each instruction has four bytes. The call there returns to kApp +
  // 0x24, the address written into lib's frame record below.
  app[8] = tktest::EncodeBl(kApp + 0x20, kLib);
  creator.AddCode(kApp, app, 1, u"C:\\Program Files\\App\\app.exe");
  std::vector<uint32_t> lib(32, tktest::kNop);
  lib[16] = tktest::kLdpFramePost16;
  lib[17] = tktest::kRet;
  creator.AddCode(kLib, lib, 1, u"C:\\Program Files\\App\\lib.dll");
  // Each record is a pair: the address of the next outer record, then the return address. From kSp
  // + 0x10 the chain leads to kSp + 0x40 (return into app) and kSp + 0x80 (return into ntdll at
  // 0x14, behind its call at 0x10), where two zeros end it.
  creator.WriteStack(kSp + 0x10, kSp + 0x40);
  creator.WriteStack(kSp + 0x18, kApp + 0x24);
  creator.WriteStack(kSp + 0x40, kSp + 0x80);
  creator.WriteStack(kSp + 0x48, kNtdll + 0x14);
  creator.WriteStack(kSp + 0x80, 0);
  creator.WriteStack(kSp + 0x88, 0);
  // The thread stands at lib + 0x8, before the instruction at index 16 that pops the frame, so its
  // frame pointer still names the innermost record.
  const uint32_t tid = creator.AddThread(kLib + 0x8, kSp, 0, kSp + 0x10);
  // The plain host and not the fixture's MonitorHost, whose CreatorStack would hand back made-up
  // frames.
  MemoryProtection::StandaloneHost host;
  const std::shared_ptr<const void> frozen = host.CreatorStack(creator.pid(), tid);
  ASSERT_NE(frozen, nullptr);
  // The thread was stopped only for the capture and runs again before any alert is written.
  EXPECT_EQ(winemu::EmulatedThreadCountsForTesting(tid).suspendCount, 0u);
  // The creator moves on: its live stack no longer leads back to app.
  creator.WriteStack(kSp + 0x18, 0);
  creator.WriteStack(kSp + 0x10, 0);
  Quorvel::QuorvelMap ext;
  Alerts::SystemAlertHost().WriteThreadStack(creator.pid(), tid, ext, frozen);
  // Innermost frame first, with the paths in lower case, unlike the spelling used when the code
  // was added.
  EXPECT_EQ(tktest::CallStackPaths(ext),
            (std::vector<std::string>{"c:\\program files\\app\\lib.dll",
                                      "c:\\program files\\app\\app.exe",
                                      "c:\\windows\\system32\\ntdll.dll"}));
}

}  // namespace
