// Test helpers for the section readers: a policy document from JSON, one
// Read of a fresh reader with its policy response and captured log, and the
// status and message an action got. Used only by the *_section_test.cc
// files of this folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/logging/log_capture_test_util.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"

namespace tktest {

inline Quorvel::QuorvelMap PolicyFromJson(const std::string& json) {
  Quorvel::QuorvelMap policy;
  EXPECT_EQ(policy.FromJson(json, 0), kStatusSuccess) << json;
  return policy;
}

// The status and message of the first response entry of `action`; both
// empty when the action has no entry.
struct ActionAnswer {
  std::string status;
  std::string message;
};

inline ActionAnswer AnswerOf(const Quorvel::QuorvelMap& response, Response::Action action) {
  ActionAnswer answer;
  const std::string wanted = Response::ActionToString(action);
  uint64_t count = 0;
  if (response.GetVectorSize("actions", count) != kStatusSuccess) return answer;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    std::string name;
    if (response.GetMapAt("actions", i, entry) == kStatusSuccess &&
        entry.GetString("name", name) == kStatusSuccess && name == wanted) {
      (void)entry.GetString("status", answer.status);
      (void)entry.GetString("message", answer.message);
      break;
    }
  }
  return answer;
}

// A reader after one Read, with what that Read left behind.
template <typename Section>
struct ReadOutcome {
  Section section;
  Quorvel::QuorvelMap response;
  std::string log;  // every captured line, one per line

  bool Logged(const std::string& fragment) const { return log.find(fragment) != std::string::npos; }
};

// Reads `json` with a fresh reader of `Section` (or `state`'s reader map when
// given, for readers that consult other readers).
template <typename Section>
ReadOutcome<Section> ReadWith(const std::string& json, PolicyConfig::PolicyState* state = nullptr) {
  ReadOutcome<Section> out;
  const Quorvel::QuorvelMap policy = PolicyFromJson(json);
  PolicyConfig::PolicyState local;
  PolicyConfig::ArtifactMap artifacts;
  LogCapture capture;
  EXPECT_EQ(out.section.Read(policy, out.response, state ? *state : local, artifacts),
            kStatusSuccess);
  for (const LogCapture::Line& line : capture.lines()) out.log += line.text + "\n";
  return out;
}

// {"inputs":[{"policy":{"windows": <windows> }}]} plus optional extra
// top-level members (a JSON object body such as "\"global\":{...}").
inline std::string WindowsPolicy(const std::string& windows, const std::string& extra = "") {
  std::string json = R"({"inputs":[{"policy":{"windows":)" + windows + "}}]";
  if (!extra.empty()) json += "," + extra;
  return json + "}";
}

}  // namespace tktest
