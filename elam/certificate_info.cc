#include "elam/certificate_info.h"

#include <openssl/evp.h>

namespace elam {
namespace {

void PutU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutText(std::vector<uint8_t>& out, const std::u16string& text) {
  for (char16_t c : text) PutU16(out, static_cast<uint16_t>(c));
  PutU16(out, 0);
}

size_t DigitsOf(uint16_t algorithm) {
  switch (algorithm) {
    case CALG_SHA1:
      return 40;
    case CALG_SHA_256:
      return 64;
    case CALG_SHA_384:
      return 96;
    default:
      return 0;
  }
}

// Reads a NUL-ended UTF-16 text at *at; false when it runs past the end.
bool TakeText(const uint8_t* bytes, size_t size, size_t* at, std::u16string* text) {
  text->clear();
  for (;;) {
    if (*at + 2 > size) return false;
    const char16_t c = static_cast<char16_t>(bytes[*at] | (bytes[*at + 1] << 8));
    *at += 2;
    if (c == 0) return true;
    text->push_back(c);
  }
}

std::u16string HexDigest(const EVP_MD* md, const std::string& seed, bool upper) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(seed.data(), seed.size(), digest, &length, md, nullptr);
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(static_cast<char16_t>(digits[digest[i] >> 4]));
    hex.push_back(static_cast<char16_t>(digits[digest[i] & 15]));
  }
  return hex;
}

}  // namespace

std::vector<uint8_t> EncodeCertificateInfo(const std::vector<ElamCertificateEntry>& entries) {
  std::vector<uint8_t> out;
  PutU16(out, static_cast<uint16_t>(entries.size()));
  for (const ElamCertificateEntry& entry : entries) {
    PutText(out, entry.hashHex);
    PutU16(out, entry.algorithm);
    PutText(out, entry.keyUsages);
  }
  return out;
}

bool DecodeCertificateInfo(const uint8_t* bytes, size_t size,
                           std::vector<ElamCertificateEntry>* entries) {
  entries->clear();
  if (bytes == nullptr || size < 2) return false;
  const size_t count = bytes[0] | (bytes[1] << 8);
  size_t at = 2;
  for (size_t index = 0; index < count; ++index) {
    ElamCertificateEntry entry;
    if (!TakeText(bytes, size, &at, &entry.hashHex) || at + 2 > size) return false;
    entry.algorithm = static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    at += 2;
    if (DigitsOf(entry.algorithm) == 0 || entry.hashHex.size() != DigitsOf(entry.algorithm)) {
      return false;
    }
    if (!TakeText(bytes, size, &at, &entry.keyUsages)) return false;
    entries->push_back(std::move(entry));
  }
  return at == size;
}

std::vector<ElamCertificateEntry> TestSignerCertificateEntries() {
  struct Row {
    uint16_t algorithm;
    bool upper;
  };
  constexpr Row kS256{CALG_SHA_256, true}, kS256Lower{CALG_SHA_256, false},
      kS384{CALG_SHA_384, true}, kS384Lower{CALG_SHA_384, false}, kS1{CALG_SHA1, true};
  const Row rows[20] = {kS256, kS256,      kS256, kS256,      kS256,      kS384,     kS384,
                        kS256, kS256Lower, kS256, kS256Lower, kS256,      kS256,     kS256,
                        kS256, kS1,        kS1,   kS256,      kS256Lower, kS384Lower};
  std::vector<ElamCertificateEntry> entries;
  for (int index = 0; index < 20; ++index) {
    const Row& row = rows[index];
    const EVP_MD* md = row.algorithm == CALG_SHA1      ? EVP_sha1()
                       : row.algorithm == CALG_SHA_384 ? EVP_sha384()
                                                       : EVP_sha256();
    ElamCertificateEntry entry;
    entry.algorithm = row.algorithm;
    entry.hashHex =
        HexDigest(md, "Tarnvik Kovagard test signer " + std::to_string(index + 1), row.upper);
    if (index == 6) {
      entry.keyUsages =
          u"1.3.6.1.4.1.311.97.1.0;1.3.6.1.4.1.311.97.604345717.176325621.911210245.448812013";
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace elam
