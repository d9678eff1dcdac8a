// The modes of behaviour protection (the rules engine) and their parse from
// the policy's mode texts. The settings themselves are the members of
// PolicyConfig::RulesEngineSection (config_sections.h), filled by its reader
// (rules_engine_section.cc) and handed to the rules-engine feature, which
// loads the production and the diagnostic rules by these modes.
//
// Thread-safety: stateless.
#pragma once

#include <cstdint>
#include <string_view>

// The mode of a set of behaviour rules.
enum BehaviorProtectionMode : uint32_t {
  kBehaviorProtectionOff = 0,
  kBehaviorProtectionDetect = 1,
  kBehaviorProtectionPrevent = 2,
};

namespace PolicyRulesEngine {

// "detect" -> detect, "prevent" -> prevent, compared byte for byte; every
// other text (another case, the empty text, a boolean's text) -> off.
BehaviorProtectionMode ParseMode(std::string_view text);

}  // namespace PolicyRulesEngine
