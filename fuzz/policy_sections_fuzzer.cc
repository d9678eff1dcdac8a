// Fuzz target of the policy section readers: the input is the JSON text of
// a policy document (after its signature check). A fresh parsed state reads
// it through every one of its section readers, as a policy apply does, and
// each section's settings are then taken as the feature that applies it
// takes them. A reader may refuse what it reads; it never reads outside the
// document, and every section keeps a snapshot of its settings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "document/values/quorvel_map.h"
#include "fuzz/fuzz_support.h"
#include "policy/policy_config.h"
#include "policy/section_list.h"

using tkfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Quorvel::QuorvelMap policy;
  if (policy.FromJson(std::string(reinterpret_cast<const char*>(data), size), 0) !=
      kStatusSuccess) {
    return 0;
  }
  PolicyConfig::PolicyState state;
  PolicyConfig::ArtifactMap artifacts;
  const auto& order = SectionList::CreationOrder();
  Check(state.sections.size() == order.size());
  // The readers run in the reverse of the seeding order, as a parse runs them.
  for (auto name = order.rbegin(); name != order.rend(); ++name) {
    auto found = state.sections.find(*name);
    Check(found != state.sections.end() && found->second != nullptr);
    (void)found->second->Read(policy, state.response, state, artifacts);
  }
  for (const std::string& name : order) {
    std::shared_ptr<const PolicyConfig::ConfigSection> settings;
    Check(state.GetSectionSettings(name, settings) == kStatusSuccess && settings != nullptr);
    Check(settings->Name() == name);
  }
  std::string response;
  (void)state.response.ToJson(response);
  return 0;
}
