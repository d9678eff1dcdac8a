/*
 * Generates RSA keys and X.509 certificates with OpenSSL, and turns each certificate and key into
 * the PEM, DER and digest texts that tests compare with. Issue builds and signs one certificate,
 * and Describe derives its texts. The public constructor chains nine Issue calls so that the CAs
 * exist before the certificates they sign. LoadOrCreate stores a set as concatenated PEM blocks
 * and rebuilds it through ReadIdentity, which uses Describe again. Get and KeepIn share one
 * process-wide pointer under one lock, and whichever comes first decides the set. CertificateFiles
 * copies a set's PEM texts into a temporary directory.
 */
#include "testing/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tktest {
namespace {

// One deleter type serves the four smart pointers below: overload resolution on the pointer type
// picks the matching OpenSSL free function. OpenSSL objects held this way are released when a
// Check throws.
struct Deleters {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleters>;
using CertPtr = std::unique_ptr<X509, Deleters>;
using BioPtr = std::unique_ptr<BIO, Deleters>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleters>;

// A failure here is a broken OpenSSL installation, not a test outcome: the
// constructor throws and the test program reports it.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate generation failed: ") + what);
}

// Serial numbers are unique across every set made by the process, so that
// two sets never present the same issuer and serial pair.
std::atomic<long> next_serial{1000};

// The live key and certificate stay beside the texts so that an issued CA can sign further
// certificates.
struct Issued {
  TestIdentity identity;
  KeyPtr key;
  CertPtr cert;
};

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text is copied out before the
// caller frees the BIO. A length of zero or less gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, length > 0 ? static_cast<size_t>(length) : 0);
}

// High half of the byte first: 0x0A becomes "0a". A 32-byte SHA-256 digest gives 64 digits.
std::string Hex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::string Base64(const unsigned char* bytes, size_t length) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // For 32 bytes that is 4 * 11 + 1 = 45, and the returned count of 44 then cuts the NUL off.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                static_cast<int>(length));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

// The context carries the issuer and subject certificates, from which "hash" and "keyid:always"
// compute their identifiers. So the subject's public key must be set before this is called for a
// key identifier. X509_add_ext stores a copy, which is why ext still frees its own object.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  Check(ext != nullptr, value);
  Check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// Decides the constraints and key usages that Issue writes. Of the three, kCa alone gets CA:TRUE
// and keyCertSign, which a verifier demands of an issuer.
enum class Role { kCa, kServer, kClient };

// The texts and digests of a certificate and its key.
TestIdentity Describe(X509* cert, EVP_PKEY* key, const std::string& common_name);

// Makes a certificate for `common_name` over a new key, signed by `issuer`
// (self-signed when issuer is null), and fills in the texts and digests.
Issued Issue(const std::string& common_name, Role role, const char* subject_alt_names,
             const Issued* issuer, KeyPtr key) {
  Issued out;
  out.key = std::move(key);
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  Check(cert != nullptr, "X509_new");
  // The encoded version counts from zero, so 2 means X.509 v3, the version that allows extensions.
  Check(X509_set_version(cert, 2) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert), next_serial++) == 1, "serial");
  // Starting a day in the past keeps the certificate acceptable to a peer whose clock runs
  // somewhat behind.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600) != nullptr, "notBefore");
  // 10 * 365 * 24 * 3600 is 315,360,000 seconds, which fits even a 32-bit long.
  Check(X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600) != nullptr, "notAfter");
  Check(X509_set_pubkey(cert, out.key.get()) == 1, "pubkey");

  // The name returned belongs to the certificate, so the entries below edit it in place and it
  // must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Tarnvik Test"), -1, -1,
                                   0) == 1,
        "O");
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "CN");
  // Without an issuer the certificate stands in as its own. The subject has to be complete by now,
  // because the issuer name is copied from it.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  EVP_PKEY* issuer_key = issuer ? issuer->key.get() : out.key.get();
  Check(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)) == 1, "issuer");

  AddExtension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  // The authority identifier is taken from the issuer's subject key identifier, which the issuer
  // received in its own Issue call. A self-signed certificate gets none.
  if (issuer) AddExtension(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  switch (role) {
    case Role::kCa:
      AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
      AddExtension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Role::kServer:
      AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      AddExtension(cert, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
      AddExtension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
      break;
    case Role::kClient:
      AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      AddExtension(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
      AddExtension(cert, issuer_cert, NID_ext_key_usage, "clientAuth");
      break;
  }
  if (subject_alt_names) AddExtension(cert, issuer_cert, NID_subject_alt_name, subject_alt_names);
  // Signing comes last because the signature covers the names, dates and extensions; a later
  // change would invalidate it. X509_sign returns the signature's size, hence the test for more
  // than zero instead of 1.
  Check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "sign");

  out.identity = Describe(cert, out.key.get(), common_name);
  return out;
}

// Works from the certificate and key objects alone, so a set read back from a file gets its
// digests by the same steps as a new one.
TestIdentity Describe(X509* cert, EVP_PKEY* key, const std::string& common_name) {
  TestIdentity id;
  id.common_name = common_name;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  Check(cert_bio && PEM_write_bio_X509(cert_bio.get(), cert) == 1, "certificate PEM");
  id.cert_pem = BioText(cert_bio.get());
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  Check(key_bio && PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1,
        "key PEM");
  id.key_pem = BioText(key_bio.get());

  // A null pointer makes i2d_X509 allocate the buffer itself, and the caller must release it with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int der_length = i2d_X509(cert, &der);
  Check(der_length > 0, "certificate DER");
  id.der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(der_length));
  OPENSSL_free(der);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  Check(X509_digest(cert, EVP_sha256(), digest, &digest_length) == 1, "certificate digest");
  id.sha256_hex = Hex(digest, digest_length);

  // i2d_PUBKEY encodes the whole SubjectPublicKeyInfo, algorithm identifier included, which is the
  // form a public-key pin hashes.
  unsigned char* spki = nullptr;
  int spki_length = i2d_PUBKEY(key, &spki);
  Check(spki_length > 0, "public key DER");
  unsigned int spki_digest_length = 0;
  // The result is held in a variable so that the buffer is freed before Check can throw.
  bool digested = EVP_Digest(spki, static_cast<size_t>(spki_length), digest, &spki_digest_length,
                             EVP_sha256(), nullptr) == 1;
  OPENSSL_free(spki);
  Check(digested, "public key digest");
  id.spki_sha256_base64 = Base64(digest, spki_digest_length);
  return id;
}

