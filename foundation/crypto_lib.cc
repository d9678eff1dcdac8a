#include "foundation/crypto_lib.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "core/logging.h"

namespace {

class OpenSslCryptoLib final : public CryptoLib {
 public:
  bool IsAvailable() override { return true; }

  NimboStatus RandomBytes(uint8_t* out, size_t length) override {
    NimboStatus status = kStatusSuccess;
    if (out == nullptr) {
      status = kStatusInvalidParameter;
    } else if (length >= 0xFFFFFFFFull) {
      status = kStatusTooBig;
    } else if (length >= (size_t{1} << 31) ||
               RAND_bytes(out, static_cast<int>(length)) != 1) {
      status = kStatusExternalFailure;
    }
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    return status;
  }
};

void DestroyInstance() {
  CryptoLib*& instance = CryptoLib::Instance();
  delete instance;
  instance = nullptr;
}

}  // namespace

CryptoLib*& CryptoLib::Instance() {
  static CryptoLib* instance = [] {
    CryptoLib* created = new OpenSslCryptoLib;
    std::atexit(DestroyInstance);
    return created;
  }();
  return instance;
}
