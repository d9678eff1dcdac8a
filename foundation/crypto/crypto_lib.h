// CryptoLib: the system's cryptography service, one interface of 31 virtual
// operations with one process-wide instance, implemented over OpenSSL 3
// (ciphers, random bytes, PBKDF2), the data-protection layer of
// winemu/security/dpapi.h and zlib (through CompressLib). Features reach it through
// CryptoLib::Instance (or GetInstance, or the static convenience functions):
// the vault (PBKDF2, AES-256-GCM, random bytes), the SQLite storage layer and
// unique identifiers (random bytes), the quarantine store (file scrambling,
// the protected metadata blocks), the artifact manager and the installer
// (RC4, signature checks), the cloud sample collector (AES-256-CBC to a file,
// RSA-OAEP), the reputation service (repeating-key XOR) and the TLS users
// (error texts). The public-key slots forward to foundation/crypto/public_key.h.
// Thread-safety: the instance is created under thread-safe one-time
// initialisation and destroyed at process exit; it holds no state, so every
// operation may run on any number of threads at once. GetErrorText reports
// only the calling thread's library errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"
#include "platform/hashing/platform_hash.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace Vantrell {
class File;
}  // namespace Vantrell

class CryptoLib {
 public:
  // The argument form of the data-protection operations. Output blocks are
  // allocated by the service with malloc; the caller owns them and frees
  // them with free (zeroing them first when they held secrets).
  struct ByteBlock {
    uint8_t* data = nullptr;
    uint64_t length = 0;
  };

  // Slot 0: destroys the instance (the exit handler does it).
  virtual ~CryptoLib() = default;

  // The process-wide pointer to the one implementation object, created on
  // the first call. Callers that find it null report kStatusAnExpectedGoodPointerWasInvalid and do
  // nothing else. Tests may point it at their own implementation for a while.
  static CryptoLib*& Instance();
  // The instance itself (null only when a test cleared the pointer).
  static CryptoLib* GetInstance() { return Instance(); }

  // Slot 1: always true.
  virtual bool IsAvailable() = 0;

  // ---- AES-256-CBC with PKCS#7 padding (key 32 bytes, IV 16 bytes) -------
  // The caller supplies key and IV; neither is stored.

  // Slot 2: out = plaintext. kStatusInvalidParameter null key or IV, or empty input;
  // kStatusUnexpectedFailure input of 2^32 bytes or more, work memory, or a short decryption;
  // kStatusInvalidInput length not a multiple of 16; kStatusOutOfMemory context;
  // kStatusFailedToEncrypt initialisation or decryption; kStatusDecryptionFailed bad padding. out
  // is unchanged on failure.
  [[nodiscard]] virtual NimboStatus AesCbcDecrypt(const uint8_t* key, const uint8_t* iv,
                                                  const Buffer& in, Buffer& out) = 0;
  // Slot 3: out = plaintext of the whole file at path (at most 1 GiB). kStatusNotFound
  // missing path; open and read failures as reported; then as slot 2.
  [[nodiscard]] virtual NimboStatus AesCbcDecryptFile(const uint8_t* key, const uint8_t* iv,
                                                      const WString& path, Buffer& out) = 0;
  // Slot 4: out = padded ciphertext (an empty input gives one block). kStatusInvalidParameter
  // null key or IV; kStatusUnexpectedFailure input of 2^32 bytes or more, work memory or a length
  // mismatch; kStatusOutOfMemory context; kStatusFailedToEncrypt initialisation, encryption or
  // final step.
  [[nodiscard]] virtual NimboStatus AesCbcEncrypt(const uint8_t* key, const uint8_t* iv,
                                                  const Buffer& in, Buffer& out) = 0;
  // Slot 5: writes the ciphertext of in to a new file at path. kStatusAlreadyExists when the
  // path exists; create failures as reported; then as slot 4; kStatusIOError short
  // write.
  [[nodiscard]] virtual NimboStatus AesCbcEncryptToFile(const uint8_t* key, const uint8_t* iv,
                                                        const WString& path, const Buffer& in) = 0;

