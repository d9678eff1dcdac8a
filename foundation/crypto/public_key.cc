#include "foundation/crypto/public_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "core/logging/logging.h"
#include "foundation/crypto/pem_canonicalize.h"

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A canonical copy of key text, zeroed when it goes out of scope.
struct WipedString {
  ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
  std::string text;
};

// Pass-phrase callback that never supplies one: without it the library would
// prompt on the terminal for an encrypted key.
int NoPassphrase(char*, int, int, void*) { return -1; }

// A read-only memory stream over bytes that outlive it; null when the
// stream cannot be made or the length does not fit the library's int.
BioPtr MemoryStream(const void* data, size_t length) {
  if (length > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(data, static_cast<int>(length)));
}

// Leaves `out` zeroed and empty after a failure.
void WipeAndEmpty(Buffer& out) {
  if (out.Size() != 0) OPENSSL_cleanse(out.Data(), out.Size());
  out.Clear();
}

enum class OaepDirection { kEncrypt, kDecrypt };

NimboStatus RunOaep(OaepDirection direction, const std::string& key_pem, const Buffer& in,
                    Buffer& out) {
  const bool encrypt = direction == OaepDirection::kEncrypt;
  const NimboStatus key_status =
      encrypt ? kStatusProvidedPublicKeyWasInvalid : kStatusProvidedPrivateKeyWasInvalid;

  WipedString canonical;
  NimboStatus status = CanonicalizePem(key_pem, canonical.text);
  if (status != kStatusSuccess) return status;

  PkeyPtr key;
  {
    BioPtr bio = MemoryStream(canonical.text.data(), canonical.text.size());
    if (!bio) return key_status;
    key.reset(encrypt ? PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr)
                      : PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  }
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return key_status;

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) return kStatusOpenSSLLibraryCallFailed;
  const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return kStatusOpenSSLLibraryCallFailed;
  }

  size_t size = 0;
  const int sized = encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in.Data(), in.Size())
                            : EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in.Data(), in.Size());
  if (sized <= 0) return kStatusOpenSSLLibraryCallFailed;

  // Produced apart from `out`, which may be `in`; a plaintext is wiped when
  // this copy is released.
  Buffer result;
  result.wipeOnFree = !encrypt;
  result.Resize(size);
  if (result.Size() != size) return kStatusOutOfMemory;
  const int done = encrypt
                       ? EVP_PKEY_encrypt(ctx.get(), result.Data(), &size, in.Data(), in.Size())
                       : EVP_PKEY_decrypt(ctx.get(), result.Data(), &size, in.Data(), in.Size());
  if (done <= 0) return encrypt ? kStatusFailedToEncrypt : kStatusDecryptionFailed;
  out.Assign(result.Data(), size);
  return kStatusSuccess;
}

NimboStatus CheckPemSignature(const std::string& public_key_pem, const Buffer& data,
                              const Buffer& signature) {
  WipedString canonical;
  const NimboStatus pem_status = CanonicalizePem(public_key_pem, canonical.text);
  if (pem_status != kStatusSuccess) {
    TK_TRACE_SET(pem_status);
    TK_LOG(kLogError, "Failed to canonicalize PEM key");
    return kStatusProvidedPublicKeyWasInvalid;
  }
  PkeyPtr key;
  {
    BioPtr bio = MemoryStream(canonical.text.data(), canonical.text.size());
    if (!bio) {
      TK_LOG(kLogError, "Failed to read in PEM key");
      return kStatusProvidedPublicKeyWasInvalid;
    }
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr));
  }
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
    TK_LOG(kLogError, "Failed to convert PEM to RSA format");
    return kStatusProvidedPublicKeyWasInvalid;
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) {
    TK_LOG(kLogDebug, "Failed to create RSA verification context");
    return kStatusProvidedPublicKeyWasInvalid;
  }
  EVP_PKEY_CTX* key_ctx = nullptr;  // owned by `md`
  if (EVP_DigestVerifyInit(md.get(), &key_ctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PADDING) <= 0) {
    TK_LOG(kLogDebug, "Failed to initialize signature verification engine");
    return kStatusProvidedPublicKeyWasInvalid;
  }
  if (EVP_DigestVerifyUpdate(md.get(), data.Data(), data.Size()) != 1) {
    TK_LOG(kLogDebug, "Failed to execute signature verification");
    return kStatusSignatureCouldNotBeVerified;
  }
  if (EVP_DigestVerifyFinal(md.get(), signature.Data(), signature.Size()) != 1) {
    TK_LOG(kLogDebug, "Failed to verify RSA signature");
    return kStatusSignatureCouldNotBeVerified;
  }
  return kStatusSuccess;
}

