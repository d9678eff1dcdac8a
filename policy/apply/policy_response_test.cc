/*
 * Exercises how action results are recorded and then turned into a policy response document.
 * SetActionResult writes name, status and message entries into the "actions" vector of a working
 * map. FinalizePolicyResponse reads that map, fills "response.configurations" and
 * "response.diagnostic" in a separate document, and hands back an overall status. The helpers
 * below fill the working map and read both results back, and LogCapture objects count the lines
 * logged while they are alive.
 */
#include "policy/apply/policy_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"

namespace {

using Response::Action;
using Response::ActionStatus;

// The entries of "actions" as {name, status, message} triples.
struct Entry {
  std::string name;
  std::string status;
  std::string message;
};
// Returns the entries in stored order, so tests may index by position. A missing "actions", or one
// whose size cannot be read, gives an empty vector instead of a test failure.
std::vector<Entry> Actions(const PolicyResponse& response) {
  std::vector<Entry> out;
  uint64_t count = 0;
  if (response.GetVectorSize("actions", count) != kStatusSuccess) return out;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap element;
    // EXPECT lets the loop go on after a bad element, so an entry is still pushed for it and the
    // later positions keep matching those in the vector.
    EXPECT_EQ(response.GetMapAt("actions", i, element), kStatusSuccess);
    Entry entry;
    (void)element.GetString("name", entry.name);
    (void)element.GetString("status", entry.status);
    (void)element.GetString("message", entry.message);
    out.push_back(entry);
  }
  return out;
}

// Answers every action with one status.
void AnswerAll(PolicyResponse& response, ActionStatus status) {
  // Relies on the action values running from 0 to kActionCount - 1. On a fresh response the
  // entries are appended in that order, so an action's value is also its index in "actions"; the
  // invalid status test below depends on that.
  for (int32_t a = 0; a < Response::kActionCount; ++a) {
    Response::SetActionResult(response, static_cast<Action>(a), "done", status);
  }
}

// Reads a path such as "response.configurations.malware.status". The read status is dropped, so a
// failed read only shows when the caller compares the text.
std::string ConfigStatus(const PolicyResponse& response, const std::string& group,
                         const std::string& name) {
  std::string status;
  (void)response.GetStringByPath("response." + group + "." + name + ".status", status);
  return status;
}

// Gives the "concerned_actions" of one configuration in stored order; the list stays empty when
// the configuration entry itself cannot be read as a map.
std::vector<std::string> Concerned(const PolicyResponse& response, const std::string& group,
                                   const std::string& name) {
  Quorvel::QuorvelMap entry;
  std::vector<std::string> out;
  if (response.GetMapByPath("response." + group + "." + name, entry) == kStatusSuccess) {
    (void)entry.GetStringList("concerned_actions", out);
  }
  return out;
}

TEST(PolicyResponseNames, ActionAndStatusTexts) {
  EXPECT_EQ(Response::ActionToString(Response::kLoadConfig), "load_config");
  EXPECT_EQ(Response::ActionToString(Response::kConfigureDevDrivesHardening),
            "configure_dev_drives_hardening");
  EXPECT_EQ(Response::ActionToString(Response::kConfigureYaraRuleLoading),
            "configure_yara_rule_loading");
  // The capture must exist before the lookups below, because their error lines are what gets
  // counted.
  tktest::LogCapture log(kLogError);
  // The casts produce values without a name, one above and one below the valid range, so both
  // bounds of the lookup are covered.
  EXPECT_EQ(Response::ActionToString(static_cast<Action>(68)), "unknown_action");
  EXPECT_EQ(Response::ActionToString(static_cast<Action>(-1)), "unknown_action");
  EXPECT_EQ(log.Count(kLogError, "Unknown action 68"), 1u);

  // Matching is exact: "Success" differs in case and "failure " has a trailing space, so both map
  // to kActionUnknown, as does the empty text.
  const struct {
    std::string text;
    ActionStatus status;
  } kCases[] = {
      {"success", Response::kActionSuccess}, {"unsupported", Response::kActionUnsupported},
      {"warning", Response::kActionWarning}, {"failure", Response::kActionFailure},
      {"unknown", Response::kActionUnknown}, {"", Response::kActionUnknown},
      {"Success", Response::kActionUnknown}, {"failure ", Response::kActionUnknown},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Response::ActionStatusFromString(c.text), c.status);
  }
  // The rejected text itself is part of the logged line.
  EXPECT_EQ(log.Count(kLogError, "Invalid action status: Success"), 1u);
  EXPECT_EQ(Response::ActionStatusToString(Response::kActionUnknown), "unknown");
  EXPECT_EQ(Response::ActionStatusToString(static_cast<ActionStatus>(5)), "unknown");
}

