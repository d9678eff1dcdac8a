// The required-field check of thread alerts, the monitor's configuration
// and the bounds of the pending context captures.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/time/cron.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "protections/memory/memory_scan.h"
#include "protections/memory/thread_monitor/context_manipulation.h"
#include "protections/memory/thread_monitor/thread_alert.h"
#include "protections/memory/thread_monitor/thread_alert_queue.h"
#include "protections/memory/thread_monitor/thread_monitor.h"
#include "winemu/base/clock.h"
#include "winemu/processes/modules/modules.h"

namespace {

// A document holding every required field.
std::shared_ptr<Quorvel::QuorvelMap> CompleteAlert() {
  // Every test case starts from this document, so it must pass ValidateAlert as it stands. A field
  // that becomes required has to be added here too, or the "complete" case fails and the other
  // cases may stop at the new field instead of the one they change.
  auto doc = std::make_shared<Quorvel::QuorvelMap>();
  // These fields are only required to be non-empty text, so one placeholder "x" serves them all.
  // The "empty_string" case shows that "" in host.os.full is refused.
  for (const char* path :
       {"host.os.full", "Memory_protection.feature", "process.executable",
        "process.Ext.architecture", "process.Ext.token.integrity_level_name",
        "process.thread.Ext.start_address_module", "Target.process.executable",
        "Target.process.Ext.architecture", "Target.process.Ext.token.integrity_level_name",
        "Target.process.thread.Ext.start_address_bytes",
        "Target.process.Ext.memory_region.allocation_protection",
        "Target.process.Ext.memory_region.allocation_type",
        "Target.process.Ext.memory_region.region_protection",
        "Target.process.Ext.memory_region.region_state"}) {
    EXPECT_EQ(doc->SetStringByPath(path, true, "x"), kStatusSuccess) << path;
  }
  // The two process names are not placeholders: the first module listed under
  // Target.process.Ext.dll is checked against Target.process.name, so the "bar.exe" here and the
  // one appended below must stay in step.
  EXPECT_EQ(doc->SetStringByPath("process.name", true, "foo.exe"), kStatusSuccess);
  EXPECT_EQ(doc->SetStringByPath("Target.process.name", true, "bar.exe"), kStatusSuccess);
  EXPECT_EQ(doc->SetBoolByPath("Memory_protection.self_injection", true, false), kStatusSuccess);
  EXPECT_EQ(doc->SetBoolByPath("Memory_protection.parent_to_child", true, false), kStatusSuccess);
  // Sizes and offsets have to be stored as numbers. The "number_as_text" case replaces region_size
  // with the text "big" and expects kStatusInvalidType.
  for (const char* path : {"Target.process.thread.Ext.start_address_allocation_offset",
                           "Target.process.Ext.memory_region.allocation_size",
                           "Target.process.Ext.memory_region.region_size"}) {
    EXPECT_EQ(doc->SetU64ByPath(path, true, 16), kStatusSuccess) << path;
  }
  EXPECT_EQ(doc->SetStringByPath("process.hash.sha256", true, "aa"), kStatusSuccess);
  // Appends one entry with a "name" to the list `key` under `parent`. The parent must already
  // exist, which the string fields above ensure: process.thread.Ext, for example, comes from
  // start_address_module. The lists are therefore filled last.
  auto list = [&](const char* parent, const char* key, const char* name) {
    Quorvel::QuorvelMap map;
    EXPECT_EQ(doc->GetMapByPath(parent, map), kStatusSuccess) << parent;
    Quorvel::QuorvelMap entry;
    EXPECT_EQ(entry.SetString("name", name), kStatusSuccess);
    EXPECT_EQ(map.AppendMap(key, entry), kStatusSuccess);
  };
  list("process.Ext", "code_signature", "signer");
  // Differs from process.name "foo.exe" in letter case only, so the "complete" case also shows
  // that such a difference does not fail the check.
  list("process.Ext", "dll", "Foo.EXE");
  list("process.thread.Ext", "call_stack", "ntdll.dll");
  list("Target.process.Ext", "code_signature", "signer");
  list("Target.process.Ext", "dll", "bar.exe");
  return doc;
}

// One row of the table: `change` damages a complete document in a single way and `expected` is the
// status that damage must give. The changes capture nothing, which lets the lambdas convert to a
// plain function pointer; null means the document is left complete.
struct ValidateCase {
  const char* name;
  void (*change)(Quorvel::QuorvelMap&);
  NimboStatus expected;
};

class ValidateAlertTable : public ::testing::TestWithParam<ValidateCase> {};

// Each case builds its own document, so a change made by one row cannot reach another.
TEST_P(ValidateAlertTable, ChecksEveryRequiredField) {
  auto doc = CompleteAlert();
  if (GetParam().change != nullptr) GetParam().change(*doc);
  EXPECT_EQ(ThreadMonitorAlert::ValidateAlert(doc), GetParam().expected);
}

// The rows tell the kinds of failure apart: an absent field, map or list gives kStatusNotFound, an
// empty text the corrupted-document status, a value of the wrong type kStatusInvalidType, and a
// first module named "baz.exe" in a target called "bar.exe" kStatusInvalidValue. A boolean that is
// present but false is valid; only its absence fails.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateAlertTable,
    ::testing::Values(
        ValidateCase{"complete", nullptr, kStatusSuccess},
        ValidateCase{"false_boolean_is_text",
                     [](Quorvel::QuorvelMap& d) {
                       (void)d.SetBoolByPath("Memory_protection.parent_to_child", true, false);
                     },
                     kStatusSuccess},
        ValidateCase{"missing_boolean",
                     [](Quorvel::QuorvelMap& d) {
                       (void)d.RemoveByPath("Memory_protection.parent_to_child");
                     },
                     kStatusNotFound},
        ValidateCase{
            "empty_string",
            [](Quorvel::QuorvelMap& d) { (void)d.SetStringByPath("host.os.full", true, ""); },
            kStatusAnInvalidOrCorruptedDocumentWasFound},
        ValidateCase{"number_as_text",
                     [](Quorvel::QuorvelMap& d) {
                       (void)d.SetStringByPath("Target.process.Ext.memory_region.region_size", true,
                                               "big");
                     },
                     kStatusInvalidType},
        ValidateCase{"missing_map",
                     [](Quorvel::QuorvelMap& d) { (void)d.RemoveByPath("process.hash"); },
                     kStatusNotFound},
        ValidateCase{"missing_module_list",
                     [](Quorvel::QuorvelMap& d) { (void)d.RemoveByPath("Target.process.Ext.dll"); },
                     kStatusNotFound},
        ValidateCase{"first_module_of_another_name",
                     [](Quorvel::QuorvelMap& d) {
                       (void)d.SetStringByPath("Target.process.Ext.dll[0].name", false, "baz.exe");
                     },
                     kStatusInvalidValue}),
    [](const ::testing::TestParamInfo<ValidateCase>& info) {
      // The row's name becomes part of the test's name, so it must be unique in the table and hold
      // only letters, digits and underscores.
      return std::string(info.param.name);
    });

