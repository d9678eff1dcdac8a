/*
 * Checks that repeated documents and repeated connections of one process are held back, using a
 * plugin state whose process cache holds two processes. The uniqueness tests put rules into the
 * state and ask about runs of documents; the connection tests ask about one network event at a
 * time, with the remote end held fixed. What a process has sent is remembered in its cache entry,
 * so within a test an answer depends on the calls before it, and the order of the calls is part of
 * what is checked.
 */
#include "events/queue/duplicate_suppression.h"

#include <gtest/gtest.h>

#include "events/queue/queue_test_util.h"
#include "policy/sections/detection/events_settings.h"

namespace {

using tktest::MakeFileEvent;
using tktest::MakeNetworkEvent;

Events::UniqueRule Rule(uint64_t limit, std::vector<std::string> fields) {
  Events::UniqueRule rule;
  rule.limit = limit;
  rule.history = 100;
  rule.fields = std::move(fields);
  // The identity is worked out from rule.fields, after the move: the parameter no longer holds the
  // list by then.
  EXPECT_EQ(PolicyEvents::DeduplicationIdentity(rule.fields, rule.identity), kStatusSuccess);
  return rule;
}

// An empty argument leaves its field out of the document altogether. A field that is present with
// an empty value is a different case and has to be set by hand.
Quorvel::QuorvelMap Document(const std::string& name, const std::string& path) {
  Quorvel::QuorvelMap document;
  if (!name.empty()) (void)document.SetStringByPath("process.name", true, name);
  if (!path.empty()) (void)document.SetStringByPath("file.path", true, path);
  return document;
}

class UniqueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_.Install(state_);
    cache_.Add(1, u"C:\\one.exe");
    cache_.Add(2, u"C:\\two.exe");
  }

  // Swaps the whole rule list under the lock that guards it. The processes stay cached, so their
  // histories outlive the swap.
  void SetRules(std::vector<Events::UniqueRule> rules) {
    Mutex::LockGuard hold(state_.uniqueRulesLock);
    state_.uniqueRules = std::move(rules);
  }

  // The repeat answers of a run of documents of process `pid`.
  std::vector<bool> Run(uint32_t pid, std::initializer_list<const Quorvel::QuorvelMap*> documents) {
    std::vector<bool> answers;
    // One event serves the whole run: it only names the process, while the compared values come
    // from each document.
    auto event = MakeFileEvent(pid, u"C:\\x");
    for (const Quorvel::QuorvelMap* document : documents) {
      // Starts as true so that a check that leaves the answer untouched is seen as a wrong repeat.
      bool repeated = true;
      EXPECT_EQ(Unique::IsRepeated(state_, event, *document, repeated), kStatusSuccess);
      answers.push_back(repeated);
    }
    return answers;
  }

  Events::EventsPluginState state_;
  tktest::StandInProcessCache cache_;
};

