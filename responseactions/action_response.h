// Action response documents: every response action the endpoint accepts
// ends with exactly one of these, which tells the management server the
// action's outcome. The document carries the action's identity, its start
// and completion times, the action's own result map ("content", whose
// "code" is "ra_" command "_success_" or "_error_" reason) and an optional
// error message, is stamped with the agent id and the action-response data
// stream and goes to the output intake.
//
// A response is never sent with an empty agent id: one whose agent id is
// still unknown after the wait is held and sent, stamped, once the id is
// known (the feature's worker threads look at every pass, and one is
// started for it when none runs).
//
// Callers: every action kind, the cancel action and the feature's threads.
// Thread-safety: any thread; the held responses are under their own lock.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace ResponseActionsCommon {

// Builds the response and hands it to the output intake (flags 0). The
// completion time is now; `content` is emptied. A response that cannot be
// built is logged ("Failed to create action response for %s, this will
// cause the action to remain pending") and not sent.
void SendActionResponse(const std::string& command, const std::string& comment,
                        const std::string& action_id, const int64_t& started_at,
                        Quorvel::QuorvelMap& content, const std::string& error_message);

// The response document into `out` (cleared first; untouched on failure).
// `content` is moved in. kStatusUnexpectedFailure when the data stream of
// action responses is incomplete; kStatusRequestedFeatureIsNotConfigured
// when the agent id is still unknown after up to 30 one-second waits on the
// feature's wake object (the document is then complete but for
// "agent"."id").
NimboStatus BuildActionResponse(Quorvel::QuorvelMap& out, Quorvel::QuorvelMap& content,
                                const std::string& action_id, int64_t started_at,
                                int64_t completed_at, std::string command, std::string comment,
                                std::string error_message);

// Sends the held responses once the agent id is known; the number sent.
size_t SendHeldResponses();
// The number of responses waiting for the agent id.
size_t HeldResponseCount();
// Tests only: how many one-second waits the agent id gets (30), and
// dropping the held responses.
void SetAgentIdAttemptsForTesting(uint32_t attempts);
void ClearHeldResponsesForTesting();

}  // namespace ResponseActionsCommon
