// CryptoLib: the system's cryptography service, one interface with one
// process-wide instance implemented over OpenSSL 3. Features reach it
// through CryptoLib::Instance (or GetInstance) for random bytes (the vault,
// the SQLite storage layer, unique identifiers), and later for ciphers,
// signatures and key derivation. It keeps no state between calls.
// Thread-safety: the instance is created under thread-safe one-time
// initialisation and destroyed at process exit; every operation may run on
// any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

class CryptoLib {
 public:
  virtual ~CryptoLib() = default;

  // The process-wide pointer to the one implementation object, created on
  // the first call. Callers that find it null report -165 and do nothing
  // else. Tests may point it at their own implementation for a while.
  static CryptoLib*& Instance();
  // The instance itself (null only when a test cleared the pointer).
  static CryptoLib* GetInstance() { return Instance(); }

  // Always true.
  virtual bool IsAvailable() = 0;

  // Fills `out` with `length` cryptographically strong random bytes.
  // -2 for a null buffer; -10 for a length of 0xFFFFFFFF or more; -5 for a
  // length of 2^31 or more or a failure of the generator (the buffer may be
  // partly written then). Each failure is traced.
  [[nodiscard]] virtual NimboStatus RandomBytes(uint8_t* out, size_t length) = 0;
};
