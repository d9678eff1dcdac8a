// The "firewallAntiTamper" section reader. The firewall rules that keep the
// agent's own traffic allowed only make sense while the agent cannot be
// stopped, so the feature stays off unless the service runs anti-malware
// protected and tamper protection is pending; the policy may then turn it
// off or down to detect.

#include <string>

#include "core/logging/logging.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/service_protection.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

std::string PolicyConfig::FirewallAntiTamperSection::Name() const { return "firewallAntiTamper"; }

NimboStatus PolicyConfig::FirewallAntiTamperSection::Read(const Quorvel::QuorvelMap& policy,
                                                          Quorvel::QuorvelMap& response,
                                                          PolicyState&, ArtifactMap&) {
  enabled = false;
  preventMode = false;

  bool is_protected = false;
  // The pending mark takes its own lock for the one read.
  if (Util::IsServiceAntimalwareProtected(is_protected) == kStatusSuccess && is_protected &&
      TamperProtection::IsPending()) {
    enabled = true;
    preventMode = true;
    (void)PolicyMetadata::GetGlobalBool(policy, response, "firewall_anti_tamper", enabled, false);

    std::string mode;
    if (PolicyMetadata::GetWindowsString(policy, response, "advanced.firewall_anti_tamper", mode) ==
        kStatusSuccess) {
      // Exact texts only: anything but "prevent" or "detect" turns it off.
      if (mode == "detect") {
        preventMode = false;
      } else if (mode != "prevent") {
        enabled = false;
      }
    }
  }

  TK_LOG(kLogDebug, "Firewall Anti-Tamper configuration:");
  TK_LOG(kLogDebug, "   - enabled: %s", enabled ? "yes" : "no");
  TK_LOG(kLogDebug, "   - mode: %s", preventMode ? "prevent" : "detect");
  return kStatusSuccess;
}