// The rules checked here: a lower status leaves the entry alone, a higher one replaces status and
// message, success over success takes the new message, and failure over failure joins both
// messages. Joining "first" and "second" gives "first. second"; "first." gives the same text,
// since its full stop is reused, and an empty first message adds no separator.
TEST(PolicyResponseSetActionResult, StatusRulesAndMessages) {
  const struct {
    const char* label;
    std::string first_status;  // status text already stored ("" = none)
    std::string first_message;
    ActionStatus second;
    std::string second_message;
    std::string want_status;
    std::string want_message;
  } kCases[] = {
      {"lower never replaces higher", "failure", "broken", Response::kActionWarning, "meh",
       "failure", "broken"},
      {"success refines success", "success", "old", Response::kActionSuccess, "new", "success",
       "new"},
      {"higher replaces lower", "warning", "old", Response::kActionFailure, "bad", "failure",
       "bad"},
      {"two failures join", "failure", "first", Response::kActionFailure, "second", "failure",
       "first. second"},
      {"full stop not doubled", "failure", "first.", Response::kActionFailure, "second", "failure",
       "first. second"},
      {"empty earlier message", "failure", "", Response::kActionFailure, "second", "failure",
       "second"},
      {"invalid stored status is overwritten", "bogus", "old", Response::kActionSuccess, "ok",
       "success", "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    PolicyResponse response;
    // The earlier entry is built by hand because SetActionResult takes an enum and could not plant
    // a text such as "bogus".
    Quorvel::QuorvelMap stored;
    ASSERT_EQ(stored.SetString("message", c.first_message), kStatusSuccess);
    ASSERT_EQ(stored.SetString("status", c.first_status), kStatusSuccess);
    ASSERT_EQ(stored.SetString("name", "configure_malware"), kStatusSuccess);
    ASSERT_EQ(response.AppendMap("actions", stored), kStatusSuccess);
    // Started after the entry is planted, so only the single call under test can add to the
    // counts.
    tktest::LogCapture log(kLogInfo);
    Response::SetActionResult(response, Response::kConfigureMalware, c.second_message, c.second);
    const auto actions = Actions(response);
    // One entry means the stored one was updated in place and no second one was appended. It is an
    // ASSERT because index 0 is read next.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].status, c.want_status);
    EXPECT_EQ(actions[0].message, c.want_message);
    // The outcome line is written whether or not the entry changed.
    EXPECT_EQ(log.Count(kLogInfo, "Policy action configure_malware: " +
                                      Response::ActionStatusToString(c.second) + " - " +
                                      c.second_message),
              1u);
    // The expected count hangs on the label text: only the first case is refused for a higher
    // stored status. Renaming that label without changing this comparison would break the case.
    EXPECT_EQ(log.Count(kLogInfo, "already set to higher status"),
              std::string(c.label) == "lower never replaces higher" ? 1u : 0u);
  }
}

TEST(PolicyResponseSetActionResult, AppendsNewEntriesAndUpdatesEveryDuplicate) {
  PolicyResponse response;
  Response::SetActionResult(response, Response::kWorkflow, "w", Response::kActionSuccess);
  Response::SetActionResult(response, Response::kLoadConfig, "l", Response::kActionWarning);
  auto actions = Actions(response);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].name, "workflow");
  EXPECT_EQ(actions[1].name, "load_config");
  // Both results share the one top-level key "actions", so the document has a single entry
  // although two actions are recorded.
  EXPECT_EQ(response.Entries().size(), 1u);

  // A second entry of the same name (as a merged working map may hold) is
  // updated too.
  Quorvel::QuorvelMap duplicate;
  ASSERT_EQ(duplicate.SetString("name", "workflow"), kStatusSuccess);
  ASSERT_EQ(duplicate.SetString("status", "success"), kStatusSuccess);
  ASSERT_EQ(response.AppendMap("actions", duplicate), kStatusSuccess);
  // Entries 0 and 2 are both named "workflow" and hold "success", so one failure has to raise
  // both, while "load_config" at index 1 lies between them.
  Response::SetActionResult(response, Response::kWorkflow, "bad", Response::kActionFailure);
  actions = Actions(response);
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].status, "failure");
  EXPECT_EQ(actions[2].status, "failure");
  EXPECT_EQ(Response::GetActionStatus(response, Response::kWorkflow), "failure");
  // An action that was never recorded reads as an empty text, not as "unknown".
  EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureAlerts), "");

  // "actions" of another kind is neither read nor replaced.
  PolicyResponse odd;
  // With a string stored under "actions", the call below has no vector to append to; the text must
  // survive and the action must stay unrecorded.
  ASSERT_EQ(odd.SetString("actions", "text"), kStatusSuccess);
  Response::SetActionResult(odd, Response::kWorkflow, "w", Response::kActionSuccess);
  std::string text;
  EXPECT_EQ(odd.GetString("actions", text), kStatusSuccess);
  EXPECT_EQ(text, "text");
  EXPECT_EQ(Response::GetActionStatus(odd, Response::kWorkflow), "");
}

