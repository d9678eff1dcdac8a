#include "rules/document_base.h"

#include <gtest/gtest.h>

#include <string>

#include "policy/comms_settings.h"
#include "policy/interfaces/document_builders.h"

namespace {

std::string Text(const Quorvel::QuorvelMap& document, const char* path) {
  std::string value;
  return document.GetStringByPath(path, value) == kStatusSuccess ? value : "<none>";
}

class DocumentBaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    PolicyComms::PublishDataStreams(PolicyComms::PublishedDataStreams());
    Orx::SetCustomFields(Quorvel::QuorvelMap());
  }
};

// The kind chooses the data stream (the defaults before any policy); only
// event kinds get the event fields, with a sequence that grows.
TEST_F(DocumentBaseTest, KindChoosesTheDataStreamAndTheEventFields) {
  Quorvel::QuorvelMap policy;
  ASSERT_EQ(policy.SetStringByPath("event.kind", true, "state"), kStatusSuccess);
  ASSERT_EQ(Orx::BuildDocumentBase(policy, Orx::kDocPolicyResponse), kStatusSuccess);
  EXPECT_EQ(Text(policy, "data_stream.type"), "metrics");
  EXPECT_EQ(Text(policy, "data_stream.dataset"), "endpoint.policy");
  EXPECT_EQ(Text(policy, "data_stream.namespace"), "default");
  EXPECT_EQ(Text(policy, "agent.type"), "endpoint");
  EXPECT_EQ(Text(policy, "event.kind"), "state") << "not an event kind: left alone";

  Quorvel::QuorvelMap first;
  Quorvel::QuorvelMap second;
  ASSERT_EQ(Orx::BuildDocumentBase(first, 5), kStatusSuccess);
  ASSERT_EQ(Orx::BuildDocumentBase(second, 5), kStatusSuccess);
  EXPECT_EQ(Text(first, "data_stream.dataset"), "endpoint.events.process");
  EXPECT_EQ(Text(first, "event.kind"), "event");
  EXPECT_EQ(Text(first, "event.module"), "endpoint");
  EXPECT_EQ(Text(first, "event.dataset"), "endpoint.events.process");
  uint64_t a = 0;
  uint64_t b = 0;
  ASSERT_EQ(first.GetU64ByPath("event.sequence", a), kStatusSuccess);
  ASSERT_EQ(second.GetU64ByPath("event.sequence", b), kStatusSuccess);
  EXPECT_EQ(b, a + 1);

  Quorvel::QuorvelMap untouched;
  EXPECT_EQ(Orx::BuildDocumentBase(untouched, 0), kStatusUnexpectedFailure);
  EXPECT_EQ(Orx::BuildDocumentBase(untouched, 99), kStatusUnexpectedFailure);
  EXPECT_TRUE(untouched.IsEmpty());
}

// What the policy published and its custom fields win over the defaults;
// through the installed hook, as the policy manager calls it.
TEST_F(DocumentBaseTest, PublishedStreamsAndCustomFieldsApply) {
  PolicyComms::PublishedDataStreams streams = PolicyComms::DefaultDataStreams();
  streams.namespaces[Orx::kDocPolicyResponse] = "site-a";
  PolicyComms::PublishDataStreams(streams);
  Quorvel::QuorvelMap custom;
  ASSERT_EQ(custom.SetStringByPath("labels.team", true, "blue"), kStatusSuccess);
  Orx::SetCustomFields(custom);
  const Orx::InitDocumentHook previous = Orx::SetInitDocumentHook(nullptr);
  Orx::InstallDocumentBase();
  Quorvel::QuorvelMap document;
  const NimboStatus status = Orx::InitDocument(document, Orx::kDocPolicyResponse);
  (void)Orx::SetInitDocumentHook(previous);
  ASSERT_EQ(status, kStatusSuccess);
  EXPECT_EQ(Text(document, "data_stream.namespace"), "site-a");
  EXPECT_EQ(Text(document, "labels.team"), "blue");
}

}  // namespace
