/*
 * Checks the process-wide state behind Agent and the artifact snapshot date: parsing the date,
 * looking up data streams, numbering documents, writing agent fields and replacing host facts. The
 * tests reach that state through static calls and read it back through getters or out of a
 * document. Because it outlives a test object, the fixture clears it afterwards, and several
 * checks rely on starting from the cleared state.
 */
#include "rules/common_schema/agent_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/platform_network.h"
#include "policy/interfaces/document_builders.h"
#include "policy/settings/process_identity.h"

namespace {

class AgentStateTest : public ::testing::Test {
 protected:
  // Besides the reset, the stream tables and the agent id are emptied through their own setters,
  // so a test that expects an empty id before any policy holds in whatever order the tests run.
  void TearDown() override {
    Agent::TEST_Reset();
    Agent::SetDataStreams({}, {}, {});
    ProcessIdentity::SetAgentId("");
  }
};

// Gives the expected value in local time, since mktime reads its fields that way. tm counts years
// from 1900 and months from 0, so 2024, 1, 31 becomes tm_year 124, tm_mon 0, tm_mday 31.
std::time_t LocalMidnight(int year, int month, int day) {
  std::tm broken{};
  broken.tm_year = year - 1900;
  broken.tm_mon = month - 1;
  broken.tm_mday = day;
  broken.tm_isdst = 0;
  return std::mktime(&broken);
}

TEST_F(AgentStateTest, SnapshotDateIsCheckedBeforeAnythingIsStored) {
  struct Case {
    const char* text;
    NimboStatus status;
  };
  // The accepted rows show that both separators work and that February may have 29 days in any
  // year, while 30 is refused even in a leap year. The refused rows cover month 0 and 13, a year
  // before 1900, fields of the wrong width and a letter among the digits.
  const Case cases[] = {
      {"2024-01-31", kStatusSuccess},          {"2024/01/31", kStatusSuccess},
      {"2024-01-31T10:00:00", kStatusSuccess}, {"2023-02-29", kStatusSuccess},
      {"2024-02-30", kStatusInvalidInput},     {"2024-13-01", kStatusInvalidInput},
      {"2024-00-10", kStatusInvalidInput},     {"1899-12-31", kStatusInvalidInput},
      {"2024-1-31", kStatusInvalidInput},      {"2024-01-3", kStatusInvalidInput},
      {"24-01-31", kStatusInvalidInput},       {"2024-0a-31", kStatusInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this reset, a refused row would still find the date of an earlier accepted row, and
    // the two getter checks below would fail.
    Agent::TEST_Reset();
    EXPECT_EQ(Cache::SetArtifactsSnapshot(c.text), c.status);
    int64_t seconds = -1;
    EXPECT_EQ(Cache::GetArtifactsSnapshotTime(seconds), c.status == kStatusSuccess);
    EXPECT_EQ(Cache::GetArtifactsSnapshotDate(), c.status == kStatusSuccess ? c.text : "");
  }
  ASSERT_EQ(Cache::SetArtifactsSnapshot("2024-01-31T10:00:00"), kStatusSuccess);
  int64_t seconds = 0;
  ASSERT_TRUE(Cache::GetArtifactsSnapshotTime(seconds));
  EXPECT_EQ(seconds, LocalMidnight(2024, 1, 31)) << "the time of day is not read";
  // A 29 February of a common year is the 1 March.
  ASSERT_EQ(Cache::SetArtifactsSnapshot("2023-02-29"), kStatusSuccess);
  // The variable still holds the seconds of 31 January, so the comparison below also shows that
  // the second date replaced the first.
  ASSERT_TRUE(Cache::GetArtifactsSnapshotTime(seconds));
  EXPECT_EQ(seconds, LocalMidnight(2023, 3, 1));
}

TEST_F(AgentStateTest, DataStreamLeavesTextsTheTableLacks) {
  std::string type = "t";
  std::string dataset = "d";
  std::string name_space = "n";
  Agent::SetDataStreams({}, {}, {});
  // The three texts are both input and output: with empty tables they come back as the caller set
  // them.
  Agent::GetDataStream(5, type, dataset, name_space);
  EXPECT_EQ(type + dataset + name_space, "tdn");
  // The three tables are looked up independently. Kind 5 has a type and a dataset but no
  // namespace, so two texts change and the third keeps "n".
  Agent::SetDataStreams({{5, "logs"}}, {{5, "endpoint.events.process"}, {2, "file"}},
                        {{2, "default"}});
  Agent::GetDataStream(5, type, dataset, name_space);
  EXPECT_EQ(type, "logs");
  EXPECT_EQ(dataset, "endpoint.events.process");
  EXPECT_EQ(name_space, "n") << "no namespace for kind 5";
  std::string other_type = "keep";
  Agent::GetDataStream(99, other_type, dataset, name_space);
  EXPECT_EQ(other_type, "keep");
}

TEST_F(AgentStateTest, SequenceHandsOutEveryValueOnceAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // Sized before the threads start, so that each thread appends to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(Agent::NextDocumentSequence());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& values : seen) all.insert(values.begin(), values.end());
  // The set drops duplicates, so it reaches 4 * 5000 = 20000 entries only if no number was handed
  // out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  const uint64_t next = Agent::NextDocumentSequence();
  // The next number follows the largest one seen, which holds as long as nothing else in the
  // process takes a number in between.
  EXPECT_EQ(next, *all.rbegin() + 1);
}

TEST_F(AgentStateTest, AgentFieldsBeforeAndAfterThePolicy) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(Agent::AddAgentId(document), kStatusSuccess);
  // Starts as a non-empty text, so that reading back an empty id proves the key was stored and not
  // left out.
  std::string id = "x";
  ASSERT_EQ(document.GetStringByPath("agent.id", id), kStatusSuccess);
  EXPECT_EQ(id, "") << "before any policy the id is empty";
  ProcessIdentity::SetAgentId("3a5c1b1e-0000-4000-8000-000000000001");
  ASSERT_EQ(Agent::AddAgentId(document), kStatusSuccess);
  ASSERT_EQ(Agent::AddAgentVersion(document), kStatusSuccess);
  ASSERT_EQ(document.GetStringByPath("agent.id", id), kStatusSuccess);
  EXPECT_EQ(id, "3a5c1b1e-0000-4000-8000-000000000001");
  std::string version;
  ASSERT_EQ(document.GetStringByPath("agent.version", version), kStatusSuccess);
  // The expected version is a fixed text, so it has to change together with the version the agent
  // reports.
  EXPECT_EQ(version, "9.5.8");

  Quorvel::QuorvelMap wrong;
  // With a text under "agent" there is no map to write into, and both helpers must report the type
  // instead of replacing the text.
  ASSERT_EQ(wrong.SetString("agent", "text"), kStatusSuccess);
  EXPECT_EQ(Agent::AddAgentId(wrong), kStatusInvalidType);
  EXPECT_EQ(Agent::AddAgentVersion(wrong), kStatusInvalidType);
}

TEST_F(AgentStateTest, HostFactsAreOneRecordAndIsolationStartsAllowed) {
  std::string computer;
  ASSERT_EQ(PlatformNetwork::GetComputerName(winemu::ComputerNameDnsHostname, computer),
            kStatusSuccess);
  EXPECT_FALSE(computer.empty());
  EXPECT_EQ(Agent::GetHostName(), computer) << "before the metadata feature: the computer's name";
  EXPECT_EQ(Agent::GetFqdn(), computer);
  EXPECT_TRUE(Agent::GetIpAddresses().empty());
  // Each flag starts as the opposite of its expected value, so a getter that wrote nothing would
  // fail the checks.
  bool requested = true, isolated = true, allowed = false;
  Agent::GetIsolationStatus(requested, isolated, allowed);
  EXPECT_FALSE(requested);
  EXPECT_FALSE(isolated);
  EXPECT_TRUE(allowed);

  Agent::HostFacts facts;
  facts.hostName = "WS-01";
  facts.fqdn = "ws-01.corp.example";
  facts.ipAddresses = {"10.0.0.5", "fe80::1"};
  facts.osFull = "Windows 11 Pro 10.0.22631";
  Agent::SetHostFacts(facts);
  const std::shared_ptr<const Agent::HostFacts> held = Agent::GetHostFacts();
  // Changes the local copy and publishes it again. The record taken above must stay as it was,
  // because publishing replaces the whole record and does not edit it; the addresses carry over
  // since the local copy still has them.
  facts.hostName = "WS-02";
  Agent::SetHostFacts(facts);
  EXPECT_EQ(held->hostName, "WS-01") << "a holder keeps its record";
  EXPECT_EQ(Agent::GetHostName(), "WS-02");
  EXPECT_EQ(Agent::GetIpAddresses(), (std::vector<std::string>{"10.0.0.5", "fe80::1"}));
  // The test sets the OS text only in the host facts, so this shows that publishing them also
  // updates ProcessIdentity.
  EXPECT_EQ(ProcessIdentity::GetOsFullName(), "Windows 11 Pro 10.0.22631");
}

}  // namespace
