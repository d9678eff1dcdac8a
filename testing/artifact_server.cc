/*
 * Builds signed manifest archives and serves them, with the artifacts they list, from a scripted
 * HTTPS server. Both publish calls render the artifact map through ManifestJson, which hashes the
 * decoded and the encoded bytes. The global one registers the artifacts, signs the JSON text,
 * packs text and signature with StoredZip and registers the archive; the user one registers
 * responders that check headers and returns its JSON unsigned. A key file that cannot be used
 * surfaces as a null pointer, a failed signature as an empty string.
 */
#include "testing/artifact_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdio>

namespace tktest {
namespace {

std::string PublicPemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free
  // releases it.
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

// 2048 bits: the tests' and the local run's keys sign as a 4096-bit one
// does, and a 4096-bit key can take tens of seconds to make on a busy
// machine (each test's sandbox makes its own).
EVP_PKEY* NewRsaKey() {
  // Stays null unless generation succeeds, which is how failure reaches the callers; the free
  // below accepts a null context.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1) {
    (void)EVP_PKEY_keygen(ctx, &key);
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// Low byte first, as zip fields require; bits above 16 are dropped. Through Put32, 0x04034b50
// becomes the bytes 50 4b 03 04.
void Put16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

}  // namespace

ManifestSigningKey::ManifestSigningKey() : ManifestSigningKey(NewRsaKey()) {}

// Takes ownership of `key`, which the destructor frees. A null key is accepted and leaves the
// public PEM empty.
ManifestSigningKey::ManifestSigningKey(EVP_PKEY* key) : key_(key) {
  if (key_ != nullptr) public_pem_ = PublicPemOf(key_);
}

ManifestSigningKey::~ManifestSigningKey() { EVP_PKEY_free(key_); }

std::unique_ptr<ManifestSigningKey> ManifestSigningKey::LoadOrCreate(const std::string& pem_path) {
  if (FILE* file = std::fopen(pem_path.c_str(), "rb")) {
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    // A file that opens but yields no key ends here, so its content is not replaced by a new key.
    if (key == nullptr) return nullptr;
    // The constructor taking a key is private and out of make_unique's reach, hence the plain
    // `new`.
    return std::unique_ptr<ManifestSigningKey>(new ManifestSigningKey(key));
  }
  auto key = std::make_unique<ManifestSigningKey>();
  FILE* file = std::fopen(pem_path.c_str(), "wb");
  if (file == nullptr || key->key_ == nullptr) {
    if (file != nullptr) std::fclose(file);
    return nullptr;
  }
  const bool written =
      PEM_write_PrivateKey(file, key->key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  // The conditional operator gets no implicit move, so the unique_ptr has to be moved explicitly.
  return written ? std::move(key) : nullptr;
}

// Signs in two passes: the first, with a null buffer, only reports the space needed, and the
// second writes the signature. A failed step gives an empty string. `pctx` belongs to `ctx`, so it
// is not freed separately.
std::string ManifestSigningKey::Sign(const std::string& data, bool sha1, bool pss) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  std::string signature;
  size_t length = 0;
  if (EVP_DigestSignInit(ctx, &pctx, sha1 ? EVP_sha1() : EVP_sha256(), nullptr, key_) == 1 &&
      (!pss || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1) &&
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      // The second pass sets `length` to the bytes really written, which may be fewer than first
      // reported.
      signature.resize(length);
    } else {
      signature.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  return signature;
}

// Writes headers and data to `archive` while collecting the directory in `central`, which must
// follow the last entry. A local header takes 30 bytes, so a first entry "a" with 3 bytes of data
// puts the second at offset 34. With no entries, only the 22-byte end record remains.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string archive;
  std::string central;
  for (const auto& [name, data] : entries) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the local header is appended, because the directory must point at that header's
    // first byte.
    const uint32_t offset = static_cast<uint32_t>(archive.size());
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint32_t name_size = static_cast<uint32_t>(name.size());
    // Local header: version 2.0, no flags, stored, a fixed time and date.
    Put32(archive, 0x04034b50);
    // Time 0 and date 0x21 (1 January 1980) are constant, so equal entries give equal archive
    // bytes.
    for (uint32_t field : {20u, 0u, 0u, 0u, 0x21u}) Put16(archive, field);
    // The size appears twice because a stored entry's compressed and uncompressed sizes are the
    // same.
    for (uint32_t field : {crc, size, size}) Put32(archive, field);
    Put16(archive, name_size);
    Put16(archive, 0);
    archive += name;
    archive += data;
    Put32(central, 0x02014b50);
    // One field more than in the local header: the version that made the entry precedes the
    // version needed to read it.
    for (uint32_t field : {20u, 20u, 0u, 0u, 0u, 0x21u}) Put16(central, field);
    for (uint32_t field : {crc, size, size}) Put32(central, field);
    for (uint32_t field : {name_size, 0u, 0u, 0u, 0u}) Put16(central, field);
    Put32(central, 0);
    Put32(central, offset);
    central += name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(archive.size());
  archive += central;
  Put32(archive, 0x06054b50);
  const uint32_t count = static_cast<uint32_t>(entries.size());
  // Both disk numbers are 0, and the entry count is given for this disk and for the whole archive.
  for (uint32_t field : {0u, 0u, count, count}) Put16(archive, field);
  Put32(archive, static_cast<uint32_t>(central.size()));
  Put32(archive, central_offset);
  Put16(archive, 0);
  return archive;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    // High half first, and leading zeros stay: byte 0x0f gives "0f", so the result has 64
    // characters.
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

std::string ZlibCompressed(const std::string& bytes) {
  // The worst-case size; compress2 replaces it with the real one, to which the buffer is then cut.
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                6) != Z_OK) {
    // Unambiguous as a failure sign, since even empty input compresses to a non-empty zlib stream.
    return std::string();
  }
  out.resize(length);
  return out;
}

std::string ManifestJson(const std::map<std::string, PublishedArtifact>& artifacts,
                         const std::string& version, const std::string& url_prefix) {
  std::string text =
      "{\"manifest_version\": \"" + version + "\", \"schema_version\": \"v1\", \"artifacts\": {";
  bool first = true;
  for (const auto& [identifier, artifact] : artifacts) {
    if (!first) text += ", ";
    first = false;
    text += "\"" + identifier + "\": {\"relative_url\": \"" + url_prefix + identifier +
            "\", \"decoded_sha256\": \"" + Sha256Hex(artifact.content) +
            "\", \"decoded_size\": " + std::to_string(artifact.content.size()) +
            ", \"encoded_sha256\": \"" + Sha256Hex(artifact.encoded) +
            "\", \"encoded_size\": " + std::to_string(artifact.encoded.size()) +
            ", \"compression_algorithm\": \"" + artifact.compression +
            "\", \"encryption_algorithm\": \"" + artifact.encryption + "\"}";
  }
  // Closes the "artifacts" object and then the manifest, so an empty map still gives "artifacts":
  // {}.
  return text + "}}";
}

namespace {

HttpsTestServer::Options OnPort(uint16_t port) {
  HttpsTestServer::Options options;
  options.port = port;
  return options;
}

}  // namespace

ArtifactServer::ArtifactServer(std::string api_key, uint16_t port)
    : server_(OnPort(port)), api_key_(std::move(api_key)) {}

std::string ArtifactServer::PublishGlobal(const std::string& manifest_path,
                                          const std::map<std::string, PublishedArtifact>& artifacts,
                                          const std::string& version, const std::string& etag,
                                          const ManifestSigningKey& key) {
  const std::string text = ManifestJson(artifacts, version, "/artifacts/");
  for (const auto& [identifier, artifact] : artifacts) {
    ScriptedResponse answer;
    answer.body = artifact.encoded;
    answer.content_type = "application/octet-stream";
    // This path must equal the prefix given to ManifestJson plus the identifier. Artifacts are
    // registered before the archive, so a client that sees the new manifest finds its files in
    // place.
    server_.SetResponse("/artifacts/" + identifier, answer);
  }
  ScriptedResponse archive;
  // The signature covers exactly the bytes stored as "manifest.json"; reformatting either copy
  // would break verification.
  archive.body = StoredZip({{"manifest.json", text}, {"manifest.sig", key.Sign(text)}});
  archive.content_type = "application/zip";
  archive.headers = {{"ETag", "\"" + etag + "\""}};
  server_.SetResponse(manifest_path, archive);
  return text;
}

std::string ArtifactServer::PublishUser(const std::map<std::string, PublishedArtifact>& artifacts,
                                        const std::string& version) {
  const std::string prefix = "/api/maristo/artifacts/";
  for (const auto& [identifier, artifact] : artifacts) {
    // Captured by value, because the responder outlives this loop and may outlive the caller's
    // map.
    const std::string body = artifact.encoded;
    const std::string expected_key = "ApiKey " + api_key_;
    server_.SetResponder(prefix + identifier, [body, expected_key](const RecordedRequest& request) {
      // A missing header counts as a wrong one. The version is checked first, so a request lacking
      // both headers gets 400, not 401.
      if (request.Header("Tarnvik-Api-Version").value_or("") != "2023-06-01") {
        return ScriptedResponse::Status(400, "missing API version");
      }
      if (request.Header("Authorization").value_or("") != expected_key) {
        return ScriptedResponse::Status(401, "unauthorized");
      }
      ScriptedResponse answer;
      answer.body = body;
      answer.content_type = "application/octet-stream";
      return answer;
    });
  }
  return ManifestJson(artifacts, version, prefix);
}

}  // namespace tktest
