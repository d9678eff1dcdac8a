// The one way alert producers (the rules engine, ransomware and memory
// protection) reach the cloud reputation lookup of their alerts: the cloud
// services install their entry points here when they start and remove them
// when they stop; without them a lookup answers 0 (no verdict) and a
// collection request does nothing.
// Thread-safety: the entry points are swapped and read atomically; any
// thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/wstring.h"

namespace Alerts {

// Who raised the alert.
enum ReputationSource : uint32_t {
  kReputationRules = 0,            // a behaviour rule that requires reputation
  kReputationMaliciousFile = 1,    // malware protection
  kReputationShellcodeThread = 2,  // memory protection, shellcode in a thread
  kReputationMemorySignature = 3,  // memory protection, signature match
  kReputationRansomware = 4,
  kReputationBehavior = 5,  // a behaviour rule without that requirement
};

// The verdict: 0 none, 1 block, 2 exception.
enum ReputationDecision : int32_t {
  kReputationNone = 0,
  kReputationBlock = 1,
  kReputationException = 2,
};

// One file the alert names, offered for sample collection.
struct SampleCandidate {
  // The dotted path of the alert field that holds the file's path.
  std::string alertField;
  WString path;
  // The file's bytes when the producer holds them (may be empty).
  std::shared_ptr<Buffer> data;
};

struct ReputationHooks {
  int32_t (*lookup)(uint32_t source, const std::string& rule_id, const Quorvel::QuorvelMap& alert,
                    bool diagnostic, const std::vector<SampleCandidate>& candidates,
                    bool synchronous) = nullptr;
  void (*requestCollection)(uint32_t source, const std::string& rule_id,
                            const Quorvel::QuorvelMap& alert, bool diagnostic,
                            const std::vector<SampleCandidate>& candidates) = nullptr;
};

// Installs the entry points (empty hooks remove them).
void InstallReputationHooks(const ReputationHooks& hooks);

// The lookup: synchronous gives the service's verdict, asynchronous 0 at
// once. 0 without the cloud services.
int32_t LookupAlertReputation(uint32_t source, const std::string& rule_id,
                              const Quorvel::QuorvelMap& alert, bool diagnostic,
                              const std::vector<SampleCandidate>& candidates, bool synchronous);
// An asynchronous lookup for sample collection only, when collection can
// happen at all.
void RequestSampleCollection(uint32_t source, const std::string& rule_id,
                             const Quorvel::QuorvelMap& alert, bool diagnostic,
                             const std::vector<SampleCandidate>& candidates);

}  // namespace Alerts
