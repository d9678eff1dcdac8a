#include "foundation/http/tls_config.h"

#include <openssl/crypto.h>

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/buffer.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_map.h"
#include "foundation/crypto/pem_canonicalize.h"
#include "platform/files/file.h"
#include "platform/paths/path_type.h"
#include "platform/system/certificates.h"

namespace {

// A PEM file larger than this is refused.
constexpr uint64_t kMaxPemFileBytes = 1073741824;

constexpr char kUnknownName[] = "Unknown";

constexpr const char* kProtocolNames[kTlsProtocolCount] = {"TLSv1.0", "TLSv1.1", "TLSv1.2",
                                                           "TLSv1.3"};
constexpr const char* kCurveNames[kTlsCurveCount] = {"P-256", "P-384", "P-521", "X25519"};

struct CipherRow {
  const char* printed;  // the IANA name
  const char* alternate;
  const char* openssl;  // the name handed to the TLS library
};

constexpr CipherRow kCiphers[kTlsCipherCount] = {
    {"TLS_RSA_WITH_RC4_128_SHA", "RSA-RC4-128-SHA", "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "RSA-3DES-CBC3-SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "RSA-AES-128-CBC-SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "RSA-AES-256-CBC-SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "RSA-AES-128-CBC-SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "RSA-AES-128-GCM-SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "RSA-AES-256-GCM-SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-128-SHA", "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES-128-CBC-SHA",
     "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES-256-CBC-SHA",
     "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-128-SHA", "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-3DES-CBC3-SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES-128-CBC-SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES-256-CBC-SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES-128-CBC-SHA256",
     "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES-128-CBC-SHA256",
     "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES-128-GCM-SHA256",
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES-128-GCM-SHA256",
     "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES-256-GCM-SHA384",
     "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES-256-GCM-SHA384",
     "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305",
     "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
     "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", "TLS-AES-128-GCM-SHA256", "TLS_AES_128_GCM_SHA256"},
    {"TLS_AES_256_GCM_SHA384", "TLS-AES-256-GCM-SHA384", "TLS_AES_256_GCM_SHA384"},
    {"TLS_CHACHA20_POLY1305_SHA256", "TLS-CHACHA20-POLY1305-SHA256",
     "TLS_CHACHA20_POLY1305_SHA256"},
    {"TLS_AES_128_CCM_SHA256", "TLS-AES-128-CCM-SHA256", "TLS_AES_128_CCM_SHA256"},
    {"TLS_AES_128_CCM_8_SHA256", "TLS-AES-128-CCM-8-SHA256", "TLS_AES_128_CCM_8_SHA256"},
};

// The process-wide TLS state: the lock and the cached system certificates.
struct SystemCertificates {
  Mutex::CriticalSectionLock lock;
  std::string roots;
  std::string intermediates;
};

SystemCertificates& Cache() {
  static SystemCertificates cache;
  return cache;
}

void Wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// Scrubs a string that may hold key material when it goes out of scope.
class WipedString {
 public:
  WipedString() = default;
  ~WipedString() { Wipe(text); }
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  std::string text;
};

// What a log line may say about a value that is either a file path or PEM
// text: a path is shown, inline text never is (it may be a private key, or
// a key whose damage made it unparseable). Base64 has neither ':' nor '\',
// so only a drive or UNC path form is taken for a path.
std::string DescribeValueForLog(const std::string& value) {
  const bool drive_path = value.size() >= 3 && StringLib::ToLowerChar(value[0]) >= 'a' &&
                          StringLib::ToLowerChar(value[0]) <= 'z' && value[1] == ':' &&
                          (value[2] == '\\' || value[2] == '/');
  const bool unc_path = value.size() >= 3 && value[0] == '\\' && value[1] == '\\';
  bool single_line = value.size() <= 32767;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20) {
      single_line = false;
      break;
    }
  }
  if ((drive_path || unc_path) && single_line) return value;
  return "(inline text of " + std::to_string(value.size()) + " bytes, not shown)";
}

template <size_t N>
const char* NameOf(const char* const (&names)[N], uint16_t id) {
  return id < N ? names[id] : kUnknownName;
}

template <size_t N>
bool FindName(const char* const (&names)[N], std::string_view name, uint16_t& id) {
  for (size_t i = 0; i < N; ++i) {
    if (name == names[i]) {
      id = static_cast<uint16_t>(i);
      return true;
    }
  }
  return false;
}

std::string JoinNames(const std::vector<uint16_t>& ids, const char* (*name_of)(uint16_t)) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(name_of(ids[i]));
  }
  return out;
}

}  // namespace

// ---- The record ---------------------------------------------------------------

