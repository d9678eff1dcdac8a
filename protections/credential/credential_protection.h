// The "credentialProtection" feature: the plugin that ties credential
// protection to the service. Its start registers the section callback of
// "credentialProtection" (the hardening switch) with the policy manager,
// subscribes the credential-access monitor's handler to the driver's
// handle-access reports, installs the monitor as the owner of the events
// layer's credential-access source, and enables the monitor and hardening;
// its stop withdraws the handler first (a report being handled finishes),
// then shuts the monitor down and switches hardening off. Monitoring
// itself is switched on and off by the credential-access event source, as
// the events policy asks.
//
// Callers: the plugin table (service/plugin_table.cc), after the start-up
// discovery of the protected process (lsa_process.h); the policy manager
// calls Configure. Thread-safety: Start and Stop on the service's start-up
// and shutdown thread; Configure on the policy manager's thread.
#pragma once

#include <memory>

#include "core/status.h"
#include "policy/policy_config.h"

namespace CredentialProtection {

const char* GetSectionName();  // "credentialProtection"
[[nodiscard]] NimboStatus Start();
void Stop();
// The section callback: applies the hardening switch; always 0 (failures
// reach the policy response).
NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

}  // namespace CredentialProtection
