#include "comms/transports/transport_ssl_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/crypto/pem_canonicalize.h"
#include "platform/system/certificates.h"

namespace Comms::Transport {

namespace {

constexpr size_t kMaxClientChainCertificates = 20;

NimboStatus Traced(NimboStatus status) {
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

std::string OpenSslErrors() { return CryptoLib::LastErrorText(); }

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The single PEM certificates of a bundle; empty when the text does not
// parse.
std::vector<std::string> SplitCertificates(const std::string& bundle) {
  std::vector<std::string> blocks;
  if (bundle.empty() || CanonicalizePemBlocks(bundle, &blocks) != kStatusSuccess) blocks.clear();
  return blocks;
}

X509Ptr ReadCertificate(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Never asks for a pass phrase: an encrypted key fails to read.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Lower-case hexadecimal SHA-256 of the certificate's DER form.
bool Fingerprint(X509* certificate, std::string& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return true;
}

// Verifies the chain of `ctx` again with `anchor` as its only trust anchor
// and the same verification parameters (purpose, host, time). True when the
// chain verifies and ends at the anchor.
bool VerifiesUnderAnchor(X509_STORE_CTX* ctx, X509* anchor) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> check(X509_STORE_CTX_new());
  if (!store || !check || X509_STORE_add_cert(store.get(), anchor) != 1) return false;
  if (X509_STORE_CTX_init(check.get(), store.get(), X509_STORE_CTX_get0_cert(ctx),
                          X509_STORE_CTX_get0_untrusted(ctx)) != 1) {
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check.get());
  if (X509_VERIFY_PARAM_set1(param, X509_STORE_CTX_get0_param(ctx)) != 1) return false;
  // The pinned certificate may be an intermediate: it is the anchor
  // whether or not it is self-signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(check.get()) <= 0) return false;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(check.get());
  const int count = chain != nullptr ? sk_X509_num(chain) : 0;
  return count > 0 && X509_cmp(sk_X509_value(chain, count - 1), anchor) == 0;
}

int VerifyTrampoline(X509_STORE_CTX* ctx, void* argument) {
  return SslSocket::VerifyCertificateCallback(ctx, static_cast<TlsConfig*>(argument));
}

void LogNames(X509* certificate) {
  std::string subject;
  std::string issuer;
  if (SslSocket::GetCertificateNames(certificate, subject, issuer) == kStatusSuccess) {
    TK_LOG(kLogDebug, "  Subject: %s", subject.c_str());
    TK_LOG(kLogDebug, "  Issuer: %s", issuer.c_str());
  }
}

NimboStatus ApplyProtocols(SSL_CTX* ctx, const std::vector<uint16_t>& protocols) {
  if (protocols.empty()) return kStatusSuccess;
  static constexpr uint64_t kDisable[] = {SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2,
                                          SSL_OP_NO_TLSv1_3};
  uint64_t options =
      SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
  for (uint16_t id : protocols) {
    if (id < kTlsProtocolCount) options &= ~kDisable[id];
  }
  SSL_CTX_set_options(ctx, options);
  return kStatusSuccess;
}

NimboStatus ApplyCiphers(SSL_CTX* ctx, const std::vector<uint16_t>& ciphers) {
  if (ciphers.empty()) return kStatusSuccess;
  std::string legacy;
  std::string suites;
  for (uint16_t id : ciphers) {
    std::string& text = TlsConfig::IsTls13Cipher(id) ? suites : legacy;
    if (!text.empty()) text.push_back(':');
    text.append(TlsConfig::CipherOpenSslName(id));
  }
  if (!legacy.empty() && SSL_CTX_set_cipher_list(ctx, legacy.c_str()) != 1) {
    TK_LOG(kLogError, "Failed to set ciphers: %s", OpenSslErrors().c_str());
    return Traced(kStatusOpenSSLFailedToSetCiphers);
  }
  if (!suites.empty() && SSL_CTX_set_ciphersuites(ctx, suites.c_str()) != 1) {
    TK_LOG(kLogError, "Failed to set cipher suites: %s", OpenSslErrors().c_str());
    return Traced(kStatusOpenSSLFailedToSetCiphers);
  }
  return kStatusSuccess;
}

NimboStatus ApplyCurves(SSL_CTX* ctx, const std::vector<uint16_t>& curves) {
  if (curves.empty()) return kStatusSuccess;
  std::string list;
  for (uint16_t id : curves) {
    if (!list.empty()) list.push_back(':');
    list.append(TlsConfig::CurveName(id));
  }
  if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
    TK_LOG(kLogError, "Failed to set curves: %s", OpenSslErrors().c_str());
    return Traced(kStatusOpenSSLFailedToSetCurves);
  }
  return kStatusSuccess;
}

NimboStatus LoadTrustStore(SSL_CTX* ctx, const TlsConfig& tls) {
  const std::vector<std::string> certificates =
      SplitCertificates(TlsConfig::GetCaBundle(tls.settings));
  if (certificates.empty()) return Traced(kStatusInvalidOrUnpermittedStateEncountered);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& pem : certificates) {
    X509Ptr certificate = ReadCertificate(pem);
    if (!certificate) {
      TK_TRACE_CLEANUP(kStatusOpenSSLLibraryCallFailed);
      continue;
    }
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      TK_LOG(kLogError, "Attempt to add x509 cert to store failed: %s", OpenSslErrors().c_str());
      TK_TRACE_CLEANUP(kStatusOpenSSLLibraryCallFailed);
    }
  }
  return kStatusSuccess;
}

