// Process-wide values of the stored-policy entry points (the members of
// PolicyConfig that apply the stored policy, re-apply it and run the
// "PolicyReloadThread" are declared in policy_config.h and defined in
// stored_policy.cc, with the "policy" plugin's Start and Stop).
//
// - Features::fqdnEnabled: "features.fqdn.enabled" of the last verified
//   stored policy; read by the network features.
// - TamperProtection pending mark: true when the last verified stored policy
//   listed uninstall token hashes; the apply clears it once the installed
//   uninstall-protection artifacts verify.
// - The reload interval override: the QA section's re-apply interval, which
//   replaces the reload thread's 300 seconds when it is non-zero (read after
//   every wake of the thread).
//
// Thread-safety: the FQDN flag and the interval are atomics; the pending
// mark has its own lock. Any thread may read or write them.
#pragma once

#include <atomic>
#include <cstdint>

namespace Features {
inline std::atomic<bool> fqdnEnabled{false};
}  // namespace Features

namespace TamperProtection {
bool IsPending();
void SetPending(bool pending);
}  // namespace TamperProtection

namespace PolicyReload {

// The reload thread's period when no override is set.
inline constexpr uint32_t kDefaultIntervalSeconds = 300;

// 0 removes the override.
void SetIntervalOverrideSeconds(uint32_t seconds);
uint32_t IntervalOverrideSeconds();

}  // namespace PolicyReload
