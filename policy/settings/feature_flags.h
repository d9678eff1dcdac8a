// Feature flags and implicit enabling: two small services of the section
// readers that switch on features no ordinary policy key controls.
//
// ProcessFeatureFlags takes the flag texts of an "advanced" flags list (the
// events, kernel and memory-protection readers read such lists) and, for
// every text whose SHA-256 digest is in the caller's table, stores the
// table's value in the switch the entry points at. Only digests are kept in
// the code, so a flag's text is known only to those who are meant to use it.
//
// Util::EnableOptionsFoundInArtifact switches on options (such as the hash
// kinds a trust list refers to) when a marker text occurs in a named
// artifact of the apply.
//
// Callers: the section readers, on the policy-parsing thread. Both functions
// keep no state; the tables and the switches belong to the caller, who
// serialises their use (the readers run under the parsed state's lock).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/status.h"
#include "policy/policy_config.h"

// One known flag: the switch it sets and the value stored there.
struct FeatureFlagTarget {
  // The caller's switch; an entry without one is ignored.
  bool* flag = nullptr;
  bool value = true;
};

// Lower-case hexadecimal SHA-256 digest (64 characters) -> its target.
using FeatureFlagTable = std::map<std::string, FeatureFlagTarget>;

// The digest under which a flag text is looked up: the lower-case hex
// SHA-256 of its bytes. 0, or the hash provider's failure (hex untouched).
[[nodiscard]] NimboStatus FeatureFlagDigest(const std::string& text, std::string& hex);

// For each flag text in order: an empty text is skipped; a text whose digest
// cannot be computed is logged at warning level ("ProcessFeatureFlags failed
// to process flag: %s") and skipped; a digest found (exactly) in the table
// stores the entry's value in its switch; any other digest is ignored
// silently. The same flag twice stores the same value twice.
void ProcessFeatureFlags(const FeatureFlagTable& table, const std::vector<std::string>& flags);

namespace Util {

// One option that a marker text in an artifact switches on.
struct ImplicitOption {
  // Searched for as plain bytes; an empty marker always matches.
  std::string marker;
  // The option's policy key, named in the log line.
  std::string optionKey;
  // The caller's switch; an entry without one is skipped.
  bool* enabled = nullptr;
};

// For each option in order: one whose switch is already true is skipped;
// the artifact is looked up once, at the first option that needs it, and
// when it is not in the map nothing more is considered; an option whose
// marker occurs in the artifact's bytes is switched on, with the info line
// "Implicitly enabling '%s' because '%s' found in artifact: %s".
void EnableOptionsFoundInArtifact(const PolicyConfig::ArtifactMap& artifacts,
                                  const std::string& artifact_name,
                                  const std::vector<ImplicitOption>& options);

}  // namespace Util