NimboStatus SetExpectedHost(SSL* ssl, const std::string& address) {
  std::string host;
  NimboStatus status = SslSocket::ExpectedPeerHost(host, address);
  if (status != kStatusSuccess) return Traced(status);
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1) {
    return kStatusSuccess;
  }
  ERR_clear_error();
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    TK_LOG(kLogError, "Failed to set the expected TLS peer host to %s", host.c_str());
    return Traced(kStatusOpenSSLLibraryCallFailed);
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    TK_LOG(kLogError, "SSL error setting hostname to %s: %s", host.c_str(),
           OpenSslErrors().c_str());
    return Traced(kStatusOpenSSLLibraryCallFailed);
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus SslSocket::Validate() {
  const NimboStatus status = TcpSocket::Validate();
  if (status != kStatusSuccess) return status;
  if (!settings_.tls.enabled) return Traced(kStatusInvalidOrUnpermittedStateEncountered);
  return kStatusSuccess;
}

NimboStatus SslSocket::Send(const uint8_t* data, size_t length, size_t* sent) {
  return SendWith(data, length, sent, kBioWaitTlsWrite, "SslSocket::Send");
}

NimboStatus SslSocket::Receive(uint8_t* buffer, size_t capacity, size_t* received) {
  return ReceiveWith(buffer, capacity, received, kBioWaitTlsRead, "SslSocket::Receive");
}

