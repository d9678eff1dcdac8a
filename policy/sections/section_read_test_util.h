// Helpers for the tests of single section readers: run a section's Read on
// a policy given as JSON with the log captured, and look at the entries the
// reader recorded in the policy response. Test-only; confined to the test's
// thread (the log capture is process-wide: one at a time).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_config.h"
#include "policy/sections/section_test_util.h"  // PolicyFromJson

namespace tktest {

// A policy JSON built from dotted keys and raw JSON values, so a table row
// can name its keys as the readers do. Key shortcuts: "W:" for
// "inputs[0].policy.windows.", "G:" for "global.windows.", "D:" for
// "diagnostic.windows.", "M:" for "inputs[0].policy.meta.". A step written
// "name[0]" is a one-element list.
struct KeyValue {
  std::string key;
  std::string json;
};

namespace internal {

struct Node {
  std::string value;  // raw JSON of a leaf
  std::map<std::string, Node> children;
};

inline std::string Serialize(const Node& node) {
  if (node.children.empty()) return node.value;
  std::string out = "{";
  bool first = true;
  for (const auto& [name, child] : node.children) {
    if (!first) out += ",";
    first = false;
    const bool list = name.size() > 3 && name.compare(name.size() - 3, 3, "[0]") == 0;
    out += "\"" + (list ? name.substr(0, name.size() - 3) : name) + "\":";
    out += list ? "[" + Serialize(child) + "]" : Serialize(child);
  }
  return out + "}";
}

}  // namespace internal

inline std::string PolicyJson(const std::vector<KeyValue>& values) {
  static const std::map<std::string, std::string> kShortcuts = {
      {"W:", "inputs[0].policy.windows."},
      {"G:", "global.windows."},
      {"D:", "diagnostic.windows."},
      {"M:", "inputs[0].policy.meta."},
  };
  internal::Node root;
  for (const KeyValue& kv : values) {
    std::string key = kv.key;
    auto shortcut = kShortcuts.find(key.substr(0, 2));
    if (shortcut != kShortcuts.end()) key = shortcut->second + key.substr(2);
    internal::Node* node = &root;
    size_t start = 0;
    while (true) {
      const size_t dot = key.find('.', start);
      node = &node->children[key.substr(start, dot - start)];
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    node->value = kv.json;
  }
  return root.children.empty() ? "{}" : internal::Serialize(root);
}

// One {"name", "status", "message"} entry of response["actions"].
struct ActionEntry {
  std::string name;
  std::string status;
  std::string message;
};

inline std::vector<ActionEntry> Entries(const Quorvel::QuorvelMap& response) {
  std::vector<ActionEntry> entries;
  uint64_t count = 0;
  if (response.GetVectorSize("actions", count) != kStatusSuccess) return entries;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    ActionEntry out;
    if (response.GetMapAt("actions", i, entry) != kStatusSuccess) continue;
    (void)entry.GetString("name", out.name);
    (void)entry.GetString("status", out.status);
    (void)entry.GetString("message", out.message);
    entries.push_back(out);
  }
  return entries;
}

// "status: message" of the action's entry, or "" when the reader did not
// answer it.
inline std::string Answer(const Quorvel::QuorvelMap& response, Response::Action action) {
  const std::string name = Response::ActionToString(action);
  for (const ActionEntry& entry : Entries(response)) {
    if (entry.name == name) return entry.status + ": " + entry.message;
  }
  return "";
}

template <typename Section>
struct Outcome {
  std::unique_ptr<Section> section;
  Quorvel::QuorvelMap response;
  NimboStatus status = kStatusSuccess;
  std::vector<tktest::LogCapture::Line> lines;

  // True when some line at `level` contains `fragment`.
  bool Logged(unsigned level, const std::string& fragment) const {
    for (const auto& line : lines) {
      if (line.level == level && line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  // Every captured line, joined.
  std::string Log() const {
    std::string all;
    for (const auto& line : lines) all += line.text + "\n";
    return all;
  }
};

// A fresh section object read once, as the policy manager does per parse.
template <typename Section>
Outcome<Section> ReadSection(const std::string& json) {
  const Quorvel::QuorvelMap policy = PolicyFromJson(json);
  Outcome<Section> out;
  out.section = std::make_unique<Section>();
  PolicyConfig::PolicyState state;
  PolicyConfig::ArtifactMap artifacts;
  tktest::LogCapture capture;
  out.status = out.section->Read(policy, out.response, state, artifacts);
  out.lines = capture.lines();
  return out;
}

}  // namespace tktest