// Parses a DER SubjectPublicKeyInfo; the status says why there is no key.
NimboStatus ReadDerPublicKey(const std::vector<uint8_t>& der, PkeyPtr& key) {
  if (der.size() > static_cast<size_t>(INT_MAX)) return kStatusProvidedPublicKeyWasInvalid;
  BioPtr bio = MemoryStream(der.data(), der.size());
  if (!bio) return kStatusOpenSSLLibraryCallFailed;
  key.reset(d2i_PUBKEY_bio(bio.get(), nullptr));
  return key ? kStatusSuccess : kStatusProvidedPublicKeyWasInvalid;
}

NimboStatus CheckDerSignature(const std::vector<uint8_t>& public_key_der,
                              const std::vector<uint8_t>& data,
                              const std::vector<uint8_t>& signature) {
  if (public_key_der.empty()) return kStatusProvidedPublicKeyWasInvalid;
  if (data.empty() || signature.empty()) return kStatusInvalidParameter;
  PkeyPtr key;
  const NimboStatus status = ReadDerPublicKey(public_key_der, key);
  if (status != kStatusSuccess) return status;

  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) return kStatusOpenSSLLibraryCallFailed;
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return kStatusOpenSSLLibraryCallFailed;
  }
  // The full lengths are handed over, so no byte of a large input escapes
  // the check.
  if (EVP_DigestVerifyUpdate(md.get(), data.data(), data.size()) != 1) {
    return kStatusOpenSSLLibraryCallFailed;
  }
  if (EVP_DigestVerifyFinal(md.get(), signature.data(), signature.size()) != 1) {
    return kStatusSignatureCouldNotBeVerified;
  }
  return kStatusSuccess;
}

}  // namespace

namespace PublicKey {

NimboStatus RsaOaepEncrypt(const std::string& public_key_pem, const Buffer& in, Buffer& out) {
  const NimboStatus status = RunOaep(OaepDirection::kEncrypt, public_key_pem, in, out);
  if (status != kStatusSuccess) {
    WipeAndEmpty(out);
    TK_TRACE_CLEANUP(status);
  }
  return status;
}

NimboStatus RsaOaepDecrypt(const std::string& private_key_pem, const Buffer& in, Buffer& out) {
  const NimboStatus status = RunOaep(OaepDirection::kDecrypt, private_key_pem, in, out);
  if (status != kStatusSuccess) {
    WipeAndEmpty(out);
    TK_TRACE_CLEANUP(status);
  }
  return status;
}

NimboStatus VerifyRsaSignaturePem(const std::string& public_key_pem, const Buffer& data,
                                  const Buffer& signature) {
  const NimboStatus status = CheckPemSignature(public_key_pem, data, signature);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  TK_LOG(kLogDebug, "RSA signature verified");
  return kStatusSuccess;
}

NimboStatus VerifySignatureDer(const std::vector<uint8_t>& public_key_der,
                               const std::vector<uint8_t>& data,
                               const std::vector<uint8_t>& signature) {
  const NimboStatus status = CheckDerSignature(public_key_der, data, signature);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus ValidatePublicKeyDer(const std::vector<uint8_t>& public_key_der) {
  NimboStatus status = kStatusProvidedPublicKeyWasInvalid;
  if (!public_key_der.empty()) {
    PkeyPtr key;
    status = ReadDerPublicKey(public_key_der, key);
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace PublicKey
