#include "testing/local_run_config/own_config.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "document/buffer.h"
#include "document/yaml/yaml_lib.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_config.h"
#include "policy/policy_getters.h"
#include "policy/status/status_page.h"
#include "rules/engine/rules/engine_state.h"
#include "rules/engine/rules/ruleset_loader.h"

namespace tktest {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// Where and why the YAML reader stops in `text` ("line 2, column 7: did not
// find expected ',' or ']' while parsing a flow sequence"); empty when it
// reads the whole stream.
std::string YamlProblem(const std::string& text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return std::string();
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::string problem;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      problem = "line " + std::to_string(parser.problem_mark.line + 1) + ", column " +
                std::to_string(parser.problem_mark.column + 1) + ": " +
                (parser.problem != nullptr ? parser.problem : "not YAML");
      if (parser.context != nullptr) problem += std::string(" ") + parser.context;
      break;
    }
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return problem;
}

// The file's document as a protobuf value; false with `error` set.
bool ReadDocument(const std::string& path, Value& document, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Buffer json;
  if (YamlLib::YamlToJson(Buffer(text), json) != kStatusSuccess || json.Size() == 0) {
    const std::string problem = YamlProblem(text);
    error = path + ": is neither YAML nor JSON" + (problem.empty() ? "" : ": " + problem);
    return false;
  }
  if (!google::protobuf::util::JsonStringToMessage(std::string(json.View()), &document).ok()) {
    error = path + ": holds no document";
    return false;
  }
  return true;
}

std::string JsonOf(const google::protobuf::Message& message) {
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(message, &json);
  return json;
}

const Value* Field(const Struct& map, const char* key) {
  const auto found = map.fields().find(key);
  return found == map.fields().end() ? nullptr : &found->second;
}

bool IsText(const Value* value) {
  return value != nullptr && value->kind_case() == Value::kStringValue &&
         !value->string_value().empty();
}

// One rule in the artifact's form, its defaults filled; false with `error`.
bool CompleteRule(Value rule, const std::string& where, std::string& out, std::string& error) {
  if (rule.kind_case() != Value::kStructValue) {
    error = where + ": a rule is a map with \"rule\" and \"query\"";
    return false;
  }
  Struct& fields = *rule.mutable_struct_value();
  Value& identity = (*fields.mutable_fields())["rule"];
  if (identity.kind_case() != Value::kStructValue) identity.mutable_struct_value();
  Struct& header = *identity.mutable_struct_value();
  const Value* name = Field(header, "name");
  if (!IsText(name)) {
    error = where + ": the rule has no \"rule.name\" text";
    return false;
  }
  if (!IsText(Field(fields, "query"))) {
    error = where + ": the rule '" + name->string_value() + "' has no \"query\" text";
    return false;
  }
  auto& header_fields = *header.mutable_fields();
  if (!IsText(Field(header, "id"))) header_fields["id"].set_string_value(name->string_value());
  if (Field(header, "version") == nullptr) header_fields["version"].set_string_value("1");
  if (Field(header, "description") == nullptr) header_fields["description"].set_string_value("");
  auto& rule_fields = *fields.mutable_fields();
  if (Field(fields, "min_endpoint_version") == nullptr) {
    rule_fields["min_endpoint_version"].set_string_value("8.0.0");
  }
  if (Field(fields, "max_endpoint_version") == nullptr) {
    rule_fields["max_endpoint_version"].set_null_value(google::protobuf::NULL_VALUE);
  }
  if (Field(fields, "actions") == nullptr) rule_fields["actions"].mutable_list_value();
  out = JsonOf(rule);
  return true;
}

bool RulesOfFile(const std::string& path, std::vector<std::string>& rules, std::string& error) {
  Value document;
  if (!ReadDocument(path, document, error)) return false;
  // A whole artifact: its rules.
  if (document.kind_case() == Value::kStructValue) {
    const Value* listed = Field(document.struct_value(), "rules");
    if (listed != nullptr && listed->kind_case() == Value::kListValue) {
      Value copy = *listed;
      document = std::move(copy);
    }
  }
  if (document.kind_case() != Value::kListValue) {
    std::string rule;
    if (!CompleteRule(document, path, rule, error)) return false;
    rules.push_back(std::move(rule));
    return true;
  }
  for (int i = 0; i < document.list_value().values_size(); ++i) {
    std::string rule;
    if (!CompleteRule(document.list_value().values(i),
                      path + " (rule " + std::to_string(i + 1) + ")", rule, error)) {
      return false;
    }
    rules.push_back(std::move(rule));
  }
  return true;
}

// The policy document the endpoint's link builds of an expected state: the
// input unit's "queue", "maristo" and "policy.revision" lifted to the top,
// the rest as its one input, and the output unit as "output".
std::string PolicyDocumentJson(const proto::CheckinExpected& expected) {
  if (expected.units_size() < 2) return std::string();
  Struct input = expected.units(0).config().source();
  Struct document;
  auto& top = *document.mutable_fields();
  auto& fields = *input.mutable_fields();
  for (const char* lifted : {"queue", "maristo"}) {
    const auto found = fields.find(lifted);
    if (found == fields.end() || found->second.kind_case() != Value::kStructValue) continue;
    top[lifted] = found->second;
    fields.erase(found);
  }
  const auto policy = fields.find("policy");
  if (policy != fields.end() && policy->second.kind_case() == Value::kStructValue) {
    auto& policy_fields = *policy->second.mutable_struct_value()->mutable_fields();
    const auto revision = policy_fields.find("revision");
    if (revision != policy_fields.end()) {
      const Value& value = revision->second;
      top["revision"].set_string_value(
          value.kind_case() == Value::kNumberValue
              ? std::to_string(static_cast<long long>(value.number_value()))
              : value.string_value());
      policy_fields.erase(revision);
    }
  }
  *top["inputs"].mutable_list_value()->add_values()->mutable_struct_value() = input;
  const proto::UnitExpected& output = expected.units(1);
  *(*top["output"].mutable_struct_value()->mutable_fields())[output.config().type()]
       .mutable_struct_value() = output.config().source();
  return JsonOf(document);
}

