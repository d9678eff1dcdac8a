#include "artifacts/artifact.h"

#include <algorithm>

#include "artifacts/artifact_identifiers.h"
#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/crypto/crypto_lib.h"
#include "platform/files/file.h"
#include "platform/hashing/platform_hash.h"
#include "platform/install_layout.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"

namespace Artifacts {
namespace {

constexpr uint64_t kMaximumDelayMs = 3600000;
constexpr uint64_t kExponentLimit = 12;

NimboStatus Sha256Hex(const uint8_t* data, size_t size, std::string& hex) {
  std::shared_ptr<HashContext> ctx = PlatformHash::Create(HashKind::Sha256);
  if (!ctx) return kStatusExternalFailure;
  constexpr size_t kChunk = 1u << 30;
  for (size_t at = 0; at < size; at += kChunk) {
    const size_t length = std::min(kChunk, size - at);
    TK_RETURN_IF_ERROR(PlatformHash::Update(*ctx, data + at, static_cast<uint32_t>(length)));
  }
  return PlatformHash::FinishAsHex(*ctx, hex);
}

bool EqualHex(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), StringLib::CharEqualsNoCase);
}

NimboStatus CheckDigest(const Buffer& bytes, const std::string& expected) {
  std::string hex;
  TK_RETURN_IF_ERROR(Sha256Hex(bytes.Data(), bytes.Size(), hex));
  return EqualHex(hex, expected) ? kStatusSuccess : kStatusHashMismatch;
}

}  // namespace

uint64_t BackoffDelayMilliseconds(uint64_t count) {
  if (count >= kExponentLimit) return kMaximumDelayMs;
  return kMaximumDelayMs >> (kExponentLimit - count);
}

