/*
 * Checks the choice of processes on hand-built records, with no live process or clock involved.
 * Process() places a complete record a given number of seconds before a fixed trigger counter, and
 * Compile() turns JSON into the allow and block lists. The table test passes one candidate at a
 * time through ChooseRollbackProcesses, so a result of one or no index tells whether that
 * candidate was taken. The other tests cover the early returns, the cap on examined records and
 * counters near the top of the 64-bit range.
 */
#include "protections/rollback/process_rollback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Rollback {
namespace {

constexpr int64_t kFrequency = 10'000'000;  // ticks per second
// A million seconds of ticks, so that going back a few hundred seconds stays well above zero.
constexpr int64_t kTriggerCounter = 1'000'000LL * kFrequency;

// Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failed load
// the test is marked failed but goes on with the list as it is.
FilterLib::FilterList Compile(const std::string& json) {
  Quorvel::QuorvelMap document;
  EXPECT_EQ(document.FromJson(json, 0), kStatusSuccess);
  FilterLib::FilterList list;
  EXPECT_EQ(list.Load(document, "Test Rollback Process List"), kStatusSuccess);
  return list;
}

// Every process of a path under C:\Users.
const char kAllowUsers[] =
    R"({"entries":[{"type":"simple","id":"u","entries":[{"operator":"included",)"
    R"("field":"process.executable","type":"regex_caseless","value":"^C:\\\\Users\\\\.*$"},)"
    R"({"type":"exists","field":"process.executable"}]}]})";
// Matches on the signer, which Process() leaves unset, so the table's unsigned candidates are
// expected to get past this list.
const char kBlockSigned[] =
    R"({"entries":[{"type":"simple","id":"s","entries":[{"operator":"included",)"
    R"("field":"process.code_signature.subject_name","type":"regex_caseless","value":"^Good Co$"},)"
    R"({"type":"exists","field":"process.executable"}]}]})";

// A negative `seconds_before` gives a process started after the trigger: -5 adds 50,000,000 ticks
// to the counter.
ProcessRollbackRecord Process(const std::string& sid, int64_t seconds_before,
                              const std::string& path = "C:\\Users\\u\\tool.exe") {
  ProcessRollbackRecord p;
  p.name = "tool.exe";
  // The same for all records, since the choice only asks whether a creation time is present; the
  // order comes from the counters.
  p.creationTime = 133000000000000000ull;
  p.pid = 100;
  p.userName = "alice";
  p.creationCounter = kTriggerCounter - seconds_before * kFrequency;
  p.userSid = sid;
  p.executable = path;
  return p;
}

TEST(ProcessRollbackTest, CandidatesOfTheSameUserWithinTheWindow) {
  const ProcessRollbackRecord trigger = Process("S-alice", 0);
  struct Case {
    const char* what;
    ProcessRollbackRecord candidate;
    int64_t window;
    bool chosen;
  };
  // Takes the record by value and clears one field of that copy. `field` is a pointer to member,
  // and is `auto` because the optionals differ in type.
  auto without = [](ProcessRollbackRecord p, auto field) {
    (p.*field).reset();
    return p;
  };
  ProcessRollbackRecord critical = Process("S-alice", 10);
  critical.critical = true;
  ProcessRollbackRecord signed_by_good = Process("S-alice", 10);
  signed_by_good.signer = "Good Co";
  ProcessRollbackRecord signed_by_other = Process("S-alice", 10);
  signed_by_other.signer = "Other Co";
  // The window is inclusive: 300 s before gives 300,000 ms and is taken, 301 s gives 301,000 ms
  // and is not.
  const std::vector<Case> cases = {
      {"same user, 10 s before", Process("S-alice", 10), kRollbackWindowSeconds, true},
      {"exactly the window before", Process("S-alice", 300), kRollbackWindowSeconds, true},
      {"past the window", Process("S-alice", 301), kRollbackWindowSeconds, false},
      {"past the test window", Process("S-alice", 21), kTestRollbackWindowSeconds, false},
      {"within the test window", Process("S-alice", 20), kTestRollbackWindowSeconds, true},
      {"started after the trigger", Process("S-alice", -5), kRollbackWindowSeconds, false},
      {"the trigger itself (same counter)", Process("S-alice", 0), kRollbackWindowSeconds, false},
      {"another user", Process("S-bob", 10), kRollbackWindowSeconds, false},
      {"a SID that is a prefix", Process("S-alic", 10), kRollbackWindowSeconds, false},
      {"critical", critical, kRollbackWindowSeconds, false},
      {"no name", without(Process("S-alice", 10), &ProcessRollbackRecord::name),
       kRollbackWindowSeconds, false},
      {"no pid", without(Process("S-alice", 10), &ProcessRollbackRecord::pid),
       kRollbackWindowSeconds, false},
      {"no creation time", without(Process("S-alice", 10), &ProcessRollbackRecord::creationTime),
       kRollbackWindowSeconds, false},
      {"no counter", without(Process("S-alice", 10), &ProcessRollbackRecord::creationCounter),
       kRollbackWindowSeconds, false},
      {"not in the allow list", Process("S-alice", 10, "C:\\Windows\\x.exe"),
       kRollbackWindowSeconds, false},
      {"in the block list", signed_by_good, kRollbackWindowSeconds, false},
      {"signed by another", signed_by_other, kRollbackWindowSeconds, true},
  };
  const FilterLib::FilterList allow = Compile(kAllowUsers);
  const FilterLib::FilterList block = Compile(kBlockSigned);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> chosen;
    ASSERT_EQ(
        ChooseRollbackProcesses(trigger, {c.candidate}, kFrequency, c.window, allow, block, chosen),
        kStatusSuccess);
    EXPECT_EQ(chosen.size(), c.chosen ? 1u : 0u);
  }
}

