// The check-in stream object and the acknowledgement bodies without a
// channel: what needs a token, what an expected message must hold, the
// check-in error list and the error form of an acknowledgement.
#include "agent/internal/checkin_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/internal/actions_stream.h"
#include "comms/intake/checkin_errors.h"
#include "document/values/quorvel_map.h"

namespace {

TEST(AgentContext, RefusesToWorkWithoutATokenOrUnits) {
  AgentComms::ResetForTesting();
  AgentContext untokened("");
  EXPECT_EQ(untokened.ReportState("x"), kStatusObjectIsNotInitialized);
  EXPECT_EQ(untokened.SendObserved(2, 2, "x"), kStatusObjectIsNotInitialized);
  EXPECT_EQ(untokened.ReadExpected(), kStatusObjectIsNotInitialized);
  proto::CheckinExpected empty;
  EXPECT_EQ(untokened.ProcessExpected(empty), kStatusObjectIsNotInitialized);

  AgentContext context("token");
  EXPECT_EQ(context.ProcessExpected(empty), kStatusInvalidConfiguration);
  // Without a stream nothing can be written.
  EXPECT_EQ(context.SendObserved(2, 2, "x"), kStatusFailedToWrite);
}

TEST(AgentContext, NamesStatesAndTheBuild) {
  const struct {
    int32_t state;
    const char* name;
  } cases[] = {{0, "STARTING"}, {2, "HEALTHY"}, {3, "DEGRADED"}, {5, "STOPPING"},
               {6, "STOPPED"},  {7, ""},        {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(AgentContext::StateName(c.state), c.name) << c.state;
  const std::string hash = AgentContext::BuildHash();
  ASSERT_EQ(hash.size(), 40u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(AgentContext, CheckInErrorsAreListedOnceInOrder) {
  AgentContext::ClearCheckinErrors();
  EXPECT_EQ(AgentContext::GetCheckinError(), kStatusSuccess);
  EXPECT_EQ(AgentContext::AddCheckinError(kStatusUnableToConnectToOutputServer), kStatusSuccess);
  EXPECT_EQ(AgentContext::AddCheckinError(kStatusNotConnected), kStatusSuccess);
  EXPECT_EQ(AgentContext::AddCheckinError(kStatusUnableToConnectToOutputServer),
            kStatusAlreadyExists);
  EXPECT_EQ(Comms::CheckInErrors::Snapshot().size(), 2u);
  EXPECT_EQ(AgentContext::GetCheckinError(), kStatusUnableToConnectToOutputServer);
  EXPECT_EQ(AgentContext::RemoveCheckinError(kStatusUnableToConnectToOutputServer), kStatusSuccess);
  EXPECT_EQ(AgentContext::GetCheckinError(), kStatusNotConnected);
  EXPECT_EQ(AgentContext::RemoveCheckinError(kStatusUnableToConnectToOutputServer),
            kStatusNotFound);
  AgentContext::ClearCheckinErrors();
  EXPECT_EQ(AgentContext::GetCheckinError(), kStatusSuccess);
}

TEST(ActionAcknowledgement, ErrorFormIsValidJsonWhateverTheText) {
  const std::string texts[] = {"plain", "with \"quotes\"", "back\\slash", "line\nbreak\x01"};
  for (const std::string& text : texts) {
    const std::string body = AgentComms::MakeErrorAck(text);
    Quorvel::QuorvelMap parsed;
    ASSERT_EQ(parsed.FromJson(body, 0), kStatusSuccess) << body;
    std::string error;
    ASSERT_EQ(parsed.GetString("error", error), kStatusSuccess);
    EXPECT_EQ(error, text);
    bool ack = false;
    ASSERT_EQ(parsed.GetBool("ack", ack), kStatusSuccess);
    EXPECT_TRUE(ack);
  }
  EXPECT_EQ(AgentComms::MakeErrorAck("Failed to gather diagnostics"),
            R"({"ack": true, "error": "Failed to gather diagnostics"})");
  EXPECT_EQ(std::string(AgentComms::kSuccessAck), R"({"ack": true})");
}

}  // namespace