// All four lists are present but hold an empty array, so a test that erases one key changes
// nothing but that list's presence.
PolicyConfig::ArtifactMap AllLists() {
  PolicyConfig::ArtifactMap artifacts;
  for (const char* name : {"global-exceptionlist-windows", "global-trustlist-windows-v1",
                           "endpoint-exceptionlist-windows-v1", "endpoint-trustlist-windows-v1"})
    artifacts[name] = Buffer("[]");
  return artifacts;
}

std::string ActionMessage(const Quorvel::QuorvelMap& response, const char* name) {
  Quorvel::QuorvelVector* actions = nullptr;
  if (response.GetVector("actions", actions) != kStatusSuccess) return "<none>";
  // The loop has no count to stop at: it ends when GetMapAt fails for the first index past the
  // end.
  for (uint64_t i = 0;; ++i) {
    Quorvel::QuorvelMap entry;
    if (response.GetMapAt("actions", i, entry) != kStatusSuccess) break;
    std::string text;
    if (entry.GetString("name", text) == kStatusSuccess && text == name) {
      std::string status;
      std::string message;
      (void)entry.GetString("status", status);
      (void)entry.GetString("message", message);
      return status + ": " + message;
    }
  }
  return "<none>";
}

// Configure returns kStatusSuccess in every case here, even when a list is missing or registration
// fails. The outcome is found only in the response's actions, which is why the messages are
// compared.
TEST(ThreadMonitorConfigure, MissingListsAndRegistrationFailuresReachBothActions) {
  auto section = std::make_shared<PolicyConfig::MemoryProtectionSection>();
  section->shellcode = true;
  struct Case {
    const char* missing;
    const char* message;
  };
  for (const Case& c : {Case{"global-exceptionlist-windows", "Global exceptionlist not found"},
                        Case{"global-trustlist-windows-v1", "Global trustlist not found"},
                        Case{"endpoint-exceptionlist-windows-v1", "User exceptionlist not found"},
                        Case{"endpoint-trustlist-windows-v1", "User trustlist not found"}}) {
    SCOPED_TRACE(c.missing);
    // A fresh full set for each case, so exactly one list is missing and the message can only
    // refer to that one.
    PolicyConfig::ArtifactMap artifacts = AllLists();
    artifacts.erase(c.missing);
    // The response must be new for each case: ActionMessage stops at the first action of a name,
    // so an entry left from an earlier case would hide the later one.
    Quorvel::QuorvelMap response;
    EXPECT_EQ(ThreadMonitor::Configure(section, artifacts, response), kStatusSuccess);
    EXPECT_EQ(ActionMessage(response, "configure_memory_threat"),
              std::string("failure: ") + c.message);
    EXPECT_EQ(ActionMessage(response, "configure_diagnostic_memory_threat"),
              std::string("failure: ") + c.message);
  }
  // Every list there, but no synchronous-message manager to register with.
  PolicyConfig::ArtifactMap artifacts = AllLists();
  Quorvel::QuorvelMap response;
  EXPECT_EQ(ThreadMonitor::Configure(section, artifacts, response), kStatusSuccess);
  EXPECT_EQ(ActionMessage(response, "configure_memory_threat"),
            "failure: Memory protection failed to register sync thread callback");
  EXPECT_FALSE(ThreadMonitor::IsHandlerRegistered());
  // Shellcode off: nothing to register, success, and the snapshot is taken.
  section->shellcode = false;
  Quorvel::QuorvelMap off;
  EXPECT_EQ(ThreadMonitor::Configure(section, artifacts, off), kStatusSuccess);
  EXPECT_EQ(ActionMessage(off, "configure_memory_threat"),
            "success: Successfully configured memory protection");
  EXPECT_EQ(ThreadMonitor::Configure(nullptr, artifacts, off), kStatusSuccess);
}

