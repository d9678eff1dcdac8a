// Topic resolution of the Kafka output.
#include "comms/kafka/kafka_topic_resolver.h"

#include "core/logging/logging.h"

namespace Comms::Kafka {

std::string KafkaTopicResolver::DefaultTopic() const {
  if (defaultTopic && defaultTopic->valid() && defaultTopic->parts().empty()) {
    return defaultTopic->text();
  }
  TK_LOG(kLogDebug, "Failed to resolve default topic, using fallback: %s", kFallbackTopic);
  return kFallbackTopic;
}

NimboStatus KafkaTopicResolver::Resolve(const Quorvel::QuorvelMap& document,
                                        std::string& topic) const {
  if (document.IsEmpty()) {
    TK_TRACE_CLEANUP(kStatusAnInvalidOrCorruptedDocumentWasFound);
    return kStatusAnInvalidOrCorruptedDocumentWasFound;
  }
  const FormatString* chosen = nullptr;
  std::string value;
  for (const std::shared_ptr<TopicRule>& rule : topics) {
    if (!rule || document.GetStringByPath(rule->field, value) != kStatusSuccess) continue;
    bool holds = false;
    switch (rule->condition) {
      case kConditionEquals:
        holds = value == rule->value;
        break;
      case kConditionContains:
        holds = value.find(rule->value) != std::string::npos;
        break;
      case kConditionRegexp:
        holds = rule->regex.Match(value.c_str()) == kStatusSuccess;
        break;
      default:
        TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
        return kStatusUnexpectedFailure;
    }
    if (holds) {
      chosen = &rule->topic;
      break;
    }
  }
  if (chosen == nullptr) {
    if (!defaultTopic) {
      TK_TRACE_CLEANUP(kStatusInvalidKafkaTopic);
      return kStatusInvalidKafkaTopic;
    }
    chosen = defaultTopic.get();
  }
  const NimboStatus status = chosen->Format(document, topic);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  TK_LOG(kLogTrace, "Resolved kafka topic: %s", topic.c_str());
  return kStatusSuccess;
}

}  // namespace Comms::Kafka
