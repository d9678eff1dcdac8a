// Certificates: the trust anchors of the host for the service's TLS clients
// (the HTTP client, the output transport's TLS socket and the cloud lookup
// client), as one PEM text, and a test of whether a certificate chains up
// on this host.
//
// Trust anchors come from the machine's certificate stores only: the
// current service, local machine, local machine enterprise, local machine
// group policy and services locations, whose stores only administrators
// can change. The per-user stores (current user, current user group
// policy, users) are never read: a certificate that a user, or anything
// running as that user, drops into a user store must not become trusted by
// the service.
//
// HasCompleteChain and PemHasCompleteChain answer a structural question:
// can the certificate's chain be built up to a self-signed certificate from
// the machine stores? They are not a trust decision: a chain that ends in a
// root no store trusts, or one with expired or revoked members, is still
// complete. No caller may take "complete" as "trusted"; trust comes from
// verifying a peer against the anchors of GetRootCertificatesPem.
//
// Certificates are read and chains built with OpenSSL over the system
// stores of winemu/cert_stores.h. Nothing is cached: every call reads the
// stores afresh.
// Thread-safety: no state; any thread may call at any time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/status.h"

typedef struct x509_st X509;

namespace Certificates {

// The store kinds: the system store "ROOT" and the system store "CA".
inline constexpr int kRootStore = 1;
inline constexpr int kIntermediateStore = 2;

// One certificate of a collection.
struct CertificateEntry {
  // 1 for X.509 ASN encoding, 2 for PKCS #7 ASN, 0 for anything else.
  int encoding = 0;
  // The certificate as "-----BEGIN CERTIFICATE-----" base64 text, lines
  // ending in CR LF.
  std::string pem;
};

// Kept sorted by (encoding, pem) with no two entries equal in both.
using CertificateCollection = std::vector<std::shared_ptr<CertificateEntry>>;

// Adds the certificates of one store kind, from every machine location in
// turn, whose validity period holds the current time (both ends included)
// to out (which may already hold entries). 0 also when no store could be
// opened; kStatusInvalidParameter for another kind (out unchanged).
NimboStatus CollectStoreCertificates(CertificateCollection& out, int kind);

// The valid root certificates (and, when asked, the intermediate ones) as
// one PEM text, each certificate ending in a line feed. kStatusNotFound when there is no
// certificate at all; on failure out is unchanged.
NimboStatus GetRootCertificatesPem(std::string& out, bool with_intermediates);
NimboStatus GetIntermediateCertificatesPem(std::string& out);

// A certificate read from PEM text.
class CertContext {
 public:
  CertContext(uint32_t encoding_type, std::vector<uint8_t> der, X509* certificate);
  ~CertContext();
  CertContext(const CertContext&) = delete;
  CertContext& operator=(const CertContext&) = delete;

  uint32_t encoding_type() const { return encoding_type_; }
  const std::vector<uint8_t>& der() const { return der_; }
  X509* certificate() const { return certificate_; }

 private:
  const uint32_t encoding_type_;
  const std::vector<uint8_t> der_;
  X509* const certificate_;
};

using CertContextHolder = std::unique_ptr<CertContext>;

// The first certificate of a PEM text, owned by the caller; null for a null
// text (traced kStatusInvalidParameter), text that is not base64 with a header or a decoded
// block that is not a certificate (both logged with the system status).
CertContextHolder PemToCertContext(const char* pem);

// Whether the certificate's chain can be built on this host without a gap
// (see the file comment: this is not a trust decision). False without a
// context, when building fails, or when an issuer is missing.
bool HasCompleteChain(const CertContextHolder& holder);
// HasCompleteChain of the first certificate of a PEM text; false when the
// text holds no certificate.
bool PemHasCompleteChain(const std::string& pem);

}  // namespace Certificates
