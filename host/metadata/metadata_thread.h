// "MetadataThread": tells the receiving side what the endpoint is and how
// the agent is doing. Every 300 seconds (or at once on a request) it
// re-reads the host facts; it sends the endpoint metadata document (kind 10)
// and the metrics document (kind 12) once a day, after a policy was
// applied, when a host fact changed (then also the last policy response
// again) and on an off-schedule request. Nothing is sent before a policy
// has been applied. The "metadata" feature starts and stops the thread.
//
// Thread-safety: Run and Pass run on "MetadataThread"; the request bytes
// and the trigger are the feature's (metadata_feature.h); the documents
// belong to the thread.
#pragma once

#include <cstdint>
#include <string>

#include "document/values/quorvel_map.h"

namespace MetadataThread {

inline constexpr uint32_t kMaxWaitSeconds = 300;

// The thread body (no context); 0 once the trigger's stop is seen.
uint32_t Run(void* context);

// What one pass did.
enum class PassResult {
  kIdle,      // nothing was due
  kNoPolicy,  // something was due, but no policy has been applied yet
  kSent,      // both documents (and maybe the policy response) were sent
};
// One pass after a wait that was not a stop: adds `wait_step` to `elapsed`,
// takes the request bytes, refreshes the host facts and sends when due.
// `reason` gets the reason of a send.
PassResult Pass(uint32_t wait_step, uint32_t& elapsed, std::string* reason = nullptr);

// The endpoint metadata document (kind 10) with the current time.
void BuildMetadataDocument(Quorvel::QuorvelMap& document);

}  // namespace MetadataThread
