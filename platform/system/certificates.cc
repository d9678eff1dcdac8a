#include "platform/system/certificates.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "winemu/base/clock.h"
#include "winemu/security/cert_stores.h"

namespace Certificates {
namespace {

constexpr char kUnit[] = "Certificates";

// The machine-wide locations, in the order they are read. The per-user
// locations (current user 0x00010000, current user group policy 0x00070000,
// users 0x00060000) are left out on purpose: see the header.
constexpr winemu::DWORD kMachineLocations[] = {
    winemu::CERT_SYSTEM_STORE_CURRENT_SERVICE,
    winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE,
    winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE,
    winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY,
    winemu::CERT_SYSTEM_STORE_SERVICES,
};

// CRYPT_E_ASN1_BADTAG: what the system reports for bytes that are no
// certificate.
constexpr uint32_t kCryptErrorBadTag = 0x8009310B;

const char16_t* StoreName(int kind) { return kind == kRootStore ? u"ROOT" : u"CA"; }

time_t CurrentUnixTime() {
  return static_cast<time_t>((static_cast<int64_t>(winemu::GetSystemTimeAsFileTime()) -
                              static_cast<int64_t>(winemu::kFileTimeUnixEpoch)) /
                             10000000);
}

X509* ParseDer(const uint8_t* bytes, size_t length) {
  const unsigned char* cursor = bytes;
  return d2i_X509(nullptr, &cursor, static_cast<long>(length));
}

void CloseStore(winemu::HCERTSTORE store) {
  if (store == nullptr) return;
  if (!winemu::CertCloseStore(store, winemu::CERT_CLOSE_STORE_FORCE_FLAG)) {
    TK_UNIT_LOG(kUnit, kLogError, "Failed to close certificate store");
  }
}

// Calls `visit` for every certificate of the named store in every machine
// location, in order; a location without the store is skipped (traced).
void ForEachMachineCertificate(const char16_t* store_name,
                               const std::function<void(const winemu::CERT_CONTEXT&)>& visit) {
  winemu::HCERTSTORE store = nullptr;
  for (winemu::DWORD location : kMachineLocations) {
    CloseStore(store);
    store = winemu::CertOpenStore(
        winemu::CERT_STORE_PROV_SYSTEM_W, 0, 0,
        location | winemu::CERT_STORE_READONLY_FLAG | winemu::CERT_STORE_OPEN_EXISTING_FLAG,
        store_name);
    if (store == nullptr) {
      TK_UNIT_LOG(kUnit, kLogTrace, "Skipping store location %u", static_cast<unsigned>(location));
      continue;
    }
    const winemu::CERT_CONTEXT* context = nullptr;
    while ((context = winemu::CertEnumCertificatesInStore(store, context)) != nullptr) {
      visit(*context);
    }
  }
  CloseStore(store);
}

bool EntryLess(const std::shared_ptr<CertificateEntry>& a, const CertificateEntry& b) {
  if (a->encoding != b.encoding) return a->encoding < b.encoding;
  return a->pem < b.pem;
}

// Inserts at the sorted place; an equal entry already there wins.
void InsertSorted(CertificateCollection& out, CertificateEntry entry) {
  auto at = std::lower_bound(out.begin(), out.end(), entry, EntryLess);
  if (at != out.end() && (*at)->encoding == entry.encoding && (*at)->pem == entry.pem) return;
  out.insert(at, std::make_shared<CertificateEntry>(std::move(entry)));
}

int EncodingOf(winemu::DWORD encoding_type) {
  if (encoding_type == winemu::X509_ASN_ENCODING) return 1;
  if (encoding_type == winemu::PKCS_7_ASN_ENCODING) return 2;
  return 0;
}

NimboStatus JoinPem(const CertificateCollection& collection, std::string& out) {
  if (collection.empty()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return kStatusNotFound;
  }
  std::string text;
  for (const auto& entry : collection) {
    text += entry->pem;
    if (!StringLib::EndsWith(entry->pem, "\n")) text += "\n";
  }
  out = std::move(text);
  return kStatusSuccess;
}

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextDeleter {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct StackDeleter {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

// The slot of a verification that points to its gap flag.
int GapFlagIndex() {
  static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Records whether the chain had a gap and lets verification go on, so that
// every other error (expiry, an untrusted root, a bad signature) is seen
// and ignored.
int RecordGaps(int ok, X509_STORE_CTX* context) {
  if (!ok) {
    const int error = X509_STORE_CTX_get_error(context);
    if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
        error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
        error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
      auto* partial = static_cast<bool*>(X509_STORE_CTX_get_ex_data(context, GapFlagIndex()));
      if (partial != nullptr) *partial = true;
    }
  }
  return 1;
}

}  // namespace

NimboStatus CollectStoreCertificates(CertificateCollection& out, int kind) {
  if (kind != kRootStore && kind != kIntermediateStore) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const time_t now = CurrentUnixTime();
  ForEachMachineCertificate(StoreName(kind), [&](const winemu::CERT_CONTEXT& context) {
    // Only certificates that can be read and are valid now are kept.
    std::unique_ptr<X509, X509Deleter> certificate(
        ParseDer(context.pbCertEncoded, context.cbCertEncoded));
    if (!certificate) return;
    if (ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate.get()), now) > 0 ||
        ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate.get()), now) < 0) {
      return;
    }
    CertificateEntry entry;
    entry.encoding = EncodingOf(context.dwCertEncodingType);
    winemu::DWORD chars = 0;
    if (!winemu::CryptBinaryToStringA(context.pbCertEncoded, context.cbCertEncoded,
                                      winemu::CRYPT_STRING_BASE64HEADER, nullptr, &chars)) {
      TK_UNIT_LOG(kUnit, kLogError, "Failed to convert certificate from binary format");
      return;
    }
    std::string text(static_cast<size_t>(chars) + 1, '\0');
    chars += 1;
    if (!winemu::CryptBinaryToStringA(context.pbCertEncoded, context.cbCertEncoded,
                                      winemu::CRYPT_STRING_BASE64HEADER, text.data(), &chars)) {
      TK_UNIT_LOG(kUnit, kLogError, "Failed to convert certificate to binary format");
      return;
    }
    text.resize(chars);
    entry.pem = std::move(text);
    InsertSorted(out, std::move(entry));
  });
  TK_UNIT_LOG(kUnit, kLogDebug, "Number of certificates: %u", static_cast<unsigned>(out.size()));
  return kStatusSuccess;
}

