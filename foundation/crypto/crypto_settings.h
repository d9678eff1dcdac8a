// CryptoSettings: the process-wide keys that CryptoLib's convenience
// functions use: the 256-byte RC4 artifact key (CryptoLib::DecryptArtifactRc4,
// and the artifact manager, which must decrypt what the artifact server
// encrypted with the same key) and the quarantine scramble key
// (CryptoLib::ScrambleFileForQuarantine; every build that may restore a file
// quarantined by another must use the same key). Both default to the
// built-in values, which the program keeps; tests may replace them, and
// ResetCryptoSettings puts the defaults back.
// Thread-safety: all functions may be called from any thread; readers get a
// copy taken under the settings lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/status.h"

namespace CryptoSettings {

using ArtifactKey = std::array<uint8_t, 256>;

// The built-in values (DefaultArtifactKey is a seam only tests drive: they
// compare the key in use with it).
const ArtifactKey& DefaultArtifactKey();
inline constexpr const char kDefaultQuarantineScrambleKey[] = "Tk7vQ2r";

// Copies of the current values.
ArtifactKey GetArtifactKey();
std::string GetQuarantineScrambleKey();

void SetArtifactKey(const ArtifactKey& key);
// kStatusInvalidParameter for an empty key or one above 1024 bytes (the file forms of the
// scrambling take at most 1024); the current key is kept then.
[[nodiscard]] NimboStatus SetQuarantineScrambleKey(const std::string& key);

// Both values back to the built-in ones.
void ResetCryptoSettings();

}  // namespace CryptoSettings
