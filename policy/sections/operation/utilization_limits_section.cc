// The "utilizationLimits" section reader: the agent's own CPU limit,
// working-set target and whether certificate-chain checks may go to the
// network.

#include <cstdint>
#include <string>

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

namespace {

constexpr uint32_t kDefaultCpuLimitPercent = 100;
constexpr uint64_t kMinResidentMemoryTargetMb = 50;

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The CPU limit text as an unsigned 32-bit decimal number: leading blanks
// skipped, an optional sign, then digits up to the first other character
// (the rest is ignored). A minus sign negates modulo 2^32; a number beyond
// 32 bits saturates. `parsed` tells whether any digit was taken.
uint32_t ParseCpuLimit(const std::string& text, bool& parsed) {
  size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  parsed = false;
  uint64_t value = 0;
  bool overflow = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    parsed = true;
    if (!overflow) {
      value = value * 10 + static_cast<uint64_t>(text[at] - '0');
      if (value > UINT32_MAX) overflow = true;
    }
  }
  if (overflow) return UINT32_MAX;
  const uint32_t result = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>(0u - result) : result;
}

}  // namespace

NimboStatus PolicyConfig::UtilizationLimitsSection::Read(const Quorvel::QuorvelMap& policy,
                                                         Quorvel::QuorvelMap& response,
                                                         PolicyState&, ArtifactMap&) {
  cpuLimitPercent = kDefaultCpuLimitPercent;
  std::string text;
  if (PolicyMetadata::GetWindowsString(policy, response, "advanced.utilization_limits.cpu", text) ==
      kStatusSuccess) {
    bool parsed = false;
    const uint32_t limit = ParseCpuLimit(text, parsed);
    if (limit >= 1 && limit <= 100) {
      cpuLimitPercent = limit;
    } else if (limit == 0 && !parsed) {
      Response::SetActionResult(response, Response::kLoadConfig, "CPU limit invalid, ignoring.",
                                Response::kActionWarning);
    } else {
      Response::SetActionResult(
          response, Response::kLoadConfig,
          "CPU limit out of valid range (" + std::to_string(limit) + "%), ignoring.",
          Response::kActionWarning);
    }
  }

  avoidAuthenticodeNetworkLookups = false;
  (void)PolicyMetadata::GetWindowsBool(
      policy, response,
      "advanced.utilization_limits.avoid_authenticode_certificate_chain_network_lookups",
      avoidAuthenticodeNetworkLookups);

  residentMemoryTargetMb = 0;
  (void)PolicyMetadata::GetWindowsU64(policy, response,
                                      "advanced.utilization_limits.resident_memory_target_mb",
                                      residentMemoryTargetMb);
  if (residentMemoryTargetMb != 0 && residentMemoryTargetMb < kMinResidentMemoryTargetMb) {
    residentMemoryTargetMb = kMinResidentMemoryTargetMb;
  }

  TK_LOG(kLogInfo, "Utilization Limits config:");
  TK_LOG(kLogInfo, "    CPU: %u%%", cpuLimitPercent);
  TK_LOG(kLogInfo, "    Avoid Authenticode certificate chain network lookups: %s",
         avoidAuthenticodeNetworkLookups ? "true" : "false");
  if (residentMemoryTargetMb == 0) {
    TK_LOG(kLogInfo, "    Resident memory target MB: unrestricted");
  } else {
    TK_LOG(kLogInfo, "    Resident memory target MB: %llu",
           static_cast<unsigned long long>(residentMemoryTargetMb));
  }
  return kStatusSuccess;
}
