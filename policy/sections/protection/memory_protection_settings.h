// Memory-threat protection as the policy configures it: the names of the two
// memory-scan signature sets and the production and diagnostic readers of
// the "memoryProtection" section. The settings are the members of
// PolicyConfig::MemoryProtectionSection (config_sections.h); the
// memory-protection feature receives a copy of the section, the memory
// scanner taking the scan switches and the thread monitor the shellcode ones.
//
// Callers: PolicyConfig::MemoryProtectionSection::Read (memory_protection_section.cc)
// runs both readers once per parse; the alerts section names the signature
// sets it must load; the scanner and the alert builders compare a match's
// rule set with them.
//
// Thread-safety: the readers run on the thread that parses the policy and
// write only the caller's section. The set names are constants.
#pragma once

#include <string_view>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"

// The signature sets of type "memory": production matches and diagnostic
// matches are told apart by these names.
inline constexpr std::string_view MemoryScanProductionRuleSet = "memoryscan-production";
inline constexpr std::string_view MemoryScanDiagnosticRuleSet = "memoryscan-diagnostic";

namespace PolicyMemoryProtection {

// Reads the production switches from the Windows policy's
// "memory_protection.mode" ("prevent", "detect", "off", "false", byte for
// byte) and the "advanced.memory_protection." keys, and the scan triggers
// (each allowed by a global key before the Windows-policy key may set it).
// Answers configure_memory_threat: success and 0, or for an unknown mode a
// failure "Invalid memory protection mode: <text>" and kStatusInvalidInput with the
// production switches and the triggers off.
NimboStatus ReadProductionConfig(PolicyConfig::MemoryProtectionSection& section,
                                 const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response);

// Reads the diagnostic switches after the production ones: a diagnostic
// feature is read only where production runs it or the Windows policy does
// not support memory protection ("memory_protection.supported" false), and
// only the text "detect" turns it on. Answers
// configure_diagnostic_memory_threat with success; always 0.
NimboStatus ReadDiagnosticConfig(PolicyConfig::MemoryProtectionSection& section,
                                 const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response);

}  // namespace PolicyMemoryProtection