TEST(ContextManipulationBounds, WorkersFollowTheProcessorsUpToEight) {
  // The count is held between 1 and 8: 4 processors give 4 workers, 16 are cut to 8, and a
  // reported 0 still gives 1.
  EXPECT_EQ(ContextManipulation::WorkerCount(4), 4u);
  EXPECT_EQ(ContextManipulation::WorkerCount(16), 8u);
  EXPECT_EQ(ContextManipulation::WorkerCount(0), 1u);
  ASSERT_EQ(ContextManipulation::Start(), kStatusSuccess);
  EXPECT_EQ(ContextManipulation::Start(), kStatusInvalidState);
  EXPECT_FALSE(ContextManipulation::IsStarted());
  EXPECT_EQ(ContextManipulation::Stop(), kStatusSuccess);
}

TEST(ContextManipulationBounds, PendingCapturesAreBoundedByCountAndAgeAndCloseTheirHandles) {
  // Time moves only through Advance, so the ages of the captures are exact and the age limit can
  // be passed without waiting.
  winemu::ScopedManualClock clock;
  ASSERT_EQ(ContextManipulation::Stop(), kStatusSuccess);
  // The evicted count runs on across tests in the same process, so only the difference from this
  // starting value is compared.
  const uint64_t evicted_before = ContextManipulation::EvictedCount();
  // A weak pointer does not keep the record alive, so it expires as soon as the pending list drops
  // the last owner.
  std::weak_ptr<ContextManipulation::CapturedThread> oldest;
  // Ten more than the limit are inserted, one millisecond apart, with thread ids from 1000
  // upwards. That forces 10 evictions, and the first record, 1000, must be among them.
  for (uint32_t i = 0; i < ContextManipulation::kMaxPendingCaptures + 10; ++i) {
    auto record = std::make_shared<ContextManipulation::CapturedThread>();
    record->tid = 1000 + i;
    if (i == 0) oldest = record;
    ContextManipulation::InsertPendingForTesting(std::move(record));
    clock->Advance(1);
  }
  EXPECT_EQ(ContextManipulation::PendingCount(), ContextManipulation::kMaxPendingCaptures);
  EXPECT_EQ(ContextManipulation::EvictedCount() - evicted_before, 10u);
  EXPECT_TRUE(oldest.expired());  // released, so its handles closed
  EXPECT_FALSE(ContextManipulation::HasPending(1000));
  // Past the age every record goes at the next insertion.
  clock->Advance(ContextManipulation::kPendingCaptureAgeMs);
  auto fresh = std::make_shared<ContextManipulation::CapturedThread>();
  fresh->tid = 99;
  ContextManipulation::InsertPendingForTesting(fresh);
  // Only the record just inserted is left, so the insertion removed the aged ones without removing
  // itself.
  EXPECT_EQ(ContextManipulation::PendingCount(), 1u);
  // A capture that was never queued is not verified.
  ThreadMonitorSettings settings;
  settings.contextManipulation = true;
  ThreadNotification body;
  // The same id as the fresh record, so the verification finds a pending capture and fails on its
  // state, not on a missing entry.
  body.targetTid = 99;
  body.phase = kPhaseVerify;
  ThreadMessage message;
  message.body = &body;
  std::unique_ptr<PendingThread> out;
  EXPECT_EQ(ContextManipulation::VerifyPendingThread(settings, &message, &out),
            kStatusAnExpectedGoodPointerWasInvalid);
  EXPECT_EQ(out, nullptr);
  // The failed verification still took the record out of the pending list, so it cannot be tried a
  // second time.
  EXPECT_EQ(ContextManipulation::PendingCount(), 0u);
  EXPECT_EQ(ContextManipulation::Capture(settings, &message), kStatusInvalidState);
}

