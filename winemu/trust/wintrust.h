// Stands in for the WinTrust Authenticode provider and the CryptoAPI
// certificate helpers the code-signature verification calls:
// WinVerifyTrust (WINTRUST_ACTION_GENERIC_VERIFY_V2 on a file's embedded
// signature, with WSS_VERIFY_SPECIFIC and WSS_GET_SECONDARY_SIG_COUNT, and
// on a member of a security catalog, catalog_admin.h), the
// WTHelper accessors of the provider state, CertGetNameStringW,
// CryptHashCertificate, CryptDecodeObject of the SpcSpOpusInfo attribute
// and CertGetCertificateChain, all over OpenSSL 3.
//
// An embedded signature is the first PKCS#7 SignedData of the image's
// certificate table whose content is an SpcIndirectDataContent. The image
// digest skips the optional header's CheckSum, the security-directory entry
// and the certificate table. Nested signatures are the PKCS#7 values of the
// primary signer's unauthenticated attribute 1.3.6.1.4.1.311.2.4.1. A
// signature is checked for the image digest, the signer's signature, the
// code-signing usage of the signer's certificate and a chain to an anchor of
// the machine ROOT store (winemu/security/cert_stores.h; user stores never
// count), at the time of its counter-signature (PKCS#9 or RFC 3161) or now
// (the winemu clock). Intermediates come from the signature itself and the
// machine CA store; certificates in the machine DISALLOWED store are
// distrusted. CertGetCertificateChain completes a chain from the issuer
// directory (SetIssuerDirectoryForTesting; there is no network) by adding
// the issuers it finds there to the machine CA store.
//
// A file that is not a PE image has no embedded signature
// (TRUST_E_NOSIGNATURE); such files are signed through catalogs.
//
// A catalog member is trusted when the catalog's SignedData verifies, the
// member's calculated hash is among its subjects (TRUST_E_NOSIGNATURE
// otherwise) and its signer passes the same certificate checks.
//
// Every WTD_STATEACTION_VERIFY leaves a provider state that the caller
// closes with WTD_STATEACTION_CLOSE; the open states are counted
// (OpenTrustStatesForTesting) so that a test sees one left unclosed.
//
// Thread-safety: any thread may call; one provider state belongs to the
// thread that verified until it is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/security/cert_stores.h"

namespace winemu {

struct TrustGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  friend bool operator==(const TrustGuid&, const TrustGuid&) = default;
};

// {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
inline constexpr TrustGuid WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_CHOICE_CATALOG = 2;
inline constexpr DWORD WTD_STATEACTION_IGNORE = 0;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;
inline constexpr DWORD WTD_CACHE_ONLY_URL_RETRIEVAL = 0x1000;
inline constexpr DWORD WSS_VERIFY_SPECIFIC = 0x1;
inline constexpr DWORD WSS_GET_SECONDARY_SIG_COUNT = 0x2;

// Result codes of a trust verification.
inline constexpr DWORD TRUST_E_NOSIGNATURE = 0x800B0100;
inline constexpr DWORD TRUST_E_BAD_DIGEST = 0x80096010;
inline constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004;
inline constexpr DWORD TRUST_E_NO_SIGNER_CERT = 0x80096002;
inline constexpr DWORD TRUST_E_TIME_STAMP = 0x80096005;
inline constexpr DWORD TRUST_E_ACTION_UNKNOWN = 0x800B0002;
inline constexpr DWORD TRUST_E_SUBJECT_FORM_UNKNOWN = 0x800B0003;
inline constexpr DWORD TRUST_E_FAIL = 0x800B010B;
inline constexpr DWORD TRUST_E_EXPLICIT_DISTRUST = 0x800B0111;
inline constexpr DWORD DIGSIG_E_DECODE = 0x800B0006;
inline constexpr DWORD CERT_E_EXPIRED = 0x800B0101;
inline constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr DWORD CERT_E_CHAINING = 0x800B010A;
inline constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr DWORD CRYPT_E_FILE_ERROR = 0x80092003;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;

struct WINTRUST_FILE_INFO {
  DWORD cbStruct;
  const char16_t* pcwszFilePath;
  HANDLE hFile;
  const TrustGuid* pgKnownSubject;
};

struct WINTRUST_CATALOG_INFO {
  DWORD cbStruct;
  DWORD dwCatalogVersion;
  const char16_t* pcwszCatalogFilePath;
  const char16_t* pcwszMemberTag;
  const char16_t* pcwszMemberFilePath;
  HANDLE hMemberFile;
  const uint8_t* pbCalculatedFileHash;
  DWORD cbCalculatedFileHash;
  const void* pcCatalogContext;
  HANDLE hCatAdmin;
};

struct WINTRUST_SIGNATURE_SETTINGS {
  DWORD cbStruct;
  DWORD dwIndex;
  DWORD dwFlags;
  DWORD cSecondarySigs;
  DWORD dwVerifiedSigIndex;
  const void* pCryptoPolicy;
};

struct WINTRUST_DATA {
  DWORD cbStruct;
  void* pPolicyCallbackData;
  void* pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  union {
    WINTRUST_FILE_INFO* pFile;
    WINTRUST_CATALOG_INFO* pCatalog;
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  const char16_t* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  WINTRUST_SIGNATURE_SETTINGS* pSignatureSettings;
};

static_assert(sizeof(WINTRUST_DATA) == 88);
static_assert(sizeof(WINTRUST_FILE_INFO) == 32);
static_assert(sizeof(WINTRUST_SIGNATURE_SETTINGS) == 32);
static_assert(sizeof(WINTRUST_CATALOG_INFO) == 72);

struct CRYPT_ATTR_BLOB {
  DWORD cbData;
  const uint8_t* pbData;
};

struct CRYPT_ATTRIBUTE {
  const char* pszObjId;
  DWORD cValue;
  const CRYPT_ATTR_BLOB* rgValue;
};

struct CRYPT_ATTRIBUTES {
  DWORD cAttr;
  const CRYPT_ATTRIBUTE* rgAttr;
};

// The parts of a signer-information record the callers read.
struct CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CRYPT_ATTR_BLOB SerialNumber;  // least significant byte first
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
};

