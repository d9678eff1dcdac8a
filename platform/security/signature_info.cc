#include "platform/security/signature_info.h"

#include <cstdio>
#include <iterator>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "winemu/base/utf_codec.h"

namespace {

// Every name of a code without a row, and the code words of the records,
// start with this prefix.
constexpr const char16_t* kCodePrefix = u"errorCode_";

struct StatusRow {
  uint32_t code;
  const char16_t* name;
};

// Sorted by code for the bisection in StatusName.
constexpr StatusRow kStatusRows[] = {
    {0x00000000u, u"trusted"},
    {0x80092003u, u"errorFile"},
    {0x80096001u, u"errorSystemError"},
    {0x80096002u, u"errorNoSignerCert"},
    {0x80096003u, u"errorCounterSignature"},
    {0x80096004u, u"errorCertSignature"},
    {0x80096005u, u"errorTimeStamp"},
    {0x80096010u, u"errorBadDigest"},
    {0x800B0001u, u"errorProviderUnknown"},
    {0x800B0002u, u"errorActionUnknown"},
    {0x800B0003u, u"errorSubjectFormUnknown"},
    {0x800B0004u, u"errorSubjectNotTrusted"},
    {0x800B0005u, u"errorEncode"},
    {0x800B0006u, u"errorDecode"},
    {0x800B0007u, u"errorExtensibility"},
    {0x800B0008u, u"errorCrypto"},
    {0x800B0100u, u"noSignature"},
    {0x800B0101u, u"errorExpired"},
    {0x800B0102u, u"errorValidityPeriodNesting"},
    {0x800B0103u, u"errorRole"},
    {0x800B0104u, u"errorPathLenConst"},
    {0x800B0105u, u"errorCritical"},
    {0x800B0106u, u"errorPurpose"},
    {0x800B0107u, u"errorIssuerChaining"},
    {0x800B0108u, u"errorMalformed"},
    {0x800B0109u, u"errorUntrustedRoot"},
    {0x800B010Au, u"errorChaining"},
    {0x800B010Bu, u"errorTrustFail"},
    {0x800B010Cu, u"errorRevoked"},
    {0x800B010Du, u"errorUntrustedTestRoot"},
    {0x800B010Eu, u"errorRevocationFailure"},
    {0x800B010Fu, u"errorCnNoMatch"},
    {0x800B0110u, u"errorWrongUsage"},
    {0x800B0111u, u"errorExplicitDistrust"},
    {0x800B0112u, u"errorUntrustedCa"},
    {0x800B0113u, u"errorInvalidPolicy"},
    {0x800B0114u, u"errorInvalidName"},
};
static_assert(std::size(kStatusRows) == 37);

}  // namespace

SignatureInfo::SignatureInfo() : statusText(kInitialStatusText) {}

SignatureInfo::SignatureInfo(const WString& path) : statusText(kInitialStatusText), path(path) {}

WString SignatureInfo::FailureStatusText(NimboStatus status) {
  // Status messages are ASCII.
  return WString(kCodePrefix) + u"endpoint: " + winemu::Utf8ToUtf16(NimboStatusToString(status));
}

void SignatureInfo::ResetForPath(SignatureInfo& info, const WString& path) {
  if (info.path != path) info = SignatureInfo();
  info.path = path;
}

namespace Authenticode {

WString StatusName(uint32_t code, bool* known) {
  size_t low = 0;
  size_t high = std::size(kStatusRows);
  while (low < high) {
    const size_t mid = (low + high) / 2;
    if (kStatusRows[mid].code < code) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  const bool found = low < std::size(kStatusRows) && kStatusRows[low].code == code;
  if (known != nullptr) *known = found;
  if (found) return kStatusRows[low].name;
  WString digits;
  (void)StringLib::FormatToWide(digits, "%08X", code);
  return WString(kCodePrefix) + digits;
}

void SetStatus(SignatureEntry& entry, uint32_t code) {
  bool known = false;
  entry.statusName = StatusName(code, &known);
  entry.statusCode = code;
  if (!known) TK_LOG(kLogError, "Unknown WinVerifyTrust Error: %x", code);
}

void SelectPrimarySignature(const SignatureInfo& info, SignatureEntry& out) {
  out = SignatureEntry();
  if (info.signatures.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return;
  }
  for (const SignatureEntry& entry : info.signatures) {
    if (entry.hasSigner && entry.statusName == kSignatureTrustedStatusName) {
      out = entry;
      return;
    }
  }
  out = info.signatures.front();
}

}  // namespace Authenticode
