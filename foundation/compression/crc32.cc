// The CRC-32 of zlib: carry-less multiplication folding on x86-64, the CRC-32
// instructions on arm64, zlib elsewhere and for the tails the folding leaves.
#include "foundation/compression/crc32.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TK_CRC32_CARRYLESS 1
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
#define TK_CRC32_ARM64 1
#include <arm_acle.h>
#endif

namespace CompressLib {
namespace {

// zlib takes an unsigned int length: larger inputs go in pieces.
uint32_t ZlibCrc32(uint32_t crc, const uint8_t* bytes, size_t length) {
  uLong value = crc;
  while (length != 0) {
    const size_t take = length < UINT_MAX ? length : (UINT_MAX & ~size_t{15});
    value = crc32(value, bytes, static_cast<uInt>(take));
    bytes += take;
    length -= take;
  }
  return static_cast<uint32_t>(value);
}

#if defined(TK_CRC32_CARRYLESS)

// Below this the fixed cost of the final reductions outweighs the folding.
constexpr size_t kFoldMinimum = 64;

// The folding constants of the reflected polynomial: x^(k) mod P for the
// fold distances of 512 and 128 bits, the 64-to-32 bit step, and P with
// its Barrett quotient.
alignas(16) constexpr uint64_t kFold512[2] = {0x0154442bd4, 0x01c6e41596};
alignas(16) constexpr uint64_t kFold128[2] = {0x01751997d0, 0x00ccaa009e};
alignas(16) constexpr uint64_t kFold64[2] = {0x0163cd6124, 0};
alignas(16) constexpr uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

#define TK_CRC32_TARGET __attribute__((target("pclmul,sse4.1")))

TK_CRC32_TARGET inline __m128i Load16(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `acc` carried 128 bits further (by the constants in `k`) plus `next`.
TK_CRC32_TARGET inline __m128i Fold(__m128i acc, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, next), low);
}

// The inverted CRC state after `length` bytes, `length` a multiple of 16 and
// at least 64.
TK_CRC32_TARGET uint32_t FoldCarryless(uint32_t state, const uint8_t* bytes, size_t length) {
  __m128i x1 = Load16(bytes);
  __m128i x2 = Load16(bytes + 16);
  __m128i x3 = Load16(bytes + 32);
  __m128i x4 = Load16(bytes + 48);
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(state)));
  bytes += 64;
  length -= 64;

  // Four lanes 512 bits apart.
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold512));
  while (length >= 64) {
    x1 = Fold(x1, k, Load16(bytes));
    x2 = Fold(x2, k, Load16(bytes + 16));
    x3 = Fold(x3, k, Load16(bytes + 32));
    x4 = Fold(x4, k, Load16(bytes + 48));
    bytes += 64;
    length -= 64;
  }

  // The four lanes into one, then the remaining 16-byte blocks.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
  x1 = Fold(x1, k, x2);
  x1 = Fold(x1, k, x3);
  x1 = Fold(x1, k, x4);
  while (length >= 16) {
    x1 = Fold(x1, k, Load16(bytes));
    bytes += 16;
    length -= 16;
  }

  // 128 bits to 64.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x00), x2);

  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  x2 = _mm_and_si128(x1, mask32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x10);
  x2 = _mm_and_si128(x2, mask32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool CpuHasCarryless() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return has;
}

#undef TK_CRC32_TARGET

#endif  // TK_CRC32_CARRYLESS

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
#if defined(TK_CRC32_CARRYLESS)
  if (length >= kFoldMinimum && CpuHasCarryless()) {
    const size_t folded = length & ~size_t{15};
    crc = ~FoldCarryless(~crc, bytes, folded);
    bytes += folded;
    length -= folded;
  }
#elif defined(TK_CRC32_ARM64)
  uint32_t state = ~crc;
  for (; length >= 8; bytes += 8, length -= 8) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    state = __crc32d(state, word);
  }
  for (; length != 0; ++bytes, --length) state = __crc32b(state, *bytes);
  return ~state;
#endif
  if (length == 0) return crc;
  return ZlibCrc32(crc, bytes, length);
}

}  // namespace CompressLib
