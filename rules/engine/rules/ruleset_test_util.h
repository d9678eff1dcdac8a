// Test helpers of the behaviour rules: a ruleset artifact as the rules
// artifacts carry it, made of rule objects given as JSON texts. Tests only.
#pragma once

#include <string>
#include <vector>

#include "document/buffer.h"

namespace tktest {

// {"manifest": {"version": "1"}, "rules": [<rules>]} as the artifact's bytes.
inline Buffer RulesetArtifact(const std::vector<std::string>& rules) {
  std::string text = "{\"manifest\": {\"version\": \"1\"}, \"rules\": [";
  for (size_t i = 0; i < rules.size(); ++i) text += (i ? "," : "") + rules[i];
  return Buffer(text + "]}");
}

}  // namespace tktest