NimboStatus SslSocket::Connect(int timeout_seconds) {
  NimboStatus status = TcpSocket::Connect(timeout_seconds);
  SSL_CTX* ctx = nullptr;
  if (status == kStatusSuccess) {
    ERR_clear_error();
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) status = Traced(kStatusOpenSSLLibraryCallFailed);
  }
  const TlsConfig& tls = settings_.tls;
  if (status == kStatusSuccess) status = ApplyProtocols(ctx, tls.protocols);
  if (status == kStatusSuccess) status = ApplyCiphers(ctx, tls.cipherSuites);
  if (status == kStatusSuccess) status = ApplyCurves(ctx, tls.curves);
  if (status == kStatusSuccess) status = LoadTrustStore(ctx, tls);
  if (status == kStatusSuccess) status = SetClientCertificate(ctx, settings_);
  SSL* ssl = nullptr;
  if (status == kStatusSuccess) {
    BIO* filter = BIO_new(BIO_f_ssl());
    SSL* created = filter != nullptr ? SSL_new(ctx) : nullptr;
    if (created == nullptr) {
      BIO_free(filter);
    } else {
      SSL_set_connect_state(created);
      BIO_set_ssl(filter, created, BIO_CLOSE);
      SetBio(BIO_push(filter, Bio()));
    }
    if (Bio() == nullptr) {
      status = Traced(kStatusOpenSSLLibraryCallFailed);
    } else {
      BIO_get_ssl(Bio(), &ssl);
      if (ssl == nullptr) status = Traced(kStatusOpenSSLLibraryCallFailed);
    }
  }
  if (status == kStatusSuccess && tls.verifyHost) status = SetExpectedHost(ssl, settings_.address);
  if (status == kStatusSuccess && tls.verifyPeer) {
    // The verify mode stays "none": the handshake completes whatever the
    // verification result, which is examined below.
    SSL_CTX_set_cert_verify_callback(ctx, &VerifyTrampoline, &settings_.tls);
  }
  if (status == kStatusSuccess) {
    if (Bio() == nullptr) {
      status = Traced(kStatusInvalidOrUnpermittedStateEncountered);
    } else {
      status = kStatusShuttingDown;
      while (!GlobalStop.IsStopRequested()) {
        ERR_clear_error();
        const int result = static_cast<int>(BIO_do_handshake(Bio()));
        if (result > 0) {
          status = kStatusSuccess;
          break;
        }
        status = IoWaitHelperForNonblockingBIO::Wait(Bio(), kBioWaitTlsHandshake, result);
        if (status != kStatusSuccess) break;
      }
      status = ReportIoStatus(status, "SSL handshake with");
    }
  }
  if (status == kStatusSuccess && tls.verifyPeer) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      TK_LOG(kLogError, "Certificate verification failed, openssl error code %ld (%s)", verdict,
             X509_verify_cert_error_string(verdict));
      status = Traced(kStatusCertificateVerificationFailed);
    } else {
      X509Ptr peer(SSL_get1_peer_certificate(ssl));
      if (!peer) {
        status = Traced(kStatusCertificateVerificationFailed);
      } else {
        TK_LOG(kLogTrace, "SSL peer validation successful for host: %s, negotiated protocol %s",
               settings_.address.c_str(), SSL_get_version(ssl));
      }
    }
  }
  SSL_CTX_free(ctx);
  if (status != kStatusSuccess) {
    TK_LOG(kLogTrace, "SSL connection failed, invalidating BIO");
    InvalidateBio();
  }
  TK_LOG(kLogTrace, "SslSocket::Connect: %s", NimboStatusToString(status));
  return status;
}

int SslSocket::VerifyCertificateCallback(X509_STORE_CTX* ctx, TlsConfig* tls) {
  if (tls == nullptr || ctx == nullptr) return 0;
  // The system roots join the peer's certificates for this verification,
  // so a chain can be built through them.
  STACK_OF(X509)* own = X509_STORE_CTX_get0_untrusted(ctx);
  STACK_OF(X509)* copy = nullptr;
  const std::string roots = TlsConfig::GetCaBundle(TlsConfig::Settings{});
  if (!roots.empty() && own != nullptr) {
    copy = X509_chain_up_ref(own);
    for (const std::string& pem : SplitCertificates(roots)) {
      if (copy == nullptr) break;
      X509Ptr root = ReadCertificate(pem);
      if (!root || sk_X509_push(copy, root.get()) <= 0) {
        sk_X509_pop_free(copy, X509_free);
        copy = nullptr;
        break;
      }
      root.release();
    }
    if (copy != nullptr) X509_STORE_CTX_set0_untrusted(ctx, copy);
  }
  const int result = X509_verify_cert(ctx);
  if (copy != nullptr) {
    X509_STORE_CTX_set0_untrusted(ctx, own);
    sk_X509_pop_free(copy, X509_free);
  }
  if (result > 0) return result;

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  if (chain == nullptr) return result;
  const std::string& pinned = tls->settings.pinnedCaFingerprint;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* certificate = sk_X509_value(chain, i);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
      TK_LOG(kLogError, "Failed to create BIO to hold peer certificate");
      return result;
    }
    if (PEM_write_bio_X509(bio.get(), certificate) != 1) continue;
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    const std::string pem(data != nullptr ? data : "", size > 0 ? static_cast<size_t>(size) : 0);
    std::string fingerprint;
    if (!Fingerprint(certificate, fingerprint)) continue;
    if (!pinned.empty() && fingerprint == pinned) {
      // The pin names a trust anchor, not a password: the chain must verify
      // up to this very certificate.
      if (!VerifiesUnderAnchor(ctx, certificate)) {
        TK_LOG(kLogDebug,
               "Pinned CA %s is in the peer's chain, but the chain does not verify to it",
               fingerprint.c_str());
        return result;
      }
      (void)TlsConfig::AddSessionCaCertificate(tls->settings, pem, fingerprint);
      X509_STORE_CTX_set_error(ctx, X509_V_OK);
      return 1;
    }
    // Lets the system look at the certificate (it may fetch missing
    // intermediates for later); the answer is not used.
    (void)Certificates::PemHasCompleteChain(pem);
  }
  return result;
}

