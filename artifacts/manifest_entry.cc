#include "artifacts/manifest_entry.h"

#include <cctype>
#include <ctime>

#include "artifacts/artifact_identifiers.h"
#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "platform/files/file.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"

namespace Artifacts {

bool ArtifactManifestEntry::operator==(const ArtifactManifestEntry& other) const {
  return identifier == other.identifier && relativeUrl == other.relativeUrl &&
         decodedSha256 == other.decodedSha256 && decodedSize == other.decodedSize &&
         encodedSha256 == other.encodedSha256 && encodedSize == other.encodedSize &&
         compression == other.compression && encryption == other.encryption;
}

CompressionAlgorithm CompressionFromText(const std::string& text) {
  if (text == "zlib") return kCompressionZlib;
  if (text == "none") return kCompressionNone;
  return kCompressionUnrecognised;
}

EncryptionAlgorithm EncryptionFromText(const std::string& text) {
  if (text == kRc4Identifier) return kEncryptionRc4;
  if (text == "none") return kEncryptionNone;
  return kEncryptionUnrecognised;
}

std::shared_ptr<const ArtifactManifestEntry> ParseManifestEntry(
    const std::string& identifier, const Quorvel::QuorvelMap& artifacts) {
  auto entry = std::make_shared<ArtifactManifestEntry>();
  entry->identifier = identifier;
  Quorvel::QuorvelMap object;
  std::string compression;
  std::string encryption;
  NimboStatus status = artifacts.GetMap(identifier, object);
  if (status == kStatusSuccess) status = object.GetString("relative_url", entry->relativeUrl);
  if (status == kStatusSuccess) status = object.GetString("decoded_sha256", entry->decodedSha256);
  if (status == kStatusSuccess) status = object.GetU64("decoded_size", entry->decodedSize);
  if (status == kStatusSuccess) status = object.GetString("encoded_sha256", entry->encodedSha256);
  if (status == kStatusSuccess) status = object.GetU64("encoded_size", entry->encodedSize);
  if (status == kStatusSuccess) status = object.GetString("compression_algorithm", compression);
  if (status == kStatusSuccess) status = object.GetString("encryption_algorithm", encryption);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    const auto& table = KnownArtifacts();
    const auto found = table.find(identifier);
    if (found == table.end()) {
      TK_TRACE_CLEANUP(kStatusNotFound);
    } else if (found->second.required) {
      TK_LOG(kLogError, "Failed to parse manifest entry for required artifact: %s",
             identifier.c_str());
    }
    return nullptr;
  }
  entry->compression = CompressionFromText(compression);
  entry->encryption = EncryptionFromText(encryption);
  return entry;
}

std::shared_ptr<const ArtifactManifestEntry> MakeManifestEntry(
    const std::string& identifier, const std::string& relative_url,
    const std::string& decoded_sha256, uint64_t decoded_size, const std::string& encoded_sha256,
    uint64_t encoded_size, EncryptionAlgorithm encryption, CompressionAlgorithm compression) {
  auto entry = std::make_shared<ArtifactManifestEntry>();
  entry->identifier = identifier;
  entry->relativeUrl = relative_url;
  entry->decodedSha256 = decoded_sha256;
  entry->decodedSize = decoded_size;
  entry->encodedSha256 = encoded_sha256;
  entry->encodedSize = encoded_size;
  entry->encryption = encryption;
  entry->compression = compression;
  return entry;
}

void LogManifestEntry(const ArtifactManifestEntry& entry) {
  const char* compression = entry.compression == kCompressionNone   ? "none"
                            : entry.compression == kCompressionZlib ? "zlib"
                                                                    : "unknown";
  const char* encryption = entry.encryption == kEncryptionNone  ? "none"
                           : entry.encryption == kEncryptionRc4 ? kRc4Identifier
                                                                : "unknown";
  TK_LOG(kLogInfo, "    Identifier:            %s", entry.identifier.c_str());
  TK_LOG(kLogDebug, "    Relative URL:          %s", entry.relativeUrl.c_str());
  TK_LOG(kLogInfo, "    Decoded SHA256:        %s", entry.decodedSha256.c_str());
  TK_LOG(kLogDebug, "    Decoded size:          %llu",
         static_cast<unsigned long long>(entry.decodedSize));
  TK_LOG(kLogInfo, "    Encoded SHA256:        %s", entry.encodedSha256.c_str());
  TK_LOG(kLogDebug, "    Encoded size:          %llu",
         static_cast<unsigned long long>(entry.encodedSize));
  TK_LOG(kLogDebug, "    compression_algorithm: %s", compression);
  TK_LOG(kLogDebug, "    encryption_algorithm:  %s", encryption);
}

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The value of `etag:\s*"([\S+]+)"\s+` (without regard to case) searched in
// the line, unanchored: the group runs over the non-space characters after
// the opening quote and must end in a quote that white space follows.
bool MatchEtagLine(const std::string& line, std::string& value) {
  static constexpr char kName[] = "etag:";
  for (size_t start = 0; start + 5 <= line.size(); ++start) {
    size_t i = 0;
    while (i < 5 && std::tolower(static_cast<unsigned char>(line[start + i])) == kName[i]) ++i;
    if (i != 5) continue;
    size_t at = start + 5;
    while (at < line.size() && IsSpace(line[at])) ++at;
    if (at >= line.size() || line[at] != '"') continue;
    const size_t group = at + 1;
    size_t end = group;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    // The run must hold at least one character and the closing quote, and
    // white space must follow it.
    if (end >= line.size() || end < group + 2 || line[end - 1] != '"') continue;
    value = line.substr(group, end - 1 - group);
    return true;
  }
  return false;
}

}  // namespace

NimboStatus ParseEtag(const std::string& headers, std::string& etag) {
  if (headers.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  size_t begin = 0;
  while (begin < headers.size()) {
    size_t end = headers.find('\n', begin);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    std::string value;
    if (MatchEtagLine(line, value)) {
      etag = std::move(value);
      return kStatusSuccess;
    }
  }
  TK_TRACE_CLEANUP(kStatusNotFound);
  return kStatusNotFound;
}

std::string SanitizeText(std::string text) {
  for (char& c : text) c = StringLib::MaskNonAsciiByte(c);
  return text;
}

WString JoinPath(const WString& directory, std::u16string_view name) {
  if (directory.empty() || name.empty()) return WString();
  WString path = directory;
  if (path.back() != u'\\' && path.back() != u'/') path.push_back(u'\\');
  path.append(name);
  return path;
}

std::string SaveUpdateAge(const WString& directory, const std::string& snapshot) {
  std::string age = snapshot;
  if (snapshot == "latest") {
    // 100-ns units since 1601 to seconds since 1970.
    const uint64_t filetime = winemu::GetSystemTimeAsFileTime();
    const time_t seconds = static_cast<time_t>(filetime / 10000000ull - 11644473600ull);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[16];
    std::strftime(text, sizeof(text), "%Y-%m-%d", &utc);
    age = text;
    TK_LOG(kLogDebug, "Global artifacts update age %s", age.c_str());
  }
  const WString path = JoinPath(directory, kAgeFile);
  (void)Vantrell::File::DeleteFile(path);
  const NimboStatus written = Vantrell::File::WriteWholeFile(path, age.data(), age.size());
  if (written != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to save global artifacts update age %s to %s", age.c_str(),
           winemu::Utf16ToUtf8(path).c_str());
  }
  return age;
}

}  // namespace Artifacts
