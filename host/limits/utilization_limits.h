// The "utilizationLimits" feature: the policy's bounds on the agent's own
// use of the machine. Every application of the section "utilizationLimits"
// sets the switch that keeps Authenticode chain building off the network,
// the working-set maximum (when a resident memory target is set) and the
// CPU rate of the one job object the agent process is in: a hard cap of
// the policy's percent of the machine, never below 20 % of min(N, 32)
// processors. The job object is created once and then only changed: a
// refused rate keeps the job (and its handle), so a later policy can still
// lift or change the cap, and the process is never put into a second job.
//
// Thread-safety: the section callback runs on the policy thread; the
// feature's lock and the job lock (taken in that order) serialise the
// applications; the Authenticode switch is an atomic read anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/status.h"
#include "policy/policy_config.h"

namespace UtilizationLimits {

const char* Name();
NimboStatus Start();
void Stop();
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// Whether certificate chains are to be built without network lookups.
bool AvoidChainNetworkLookups();
// The CPU percent of the last configuration (0 before any).
uint32_t LastRequestedCpuPercent();

}  // namespace UtilizationLimits

namespace JobRestrictions {

// min(10000, ceil(max(P x N, 20 x min(N, 32)) x 100 / N)), in 64 bits; 0
// for N = 0.
uint64_t CpuRate(uint32_t percent, uint32_t processors);
// Puts the process into its job (once) and caps the job's CPU rate.
// kStatusInvalidParameter for a percent above 100; kStatusExternalFailure when no processor is
// reported or the job cannot be made or assigned, or the rate is refused; kStatusNotSupported
// when the rate is refused as an invalid parameter.
NimboStatus ApplyCpuLimit(uint32_t percent);
// The job handle (null before the first successful creation).
void* JobHandle();
// Test seam: forgets the job (closing its handle).
void TEST_Reset();

}  // namespace JobRestrictions
