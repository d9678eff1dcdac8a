// The TLS context callbacks of HTTP transfers (see http_tls_context.h).
#include "foundation/http/http_tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "core/logging/logging.h"
#include "core/status.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/http/tls_config.h"
#include "platform/system/certificates.h"

namespace HttpLib {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioHolder = std::unique_ptr<BIO, BioFree>;
using X509Holder = std::unique_ptr<X509, X509Free>;
using KeyHolder = std::unique_ptr<EVP_PKEY, KeyFree>;

// Writes the whole PEM text into the BIO; false on a short write.
bool WriteAll(BIO* bio, const std::string& pem) {
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return false;
  const int length = static_cast<int>(pem.size());
  return BIO_write(bio, pem.data(), length) == length;
}

// Adds every certificate of the BIO to the context's store. A certificate
// the store refuses is skipped; text that no longer parses ends the reading.
bool AddCaCertificates(SSL_CTX* context, BIO* bio, const CertEntry& entry) {
  if (!WriteAll(bio, entry.pem)) {
    TK_LOG(kLogError, "Failed to write certificate into BIO memory");
    return false;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (store == nullptr) {
    TK_LOG(kLogError, "Failed to get the current certificate store");
    return false;
  }
  for (;;) {
    X509Holder certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    if (!certificate) break;
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      TK_LOG(kLogDebug, "Failed to add a certificate to the cert store");
    }
  }
  // The end of the text leaves a "no start line" entry in the error queue;
  // it must not surface as the reason of a later failure of the transfer.
  ERR_clear_error();
  return true;
}

bool UseClientCertificate(SSL_CTX* context, BIO* bio, const CertEntry& entry) {
  if (!WriteAll(bio, entry.pem)) {
    TK_LOG(kLogError, "Failed to write certificate into BIO memory : %s",
           CryptoLib::LastErrorText().c_str());
    return false;
  }
  X509Holder certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  if (!certificate) {
    TK_LOG(kLogError, "Failed to read PEM formatted cert from BIO buffer : %s",
           CryptoLib::LastErrorText().c_str());
    return false;
  }
  if (SSL_CTX_use_certificate(context, certificate.get()) != 1) {
    TK_LOG(kLogError, "Failed to set client certificate : %s", CryptoLib::LastErrorText().c_str());
    return false;
  }
  return true;
}

// Refuses any pass phrase prompt: the client key is read without one.
int NoPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*argument*/) { return 0; }

bool UseClientKey(SSL_CTX* context, BIO* bio, const CertEntry& entry) {
  if (!WriteAll(bio, entry.pem)) {
    TK_LOG(kLogError, "Failed to write certificate into BIO memory : %s",
           CryptoLib::LastErrorText().c_str());
    return false;
  }
  KeyHolder key(PEM_read_bio_PrivateKey(bio, nullptr, &NoPassphrase, nullptr));
  if (!key) {
    TK_LOG(kLogError, "Failed to read PEM formatted key from BIO buffer : %s",
           CryptoLib::LastErrorText().c_str());
    return false;
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    TK_LOG(kLogError, "Failed to set client key : %s", CryptoLib::LastErrorText().c_str());
    return false;
  }
  return true;
}

// The PEM text and lower-case hexadecimal SHA-256 of one chain certificate;
// false when the PEM cannot be written.
bool DescribeCertificate(BIO* bio, X509* certificate, CertEntry& entry) {
  if (PEM_write_bio_X509(bio, certificate) != 1) return false;
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio, &text);
  if (length <= 0 || text == nullptr) return false;
  entry.pem.assign(text, static_cast<size_t>(length));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &digest_length) == 1) {
    static const char kHex[] = "0123456789abcdef";
    entry.sha256Hex.reserve(digest_length * 2);
    for (unsigned int i = 0; i < digest_length; ++i) {
      entry.sha256Hex.push_back(kHex[digest[i] >> 4]);
      entry.sha256Hex.push_back(kHex[digest[i] & 0x0F]);
    }
  }
  entry.kind = kCertEntryCa;
  return true;
}