  // ---- AES-256-GCM: nonce (12) || ciphertext || tag (16), no AAD ---------

  // Slot 6: kStatusInvalidParameter length 0 (or null key or data); kStatusOverflowDetected length
  // 0xFFFFFFEF or more; kStatusOutOfMemory context; random failures as slot 12;
  // kStatusFailedToEncrypt library steps. out may be written on failure.
  [[nodiscard]] virtual NimboStatus AesGcmEncrypt(const uint8_t* key, const uint8_t* data,
                                                  size_t length, Buffer& out) = 0;
  // Slot 7: kStatusInvalidParameter length 0 (or null key or data); kStatusOverflowDetected length
  // 0xFFFFFFEF or more; kStatusDecryptionFailed length 28 or less, a library step or a tag
  // mismatch; kStatusOutOfMemory context. out may hold unauthenticated bytes on failure: discard
  // it.
  [[nodiscard]] virtual NimboStatus AesGcmDecrypt(const uint8_t* key, const uint8_t* data,
                                                  size_t length, Buffer& out) = 0;

  // ---- RC4 ----------------------------------------------------------------

  // Slot 8: out = in XOR the RC4 keystream; in and out may be the same
  // memory. kStatusInvalidParameter null key, key length 0 or above 256, null in or out.
  [[nodiscard]] virtual NimboStatus Rc4Transform(const uint8_t* key, size_t key_length,
                                                 const uint8_t* in, uint8_t* out,
                                                 size_t length) = 0;
  // Slot 9: slot 8, with a failure logged at error level.
  [[nodiscard]] virtual NimboStatus Rc4TransformLogged(const uint8_t* key, size_t key_length,
                                                       const uint8_t* in, uint8_t* out,
                                                       size_t length) = 0;

  // ---- Random bytes -------------------------------------------------------

  // Slot 10: out resized to length and filled. kStatusInvalidParameter length 0; else as slot 12.
  [[nodiscard]] virtual NimboStatus RandomBytesToVector(size_t length,
                                                        std::vector<uint8_t>& out) = 0;
  // Slot 11: out resized to length and filled. kStatusInvalidParameter length 0; else as slot 12.
  [[nodiscard]] virtual NimboStatus RandomBytesToBuffer(uint32_t length, Buffer& out) = 0;
  // Slot 12: fills `out` with `length` cryptographically strong random bytes.
  // kStatusInvalidParameter for a null buffer; kStatusTooBig for a length of 0xFFFFFFFF or more;
  // kStatusExternalFailure for a length of 2^31 or more or a failure of the generator (the buffer
  // may be partly written then). Each failure is traced.
  [[nodiscard]] virtual NimboStatus RandomBytes(uint8_t* out, size_t length) = 0;
  // Slot 13: a random 32-byte key and 16-byte IV; failures as slot 11.
  [[nodiscard]] virtual NimboStatus GenerateAesKeyAndIv(Buffer& key, Buffer& iv) = 0;

  // ---- Data protection (winemu/security/dpapi.h) -----------------------------------
  // A successful call sets out->data to a new malloc block the caller frees.

