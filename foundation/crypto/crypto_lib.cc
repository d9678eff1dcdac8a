// The CryptoLib instance, the static convenience functions, random bytes,
// error texts, PBKDF2 and the public-key slots (which forward to
// foundation/crypto/public_key.h). The cipher, protection and XOR families live in
// crypto_lib_aes.cc, crypto_lib_rc4.cc, crypto_lib_dpapi.cc and
// crypto_lib_xor.cc.
#include "foundation/crypto/crypto_lib.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "core/logging/logging.h"
#include "foundation/crypto/crypto_settings.h"
#include "foundation/crypto/public_key.h"
#include "foundation/internal/crypto_lib_impl.h"
#include "platform/files/file.h"
#include "platform/files/folder_walk.h"
#include "platform/hashing/hash.h"
#include "winemu/files/file_api.h"

namespace foundation_internal {

// Picks the status by checking in a fixed order: null buffer, then lengths of 0xFFFFFFFF or more,
// then lengths of 2^31 or more, then the generator itself. RAND_bytes sits behind the || and so is
// never called with a length that its int argument cannot hold. A length of 0x80000000 gives
// kStatusExternalFailure, 0xFFFFFFFF gives kStatusTooBig.
NimboStatus OpenSslCryptoLib::RandomBytes(uint8_t* out, size_t length) {
  NimboStatus status = kStatusSuccess;
  if (out == nullptr) {
    status = kStatusInvalidParameter;
  } else if (length >= 0xFFFFFFFFull) {
    status = kStatusTooBig;
  } else if (length >= (size_t{1} << 31) || RAND_bytes(out, static_cast<int>(length)) != 1) {
    status = kStatusExternalFailure;
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus OpenSslCryptoLib::RandomBytesToVector(size_t length, std::vector<uint8_t>& out) {
  if (length == 0) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  // Checked before resizing so that an absurd length is refused rather
  // than allocated.
  uint8_t probe = 0;
  // The probe byte only serves as a non-null pointer. RandomBytes refuses every length in this
  // range before it writes, so one byte is enough and the choice between kStatusTooBig and
  // kStatusExternalFailure stays in one place. A failure after the resize below leaves out at its
  // new size.
  if (length >= (size_t{1} << 31)) return RandomBytes(&probe, length);
  out.resize(length);
  return RandomBytes(out.data(), length);
}

NimboStatus OpenSslCryptoLib::RandomBytesToBuffer(uint32_t length, Buffer& out) {
  if (length == 0) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  uint8_t probe = 0;
  // Same hand-over as in RandomBytesToVector. With a 32-bit length only the value 0xFFFFFFFF can
  // come back as kStatusTooBig; 0x80000000 up to 0xFFFFFFFE come back as kStatusExternalFailure.
  if (length >= 0x80000000u) return RandomBytes(&probe, length);
  out.Resize(length);
  return RandomBytes(out.Data(), length);
}

// Fills two temporaries first and copies them out only when both succeeded, so a failure on the IV
// cannot leave the caller with a new key beside an old IV.
NimboStatus OpenSslCryptoLib::GenerateAesKeyAndIv(Buffer& key, Buffer& iv) {
  Buffer key_temp;
  Buffer iv_temp;
  // Set before any random byte arrives, so that the early return is covered as well as the normal
  // one.
  key_temp.wipeOnFree = true;
  iv_temp.wipeOnFree = true;
  // 32 bytes are an AES-256 key, 16 bytes one AES block, the sizes that the AES-CBC operations
  // read through their bare pointers.
  NimboStatus status = RandomBytesToBuffer(32, key_temp);
  if (status == kStatusSuccess) status = RandomBytesToBuffer(16, iv_temp);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  key.Assign(key_temp.Data(), key_temp.Size());
  iv.Assign(iv_temp.Data(), iv_temp.Size());
  return kStatusSuccess;
}

// Drains the calling thread's OpenSSL queue: ERR_get_error removes the entry it returns, so a
// second call straight after gives an empty string. Call it once per failure and keep the text if
// it is needed twice.
std::string OpenSslCryptoLib::GetErrorText() {
  std::string text;
  for (;;) {
    unsigned long code = ERR_get_error();
    if (code == 0) break;
    if (!text.empty()) text += ". ";
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) text += reason;
  }
  return text;
}

NimboStatus OpenSslCryptoLib::Pbkdf2(const char* password, size_t password_length,
                                     const uint8_t* salt, int salt_length, HashKind hash,
                                     size_t iterations, uint8_t* out, int out_length) {
  NimboStatus status = kStatusSuccess;
  const EVP_MD* digest = nullptr;
  // An empty salt is accepted through salt_length 0, but the salt pointer must still be non-null.
  // An empty password is refused. A password_length of 3000000000 exceeds INT_MAX (2147483647) and
  // would turn negative in the cast further down.
  if (password == nullptr || salt == nullptr || out == nullptr || password_length == 0 ||
      password_length > INT_MAX || salt_length < 0 || out_length <= 0 || iterations > INT_MAX) {
    // Lengths and counts that do not fit the library's int arguments are
    // refused instead of being truncated.
    status = kStatusInvalidParameter;
  } else {
    // There is no default case: a HashKind not listed here leaves digest null, which the check
    // after the switch turns into kStatusInvalidParameter. A new hash needs its own case.
    switch (hash) {
      case HashKind::Md5:
        digest = EVP_md5();
        break;
      case HashKind::Sha1:
        digest = EVP_sha1();
        break;
      case HashKind::Sha256:
        digest = EVP_sha256();
        break;
      case HashKind::Sha512:
        digest = EVP_sha512();
        break;
    }
    if (digest == nullptr) {
      TK_LOG(kLogError, "Unknown Hash Algorithm");
      status = kStatusInvalidParameter;
    } else if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(password_length), salt, salt_length,
                                 static_cast<int>(iterations), digest, out_length, out) != 1) {
      TK_LOG(kLogError, "OpenSSL call to PKCS5_PBKDF2_HMAC failed");
      status = kStatusOpenSSLLibraryCallFailed;
    }
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// ---- Public keys ------------------------------------------------------------

NimboStatus OpenSslCryptoLib::RsaOaepEncrypt(const std::string& public_key_pem, const Buffer& in,
                                             Buffer& out) {
  // This slot and the four after it hand their arguments and the resulting status through
  // unchanged, and trace nothing themselves.
  return PublicKey::RsaOaepEncrypt(public_key_pem, in, out);
}

NimboStatus OpenSslCryptoLib::RsaOaepDecrypt(const std::string& private_key_pem, const Buffer& in,
                                             Buffer& out) {
  return PublicKey::RsaOaepDecrypt(private_key_pem, in, out);
}

NimboStatus OpenSslCryptoLib::VerifyRsaSignaturePem(const std::string& public_key_pem,
                                                    const Buffer& data, const Buffer& signature) {
  return PublicKey::VerifyRsaSignaturePem(public_key_pem, data, signature);
}

NimboStatus OpenSslCryptoLib::VerifySignatureDer(const std::vector<uint8_t>& public_key_der,
                                                 const std::vector<uint8_t>& data,
                                                 const std::vector<uint8_t>& signature) {
  return PublicKey::VerifySignatureDer(public_key_der, data, signature);
}

NimboStatus OpenSslCryptoLib::ValidatePublicKeyDer(const std::vector<uint8_t>& public_key_der) {
  return PublicKey::ValidatePublicKeyDer(public_key_der);
}

}  // namespace foundation_internal

namespace {

// Deletes whatever object the pointer holds at exit, so a substitute still installed by then must
// have come from new. The pointer is cleared afterwards, so that exit code running later finds
// null and takes the invalid-pointer path instead of using a dead object.
void DestroyInstance() {
  CryptoLib*& instance = CryptoLib::Instance();
  delete instance;
  instance = nullptr;
}

}  // namespace

CryptoLib*& CryptoLib::Instance() {
  // The initialiser runs once, on the first call, and registers the exit handler with it. After
  // DestroyInstance the object is not created again: Instance keeps returning the same pointer
  // variable, now null.
  static CryptoLib* instance = [] {
    CryptoLib* created = new foundation_internal::OpenSslCryptoLib;
    std::atexit(DestroyInstance);
    return created;
  }();
  return instance;
}

NimboStatus CryptoLib::DecryptArtifactRc4(const uint8_t* in, uint8_t* out, size_t length) {
  CryptoLib* crypto = GetInstance();
  if (crypto == nullptr) {
    TK_TRACE_CLEANUP(kStatusAnExpectedGoodPointerWasInvalid);
    return kStatusAnExpectedGoodPointerWasInvalid;
  }
  CryptoSettings::ArtifactKey key = CryptoSettings::GetArtifactKey();
  NimboStatus status = crypto->Rc4Transform(key.data(), key.size(), in, out, length);
  // Wipes the local key copy before the status is looked at, so it is cleared after a failed
  // transform too.
  OPENSSL_cleanse(key.data(), key.size());
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

namespace {

// Bytes per scramble step: a multiple of the key's length near 1 MiB, so
// that every step starts at the key's first byte.
size_t ScrambleChunk(size_t key_length) {
  // A 3-byte key gives 1048576 - 1 = 1048575, which is 349525 whole keys. The length must not be
  // 0, because of the remainder; the caller refuses an empty key first.
  const size_t target = size_t{1} << 20;
  return target - target % key_length;
}

}  // namespace

NimboStatus CryptoLib::ScrambleFileForQuarantine(
    Vantrell::File& source, winemu::HANDLE folder, const WString& name,
    const std::function<NimboStatus(Vantrell::File&)>& before_write, std::string* sha256) {
  CryptoLib* crypto = GetInstance();
  if (crypto == nullptr) {
    TK_TRACE_CLEANUP(kStatusAnExpectedGoodPointerWasInvalid);
    return kStatusAnExpectedGoodPointerWasInvalid;
  }
  const std::string key = CryptoSettings::GetQuarantineScrambleKey();
  if (key.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (source.Seek(0, 0, nullptr) != kStatusSuccess) return TK_FAIL(kStatusIOError);
  Vantrell::File out;
  // Reading is needed for the digest pass, READ_CONTROL and WRITE_DAC let before_write change the
  // DACL, and DELETE allows removal through the handle. A failure here returns with no file to
  // clean up.
  TK_RETURN_IF_ERROR(PlatformFile::CreateNewInFolder(folder, name,
                                                     winemu::GENERIC_READ | winemu::GENERIC_WRITE |
                                                         winemu::READ_CONTROL | winemu::WRITE_DAC |
                                                         winemu::DELETE,
                                                     out));
  // A failing callback skips the copy loop and falls through to the removal at the end, so the new
  // file never receives a byte.
  NimboStatus status = before_write ? before_write(out) : kStatusSuccess;
  const size_t chunk = ScrambleChunk(key.size());
  std::vector<uint8_t> block(chunk);
  while (status == kStatusSuccess) {
    const int64_t got = source.Read(block.data(), chunk, true);
    if (got < 0) {
      status = TK_FAIL(kStatusIOError);
      break;
    }
    if (got == 0) break;
    // XorBytes starts at the first key byte on each call, so the blocks only join up into one
    // continuous scramble because each full block is a multiple of the key length.
    status = crypto->XorBytes(key, block.data(), static_cast<size_t>(got));
    if (status != kStatusSuccess) break;
    if (out.Write(block.data(), static_cast<size_t>(got)) != got) {
      status = TK_FAIL(kStatusIOError);
      break;
    }
    // A block shorter than the chunk is taken as the end of the source.
    if (static_cast<size_t>(got) < chunk) break;
  }
  if (status == kStatusSuccess && sha256 != nullptr) {
    FileHashes hashes;
    // The writes left the position at the end of the file; the digest must start from the first
    // byte.
    status = out.Seek(0, 0, nullptr);
    if (status == kStatusSuccess) status = Hash::HashOpenFile(out, hashes, false, false, true);
    *sha256 = hashes.sha256;
  }
  // Must come before Close, since the removal works through the open handle.
  if (status != kStatusSuccess) (void)winemu::DeleteFileByHandle(out.handle);
  out.Close();
  return status;
}

NimboStatus CryptoLib::VerifySignaturePem(const std::string& public_key_pem, const Buffer& data,
                                          const Buffer& signature) {
  CryptoLib* crypto = GetInstance();
  if (crypto == nullptr) {
    TK_TRACE_CLEANUP(kStatusAnExpectedGoodPointerWasInvalid);
    return kStatusAnExpectedGoodPointerWasInvalid;
  }
  return crypto->VerifyRsaSignaturePem(public_key_pem, data, signature);
}

std::string CryptoLib::LastErrorText() {
  CryptoLib* crypto = GetInstance();
  // The result is text, not a status, so a missing instance is reported in words.
  if (crypto == nullptr) return "Error: Invalid pointer";
  return crypto->GetErrorText();
}
