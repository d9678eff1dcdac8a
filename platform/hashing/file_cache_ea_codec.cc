// The conversion between FileCacheEa entry data and the attribute's value
// (see file_cache_ea.h and winemu/files/extended_attributes/file_cache_ea_value.h).
#include <cstring>

#include "core/status.h"
#include "platform/hashing/file_cache_ea.h"
#include "winemu/files/extended_attributes/file_cache_ea_value.h"

namespace FileCacheEa {
namespace {

namespace V = FileCacheEaValue;

// Ties one digest member to its flag bit and its place in the value. EncodeValue and DecodeValue
// both walk the table of these rows, so a row added there takes effect in both directions.
struct DigestRow {
  std::optional<Bytes> EntryData::*member;
  uint32_t bit;
  size_t offset;
  size_t length;
};

constexpr DigestRow kDigests[] = {
    {&EntryData::md5, V::kHasMd5, offsetof(V::Header, md5), 16},
    {&EntryData::sha1, V::kHasSha1, offsetof(V::Header, sha1), 20},
    {&EntryData::sha256, V::kHasSha256, offsetof(V::Header, sha256), 32},
    {&EntryData::catalogSha1, V::kHasCatalogSha1, offsetof(V::Header, catalogSha1), 20},
    {&EntryData::catalogSha256, V::kHasCatalogSha256, offsetof(V::Header, catalogSha256), 32},
};

}  // namespace

NimboStatus EncodeValue(const EntryData& data, uint32_t extra_flags, Bytes& value) {
  const size_t signer_count = data.signers ? data.signers->size() : 0;
  if (signer_count > V::kMaxSigners) return TK_FAIL(kStatusInvalidParameter);
  Bytes out(V::ValueLength(signer_count), 0);
  V::Header header{};
  header.version = V::kVersion;
  // Member bits given in extra_flags are masked out; a bit is set below only for a member that the
  // entry holds.
  header.flags = extra_flags & ~V::kMemberBits;
  for (const auto& row : kDigests) {
    const auto& member = data.*row.member;
    if (!member) continue;
    if (member->size() != row.length) return TK_FAIL(kStatusInvalidParameter);
    std::memcpy(out.data() + row.offset, member->data(), row.length);
    header.flags |= row.bit;
  }
  if (data.signers) {
    // A present but empty list still sets the bit, with a count of 0, so it decodes as an empty
    // list and not as an absent one.
    header.flags |= V::kHasSigners;
    header.signerCount = static_cast<uint16_t>(signer_count);
    for (size_t i = 0; i < signer_count; ++i) {
      const SignerRecord& signer = (*data.signers)[i];
      if (signer.name.size() > V::kSignerNameUnits || !signer.thumbprint ||
          signer.thumbprint->size() != V::kThumbprintBytes) {
        return TK_FAIL(kStatusInvalidParameter);
      }
      V::SignerRecord record{};
      record.status = signer.status;
      for (size_t u = 0; u < signer.name.size(); ++u) record.name[u] = signer.name[u];
      std::memcpy(record.thumbprint, signer.thumbprint->data(), V::kThumbprintBytes);
      // ValueLength(i) is the size of a value with i signers and so also the offset of record i:
      // 132 for the first, 424 for the second.
      std::memcpy(out.data() + V::ValueLength(i), &record, sizeof(record));
    }
  }
  // Copy the fixed fields last: the digests are already in place.
  std::memcpy(out.data(), &header.version, sizeof(header.version));
  // Copied field by field: the digest fields of `header` were never filled, and copying the whole
  // struct would zero the digests in `out`.
  std::memcpy(out.data() + offsetof(V::Header, flags), &header.flags, sizeof(header.flags));
  std::memcpy(out.data() + offsetof(V::Header, signerCount), &header.signerCount,
              sizeof(header.signerCount));
  value = std::move(out);
  return kStatusSuccess;
}

NimboStatus DecodeValue(const uint8_t* value, size_t length, EntryData& data) {
  if (value == nullptr || length < V::ValueLength(0)) return TK_FAIL(kStatusInvalidParameter);
  V::Header header;
  std::memcpy(&header, value, sizeof(header));
  // The signer count is bounded before it is used to compute the length the value must have.
  if (header.version != V::kVersion || header.signerCount > V::kMaxSigners ||
      length < V::ValueLength(header.signerCount)) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  // The last check that can fail; nothing has been assigned yet, so a rejected value leaves `data`
  // as it was.
  if ((header.flags & V::kMemberBits) == 0) return TK_FAIL(kStatusNotFound);
  for (const auto& row : kDigests) {
    if (header.flags & row.bit) {
      data.*row.member = Bytes(value + row.offset, value + row.offset + row.length);
    }
  }
  if (header.flags & V::kHasSigners) {
    std::vector<SignerRecord> signers(header.signerCount);
    for (size_t i = 0; i < signers.size(); ++i) {
      V::SignerRecord record;
      std::memcpy(&record, value + V::ValueLength(i), sizeof(record));
      // A name of exactly 128 units is stored without a terminating zero, so the scan must also
      // stop at the field's end.
      size_t units = 0;
      while (units < V::kSignerNameUnits && record.name[units] != 0) ++units;
      signers[i].name.assign(record.name, record.name + units);
      signers[i].thumbprint = Bytes(record.thumbprint, record.thumbprint + V::kThumbprintBytes);
      signers[i].status = record.status;
    }
    data.signers = std::move(signers);
  }
  return kStatusSuccess;
}

}  // namespace FileCacheEa
