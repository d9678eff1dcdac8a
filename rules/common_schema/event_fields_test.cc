#include "rules/common_schema/event_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> List(const Quorvel::QuorvelMap& document, const char* path) {
  Quorvel::QuorvelMap event;
  std::vector<std::string> out;
  if (document.GetMap("event", event) == kStatusSuccess) (void)event.GetStringList(path, out);
  return out;
}

std::string Text(const Quorvel::QuorvelMap& document, const char* path) {
  std::string value;
  return document.GetStringByPath(path, value) == kStatusSuccess ? value : "<none>";
}

TEST(EventFieldsTest, CategoriesAndTypesAreOrderedSets) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(Orx::AddEventCategory(document, std::string("malware")), kStatusSuccess);
  ASSERT_EQ(Orx::AddEventCategory(document, "malware"), kStatusSuccess);
  ASSERT_EQ(Orx::AddEventCategory(document, "intrusion_detection"), kStatusSuccess);
  EXPECT_EQ(List(document, "category"),
            (std::vector<std::string>{"malware", "intrusion_detection"}));

  ASSERT_EQ(document.SetStringByPath("event.type", true, "scalar"), kStatusSuccess);
  EXPECT_EQ(OrxEvent::AddType(document, "info"), kStatusSuccess) << "a non-list adds nothing";
  EXPECT_EQ(Text(document, "event.type"), "scalar");
}

TEST(EventFieldsTest, RemoveTypeTakesEveryOccurrence) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{"info", "start", "info"}, {"start"}},
      {{"start", "end"}, {"start", "end"}},
      {{"info"}, {}},
  };
  for (const Case& c : cases) {
    Quorvel::QuorvelMap document;
    Quorvel::QuorvelMap event;
    ASSERT_EQ(document.GetOrAddMap("event", event), kStatusSuccess);
    ASSERT_EQ(event.SetStringList("type", c.before), kStatusSuccess);
    ASSERT_EQ(OrxEvent::RemoveType(document, "info"), kStatusSuccess);
    EXPECT_EQ(List(document, "type"), c.after);
  }
  Quorvel::QuorvelMap empty;
  ASSERT_EQ(OrxEvent::RemoveType(empty, "info"), kStatusSuccess);
  Quorvel::QuorvelMap event;
  ASSERT_EQ(empty.GetMap("event", event), kStatusSuccess);
  EXPECT_FALSE(event.HasKey("type")) << "nothing written";
}

TEST(EventFieldsTest, ScalarsAndTheirKinds) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(OrxEvent::SetSeverity(document, 73), kStatusSuccess);
  ASSERT_EQ(OrxEvent::SetRiskScore(document, 4294967295u), kStatusSuccess);
  timespec created{};
  created.tv_sec = 1700000000;
  created.tv_nsec = 999999999;
  ASSERT_EQ(OrxEvent::SetCreated(document, created), kStatusSuccess);
  ASSERT_EQ(OrxEvent::SetId(document), kStatusSuccess);
  ASSERT_EQ(OrxEvent::SetOutcome(document, "success"), kStatusSuccess);
  ASSERT_EQ(OrxEvent::SetAction(document, std::string("rule_detection")), kStatusSuccess);
  ASSERT_EQ(Orx::SetEventCode(document, "behavior"), kStatusSuccess);
  std::string message = "Malicious Behavior Detection Alert";
  ASSERT_EQ(Orx::SetMessage(document, std::move(message)), kStatusSuccess);
  EXPECT_TRUE(message.empty());
  uint64_t value = 0;
  ASSERT_EQ(document.GetU64ByPath("event.severity", value), kStatusSuccess);
  EXPECT_EQ(value, 73u);
  ASSERT_EQ(document.GetU64ByPath("event.risk_score", value), kStatusSuccess);
  EXPECT_EQ(value, 4294967295u) << "no sign extension";
  EXPECT_EQ(Text(document, "event.created"), "2023-11-14T22:13:20.999Z");
  EXPECT_EQ(Text(document, "event.id").size(), 24u);
  EXPECT_EQ(Text(document, "event.outcome"), "success");
  EXPECT_EQ(Text(document, "event.action"), "rule_detection");
  EXPECT_EQ(Text(document, "event.code"), "behavior");
  EXPECT_EQ(Text(document, "message"), "Malicious Behavior Detection Alert");

  Quorvel::QuorvelMap wrong;
  ASSERT_EQ(wrong.SetString("event", "x"), kStatusSuccess);
  EXPECT_EQ(OrxEvent::SetSeverity(wrong, 1), kStatusInvalidType);
  EXPECT_EQ(Orx::AddEventCategory(wrong, "malware"), kStatusInvalidType);
  EXPECT_EQ(OrxEvent::SetId(wrong), kStatusInvalidType);
}

