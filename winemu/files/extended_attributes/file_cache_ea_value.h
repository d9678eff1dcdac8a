// The value of the file-cache extended attribute "$KERNEL.PURGE.TARNVIK.
// FILECACHE": the cached digests, catalog hashes and signers of one file,
// in the little-endian layout that the driver keeps on disk and that the
// file-cache commands (0x30 write, 0x31 read) carry between the service and
// the driver. Shared by the driver's handling of those commands
// (winemu/files/extended_attributes/extended_attributes.h plays it for now) and the service's cache
// (platform/hashing/file_cache_ea.h). Plain fixed-width records with explicit
// packing and checked offsets; no behaviour. Thread-safety: constants and
// types only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FileCacheEaValue {

// The attribute's name: 31 ASCII characters.
inline constexpr char kName[] = "$KERNEL.PURGE.TARNVIK.FILECACHE";
inline constexpr size_t kNameLength = 31;
static_assert(sizeof(kName) == kNameLength + 1);

inline constexpr uint32_t kVersion = 3;
inline constexpr uint32_t kMaxSigners = 32;
// Signer names are 128 UTF-16 units, zero-padded; a name of exactly 128
// units has no terminator.
inline constexpr size_t kSignerNameUnits = 128;
inline constexpr size_t kThumbprintBytes = 32;

// Flag bits.
inline constexpr uint32_t kProtectedWriter = 1u << 0;  // written by a protected service
inline constexpr uint32_t kHasMd5 = 1u << 1;
inline constexpr uint32_t kHasSha1 = 1u << 2;
inline constexpr uint32_t kHasSha256 = 1u << 3;
inline constexpr uint32_t kHasCatalogSha1 = 1u << 4;
inline constexpr uint32_t kHasCatalogSha256 = 1u << 5;
inline constexpr uint32_t kHasSigners = 1u << 6;
inline constexpr uint32_t kMemberBits = 0x7Eu;  // bits 1 to 6

#pragma pack(push, 1)

struct SignerRecord {
  uint32_t status;  // HRESULT of the signer's trust result
  uint16_t name[kSignerNameUnits];
  uint8_t thumbprint[kThumbprintBytes];
};

// The fixed part of the value; `signerCount` records follow it.
struct Header {
  uint32_t version;
  uint32_t flags;
  uint8_t md5[16];
  uint8_t sha1[20];
  uint8_t sha256[32];
  uint8_t catalogSha1[20];
  uint8_t catalogSha256[32];
  uint16_t signerCount;
  uint16_t reserved;  // zero
};

// One full extended-attribute entry as the kernel's EA routines take and
// give it: the header, then the name, its terminating zero and the value.
struct FullEaHeader {
  uint32_t nextEntryOffset;
  uint8_t flags;
  uint8_t eaNameLength;
  uint16_t eaValueLength;
};

#pragma pack(pop)

static_assert(sizeof(SignerRecord) == 292);
static_assert(offsetof(SignerRecord, name) == 4);
static_assert(offsetof(SignerRecord, thumbprint) == 260);
static_assert(sizeof(Header) == 132);
static_assert(offsetof(Header, flags) == 4);
static_assert(offsetof(Header, md5) == 8);
static_assert(offsetof(Header, sha1) == 24);
static_assert(offsetof(Header, sha256) == 44);
static_assert(offsetof(Header, catalogSha1) == 76);
static_assert(offsetof(Header, catalogSha256) == 96);
static_assert(offsetof(Header, signerCount) == 128);
static_assert(offsetof(Header, reserved) == 130);
static_assert(sizeof(FullEaHeader) == 8);

// The length of a value with n signers: 132 + 292 n.
inline constexpr size_t ValueLength(size_t signer_count) {
  return sizeof(Header) + sizeof(SignerRecord) * signer_count;
}
// The largest value (32 signers): 9476 bytes.
inline constexpr size_t kMaxValueLength = ValueLength(kMaxSigners);
static_assert(kMaxValueLength == 9476);

// The length of the one full entry that holds the attribute.
inline constexpr size_t FullEntryLength(size_t value_length) {
  return sizeof(FullEaHeader) + kNameLength + 1 + value_length;
}

}  // namespace FileCacheEaValue
