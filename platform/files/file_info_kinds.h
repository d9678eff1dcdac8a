// FileInfoKinds: the set of file-information kinds with which callers name
// the parts of a file's information object to load or to copy out (the
// three digest texts, the import hash, the code signature, the PE record,
// the version resource and the .NET part). Requested by the event sources,
// the events cache, the alert builders and the file-information library.
// Eight one-bit members in one 32-bit unit; bits 8 to 31 are always zero.
// Each kind is a constant with only its own bit set, made during static
// (constant) initialisation, so it may be read from any thread at any time;
// a FileInfoKinds value itself is a plain value.
#pragma once

#include <cstdint>

struct FileInfoKinds {
  uint32_t md5 : 1 = 0;          // bit 0: MD5 text of the digests part
  uint32_t sha1 : 1 = 0;         // bit 1: SHA-1 text of the digests part
  uint32_t sha256 : 1 = 0;       // bit 2: SHA-256 text of the digests part
  uint32_t impHash : 1 = 0;      // bit 3: import-hash text
  uint32_t signature : 1 = 0;    // bit 4: code-signature information
  uint32_t peInfo : 1 = 0;       // bit 5: PE information record
  uint32_t versionInfo : 1 = 0;  // bit 6: version-resource name/value list
  uint32_t dotNet : 1 = 0;       // bit 7: .NET part
  uint32_t reserved : 24 = 0;    // always zero

  static const FileInfoKinds Md5;
  static const FileInfoKinds Sha1;
  static const FileInfoKinds Sha256;
  static const FileInfoKinds ImpHash;
  static const FileInfoKinds Signature;
  static const FileInfoKinds PeInfo;
  static const FileInfoKinds VersionInfo;
  static const FileInfoKinds DotNet;

  // The bits as one number (bit 0 = Md5 ... bit 7 = DotNet).
  constexpr uint32_t Value() const {
    return md5 | sha1 << 1 | sha256 << 2 | impHash << 3 | signature << 4 | peInfo << 5 |
           versionInfo << 6 | dotNet << 7;
  }
  // The kinds of a number; bits 8 to 31 are dropped.
  static constexpr FileInfoKinds FromValue(uint32_t value) {
    FileInfoKinds k;
    k.md5 = value & 1;
    k.sha1 = value >> 1 & 1;
    k.sha256 = value >> 2 & 1;
    k.impHash = value >> 3 & 1;
    k.signature = value >> 4 & 1;
    k.peInfo = value >> 5 & 1;
    k.versionInfo = value >> 6 & 1;
    k.dotNet = value >> 7 & 1;
    return k;
  }

  // Adds the kinds of `other`, member by member; the other bits stay.
  constexpr FileInfoKinds& operator|=(const FileInfoKinds& other) {
    md5 |= other.md5;
    sha1 |= other.sha1;
    sha256 |= other.sha256;
    impHash |= other.impHash;
    signature |= other.signature;
    peInfo |= other.peInfo;
    versionInfo |= other.versionInfo;
    dotNet |= other.dotNet;
    return *this;
  }
  friend constexpr FileInfoKinds operator|(FileInfoKinds a, const FileInfoKinds& b) {
    return a |= b;
  }
  // The kinds present in both.
  friend constexpr FileInfoKinds operator&(const FileInfoKinds& a, const FileInfoKinds& b) {
    return FromValue(a.Value() & b.Value());
  }
  friend constexpr bool operator==(const FileInfoKinds& a, const FileInfoKinds& b) {
    return a.Value() == b.Value();
  }

  // True when every kind of `kinds` is present.
  constexpr bool Has(const FileInfoKinds& kinds) const {
    return (Value() & kinds.Value()) == kinds.Value();
  }
  // True when no kind is present.
  constexpr bool Empty() const { return Value() == 0; }
};
static_assert(sizeof(FileInfoKinds) == 4);

inline constexpr FileInfoKinds FileInfoKinds::Md5 = FileInfoKinds::FromValue(1);
inline constexpr FileInfoKinds FileInfoKinds::Sha1 = FileInfoKinds::FromValue(2);
inline constexpr FileInfoKinds FileInfoKinds::Sha256 = FileInfoKinds::FromValue(4);
inline constexpr FileInfoKinds FileInfoKinds::ImpHash = FileInfoKinds::FromValue(8);
inline constexpr FileInfoKinds FileInfoKinds::Signature = FileInfoKinds::FromValue(16);
inline constexpr FileInfoKinds FileInfoKinds::PeInfo = FileInfoKinds::FromValue(32);
inline constexpr FileInfoKinds FileInfoKinds::VersionInfo = FileInfoKinds::FromValue(64);
inline constexpr FileInfoKinds FileInfoKinds::DotNet = FileInfoKinds::FromValue(128);
