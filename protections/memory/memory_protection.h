// The "memoryProtection" feature (plugin 13): its start, stop and
// pre-shutdown, and the configure step that turns the policy's
// memory-protection section into the memory scan's switches, requests or
// cancels the seeding of running processes, and leaves the summaries of
// "configure_memory_threat" and "configure_diagnostic_memory_threat" in the
// policy response. The thread monitor is the feature's other half: its
// start, stop and configuration run where the feature's do.
//
// Callers: the plugin table (GetSectionName, Start, Stop, PreShutdown); the
// policy manager (Configure, on its applying thread).
// Thread-safety: Start, Stop and PreShutdown run on the plugin loader's
// thread; Configure takes the scan's settings lock.
#pragma once

#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"

namespace MemoryProtection {

const char* GetSectionName();
// Registers Configure, starts the memory scan and the thread monitor. The
// first failing status, after stopping what was started.
NimboStatus Start();
void Stop();
// Removes the events subscription so that no event reaches the scan while
// the service shuts down.
void PreShutdown();
// The section callback. Always 0.
NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

struct ScanSwitches {
  bool on = false;
  bool prevent = false;
};
struct ShellcodeSwitches {
  bool on = false;
  bool prevent = false;
  bool collectSample = false;
  bool trampolineMonitoring = false;
};
std::string DescribeConfiguration(ScanSwitches scan, ShellcodeSwitches shellcode,
                                  bool enhanced_pe_parsing);

}  // namespace MemoryProtection
