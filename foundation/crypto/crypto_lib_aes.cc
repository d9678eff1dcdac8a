// AES-256-CBC (PKCS#7 padding done here, the library's own padding off) and
// AES-256-GCM (nonce || ciphertext || tag) of CryptoLib, over OpenSSL EVP.
// Every call creates and frees its own cipher context; temporaries that
// hold plaintext are zeroed before they are freed.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/logging/logging.h"
#include "foundation/internal/crypto_lib_impl.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/paths/path_type.h"

namespace foundation_internal {
namespace {

// Also the length of the CBC initialisation vector.
constexpr size_t kAesBlock = 16;
// Nonce and tag sizes fix the layout that AesGcmEncrypt writes and AesGcmDecrypt takes apart.
// Changing either one makes existing ciphertexts unreadable.
constexpr size_t kGcmNonceBytes = 12;
constexpr size_t kGcmTagBytes = 16;
// The library takes int lengths: large inputs go through it in pieces of
// this size, so no length is ever truncated.
constexpr size_t kUpdatePiece = size_t{1} << 30;
// The largest file AesCbcDecryptFile reads.
constexpr uint64_t kMaxCipherFileBytes = 1073741824;
// The final step of GCM produces nothing; more than this is refused.
constexpr int kMaxFinalBytes = 1024;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter frees the context on every early return, and freeing it also clears the key material
// inside. The result is null when OpenSSL has no memory, so callers test it before use.
CipherContext NewContext() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// A malloc block that is zeroed before it is freed.
class WorkBlock {
 public:
  WorkBlock() = default;
  // Copying is ruled out because two owners would free the same block twice.
  WorkBlock(const WorkBlock&) = delete;
  WorkBlock& operator=(const WorkBlock&) = delete;
  ~WorkBlock() {
    if (data_ != nullptr) {
      // OPENSSL_cleanse rather than memset: a compiler may drop a memset on memory that is about
      // to be freed.
      OPENSSL_cleanse(data_, size_);
      std::free(data_);
    }
  }
  // Call it once per object: a second call would overwrite data_ without releasing the first
  // block. The contents start uninitialised.
  bool Allocate(size_t size) {
    // malloc(0) may return null, which would look like a failure, so an empty request asks for one
    // byte.
    data_ = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    size_ = data_ == nullptr ? 0 : size;
    return data_ != nullptr;
  }
  uint8_t* data() { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One logical update over `length` bytes, fed to the library in pieces that
// fit its int lengths. *produced receives the total output. False when a
// library step fails.
bool UpdateAll(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, size_t length, uint8_t* out,
               size_t* produced) {
  size_t total = 0;
  size_t done = 0;
  // The loop body runs at least once, so a length of 0 becomes a single empty update. A length of
  // 2^30 + 5 is fed as 2^30 bytes and then 5; each piece fits an int.
  do {
    size_t piece = length - done < kUpdatePiece ? length - done : kUpdatePiece;
    int written = 0;
    int ok =
        encrypt ? EVP_EncryptUpdate(ctx, out + total, &written, in + done, static_cast<int>(piece))
                : EVP_DecryptUpdate(ctx, out + total, &written, in + done, static_cast<int>(piece));
    if (ok != 1 || written < 0) return false;
    // Output advances by what the library wrote and input by what it was given. The two are
    // counted apart because a block cipher may hold bytes back between updates.
    total += static_cast<size_t>(written);
    done += piece;
  } while (done < length);
  *produced = total;
  return true;
}

}  // namespace

NimboStatus OpenSslCryptoLib::AesCbcDecrypt(const uint8_t* key, const uint8_t* iv, const Buffer& in,
                                            Buffer& out) {
  if (key == nullptr || iv == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const size_t length = in.Size();
  if (length >= (uint64_t{1} << 32)) return TK_FAIL(kStatusUnexpectedFailure);
  if (length == 0) return TK_FAIL(kStatusInvalidParameter);
  // CBC ciphertext is made of whole blocks. Together with the empty check this guarantees at least
  // 16 bytes, which the padding loop below relies on.
  if (length % kAesBlock != 0) return TK_FAIL(kStatusInvalidInput);

  CipherContext ctx = NewContext();
  if (!ctx) return TK_FAIL(kStatusOutOfMemory);
  uint8_t iv_copy[kAesBlock];
  std::memcpy(iv_copy, iv, kAesBlock);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv_copy) != 1) {
    TK_LOG(kLogError, "Failed to initialize cipher context");
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  // With padding on, the library would hold back the last block until a final step. With it off,
  // every block comes out of the update, so produced must equal length and no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  WorkBlock plain;
  if (!plain.Allocate(length)) return TK_FAIL(kStatusUnexpectedFailure);
  size_t produced = 0;
  if (!UpdateAll(ctx.get(), false, in.Data(), length, plain.data(), &produced)) {
    TK_LOG(kLogError, "Failed to decrypt cipher text");
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  if (produced != length) return TK_FAIL(kStatusUnexpectedFailure);

  // PKCS#7: the last byte p (1..16) says how many bytes of value p end the
  // text. All of them are examined whatever the first mismatch, so the time
  // taken tells nothing about where the padding went wrong.
  const uint8_t pad = plain.data()[length - 1];
  // Bitwise operators keep the test free of branches that would depend on the padding value.
  unsigned bad = (pad == 0) | (pad > kAesBlock);
  // With a last byte of 3, positions 1 to 3 from the end are compared and 4 to 16 are masked out
  // by in_pad. A last byte of 200 has already set bad; the loop still stays within the last 16
  // bytes.
  for (size_t i = 1; i <= kAesBlock; ++i) {
    unsigned in_pad = i <= pad;
    bad |= in_pad & (plain.data()[length - i] != pad);
  }
  if (bad != 0) return TK_FAIL(kStatusDecryptionFailed);
  // 32 bytes ending in padding 5 give 27 bytes of text; a single block of sixteen 16s gives an
  // empty text. out is touched only here, after every check has passed.
  out.Assign(plain.data(), length - pad);
  return kStatusSuccess;
}

// The path is examined and the file read before key and IV are checked, so a null key with a
// missing path reports kStatusNotFound.
NimboStatus OpenSslCryptoLib::AesCbcDecryptFile(const uint8_t* key, const uint8_t* iv,
                                                const WString& path, Buffer& out) {
  if (GenericUtils::GetPathType(path) == GenericUtils::PathType::Missing) {
    return TK_FAIL(kStatusNotFound);
  }
  Buffer cipher_text;
  TK_RETURN_IF_ERROR(Vantrell::File::ReadWholeFile(path, cipher_text, false, kMaxCipherFileBytes));
  return AesCbcDecrypt(key, iv, cipher_text, out);
}

NimboStatus OpenSslCryptoLib::AesCbcEncrypt(const uint8_t* key, const uint8_t* iv, const Buffer& in,
                                            Buffer& out) {
  if (key == nullptr || iv == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const size_t length = in.Size();
  if (length >= (uint64_t{1} << 32)) return TK_FAIL(kStatusUnexpectedFailure);

  // pad is always 1 to 16, never 0, so that decryption always finds a padding byte: 20 bytes get
  // 12 more (32), 16 bytes get a full extra block (32), an empty input becomes 16.
  const size_t pad = kAesBlock - length % kAesBlock;
  const size_t padded_length = length + pad;
  WorkBlock padded;
  if (!padded.Allocate(padded_length)) return TK_FAIL(kStatusUnexpectedFailure);
  // An empty input may have no data pointer, and memcpy requires valid pointers even for a count
  // of 0.
  if (length != 0) std::memcpy(padded.data(), in.Data(), length);
  std::memset(padded.data() + length, static_cast<int>(pad), pad);

  CipherContext ctx = NewContext();
  if (!ctx) return TK_FAIL(kStatusOutOfMemory);
  uint8_t iv_copy[kAesBlock];
  std::memcpy(iv_copy, iv, kAesBlock);
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv_copy) != 1) {
    TK_LOG(kLogError, "Failed to initialize cipher context");
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  WorkBlock cipher;
  // One block more than the expected output, because an OpenSSL update may in general write up to
  // nearly a block beyond its input length.
  if (!cipher.Allocate(padded_length + kAesBlock)) return TK_FAIL(kStatusUnexpectedFailure);
  size_t produced = 0;
  if (!UpdateAll(ctx.get(), true, padded.data(), padded_length, cipher.data(), &produced)) {
    TK_LOG(kLogError, "Failed to encrypt plain text");
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  if (produced != padded_length) return TK_FAIL(kStatusUnexpectedFailure);
  int final_length = 0;
  // With padding off this step yields no bytes; it fails if a partial block is left over. Any
  // output here would mean the ciphertext length is wrong.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher.data() + produced, &final_length) != 1) {
    TK_LOG(kLogError, "Failed to finalize encryption");
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  if (final_length != 0) return TK_FAIL(kStatusUnexpectedFailure);
  out.Assign(cipher.data(), padded_length);
  return kStatusSuccess;
}

// Arguments, context and cipher set-up are all dealt with before the file is created, so those
// failures leave nothing on disk. The result has the same format as AesCbcEncrypt and can be read
// back by AesCbcDecryptFile within its size limit.
NimboStatus OpenSslCryptoLib::AesCbcEncryptToFile(const uint8_t* key, const uint8_t* iv,
                                                  const WString& path, const Buffer& in) {
  if (GenericUtils::GetPathType(path) != GenericUtils::PathType::Missing) {
    return TK_FAIL(kStatusAlreadyExists);
  }
  if (key == nullptr || iv == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const size_t length = in.Size();
  if (length >= (uint64_t{1} << 32)) return TK_FAIL(kStatusUnexpectedFailure);
  CipherContext ctx = NewContext();
  if (!ctx) return TK_FAIL(kStatusOutOfMemory);
  uint8_t iv_copy[kAesBlock];
  std::memcpy(iv_copy, iv, kAesBlock);
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv_copy) != 1) {
    TK_LOG(kLogError, "Failed to initialize cipher context");
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The file is written a piece at a time (large samples are never held
  // twice); a failure part-way removes what was written, so no partial file
  // stays behind. An exclusive create: a file that appeared after the check
  // is left alone.
  Vantrell::File file;
  TK_RETURN_IF_ERROR(
      PlatformFile::CreateNew(file, path, FileAccessKind::Write, PlatformFile::DefaultShareMode));
  constexpr size_t kPiece = size_t{1} << 20;
  WorkBlock work;
  // The largest piece is 1 MiB plus the closing block; the rest is spare room for the update.
  if (!work.Allocate(kPiece + 2 * kAesBlock)) {
    file.Close();
    (void)Vantrell::File::DeleteFile(path);
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  // The part of the input made of complete blocks. For 100 bytes, whole is 96, rest is 4 and pad
  // is 12, so the file holds 112 bytes.
  const size_t whole = length - length % kAesBlock;
  NimboStatus status = kStatusSuccess;
  size_t done = 0;
  bool last = false;
  // An input of 2^21 + 5 bytes goes out as 2^20 bytes and then 2^20 + 16. One context serves all
  // pieces, which carries the CBC chain across them. An input under 16 bytes, even an empty one,
  // enters the last branch at once with a piece of 0.
  while (status == kStatusSuccess && !last) {
    size_t piece = std::min(kPiece, whole - done);
    const uint8_t* source = in.Data() + done;
    uint8_t tail[2 * kAesBlock];
    if (done + piece == whole) {
      // The last piece carries the partial block and the PKCS#7 padding.
      last = true;
      const size_t rest = length - whole;
      const size_t pad = kAesBlock - rest;
      std::memcpy(work.data(), source, piece);
      if (rest != 0) std::memcpy(tail, in.Data() + whole, rest);
      std::memset(tail + rest, static_cast<int>(pad), pad);
      std::memcpy(work.data() + piece, tail, kAesBlock);
      piece += kAesBlock;
      // The last piece is encrypted in place, which OpenSSL allows when input and output start at
      // the same address. Earlier pieces are read straight from the caller's buffer.
      source = work.data();
    }
    int written = 0;
    // Each piece is a multiple of 16 with padding off, so exactly as many bytes must come out as
    // went in.
    if (EVP_EncryptUpdate(ctx.get(), work.data(), &written, source, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(written) != piece) {
      TK_LOG(kLogError, "Failed to encrypt plain text");
      status = kStatusFailedToEncrypt;
      break;
    }
    const int64_t stored = file.Write(work.data(), piece);
    // A short write counts as a failure, just like a negative result, and ends the loop through
    // its condition.
    if (stored < 0 || static_cast<size_t>(stored) != piece) status = kStatusIOError;
    done += last ? 0 : piece;
  }
  int final_length = 0;
  if (status == kStatusSuccess &&
      (EVP_EncryptFinal_ex(ctx.get(), work.data(), &final_length) != 1 || final_length != 0)) {
    status = kStatusFailedToEncrypt;
  }
  // Encryption, write and final-step failures all end here; the file is closed before it is
  // deleted by its path.
  if (status != kStatusSuccess) {
    file.Close();
    (void)Vantrell::File::DeleteFile(path);
    return TK_FAIL(status);
  }
  return kStatusSuccess;
}

NimboStatus OpenSslCryptoLib::AesGcmEncrypt(const uint8_t* key, const uint8_t* data, size_t length,
                                            Buffer& out) {
  if (key == nullptr || data == nullptr || length == 0) return TK_FAIL(kStatusInvalidParameter);
  if (length >= 0xFFFFFFEFull) return TK_FAIL(kStatusOverflowDetected);

  CipherContext ctx = NewContext();
  if (!ctx) return TK_FAIL(kStatusOutOfMemory);
  uint8_t nonce[kGcmNonceBytes];
  // A fresh nonce for each call: using one twice under the same key breaks both the secrecy and
  // the authentication of GCM. It is stored in front of the ciphertext, since decryption needs it.
  TK_RETURN_IF_ERROR(RandomBytes(nonce, sizeof(nonce)));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1) {
    TK_LOG(kLogError, "aes256gcm encryption, EVP_EncryptInit_ex failed: %s",
           GetErrorText().c_str());
    return TK_FAIL(kStatusFailedToEncrypt);
  }

  // Built apart from `out`, so that data may point into it.
  Buffer result;
  // The replacement buffer takes over the wipe setting that the caller chose for out.
  result.wipeOnFree = out.wipeOnFree;
  // 100 bytes of data need 12 + 100 + 16 = 128 bytes.
  result.Resize(kGcmNonceBytes + length + kGcmTagBytes);
  std::memcpy(result.Data(), nonce, kGcmNonceBytes);
  size_t produced = 0;
  if (!UpdateAll(ctx.get(), true, data, length, result.Data() + kGcmNonceBytes, &produced) ||
      produced > length) {
    // GetErrorText empties the thread's error queue, so these errors will not turn up in a later
    // message.
    TK_LOG(kLogError, "aes256gcm encryption, EVP_EncryptUpdate failed: %s", GetErrorText().c_str());
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  uint8_t tail[kMaxFinalBytes + EVP_MAX_BLOCK_LENGTH];
  int tail_length = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &tail_length) != 1) {
    TK_LOG(kLogError, "aes256gcm encryption, EVP_EncryptFinal_ex failed: %s",
           GetErrorText().c_str());
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  // Tested before the copy, so that final output could never run past the ciphertext area into the
  // space kept for the tag.
  if (tail_length < 0 || tail_length > kMaxFinalBytes ||
      produced + static_cast<size_t>(tail_length) > length) {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  std::memcpy(result.Data() + kGcmNonceBytes + produced, tail, static_cast<size_t>(tail_length));
  produced += static_cast<size_t>(tail_length);
  uint8_t* tag = result.Data() + kGcmNonceBytes + produced;
  // The tag covers the whole message and can be fetched only after the final step has succeeded.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes), tag) !=
      1) {
    TK_LOG(kLogError, "aes256gcm encryption, EVP_CIPHER_CTX_ctrl failed: %s",
           GetErrorText().c_str());
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  result.Resize(kGcmNonceBytes + produced + kGcmTagBytes);
  out.MoveAssign(result);
  return kStatusSuccess;
}

NimboStatus OpenSslCryptoLib::AesGcmDecrypt(const uint8_t* key, const uint8_t* data, size_t length,
                                            Buffer& out) {
  if (key == nullptr || data == nullptr || length == 0) return TK_FAIL(kStatusInvalidParameter);
  if (length >= 0xFFFFFFEFull) return TK_FAIL(kStatusOverflowDetected);
  // AesGcmEncrypt refuses empty data, so its shortest result is 12 + 1 + 16 = 29 bytes; 28 or
  // fewer cannot be one of its messages. The check also keeps the subtraction below from wrapping
  // around.
  if (length <= kGcmNonceBytes + kGcmTagBytes) return TK_FAIL(kStatusDecryptionFailed);

  CipherContext ctx = NewContext();
  if (!ctx) return TK_FAIL(kStatusOutOfMemory);
  const uint8_t* nonce = data;
  const uint8_t* cipher_text = data + kGcmNonceBytes;
  // For a length of 100, the ciphertext is 72 bytes from offset 12 and the tag starts at offset
  // 84.
  const size_t cipher_length = length - kGcmNonceBytes - kGcmTagBytes;
  uint8_t tag[kGcmTagBytes];
  // Copied because the control call takes a non-const pointer, while the input is const.
  std::memcpy(tag, data + length - kGcmTagBytes, kGcmTagBytes);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1) {
    TK_LOG(kLogError, "aes256gcm decryption, EVP_DecryptInit_ex failed: %s",
           GetErrorText().c_str());
    return TK_FAIL(kStatusDecryptionFailed);
  }

  // Unauthenticated plaintext stays in a wiped buffer of our own and reaches
  // `out` only after the tag checked.
  const bool caller_wipe = out.wipeOnFree;
  Buffer result;
  result.wipeOnFree = true;
  result.Resize(cipher_length);
  size_t produced = 0;
  if (!UpdateAll(ctx.get(), false, cipher_text, cipher_length, result.Data(), &produced) ||
      produced > cipher_length) {
    TK_LOG(kLogError, "aes256gcm decryption, EVP_DecryptUpdate failed: %s", GetErrorText().c_str());
    return TK_FAIL(kStatusDecryptionFailed);
  }
  // The expected tag must be in place before the final step, which does the comparing.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), tag) !=
      1) {
    TK_LOG(kLogError, "aes256gcm decryption, EVP_CIPHER_CTX_ctrl failed: %s",
           GetErrorText().c_str());
    return TK_FAIL(kStatusDecryptionFailed);
  }
  uint8_t tail[kMaxFinalBytes + EVP_MAX_BLOCK_LENGTH];
  int tail_length = 0;
  // This is the authentication check: it fails for a wrong key or for a changed nonce, ciphertext
  // or tag. The updates before it succeed even on altered data, so nothing may leave this method
  // earlier.
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &tail_length) != 1) {
    TK_LOG(kLogError, "aes256gcm decryption, EVP_DecryptFinal_ex failed: %s",
           GetErrorText().c_str());
    return TK_FAIL(kStatusDecryptionFailed);
  }
  if (tail_length < 0 || tail_length > kMaxFinalBytes ||
      produced + static_cast<size_t>(tail_length) > cipher_length) {
    // The tail could hold plaintext, so it is cleared on this exit as well as after the copy.
    OPENSSL_cleanse(tail, sizeof(tail));
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  std::memcpy(result.Data() + produced, tail, static_cast<size_t>(tail_length));
  OPENSSL_cleanse(tail, sizeof(tail));
  result.Resize(produced + static_cast<size_t>(tail_length));
  // The caller's own wipe setting is restored only now, when the plaintext is authenticated and no
  // failure return is left.
  result.wipeOnFree = caller_wipe;
  out.MoveAssign(result);
  return kStatusSuccess;
}

}  // namespace foundation_internal