// Pins the boundary between warning and failure at -10000, inclusive: -10000 and -10001 become
// warnings, while -9999 is a failure. kStatusNotSupported has its own result, "unsupported".
TEST(PolicyResponseSetActionResult, FromStatusMapping) {
  const struct {
    NimboStatus status;
    std::string want;
  } kCases[] = {
      {kStatusSuccess, "success"},
      {static_cast<NimboStatus>(-10001), "warning"},
      {static_cast<NimboStatus>(-10000), "warning"},
      {static_cast<NimboStatus>(-9999), "failure"},
      {kStatusNotSupported, "unsupported"},
      {kStatusInvalidParameter, "failure"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    PolicyResponse response;
    Response::SetActionResultFromStatus(response, Response::kConfigureOutput, "m", c.status);
    EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureOutput), c.want);
  }
}

TEST(PolicyResponseFinalize, AllSuccessAndIdentity) {
  PolicyResponse working;
  AnswerAll(working, Response::kActionSuccess);
  // A key that finalization does not produce itself, used to show that other content of the
  // working map is carried into the response.
  ASSERT_EQ(working.SetString("extra", "kept"), kStatusSuccess);
  PolicyResponse response;
  // Starts as unknown so that the success expected below can only come from the call.
  ActionStatus overall = Response::kActionUnknown;
  EXPECT_EQ(
      Response::FinalizePolicyResponse(response, overall, "Policy A", "id-1", "7", "42", working),
      kStatusSuccess);
  EXPECT_EQ(overall, Response::kActionSuccess);
  std::string text;
  // The two version arguments are easy to swap: "7", passed first, ends up in
  // "endpoint_policy_version", and "42", passed second, in "version".
  const struct {
    const char* key;
    const char* want;
  } kFields[] = {{"name", "Policy A"},  {"id", "id-1"},
                 {"version", "42"},     {"endpoint_policy_version", "7"},
                 {"status", "success"}, {"extra", "kept"}};
  for (const auto& f : kFields) {
    ASSERT_EQ(response.GetString(f.key, text), kStatusSuccess) << f.key;
    EXPECT_EQ(text, f.want) << f.key;
  }
  // The working map is not changed by finalization.
  EXPECT_FALSE(working.HasKey("response"));

  const std::vector<std::string> malware = Concerned(response, "configurations", "malware");
  // The vectors are compared element by element, so the order of the concerned actions is checked
  // as well as their names.
  const std::vector<std::string> want_malware = {"agent_connectivity",
                                                 "load_config",
                                                 "workflow",
                                                 "download_global_artifacts",
                                                 "download_user_artifacts",
                                                 "configure_malware",
                                                 "detect_process_events",
                                                 "detect_file_write_events",
                                                 "configure_user_notification",
                                                 "configure_kernel",
                                                 "connect_kernel",
                                                 "configure_alerts",
                                                 "configure_dev_drives_hardening",
                                                 "detect_file_open_events",
                                                 "detect_sync_image_load_events",
                                                 "detect_sync_driver_load_events",
                                                 "configure_rollback"};
  EXPECT_EQ(malware, want_malware);
  const auto behaviour = Concerned(response, "diagnostic", "behavior_protection");
  // Must stop the test on a mismatch, since index 35, the last of 36, is read below. The three
  // positions checked pin the order without listing the whole vector.
  ASSERT_EQ(behaviour.size(), 36u);
  EXPECT_EQ(behaviour[27], "configure_diagnostic_malicious_behavior");
  EXPECT_EQ(behaviour[28], "configure_amsi_api_events");
  EXPECT_EQ(behaviour[35], "configure_attack_surface_api_events");
  // 13 production and 4 diagnostic configurations, all successful.
  Quorvel::QuorvelMap group;
  ASSERT_EQ(response.GetMapByPath("response.configurations", group), kStatusSuccess);
  EXPECT_EQ(group.Size(), 13u);
  ASSERT_EQ(response.GetMapByPath("response.diagnostic", group), kStatusSuccess);
  EXPECT_EQ(group.Size(), 4u);
}

