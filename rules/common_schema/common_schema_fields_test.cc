/*
 * Checks the field helpers by running them on small documents and reading the results back by
 * path. The cases cover replacing a field beside foreign keys, a text standing where a map is
 * needed, time formatting at its limits, optional user domains and lists without repeats. Host
 * facts and the host id are process-wide, so the fixture resets them after a test, and the time
 * test puts a manual clock in place of the system one.
 */
#include "rules/common_schema/common_schema_fields.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "policy/settings/process_identity.h"
#include "winemu/base/clock.h"

namespace {

std::string Text(const Quorvel::QuorvelMap& document, const char* path) {
  std::string value;
  return document.GetStringByPath(path, value) == kStatusSuccess ? value : "<none>";
}

class FieldHelpersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Agent::TEST_Reset();
    ProcessIdentity::SetHostId("");
  }
};

TEST_F(FieldHelpersTest, HostFieldsKeepOtherKeysAndReplaceTheirOwn) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(Orx::SetHostId(document), kStatusSuccess);
  EXPECT_EQ(Text(document, "host.id"), "") << "before any policy";
  // A neighbour of the keys the helpers write. It must survive, which shows that they reuse the
  // host map instead of replacing it.
  ASSERT_EQ(document.SetStringByPath("host.name", true, "kept"), kStatusSuccess);
  Agent::HostFacts facts;
  facts.hostName = "WS-01";
  facts.osFull = "Windows 11 Pro 10.0.22631";
  facts.osVersion = "10.0.22631";
  Agent::SetHostFacts(facts);
  ASSERT_EQ(Orx::SetHostName(document), kStatusSuccess);
  // Publishes a second name and writes again: the helper reads the facts at the time of the call,
  // and the new text replaces "WS-01".
  facts.hostName = "WS-02";
  Agent::SetHostFacts(facts);
  ASSERT_EQ(Orx::SetHostName(document), kStatusSuccess);
  // The first of the three OS writers has to create host.os, and the next two add their keys to
  // that same map.
  ASSERT_EQ(Orx::SetHostOsName(document), kStatusSuccess);
  ASSERT_EQ(Orx::SetHostOsFull(document), kStatusSuccess);
  ASSERT_EQ(Orx::SetHostOsVersion(document), kStatusSuccess);
  EXPECT_EQ(Text(document, "host.name"), "kept");
  EXPECT_EQ(Text(document, "host.hostname"), "WS-02");
  EXPECT_EQ(Text(document, "host.os.name"), "Windows");
  EXPECT_EQ(Text(document, "host.os.full"), "Windows 11 Pro 10.0.22631");
  EXPECT_EQ(Text(document, "host.os.version"), "10.0.22631");
}

TEST_F(FieldHelpersTest, KeyHoldingTextStopsEveryHelper) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.SetString("host", "x"), kStatusSuccess);
  // This text sits one level down, so the walk for log.origin.file gets through "log" and stops at
  // "origin". The other texts stop their walks at the first key.
  ASSERT_EQ(document.SetStringByPath("log.origin", true, "x"), kStatusSuccess);
  ASSERT_EQ(document.SetString("process", "x"), kStatusSuccess);
  ASSERT_EQ(document.SetString("user", "x"), kStatusSuccess);
  EXPECT_EQ(Orx::SetHostId(document), kStatusInvalidType);
  EXPECT_EQ(Orx::SetHostOsFull(document), kStatusInvalidType);
  EXPECT_EQ(Log::AddLogOrigin(document, "unit.cc", 1), kStatusInvalidType);
  EXPECT_EQ(Process::AddThreadId(document), kStatusInvalidType);
  EXPECT_EQ(User::AddUserFields(document, u"alice", u""), kStatusInvalidType);
  // The refused helpers must also leave the text that stood in their way unchanged.
  EXPECT_EQ(Text(document, "host"), "x");
  EXPECT_EQ(Text(document, "log.origin"), "x");
}

TEST_F(FieldHelpersTest, LogOriginLineIsAnUnsignedNumber) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(Log::AddLogOrigin(document, "policy_apply.cc", 0), kStatusSuccess);
  // Starts at 99 so that reading 0 proves the zero line number was stored like any other.
  uint64_t line = 99;
  ASSERT_EQ(document.GetU64ByPath("log.origin.file.line", line), kStatusSuccess);
  EXPECT_EQ(line, 0u);
  EXPECT_EQ(Text(document, "log.origin.file.name"), "policy_apply.cc");
  Quorvel::QuorvelMap file;
  ASSERT_EQ(document.GetMapByPath("log.origin.file", file), kStatusSuccess);
  int32_t kind = 0;
  ASSERT_TRUE(file.HasKey("line", &kind));
  // Looks at the kind of the stored value itself, to make sure the number was not stored as text.
  EXPECT_NE(kind, static_cast<int32_t>(Quorvel::ValueType::String));
}

