// Comms::Kafka::KafkaTopicResolver: the choice of a document's Kafka topic.
// Conditional topic rules are tried in configuration order (a document
// field equals a text, contains it, or matches a regular expression); the
// first that holds gives its topic template, otherwise the default template
// (output.kafka.topic) is used. The Kafka client resolves every new document
// at the intake and falls back to DefaultTopic when resolution fails.
//
// Thread-safety: a resolver and its rules are read-only once configured;
// DefaultTopic and Resolve take no lock and may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comms/intake/format_string.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "platform/regex/regex.h"

namespace Comms::Kafka {

// The topic every document goes to when nothing better can be chosen.
inline constexpr const char* kFallbackTopic = "tarnvik-kovagard-default-topic";

enum TopicCondition : int32_t {
  kConditionNone = 1,
  kConditionEquals = 2,
  kConditionContains = 3,
  kConditionRegexp = 4,
};

struct TopicRule {
  FormatString topic;
  TopicCondition condition = kConditionNone;
  // Dotted document path whose text is tested.
  std::string field;
  // The comparison text (equals, contains) or the pattern text (regexp).
  std::string value;
  // Compiled from `value` for kConditionRegexp.
  Regex::CompiledPattern regex;
};

class KafkaTopicResolver {
 public:
  // The default template's text when it has no placeholders; otherwise
  // (also without a default) kFallbackTopic, with a debug line.
  std::string DefaultTopic() const;

  // topic = the formatted template of the first rule that holds for
  // `document`, else the default template formatted. A rule whose field
  // cannot be read as text is skipped. kStatusAnInvalidOrCorruptedDocumentWasFound for a document
  // without members, kStatusUnexpectedFailure for a rule with condition none (or unknown) whose
  // field is present, kStatusInvalidKafkaTopic when no rule holds and there is no default, or the
  // formatter's status.
  NimboStatus Resolve(const Quorvel::QuorvelMap& document, std::string& topic) const;

  std::shared_ptr<FormatString> defaultTopic;
  std::vector<std::shared_ptr<TopicRule>> topics;
};

}  // namespace Comms::Kafka