// Each case starts with all actions successful and changes one. The same unsupported status has
// different effects: for a required action it shows in the configuration, for an optional one the
// configuration stays successful, and in both cases the overall status remains success. An
// optional failure still counts, whereas a diagnostic failure stays within its diagnostic entry.
TEST(PolicyResponseFinalize, StatusesOfConfigurationsAndOverall) {
  const struct {
    const char* label;
    Action action;
    ActionStatus status;
    std::string want_overall;  // document "status"
    ActionStatus want_out;     // overall handed back
    const char* group;
    const char* configuration;
    std::string want_configuration;
  } kCases[] = {
      {"production warning", Response::kConfigureMalware, Response::kActionWarning, "warning",
       Response::kActionWarning, "configurations", "malware", "warning"},
      {"diagnostic failure only changes its diagnostic entry",
       Response::kConfigureDiagnosticMalware, Response::kActionFailure, "success",
       Response::kActionSuccess, "diagnostic", "malware", "failure"},
      {"required unsupported: entry unsupported, overall success",
       Response::kConfigureResponseActions, Response::kActionUnsupported, "success",
       Response::kActionSuccess, "configurations", "response_actions", "unsupported"},
      {"optional unsupported leaves the configuration successful",
       Response::kConfigureAmsiApiEvents, Response::kActionUnsupported, "success",
       Response::kActionSuccess, "configurations", "events", "success"},
      {"optional failure counts", Response::kConfigureAmsiApiEvents, Response::kActionFailure,
       "failure", Response::kActionFailure, "configurations", "events", "failure"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    PolicyResponse working;
    AnswerAll(working, Response::kActionSuccess);
    // Replaces the "success" already stored for this action, which works because each status in
    // the table outranks success.
    Response::SetActionResult(working, c.action, "x", c.status);
    PolicyResponse response;
    ActionStatus overall = Response::kActionUnknown;
    EXPECT_EQ(Response::FinalizePolicyResponse(response, overall, "n", "i", "1", "2", working),
              kStatusSuccess);
    // The status handed back and the "status" text in the document are separate results, so both
    // are checked; the tests further down show cases where they differ.
    EXPECT_EQ(overall, c.want_out);
    std::string status;
    ASSERT_EQ(response.GetString("status", status), kStatusSuccess);
    EXPECT_EQ(status, c.want_overall);
    EXPECT_EQ(ConfigStatus(response, c.group, c.configuration), c.want_configuration);
  }
}

TEST(PolicyResponseFinalize, MissingActionsAreWarnedAndReportedAsFailure) {
  PolicyResponse working;
  for (int32_t a = 0; a < Response::kActionCount; ++a) {
    // Leaves exactly one action without an entry, so the finalization has to fill it in.
    if (a == Response::kConfigureYaraRuleLoading) continue;
    Response::SetActionResult(working, static_cast<Action>(a), "done", Response::kActionSuccess);
  }
  PolicyResponse response;
  ActionStatus overall = Response::kActionUnknown;
  // A missing action gives three different results: an error as the return value, kActionFailure
  // as the overall status, and only "warning" in the document. The document is still written, so
  // its contents can be checked after the error.
  EXPECT_EQ(Response::FinalizePolicyResponse(response, overall, "n", "i", "1", "2", working),
            kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(overall, Response::kActionFailure);
  std::string status;
  ASSERT_EQ(response.GetString("status", status), kStatusSuccess);
  EXPECT_EQ(status, "warning");  // yara loading is required by production memory protection
  // Without this flag the test would also pass if the loop never met the entry that finalization
  // has to add.
  bool seen = false;
  for (const auto& e : Actions(response)) {
    if (e.name != "configure_yara_rule_loading") continue;
    seen = true;
    EXPECT_EQ(e.status, "warning");
    EXPECT_EQ(e.message, "No action taken");
  }
  EXPECT_TRUE(seen);
}

TEST(PolicyResponseFinalize, InvalidStatusTextMakesConfigurationFail) {
  PolicyResponse working;
  AnswerAll(working, Response::kActionSuccess);
  // A stored status text that is none of the four.
  Quorvel::QuorvelMap element;
  // Uses the action's value as an index, which holds because AnswerAll filled an empty vector in
  // enum order.
  ASSERT_EQ(working.GetMapAt("actions", Response::kConfigureLogging, element), kStatusSuccess);
  // There is no write back: `element` refers to the entry inside `working`, so this changes the
  // stored status, as the failure expected below confirms.
  ASSERT_EQ(element.SetString("status", "fine"), kStatusSuccess);
  PolicyResponse response;
  ActionStatus overall = Response::kActionUnknown;
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(Response::FinalizePolicyResponse(response, overall, "n", "i", "1", "2", working),
            kStatusSuccess);
  // "fine" parses to no known status and is treated like a missing one, so the configuration that
  // needs it fails. The call itself still returns kStatusSuccess, because an entry for the action
  // does exist.
  EXPECT_EQ(ConfigStatus(response, "configurations", "logging"), "failure");
  EXPECT_EQ(overall, Response::kActionFailure);
  EXPECT_EQ(log.Count(kLogError,
                      "Setting logging to failure because of missing "
                      "configure_logging status"),
            1u);
}

TEST(PolicyResponseFinalize, WrongKindUnderResponseSkipsOnlyThatConfiguration) {
  PolicyResponse working;
  AnswerAll(working, Response::kActionSuccess);
  PolicyResponse response;
  Quorvel::QuorvelMap body;
  // Puts a string where the diagnostic configurations need a map. Finalization works on the
  // existing "response" content and does not start afresh, so it meets this value.
  ASSERT_EQ(body.SetString("diagnostic", "not a map"), kStatusSuccess);
  ASSERT_EQ(response.SetMap("response", body), kStatusSuccess);
  ActionStatus overall = Response::kActionUnknown;
  // Actions listed only by diagnostic configurations end up unmapped.
  EXPECT_EQ(Response::FinalizePolicyResponse(response, overall, "n", "i", "1", "2", working),
            kStatusUnexpectedFailure);
  // The overall status reports the failed mapping, while the production configurations were still
  // written and the document's own "status" stays "success".
  EXPECT_EQ(overall, Response::kActionFailure);
  EXPECT_EQ(ConfigStatus(response, "configurations", "malware"), "success");
  std::string status;
  ASSERT_EQ(response.GetString("status", status), kStatusSuccess);
  EXPECT_EQ(status, "success");
}

// The status only moves upwards: success becomes warning, and a later success leaves the warning
// in place. An unknown status turns into failure and is the one call here that returns true. Null
// is accepted for both trailing arguments.
TEST(PolicyResponseFinalize, RaiseStatusRules) {
  ActionStatus current = Response::kActionSuccess;
  EXPECT_FALSE(Response::RaiseStatus(current, Response::kActionWarning, nullptr, nullptr));
  EXPECT_EQ(current, Response::kActionWarning);
  EXPECT_FALSE(Response::RaiseStatus(current, Response::kActionSuccess, nullptr, nullptr));
  EXPECT_EQ(current, Response::kActionWarning);
  EXPECT_TRUE(Response::RaiseStatus(current, Response::kActionUnknown, nullptr, nullptr));
  EXPECT_EQ(current, Response::kActionFailure);
}

}  // namespace