TEST(MergeMemoryScan, WithoutMatchesTheAlertIsUntouched) {
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(alert->SetString("message", "as built"), kStatusSuccess);
  MemoryProtection::MemoryScan::ScanContext scan;
  // The only match is in the diagnostic list while the merge below is asked for a production alert
  // (`diagnostic` false), so that entry must not count.
  scan.diagnosticMatches.push_back(nullptr);
  EXPECT_EQ(ThreadMonitorAlert::MergeMemoryScanResult(alert, scan, false), kStatusSuccess);
  std::string message;
  EXPECT_EQ(alert->GetString("message", message), kStatusSuccess);
  EXPECT_EQ(message, "as built");
}

}  // namespace

namespace {

TEST(PendingThreadRelease, WithoutHandlesNothingIsResumedAndTheMeasurementEnds) {
  PendingThread thread;
  thread.suspended = true;  // as if suspended, but the thread was never opened
  thread.measurement = EventPerformanceMonitor::StartMeasurement(14, "test.exe");
  // Release() clears the thread's own pointer, so this copy is needed to ask afterwards whether
  // the measurement was finished.
  auto measurement = thread.measurement;
  thread.Release();
  EXPECT_TRUE(measurement->IsFinished());
  EXPECT_FALSE(thread.suspended);
  EXPECT_EQ(thread.measurement, nullptr);
  thread.Release();  // a second release does nothing
}

}  // namespace

namespace {

// Counts jobs by their callback, so other jobs in the scheduler do not disturb the result. It uses
// the Cron instance without a check, so call it only between Cron::Initialize and Cron::Teardown.
size_t FlushJobs() {
  size_t count = 0;
  for (const CronJob& job : Cron::GetInstance()->GetJobs())
    if (job.callback == &ThreadAlertQueue::FlushJob) ++count;
  return count;
}

TEST(ThreadMonitorStart, FindsTheThreadEntriesAddsTheFlushJobAndStopTakesItAway) {
  EXPECT_EQ(ThreadMonitor::Start(), kStatusInvalidState);  // no cron yet
  ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
  // The refused start above must leave nothing behind that blocks this one; the single flush job
  // expected below also shows that it added none.
  ASSERT_EQ(ThreadMonitor::Start(), kStatusSuccess);
  const ThreadMonitorStartFacts& facts = GetThreadMonitorStartFacts();
  // The expected entry points are the emulated ntdll's base plus the fixed offset of each
  // function, the place where Start must have found them.
  EXPECT_EQ(facts.rtlUserThreadStart.load(),
            winemu::kEmulatedNtdllBase + winemu::kRtlUserThreadStartOffset);
  EXPECT_EQ(facts.ntTestAlert.load(), winemu::kEmulatedNtdllBase + winemu::kNtTestAlertOffset);
  EXPECT_EQ(facts.cfgBitmapPointer.load(), 0u);  // this host has none
  EXPECT_EQ(FlushJobs(), 1u);
  EXPECT_TRUE(ContextManipulation::IsStarted());
  // Stop comes before Cron::Teardown because the job count that follows still reads the scheduler.
  ThreadMonitor::Stop();
  EXPECT_EQ(FlushJobs(), 0u);
  EXPECT_FALSE(ContextManipulation::IsStarted());
  // Takes the scheduler down again, since this test itself begins by relying on there being none.
  Cron::Teardown();
}

}  // namespace
