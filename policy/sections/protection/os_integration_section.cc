// The "osintegration" section reader: whether the agent registers itself
// as the host's antivirus product.

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

NimboStatus PolicyConfig::OsIntegrationSection::Read(const Quorvel::QuorvelMap& policy,
                                                     Quorvel::QuorvelMap& response, PolicyState&,
                                                     ArtifactMap&) {
  antivirusRegistration = false;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "antivirus_registration.enabled",
                                       antivirusRegistration);
  Response::SetActionResult(response, Response::kConfigureAntivirusRegistration,
                            "Successfully read antivirus configuration", Response::kActionSuccess);
  TK_LOG(kLogInfo, "Antivirus registration: %s", antivirusRegistration ? "enabled" : "disabled");
  return kStatusSuccess;
}
