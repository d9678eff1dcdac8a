// Stands in for the CryptoAPI system certificate stores and the base64
// conversions: CertOpenStore (system stores by location and name),
// CertEnumCertificatesInStore, CertDuplicateCertificateContext,
// CertFreeCertificateContext, CertCloseStore, CryptBinaryToStringA and
// CryptStringToBinaryA.
//
// A system store is a directory of PEM files under the sandbox root:
//   C:\ProgramData\Microsoft\SystemCertificates\<Location>\<STORE>\*.pem
// with the locations LocalMachine, LocalMachineGroupPolicy,
// LocalMachineEnterprise, CurrentService, Services (machine-wide; only
// administrators may change them on Windows) and CurrentUser,
// CurrentUserGroupPolicy, Users (per user). Store names are upper case on
// disk and compared without regard to case. Each file may hold several
// certificates; a store lists them file by file in file-name order. The
// machine ROOT store (LocalMachine\ROOT) is seeded, the first time it is
// opened and does not exist yet, from the host's CA bundle
// (/etc/ssl/certs/ca-certificates.crt; tests choose another bundle or none),
// one file per certificate. Certificate contexts carry the encoded bytes and
// the encoding type only: reading the certificate (validity, names,
// signatures) is left to the caller's X.509 library.
//
// Thread-safety: any thread may call; one store handle may be enumerated by
// one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace winemu {

using HCERTSTORE = HANDLE;

// Store providers.
inline constexpr uintptr_t CERT_STORE_PROV_SYSTEM_W = 10;

// System store locations (the location part of CertOpenStore's flags).
inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_SERVICE = 0x00040000;
inline constexpr DWORD CERT_SYSTEM_STORE_SERVICES = 0x00050000;
inline constexpr DWORD CERT_SYSTEM_STORE_USERS = 0x00060000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER_GROUP_POLICY = 0x00070000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY = 0x00080000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE = 0x00090000;

// Store flags.
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;

// Encoding types.
inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Base64 forms.
inline constexpr DWORD CRYPT_STRING_BASE64HEADER = 0x00000000;
inline constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
inline constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000;
inline constexpr DWORD CRYPT_STRING_NOCR = 0x80000000;

// The error CryptoAPI reports for a store that does not exist.
inline constexpr DWORD kCryptErrorFileNotFound = 0x80070002;
// CRYPT_E_NOT_FOUND: the end of an enumeration.
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;

// A certificate in a store. The bytes belong to the context.
struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  const uint8_t* pbCertEncoded;
  DWORD cbCertEncoded;
  HCERTSTORE hCertStore;
};

// Opens a system store: `provider` CERT_STORE_PROV_SYSTEM_W, `flags` one
// location and store flags, `store_name` the store's name (const char16_t*).
// With CERT_STORE_OPEN_EXISTING_FLAG (or CERT_STORE_READONLY_FLAG) a store
// that does not exist gives null with kCryptErrorFileNotFound; otherwise it
// is created. ERROR_INVALID_PARAMETER for another provider, no location or
// no name. The handle is closed with CertCloseStore.
HCERTSTORE CertOpenStore(uintptr_t provider, DWORD encoding, uintptr_t crypt_provider, DWORD flags,
                         const void* store_name);
// false with ERROR_INVALID_HANDLE for a handle that is not an open store.
// Contexts handed out by the store stay valid after it is closed.
bool CertCloseStore(HCERTSTORE store, DWORD flags);
// The certificate after `previous` (null: the first), reading the store's
// files when the enumeration starts; `previous` is released. Null with
// CRYPT_E_NOT_FOUND at the end.
const CERT_CONTEXT* CertEnumCertificatesInStore(HCERTSTORE store, const CERT_CONTEXT* previous);
const CERT_CONTEXT* CertDuplicateCertificateContext(const CERT_CONTEXT* context);
bool CertFreeCertificateContext(const CERT_CONTEXT* context);

// As CryptBinaryToStringA: with CRYPT_STRING_BASE64HEADER the text is
// "-----BEGIN CERTIFICATE-----", lines of 64 base64 characters, then
// "-----END CERTIFICATE-----", each line ending in CR LF (LF only with
// CRYPT_STRING_NOCR; no line ends with CRYPT_STRING_NOCRLF). A null output
// sets *chars to the size needed with the terminator; otherwise *chars is
// the buffer size in, the length without terminator out
// (ERROR_MORE_DATA when short).
bool CryptBinaryToStringA(const uint8_t* binary, DWORD length, DWORD flags, char* text,
                          DWORD* chars);
// As CryptStringToBinaryA for CRYPT_STRING_BASE64HEADER (the first
// "-----BEGIN ...-----" block) and CRYPT_STRING_BASE64; `length` 0 means a
// terminated text. A null output sets *bytes to the size needed;
// ERROR_MORE_DATA when the buffer is short; ERROR_INVALID_DATA for text
// that is not such base64.
bool CryptStringToBinaryA(const char* text, DWORD length, DWORD flags, uint8_t* binary,
                          DWORD* bytes, DWORD* skip, DWORD* used_flags);

// ---- Store contents ------------------------------------------------------------

// The Linux directory of a system store (it need not exist); empty for an
// unknown location.
std::string SystemStoreDirectory(DWORD location, WStringView store_name);
// Writes a certificate (its DER bytes) into a store as the PEM file
// `file_name` (without directory), creating the store when needed.
bool AddCertificateToSystemStore(DWORD location, WStringView store_name,
                                 const std::vector<uint8_t>& der, const std::string& file_name);
// The CA bundle that seeds the machine ROOT store; an empty path seeds
// nothing. nullopt: the host's bundle again.
void SetSystemCaBundleForTesting(std::optional<std::string> path);

}  // namespace winemu
