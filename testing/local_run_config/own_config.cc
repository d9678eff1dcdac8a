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
#include "testing/local_run_rules.h"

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

bool RulesOfFileOnly(const std::string& path, std::vector<std::string>& rules, std::string& error) {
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

bool RulesOfFile(const std::string& path, std::vector<std::string>& rules, std::string& error,
                 std::vector<std::string>* files) {
  const bool read = RulesOfFileOnly(path, rules, error);
  if (files != nullptr) files->resize(rules.size(), path);
  return read;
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

// The file position of (line, column) of `query` (1-based, as the rule
// loader counts them) in the file text `file`, where the query stands as a
// plain, quoted, folded or literal scalar: its characters are followed
// through the file, a line break and the next line's indentation standing
// for the space or line break of the query between them. False when the
// query cannot be followed there (escapes, doubled quotes).
bool FilePosition(const std::string& file, const std::string& query, size_t line, size_t column,
                  size_t& file_line, size_t& file_column) {
  // The query's offset of the position.
  size_t offset = 0;
  for (size_t at = 1; at < line; ++at) {
    const size_t end = query.find('\n', offset);
    if (end == std::string::npos) return false;
    offset = end + 1;
  }
  offset += column - 1;
  if (column == 0 || offset > query.size()) return false;
  // The query's first word stands on one line of the file whatever the
  // scalar's style; each place it stands is followed until one leads on.
  const std::string head = query.substr(0, query.find_first_of(" \n"));
  if (head.empty()) return false;
  for (size_t start = file.find(head); start != std::string::npos;
       start = file.find(head, start + 1)) {
    size_t f = start;
    size_t q = 0;
    while (q < offset && f < file.size()) {
      if (file[f] == '\n' && (query[q] == ' ' || query[q] == '\n')) {
        // The next line's indentation is the scalar's, but for the spaces
        // the query itself begins its line with.
        ++f;
        ++q;
        size_t indentation = 0;
        while (f + indentation < file.size() && file[f + indentation] == ' ') ++indentation;
        size_t own = 0;
        while (q + own < query.size() && query[q + own] == ' ') ++own;
        if (indentation >= own) f += indentation - own;
      } else if (file[f] == query[q]) {
        ++f;
        ++q;
      } else {
        break;
      }
    }
    if (q != offset) continue;
    file_line = 1 + static_cast<size_t>(std::count(file.begin(), file.begin() + f, '\n'));
    const size_t line_start = file.rfind('\n', f == 0 ? 0 : f - 1);
    file_column = line_start == std::string::npos || f == 0 ? f + 1 : f - line_start;
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> PlaceRuleFaults(const std::vector<std::string>& rules,
                                         const std::vector<std::string>& files) {
  std::vector<std::string> faults;
  for (size_t i = 0; i < rules.size() && i < files.size(); ++i) {
    std::string message;
    if (CompileServedRules(LocalRunRulesArtifact({rules[i]}, false), message)) continue;
    Value rule;
    std::string name;
    std::string query;
    if (google::protobuf::util::JsonStringToMessage(rules[i], &rule).ok() &&
        rule.kind_case() == Value::kStructValue) {
      const Value* text = Field(rule.struct_value(), "query");
      if (IsText(text)) query = text->string_value();
      const Value* header = Field(rule.struct_value(), "rule");
      if (header != nullptr && header->kind_case() == Value::kStructValue) {
        const Value* named = Field(header->struct_value(), "name");
        if (IsText(named)) name = named->string_value();
      }
    }
    // "... not loaded: 'NAME': line L, column C: FAULT in `QUERY`"
    const std::string marker = "'" + name + "': line ";
    const size_t at = message.find(marker);
    size_t line = 0;
    size_t column = 0;
    int used = 0;
    std::string place;
    std::string fault = message;
    if (at != std::string::npos &&
        std::sscanf(message.c_str() + at + marker.size(), "%zu, column %zu: %n", &line, &column,
                    &used) == 2 &&
        used > 0) {
      fault = message.substr(at + marker.size() + static_cast<size_t>(used));
      const size_t quoted = fault.rfind(" in `");
      if (quoted != std::string::npos) fault.resize(quoted);
      std::ifstream in(files[i], std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      size_t file_line = 0;
      size_t file_column = 0;
      place = FilePosition(text, query, line, column, file_line, file_column)
                  ? "line " + std::to_string(file_line) + ", column " + std::to_string(file_column)
                  : "line " + std::to_string(line) + ", column " + std::to_string(column) +
                        " of its query";
    }
    faults.push_back(files[i] + ": " + (place.empty() ? "" : place + ": ") + "'" + name +
                     "': " + fault);
  }
  return faults;
}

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

bool ReadOwnRules(const std::string& path, std::vector<std::string>& rules, std::string& error,
                  std::vector<std::string>* rule_files) {
  std::error_code failure;
  if (!std::filesystem::is_directory(path, failure)) {
    return RulesOfFile(path, rules, error, rule_files);
  }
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
    if (!RulesOfFile(file, rules, error, rule_files)) return false;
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
