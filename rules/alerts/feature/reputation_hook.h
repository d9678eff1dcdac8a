// The one way alert producers (the rules engine, ransomware and memory
// protection) reach the cloud reputation lookup of their alerts: the cloud
// services install their lookup (a ReputationLookup) here when they start
// and remove it when they stop; without one a lookup answers 0 (no verdict)
// and a collection request does nothing.
// Thread-safety: the installed lookup is swapped whole under a lock and
// handed out shared, so a call under way keeps the lookup it took; any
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

// The reputation lookup as the alert producers reach it, implemented once
// by the cloud services. An implementation may be called from any thread
// at once.
class ReputationLookup {
 public:
  virtual ~ReputationLookup() = default;
  // The verdict (ReputationDecision) of an alert: a synchronous lookup gives
  // the service's, an asynchronous one 0 at once.
  virtual int32_t Lookup(uint32_t source, const std::string& rule_id,
                         const Quorvel::QuorvelMap& alert, bool diagnostic,
                         const std::vector<SampleCandidate>& candidates, bool synchronous) = 0;
  // An asynchronous lookup for sample collection only.
  virtual void RequestCollection(uint32_t source, const std::string& rule_id,
                                 const Quorvel::QuorvelMap& alert, bool diagnostic,
                                 const std::vector<SampleCandidate>& candidates) = 0;
};

// Installs the lookup in use (null removes it); returns the previous one.
std::shared_ptr<ReputationLookup> InstallReputationLookup(std::shared_ptr<ReputationLookup> lookup);

// The lookup: synchronous gives the service's verdict, asynchronous 0 at
// once. 0 without the cloud services, and 0 without asking them while the
// policy does not allow reputation lookups (its cloud feature switch): the
// one place that switch is asked, so no producer asks it again.
int32_t LookupAlertReputation(uint32_t source, const std::string& rule_id,
                              const Quorvel::QuorvelMap& alert, bool diagnostic,
                              const std::vector<SampleCandidate>& candidates, bool synchronous);
// An asynchronous lookup for sample collection only, when collection can
// happen at all.
void RequestSampleCollection(uint32_t source, const std::string& rule_id,
                             const Quorvel::QuorvelMap& alert, bool diagnostic,
                             const std::vector<SampleCandidate>& candidates);

}  // namespace Alerts