NimboStatus SslSocket::SetClientCertificate(SSL_CTX* ctx, const SocketSettings& settings) {
  if (ctx == nullptr) return Traced(kStatusInvalidParameter);
  const std::string& certificate_pem = settings.tls.clientCertPem;
  const std::string& key_pem = settings.tls.clientKeyPem;
  if (certificate_pem.empty()) {
    return key_pem.empty() ? kStatusSuccess : Traced(kStatusInvalidParameter);
  }
  if (key_pem.empty()) return Traced(kStatusInvalidParameter);

  BioPtr bio = MemoryBio(certificate_pem);
  if (!bio) {
    TK_LOG(kLogError, "Failed to create new BIO from client cert: %s", OpenSslErrors().c_str());
    return Traced(kStatusOpenSSLLibraryCallFailed);
  }
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    TK_LOG(kLogError, "Failed to read PEM formatted client cert: %s ", OpenSslErrors().c_str());
    return Traced(kStatusOpenSSLLibraryCallFailed);
  }
  if (SSL_CTX_use_certificate(ctx, certificate.get()) != 1) {
    TK_LOG(kLogError, "Failed to set client certificate : %s", OpenSslErrors().c_str());
    return Traced(kStatusOpenSSLLibraryCallFailed);
  }
  TK_LOG(kLogDebug, "Set client certificate");
  LogNames(certificate.get());

  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 0; i < kMaxClientChainCertificates; ++i) {
    X509Ptr link(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!link) break;
    if (SSL_CTX_add0_chain_cert(ctx, link.get()) != 1) {
      TK_LOG(kLogError, "Failed to set client chain certificate : %s", OpenSslErrors().c_str());
      return Traced(kStatusOpenSSLLibraryCallFailed);
    }
    X509* added = link.release();
    TK_LOG(kLogDebug, "Set client chain certificate");
    LogNames(added);
  }
  // The end of the certificate text is not an error.
  ERR_clear_error();

  BioPtr key_bio = MemoryBio(key_pem);
  EVP_PKEY* key =
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, &NoPassphrase, nullptr) : nullptr;
  if (key == nullptr) {
    TK_LOG(kLogError, "Failed to read PEM formatted key from BIO buffer : %s",
           OpenSslErrors().c_str());
    return Traced(kStatusOpenSSLLibraryCallFailed);
  }
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1) {
    TK_LOG(kLogError, "Failed to set client key : %s", OpenSslErrors().c_str());
    return Traced(kStatusOpenSSLLibraryCallFailed);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    TK_LOG(kLogError, "Client private key does not match client certificate");
  }
  TK_LOG(kLogDebug, "Set client private key for Pipewell SSL connection");
  return kStatusSuccess;
}

NimboStatus SslSocket::GetCertificateNames(X509* certificate, std::string& subject,
                                           std::string& issuer) {
  if (certificate == nullptr) return Traced(kStatusOpenSSLLibraryCallFailed);
  if (!subject.empty() || !issuer.empty()) return Traced(kStatusInvalidParameter);
  auto print = [](X509_NAME* name, std::string& out) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE) < 0) return false;
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    out.assign(data != nullptr ? data : "", size > 0 ? static_cast<size_t>(size) : 0);
    return true;
  };
  if (!print(X509_get_issuer_name(certificate), issuer)) {
    TK_LOG(kLogDebug, "Failed to read issuer from client certificate");
    return Traced(kStatusOpenSSLLibraryCallFailed);
  }
  if (!print(X509_get_subject_name(certificate), subject)) {
    TK_LOG(kLogDebug, "Failed to read subject from client certificate");
    issuer.clear();
    return Traced(kStatusOpenSSLLibraryCallFailed);
  }
  return kStatusSuccess;
}

NimboStatus SslSocket::ExpectedPeerHost(std::string& host, const std::string& address) {
  if (address.empty()) return Traced(kStatusInvalidParameter);
  if (address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || close == 1) return Traced(kStatusInvalidParameter);
    host = address.substr(1, close - 1);
    return kStatusSuccess;
  }
  const size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0) return Traced(kStatusInvalidParameter);
  host = address.substr(0, colon);
  return kStatusSuccess;
}

}  // namespace Comms::Transport
