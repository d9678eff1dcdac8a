// Test helpers of the artifact library: an RSA-4096 signing key made by the
// test (never a key of the product), and a manifest fixture that encodes
// artifacts (RC4, zlib, plain), lists them in a "manifest.json" text and
// signs it. Header-only; for the tests and benchmarks.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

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

namespace tktest {

class TestSigningKey {
 public:
  TestSigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 4096);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    public_pem_.assign(data, static_cast<size_t>(length));
    BIO_free(bio);
  }
  ~TestSigningKey() { EVP_PKEY_free(key_); }
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  // Two keys shared by the tests of a process (key generation is slow).
  static const TestSigningKey& First() {
    static const TestSigningKey key;
    return key;
  }
  static const TestSigningKey& Second() {
    static const TestSigningKey key;
    return key;
  }

  // PEM with line breaks, and the same key on one line.
  const std::string& PublicPem() const { return public_pem_; }
  std::string PublicPemOneLine() const {
    std::string out;
    for (char c : public_pem_) {
      if (c != '\n') out.push_back(c);
    }
    return out;
  }

  std::string Sign(const std::string& data, const EVP_MD* md = EVP_sha256(),
                   bool pss = false) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key_);
    if (pss) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    size_t length = 0;
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    std::string signature(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    signature.resize(length);
    EVP_MD_CTX_free(ctx);
    return signature;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string public_pem_;
};

inline Buffer BufferOf(const std::string& text) {
  Buffer buffer;
  buffer.Assign(text.data(), text.size());
  return buffer;
}

inline std::string StringOf(const Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

inline std::string Sha256Hex(const std::string& bytes) {
  std::shared_ptr<HashContext> ctx = PlatformHash::Create(HashKind::Sha256);
  std::string hex;
  if (!ctx) return hex;
  if (!bytes.empty())
    (void)PlatformHash::Update(*ctx, bytes.data(), static_cast<uint32_t>(bytes.size()));
  (void)PlatformHash::FinishAsHex(*ctx, hex);
  return hex;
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
  std::string text =
      "{\"manifest_version\": \"" + version + "\", \"schema_version\": \"v1\", \"artifacts\": {";
  bool first = true;
  for (auto& [identifier, artifact] : artifacts) {
    Encode(artifact);
    if (!first) text += ", ";
    first = false;
    text += "\"" + identifier + "\": {\"relative_url\": \"/artifacts/" + identifier +
            "\", \"decoded_sha256\": \"" + Sha256Hex(artifact.content) +
            "\", \"decoded_size\": " + std::to_string(artifact.content.size()) +
            ", \"encoded_sha256\": \"" + Sha256Hex(artifact.encoded) +
            "\", \"encoded_size\": " + std::to_string(artifact.encoded.size()) +
            ", \"compression_algorithm\": \"" + (artifact.zlib ? "zlib" : "none") +
            "\", \"encryption_algorithm\": \"" +
            (artifact.rc4 ? Artifacts::kRc4Identifier : "none") + "\"}";
  }
  text += "}}";
  return text;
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

// A zip archive of stored (uncompressed) entries, in the given order.
inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto u16 = [](std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& out, uint32_t v) {
    u16(out, v & 0xffff);
    u16(out, v >> 16);
  };
  std::string archive;
  std::string central;
  for (const auto& [name, data] : entries) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const uint32_t offset = static_cast<uint32_t>(archive.size());
    u32(archive, 0x04034b50);
    u16(archive, 20);
    u16(archive, 0);
    u16(archive, 0);  // stored
    u16(archive, 0);
    u16(archive, 0x21);
    u32(archive, crc);
    u32(archive, static_cast<uint32_t>(data.size()));
    u32(archive, static_cast<uint32_t>(data.size()));
    u16(archive, static_cast<uint32_t>(name.size()));
    u16(archive, 0);
    archive += name;
    archive += data;
    u32(central, 0x02014b50);
    u16(central, 20);
    u16(central, 20);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, static_cast<uint32_t>(data.size()));
    u32(central, static_cast<uint32_t>(data.size()));
    u16(central, static_cast<uint32_t>(name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, 0);
    u32(central, offset);
    central += name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(archive.size());
  archive += central;
  u32(archive, 0x06054b50);
  u16(archive, 0);
  u16(archive, 0);
  u16(archive, static_cast<uint32_t>(entries.size()));
  u16(archive, static_cast<uint32_t>(entries.size()));
  u32(archive, static_cast<uint32_t>(central.size()));
  u32(archive, central_offset);
  u16(archive, 0);
  return archive;
}

}  // namespace tktest
