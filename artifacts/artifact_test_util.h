// Test helpers of the artifact library: an RSA-4096 signing key made by the
// test (never a key of the product), and a manifest fixture that encodes
// artifacts (RC4, zlib, plain), lists them in a "manifest.json" text and
// signs it. Header-only; for the tests and benchmarks.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "artifacts/artifact_identifiers.h"
#include "artifacts/manifest_entry.h"
#include "document/buffer.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/crypto/crypto_lib.h"
#include "platform/hashing/platform_hash.h"
#include "testing/artifact_server.h"

namespace tktest {

// The test's signing keys (made once per test program: RSA-4096 key
// generation is slow).
class TestSigningKey {
 public:
  static const TestSigningKey& First() {
    static const TestSigningKey key;
    return key;
  }
  static const TestSigningKey& Second() {
    static const TestSigningKey key;
    return key;
  }
  // PEM with line breaks, and the same key on one line.
  const std::string& PublicPem() const { return key_.PublicPem(); }
  std::string PublicPemOneLine() const {
    std::string out;
    for (char c : key_.PublicPem()) {
      if (c != '\n') out.push_back(c);
    }
    return out;
  }
  std::string Sign(const std::string& data, bool sha1 = false, bool pss = false) const {
    return key_.Sign(data, sha1, pss);
  }

 private:
  ManifestSigningKey key_;
};

inline Buffer BufferOf(const std::string& text) {
  Buffer buffer;
  buffer.Assign(text.data(), text.size());
  return buffer;
}

inline std::string StringOf(const Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

// One artifact of a fixture: its decoded content and how it is encoded.
struct FixtureArtifact {
  std::string content;
  bool zlib = false;
  bool rc4 = false;
  std::string encoded;  // filled by Encode
};

inline void Encode(FixtureArtifact& artifact) {
  std::string bytes = artifact.content;
  if (artifact.zlib) {
    Buffer out;
    (void)CompressLib::CompressBuffer(BufferOf(bytes), out, 6);
    bytes = StringOf(out);
  }
  if (artifact.rc4 && !bytes.empty()) {
    std::string out(bytes.size(), '\0');
    (void)CryptoLib::DecryptArtifactRc4(reinterpret_cast<const uint8_t*>(bytes.data()),
                                        reinterpret_cast<uint8_t*>(out.data()), bytes.size());
    bytes = out;
  }
  artifact.encoded = bytes;
}

// The "manifest.json" text of the artifacts, each served at "/artifacts/<id>".
inline std::string ManifestText(std::map<std::string, FixtureArtifact>& artifacts,
                                const std::string& version = "1.0.0") {
  std::map<std::string, PublishedArtifact> published;
  for (auto& [identifier, artifact] : artifacts) {
    Encode(artifact);
    published[identifier] = {artifact.content, artifact.encoded, artifact.zlib ? "zlib" : "none",
                             artifact.rc4 ? Artifacts::kRc4Identifier : "none"};
  }
  return ManifestJson(published, version, "/artifacts/");
}

// Every identifier of a kind with valid content: the filter lists get an
// empty "entries" list, the rest a small document; encodings rotate
// through plain, zlib and RC4 + zlib.
inline std::map<std::string, FixtureArtifact> EveryArtifact(Artifacts::ArtifactKind kind) {
  std::vector<std::string> identifiers;
  Artifacts::GetArtifactIdentifiers(identifiers, kind);
  std::sort(identifiers.begin(), identifiers.end());
  std::map<std::string, FixtureArtifact> out;
  int n = 0;
  for (const std::string& identifier : identifiers) {
    FixtureArtifact artifact;
    artifact.content = "{\"entries\": [], \"name\": \"" + identifier + "\"}";
    artifact.zlib = (n % 3) != 0;
    artifact.rc4 = (n % 3) == 2;
    out[identifier] = artifact;
    ++n;
  }
  return out;
}

}  // namespace tktest