TEST_F(FieldHelpersTest, TimestampsAtAndBeyondTheirLimits) {
  Quorvel::QuorvelMap document;
  timespec beyond{};
  beyond.tv_sec = 32535216000;  // 3001-01-01
  // A time that cannot be formatted is no failure of the store, so the status is success and the
  // field is present but empty.
  EXPECT_EQ(Timestamp::SetTimestampField(document, beyond), kStatusSuccess);
  EXPECT_EQ(Text(document, "@timestamp"), "") << "stored empty, not left out";
  ASSERT_EQ(Timestamp::SetTimeField(document, 1700000000, 999999999, "completed_at"),
            kStatusSuccess);
  // The fraction is cut to milliseconds and not rounded: 999999999 nanoseconds give .999, where
  // rounding would move the text on to second 21.
  EXPECT_EQ(Text(document, "completed_at"), "2023-11-14T22:13:20.999Z");

  winemu::ScopedManualClock clock;
  // The first number takes the clock to 1970 and the second adds 1700000000 seconds and 1234567
  // ticks of 100 nanoseconds. That is 0.1234567 seconds past 22:13:20, shown as .123.
  clock.clock().SetSystemTime(116444736000000000ULL + 17000000001234567ULL);
  ASSERT_EQ(Timestamp::SetTimestampNow(document), kStatusSuccess);
  EXPECT_EQ(Text(document, "@timestamp"), "2023-11-14T22:13:20.123Z");
}

TEST_F(FieldHelpersTest, UserDomainOnlyWhenGiven) {
  struct Case {
    const char16_t* name;
    const char16_t* domain;
    const char* want_name;
    const char* want_domain;
  };
  // The rows show that an empty domain leaves its key out while an empty name is still stored, and
  // that the letter U+00F6 becomes the two UTF-8 bytes C3 B6.
  const Case cases[] = {
      {u"alice", u"", "alice", "<none>"},
      {u"", u"CORP", "", "CORP"},
      {u"J\u00f6rg", u"CORP", "J\xc3\xb6rg", "CORP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_name);
    // A new document for each row, so that a domain stored by one row cannot be found by another.
    Quorvel::QuorvelMap document;
    ASSERT_EQ(User::AddUserFields(document, c.name, c.domain), kStatusSuccess);
    EXPECT_EQ(Text(document, "user.name"), c.want_name);
    EXPECT_EQ(Text(document, "user.domain"), c.want_domain);
  }
}

TEST_F(FieldHelpersTest, StringSetHelpersAppendEachValueOnce) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.AppendString("category", "process"), kStatusSuccess);
  std::set<std::string> seen;
  // Puts "process" into the set first; without that the next call would append it a second time.
  ASSERT_EQ(Orx::ReadStringSet(document, "category", seen), kStatusSuccess);
  Orx::AppendStringIfAbsent(document, "category", "process", seen);
  Orx::AppendStringIfAbsent(document, "category", "file", seen);
  // The call before recorded "file" in the set, so this one changes nothing.
  Orx::AppendStringIfAbsent(document, "category", "file", seen);
  std::string moved = "host";
  Orx::AppendStringIfAbsentMove(document, "category", std::move(moved), seen);
  std::vector<std::string> list;
  ASSERT_EQ(document.GetStringList("category", list), kStatusSuccess);
  // The list keeps the order of the appends, with the value it held at the start in front.
  EXPECT_EQ(list, (std::vector<std::string>{"process", "file", "host"}));
  std::set<std::string> none;
  EXPECT_EQ(Orx::ReadStringSet(document, "absent", none), kStatusNotFound);

  Quorvel::QuorvelMap text_held;
  ASSERT_EQ(text_held.SetString("type", "scalar"), kStatusSuccess);
  // Starts empty, so the append is really tried. The document keeps its text, yet "info" is
  // recorded, and a later call with this set would return at once.
  std::set<std::string> recorded;
  Orx::AppendStringIfAbsent(text_held, "type", "info", recorded);
  EXPECT_EQ(Text(text_held, "type"), "scalar");
  EXPECT_EQ(recorded.count("info"), 1u);
}

}  // namespace