bool PathExists(const WString& path) {
  return !path.empty() &&
         winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const WString& path) {
  if (path.empty()) return false;
  const winemu::DWORD attributes = winemu::GetFileAttributesW(path.c_str());
  return attributes != winemu::INVALID_FILE_ATTRIBUTES &&
         (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool SamePath(const WString& a, const WString& b) {
  auto fold = [](WString path) {
    for (char16_t& c : path) {
      if (c == u'/') c = u'\\';
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    return path;
  };
  return fold(a) == fold(b);
}

WString InstalledArtifactPath(const std::string& identifier) {
  const WString name = winemu::Utf8ToUtf16(identifier);
  switch (KindOfArtifact(identifier)) {
    case kArtifactGlobal:
      return JoinPath(JoinPath(InstallLib::StateArtifactsDirectory, u"global-artifacts"), name);
    case kArtifactUser:
      return JoinPath(JoinPath(InstallLib::CacheArtifactsDirectory, u"user-artifacts"), name);
    default:
      return WString();
  }
}

NimboStatus DecryptArtifactData(EncryptionAlgorithm encryption, const Buffer& in, Buffer& out) {
  switch (encryption) {
    case kEncryptionNone:
      out.Assign(in.Data(), in.Size());
      return kStatusSuccess;
    case kEncryptionRc4: {
      Buffer decrypted;
      decrypted.Resize(in.Size());
      if (in.Size() != 0) {
        TK_RETURN_IF_ERROR(CryptoLib::DecryptArtifactRc4(in.Data(), decrypted.Data(), in.Size()));
      }
      out = std::move(decrypted);
      return kStatusSuccess;
    }
    default:
      TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
      return kStatusUnexpectedFailure;
  }
}

WString Artifact::FilePathLocked() const {
  if (!entry_) return WString();
  return JoinPath(directory_, winemu::Utf8ToUtf16(entry_->identifier));
}

WString Artifact::GetFilePath() {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  return FilePathLocked();
}

std::shared_ptr<const ArtifactManifestEntry> Artifact::GetEntry() {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  return entry_;
}

void Artifact::SetDirectory(const WString& directory) {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
  directory_ = directory;
}

NimboStatus Artifact::Initialize(const WString& directory,
                                 std::shared_ptr<const ArtifactManifestEntry> entry,
                                 ArtifactHost* host) {
  std::string identifier = "unknown";
  NimboStatus status = kStatusSuccess;
  bool done = false;
  if (!entry || !IsDirectory(directory)) {
    status = kStatusInvalidParameter;
  } else {
    {
      Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
      directory_ = directory;
      entry_ = entry;
    }
    identifier = entry->identifier;
    const WString installed = InstalledArtifactPath(identifier);
    if (installed.empty()) {
      TK_TRACE_CLEANUP(kStatusNotFound);
      status = kStatusUnexpectedFailure;
    } else {
      const WString path = GetFilePath();
      // An equal artifact of the installed manifest.
      std::shared_ptr<Artifact> other;
      if (host != nullptr && host->GetArtifactForEntry(entry, other) == kStatusSuccess && other) {
        const WString other_path = other->GetFilePath();
        bool copied = true;
        if (!SamePath(other_path, path)) {
          (void)Vantrell::File::DeleteFile(path);
          copied = Vantrell::File::CopyFile(other_path, path, false) == kStatusSuccess;
        }
        done = copied && ValidateFile() == kStatusSuccess;
      }
      // The installed copy.
      if (!done && PathExists(installed)) {
        bool copied = true;
        if (!SamePath(installed, path)) {
          (void)Vantrell::File::DeleteFile(path);
          copied = Vantrell::File::CopyFile(installed, path, false) == kStatusSuccess;
        }
        done = copied && ValidateFile() == kStatusSuccess;
      }
      if (!done) {
        TK_LOG(kLogDebug,
               "Artifact %s does not already exist or failed validation, attempting download",
               identifier.c_str());
        status = Download(host);
        done = status == kStatusSuccess;
      }
    }
  }
  if (done) {
    TK_LOG(kLogInfo, "Artifact %s successfully initialized", identifier.c_str());
    initialized_ = true;
    return kStatusSuccess;
  }
  if (IsArtifactRequired(identifier)) {
    TK_LOG(kLogError, "Failed to initialize artifact, identifier: %s, reason: %s",
           identifier.c_str(), NimboStatusToString(status));
  } else {
    TK_LOG(kLogDebug, "Failed to initialize optional artifact, identifier: %s, reason: %s",
           identifier.c_str(), NimboStatusToString(status));
  }
  initialized_ = false;
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
  entry_.reset();
  directory_.clear();
  return status;
}

NimboStatus Artifact::ValidateFile() {
  const std::shared_ptr<const ArtifactManifestEntry> entry = GetEntry();
  if (!entry) return kStatusInvalidOrUnpermittedStateEncountered;
  Buffer bytes;
  const NimboStatus read =
      Vantrell::File::ReadWholeFile(GetFilePath(), bytes, false, entry->encodedSize);
  if (read != kStatusSuccess) {
    TK_TRACE_CLEANUP(read);
    return read;
  }
  if (bytes.Size() != entry->encodedSize) {
    TK_TRACE_CLEANUP(kStatusDataSizeIsIncorrect);
    return kStatusDataSizeIsIncorrect;
  }
  const NimboStatus digest = CheckDigest(bytes, entry->encodedSha256);
  if (digest != kStatusSuccess) TK_TRACE_CLEANUP(digest);
  return digest;
}

NimboStatus Artifact::ReadDecoded(Buffer& out) {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  if (!entry_) return kStatusInvalidOrUnpermittedStateEncountered;
  const ArtifactManifestEntry& entry = *entry_;
  Buffer encoded;
  NimboStatus status =
      Vantrell::File::ReadWholeFile(FilePathLocked(), encoded, false, entry.encodedSize);
  Buffer decrypted;
  if (status == kStatusSuccess) status = DecryptArtifactData(entry.encryption, encoded, decrypted);
  Buffer decoded;
  if (status == kStatusSuccess) {
    if (entry.compression == kCompressionNone) {
      decoded = std::move(decrypted);
    } else if (entry.compression == kCompressionZlib) {
      status = decrypted.Size() == 0
                   ? kStatusInvalidParameter
                   : CompressLib::DecompressBuffer(decrypted, entry.decodedSize, decoded);
    } else {
      status = kStatusInvalidType;
    }
  }
  if (status == kStatusSuccess && decoded.Size() != entry.decodedSize) {
    status = kStatusFailureDecompressingPayload;
  }
  if (status == kStatusSuccess) status = CheckDigest(decoded, entry.decodedSha256);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  out = std::move(decoded);
  return kStatusSuccess;
}

NimboStatus Artifact::Download(ArtifactHost* host) {
  const std::shared_ptr<const ArtifactManifestEntry> entry = GetEntry();
  if (!entry || host == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  const bool user = KindOfArtifact(entry->identifier) == kArtifactUser;
  if (user) {
    const UserArtifactBackoff backoff = host->LoadBackoff();
    const uint64_t now = winemu::GetTickCount64();
    if (backoff.retryDeadline != 0 && backoff.retryDeadline >= now) {
      TK_LOG(kLogInfo, "Aborting attempt to download user artifact because of backoff");
      return kStatusCanceled;
    }
  }
  Buffer bytes;
  NimboStatus status = kStatusSuccess;
  bool extended = false;
  bool try_next_host = true;
  while (try_next_host) {
    try_next_host = false;
    bool client_error = false;
    status = host->DownloadArtifact(entry->relativeUrl, entry->identifier, entry->encodedSize,
                                    bytes, try_next_host, client_error);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
    if (client_error && user && !extended) {
      extended = true;
      UserArtifactBackoff backoff = host->LoadBackoff();
      if (backoff.failureCount <= kExponentLimit) ++backoff.failureCount;
      const uint64_t delay = BackoffDelayMilliseconds(backoff.failureCount);
      const uint64_t now = winemu::GetTickCount64();
      backoff.retryDeadline = now + delay;
      host->StoreBackoff(backoff);
      TK_LOG(kLogInfo,
             "Will not attempt to download user artifacts for %llu more seconds due to 400-499 "
             "HTTP response",
             static_cast<unsigned long long>(delay / 1000));
    }
  }
  if (status != kStatusSuccess) return status;
  if (user) {
    UserArtifactBackoff backoff = host->LoadBackoff();
    if (backoff.retryDeadline != 0) {
      TK_LOG(kLogInfo, "Canceling maristo backoff due to successful connection");
    }
    if (backoff.retryDeadline != 0 || backoff.failureCount != 0) {
      host->StoreBackoff(UserArtifactBackoff{});
    }
  }
  status = CheckDigest(bytes, entry->encodedSha256);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  const WString path = GetFilePath();
  if (PathExists(path)) TK_RETURN_IF_ERROR(Vantrell::File::DeleteFile(path));
  return Vantrell::File::WriteWholeFile(path, bytes);
}

NimboStatus MemoryArtifact::ReadDecoded(Buffer& out) {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  if (!content_) return kStatusInvalidOrUnpermittedStateEncountered;
  out.CopyAssign(*content_);
  return kStatusSuccess;
}

NimboStatus CreateMemoryArtifact(const std::string& identifier, std::shared_ptr<Artifact>& out) {
  static constexpr char kEmptyList[] = "{\"entries\":[]}";
  auto content = std::make_shared<Buffer>(std::string_view(kEmptyList));
  std::string hex;
  TK_RETURN_IF_ERROR(Sha256Hex(content->Data(), content->Size(), hex));
  auto entry = MakeManifestEntry(identifier, "", hex, content->Size(), hex, content->Size(),
                                 kEncryptionNone, kCompressionNone);
  auto artifact = std::make_shared<MemoryArtifact>(content);
  {
    Mutex::SrwLockGuard guard(artifact->lock_, Mutex::SrwMode::kExclusive);
    artifact->entry_ = entry;
    artifact->initialized_ = true;
  }
  TK_LOG(kLogInfo, "Memory artifact %s successfully initialized", identifier.c_str());
  out = std::move(artifact);
  return kStatusSuccess;
}

}  // namespace Artifacts
