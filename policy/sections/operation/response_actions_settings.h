// Number readers of the "responseActions" section: the get-file collection
// limits, each made of a global default, a Windows-policy override and a
// global maximum, all given as positive decimal numbers. The settings are
// the members of PolicyConfig::ResponseActionsSection (config_sections.h),
// filled by its reader (response_actions_section.cc) and handed to the
// response-action feature.
//
// Thread-safety: stateless; run on the thread that parses the policy.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace PolicyResponseActions {

// Replaces `value` with the positive decimal number at the full key `key`
// (a number value and a numeric string alike; too large a number saturates
// to the type's maximum). An absent key (reported as by the typed getters)
// leaves the value. Any other text (empty, "0" or a leading zero, a sign, a
// decimal point, any non-digit) leaves the value, logs the warning
// "<key>: <text> is not a positive number, using <value>" and records it as
// a load_config warning.
void ReadPositiveU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                     const std::string& key, uint64_t& value);
void ReadPositiveU32(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                     const std::string& key, uint32_t& value);

// The get-file limit `name` ("file_count_limit", "total_bytes_limit"):
// `def`, replaced by "global.windows.response_actions.get_file.default_" +
// name, then by "inputs[0].policy.windows.advanced.response_actions.get_file."
// + name, and capped (with an info line) by `max` or the global
// "...get_file.max_" + name when present.
uint64_t ReadGetFileLimitU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             const std::string& name, uint64_t def, uint64_t max);
// The same for a 32-bit limit ("depth_limit") with the default 32 and the
// maximum 64.
uint32_t ReadGetFileLimitU32(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             const std::string& name);

}  // namespace PolicyResponseActions
