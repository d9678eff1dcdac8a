// InstallLib: tamper protection's settings and the uninstall-token check.
// A stored policy's signed section (verified with the policy verification
// key before anything in it is believed) carries the key that signs policies
// and actions and the SHA-256 digests of the valid uninstall tokens. An
// uninstall, a stop or an install over an installed agent is permitted when
// no digest is listed, in Safe Mode, when a signed tamper-protection
// artifact (installed, or in a zip named on the command line) disables the
// protection for this version or cluster, or when a token matches a digest.
// The token is a secret and is never logged.
// Callers: the command-line dispatcher, the service's local stop command,
// the core start-up, the policy manager. Thread-safety: no state of its
// own; every call reads the vault afresh (through the vault's lock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"

namespace InstallLib {

// From a policy document: the signing key (base64-decoded
// "agent.protection.signing_key") and the token digests of its verified
// signed section. True when the signature verified and a key was found;
// both outputs are cleared first and filled only then.
bool ReadProtectionSettings(const Quorvel::QuorvelMap& policy, std::vector<uint8_t>& signing_key,
                            std::vector<std::string>& token_hashes);
// The same from the endpoint configuration stored in the vault.
bool LoadProtectionSettings(std::vector<uint8_t>& signing_key,
                            std::vector<std::string>& token_hashes);

// The candidates of a token text: cut at ",", stopping at the first empty
// part; each part, followed by its base64-decoded form when it is valid
// base64.
std::vector<std::string> UninstallTokenCandidates(const std::string& token_text);

// True when the SHA-256 (lower-case hex) of a candidate equals a listed
// digest.
bool MatchUninstallToken(const std::string& token_text, const std::vector<std::string>& hashes);

// True when the uninstall (stop, install over) is permitted; a refusal logs
// the policy's id, name and revisions (never the token).
bool ValidateUninstallToken(const std::string& token_text, const std::string& uninstall_resource);

}  // namespace InstallLib
