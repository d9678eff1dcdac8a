// TlsConfig: the TLS settings of one TLS client of the service (the HTTP
// client, the outputs' TLS socket and Kafka producer, the management-server
// file API, the artifact and cloud-service clients): verification switches,
// trusted CA certificates, a pinned CA fingerprint, a pinned public-key
// hash, the client certificate and key with its pass phrase, and the allowed
// protocol versions, cipher suites and curves. PolicyTlsConfig::ReadTlsConfig
// fills a record from the keys below one policy section prefix (for example
// "output.lodestack.ssl"); owners copy the record into their clients.
//
// The record also carries the CA state a client builds up at run time
// (TlsConfig::Settings): the configured CA text, at most one session CA that
// a server may present when its SHA-256 fingerprint equals the pinned one,
// and the combined text of both. A process-wide cache holds the PEM text of
// the system root and intermediate certificate stores, refreshed on demand
// (RefreshSystemRootCertificates); a connection's CA bundle is the cached
// roots followed by the record's combined CA text (GetCaBundle).
//
// The tables of protocol versions, cipher suites and curves, with their
// names, are the vocabulary of the policy keys and of the status output
// (Describe).
//
// Secrets: the client key and its pass phrase are never written to the log,
// nor is a value that failed to parse as PEM (it may be a key); file paths
// are logged, inline PEM text is not. The destructor and the assignments
// overwrite the key and pass phrase storage they give up.
//
// Thread-safety: the process-wide certificate cache is read and replaced
// only under the process-wide TLS lock, held only while texts are copied and
// compared (the system stores are read outside it), so the static members
// may be called from any thread. A TlsConfig record has no lock: it belongs
// to one owner, which serialises its use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace Quorvel {
class QuorvelMap;
}  // namespace Quorvel

// Protocol versions (the values of TlsConfig::protocols).
enum TlsProtocolId : uint16_t {
  kTlsProtocol10 = 0,  // "TLSv1.0"
  kTlsProtocol11 = 1,  // "TLSv1.1"
  kTlsProtocol12 = 2,  // "TLSv1.2"
  kTlsProtocol13 = 3,  // "TLSv1.3"
};
inline constexpr uint16_t kTlsProtocolCount = 4;

// Curves (the values of TlsConfig::curves).
enum TlsCurveId : uint16_t {
  kTlsCurveP256 = 0,    // "P-256"
  kTlsCurveP384 = 1,    // "P-384"
  kTlsCurveP521 = 2,    // "P-521"
  kTlsCurveX25519 = 3,  // "X25519"
};
inline constexpr uint16_t kTlsCurveCount = 4;

// Cipher suites (the values of TlsConfig::cipherSuites): identifiers 0 to
// 26, of which 22 to 26 are the TLS 1.3 suites. The names are in the table
// of tls_config.cc (TlsConfig::CipherName and friends).
using TlsCipherId = uint16_t;
inline constexpr uint16_t kTlsCipherCount = 27;
inline constexpr uint16_t kTlsFirstTls13Cipher = 22;

class TlsConfig {
 public:
  // The CA state of a client.
  struct Settings {
    // A session CA has been accepted.
    bool sessionCaAdded = false;
    // SHA-256 fingerprint (64 lower-case hexadecimal digits) of the CA
    // certificate that may be accepted for the session; empty: none.
    std::string pinnedCaFingerprint;
    // The accepted session CA, PEM.
    std::string sessionCaPem;
    // The configured CA certificates, canonical PEM, each block ending in a
    // line feed.
    std::string configuredCaPem;
    // configuredCaPem followed by sessionCaPem, both canonical.
    std::string combinedCaPem;
  };

  // ---- The record ------------------------------------------------------
  // Default: every field as documented beside it.
  TlsConfig() = default;
  // Member by member, the CA state included, so a client that receives a
  // copy keeps any session CA the source had accepted.
  TlsConfig(const TlsConfig& other) = default;
  TlsConfig& operator=(const TlsConfig& other);
  TlsConfig(TlsConfig&& other) noexcept = default;
  TlsConfig& operator=(TlsConfig&& other) noexcept;
  // Overwrites the client key and pass phrase before their storage goes.
  ~TlsConfig();

