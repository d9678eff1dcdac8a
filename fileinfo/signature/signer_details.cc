#include "fileinfo/signature/signer_details.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "fileinfo/pe/pe_info.h"

namespace Authenticode {
namespace {

using namespace winemu;

NimboStatus ExternalFailure() {
  const NimboStatus status = kStatusExternalFailure;
  TK_TRACE_SYSTEM_ERROR(status, GetLastError());
  return status;
}

// A name of the certificate: the length first (the null counted), then the
// text without its null.
NimboStatus ReadName(const CERT_CONTEXT* certificate, DWORD flags, WString& out) {
  const DWORD length =
      CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
  if (length == 0) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  WString text(length, u'\0');
  const DWORD written = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags,
                                           nullptr, text.data(), length);
  if (written == 0) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  text.resize(written - 1);
  out = std::move(text);
  return kStatusSuccess;
}

void CopyLink(const SPC_LINK* link, WString& out) {
  if (link == nullptr || link->pwszUrl == nullptr) return;
  if (link->dwLinkChoice == SPC_URL_LINK_CHOICE || link->dwLinkChoice == SPC_FILE_LINK_CHOICE) {
    out = link->pwszUrl;
  }
}

}  // namespace

WINTRUST_DATA MakeTrustRequest(uint32_t union_choice) {
  WINTRUST_DATA request{};
  request.cbStruct = sizeof(WINTRUST_DATA);
  request.dwUIChoice = WTD_UI_NONE;
  request.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  request.dwUnionChoice = union_choice;
  request.dwStateAction = WTD_STATEACTION_VERIFY;
  request.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  return request;
}

void CloseTrustState(WINTRUST_DATA& request) {
  request.dwStateAction = WTD_STATEACTION_CLOSE;
  TrustGuid action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  (void)WinVerifyTrust(INVALID_HANDLE_VALUE, &action, &request);
}

NimboStatus SummarizeCertificate(const CERT_CONTEXT* certificate, CertificateSummary& out) {
  std::vector<uint8_t> serial;
  if (certificate == nullptr || !CertGetSerialNumber(certificate, &serial)) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string serial_text;
  serial_text.reserve(serial.size() * 3);
  for (auto it = serial.rbegin(); it != serial.rend(); ++it) {
    serial_text += kHex[*it >> 4];
    serial_text += kHex[*it & 15];
    serial_text += ' ';
  }
  out.serialNumber = std::move(serial_text);
  TK_RETURN_IF_ERROR(ReadName(certificate, CERT_NAME_ISSUER_FLAG, out.issuerName));
  TK_RETURN_IF_ERROR(ReadName(certificate, 0, out.subjectName));
  uint8_t hash[32];
  DWORD size = sizeof hash;
  if (!CryptHashCertificate(0, CALG_SHA_256, 0, certificate->pbCertEncoded,
                            certificate->cbCertEncoded, hash, &size)) {
    return ExternalFailure();
  }
  std::string hex;
  TK_RETURN_IF_ERROR(StringLib::BytesToHex(hash, size, hex));
  out.thumbprint = std::move(hex);
  return kStatusSuccess;
}

NimboStatus ReadOpusInfo(const CMSG_SIGNER_INFO* signer, SignatureEntry& entry) {
  if (signer == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  entry.programName.clear();
  entry.publisherLink.clear();
  entry.moreInfoLink.clear();
  const CRYPT_ATTRIBUTE* attribute = nullptr;
  for (DWORD i = 0; i < signer->AuthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& candidate = signer->AuthAttrs.rgAttr[i];
    if (candidate.pszObjId != nullptr &&
        std::strcmp(candidate.pszObjId, SPC_SP_OPUS_INFO_OBJID) == 0) {
      attribute = &candidate;
      break;
    }
  }
  if (attribute == nullptr) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  if (attribute->cValue == 0 || attribute->rgValue == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const CRYPT_ATTR_BLOB& value = attribute->rgValue[0];
  DWORD size = 0;
  if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, SPC_SP_OPUS_INFO_OBJID,
                         value.pbData, value.cbData, 0, nullptr, &size)) {
    return ExternalFailure();
  }
  // Kept as pointers-sized words so that the record at its start is aligned.
  std::unique_ptr<uint64_t[]> buffer(new (std::nothrow) uint64_t[(size + 7) / 8]());
  if (!buffer) {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
    return kStatusOutOfMemory;
  }
  if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, SPC_SP_OPUS_INFO_OBJID,
                         value.pbData, value.cbData, 0, buffer.get(), &size)) {
    return ExternalFailure();
  }
  const auto* info = reinterpret_cast<const SPC_SP_OPUS_INFO*>(buffer.get());
  if (info->pwszProgramName != nullptr) entry.programName = info->pwszProgramName;
  CopyLink(info->pPublisherInfo, entry.publisherLink);
  CopyLink(info->pMoreInfo, entry.moreInfoLink);
  return kStatusSuccess;
}

NimboStatus WalkSigner(HANDLE state, uint32_t code, SignatureEntry& entry, const SignerHook& hook) {
  SetStatus(entry, code);
  const CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
  if (data == nullptr) return ExternalFailure();
  const CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, false, 0);
  if (signer == nullptr) return ExternalFailure();
  const CRYPT_PROVIDER_CERT* certificate = WTHelperGetProvCertFromChain(signer, 0);
  if (certificate == nullptr) return ExternalFailure();
  CertificateSummary summary;
  TK_RETURN_IF_ERROR(SummarizeCertificate(certificate->pCert, summary));
  if (hook) TK_RETURN_IF_ERROR(hook(*signer, summary));
  entry.signer = std::move(summary);
  entry.hasSigner = true;
  (void)ReadOpusInfo(signer->psSigner, entry);
  const CRYPT_PROVIDER_SGNR* counter_signer = WTHelperGetProvSignerFromChain(data, 0, true, 0);
  if (counter_signer != nullptr) {
    const CRYPT_PROVIDER_CERT* counter_certificate =
        WTHelperGetProvCertFromChain(counter_signer, 0);
    if (counter_certificate == nullptr) return ExternalFailure();
    CertificateSummary counter_summary;
    (void)SummarizeCertificate(counter_certificate->pCert, counter_summary);
    entry.counterSigner = std::move(counter_summary);
    const uint64_t time = counter_signer->sftVerifyAsOf;
    (void)FormatSigningTime(&time, entry);
  }
  return kStatusSuccess;
}

}  // namespace Authenticode