  // Slot 14: out = unprotected bytes. kStatusInvalidParameter null in, in data or out;
  // kStatusDecryptionFailed when the blob does not unprotect (tampered, other entropy, other
  // machine).
  [[nodiscard]] virtual NimboStatus DpapiUnprotect(const ByteBlock* in, const ByteBlock* entropy,
                                                   ByteBlock* out) = 0;
  // Slot 15: out = protected bytes, in machine scope when machine_scope is
  // set, else user scope. kStatusInvalidParameter null in, in data or out, or entropy with a
  // length but no data; kStatusFailedToEncrypt protection failure.
  [[nodiscard]] virtual NimboStatus DpapiProtect(const ByteBlock* in, const ByteBlock* entropy,
                                                 ByteBlock* out, bool machine_scope) = 0;
  // Slot 16: out = the uncompressed bytes of a block made by slot 17. kStatusInvalidParameter null
  // out or an empty payload; slot 14's failures; kStatusUnexpectedFailure no bytes; kStatusTooBig
  // an uncompressed length above max_size (0 = no limit); kStatusOutOfMemory above 1 GiB or memory;
  // kStatusFailureDecompressingPayload zlib failure.
  [[nodiscard]] virtual NimboStatus DpapiUnprotectAndDecompress(const ByteBlock* in,
                                                                const ByteBlock* entropy,
                                                                ByteBlock* out,
                                                                uint32_t max_size) = 0;
  // Slot 17: out = protected block of: uncompressed length (u32 LE) ||
  // payload, the payload being the zlib stream (level 6) when shorter than
  // the data, else the data. kStatusInvalidParameter null in or out, null data or length 0;
  // kStatusOutOfMemory memory; kStatusFailureCompressingPayload zlib failure; slot 15's failures.
  [[nodiscard]] virtual NimboStatus DpapiCompressAndProtect(const ByteBlock* in,
                                                            const ByteBlock* entropy,
                                                            ByteBlock* out, bool machine_scope) = 0;

  // ---- Repeating-key XOR: byte n becomes data[n] ^ key[n % key.size()] ----

  // Slot 18: out = copy of in (with its wipe setting), XORed. kStatusInvalidParameter empty key.
  [[nodiscard]] virtual NimboStatus XorCopy(const std::string& key, const Buffer& in,
                                            Buffer& out) = 0;
  // Slot 19: XORs the buffer in place. kStatusInvalidParameter empty key.
  [[nodiscard]] virtual NimboStatus XorBuffer(const std::string& key, Buffer& data) = 0;
  // Slot 20: XORs length bytes in place. kStatusInvalidParameter empty key or null data.
  [[nodiscard]] virtual NimboStatus XorBytes(const std::string& key, uint8_t* data,
                                             size_t length) = 0;
  // Slot 21: XORs the whole file in place in 4096-byte chunks. kStatusInvalidParameter empty key
  // or missing path; open failures as reported; kStatusInvalidState invalid handle or short
  // write; kStatusExternalFailure size query; kStatusIOError read or seek failure. A failure part
  // way leaves the chunks before it scrambled. The slot has no product
  // caller: the quarantine's scramble writes a new file instead
  // (ScrambleFileForQuarantine), so that no failure leaves an item half done.
  [[nodiscard]] virtual NimboStatus XorFileInPlace(const std::string& key, const WString& path) = 0;
  // Slot 22: writes the XORed source to a new file. kStatusInvalidParameter empty key, missing
  // source or empty destination; kStatusAlreadyExists existing destination (left untouched);
  // open failures as reported; then as slot 23.
  [[nodiscard]] virtual NimboStatus XorFileToNewFile(const std::string& key, const WString& source,
                                                     const WString& destination) = 0;
  // Slot 23: XORs source into destination from offset 0; the destination
  // ends as long as the source. kStatusInvalidParameter empty key, a key above 1024 bytes or an
  // invalid handle; kStatusExternalFailure size query; kStatusInvalidState invalid destination
  // handle while sizing; kStatusTooBig destination larger than the source; kStatusIOError seek,
  // short read or short write.
  [[nodiscard]] virtual NimboStatus XorFileToFile(const std::string& key, Vantrell::File& source,
                                                  Vantrell::File& destination) = 0;

  // ---- Public keys (PEM keys are canonicalised first) ---------------------