// What the endpoint's policy reading answers for the policy of an expected
// state: its load_config warnings and the Windows keys it reads nowhere,
// each as the endpoint says it.
std::set<std::string> PolicyFindings(const proto::CheckinExpected& expected) {
  Quorvel::QuorvelMap policy;
  if (policy.FromJson(PolicyDocumentJson(expected), 0) != kStatusSuccess) {
    return {"the policy does not parse"};
  }
  PolicyConfig config;
  PolicyConfig::PolicyState& state = config.state();
  state.Reset();
  PolicyMetadata::KeyReads reads;
  (void)config.ParsePolicy(state, policy);
  PolicyConfig::ArtifactMap artifacts;
  (void)config.ReadSections(state, artifacts);
  std::set<std::string> findings;
  std::string status;
  std::string message;
  if (UX::GetActionOutcome(state.response, Response::ActionToString(Response::kLoadConfig), status,
                           message) == kStatusSuccess &&
      status == "warning") {
    for (size_t start = 0; start < message.size();) {
      const size_t end = message.find("; ", start);
      findings.insert(message.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
  }
  for (const std::string& key : PolicyMetadata::UnreadWindowsKeys(policy, reads.keys())) {
    findings.insert("Policy key windows." + key + " not read");
  }
  return findings;
}

}  // namespace

bool CheckServedSettings(const proto::CheckinExpected& served,
                         const proto::CheckinExpected& base_served, const std::string& windows_json,
                         std::string& message) {
  const std::set<std::string> base = PolicyFindings(base_served);
  // The keys the person wrote: an unread key is theirs only among them (a
  // key of the run's own that their settings leave unused is the run's).
  std::set<std::string> written;
  Quorvel::QuorvelMap own;
  if (!windows_json.empty() &&
      own.FromJson("{\"inputs\":[{\"policy\":{\"windows\":" + windows_json + "}}]}", 0) ==
          kStatusSuccess) {
    for (const std::string& key : PolicyMetadata::UnreadWindowsKeys(own, {})) {
      written.insert("Policy key windows." + key + " not read");
    }
  }
  message.clear();
  for (const std::string& finding : PolicyFindings(served)) {
    if (base.count(finding) != 0) continue;
    if (finding.starts_with("Policy key windows.") && written.count(finding) == 0) continue;
    message += (message.empty() ? "" : "; ") + finding;
  }
  return message.empty();
}

bool ReadOwnRules(const std::string& path, std::vector<std::string>& rules, std::string& error) {
  std::error_code failure;
  if (!std::filesystem::is_directory(path, failure)) return RulesOfFile(path, rules, error);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(path, failure)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] != '.' && entry.is_regular_file(failure)) {
      files.push_back(entry.path().string());
    }
  }
  if (failure) {
    error = path + ": " + failure.message();
    return false;
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    if (!RulesOfFile(file, rules, error)) return false;
  }
  return true;
}

bool ReadOwnSettings(const std::string& path, OwnSettings& settings, std::string& error) {
  settings = OwnSettings();
  Value document;
  if (!ReadDocument(path, document, error)) return false;
  if (document.kind_case() != Value::kStructValue) {
    error = path + ": the settings are a map with \"output\" and \"windows\"";
    return false;
  }
  for (const auto& [key, value] : document.struct_value().fields()) {
    if (key == "windows") {
      if (value.kind_case() != Value::kStructValue) {
        error = path + ": \"windows\" is a map of policy keys";
        return false;
      }
      settings.windowsJson = JsonOf(value.struct_value());
    } else if (key == "output") {
      static const char* const kOutputs[] = {"file", "kafka", "lodestack", "pipewell"};
      const bool one_map =
          value.kind_case() == Value::kStructValue && value.struct_value().fields_size() == 1 &&
          value.struct_value().fields().begin()->second.kind_case() == Value::kStructValue;
      const std::string type = one_map ? value.struct_value().fields().begin()->first : "";
      if (std::find(std::begin(kOutputs), std::end(kOutputs), type) == std::end(kOutputs)) {
        error = path +
                ": \"output\" is one map named file, kafka, lodestack or pipewell, with that "
                "output's settings";
        return false;
      }
      settings.outputType = type;
      settings.outputJson = JsonOf(value.struct_value().fields().begin()->second.struct_value());
    } else {
      error = path + ": unknown key \"" + key + "\" (the settings know \"output\" and \"windows\")";
      return false;
    }
  }
  return true;
}

bool CompileServedRules(const std::string& artifact, std::string& message) {
  // The run's policy names a reputation service, without which the
  // reputation rule would not be meant for the endpoint at all (the rule
  // reader asks the process's engine state).
  RulesEngine::GetEngineState().reputationService = true;
  RulesEngine::EngineState state;
  RulesEngine::RulesetResult result;
  // The loader lowers the outcome only when a rule was left out.
  result.status = Response::kActionSuccess;
  const NimboStatus status =
      RulesEngine::LoadRuleset(state, Buffer(artifact), RulesEngine::Production, 1, result);
  message = result.message;
  return status == kStatusSuccess && result.status == Response::kActionSuccess;
}

}  // namespace tktest
