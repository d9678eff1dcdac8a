// SignatureInfo: the code-signature facts of one file as they travel
// through the service. The signature verification of the file-information
// library fills it (from the file itself, or partly from the digests and
// signers cached in the file's extended attribute), the file objects keep
// it and copy it out, and the event and alert builders turn it into the
// code-signature fields of their documents. Authenticode::SignerEntry is one
// entry of the file's certificate chain as the verification produces it.
// Thread-safety: plain values without a lock; the owner (a file object,
// under its own lock) serialises access.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace Authenticode {

// One entry of a file's certificate chain.
struct SignerEntry {
  WString signerName;
  // The certificate thumbprint as 64 hexadecimal characters.
  std::string thumbprint;
  // A signer rather than a counter-signature.
  bool isSigner = false;
  // "trusted", or an error name such as "errorUntrustedRoot".
  WString statusText;
  uint32_t statusCode = 0;

  friend bool operator==(const SignerEntry&, const SignerEntry&) = default;
};

}  // namespace Authenticode

class SignatureInfo {
 public:
  // The status text of a record for which no verification was attempted.
  static constexpr const char16_t* kInitialStatusText =
      u"errorCode_endpoint: Initial state, no attempt to load signature was made";

  // A new record: the initial status text, every other field empty or false.
  SignatureInfo();
  // The same, describing the file at `path`.
  explicit SignatureInfo(const WString& path);
  // Copies every field, the signer entries by their own copy.
  SignatureInfo(const SignatureInfo& other);
  // Copies the three texts, the two catalog hashes, the four flags and the
  // signer entries from `other`; assigning a record to itself leaves it
  // unchanged.
  SignatureInfo& operator=(const SignatureInfo& other);
  SignatureInfo(SignatureInfo&&) noexcept = default;
  SignatureInfo& operator=(SignatureInfo&&) noexcept = default;
  ~SignatureInfo() = default;

  // The status text after a failed verification: "errorCode_endpoint: "
  // followed by the status's message.
  static WString FailureStatusText(NimboStatus status);

  friend bool operator==(const SignatureInfo&, const SignatureInfo&) = default;

  // Empty after a successful verification; FailureStatusText after a failed
  // one; kInitialStatusText in a new record.
  WString statusText;
  // The file the record describes.
  WString path;
  // The security catalog through which the file is signed; empty when the
  // file carries its own signature or none.
  WString catalogPath;
  // The file's hash as computed for a catalog lookup with "SHA256" (32
  // bytes when known) and with the default SHA-1 algorithm (20 bytes when
  // known). Input and output of the verification: known values (for example
  // from the extended-attribute cache) spare their computation.
  std::vector<uint8_t> catalogSha256;
  std::vector<uint8_t> catalogSha1;
  // Signers were found and no catalog: the file carries its own signature.
  // Never true together with catalogSignature.
  bool embeddedSignature = false;
  // The catalog path is not empty.
  bool catalogSignature = false;
  // The verification has run; a verified record has an empty status text.
  bool verified = false;
  // A signer entry that is a signer (not a counter-signature) has the status
  // text "trusted"; implies at least one entry.
  bool trusted = false;
  std::vector<Authenticode::SignerEntry> signers;
};