constexpr const char* kLocalNames = "DNS:localhost,IP:127.0.0.1";

// The identities in the order a kept set is written.
constexpr TestIdentity TestCertificates::*kIdentities[] = {&TestCertificates::ca,
                                                           &TestCertificates::intermediate,
                                                           &TestCertificates::server,
                                                           &TestCertificates::chained_server,
                                                           &TestCertificates::wrong_host_server,
                                                           &TestCertificates::other_ca,
                                                           &TestCertificates::other_server,
                                                           &TestCertificates::client,
                                                           &TestCertificates::other_client};

std::mutex& SetLock() {
  static std::mutex lock;
  return lock;
}
// Returns a reference to the pointer so that Get and KeepIn can set it; both hold SetLock while
// they do. The set is not deleted, so references handed out by Get last until the process ends.
const TestCertificates*& ProcessSet() {
  static const TestCertificates* set = nullptr;
  return set;
}

// The identity whose certificate and key come next in `bio`; false at the
// end or at anything else.
bool ReadIdentity(BIO* bio, TestIdentity& identity) {
  // The certificate is read before its key, matching the order in which LoadOrCreate writes each
  // pair.
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  // Two well-formed blocks are not enough: the private key must belong to the certificate, or the
  // pair is rejected.
  if (cert == nullptr || key == nullptr || X509_check_private_key(cert.get(), key.get()) != 1) {
    return false;
  }
  char name[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name,
                                sizeof(name)) <= 0) {
    return false;
  }
  identity = Describe(cert.get(), key.get(), name);
  return true;
}

}  // namespace

const TestCertificates& TestCertificates::Get() {
  std::lock_guard<std::mutex> hold(SetLock());
  // The lock is held during generation, so other callers wait for the one set. If the constructor
  // throws, the pointer stays null and the next call tries again.
  if (ProcessSet() == nullptr) ProcessSet() = new TestCertificates();
  return *ProcessSet();
}

// The tag selects a constructor that makes no keys, leaving the members empty for LoadOrCreate to
// fill.
TestCertificates::TestCertificates(Empty) {}

std::unique_ptr<TestCertificates> TestCertificates::LoadOrCreate(const std::string& path,
                                                                 bool* written) {
  // Set in advance because the path that reads a kept set back returns without writing.
  if (written != nullptr) *written = true;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing or unreadable file also ends up as empty text, and so leads to a new set.
  if (!text.empty()) {
    std::unique_ptr<TestCertificates> kept(new TestCertificates(Empty{}));
    // The BIO reads from text in place, so text has to outlive it.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    bool whole = bio != nullptr;
    for (TestIdentity TestCertificates::*identity : kIdentities) {
      if (!whole) break;
      whole = ReadIdentity(bio.get(), (*kept).*identity);
    }
    if (whole) return kept;
  }
  auto made = std::make_unique<TestCertificates>();
  std::string out;
  // The file holds no labels, so position alone says which identity a pair is. Reordering
  // kIdentities would load existing files into the wrong members, as ReadIdentity does not compare
  // names.
  for (TestIdentity TestCertificates::*identity : kIdentities) {
    out += ((*made).*identity).cert_pem + ((*made).*identity).key_pem;
  }
  // The set goes to a neighbouring file that is then renamed over path, so a write that fails
  // halfway leaves the previous file as it was.
  const std::string temporary = path + ".new";
  bool ok = false;
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (file) {
      std::error_code ignored;
      // The mode is narrowed before the private keys are written into the file.
      std::filesystem::permissions(
          temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
          ignored);
      file << out;
      // Flushing here makes a failed write show in ok, before the rename is attempted.
      ok = static_cast<bool>(file.flush());
    }
  }
  std::error_code failure;
  if (ok) std::filesystem::rename(temporary, path, failure);
  if (written != nullptr) *written = ok && !failure;
  return made;
}