TlsConfig& TlsConfig::operator=(const TlsConfig& other) {
  if (this == &other) return *this;
  WipeSecrets();
  settings = other.settings;
  enabled = other.enabled;
  verifyPeer = other.verifyPeer;
  verifyHost = other.verifyHost;
  caSha256 = other.caSha256;
  clientKeyPem = other.clientKeyPem;
  clientCertPem = other.clientCertPem;
  keyPassphrase = other.keyPassphrase;
  protocols = other.protocols;
  cipherSuites = other.cipherSuites;
  curves = other.curves;
  return *this;
}

TlsConfig& TlsConfig::operator=(TlsConfig&& other) noexcept {
  if (this == &other) return *this;
  WipeSecrets();
  settings = std::move(other.settings);
  enabled = other.enabled;
  verifyPeer = other.verifyPeer;
  verifyHost = other.verifyHost;
  caSha256 = std::move(other.caSha256);
  clientKeyPem = std::move(other.clientKeyPem);
  clientCertPem = std::move(other.clientCertPem);
  keyPassphrase = std::move(other.keyPassphrase);
  protocols = std::move(other.protocols);
  cipherSuites = std::move(other.cipherSuites);
  curves = std::move(other.curves);
  return *this;
}

TlsConfig::~TlsConfig() { WipeSecrets(); }

void TlsConfig::WipeSecrets() noexcept {
  Wipe(clientKeyPem);
  Wipe(keyPassphrase);
}

// ---- CA state -----------------------------------------------------------------

std::string TlsConfig::GetCaBundle(const Settings& settings) {
  SystemCertificates& cache = Cache();
  Mutex::LockGuard hold(cache.lock);
  std::string bundle;
  bundle.reserve(cache.roots.size() + settings.combinedCaPem.size() + 2);
  if (!cache.roots.empty()) (void)AppendCanonicalPem(bundle, cache.roots);
  if (!settings.combinedCaPem.empty()) (void)AppendCanonicalPem(bundle, settings.combinedCaPem);
  return bundle;
}

std::string TlsConfig::GetSystemIntermediateCertificates() {
  SystemCertificates& cache = Cache();
  Mutex::LockGuard hold(cache.lock);
  return cache.intermediates;
}

NimboStatus TlsConfig::RefreshSystemRootCertificates() {
  // The stores are read outside the lock; only the comparison and the
  // replacement are done under it.
  std::string roots;
  NimboStatus status = Certificates::GetRootCertificatesPem(roots, false);
  if (status == kStatusNotFound) {
    roots.clear();  // an empty root store
  } else if (status != kStatusSuccess) {
    TK_LOG(kLogWarning, "Failed to read system root certificates");
    return TK_FAIL(status);
  }
  if (roots.empty()) {
    TK_LOG(kLogDebug, "Appending system certs");
    return kStatusSuccess;
  }

  std::string intermediates;
  status = Certificates::GetIntermediateCertificatesPem(intermediates);
  const bool have_intermediates = status == kStatusSuccess || status == kStatusNotFound;
  if (status == kStatusNotFound) intermediates.clear();
  if (!have_intermediates) TK_TRACE_SET(status);

  SystemCertificates& cache = Cache();
  {
    Mutex::LockGuard hold(cache.lock);
    if (roots == cache.roots && (!have_intermediates || intermediates == cache.intermediates)) {
      return TK_FAIL(kStatusAlreadyExists);
    }
    cache.roots = std::move(roots);
    if (have_intermediates) cache.intermediates = std::move(intermediates);
  }
  TK_LOG(kLogDebug, "Appending system certs");
  return kStatusSuccess;
}

bool TlsConfig::AddSessionCaCertificate(Settings& settings, const std::string& ca_pem,
                                        const std::string& fingerprint) {
  if (settings.sessionCaAdded) return true;
  if (settings.pinnedCaFingerprint.empty() || fingerprint != settings.pinnedCaFingerprint) {
    return false;
  }
  settings.sessionCaPem = ca_pem;
  RebuildCaText(settings);
  TK_LOG(kLogInfo, "Added session CA cert, fingerprint: %s", fingerprint.c_str());
  settings.sessionCaAdded = true;
  return true;
}

NimboStatus TlsConfig::AppendConfiguredCaCertificate(TlsConfig& record, const std::string& value) {
  TK_RETURN_IF_ERROR(AppendPemOrPath(record.settings.configuredCaPem, value));
  RebuildCaText(record.settings);
  return kStatusSuccess;
}