struct CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  const CERT_CONTEXT* pCert;
};

struct CRYPT_PROVIDER_SGNR {
  DWORD cbStruct;
  uint64_t sftVerifyAsOf;  // FILETIME: the time stamp, or the time of the verification
  DWORD csCertChain;
  const CRYPT_PROVIDER_CERT* pasCertChain;
  const CMSG_SIGNER_INFO* psSigner;
  DWORD dwError;
  DWORD csCounterSigners;
  const CRYPT_PROVIDER_SGNR* pasCounterSigners;
};

struct CRYPT_PROVIDER_DATA {
  DWORD cbStruct;
  DWORD csSigners;
  const CRYPT_PROVIDER_SGNR* pasSigners;
  DWORD dwFinalError;
};

// The trust verification. Answers 0 or a result code (also for a request
// it cannot take: TRUST_E_ACTION_UNKNOWN for another action,
// TRUST_E_SUBJECT_FORM_UNKNOWN for another union choice or a missing
// member). With WTD_STATEACTION_VERIFY the provider state goes into
// hWVTStateData (also when the result is an error); with
// WTD_STATEACTION_CLOSE the state is released and hWVTStateData cleared.
int32_t WinVerifyTrust(HANDLE window, const TrustGuid* action, WINTRUST_DATA* data);

const CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state);
// The signer `signer_index`, or its counter-signer `counter_index` when
// `counter_signer` is set; null (ERROR_INVALID_PARAMETER) when absent.
const CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(const CRYPT_PROVIDER_DATA* data,
                                                          DWORD signer_index, bool counter_signer,
                                                          DWORD counter_index);
// Certificate `index` of the signer's chain, 0 the signer's own.
const CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(const CRYPT_PROVIDER_SGNR* signer,
                                                        DWORD index);

inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 1;
// The simple display name (common name, else organisation, else
// organisational unit, else e-mail address) of the subject, or of the
// issuer with CERT_NAME_ISSUER_FLAG. Returns the count of UTF-16 units
// written or needed, the terminating null included; 1 (an empty text) when
// the certificate cannot be read or has no such name.
DWORD CertGetNameStringW(const CERT_CONTEXT* certificate, DWORD type, DWORD flags,
                         const void* type_para, char16_t* name, DWORD chars);

inline constexpr DWORD CALG_SHA1 = 0x8004;
inline constexpr DWORD CALG_SHA_256 = 0x800C;
// The hash of the encoded bytes; *size is the buffer size in and the hash
// size out (ERROR_MORE_DATA when short, NTE_BAD_ALGID for another algorithm).
bool CryptHashCertificate(uintptr_t provider, DWORD algorithm, DWORD flags, const uint8_t* encoded,
                          DWORD encoded_size, uint8_t* hash, DWORD* size);

// Stands in for reading pCertInfo->SerialNumber: the serial number of an
// encoded certificate, least significant byte first; false when the
// certificate cannot be decoded.
bool CertGetSerialNumber(const CERT_CONTEXT* certificate, std::vector<uint8_t>* serial);

inline constexpr const char* SPC_SP_OPUS_INFO_OBJID = "1.3.6.1.4.1.311.2.1.12";
inline constexpr DWORD SPC_URL_LINK_CHOICE = 1;
inline constexpr DWORD SPC_MONIKER_LINK_CHOICE = 2;
inline constexpr DWORD SPC_FILE_LINK_CHOICE = 3;

struct SPC_LINK {
  DWORD dwLinkChoice;
  const char16_t* pwszUrl;  // the URL or, for a file link, the file name
  CRYPT_ATTR_BLOB Moniker;  // the serialized object of a moniker link
};

struct SPC_SP_OPUS_INFO {
  const char16_t* pwszProgramName;
  const SPC_LINK* pMoreInfo;
  const SPC_LINK* pPublisherInfo;
};

// Decodes structure type SPC_SP_OPUS_INFO_OBJID into one buffer that starts
// with an SPC_SP_OPUS_INFO: a null output sets *size to the size needed;
// ERROR_MORE_DATA when the buffer is short; CRYPT_E_ASN1_BADTAG for bytes
// that are not such a structure; ERROR_INVALID_PARAMETER for another type.
bool CryptDecodeObject(DWORD encoding, const char* struct_type, const uint8_t* encoded,
                       DWORD encoded_size, DWORD flags, void* out, DWORD* size);

// CertGetCertificateChain reduced to what a chain refresh needs: tries to
// complete the chain of `certificate` to an anchor of the machine ROOT
// store, taking missing issuers from the issuer directory and adding each
// one found to the machine CA store. True when the chain reaches an anchor.
bool CertGetCertificateChain(const CERT_CONTEXT* certificate);

// The directory (Linux path) of DER or PEM certificates a chain build may
// fetch issuers from; empty: none.
void SetIssuerDirectoryForTesting(const std::string& directory);
// Provider states opened by WTD_STATEACTION_VERIFY and not yet closed.
int64_t OpenTrustStatesForTesting();

}  // namespace winemu