// A new untrusted list: the server's certificates followed by the system
// intermediates; null when there are none to add or building fails.
STACK_OF(X509) * ExtendedUntrustedList(STACK_OF(X509) * untrusted) {
  if (untrusted == nullptr) return nullptr;
  const std::string intermediates = TlsConfig::GetSystemIntermediateCertificates();
  if (intermediates.empty()) return nullptr;
  STACK_OF(X509)* extended = sk_X509_new_null();
  if (extended == nullptr) return nullptr;
  bool ok = true;
  for (int i = 0; ok && i < sk_X509_num(untrusted); ++i) {
    X509* certificate = sk_X509_value(untrusted, i);
    if (X509_up_ref(certificate) != 1) {
      ok = false;
    } else if (sk_X509_push(extended, certificate) == 0) {
      X509_free(certificate);
      ok = false;
    }
  }
  if (ok && intermediates.size() <= static_cast<size_t>(INT32_MAX)) {
    BioHolder bio(BIO_new_mem_buf(intermediates.data(), static_cast<int>(intermediates.size())));
    if (!bio) ok = false;
    while (ok) {
      X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (certificate == nullptr) break;
      if (sk_X509_push(extended, certificate) == 0) {
        X509_free(certificate);
        ok = false;
      }
    }
    ERR_clear_error();
  }
  if (!ok) {
    sk_X509_pop_free(extended, X509_free);
    return nullptr;
  }
  return extended;
}

}  // namespace

CURLcode ConfigureSslContext(CURL* /*handle*/, void* ssl_ctx, void* data) {
  SSL_CTX* context = static_cast<SSL_CTX*>(ssl_ctx);
  if (context == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  auto* tls = static_cast<TlsContextData*>(data);
  if (tls == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return CURLE_SSL_CERTPROBLEM;
  }
  if (tls->removeSni &&
      SSL_CTX_add_client_custom_ext(context, kClearServerNameExtension, &ClearServerName, nullptr,
                                    nullptr, nullptr, nullptr) != 1) {
    // A context that already carries the extension (libcurl may hand the
    // same context again) keeps the registration it has.
    ERR_clear_error();
    if (SSL_CTX_has_client_custom_ext(context, kClearServerNameExtension) != 1) {
      TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  BioHolder bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
    return CURLE_SSL_CERTPROBLEM;
  }
  for (const CertEntry& entry : tls->configuredEntries) {
    bool ok = false;
    switch (entry.kind) {
      case kCertEntryCa:
        ok = AddCaCertificates(context, bio.get(), entry);
        break;
      case kCertEntryClientCertificate:
        ok = UseClientCertificate(context, bio.get(), entry);
        break;
      case kCertEntryClientKey:
        ok = UseClientKey(context, bio.get(), entry);
        break;
      default:
        TK_TRACE_CLEANUP(kStatusInvalidType);
        return CURLE_SSL_CERTPROBLEM;
    }
    if (!ok) {
      TK_TRACE_CLEANUP(kStatusExternalFailure);
      return CURLE_SSL_CERTPROBLEM;
    }
    // Whatever an entry left unread must not run into the next one.
    (void)BIO_reset(bio.get());
  }
  SSL_CTX_set_cert_verify_callback(context, &VerifyPeerChain, tls);
  return CURLE_OK;
}

int ClearServerName(SSL* ssl, unsigned int /*extension_type*/, const unsigned char** /*out*/,
                    size_t* /*out_length*/, int* /*alert*/, void* /*argument*/) {
  if (ssl != nullptr) (void)SSL_set_tlsext_host_name(ssl, nullptr);
  return 0;
}

int VerifyPeerChain(X509_STORE_CTX* context, void* data) {
  auto* tls = static_cast<TlsContextData*>(data);
  if (tls == nullptr || context == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return 0;
  }
  tls->peerEntries.clear();

  STACK_OF(X509)* original = X509_STORE_CTX_get0_untrusted(context);
  STACK_OF(X509)* extended = ExtendedUntrustedList(original);
  if (extended != nullptr) X509_STORE_CTX_set0_untrusted(context, extended);
  const int result = X509_verify_cert(context);
  if (extended != nullptr) {
    X509_STORE_CTX_set0_untrusted(context, original);
    sk_X509_pop_free(extended, X509_free);
  }
  if (result > 0) return result;

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  if (chain == nullptr) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return result;
  }
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    BioHolder bio(BIO_new(BIO_s_mem()));
    if (!bio) {
      TK_LOG(kLogError, "Failed to create BIO to hold peer certificate");
      return result;
    }
    CertEntry entry;
    if (!DescribeCertificate(bio.get(), sk_X509_value(chain, i), entry)) continue;
    // Asks the host's chain engine about the certificate; only its side
    // effects matter here, not the answer.
    (void)Certificates::PemHasCompleteChain(entry.pem);
    tls->peerEntries.push_back(std::move(entry));
  }
  return result;
}

}  // namespace HttpLib