void TlsConfig::RebuildCaText(Settings& settings) {
  // An empty or unusable part is left out; the other still counts.
  std::string combined;
  for (const std::string* part : {&settings.configuredCaPem, &settings.sessionCaPem}) {
    if (part->empty()) continue;
    const NimboStatus status = AppendPemOrPath(combined, *part);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
  }
  settings.combinedCaPem = std::move(combined);
}

// ---- PEM ----------------------------------------------------------------------

NimboStatus TlsConfig::AppendCanonicalPem(std::string& out, const std::string& pem) {
  WipedString canonical;
  TK_RETURN_IF_ERROR(CanonicalizePem(pem, canonical.text));
  if (canonical.text.empty()) return TK_FAIL(kStatusUnsupportedOrInvalidPEMFormat);
  // Each part starts on a line of its own and the result ends in a line
  // feed, so blocks appended one after another never share a line.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(canonical.text);
  if (out.back() != '\n') out.push_back('\n');
  return kStatusSuccess;
}

NimboStatus TlsConfig::AppendPemOrPath(std::string& out, const std::string& value) {
  if (value.empty()) return TK_FAIL(kStatusUnsupportedOrInvalidPEMFormat);

  // Text that is not valid UTF-8 cannot be a path; it is tried as PEM.
  WString path;
  const bool is_path_text = StringLib::Utf8ToWide(value, path) == kStatusSuccess;
  if (!is_path_text || GenericUtils::GetPathType(path) == GenericUtils::PathType::Missing) {
    const NimboStatus status = AppendCanonicalPem(out, value);
    if (status != kStatusSuccess) {
      TK_TRACE_SET(status);
      TK_LOG(kLogInfo, "Invalid PEM or path: %s", DescribeValueForLog(value).c_str());
      return status;
    }
    return kStatusSuccess;
  }

  // The file may hold a private key: its buffer is wiped when freed.
  Buffer contents;
  contents.wipeOnFree = true;
  if (Vantrell::File::ReadWholeFile(path, contents, false, kMaxPemFileBytes) != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to read PEM from file: %s", value.c_str());
    return TK_FAIL(kStatusUnsupportedOrInvalidPEMFormat);
  }
  WipedString text;
  text.text.assign(contents.View());
  const NimboStatus status = AppendCanonicalPem(out, text.text);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    TK_LOG(kLogInfo, "Invalid PEM from file: %s", value.c_str());
    return status;
  }
  return kStatusSuccess;
}

// ---- Description and tables -------------------------------------------------

std::vector<std::string> TlsConfig::Describe(const TlsConfig& record) {
  std::vector<std::string> lines;
  lines.push_back(std::string("Verify TLS Peer          : ") + (record.verifyPeer ? "yes" : "no"));
  lines.push_back(std::string("Verify TLS Peer Hostname : ") + (record.verifyHost ? "yes" : "no"));
  if (!record.caSha256.empty()) lines.push_back("CA SHA256                : " + record.caSha256);
  if (!record.protocols.empty()) {
    lines.push_back("Supported protocols      : " + JoinNames(record.protocols, &ProtocolName));
  }
  if (!record.cipherSuites.empty()) {
    lines.push_back("Supported ciphers        : " + JoinNames(record.cipherSuites, &CipherName));
  }
  if (!record.curves.empty()) {
    lines.push_back("Supported curves         : " + JoinNames(record.curves, &CurveName));
  }
  return lines;
}

const char* TlsConfig::ProtocolName(uint16_t id) { return NameOf(kProtocolNames, id); }

const char* TlsConfig::CurveName(uint16_t id) { return NameOf(kCurveNames, id); }

const char* TlsConfig::CipherName(uint16_t id) {
  return id < kTlsCipherCount ? kCiphers[id].printed : kUnknownName;
}

const char* TlsConfig::CipherOpenSslName(uint16_t id) {
  return id < kTlsCipherCount ? kCiphers[id].openssl : kUnknownName;
}

bool TlsConfig::FindProtocol(std::string_view name, uint16_t& id) {
  return FindName(kProtocolNames, name, id);
}

bool TlsConfig::FindCurve(std::string_view name, uint16_t& id) {
  return FindName(kCurveNames, name, id);
}

bool TlsConfig::FindCipher(std::string_view name, uint16_t& id) {
  for (uint16_t i = 0; i < kTlsCipherCount; ++i) {
    const CipherRow& row = kCiphers[i];
    if (name == row.printed || name == row.alternate || name == row.openssl) {
      id = i;
      return true;
    }
  }
  return false;
}

void TlsConfig::ResetSystemCertificatesForTesting() {
  SystemCertificates& cache = Cache();
  Mutex::LockGuard hold(cache.lock);
  cache.roots.clear();
  cache.intermediates.clear();
}
