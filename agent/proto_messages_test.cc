// The generated protocol messages as the link relies on them: strict UTF-8
// checks of every string field, unknown fields kept and compared, explicit
// presence of optional fields.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/proto/tarnvik-agent-client.pb.h"

namespace {

using google::protobuf::util::MessageDifferencer;

TEST(AgentProtocol, InvalidUtf8InAnyStringFailsTheWholeMessage) {
  proto::ActionRequest request;
  request.set_id("a1");
  request.set_params(std::string("\xff\xfe", 2));  // bytes: anything goes
  std::string wire;
  ASSERT_TRUE(request.SerializeToString(&wire));
  proto::ActionRequest parsed;
  EXPECT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.params(), std::string("\xff\xfe", 2));

  // Field 2 (name) as a length-delimited string holding invalid UTF-8.
  const std::string bad_name = wire + std::string("\x12\x02\xc3\x28", 4);
  EXPECT_FALSE(parsed.ParseFromString(bad_name));

  // A map key deep inside a message is checked too.
  proto::CheckinObservedVersionInfo info;
  const std::string bad_meta("\x1a\x04\x0a\x02\xc3\x28", 6);  // meta{key: bad}
  EXPECT_FALSE(info.ParseFromString(bad_meta));
}

TEST(AgentProtocol, UnknownFieldsAreKeptAndTakePartInEquality) {
  proto::UnitExpectedConfig config;
  config.set_id("c");
  std::string wire;
  ASSERT_TRUE(config.SerializeToString(&wire));
  const std::string extended = wire + std::string("\xa0\x06\x01", 3);  // field 100 = 1
  proto::UnitExpectedConfig plain;
  proto::UnitExpectedConfig newer;
  ASSERT_TRUE(plain.ParseFromString(wire));
  ASSERT_TRUE(newer.ParseFromString(extended));
  EXPECT_FALSE(MessageDifferencer::Equals(plain, newer));

  proto::UnitExpectedConfig copy;
  copy.CopyFrom(newer);
  EXPECT_TRUE(MessageDifferencer::Equals(copy, newer));
  std::string again;
  ASSERT_TRUE(copy.SerializeToString(&again));
  EXPECT_EQ(again, extended);

  proto::UnitExpectedConfig revised;
  revised.CopyFrom(plain);
  revised.set_revision(2);
  EXPECT_FALSE(MessageDifferencer::Equals(plain, revised));
}

TEST(AgentProtocol, OptionalFieldsKeepTheirPresence) {
  proto::TarnvikAPM with_zero;
  with_zero.set_sampling_rate(0.0f);
  proto::TarnvikAPM without;
  EXPECT_TRUE(with_zero.has_sampling_rate());
  EXPECT_FALSE(MessageDifferencer::Equals(with_zero, without));
  proto::TarnvikAPM copy;
  copy.CopyFrom(with_zero);
  EXPECT_TRUE(copy.has_sampling_rate());

  proto::StartUpInfo info;
  EXPECT_FALSE(info.has_agent_info());
  EXPECT_EQ(info.agent_info().version(), "");
  EXPECT_FALSE(info.agent_info().unprivileged());
  proto::CheckinExpected expected;
  EXPECT_FALSE(expected.features().fqdn().enabled());
}

}  // namespace
