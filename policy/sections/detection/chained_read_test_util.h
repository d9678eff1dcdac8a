// Test helper for the readers that derive settings from other sections of
// the same parse (events, kernel, alerts, malware): runs the named readers
// of one fresh parsed state in the order given, as the policy manager does
// (the sections consulted first), on one policy document, policy response
// and artifact map, with the log captured. Test-only; confined to the test's
// thread (the log capture is process-wide: one at a time).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/section_read_test_util.h"

namespace tktest {

struct Parse {
  PolicyConfig::PolicyState state;
  Quorvel::QuorvelMap response;
  PolicyConfig::ArtifactMap artifacts;
  std::vector<NimboStatus> statuses;
  std::string log;

  // Reads `sections` in order over the policy built from `values`.
  void Read(const std::vector<tktest::KeyValue>& values, const std::vector<std::string>& sections) {
    const Quorvel::QuorvelMap policy = tktest::PolicyFromJson(tktest::PolicyJson(values));
    tktest::LogCapture capture;
    for (const std::string& name : sections) {
      auto found = state.sections.find(name);
      ASSERT_NE(found, state.sections.end()) << name;
      statuses.push_back(found->second->Read(policy, response, state, artifacts));
    }
    for (const auto& line : capture.lines()) log += line.text + "\n";
  }

  template <typename Section>
  const Section& Get(const std::string& name) {
    const auto* section = dynamic_cast<const Section*>(state.sections.at(name).get());
    EXPECT_NE(section, nullptr) << name;
    return *section;
  }

  bool Logged(const std::string& fragment) const { return log.find(fragment) != std::string::npos; }

  // A user artifact holding the given text.
  void AddArtifact(const std::string& name, const std::string& text) {
    artifacts[name] = Buffer(text);
  }
};

}  // namespace tktest
