// CredentialHardening: asks the driver to harden the credential store's
// process (the protected list of lsa_process.h): the driver then strips the
// rights that other processes obtain on new handles to it. The policy
// switches it with "attack_surface_reduction.credential_hardening.enabled"
// of the "credentialProtection" section; the service keeps one fact,
// whether the driver hardens the list now, and changes it only through the
// driver (its protection list, command words 2 and 3 of 0x222008). A
// failure reaches the policy response under "configure_credential_hardening";
// the plugin's stop switches hardening off.
//
// Callers: the "credentialProtection" plugin (Enable, Shutdown and the
// section callback's Configure), the start-up discovery (SetProtectedPids).
// Thread-safety: every call takes the hardening lock, so two configurations
// never interleave their driver commands.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace CredentialHardening {

void SetProtectedPids(std::vector<uint32_t> pids);

// Applies the setting (`enabled` null: no settings). A failure (no settings, stopped, the driver's
// refusal) is written to `response` as the action "configure_credential_hardening" with "Failed to
// configure CredentialHardening": unsupported for kStatusNotSupported, a warning for -10000 and
// below, a failure otherwise. Always 0.
NimboStatus Configure(const bool* enabled, Quorvel::QuorvelMap& response);
// The plugin's start: the stopped flag cleared.
void Enable();
// The plugin's stop: the stopped flag set, hardening switched off (a
// failure is only logged).
void Shutdown();
// Whether the driver has been told to harden the list.
bool IsOn();

}  // namespace CredentialHardening
