// One artifact of one manifest: its entry and the manifest directory that
// holds its file (named by the identifier). Initialising reuses a file
// already there, an equal installed artifact or the installed copy, and
// downloads it otherwise; reading decodes it (RC4, zlib) and checks size and
// SHA-256. MemoryArtifact stands in for an optional artifact that no
// manifest carries. User-artifact downloads share one back-off after the
// management server answers 400 to 499: the n-th consecutive such answer
// refuses downloads for 3,600,000 >> (12 - n) ms, 3,600,000 ms from n = 12,
// on the system clock.
// Thread-safety: the entry and directory are guarded by the artifact's
// lock; ReadDecoded holds it shared throughout. The host's operations may
// run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "artifacts/manifest_entry.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/buffer.h"
#include "policy/interfaces/artifacts.h"
#include "winemu/base/wstring.h"

namespace Artifacts {

class Artifact;

// What an artifact asks of its manager while it initialises, and what its
// manifest asks between two attempts of a directory operation.
class ArtifactHost {
 public:
  virtual ~ArtifactHost() = default;
  // An installed artifact of the entry's kind whose entry equals `entry`.
  virtual NimboStatus GetArtifactForEntry(const std::shared_ptr<const ArtifactManifestEntry>& entry,
                                          std::shared_ptr<Artifact>& out) = 0;
  // One artifact's bytes from its server; see ArtifactManager.
  virtual NimboStatus DownloadArtifact(const std::string& relative_url,
                                       const std::string& identifier, uint64_t encoded_size,
                                       Buffer& out, bool& try_next_host, bool& client_error) = 0;
  // The shared user-artifact back-off record.
  virtual UserArtifactBackoff LoadBackoff() = 0;
  virtual void StoreBackoff(const UserArtifactBackoff& backoff) = 0;
  // The wait before the next attempt; false ends the attempts.
  virtual bool WaitBeforeRetry() = 0;
};

// The back-off delay after the n-th consecutive client error (n >= 1).
uint64_t BackoffDelayMilliseconds(uint64_t count);

// The installed location of an identifier's file: "global-artifacts" of the
// state artifacts directory or "user-artifacts" of the cache artifacts
// directory; empty for an identifier of no kind.
WString InstalledArtifactPath(const std::string& identifier);

// kStatusSuccess when the directory exists as a directory.
bool IsDirectory(const WString& path);
bool PathExists(const WString& path);
// Path equality with "/" and "\" alike and without regard to case.
bool SamePath(const WString& a, const WString& b);

[[nodiscard]] NimboStatus DecryptArtifactData(EncryptionAlgorithm encryption, const Buffer& in,
                                              Buffer& out);

class Artifact {
 public:
  Artifact() = default;
  virtual ~Artifact() = default;
  Artifact(const Artifact&) = delete;
  Artifact& operator=(const Artifact&) = delete;

  // The decoded content after its checks; `out` untouched on failure.
  [[nodiscard]] virtual NimboStatus ReadDecoded(Buffer& out);

  // `host` may be null (no reuse, no download).
  [[nodiscard]] NimboStatus Initialize(const WString& directory,
                                       std::shared_ptr<const ArtifactManifestEntry> entry,
                                       ArtifactHost* host);
  // The file exists with the entry's encoded size and SHA-256.
  [[nodiscard]] NimboStatus ValidateFile();
  [[nodiscard]] NimboStatus Download(ArtifactHost* host);

  WString GetFilePath();
  std::shared_ptr<const ArtifactManifestEntry> GetEntry();
  void SetDirectory(const WString& directory);
  bool initialized() const { return initialized_; }

 protected:
  friend NimboStatus CreateMemoryArtifact(const std::string&, std::shared_ptr<Artifact>&);
  WString FilePathLocked() const;

  std::shared_ptr<const ArtifactManifestEntry> entry_;
  WString directory_;
  bool initialized_ = false;
  Mutex::SrwLock lock_;
};

class MemoryArtifact final : public Artifact {
 public:
  explicit MemoryArtifact(std::shared_ptr<Buffer> content) : content_(std::move(content)) {}
  [[nodiscard]] NimboStatus ReadDecoded(Buffer& out) override;

 private:
  std::shared_ptr<Buffer> content_;
};

// A memory artifact holding {"entries": []}.
[[nodiscard]] NimboStatus CreateMemoryArtifact(const std::string& identifier,
                                               std::shared_ptr<Artifact>& out);

}  // namespace Artifacts
