#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/operation/logging_settings.h"
#include "policy/sections/section_test_util.h"

namespace {

using Section = PolicyConfig::LoggingSection;

std::string Policy(const std::string& logging, const std::string& agent_level = "",
                   const std::string& strict = "") {
  std::string json = R"({"inputs":[{"policy":{)";
  if (!strict.empty()) json += R"("strict":")" + strict + "\",";
  json += R"("windows":{"advanced":{"logging":{)" + logging + "}}}}}]";
  if (!agent_level.empty()) {
    json += R"(,"maristo":{"agent":{"logging":{"level":)" + agent_level + "}}}";
  }
  return json + "}";
}

TEST(LoggingSection, ReadsHandlerLevelsAndAlwaysAnswersSuccess) {
  struct Case {
    const char* name;
    std::string logging;
    std::string agentLevel;  // JSON value, "" absent
    PolicyLogging::HandlerLevels levels;
  };
  const std::vector<Case> cases = {
      {"nothing", "", "", {}},
      {"agent level only", "", R"("debug")", {{u"file", "debug"}}},
      {"file key wins over the agent level",
       R"("file":"trace")",
       R"("debug")",
       {{u"file", "trace"}}},
      {"every handler, names kept as written",
       R"("stdout":"Info","stderr":"error","debugview":"whatever","file":"notice")",
       "",
       {{u"debugview", "whatever"},
        {u"file", "notice"},
        {u"stderr", "error"},
        {u"stdout", "Info"}}},
      {"off in any case and boolean false leave handlers out",
       R"("stdout":"OFF","stderr":false,"debugview":"False","file":"oFf")",
       R"("info")",
       {{u"file", "info"}}},
      {"agent level off", R"("stdout":"debug")", R"("off")", {{u"stdout", "debug"}}},
      {"numbers count as text, maps do not",
       R"("stdout":7,"stderr":{"level":"x"})",
       "",
       {{u"stdout", "7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = tktest::ReadWith<Section>(Policy(c.logging, c.agentLevel));
    EXPECT_EQ(out.section.handlerLevels, c.levels);
    const tktest::ActionAnswer answer = tktest::AnswerOf(out.response, Response::kConfigureLogging);
    EXPECT_EQ(answer.status, "success");
    EXPECT_EQ(answer.message, "Successfully read logging configuration");
  }
}

TEST(LoggingSection, ListsEntriesInHandlerNameOrder) {
  const auto out = tktest::ReadWith<Section>(
      Policy(R"("stdout":"info","file":"trace","debugview":"debug")", R"("debug")"));
  const size_t header = out.log.find("Read Logging config:");
  const size_t debugview = out.log.find("    debugview: debug");
  const size_t file = out.log.find("    file: trace");
  const size_t stdout_line = out.log.find("    stdout: info");
  ASSERT_NE(header, std::string::npos);
  ASSERT_NE(debugview, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  ASSERT_NE(stdout_line, std::string::npos);
  EXPECT_LT(header, debugview);
  EXPECT_LT(debugview, file);
  EXPECT_LT(file, stdout_line);
}

// Only the absolute agent key is outside the exempt advanced keys.
TEST(LoggingSection, OnlyTheAgentKeyReachesNormalStrictMode) {
  const auto out = tktest::ReadWith<Section>(Policy("", "", "normal"));
  EXPECT_TRUE(out.section.handlerLevels.empty());
  const tktest::ActionAnswer answer = tktest::AnswerOf(out.response, Response::kLoadConfig);
  EXPECT_EQ(answer.status, "warning");
  EXPECT_NE(answer.message.find("missing maristo.agent.logging.level"), std::string::npos);
  EXPECT_EQ(answer.message.find("advanced.logging"), std::string::npos) << answer.message;
}

TEST(LoggingGetLevel, AnswersLevelDisabledOrMissing) {
  struct Case {
    const char* json;
    bool windowsRoot;
    NimboStatus status;
    const char* level;
  };
  const std::vector<Case> cases = {
      {R"({"a":{"b":"warning"}})", false, kStatusSuccess, "warning"},
      {R"({"inputs":[{"policy":{"windows":{"a":{"b":"Trace"}}}}]})", true, kStatusSuccess, "Trace"},
      {R"({"a":{"b":"warning"}})", true, kStatusInvalidConfiguration, "unchanged"},
      {R"({"a":{"b":"OFF"}})", false, kStatusFeatureIsDisabled, "unchanged"},
      {R"({"a":{"b":false}})", false, kStatusFeatureIsDisabled, "unchanged"},
      {R"({"a":{"b":"offline"}})", false, kStatusSuccess, "offline"},
      {R"({"a":{"b":["x"]}})", false, kStatusInvalidConfiguration, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Quorvel::QuorvelMap policy = tktest::PolicyFromJson(c.json);
    Quorvel::QuorvelMap response;
    std::string level = "unchanged";
    EXPECT_EQ(PolicyLogging::GetLevel(policy, response, "a.b", level, c.windowsRoot), c.status);
    EXPECT_EQ(level, c.level);
  }
}

}  // namespace