NimboStatus GetRootCertificatesPem(std::string& out, bool with_intermediates) {
  CertificateCollection collection;
  const NimboStatus status = CollectStoreCertificates(collection, kRootStore);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    return status;
  }
  if (with_intermediates) (void)CollectStoreCertificates(collection, kIntermediateStore);
  return JoinPem(collection, out);
}

NimboStatus GetIntermediateCertificatesPem(std::string& out) {
  CertificateCollection collection;
  const NimboStatus status = CollectStoreCertificates(collection, kIntermediateStore);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    return status;
  }
  return JoinPem(collection, out);
}

CertContext::CertContext(uint32_t encoding_type, std::vector<uint8_t> der, X509* certificate)
    : encoding_type_(encoding_type), der_(std::move(der)), certificate_(certificate) {}

CertContext::~CertContext() { X509_free(certificate_); }

CertContextHolder PemToCertContext(const char* pem) {
  if (pem == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return nullptr;
  }
  // The decoded size is asked for first, so a certificate of any size fits.
  winemu::DWORD size = 0;
  if (!winemu::CryptStringToBinaryA(pem, 0, winemu::CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                    nullptr, nullptr)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    return nullptr;
  }
  std::vector<uint8_t> der(size);
  if (!winemu::CryptStringToBinaryA(pem, 0, winemu::CRYPT_STRING_BASE64HEADER, der.data(), &size,
                                    nullptr, nullptr)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    return nullptr;
  }
  der.resize(size);
  X509* certificate = ParseDer(der.data(), der.size());
  if (certificate == nullptr) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               kCryptErrorBadTag);
    return nullptr;
  }
  return std::make_unique<CertContext>(winemu::X509_ASN_ENCODING | winemu::PKCS_7_ASN_ENCODING,
                                       std::move(der), certificate);
}

bool HasCompleteChain(const CertContextHolder& holder) {
  if (!holder || holder->certificate() == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return false;
  }
  std::unique_ptr<X509_STORE, StoreDeleter> anchors(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackDeleter> intermediates(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> context(X509_STORE_CTX_new());
  if (!anchors || !intermediates || !context) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // The chain may be built from the machine stores only.
  ForEachMachineCertificate(u"ROOT", [&](const winemu::CERT_CONTEXT& cert) {
    std::unique_ptr<X509, X509Deleter> parsed(ParseDer(cert.pbCertEncoded, cert.cbCertEncoded));
    if (parsed) X509_STORE_add_cert(anchors.get(), parsed.get());
  });
  ForEachMachineCertificate(u"CA", [&](const winemu::CERT_CONTEXT& cert) {
    X509* parsed = ParseDer(cert.pbCertEncoded, cert.cbCertEncoded);
    if (parsed != nullptr && sk_X509_push(intermediates.get(), parsed) == 0) X509_free(parsed);
  });
  if (X509_STORE_CTX_init(context.get(), anchors.get(), holder->certificate(),
                          intermediates.get()) != 1) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::ERROR_INTERNAL_ERROR);
    return false;
  }
  bool partial = false;
  X509_STORE_CTX_set_ex_data(context.get(), GapFlagIndex(), &partial);
  X509_STORE_CTX_set_verify_cb(context.get(), RecordGaps);
  X509_STORE_CTX_set_time(context.get(), 0, CurrentUnixTime());
  (void)X509_verify_cert(context.get());
  return !partial;
}

bool PemHasCompleteChain(const std::string& pem) {
  CertContextHolder holder = PemToCertContext(pem.c_str());
  if (!holder) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return false;
  }
  return HasCompleteChain(holder);
}

}  // namespace Certificates
