// InstallLib: the maker's signed switch that turns tamper protection off for
// whole agent versions or management clusters: the global artifact
// "tamper-protection-config-v1", listed in the signed "manifest.json".
// Checked installed (state\artifacts\global-artifacts\) or from a zip named
// on the command line: the manifest's signature (the policy's custom key,
// then the built-in key), its entry for the artifact, RC4 and zlib decoding,
// the decoded size and SHA-256, then the YAML document's
// `windows.disabled_versions` (regular expressions that must match the whole
// version text) and `disabled_clusters` (SHA-256 of the salted cluster id).
// Every failure denies.
// Callers: the uninstall-token check, the policy manager.
// Thread-safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "document/buffer.h"

namespace InstallLib {

// The 32 bytes put in front of the cluster id before it is hashed.
inline constexpr uint8_t kClusterIdSalt[32] = {
    0x5b, 0xe1, 0x07, 0x9c, 0x44, 0xd2, 0x3a, 0x8f, 0x01, 0x76, 0xcb, 0x2e, 0x93, 0x58, 0xf4, 0x6d,
    0xa0, 0x1f, 0x85, 0x3c, 0xe9, 0x62, 0x17, 0xbd, 0x4a, 0x0e, 0xd7, 0x71, 0x28, 0x9b, 0xc6, 0x35};

// Lower-case hexadecimal SHA-256 of the salt followed by the cluster id.
std::string SaltedClusterDigest(const std::string& cluster_id);

// True (allow) when the three buffers form a genuine, intact artifact that
// disables tamper protection for this version or this agent's cluster.
bool CheckTamperProtectionConfig(const Buffer& manifest, const Buffer& signature,
                                 const Buffer& artifact);
// The same on the installed files.
bool CheckInstalledUninstallProtection();
// The same on the zip members of those names (in any folder, exactly one
// each); false for an empty path.
bool CheckCommandLineUninstallResource(const std::string& zip_path);

}  // namespace InstallLib
