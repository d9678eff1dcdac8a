// Mitigations: the one-time hardening of the service's own process, early
// in the core run (after the endpoint configuration was read, before the
// cron and the plugins start). It takes the current directory out of
// the DLL search order and limits default loads to System32, switches on
// the process mitigation policies the configuration leaves on (each key of
// "inputs[0].policy.windows.advanced.mitigations.policies" is a boolean
// whose default is true), loads four system DLLs and every delay-loaded DLL
// ahead of time and, where protected processes are supported, labels its
// own token so that processes below its trust level may only query it
// (READ_CONTROL and TOKEN_QUERY). Nothing in it is fatal: failures are logged and the start
// goes on; nothing here ever switches a policy off.
// Thread-safety: runs on the core run's thread before any feature thread
// exists; no locks.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace Mitigations {

// The access that the token's trust label leaves to processes below.
inline constexpr uint32_t kTokenLabelAccessMask = 0x20008;

// Always 0; every failure is only logged.
NimboStatus HardenProcess(const Quorvel::QuorvelMap& configuration);
// The seven policies in their fixed order, each when the host is new
// enough and its key does not say false.
void ApplyMitigationPolicies(const Quorvel::QuorvelMap& configuration);
// True for a major version above 10, or major 10 with a build of at least
// 22000 or at least `build`.
bool IsWindowsBuildAtLeast(uint32_t build);
// Labels the process token with kTokenLabelAccessMask where protected
// processes light are supported; failures are traced.
void LabelProcessToken();

}  // namespace Mitigations