  // The CA state. Policy: ".ca_trusted_fingerprint" (lower-cased) and
  // "<prefix>.certificate_authorities[i]".
  Settings settings;
  // True when the prefix itself is present in the policy. Default false.
  bool enabled = false;
  // ".verification_mode": "full" (both, the default), "certificate" (peer
  // only) or "none". Default true.
  bool verifyPeer = true;
  bool verifyHost = true;
  // ".ca_sha256": base64 SHA-256 hash of the server's public key (the
  // public-key pin). Default empty.
  std::string caSha256;
  // ".key" and ".certificate": canonical PEM (read from the value, or from
  // the file it names). Default empty.
  std::string clientKeyPem;
  std::string clientCertPem;
  // ".key_passphrase". Default empty.
  std::string keyPassphrase;
  // "<prefix>.supported_protocols[i]", "<prefix>.cipher_suites[i]",
  // "<prefix>.curve_types[i]": identifiers of the tables. Default empty.
  std::vector<uint16_t> protocols;
  std::vector<uint16_t> cipherSuites;
  std::vector<uint16_t> curves;

  // ---- CA state --------------------------------------------------------

  // The CA bundle for one connection: the cached system roots followed by
  // settings.combinedCaPem, each canonical (an empty or unusable part is
  // left out). Taken under the TLS lock.
  static std::string GetCaBundle(const Settings& settings);
  // A copy of the cached system intermediate certificates (PEM), taken
  // under the TLS lock; empty until a refresh finds some.
  static std::string GetSystemIntermediateCertificates();
  // Re-reads the system root and intermediate stores into the cache. 0 when
  // the cache was (re)filled or the root store is empty (cache kept), kStatusAlreadyExists
  // when nothing changed, the reading failure otherwise (cache kept).
  static NimboStatus RefreshSystemRootCertificates();
  // Accepts ca_pem as the session CA when fingerprint equals
  // settings.pinnedCaFingerprint exactly (length and bytes; case matters).
  // True when a session CA is present afterwards (an earlier one is never
  // replaced); false when none is pinned or the fingerprint differs.
  static bool AddSessionCaCertificate(Settings& settings, const std::string& ca_pem,
                                      const std::string& fingerprint);
  // Appends one configured CA (PEM text or the path of a PEM file) to
  // record.settings.configuredCaPem and rebuilds combinedCaPem. The failure
  // of AppendPemOrPath is returned with nothing changed.
  static NimboStatus AppendConfiguredCaCertificate(TlsConfig& record, const std::string& value);
  // combinedCaPem = configuredCaPem followed by sessionCaPem, each made
  // canonical (an empty or unusable part is left out).
  static void RebuildCaText(Settings& settings);

  // ---- PEM -------------------------------------------------------------

  // Appends to out the canonical PEM of value, which is PEM text or the path
  // of a PEM file (a file of at most 1 GiB; its buffer is wiped after use).
  // kStatusUnsupportedOrInvalidPEMFormat for an empty value, an unreadable file or text that is not
  // usable PEM; out unchanged on failure.
  static NimboStatus AppendPemOrPath(std::string& out, const std::string& value);
  // Appends the canonical form of pem to out, on a line of its own; out ends
  // in a line feed afterwards. kStatusUnsupportedOrInvalidPEMFormat (or the canonicaliser's status)
  // for empty or unusable text, out unchanged.
  static NimboStatus AppendCanonicalPem(std::string& out, const std::string& pem);

  // ---- Description and tables -----------------------------------------

  // The lines of the test and status output: "Verify TLS Peer          : "
  // and "Verify TLS Peer Hostname : " with yes/no, then, only when set, "CA
  // SHA256                : ", "Supported protocols      : ", "Supported
  // ciphers        : " and "Supported curves         : " (names joined by
  // ","; "Unknown" for an identifier outside the table). Never the key or
  // pass phrase.
  static std::vector<std::string> Describe(const TlsConfig& record);

  // Names of identifiers; "Unknown" for an identifier outside the table.
  static const char* ProtocolName(uint16_t id);
  static const char* CurveName(uint16_t id);
  // The printed (IANA) name and the OpenSSL name of a cipher suite.
  static const char* CipherName(uint16_t id);
  static const char* CipherOpenSslName(uint16_t id);
  // True for the TLS 1.3 suites (22 to 26).
  static bool IsTls13Cipher(uint16_t id) {
    return id >= kTlsFirstTls13Cipher && id < kTlsCipherCount;
  }
  // Whole-name, case-sensitive lookups; a cipher suite is found by any of
  // its three names. False when no row carries the name (id untouched).
  static bool FindProtocol(std::string_view name, uint16_t& id);
  static bool FindCurve(std::string_view name, uint16_t& id);
  static bool FindCipher(std::string_view name, uint16_t& id);

  // Empties the process-wide certificate cache (tests only).
  static void ResetSystemCertificatesForTesting();

 private:
  // Overwrites the secret members' storage (key and pass phrase).
  void WipeSecrets() noexcept;
};