  // Slot 24: out = RSA-OAEP ciphertext. kStatusProvidedPublicKeyWasInvalid key problems;
  // kStatusOpenSSLLibraryCallFailed library steps; kStatusFailedToEncrypt encryption. out is
  // emptied on failure.
  [[nodiscard]] virtual NimboStatus RsaOaepEncrypt(const std::string& public_key_pem,
                                                   const Buffer& in, Buffer& out) = 0;
  // Slot 25: out = plaintext. kStatusProvidedPrivateKeyWasInvalid key problems;
  // kStatusOpenSSLLibraryCallFailed library steps; kStatusDecryptionFailed decryption. out is
  // emptied on failure.
  [[nodiscard]] virtual NimboStatus RsaOaepDecrypt(const std::string& private_key_pem,
                                                   const Buffer& in, Buffer& out) = 0;
  // Slot 26: 0 when signature is a valid RSA signature of data. kStatusProvidedPublicKeyWasInvalid
  // key problems; kStatusSignatureCouldNotBeVerified signature not valid.
  [[nodiscard]] virtual NimboStatus VerifyRsaSignaturePem(const std::string& public_key_pem,
                                                          const Buffer& data,
                                                          const Buffer& signature) = 0;
  // Slot 27: 0 when valid. kStatusProvidedPublicKeyWasInvalid empty or unreadable key;
  // kStatusInvalidParameter empty data or signature; kStatusOpenSSLLibraryCallFailed library steps;
  // kStatusSignatureCouldNotBeVerified signature not valid.
  [[nodiscard]] virtual NimboStatus VerifySignatureDer(const std::vector<uint8_t>& public_key_der,
                                                       const std::vector<uint8_t>& data,
                                                       const std::vector<uint8_t>& signature) = 0;
  // Slot 28: 0 when the bytes are a public key. kStatusProvidedPublicKeyWasInvalid empty or not a
  // key; kStatusOpenSSLLibraryCallFailed library step.
  [[nodiscard]] virtual NimboStatus ValidatePublicKeyDer(
      const std::vector<uint8_t>& public_key_der) = 0;

  // ---- Errors and key derivation ------------------------------------------

  // Slot 29: the calling thread's pending OpenSSL error texts, oldest first,
  // joined with ". " (each is removed from the queue); empty when none.
  virtual std::string GetErrorText() = 0;
  // Slot 30: PBKDF2-HMAC of the password and salt with the digest of `hash`
  // into out_length bytes at out. kStatusInvalidParameter null password, salt or out, password
  // length 0, negative lengths or an unknown hash; kStatusOpenSSLLibraryCallFailed library failure.
  [[nodiscard]] virtual NimboStatus Pbkdf2(const char* password, size_t password_length,
                                           const uint8_t* salt, int salt_length, HashKind hash,
                                           size_t iterations, uint8_t* out, int out_length) = 0;

  // ---- Static convenience functions ----------------------------------
  // Each answers kStatusAnExpectedGoodPointerWasInvalid without an instance.

  // Slot 8 with the artifact key of CryptoSettings (256 bytes).
  [[nodiscard]] static NimboStatus DecryptArtifactRc4(const uint8_t* in, uint8_t* out,
                                                      size_t length);
  // The quarantine store's scramble, with the quarantine scramble key of
  // CryptoSettings (byte n ^ key[n % key.size()]; applying it twice gives
  // the bytes back): `source`, read from its start, goes to the new file
  // `name` made inside the open folder `folder` (the store's checked
  // handle: by that name in that very folder, no link followed, never over
  // what exists), or at the path `name` when `folder` is null. `before_write`,
  // when given, runs on the new file before its first byte (the stored
  // item's DACL). With `sha256`, the digest of what was written, read back
  // through the new file. A failure removes the new file through its
  // handle. kStatusInvalidParameter for an empty key; kStatusAlreadyExists
  // when the name is taken; kStatusErrorCreatingFile when the file cannot
  // be made; kStatusIOError for a failed read, write or seek; the failure
  // of `before_write` or of the digest.
  [[nodiscard]] static NimboStatus ScrambleFileForQuarantine(
      Vantrell::File& source, winemu::HANDLE folder, const WString& name,
      const std::function<NimboStatus(Vantrell::File&)>& before_write = nullptr,
      std::string* sha256 = nullptr);
  // Slot 26.
  [[nodiscard]] static NimboStatus VerifySignaturePem(const std::string& public_key_pem,
                                                      const Buffer& data, const Buffer& signature);
  // Slot 29, or "Error: Invalid pointer" without an instance.
  static std::string LastErrorText();
};
