// The data-protection operations of CryptoLib over winemu/security/dpapi.h, and the
// compress-and-protect pair: the protected form of
//   uncompressed length (u32, little-endian) || payload
// where the payload is the zlib stream (level 6) of the data when that is
// shorter than the data, else the data itself; a reader tells them apart by
// length (the payload is raw exactly when its length equals the
// uncompressed length). The quarantine store keeps its metadata files so.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "core/logging/logging.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/internal/crypto_lib_impl.h"
#include "winemu/base/errors.h"
#include "winemu/security/dpapi.h"

namespace foundation_internal {
namespace {

constexpr size_t kLengthPrefixBytes = 4;

// A copy of `length` bytes in a new malloc block for the caller (at least
// one byte is allocated, so an empty result still has a block).
uint8_t* CopyToHeap(const uint8_t* data, size_t length) {
  uint8_t* block = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
  if (block != nullptr && length != 0) std::memcpy(block, data, length);
  return block;
}

// Releases a block the data-protection layer handed out, wiping it first
// when it held plaintext.
void ReleaseSystemBlock(winemu::DATA_BLOB& blob, bool wipe) {
  if (blob.pbData == nullptr) return;
  if (wipe) OPENSSL_cleanse(blob.pbData, blob.cbData);
  winemu::LocalFree(blob.pbData);
  blob.pbData = nullptr;
  blob.cbData = 0;
}

// The arguments of a protect or unprotect call: an input block with data,
// an output, and entropy with data when it has a length (-2 otherwise);
// then lengths that fit a system blob's 32 bits (`too_long` otherwise).
NimboStatus CheckBlocks(const CryptoLib::ByteBlock* in, const CryptoLib::ByteBlock* entropy,
                        const CryptoLib::ByteBlock* out, NimboStatus too_long) {
  if (in == nullptr || in->data == nullptr || out == nullptr) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  if (entropy != nullptr && entropy->length != 0 && entropy->data == nullptr) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  if (in->length > 0xFFFFFFFFull || (entropy != nullptr && entropy->length > 0xFFFFFFFFull)) {
    return TK_FAIL(too_long);
  }
  return kStatusSuccess;
}

// A caller's block as the system's blob; its length must already be known
// to fit 32 bits. The blob points into the block.
winemu::DATA_BLOB BlobOf(const CryptoLib::ByteBlock& block) {
  winemu::DATA_BLOB blob;
  blob.cbData = static_cast<winemu::DWORD>(block.length);
  blob.pbData = block.data;
  return blob;
}

// Hands the system's result to the caller in a new malloc block and releases
// the system's block (wiped first when `wipe`, i.e. when it holds plaintext).
NimboStatus HandOutResult(winemu::DATA_BLOB& result, bool wipe, CryptoLib::ByteBlock* out) {
  uint8_t* copy = CopyToHeap(result.pbData, result.cbData);
  const uint64_t length = result.cbData;
  ReleaseSystemBlock(result, wipe);
  if (copy == nullptr) return TK_FAIL(kStatusOutOfMemory);
  out->data = copy;
  out->length = length;
  return kStatusSuccess;
}

// Frees a caller-style block after wiping it.
void FreeWiped(CryptoLib::ByteBlock& block) {
  if (block.data != nullptr) {
    OPENSSL_cleanse(block.data, static_cast<size_t>(block.length));
    std::free(block.data);
  }
  block.data = nullptr;
  block.length = 0;
}

}  // namespace

NimboStatus OpenSslCryptoLib::DpapiUnprotect(const ByteBlock* in, const ByteBlock* entropy,
                                             ByteBlock* out) {
  // Blocks are limited to the 32-bit lengths of the system's blobs; a longer
  // one cannot be a protected blob (and is never truncated into one).
  const NimboStatus status = CheckBlocks(in, entropy, out, kStatusDecryptionFailed);
  if (status != kStatusSuccess) return status;
  const winemu::DATA_BLOB blob_in = BlobOf(*in);
  // An empty entropy is passed as none.
  const bool with_entropy = entropy != nullptr && entropy->length != 0;
  const winemu::DATA_BLOB entropy_blob = with_entropy ? BlobOf(*entropy) : winemu::DATA_BLOB{};
  winemu::CRYPTPROTECT_PROMPTSTRUCT prompt;
  prompt.cbSize = sizeof(prompt);
  winemu::DATA_BLOB result;
  if (!winemu::CryptUnprotectData(&blob_in, nullptr, with_entropy ? &entropy_blob : nullptr,
                                  nullptr, &prompt, winemu::CRYPTPROTECT_UI_FORBIDDEN, &result)) {
    return TK_FAIL(kStatusDecryptionFailed);
  }
  return HandOutResult(result, true, out);
}

NimboStatus OpenSslCryptoLib::DpapiProtect(const ByteBlock* in, const ByteBlock* entropy,
                                           ByteBlock* out, bool machine_scope) {
  // The system's blobs have 32-bit lengths: longer data is refused rather
  // than silently cut short.
  const NimboStatus status = CheckBlocks(in, entropy, out, kStatusTooBig);
  if (status != kStatusSuccess) return status;
  const winemu::DATA_BLOB blob_in = BlobOf(*in);
  // An empty entropy is passed as none.
  const bool with_entropy = entropy != nullptr && entropy->length != 0;
  const winemu::DATA_BLOB entropy_blob = with_entropy ? BlobOf(*entropy) : winemu::DATA_BLOB{};
  winemu::CRYPTPROTECT_PROMPTSTRUCT prompt;
  prompt.cbSize = sizeof(prompt);
  winemu::DWORD flags = winemu::CRYPTPROTECT_UI_FORBIDDEN;
  if (machine_scope) flags |= winemu::CRYPTPROTECT_LOCAL_MACHINE;
  winemu::DATA_BLOB result;
  if (!winemu::CryptProtectData(&blob_in, nullptr, with_entropy ? &entropy_blob : nullptr, nullptr,
                                &prompt, flags, &result)) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToEncrypt, winemu::GetLastError());
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  return HandOutResult(result, false, out);
}

