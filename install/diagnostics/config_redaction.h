// The endpoint configuration as the agent shows or exports it: a copy in
// which every value under a key that names a secret (passwords, pass
// phrases, private and API keys, tokens, secrets, cookies, authorizations,
// credentials; the key read as words, in any case) reads "<REDACTED>",
// texts, numbers and booleans alike, also inside a vector under such a key.
// Public material is shown: certificates, certificate authorities and
// public keys ("ca_cert", "certificate", "public_key"), as are names that
// only contain such a word ("monkey", "routekey"). The bundle's
// "tarnvik-endpoint.yaml" and the `inspect` command use it; the policy
// manager's log line of a refused policy uses the same predicate and copy
// (PolicySecrets::RedactedJson), so there is one rule for all three.
// Thread-safety: stateless; may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "document/values/quorvel_map.h"

namespace EndpointDiagnostics {

inline constexpr char kRedactedMarker[] = "<REDACTED>";

// The one sensitivity test (PolicySecrets::IsSecretKey), applied to the
// last element of a key.
bool IsSensitiveKey(std::string_view key);

// The redacted copy of `configuration`, which is not changed; an empty map
// when the copy cannot be made (a document nested too deeply).
Quorvel::QuorvelMap EndpointConfigRedacted(const Quorvel::QuorvelMap& configuration);

// `out` := the YAML of the redacted configuration `text` (YAML or JSON), or
// empty when the text cannot be parsed or written (the failure is traced).
void RedactConfigYaml(std::string& out, const std::string& text);

}  // namespace EndpointDiagnostics
