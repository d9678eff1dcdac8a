// Lookup of the other section readers of the same parse, for the readers
// that derive settings from sections read before them (the policy manager
// reads the sections in the reverse of the seeding order), and the "yes" /
// "no" texts of the readers' info blocks.
// Called on the policy-parsing thread with the parsed state's lock held
// exclusively, so the readers looked up are not changing.
#pragma once

#include <string>

#include "policy/policy_config.h"

namespace PolicySections {

// The reader entered under `name` when it is a T; null when the name is not
// registered, has no reader or holds another class.
template <typename T>
const T* FindReader(const PolicyConfig::PolicyState& state, const std::string& name) {
  auto found = state.sections.find(name);
  if (found == state.sections.end() || !found->second) return nullptr;
  return dynamic_cast<const T*>(found->second.get());
}

inline const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace PolicySections
