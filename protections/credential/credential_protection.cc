// The "credentialProtection" plugin.
#include "protections/credential/credential_protection.h"

#include "core/logging/logging.h"
#include "events/plugin/source_facts.h"
#include "policy/sections/config_sections.h"
#include "protections/credential/credential_access.h"
#include "protections/credential/credential_hardening.h"

namespace CredentialProtection {

const char* GetSectionName() { return "credentialProtection"; }

NimboStatus Start() {
  const NimboStatus registered =
      PolicyConfig::GetInstance().KeepConfigCallback(GetSectionName(), &Configure);
  if (registered != kStatusSuccess) {
    Stop();
    return TK_FAIL(registered);
  }
  TK_LOG(kLogDebug, "Registering for CredentialProtection configuration updates");
  const NimboStatus subscribed = CredentialAccess::RegisterMessages();
  if (subscribed != kStatusSuccess) {
    Stop();
    return TK_FAIL(subscribed);
  }
  CredentialAccess::InstallReportingService(true);
  // Opens the windows' limits refuse are counted with the source's drops.
  Events::SetOwnRefusalCount(Events::SourceKind::kCredentialAccess,
                             &CredentialAccess::RequestsRefused);
  CredentialAccess::Enable();
  CredentialHardening::Enable();
  return kStatusSuccess;
}

void Stop() {
  // The handler goes first: a report being handled finishes before the
  // monitor is marked stopped.
  CredentialAccess::UnregisterMessages();
  CredentialAccess::Shutdown();
  CredentialHardening::Shutdown();
}

NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& /*artifacts*/, Quorvel::QuorvelMap& response) {
  const auto* section =
      dynamic_cast<const PolicyConfig::CredentialProtectionSection*>(settings.get());
  return CredentialHardening::Configure(
      section == nullptr ? nullptr : &section->credentialHardeningEnabled, response);
}

}  // namespace CredentialProtection
