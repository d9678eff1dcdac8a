// The TLS context callbacks of HTTP transfers. libcurl hands the transport
// (http_lib.h) the OpenSSL context of every transfer before its handshake;
// ConfigureSslContext loads the transfer's CA certificates, client
// certificate and key from PEM text in memory, removes the server-name
// indication when asked, tolerates servers that close without a TLS close
// notification, and installs VerifyPeerChain, which also draws on the
// system's intermediate certificates and, when the server's chain fails,
// records that chain so that the HTTP client can accept a pinned CA from it.
// Called only by libcurl on the transfer's thread, with a TlsContextData made
// afresh for each transfer by NativeCurlWrapper::PerformOnce.
// Thread-safety: the callbacks touch only their transfer's data; the system
// intermediate certificates are copied under the process-wide TLS lock.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "foundation/http/http_client_types.h"

namespace HttpLib {

// Extension type of the client extension whose add callback clears the
// server name.
inline constexpr unsigned int kClearServerNameExtension = 0xFF00;

// The per-transfer data of the TLS callbacks.
struct TlsContextData {
  // The CA certificates (kind 1), then the client certificate (2) and key
  // (3), in the order the transport added them.
  std::vector<CertEntry> configuredEntries;
  // The server's chain, recorded by VerifyPeerChain when verification fails.
  std::vector<CertEntry> peerEntries;
  bool removeSni = false;
};

// libcurl's CURLOPT_SSL_CTX_FUNCTION: prepares `ssl_ctx` (an SSL_CTX) from
// `data` (a TlsContextData). CURLE_OK when the context is ready,
// CURLE_SSL_CERTPROBLEM (58) otherwise, which fails the transfer; the reason
// is logged.
CURLcode ConfigureSslContext(CURL* handle, void* ssl_ctx, void* data);

// The add callback of the client extension kClearServerNameExtension: clears
// the connection's server host name before OpenSSL writes its own
// extensions into the ClientHello, and returns 0 so that the extension
// itself is not sent either.
int ClearServerName(SSL* ssl, unsigned int extension_type, const unsigned char** out,
                    size_t* out_length, int* alert, void* argument);

// OpenSSL's certificate-verification callback, with `data` a TlsContextData:
// verifies the chain with the system intermediate certificates added to the
// untrusted ones; when the result is 0 or less, records every certificate of
// the chain as built (PEM, SHA-256 as lower-case hexadecimal, kind 1) in
// data->peerEntries. Returns the verification result.
int VerifyPeerChain(X509_STORE_CTX* context, void* data);

}  // namespace HttpLib
