// Comms::Transport::SslSocket: the TLS variant of the output transport
// socket. It connects like TcpSocket (through the same proxy logic), builds
// an OpenSSL client context from the output's TLS settings (protocol
// versions, ciphers, curves, trust store, client certificate), runs the
// handshake on the non-blocking BIO and verifies the server: its chain
// against the trust store, its host name or IP address, and, when the chain
// does not verify, a CA pinned by its SHA-256 fingerprint.
//
// Pinning: a pinned fingerprint never rescues a chain merely because the
// server sent a certificate with that fingerprint. The chain is verified a
// second time with the pinned certificate as the only trust anchor (same
// purpose, host and time checks); only when that succeeds is the pinned
// certificate accepted as the session CA (kept in this socket's copy of the
// TLS settings, so it is in the trust store of every later Connect of the
// socket) and the connection allowed.
//
// The client key is read from memory, never logged, and an encrypted key
// is refused rather than asking for a pass phrase.
//
// Thread-safety: as TcpSocket; the verification callback runs on the
// connecting thread and writes only this socket's TLS settings.
#pragma once

#include <openssl/types.h>

#include <string>

#include "comms/transports/transport_socket.h"

namespace Comms::Transport {

class SslSocket final : public TcpSocket {
 public:
  explicit SslSocket(SocketSettings settings) : TcpSocket(std::move(settings)) {}

  int Kind() override { return 2; }
  // TCP connect, then TLS. kStatusInvalidOrUnpermittedStateEncountered for an empty or unusable
  // trust bundle, kStatusOpenSSLFailedToSetCiphers or kStatusOpenSSLFailedToSetCurves for ciphers
  // or curves OpenSSL refuses, kStatusInvalidParameter for incomplete client-certificate settings
  // or an address without a usable host, kStatusOpenSSLLibraryCallFailed for a failed OpenSSL step,
  // kStatusCertificateVerificationFailed when verification is on and the server did not verify.
  NimboStatus Connect(int timeout_seconds) override;
  NimboStatus Send(const uint8_t* data, size_t length, size_t* sent) override;
  NimboStatus Receive(uint8_t* buffer, size_t capacity, size_t* received) override;
  // TcpSocket's check, then kStatusInvalidOrUnpermittedStateEncountered when TLS is not enabled in
  // the settings.
  NimboStatus Validate() override;

  // The certificate-verification callback (installed when peer
  // verification is on); `tls` is the socket's TLS settings.
  static int VerifyCertificateCallback(X509_STORE_CTX* ctx, TlsConfig* tls);
  // Installs the client certificate, its chain and its key. 0 also when
  // neither certificate nor key is set; kStatusInvalidParameter when only one of them is set;
  // kStatusOpenSSLLibraryCallFailed when OpenSSL refuses one of them.
  static NimboStatus SetClientCertificate(SSL_CTX* ctx, const SocketSettings& settings);
  // One-line subject and issuer of a certificate; kStatusOpenSSLLibraryCallFailed for none or a
  // print failure, kStatusInvalidParameter when an output is not empty.
  static NimboStatus GetCertificateNames(X509* certificate, std::string& subject,
                                         std::string& issuer);
  // The host part of an address: the text inside "[...]" or before the
  // first ':'; kStatusInvalidParameter when there is none.
  static NimboStatus ExpectedPeerHost(std::string& host, const std::string& address);
};

}  // namespace Comms::Transport
