// Time, identity and signed-document utilities of the common event schema:
// the schema's timestamp text ("2024-03-05T07:08:09.123Z", UTC, milliseconds
// cut) from and to timespec and FILETIME values, the entity id that names a
// process across hosts and reboots, the agent's architecture name and the
// check of a signed document (the form in which the management agent
// delivers policies and actions). The tamper-protection reader of signed
// policies is in rules/common_schema/tamper_protection.h.
//
// Callers: the event conversions, the alert and status builders, the field
// helpers of this folder, the response actions, the policy intake and the
// uninstall check.
//
// Thread-safety: pure functions of their arguments, the agent id and the
// boot id; any thread may call them at any time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace OrxUtilities {

// The first and last second the timestamp text is made for: 1970-01-01
// 00:00:00 and 3000-12-31 23:59:59 UTC.
inline constexpr int64_t kFirstFormattableSecond = 0;
inline constexpr int64_t kLastFormattableSecond = 32535215999;

// The timestamp text of `time`. Empty (with kStatusFailureInAnExternalSoftwareComponent and the
// system status traced) for a time outside the years 1970 to 3000 or nanoseconds outside
// 0..999999999.
std::string FormatTimestamp(const timespec& time);
// A FILETIME (100 ns since 1601) by value: 0 is the epoch; another value
// before 1970 gives the empty text.
std::string FormatFileTimeValue(uint64_t file_time);
// A FILETIME by reference: every value before 1970, 0 included, is the
// epoch text 1970-01-01T00:00:00.000Z.
std::string FormatFileTime(const uint64_t& file_time);

// Reads "YYYY-MM-DDThh:mm:ss.<fraction>[Z]": with the Z as UTC, without it
// as local time. The fraction's first nine digits are the nanoseconds (short
// fractions are filled with zeros, an empty one is 0). A calendar time the
// conversion cannot represent (outside the years 1970 to 3000) gives the
// seconds -1, as the conversion reports it. kStatusInvalidParameter empty text; kStatusNotFound no
// "."; kStatusNotImplemented the part before the "." does not match; kStatusInvalidInput a fraction
// with a non-digit (the seconds are already stored then).
NimboStatus ParseTimestampPrecise(const std::string& text, timespec& out);
// The same checks; only the seconds are read (a "." must still be there).
NimboStatus ParseTimestamp(const std::string& text, int64_t& seconds);
// ParseTimestampPrecise as a FILETIME; out written only on success.
NimboStatus ParseTimestampToFileTime(const std::string& text, uint64_t& out);

// The entity id of a process: 22 base64 characters of a SHA-256 over the
// agent id, the process id (first) and either the process start key
// (second, when not 0) or the boot id and the creation time (third), the
// latter marked with a leading "!". A failing hash or encoding step fails
// the call (traced) and leaves `id` empty: no partial id is ever produced.
[[nodiscard]] NimboStatus MakeEntityId(uint64_t first, uint64_t second, uint64_t third,
                                       std::string& id);

// Decodes the "signed" section of `document` ({"data": base64 of a JSON
// object, "signature": base64 of a signature over the decoded data}) into
// `out` and verifies the signature with `public_key` (PEM text of a public
// key; SHA-256 with the key's own scheme). With `skip_verification` the
// signature text must be present but is neither decoded nor checked.
// 0 with `out` holding the document. On every failure `out` is left empty:
// kStatusInvalidInput no "signed"; kStatusInvalidType "signed" not a map; kStatusNotFound no
// "signature" or "data"; the base64 or JSON status; kStatusProvidedPublicKeyWasInvalid an empty or
// unreadable key; kStatusAnExpectedGoodPointerWasInvalid no crypto service;
// kStatusSignatureCouldNotBeVerified the signature does not verify; kStatusInvalidParameter empty
// data or signature; kStatusOpenSSLLibraryCallFailed a library failure.
[[nodiscard]] NimboStatus VerifySignedDocument(std::vector<uint8_t> public_key,
                                               const Quorvel::QuorvelMap& document,
                                               Quorvel::QuorvelMap& out, bool skip_verification);

// The DER SubjectPublicKeyInfo of the first "PUBLIC KEY" block of PEM text
// (line breaks may be lost, as the policy's signing key arrives).
// kStatusProvidedPublicKeyWasInvalid when the text holds no readable public-key block.
[[nodiscard]] NimboStatus PublicKeyPemToDer(const std::vector<uint8_t>& pem,
                                            std::vector<uint8_t>& der);

// A policy's signing key (the base64-decoded agent.protection.signing_key)
// in the DER form that signatures are verified with: PEM text is converted,
// other bytes are taken as DER already (the form the agent stores). 0 only
// when the result loads as a public key; kStatusProvidedPublicKeyWasInvalid
// an empty or unreadable key; kStatusAnExpectedGoodPointerWasInvalid no
// crypto service; the library's status otherwise.
[[nodiscard]] NimboStatus SigningKeyToDer(const std::vector<uint8_t>& key,
                                          std::vector<uint8_t>& der);

}  // namespace OrxUtilities

namespace Host {

// "arm64" for the 64-bit build, else "x86"; computed once, valid for the
// life of the process.
const char* GetArchitecture();

}  // namespace Host
