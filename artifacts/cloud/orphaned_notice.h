// Audit: the notice that tells the management server, over HTTPS, that this
// endpoint has lost its local management agent for good, so that the server
// records the audit event for the agent. The management-agent link sends it
// (through the program's link host) once its connection attempts failed the
// configured number of times, and again at each later failed attempt until
// it succeeds.
//
// The request: POST "/api/maristo/agents/<agent id>/audit/unenroll" to each
// of the management server's hosts of the "cloudServices" settings in turn,
// with "Tarnvik-Api-Version: 2023-06-01", the access API key as
// "Authorization: ApiKey <key>", the policy's TLS settings (the server is
// verified as for every other management-server call), and the body
// {"reason": "orphaned", "timestamp": "<ISO-8601 UTC, .000>"}. The agent id
// comes from the policy and is percent-encoded as one path segment, so no
// id can name another path or add a query.
//
// Thread-safety: any thread; the settings are copied under the cloud
// services' settings lock, which is never held during the request.
#pragma once

#include <string>

#include "core/status.h"

namespace Audit {

inline constexpr char kUnenrollPathFormat[] = "/api/maristo/agents/%s/audit/unenroll";

// 0 when a host accepted the notice (200 or 409) or answered 401 (the key is
// refused: repeating the notice with it would not help). kStatusInvalidUrl
// without a host and kStatusInvalidOrUnpermittedStateEncountered without an
// agent id (nothing sent); kStatusTooBig when an answer passed 10 MiB;
// kStatusUnreachable once every host was tried once without success.
[[nodiscard]] NimboStatus NotifyOrphaned();

// `text` as one URL path segment: every byte outside A-Z, a-z, 0-9, "-",
// "_" and "~" as "%XX" (a "." too, so no segment is "." or "..").
std::string EncodePathSegment(const std::string& text);

}  // namespace Audit
