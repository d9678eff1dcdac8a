// The code-signature records of a file: SignatureInfo (one per file: the
// state of the verification, the catalog that signs the file, its catalog
// hashes and the verified signatures), SignatureEntry (one verified
// signature with its trust result, signer and counter-signer) and
// CertificateSummary (the identifying facts of one certificate), with the
// table that names trust-verification result codes and the three small
// operations on the records. The signature verification of the
// file-information library fills them, file objects and PE information
// objects keep them, and the event and alert builders turn them into the
// code-signature fields of their documents.
// Thread-safety: plain values without a lock; the owner (a file object,
// under its own lock) serialises access. The operations are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

// The identifying facts of one certificate.
struct CertificateSummary {
  // Simple display names of the issuer and of the subject; a signer's
  // subject name is the name shown as the signer everywhere.
  WString issuerName;
  WString subjectName;
  // The serial number from its most significant byte down, each byte as
  // two lower-case hexadecimal digits followed by one space.
  std::string serialNumber;
  // Only in a counter-signer summary: the signing-time text of the entry.
  std::string timeText;
  // SHA-256 of the encoded certificate, 64 lower-case hexadecimal digits.
  std::string thumbprint;

  friend bool operator==(const CertificateSummary&, const CertificateSummary&) = default;
};

// The result code an entry holds before a verification set one
// (TRUST_E_FAIL), and the name of that state.
inline constexpr uint32_t kSignatureInitialStatusCode = 0x800B010Bu;
inline constexpr const char16_t* kSignatureUnknownStatusName = u"errorCode_unknown";
// The status name of a trusted signature (result code 0).
inline constexpr const char16_t* kSignatureTrustedStatusName = u"trusted";

// One verified signature.
struct SignatureEntry {
  // From the signer's publisher information.
  WString programName;
  WString publisherLink;
  WString moreInfoLink;
  CertificateSummary signer;
  // The time-stamping certificate; empty without a counter-signature.
  CertificateSummary counterSigner;
  // The signer's certificate has been summarised into `signer`.
  bool hasSigner = false;
  // The counter-signature time in local time, "MM/DD/YYYY hh:mm".
  std::string signingTime;
  // The name of statusCode (Authenticode::StatusName).
  WString statusName = kSignatureUnknownStatusName;
  uint32_t statusCode = kSignatureInitialStatusCode;

  friend bool operator==(const SignatureEntry&, const SignatureEntry&) = default;
};

class SignatureInfo {
 public:
  // The status text of a record for which no verification was attempted.
  static constexpr const char16_t* kInitialStatusText =
      u"errorCode_endpoint: Initial state, no attempt to load signature was made";

  // A new record: the initial status text, every other field empty or false.
  SignatureInfo();
  // The same, describing the file at `path`.
  explicit SignatureInfo(const WString& path);
  SignatureInfo(const SignatureInfo&) = default;
  SignatureInfo& operator=(const SignatureInfo&) = default;
  SignatureInfo(SignatureInfo&&) noexcept = default;
  SignatureInfo& operator=(SignatureInfo&&) noexcept = default;
  ~SignatureInfo() = default;

  // The status text after a failed verification: "errorCode_endpoint: "
  // followed by the status's message.
  static WString FailureStatusText(NimboStatus status);

  // Binds the record to `path`: a path that differs from the record's in
  // any character (letter case included) first returns every field to the
  // initial state, so an earlier verification result survives only a
  // rebinding to the same path.
  static void ResetForPath(SignatureInfo& info, const WString& path);

  friend bool operator==(const SignatureInfo&, const SignatureInfo&) = default;

  // Empty after a successful verification; FailureStatusText after a failed
  // one; kInitialStatusText in a new record.
  WString statusText;
  // The file the record describes.
  WString path;
  // The security catalog that signs the file; empty when none does.
  WString catalogPath;
  // The file's hash as the catalog administrator computes it for "SHA256"
  // and for its default algorithm. Input and output of the verification:
  // known values (from the extended-attribute cache) spare their
  // computation.
  std::vector<uint8_t> catalogHashSha256;
  std::vector<uint8_t> catalogHashDefault;
  // No catalog signs the file and at least one signature was found.
  bool hasEmbeddedSignature = false;
  // catalogPath is not empty.
  bool isCatalogSigned = false;
  // A verification has finished successfully for `path`.
  bool isVerified = false;
  // Some entry has hasSigner set and the status name "trusted".
  bool isTrusted = false;
  // The primary signature first, then the nested ones in index order; one
  // entry for a catalog-signed file.
  std::vector<SignatureEntry> signatures;
};

namespace Authenticode {

// The status name of a trust-verification result code: "trusted" for 0,
// the name of the table for the 36 listed error codes, else "errorCode_"
// followed by the code as eight upper-case hexadecimal digits. `known`,
// when given, tells whether the table lists the code.
WString StatusName(uint32_t code, bool* known = nullptr);

// Stores `code` and its name in the entry; a code the table does not list
// is logged at error level ("Unknown WinVerifyTrust Error: %x").
void SetStatus(SignatureEntry& entry, uint32_t code);

// The entry that stands for the file: the first with hasSigner and the
// status name "trusted", else the first; a default entry (and
// kStatusInvalidParameter traced) for a record without signatures.
void SelectPrimarySignature(const SignatureInfo& info, SignatureEntry& out);

}  // namespace Authenticode
