// One entry of an artifact manifest ("manifest.json" member of "artifacts"),
// the helpers on manifest files (the ETag of a download, the update age),
// and the names of the manifest directories.
// Thread-safety: entries are immutable once made and shared freely; the
// functions keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/wstring.h"

namespace Artifacts {

enum CompressionAlgorithm : uint32_t {
  kCompressionUnrecognised = 0,
  kCompressionNone = 1,
  kCompressionZlib = 2,
};

enum EncryptionAlgorithm : uint32_t {
  kEncryptionUnrecognised = 0,
  kEncryptionNone = 1,
  kEncryptionRc4 = 2,
};

// The text of the RC4 encryption in a manifest: "RC4-" and 32 lower-case
// hexadecimal digits, compared whole and byte-wise. The artifact server
// writes the same text.
inline constexpr char kRc4Identifier[] = "RC4-5f3a9c1e7b2d4a6f8e0c1b3d5a7f9e2c";

// The files of a manifest directory.
inline constexpr char16_t kManifestFile[] = u"manifest.json";
inline constexpr char16_t kSignatureFile[] = u"manifest.sig";
inline constexpr char16_t kEtagFile[] = u"manifest.etag";
inline constexpr char16_t kSnapshotFile[] = u"manifest.snapshot";
inline constexpr char16_t kAgeFile[] = u"manifest.age";
// Each manifest file is read whole up to this size.
inline constexpr uint64_t kManifestFileLimit = 20971520;

struct ArtifactManifestEntry {
  std::string identifier;
  CompressionAlgorithm compression = kCompressionUnrecognised;
  EncryptionAlgorithm encryption = kEncryptionUnrecognised;
  std::string decodedSha256;
  uint64_t decodedSize = 0;
  std::string encodedSha256;
  uint64_t encodedSize = 0;
  std::string relativeUrl;

  bool operator==(const ArtifactManifestEntry& other) const;
};

CompressionAlgorithm CompressionFromText(const std::string& text);
EncryptionAlgorithm EncryptionFromText(const std::string& text);

// The entry of `identifier` in the "artifacts" object of a manifest; empty
// when it is missing, not an object, or a member is missing or does not
// convert (a negative or fractional size). An unrecognised algorithm text
// still gives an entry (decoding it fails later).
std::shared_ptr<const ArtifactManifestEntry> ParseManifestEntry(
    const std::string& identifier, const Quorvel::QuorvelMap& artifacts);

std::shared_ptr<const ArtifactManifestEntry> MakeManifestEntry(
    const std::string& identifier, const std::string& relative_url,
    const std::string& decoded_sha256, uint64_t decoded_size, const std::string& encoded_sha256,
    uint64_t encoded_size, EncryptionAlgorithm encryption, CompressionAlgorithm compression);

// Writes the entry to the diagnostic log.
void LogManifestEntry(const ArtifactManifestEntry& entry);

// The ETag value (without quotes) of the first header line of the form
// `etag: "<value>"` followed by white space (name in any case).
// kStatusInvalidParameter for empty text, kStatusNotFound when no line holds one; `etag`
// is untouched on failure.
[[nodiscard]] NimboStatus ParseEtag(const std::string& headers, std::string& etag);

// Writes "manifest.age" in `directory`: the snapshot date, or today's UTC
// date (YYYY-MM-DD, on the system clock) for "latest". Returns the age
// text; a failed write is logged only.
std::string SaveUpdateAge(const WString& directory, const std::string& snapshot);

// Bytes with the high bit set replaced by "?".
std::string SanitizeText(std::string text);

// `directory` followed by `name` with one separator between them; empty
// when either is empty.
WString JoinPath(const WString& directory, std::u16string_view name);

}  // namespace Artifacts
