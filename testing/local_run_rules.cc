/*
 * Builds the JSON text of a ruleset artifact by joining strings, without a JSON library. The
 * built-in rules live in one fixed table whose texts are escaped as they are written out, while
 * entries handed in by a caller are pasted as they are and must already be valid JSON. The
 * reputation rule is kept out of the table and made as a separate entry, so it enters an artifact
 * when a caller passes it among its own rules.
 */
#include "testing/local_run_rules.h"

#include <iterator>

namespace tktest {
namespace {

// One built-in rule. The first four texts are plain and get escaped on output; `actions` is pasted
// unescaped, so it must be a valid JSON array, "[]" for none.
struct LocalRule {
  const char* id;
  const char* name;
  const char* description;
  const char* query;
  const char* actions;  // JSON array text
};

// Rule queries. Every term names process starts only: an end, or the
// "already running" record of the first enumeration, is no new behaviour.
const LocalRule kRules[] = {
    {kRuleTmpProgram, "Program Started from a Temporary Directory",
     "A program ran from /tmp or /dev/shm, where downloads and droppers stage their payloads.",
     R"(process where event.type == "start" and
  process.executable : ("Z:\\tmp\\*", "Z:\\dev\\shm\\*"))",
     "[]"},
    {kRuleNetworkShell, "Shell Started by a Network-Facing Program",
     "A shell whose parent is a program that serves or relays network connections: the shape "
     "of a reverse or bind shell.",
     R"(process where event.type == "start" and process.name : ("sh", "bash", "dash") and
  process.parent.name : ("socat", "nc", "ncat", "netcat", "nc.openbsd", "nc.traditional", "sshd", "telnetd"))",
     "[]"},
    {kRuleDownloadChmodExec, "Download, Permission Change and Execution from /tmp",
     "One parent downloaded a file, made it executable and ran a program from /tmp within 30 "
     "seconds.",
     R"(sequence by process.parent.entity_id with maxspan=30s
  [process where event.type == "start" and process.name : ("curl", "wget")]
  [process where event.type == "start" and process.name : "chmod"]
  [process where event.type == "start" and process.executable : "Z:\\tmp\\*"])",
     "[]"},
    {kRuleShmProgramKilled, "Program Started from Shared Memory",
     "A program ran from /dev/shm, a memory-backed directory that leaves nothing on disk; in "
     "prevent mode it is ended.",
     R"(process where event.type == "start" and process.executable : "Z:\\dev\\shm\\*")",
     R"([{"action": "kill_process", "state": 0, "field": "process.entity_id"}])"},
    {kRuleRollbackDemo, "Rollback Demonstration Marker Created",
     "A process created the marker file of the rollback demonstration; in prevent mode it is "
     "ended and the files, registry keys and processes it changed are rolled back.",
     R"(file where event.type == "creation" and file.name == "rollback-demo.done")",
     R"([{"action": "kill_process", "state": 0, "field": "process.entity_id"},)"
     R"( {"action": "rollback", "state": 0, "field": "process.entity_id"}])"},
};

// Quotes `text` as a JSON string. Quotes, backslashes and newlines are the characters it escapes,
// so the text must hold no other control character. A query's own doubled backslashes survive:
// Z:\\tmp is written as Z:\\\\tmp, and a JSON parser gives Z:\\tmp back.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// Holds the table's rules alone, without the reputation rule.
std::string LocalRunRulesArtifact() { return LocalRunRulesArtifact({}, true); }

// The extra one is the reputation rule, which is not in the table: five entries give 6, one more
// than the default artifact holds.
size_t LocalRunRuleCount() { return std::size(kRules) + 1; }

// Has the fields of a table entry plus "reputation": true, and is complete, so it can go into
// `own` unchanged.
std::string LocalRunReputationRule() {
  return R"({"rule": {"id": )" + JsonString(kRuleCloudReputation) +
         R"(, "name": "Program Started as /tmp/cloud-*, Confirmed by the Cloud", "description": )" +
         JsonString(
             "A program named cloud-* ran from /tmp; the cloud reputation service decides "
             "whether it is reported.") +
         R"(, "version": "1"}, "query": )" +
         JsonString(
             R"(process where event.type == "start" and process.executable : "Z:\\tmp\\cloud-*")") +
         R"(, "min_endpoint_version": "8.0.0", "max_endpoint_version": null, "actions": [], )"
         R"("reputation": true})";
}

// Own rules come first, then the table's. With no own rules and `built_in` false the result is
// still valid, with an empty "rules" list.
std::string LocalRunRulesArtifact(const std::vector<std::string>& own, bool built_in) {
  std::string text = R"({"manifest": {"version": "1.0.0-local"}, "rules": [)";
  bool first = true;
  // `first` is shared by both loops, so the first built-in rule gets its comma when own rules
  // precede it.
  for (const std::string& rule : own) {
    text += std::string(first ? "" : ",") + rule;
    first = false;
  }
  for (const LocalRule& rule : kRules) {
    if (!built_in) break;
    text += std::string(first ? "" : ",") + R"({"rule": {"id": )" + JsonString(rule.id) +
            R"(, "name": )" + JsonString(rule.name) + R"(, "description": )" +
            JsonString(rule.description) + R"(, "version": "1"}, "query": )" +
            JsonString(rule.query) +
            R"(, "min_endpoint_version": "8.0.0", "max_endpoint_version": null, "actions": )" +
            rule.actions + "}";
    first = false;
  }
  return text + "]}";
}

}  // namespace tktest
