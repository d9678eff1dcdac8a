// The diagnostic-alert admission of the intake.
#include "comms/intake/diagnostic_alert_limit.h"

#include <string>

#include "core/logging/logging.h"

namespace Comms {
namespace {

std::string TextAt(const Quorvel::QuorvelMap& map, const char* path) {
  std::string text;
  if (map.GetStringByPath(path, text) != kStatusSuccess) text.clear();
  return text;
}

}  // namespace

NimboStatus AdmitDiagnosticAlert(CommsContext& context, Quorvel::QuorvelMap& alert) {
  RateLimitResult budget;
  context.diagnosticAlertLimiter->Take(budget, 0);
  if (budget.remaining == 0) {
    TK_LOG(kLogDebug, "Got too many diagnostic alerts");
    return kStatusTooBig;
  }
  // A full budget is a new window (or none since the last refill): the
  // burst counts start again.
  if (budget.remaining == budget.capacity) {
    context.hitsPerCode.clear();
    context.hitsPerRule.clear();
  }

  const std::string code = TextAt(alert, "event.code");
  if (code.empty()) {
    TK_LOG(kLogDebug, "event.code is required in diagnostic rule");
    return kStatusUnexpectedFailure;
  }
  TK_LOG(kLogDebug, "diagnostic rule match:");
  TK_LOG(kLogDebug, "  code:       %s", code.c_str());
  const auto code_entry = context.hitsPerCode.find(code);
  const unsigned code_count =
      (code_entry == context.hitsPerCode.end() ? 0u : code_entry->second) + 1u;
  if (code_count > context.maxPerCode) {
    TK_LOG(kLogDebug, "Got too many diagnostic alerts for this code");
    return kStatusTooBig;
  }

  const std::string rule = TextAt(alert, "rule.id");
  unsigned rule_count = 0;
  if (!rule.empty()) {
    TK_LOG(kLogDebug, "  id:         %s", rule.c_str());
    const auto rule_entry = context.hitsPerRule.find(rule);
    rule_count = (rule_entry == context.hitsPerRule.end() ? 0u : rule_entry->second) + 1u;
    if (rule_count > context.maxPerRule) {
      TK_LOG(kLogDebug, "Got too many diagnostic alerts for this rule");
      return kStatusTooBig;
    }
  }

  RateLimitResult taken;
  context.diagnosticAlertLimiter->Take(taken, 1);
  if (!taken.allowed) {
    TK_LOG(kLogDebug, "Got too many diagnostic alerts");
    return kStatusTooBig;
  }

  (void)alert.SetU64ByPath("event.Ext.diagnostic_alert_rate.remaining_tokens", true,
                           taken.remaining);
  context.hitsPerCode[code] = static_cast<uint8_t>(code_count);
  (void)alert.SetU64ByPath("event.Ext.diagnostic_alert_rate.hits_code", true, code_count);
  if (rule_count != 0) {
    context.hitsPerRule[rule] = static_cast<uint8_t>(rule_count);
    (void)alert.SetU64ByPath("event.Ext.diagnostic_alert_rate.hits_rule", true, rule_count);
  }
  return kStatusSuccess;
}

}  // namespace Comms
