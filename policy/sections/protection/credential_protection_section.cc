// The "credentialProtection" section reader: the credential hardening switch.

#include <string>

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

std::string PolicyConfig::CredentialProtectionSection::Name() const {
  return "credentialProtection";
}

NimboStatus PolicyConfig::CredentialProtectionSection::Read(const Quorvel::QuorvelMap& policy,
                                                            Quorvel::QuorvelMap& response,
                                                            PolicyState&, ArtifactMap&) {
  bool hardening = false;
  (void)PolicyMetadata::GetWindowsBool(
      policy, response, "attack_surface_reduction.credential_hardening.enabled", hardening);
  credentialHardeningEnabled = hardening;

  Response::SetActionResult(response, Response::kConfigureCredentialHardening,
                            "Successfully read credential protection configuration",
                            Response::kActionSuccess);

  TK_LOG(kLogDebug, "Credential Protection configuration:");
  TK_LOG(kLogDebug, "   - CredentialHardening enabled? %s",
         credentialHardeningEnabled ? "yes" : "no");
  return kStatusSuccess;
}