NimboStatus OpenSslCryptoLib::DpapiCompressAndProtect(const ByteBlock* in, const ByteBlock* entropy,
                                                      ByteBlock* out, bool machine_scope) {
  if (in == nullptr || out == nullptr || in->data == nullptr || in->length == 0) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  // The length prefix has 32 bits.
  if (in->length > 0xFFFFFFFFull) return TK_FAIL(kStatusTooBig);
  const size_t length = static_cast<size_t>(in->length);

  Buffer plain;
  plain.wipeOnFree = true;
  plain.Assign(in->data, length);
  Buffer compressed;
  compressed.wipeOnFree = true;
  TK_RETURN_IF_ERROR(CompressLib::CompressBuffer(plain, compressed, 6));
  const Buffer& payload = compressed.Size() < length ? compressed : plain;

  Buffer block;
  block.wipeOnFree = true;
  uint8_t prefix[kLengthPrefixBytes];
  const uint32_t length32 = static_cast<uint32_t>(length);
  for (size_t i = 0; i < kLengthPrefixBytes; ++i) {
    prefix[i] = static_cast<uint8_t>(length32 >> (8 * i));
  }
  block.Reserve(kLengthPrefixBytes + payload.Size());
  block.Assign(prefix, sizeof(prefix));
  block.Append(payload.Data(), payload.Size());

  ByteBlock to_protect;
  to_protect.data = block.Data();
  to_protect.length = block.Size();
  TK_RETURN_IF_ERROR(DpapiProtect(&to_protect, entropy, out, machine_scope));
  return kStatusSuccess;
}

NimboStatus OpenSslCryptoLib::DpapiUnprotectAndDecompress(const ByteBlock* in,
                                                          const ByteBlock* entropy, ByteBlock* out,
                                                          uint32_t max_size) {
  if (out == nullptr) return TK_FAIL(kStatusInvalidParameter);
  ByteBlock unprotected;
  NimboStatus status = DpapiUnprotect(in, entropy, &unprotected);
  if (status != kStatusSuccess) return TK_FAIL(status);

  status = kStatusSuccess;
  if (unprotected.length == 0) {
    status = kStatusUnexpectedFailure;
  } else if (unprotected.length < kLengthPrefixBytes) {
    // Never written by DpapiCompressAndProtect: no length prefix to read.
    status = kStatusInvalidInput;
  }
  if (status != kStatusSuccess) {
    FreeWiped(unprotected);
    return TK_FAIL(status);
  }
  uint32_t uncompressed_length = 0;
  for (size_t i = 0; i < kLengthPrefixBytes; ++i) {
    uncompressed_length |= static_cast<uint32_t>(unprotected.data[i]) << (8 * i);
  }
  const uint8_t* payload = unprotected.data + kLengthPrefixBytes;
  const size_t payload_length = static_cast<size_t>(unprotected.length) - kLengthPrefixBytes;

  uint8_t* result = nullptr;
  size_t result_length = 0;
  if (max_size != 0 && uncompressed_length > max_size) {
    status = kStatusTooBig;
  } else if (payload_length == uncompressed_length) {
    result = CopyToHeap(payload, payload_length);
    result_length = payload_length;
    if (result == nullptr) status = kStatusOutOfMemory;
  } else if (payload_length == 0) {
    status = kStatusInvalidParameter;
  } else {
    Buffer compressed;
    compressed.wipeOnFree = true;
    compressed.Assign(payload, payload_length);
    Buffer plain;
    plain.wipeOnFree = true;
    // Logs the refusal of a length above 1 GiB itself.
    status = CompressLib::DecompressBuffer(compressed, uncompressed_length, plain);
    if (status == kStatusSuccess) {
      result = CopyToHeap(plain.Data(), plain.Size());
      result_length = plain.Size();
      if (result == nullptr) status = kStatusOutOfMemory;
    }
  }
  FreeWiped(unprotected);
  if (status != kStatusSuccess) return TK_FAIL(status);
  out->data = result;
  out->length = result_length;
  return kStatusSuccess;
}

}  // namespace foundation_internal