bool TestCertificates::KeepIn(const std::string& path) {
  std::lock_guard<std::mutex> hold(SetLock());
  if (ProcessSet() != nullptr) return false;
  bool written = false;
  ProcessSet() = LoadOrCreate(path, &written).release();
  return written;
}

TestCertificates::TestCertificates() {
  // RSA key generation dominates the cost, so the keys are made in parallel.
  constexpr size_t kKeys = 9;
  // Sized before the threads start, so the vector does not move and each thread writes an element
  // of its own without a lock.
  std::vector<KeyPtr> keys(kKeys);
  std::vector<std::thread> makers;
  for (size_t i = 0; i < kKeys; ++i) {
    makers.emplace_back([&keys, i] { keys[i].reset(EVP_RSA_gen(2048)); });
  }
  // Joining comes before the checks because a Check that threw past a running std::thread would
  // end the process.
  for (std::thread& maker : makers) maker.join();
  for (const KeyPtr& key : keys) Check(key != nullptr, "RSA key");

  // The three CAs are kept as Issued since their keys sign the certificates below; for the others
  // the identity is enough.
  Issued root = Issue("Tarnvik Test Root CA", Role::kCa, nullptr, nullptr, std::move(keys[0]));
  Issued mid = Issue("Tarnvik Test Intermediate CA", Role::kCa, nullptr, &root, std::move(keys[1]));
  Issued untrusted = Issue("Tarnvik Untrusted CA", Role::kCa, nullptr, nullptr, std::move(keys[2]));
  server = Issue("localhost", Role::kServer, kLocalNames, &root, std::move(keys[3])).identity;
  chained_server =
      Issue("localhost", Role::kServer, kLocalNames, &mid, std::move(keys[4])).identity;
  wrong_host_server = Issue("wrong-host.invalid", Role::kServer, "DNS:wrong-host.invalid", &root,
                            std::move(keys[5]))
                          .identity;
  other_server =
      Issue("localhost", Role::kServer, kLocalNames, &untrusted, std::move(keys[6])).identity;
  client = Issue("tarnvik-test-client", Role::kClient, nullptr, &root, std::move(keys[7])).identity;
  other_client =
      Issue("tarnvik-other-client", Role::kClient, nullptr, &untrusted, std::move(keys[8]))
          .identity;
  ca = std::move(root.identity);
  intermediate = std::move(mid.identity);
  other_ca = std::move(untrusted.identity);
}

// Exact, case-sensitive match. The pointer refers into this set and is valid only as long as the
// set is.
const TestIdentity* TestCertificates::Find(std::string_view name) const {
  const std::pair<std::string_view, const TestIdentity*> kTable[] = {
      {"ca", &ca},
      {"intermediate", &intermediate},
      {"server", &server},
      {"chained_server", &chained_server},
      {"wrong_host_server", &wrong_host_server},
      {"other_ca", &other_ca},
      {"other_server", &other_server},
      {"client", &client},
      {"other_client", &other_client},
  };
  for (const auto& [entry_name, identity] : kTable) {
    if (entry_name == name) return identity;
  }
  return nullptr;
}

CertificateFiles::CertificateFiles(const TestCertificates& certificates) {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "tk-certs-XXXXXX").string();
  // mkdtemp replaces the X characters in place and creates the directory. On failure dir_ stays
  // empty, which makes Write return an empty string and the destructor do nothing.
  if (ec || mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl;
  ok_ = true;
  // These names must match Find's table, because its result is dereferenced directly. A failed
  // write clears ok_ but the remaining files are still attempted.
  for (const char* name : {"ca", "intermediate", "server", "chained_server", "wrong_host_server",
                           "other_ca", "other_server", "client", "other_client"}) {
    const TestIdentity* identity = certificates.Find(name);
    if (Write(std::string(name) + ".crt", identity->cert_pem).empty() ||
        Write(std::string(name) + ".key", identity->key_pem).empty()) {
      ok_ = false;
    }
  }
}

CertificateFiles::~CertificateFiles() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir_, ec);
}

std::string CertificateFiles::CertPath(std::string_view name) const {
  return dir_ + "/" + std::string(name) + ".crt";
}

std::string CertificateFiles::KeyPath(std::string_view name) const {
  return dir_ + "/" + std::string(name) + ".key";
}

std::string CertificateFiles::Write(std::string_view file_name, std::string_view text) const {
  if (dir_.empty()) return {};
  std::string path = dir_ + "/" + std::string(file_name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the test matters: buffered data may reach the disk only now, and a failure then
  // still turns the result into an empty string.
  out.close();
  return out ? path : std::string();
}

}  // namespace tktest
