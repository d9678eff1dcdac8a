// The "hostIsolation" section reader: whether the host is to be isolated and
// which processes may still communicate, from the action configuration's
// "actions.windows.host_isolation" map. Nothing is read on a host where the
// metadata thread has not found isolation supported.

#include <algorithm>
#include <string>

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/host_isolation_support.h"
#include "policy/sections/config_sections.h"

namespace {

constexpr const char* kHostIsolationPath = "actions.windows.host_isolation";

}  // namespace

std::string PolicyConfig::HostIsolationSection::Name() const { return "hostIsolation"; }

NimboStatus PolicyConfig::HostIsolationSection::Read(const Quorvel::QuorvelMap& policy,
                                                     Quorvel::QuorvelMap& response, PolicyState&,
                                                     ArtifactMap&) {
  allowedByAdvancedPolicy = true;
  isolationSwitchA = true;
  isolationSwitchB = true;
  enabled = false;

  if (!MetadataThread::IsHostIsolationSupported()) {
    Response::SetActionResult(response, Response::kConfigureHostIsolation,
                              "Host isolation is not supported", Response::kActionUnsupported);
    return kStatusSuccess;
  }

  Quorvel::QuorvelMap isolation;
  if (policy.GetMapByPath(kHostIsolationPath, isolation) == kStatusSuccess) {
    bool value = false;
    if (isolation.GetBool("enabled", value) == kStatusSuccess) enabled = value;
    if (isolation.HasKey("allow_processes")) {
      Quorvel::QuorvelVector* list = nullptr;
      uint64_t count = 0;
      if (isolation.GetVector("allow_processes", list) == kStatusSuccess && list != nullptr) {
        (void)isolation.GetVectorSize("allow_processes", count);
      }
      std::vector<StringLib::Unicode> processes;
      for (uint64_t index = 0; index < count; ++index) {
        // Only texts name processes; a number is no process name.
        Quorvel::QuorvelAbstract* element = nullptr;
        if (list->GetAt(index, element) != kStatusSuccess || element == nullptr ||
            element->Type() != Quorvel::ValueType::String) {
          continue;
        }
        StringLib::Unicode name;
        if (isolation.GetUnicodeAt("allow_processes", index, name) == kStatusSuccess) {
          processes.push_back(std::move(name));
        }
      }
      std::sort(processes.begin(), processes.end(),
                [](const StringLib::Unicode& a, const StringLib::Unicode& b) {
                  return a.Compare(b, StringLib::Unicode::kCompareExact) < 0;
                });
      allowedProcesses = std::move(processes);
    }
  }

  Response::SetActionResult(response, Response::kConfigureHostIsolation,
                            std::string("Successfully read host isolation configuration (") +
                                (enabled ? "enabled" : "disabled") + ")",
                            Response::kActionSuccess);
  return kStatusSuccess;
}
