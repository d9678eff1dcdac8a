// Whether the agent's own service runs as an anti-malware protected service,
// as the policy readers ask it (the firewall anti-tamper section). The answer
// belongs to the program: its Policy::PolicyHost (policy/interfaces/
// policy_host.h) queries the service's launch protection; tests install
// their own host.
//
// Until a host is installed the call fails plainly: the output is false and
// the status is kStatusInvalidOrUnpermittedStateEncountered, so callers treat the service as not
// protected.
//
// Thread-safety: any thread may call.
#pragma once

#include "core/status.h"

namespace Util {

// `is_protected` := false, then the installed host's answer. 0 with the
// answer; the query's failure; kStatusInvalidOrUnpermittedStateEncountered when no host is
// installed. Any non-zero status or a false answer means not protected.
NimboStatus IsServiceAntimalwareProtected(bool& is_protected);

}  // namespace Util
