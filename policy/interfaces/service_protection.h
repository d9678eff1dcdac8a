// Whether the agent's own service runs as an anti-malware protected service,
// as the policy readers ask it (the firewall anti-tamper section). The answer
// belongs to the installation service, which installs its query with
// SetServiceProtectionHook at start-up; tests install their own.
//
// Until a query is installed the call fails plainly: the output is false and
// the status is kStatusInvalidOrUnpermittedStateEncountered, so callers treat the service as not
// protected.
//
// Thread-safety: the hook is an atomic pointer; any thread may call.
#pragma once

#include "core/status.h"

namespace Util {

// Sets `is_protected` (already false on entry) and answers 0, or a failure.
using ServiceProtectionHook = NimboStatus (*)(bool& is_protected);
// Installs the query (null removes it); returns the one it replaced.
ServiceProtectionHook SetServiceProtectionHook(ServiceProtectionHook hook);

// `is_protected` := false, then the installed query's answer. 0 with the
// answer; the query's failure; kStatusInvalidOrUnpermittedStateEncountered when no query is
// installed. Any non-zero status or a false answer means not protected.
NimboStatus IsServiceAntimalwareProtected(bool& is_protected);

}  // namespace Util