TEST(FileFieldsTest, HashesFollowTheSwitchesAndDropWhatIsNotWritten) {
  struct Case {
    const char* name;
    FileHashes hashes;
    bool md5;
    bool sha1;
    std::vector<std::string> keys;
  };
  const FileHashes all{std::string(32, 'a'), std::string(40, 'b'), std::string(64, 'c')};
  const Case cases[] = {
      {"sha1 only beside sha256", all, false, true, {"sha1", "sha256"}},
      {"all three", all, true, true, {"md5", "sha1", "sha256"}},
      {"no sha256", {all.md5, all.sha1, ""}, true, false, {"md5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quorvel::QuorvelMap file;
    ASSERT_EQ(file.SetStringByPath("hash.md5", true, "older"), kStatusSuccess);
    ASSERT_EQ(file.SetStringByPath("hash.sha256", true, "older"), kStatusSuccess);
    ASSERT_EQ(OrxFile::AddHashes(file, c.hashes, c.md5, c.sha1), kStatusSuccess);
    Quorvel::QuorvelMap hash;
    ASSERT_EQ(file.GetMap("hash", hash), kStatusSuccess);
    std::vector<std::string> keys;
    ASSERT_EQ(hash.GetKeys(keys), kStatusSuccess);
    EXPECT_EQ(keys, c.keys);
  }
}

std::vector<std::string> SignatureEntries(const Quorvel::QuorvelMap& file) {
  std::vector<std::string> out;
  uint64_t count = 0;
  if (file.GetVectorSize("code_signature", count) != kStatusSuccess) return out;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    EXPECT_EQ(file.GetMapAt("code_signature", i, entry), kStatusSuccess);
    out.push_back(entry.ToJsonString());
  }
  return out;
}

TEST(FileFieldsTest, CodeSignaturesOfSignersAndOfNone) {
  Quorvel::QuorvelMap file;
  ASSERT_EQ(OrxFile::AddCodeSignatures(file, nullptr), kStatusSuccess);
  EXPECT_EQ(
      SignatureEntries(file),
      (std::vector<std::string>{
          R"({"exists":false,"status":"errorCode_endpoint: Initial state, no attempt to load signature was made"})"}));

  SignatureInfo signature;
  signature.statusText.clear();
  const auto entry = [](const char16_t* subject, bool has_signer, const char16_t* status) {
    SignatureEntry e;
    e.signer.subjectName = subject;
    e.hasSigner = has_signer;
    e.statusName = status;
    e.statusCode = 0;
    return e;
  };
  signature.signatures.push_back(entry(u"Tarnvik Signing", true, u"trusted"));
  signature.signatures.push_back(entry(u"Other CA", true, u"Trusted"));
  signature.signatures.push_back(entry(u"Counter", false, u"trusted"));
  ASSERT_EQ(OrxFile::AddCodeSignatures(file, &signature), kStatusSuccess);
  EXPECT_EQ(
      SignatureEntries(file),
      (std::vector<std::string>{
          R"({"exists":true,"status":"trusted","subject_name":"Tarnvik Signing","trusted":true})",
          R"({"exists":true,"status":"Trusted","subject_name":"Other CA","trusted":false})",
          R"({"exists":false,"status":"trusted","subject_name":"Counter","trusted":false})"}))
      << "the second call leaves only its own list";
}

}  // namespace
