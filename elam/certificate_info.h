// The early-launch driver's signer-certificate information: the resource
// "MICROSOFTELAMCERTIFICATEINFO" of type "MSELAMCERTINFOID" (language 1033)
// that names the certificates the agent service is signed with. Little-endian,
// packed: an unsigned 16-bit entry count, then per entry the certificate
// hash as hexadecimal digits in UTF-16 ended by a NUL, the hash algorithm
// (an unsigned 16-bit ALG_ID) and the extended-key-usage list (object
// identifiers separated by ";", UTF-16, ended by a NUL; only the NUL for an
// entry without a restriction). Nothing follows the last entry.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace elam {

inline constexpr char16_t kCertificateInfoType[] = u"MSELAMCERTINFOID";
inline constexpr char16_t kCertificateInfoName[] = u"MICROSOFTELAMCERTIFICATEINFO";
inline constexpr uint16_t kCertificateInfoLanguage = 1033;

inline constexpr uint16_t CALG_SHA1 = 0x8004;
inline constexpr uint16_t CALG_SHA_256 = 0x800C;
inline constexpr uint16_t CALG_SHA_384 = 0x800D;

struct ElamCertificateEntry {
  std::u16string hashHex;
  uint16_t algorithm = 0;
  std::u16string keyUsages;  // empty: no restriction

  friend bool operator==(const ElamCertificateEntry&, const ElamCertificateEntry&) = default;
};

std::vector<uint8_t> EncodeCertificateInfo(const std::vector<ElamCertificateEntry>& entries);
// false for fewer bytes than the count announces, bytes after the last entry,
// an unknown algorithm or a hash whose length does not fit its algorithm.
// Seam only tests drive: they read back what the build encoded.
bool DecodeCertificateInfo(const uint8_t* bytes, size_t size,
                           std::vector<ElamCertificateEntry>* entries);

// The 20 entries of the test signing set-up, in the driver's order: the
// digests of the test signer's certificates (SHA-256, SHA-384 and SHA-1
// digests of its named test signing seeds), upper-case but for entries 9, 11,
// 19 and 20; entry 7 limits the usage to the early-launch identifier and the
// set-up's own. Encoded they are 2940 bytes.
std::vector<ElamCertificateEntry> TestSignerCertificateEntries();

}  // namespace elam
