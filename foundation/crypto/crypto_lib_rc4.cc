// RC4 of CryptoLib. The cipher comes from OpenSSL's legacy provider, loaded
// once into a library context of its own: loading a provider into the
// default context would switch off that context's implicit default
// provider for the whole process. When the legacy provider is missing the
// cipher written out here is used instead; both give the same bytes.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "core/logging/logging.h"
#include "foundation/internal/crypto_lib_impl.h"

namespace foundation_internal {
namespace {

constexpr size_t kMaxRc4KeyBytes = 256;
constexpr size_t kUpdatePiece = size_t{1} << 30;

// The legacy library context and its fetched cipher, made on first use and
// kept for the life of the process (read-only afterwards).
struct LegacyRc4 {
  OSSL_LIB_CTX* context = nullptr;
  EVP_CIPHER* cipher = nullptr;
};

const LegacyRc4& GetLegacyRc4() {
  static const LegacyRc4 legacy = [] {
    LegacyRc4 made;
    made.context = OSSL_LIB_CTX_new();
    if (made.context == nullptr) return made;
    if (OSSL_PROVIDER_load(made.context, "legacy") == nullptr) return made;
    made.cipher = EVP_CIPHER_fetch(made.context, "RC4", nullptr);
    return made;
  }();
  return legacy;
}

}  // namespace

void Rc4Apply(const uint8_t* key, size_t key_length, const uint8_t* in, uint8_t* out,
              size_t length) {
  uint8_t state[256];
  for (unsigned i = 0; i < 256; ++i) state[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (unsigned i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + state[i] + key[i % key_length]);
    std::swap(state[i], state[j]);
  }
  uint8_t x = 0;
  uint8_t y = 0;
  for (size_t n = 0; n < length; ++n) {
    x = static_cast<uint8_t>(x + 1);
    y = static_cast<uint8_t>(y + state[x]);
    std::swap(state[x], state[y]);
    out[n] = in[n] ^ state[static_cast<uint8_t>(state[x] + state[y])];
  }
  OPENSSL_cleanse(state, sizeof(state));
}

Rc4Result Rc4ApplyOpenSsl(const uint8_t* key, size_t key_length, const uint8_t* in, uint8_t* out,
                          size_t length) {
  const LegacyRc4& legacy = GetLegacyRc4();
  if (legacy.cipher == nullptr) return Rc4Result::kUnavailable;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return Rc4Result::kUnavailable;
  // The key length is set before the key goes in (RC4 takes 1..256 bytes).
  // A refused set-up falls back quietly: its errors are taken off the
  // thread's queue again, leaving the caller's own errors there.
  ERR_set_mark();
  if (EVP_EncryptInit_ex(ctx.get(), legacy.cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key_length)) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nullptr) != 1) {
    ERR_pop_to_mark();
    return Rc4Result::kUnavailable;
  }
  ERR_clear_last_mark();
  size_t done = 0;
  while (done < length) {
    size_t piece = length - done < kUpdatePiece ? length - done : kUpdatePiece;
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + done, &written, in + done, static_cast<int>(piece)) !=
            1 ||
        written != static_cast<int>(piece)) {
      return Rc4Result::kFailed;
    }
    done += piece;
  }
  return Rc4Result::kDone;
}

NimboStatus OpenSslCryptoLib::Rc4Transform(const uint8_t* key, size_t key_length, const uint8_t* in,
                                           uint8_t* out, size_t length) {
  if (key == nullptr || key_length == 0 || key_length > kMaxRc4KeyBytes || in == nullptr ||
      out == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  switch (Rc4ApplyOpenSsl(key, key_length, in, out, length)) {
    case Rc4Result::kDone:
      return kStatusSuccess;
    case Rc4Result::kUnavailable:
      // Nothing was written yet: the cipher written out here does the work.
      Rc4Apply(key, key_length, in, out, length);
      return kStatusSuccess;
    case Rc4Result::kFailed:
      break;
  }
  // The library failed after writing part of out (which may be in itself),
  // so the work cannot be started again.
  TK_TRACE_CLEANUP(kStatusExternalFailure);
  return kStatusExternalFailure;
}

NimboStatus OpenSslCryptoLib::Rc4TransformLogged(const uint8_t* key, size_t key_length,
                                                 const uint8_t* in, uint8_t* out, size_t length) {
  NimboStatus status = Rc4Transform(key, key_length, in, out, length);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "RC4 transform failed (%s)", NimboStatusToString(status));
  }
  return status;
}

}  // namespace foundation_internal
