// Certificates and keys made at test time for the local TLS peers: a root CA
// the tests trust, an intermediate CA below it, server certificates for
// "localhost" and 127.0.0.1, a certificate for a wrong host name, a second CA
// nobody trusts with a server certificate of its own, and client
// certificates for mutual TLS. Nothing is read from or written to the tree;
// CertificateFiles writes the PEM texts into a temporary directory for the
// callers that want paths, and KeepIn keeps the process-wide set in a file
// of the caller's. Used by the test server, the HTTP and TLS tests
// and the benchmarks; never linked into the product.
// Thread-safety: TestCertificates::Get() is safe from any thread (built once);
// a TestCertificates value is immutable after construction. CertificateFiles
// is confined to the thread that made it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tktest {

// One certificate with its private key and the digests tests compare with.
struct TestIdentity {
  std::string cert_pem;  // one "CERTIFICATE" block, ending in a newline
  std::string key_pem;   // unencrypted PKCS#8 "PRIVATE KEY" block (RSA 2048)
  std::string der;       // the certificate's DER bytes
  // SHA-256 of the certificate's DER form, 64 lower-case hexadecimal digits.
  std::string sha256_hex;
  // Standard base64 of the SHA-256 of the DER SubjectPublicKeyInfo: the text
  // that follows "sha256//" in a libcurl public-key pin.
  std::string spki_sha256_base64;
  std::string common_name;
};

// The full set. Every certificate is valid from one day before it is made to
// ten years after; serial numbers are distinct.
class TestCertificates {
 public:
  // The process-wide set, generated on first use (RSA key generation takes a
  // moment, so tests share one set).
  static const TestCertificates& Get();
  // Makes the process-wide set the one kept in the file at `path` (owner
  // only), so that a program started again presents the same certificates
  // (the local run's peer, whose CA a stored policy names): the set an
  // earlier process wrote there is read back when it holds every identity
  // whole, otherwise a new set is made and written there. Only before the
  // first Get() (false after it, changing nothing); false too when the new
  // set could not be written (the process then keeps it unkept).
  static bool KeepIn(const std::string& path);
  // The set kept in the file at `path`, as KeepIn reads or makes it;
  // `written` (when given) is false when a new set could not be written.
  static std::unique_ptr<TestCertificates> LoadOrCreate(const std::string& path,
                                                        bool* written = nullptr);

  // Generates a new, independent set (different keys from Get()'s).
  TestCertificates();

  TestIdentity ca;                 // "Tarnvik Test Root CA", self-signed
  TestIdentity intermediate;       // "Tarnvik Test Intermediate CA", by ca
  TestIdentity server;             // CN and SAN localhost, IP 127.0.0.1, by ca
  TestIdentity chained_server;     // same names as server, by intermediate
  TestIdentity wrong_host_server;  // CN and SAN "wrong-host.invalid", by ca
  TestIdentity other_ca;           // "Tarnvik Untrusted CA", self-signed
  TestIdentity other_server;       // same names as server, by other_ca
  TestIdentity client;             // "tarnvik-test-client", clientAuth, by ca
  TestIdentity other_client;       // "tarnvik-other-client", by other_ca

  // Looks an identity up by its member name ("ca", "server", ...); nullptr
  // for an unknown name.
  const TestIdentity* Find(std::string_view name) const;

 private:
  struct Empty {};
  // A set without identities, filled by KeepIn from its file.
  explicit TestCertificates(Empty);
};

// Writes "<name>.crt" and "<name>.key" for every identity of a set into a new
// temporary directory, which the destructor removes with everything in it.
class CertificateFiles {
 public:
  explicit CertificateFiles(const TestCertificates& certificates = TestCertificates::Get());
  ~CertificateFiles();
  CertificateFiles(const CertificateFiles&) = delete;
  CertificateFiles& operator=(const CertificateFiles&) = delete;

  // False when the directory or a file could not be written.
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  // Linux paths of an identity's files (whether or not the name is known).
  std::string CertPath(std::string_view name) const;
  std::string KeyPath(std::string_view name) const;
  // Writes any text to `file_name` in the directory; returns its path, or
  // an empty string when the write failed.
  std::string Write(std::string_view file_name, std::string_view text) const;

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace tktest