TEST(ProcessRollbackTest, NothingIsChosenForSystemWithoutAnAllowListOrForAnIncompleteTrigger) {
  const FilterLib::FilterList allow = Compile(kAllowUsers);
  // A list with no entries matches nothing, so it blocks nothing as the block list and permits
  // nothing as the allow list.
  const FilterLib::FilterList none;
  const std::vector<ProcessRollbackRecord> processes = {Process("S-alice", 10)};
  std::vector<size_t> chosen;

  ProcessRollbackRecord system = Process("S-alice", 0);
  // Mixed case shows that the comparison ignores case. The candidate would otherwise qualify, so
  // only the user name can empty the result.
  system.userName = "sYsTeM";
  EXPECT_EQ(ChooseRollbackProcesses(system, processes, kFrequency, 300, allow, none, chosen),
            kStatusSuccess);
  EXPECT_TRUE(chosen.empty());

  EXPECT_EQ(ChooseRollbackProcesses(Process("S-alice", 0), processes, kFrequency, 300, none, none,
                                    chosen),
            kStatusSuccess);
  EXPECT_TRUE(chosen.empty()) << "an empty allow list ends nothing";

  ProcessRollbackRecord no_sid = Process("S-alice", 0);
  no_sid.userSid.reset();
  EXPECT_EQ(ChooseRollbackProcesses(no_sid, processes, kFrequency, 300, allow, none, chosen),
            kStatusRequestedInformationIsNotAvailableInThe);
  // The frequency is checked before the trigger, so this complete trigger does not matter to the
  // answer.
  EXPECT_EQ(ChooseRollbackProcesses(Process("S-alice", 0), processes, 0, 300, allow, none, chosen),
            kStatusInvalidParameter);
}

TEST(ProcessRollbackTest, AtMostTheExaminedCountAndLongUptimesDoNotOverflow) {
  const FilterLib::FilterList allow = Compile(kAllowUsers);
  const FilterLib::FilterList none;
  // All the records would qualify, so a result of exactly the cap can only come from the limit on
  // examined records.
  std::vector<ProcessRollbackRecord> processes(kMaxExaminedProcesses + 5, Process("S-alice", 1));
  std::vector<size_t> chosen;
  ASSERT_EQ(ChooseRollbackProcesses(Process("S-alice", 0), processes, kFrequency, 300, allow, none,
                                    chosen),
            kStatusSuccess);
  EXPECT_EQ(chosen.size(), kMaxExaminedProcesses);

  // Counters near the top of the range: ticks x 1000 exceeds 64 bits.
  ProcessRollbackRecord trigger = Process("S-alice", 0);
  trigger.creationCounter = INT64_MAX;
  ProcessRollbackRecord old = Process("S-alice", 0);
  // About 4.6e18 ticks apart, or some 4.6e14 ms, far past the 300,000 ms allowed. The product with
  // 1000 is about 4.6e21, while a signed 64-bit value ends near 9.2e18.
  old.creationCounter = INT64_MAX / 2;
  EXPECT_FALSE(IsRollbackCandidate(trigger, old, kFrequency, 300));
  ProcessRollbackRecord recent = Process("S-alice", 0);
  // Only the difference is scaled, so huge counters still give an exact age: 50,000,000 ticks make
  // 5,000 ms.
  recent.creationCounter = INT64_MAX - 5 * kFrequency;
  EXPECT_TRUE(IsRollbackCandidate(trigger, recent, kFrequency, 300));
}

}  // namespace
}  // namespace Rollback
