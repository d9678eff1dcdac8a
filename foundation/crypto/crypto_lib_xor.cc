// Repeating-key XOR scrambling of CryptoLib: byte n of the data (of a
// buffer, or of a file counted from its start) becomes data[n] ^ key[n % k].
// The scrambled form has the data's length and no header; applying the same
// key again restores the data. The quarantine store scrambles files in place
// with it, the reputation service buffers.
#include <openssl/crypto.h>

#include <cstring>

#include "core/status.h"
#include "foundation/internal/crypto_lib_impl.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/paths/path_type.h"

namespace foundation_internal {
namespace {

constexpr size_t kInPlaceChunk = 4096;
constexpr size_t kMaxFileToFileChunk = 1024;

// What a failed size query of a file being written reports: a handle in the
// wrong state keeps its own code, anything else is an outside failure.
NimboStatus SizeFailure(NimboStatus status) {
  return status == kStatusInvalidOrUnpermittedStateEncountered
             ? kStatusInvalidOrUnpermittedStateEncountered
             : kStatusExternalFailure;
}

// The rule over `length` bytes whose first byte sits at `offset` of the data.
void XorAt(const std::string& key, uint64_t offset, uint8_t* data, size_t length) {
  const size_t k = key.size();
  size_t position = static_cast<size_t>(offset % k);
  for (size_t n = 0; n < length; ++n) {
    data[n] ^= static_cast<uint8_t>(key[position]);
    if (++position == k) position = 0;
  }
}

}  // namespace

NimboStatus OpenSslCryptoLib::XorCopy(const std::string& key, const Buffer& in, Buffer& out) {
  if (key.empty()) return TK_FAIL(kStatusInvalidParameter);
  out.CopyAssign(in);
  return XorBuffer(key, out);
}

NimboStatus OpenSslCryptoLib::XorBuffer(const std::string& key, Buffer& data) {
  if (key.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (data.Size() != 0) XorAt(key, 0, data.Data(), data.Size());
  return kStatusSuccess;
}

NimboStatus OpenSslCryptoLib::XorBytes(const std::string& key, uint8_t* data, size_t length) {
  if (key.empty() || data == nullptr) return TK_FAIL(kStatusInvalidParameter);
  XorAt(key, 0, data, length);
  return kStatusSuccess;
}

NimboStatus OpenSslCryptoLib::XorFileInPlace(const std::string& key, const WString& path) {
  if (key.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (GenericUtils::GetPathType(path) == GenericUtils::PathType::Missing) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  Vantrell::File file;
  NimboStatus status = PlatformFile::Open(file, false, path, FileAccessKind::ReadWrite, false,
                                          PlatformFile::DefaultShareMode, false);
  if (status != kStatusSuccess) return TK_FAIL(status);
  uint64_t size = 0;
  status = file.GetSize(size);
  if (status != kStatusSuccess) return TK_FAIL(SizeFailure(status));
  uint8_t chunk[kInPlaceChunk];
  uint64_t processed = 0;
  status = kStatusSuccess;
  while (processed < size) {
    uint64_t left = size - processed;
    size_t want = left < kInPlaceChunk ? static_cast<size_t>(left) : kInPlaceChunk;
    int64_t got = file.Read(chunk, want, false);
    if (got <= 0) {
      status = kStatusIOError;
      break;
    }
    if (file.Seek(-got, 1, nullptr) != kStatusSuccess) {
      status = kStatusIOError;
      break;
    }
    XorAt(key, processed, chunk, static_cast<size_t>(got));
    int64_t written = file.Write(chunk, static_cast<size_t>(got));
    if (written != got) {
      status = kStatusInvalidOrUnpermittedStateEncountered;
      break;
    }
    processed += static_cast<uint64_t>(got);
  }
  OPENSSL_cleanse(chunk, sizeof(chunk));
  if (status != kStatusSuccess) return TK_FAIL(status);
  return kStatusSuccess;
}

NimboStatus OpenSslCryptoLib::XorFileToNewFile(const std::string& key, const WString& source,
                                               const WString& destination) {
  if (key.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (GenericUtils::GetPathType(source) == GenericUtils::PathType::Missing) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  if (destination.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (GenericUtils::GetPathType(destination) != GenericUtils::PathType::Missing) {
    return TK_FAIL(kStatusAlreadyExists);
  }
  Vantrell::File in;
  TK_RETURN_IF_ERROR(PlatformFile::Open(in, false, source, FileAccessKind::Read, false,
                                        PlatformFile::DefaultShareMode, true));
  Vantrell::File out;
  // Exclusive: something planted at the destination after the check above
  // is refused with -21 and never written.
  TK_RETURN_IF_ERROR(PlatformFile::CreateNew(out, destination, FileAccessKind::Write,
                                             PlatformFile::DefaultShareMode));
  TK_RETURN_IF_ERROR(XorFileToFile(key, in, out));
  return kStatusSuccess;
}

NimboStatus OpenSslCryptoLib::XorFileToFile(const std::string& key, Vantrell::File& source,
                                            Vantrell::File& destination) {
  // Chunks are whole multiples of the key, so the key needs at most 1024
  // bytes (one chunk).
  if (key.empty() || key.size() > kMaxFileToFileChunk || !source.IsOpen() ||
      !destination.IsOpen()) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  uint64_t source_size = 0;
  if (source.GetSize(source_size) != kStatusSuccess) return TK_FAIL(kStatusExternalFailure);
  uint64_t destination_size = 0;
  NimboStatus status = destination.GetSize(destination_size);
  if (status != kStatusSuccess) return TK_FAIL(SizeFailure(status));
  if (destination_size > source_size) return TK_FAIL(kStatusTooBig);
  if (source.Seek(0, 0, nullptr) != kStatusSuccess ||
      destination.Seek(0, 0, nullptr) != kStatusSuccess) {
    return TK_FAIL(kStatusIOError);
  }
  const size_t chunk_length = kMaxFileToFileChunk - kMaxFileToFileChunk % key.size();
  uint8_t chunk[kMaxFileToFileChunk];
  uint64_t processed = 0;
  status = kStatusSuccess;
  while (processed < source_size) {
    uint64_t left = source_size - processed;
    size_t want = left < chunk_length ? static_cast<size_t>(left) : chunk_length;
    int64_t got = source.Read(chunk, want, true);
    if (got != static_cast<int64_t>(want)) {
      status = kStatusIOError;
      break;
    }
    XorAt(key, 0, chunk, want);
    if (destination.Write(chunk, want) != static_cast<int64_t>(want)) {
      status = kStatusIOError;
      break;
    }
    processed += want;
  }
  OPENSSL_cleanse(chunk, sizeof(chunk));
  if (status != kStatusSuccess) return TK_FAIL(status);
  return kStatusSuccess;
}

}  // namespace foundation_internal
