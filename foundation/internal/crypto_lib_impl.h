// The OpenSSL-backed implementation of CryptoLib, shared by the
// crypto_lib*.cc files of this folder (one file per family of operations).
// Only crypto_lib.cc creates it; callers use the CryptoLib interface. Test
// doubles derive from it to replace one operation and keep the rest.
// Thread-safety: no state; every operation may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/crypto/crypto_lib.h"

namespace foundation_internal {

class OpenSslCryptoLib : public CryptoLib {
 public:
  bool IsAvailable() override { return true; }

  NimboStatus AesCbcDecrypt(const uint8_t* key, const uint8_t* iv, const Buffer& in,
                            Buffer& out) override;
  NimboStatus AesCbcDecryptFile(const uint8_t* key, const uint8_t* iv, const WString& path,
                                Buffer& out) override;
  NimboStatus AesCbcEncrypt(const uint8_t* key, const uint8_t* iv, const Buffer& in,
                            Buffer& out) override;
  NimboStatus AesCbcEncryptToFile(const uint8_t* key, const uint8_t* iv, const WString& path,
                                  const Buffer& in) override;
  NimboStatus AesGcmEncrypt(const uint8_t* key, const uint8_t* data, size_t length,
                            Buffer& out) override;
  NimboStatus AesGcmDecrypt(const uint8_t* key, const uint8_t* data, size_t length,
                            Buffer& out) override;
  NimboStatus Rc4Transform(const uint8_t* key, size_t key_length, const uint8_t* in, uint8_t* out,
                           size_t length) override;
  NimboStatus Rc4TransformLogged(const uint8_t* key, size_t key_length, const uint8_t* in,
                                 uint8_t* out, size_t length) override;
  NimboStatus RandomBytesToVector(size_t length, std::vector<uint8_t>& out) override;
  NimboStatus RandomBytesToBuffer(uint32_t length, Buffer& out) override;
  NimboStatus RandomBytes(uint8_t* out, size_t length) override;
  NimboStatus GenerateAesKeyAndIv(Buffer& key, Buffer& iv) override;
  NimboStatus DpapiUnprotect(const ByteBlock* in, const ByteBlock* entropy,
                             ByteBlock* out) override;
  NimboStatus DpapiProtect(const ByteBlock* in, const ByteBlock* entropy, ByteBlock* out,
                           bool machine_scope) override;
  NimboStatus DpapiUnprotectAndDecompress(const ByteBlock* in, const ByteBlock* entropy,
                                          ByteBlock* out, uint32_t max_size) override;
  NimboStatus DpapiCompressAndProtect(const ByteBlock* in, const ByteBlock* entropy, ByteBlock* out,
                                      bool machine_scope) override;
  NimboStatus XorCopy(const std::string& key, const Buffer& in, Buffer& out) override;
  NimboStatus XorBuffer(const std::string& key, Buffer& data) override;
  NimboStatus XorBytes(const std::string& key, uint8_t* data, size_t length) override;
  NimboStatus XorFileInPlace(const std::string& key, const WString& path) override;
  NimboStatus XorFileToNewFile(const std::string& key, const WString& source,
                               const WString& destination) override;
  NimboStatus XorFileToFile(const std::string& key, Vantrell::File& source,
                            Vantrell::File& destination) override;
  NimboStatus RsaOaepEncrypt(const std::string& public_key_pem, const Buffer& in,
                             Buffer& out) override;
  NimboStatus RsaOaepDecrypt(const std::string& private_key_pem, const Buffer& in,
                             Buffer& out) override;
  NimboStatus VerifyRsaSignaturePem(const std::string& public_key_pem, const Buffer& data,
                                    const Buffer& signature) override;
  NimboStatus VerifySignatureDer(const std::vector<uint8_t>& public_key_der,
                                 const std::vector<uint8_t>& data,
                                 const std::vector<uint8_t>& signature) override;
  NimboStatus ValidatePublicKeyDer(const std::vector<uint8_t>& public_key_der) override;
  std::string GetErrorText() override;
  NimboStatus Pbkdf2(const char* password, size_t password_length, const uint8_t* salt,
                     int salt_length, HashKind hash, size_t iterations, uint8_t* out,
                     int out_length) override;
};

// The RC4 cipher written out (key schedule and output generator, no bytes
// discarded): out = in XOR keystream(key). in and out may be the same memory.
// The caller has checked the arguments (key length 1..256, non-null).
void Rc4Apply(const uint8_t* key, size_t key_length, const uint8_t* in, uint8_t* out,
              size_t length);

// RC4 through OpenSSL's legacy provider, loaded once into a library context
// of its own (so the process's default context keeps its implicit default
// provider). kUnavailable when the provider, the cipher or the set-up is
// not available (nothing written; the caller then uses Rc4Apply); kFailed
// when the library failed after writing part of out.
enum class Rc4Result { kDone, kUnavailable, kFailed };
Rc4Result Rc4ApplyOpenSsl(const uint8_t* key, size_t key_length, const uint8_t* in, uint8_t* out,
                          size_t length);

}  // namespace foundation_internal