TEST_F(UniqueTest, ALimitLetsThatManyDocumentsOfOneKeyThroughPerProcess) {
  SetRules({Rule(1, {"process.name", "file.path"})});
  const auto a = Document("a.exe", "C:\\f");
  const auto b = Document("a.exe", "C:\\g");
  // b differs from a in file.path alone, which is enough for a new key with its own count: each
  // key passes once and is then a repeat.
  EXPECT_EQ(Run(1, {&a, &a, &b, &b}), (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(Run(2, {&a, &a}), (std::vector<bool>{false, true}));  // its own counters
  SetRules({Rule(3, {"process.name"})});
  // With a limit of 3 the first three pass and the fourth and fifth are repeats. Process 1 already
  // sent this name under the two-field rule, and that does not count towards the new one.
  EXPECT_EQ(Run(1, {&a, &a, &a, &a, &a}), (std::vector<bool>{false, false, false, true, true}));
}

TEST_F(UniqueTest, AMissingFieldOrAnEmptyKeySkipsTheRule) {
  SetRules({Rule(1, {"process.name", "file.path"})});
  const auto no_path = Document("a.exe", "");
  // Without file.path no key can be made, so the second document passes even at a limit of 1.
  EXPECT_EQ(Run(1, {&no_path, &no_path}), (std::vector<bool>{false, false}));
  SetRules({Rule(1, {"process.name"})});
  Quorvel::QuorvelMap empty;
  (void)empty.SetStringByPath("process.name", true, "");
  // The field is present here, but a single empty value gives an empty key, which is not counted
  // either.
  EXPECT_EQ(Run(1, {&empty, &empty}), (std::vector<bool>{false, false}));
  // Two empty values give the key "||", which is counted.
  SetRules({Rule(1, {"process.name", "file.path"})});
  Quorvel::QuorvelMap both_empty;
  (void)both_empty.SetStringByPath("process.name", true, "");
  (void)both_empty.SetStringByPath("file.path", true, "");
  EXPECT_EQ(Run(1, {&both_empty, &both_empty}), (std::vector<bool>{false, true}));
}

TEST_F(UniqueTest, AnEventWithoutACachedProcessIsNeverARepeat) {
  SetRules({Rule(0, {"process.name"})});
  bool repeated = true;
  auto unknown = MakeFileEvent(99, u"C:\\x");
  EXPECT_EQ(Unique::IsRepeated(state_, unknown, Document("a", "b"), repeated),
            kStatusRequestedProcessWasNotFound);
  // The answer was true before the call, so this shows that a failed look-up clears it.
  EXPECT_FALSE(repeated);
  auto no_pid = std::make_shared<FileEvent>();
  EXPECT_EQ(Unique::IsRepeated(state_, no_pid, Document("a", "b"), repeated),
            kStatusAnInvalidOrCorruptedEventWasFound);
  EXPECT_EQ(Unique::IsRepeated(state_, nullptr, Document("a", "b"), repeated),
            kStatusInvalidParameter);
}

class DeduplicateTest : public UniqueTest {
 protected:
  void SetUp() override {
    UniqueTest::SetUp();
    state_.settings.deduplicateNetworkEvents.store(true);
    // 1048576 bytes is the size above which an event is sent even when its connection is a repeat.
    state_.settings.deduplicateBelowBytes.store(1048576);
  }

  // Address and port of the remote end are fixed, so calls differ only in process, opcode, local
  // port and size. A negative size leaves the byte count unset, which is not the same as setting
  // it to 0.
  bool Duplicate(uint32_t pid, int32_t opcode, uint32_t source_port, int64_t bytes = -1) {
    auto event = MakeNetworkEvent(pid, opcode, u"10.0.0.1", source_port, u"1.2.3.4", 443);
    if (bytes >= 0) event->SetSourceBytes(bytes);
    bool duplicate = false;
    EXPECT_EQ(Deduplicate::IsDuplicate(state_, event, duplicate), kStatusSuccess);
    return duplicate;
  }
};

TEST_F(DeduplicateTest, OnlyTheFirstConnectionToAnAddressAndPortIsSent) {
  EXPECT_FALSE(Duplicate(1, 12, 50000));  // connect
  EXPECT_TRUE(Duplicate(1, 12, 50001));   // a second connection from another port
  EXPECT_TRUE(Duplicate(1, 13, 50001));   // its disconnect
  EXPECT_FALSE(Duplicate(1, 2, 50001));   // not a connection opcode: never checked
  // Port 50000 is the remembered one, so its disconnect passes, whereas that of 50001 did not. It
  // also ends what is sent for this remote end: a new connect from 50000 is now a repeat.
  EXPECT_FALSE(Duplicate(1, 13, 50000));  // the first one's disconnect
  // From now on every connection to 1.2.3.4:443 of this process is one.
  EXPECT_TRUE(Duplicate(1, 12, 50000));
  EXPECT_TRUE(Duplicate(1, 15, 50002));
  // Another process is judged on its own.
  EXPECT_FALSE(Duplicate(2, 12, 50001));
  // A disconnect never seen connected is suppressed.
  EXPECT_TRUE(Duplicate(2, 56, 40000));
}

TEST_F(DeduplicateTest, ALargeTransferIsSentUnlessTheThresholdIsZero) {
  EXPECT_FALSE(Duplicate(1, 12, 50000));
  // 2000000 is above 1048576, so this event passes although 50001 is not the first port; the next,
  // with 1000 bytes, does not.
  EXPECT_FALSE(Duplicate(1, 12, 50001, 2000000));
  EXPECT_TRUE(Duplicate(1, 12, 50001, 1000));
  state_.settings.deduplicateBelowBytes.store(0);
  // A threshold of 0 turns the exception for large transfers off; it does not mean that anything
  // above 0 bytes is sent.
  EXPECT_TRUE(Duplicate(1, 12, 50001, 2000000));
  state_.settings.deduplicateNetworkEvents.store(false);
  EXPECT_FALSE(Duplicate(1, 12, 50001));
}

// Of the suppressed disconnects only one of a connection the process was
// never seen to make is marked: its opening may still be on its way.
TEST_F(DeduplicateTest, OnlyADisconnectNeverSeenConnectedIsMarkedSo) {
  struct Case {
    uint32_t pid;
    int32_t opcode;
    uint32_t sourcePort;
    int64_t bytes;
    bool duplicate;
    bool neverConnected;
  };
  // The rows run in order against one state, so each builds on those above it. The disconnect in
  // the first row does not become the remembered connection: the connect that follows from the
  // same port still counts as the first. In the last row the size decides, and the mark stays
  // clear although no connect was seen.
  const Case cases[] = {
      {1, 13, 50000, -1, true, true},        // a disconnect before any connection
      {1, 12, 50000, -1, false, false},      // the connection comes
      {1, 12, 50001, -1, true, false},       // a second one: a repeat
      {1, 13, 50001, -1, true, false},       // its disconnect: a repeat's
      {1, 13, 50000, -1, false, false},      // the first one's disconnect
      {2, 56, 40000, -1, true, true},        // another process, IPv6, never connected
      {2, 13, 40001, 2000000, false, false}  // never connected but large: sent
  };
  for (const Case& c : cases) {
    auto event = MakeNetworkEvent(c.pid, c.opcode, u"10.0.0.1", c.sourcePort, u"1.2.3.4", 443);
    if (c.bytes >= 0) event->SetSourceBytes(c.bytes);
    // Both answers start as the opposite of what is expected, so each row proves that they were
    // written.
    bool duplicate = !c.duplicate;
    bool never_connected = !c.neverConnected;
    ASSERT_EQ(Deduplicate::IsDuplicate(state_, event, duplicate, &never_connected), kStatusSuccess);
    EXPECT_EQ(duplicate, c.duplicate) << c.pid << " " << c.opcode << " " << c.sourcePort;
    EXPECT_EQ(never_connected, c.neverConnected) << c.pid << " " << c.opcode << " " << c.sourcePort;
  }
}

TEST_F(DeduplicateTest, IncompleteEventsAndUncachedProcessesAreNeverDuplicates) {
  auto no_port = MakeNetworkEvent(1, 12, u"10.0.0.1", 1, u"1.2.3.4", 443);
  // This event has no ports and no destination address, so the check refuses it although process 1
  // is cached.
  auto copy = std::make_shared<NetworkEvent>(true);
  copy->SetPid(1);
  copy->SetOpcode(12);
  copy->SetSourceIpAddress(u"10.0.0.1");
  bool duplicate = true;
  EXPECT_EQ(Deduplicate::IsDuplicate(state_, copy, duplicate),
            kStatusAnInvalidOrCorruptedEventWasFound);
  EXPECT_FALSE(duplicate);
  auto uncached = MakeNetworkEvent(77, 12, u"10.0.0.1", 1, u"1.2.3.4", 443);
  EXPECT_EQ(Deduplicate::IsDuplicate(state_, uncached, duplicate), kStatusNotFound);
  EXPECT_FALSE(duplicate);
  std::string key;
  ASSERT_EQ(EventsUtilities::MakeConnectionKey(*no_port, key), kStatusSuccess);
  // The local port, 1 in this event, does not appear in the key, so connections that differ only
  // there share it.
  EXPECT_EQ(key, "tcp||10.0.0.1||1.2.3.4||443");
}

}  // namespace
