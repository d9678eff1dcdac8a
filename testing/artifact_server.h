// The local artifact server of the tests and of `make run`: an HTTPS server
// (testing/https_test_server.h) that publishes a signed global manifest
// archive ("manifest.json" and its raw "manifest.sig" in a zip, with an
// ETag) and the artifact files it lists, and the management server's user
// artifacts, which it serves only to requests carrying
// "Tarnvik-Api-Version: 2023-06-01" and "Authorization: ApiKey <key>"
// (others get 400 or 401). Also the pieces its publishers share: an
// RSA-2048 manifest-signing key made at run time (or kept in a PEM file),
// a zip archive of stored entries, SHA-256 and zlib helpers.
// Thread-safety: configure before requests arrive (Publish* may be called
// again at any time; the server swaps whole answers).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/https_test_server.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tktest {

// An RSA-2048 key that signs manifests (PKCS#1 v1.5, SHA-256 unless told
// otherwise). Never a key of the product.
class ManifestSigningKey {
 public:
  ManifestSigningKey();  // a new key
  // The key kept in `pem_path`, made and written there first when the file
  // does not exist; null when it can be neither read nor written.
  static std::unique_ptr<ManifestSigningKey> LoadOrCreate(const std::string& pem_path);
  ~ManifestSigningKey();
  ManifestSigningKey(const ManifestSigningKey&) = delete;
  ManifestSigningKey& operator=(const ManifestSigningKey&) = delete;

  // "PUBLIC KEY" PEM with line breaks.
  const std::string& PublicPem() const { return public_pem_; }
  // The raw signature of `data`. `sha1` and `pss` make the signatures the
  // verifier must refuse.
  std::string Sign(const std::string& data, bool sha1 = false, bool pss = false) const;

 private:
  explicit ManifestSigningKey(EVP_PKEY* key);
  EVP_PKEY* key_ = nullptr;
  std::string public_pem_;
};

// A zip archive of stored (uncompressed) entries, in the given order.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries);
// Lower-case hexadecimal SHA-256.
std::string Sha256Hex(const std::string& bytes);
// A zlib stream of the bytes.
std::string ZlibCompressed(const std::string& bytes);

// One artifact as published: its decoded content and its encoded bytes.
struct PublishedArtifact {
  std::string content;
  std::string encoded;
  std::string compression = "none";  // "none" or "zlib"
  std::string encryption = "none";   // "none" or the RC4 identifier
};

// The "manifest.json" text listing the artifacts, each at `url_prefix` +
// identifier.
std::string ManifestJson(const std::map<std::string, PublishedArtifact>& artifacts,
                         const std::string& version, const std::string& url_prefix);

class ArtifactServer {
 public:
  // Listens on `port` while it is free (HttpsTestServer::Options::port).
  explicit ArtifactServer(std::string api_key = "local-api-key", uint16_t port = 0);
  bool ok() const { return server_.ok(); }
  HttpsTestServer& server() { return server_; }
  std::string BaseUrl() const { return server_.BaseUrl(); }
  const std::string& api_key() const { return api_key_; }

  // Serves the archive of the signed manifest at `manifest_path` with the
  // ETag, and each artifact at "/artifacts/<identifier>". Returns the
  // manifest text.
  std::string PublishGlobal(const std::string& manifest_path,
                            const std::map<std::string, PublishedArtifact>& artifacts,
                            const std::string& version, const std::string& etag,
                            const ManifestSigningKey& key);
  // Serves each user artifact at "/api/maristo/artifacts/<identifier>" to
  // requests with the API-version and API-key headers. Returns the user
  // manifest text.
  std::string PublishUser(const std::map<std::string, PublishedArtifact>& artifacts,
                          const std::string& version);

 private:
  HttpsTestServer server_;
  std::string api_key_;
};

}  // namespace tktest
