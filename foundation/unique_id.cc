#include "foundation/unique_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "core/logging/logging.h"
#include "foundation/crypto/crypto_lib.h"
#include "winemu/base/clock.h"

namespace UniqueId {
namespace internal {
namespace {

bool CryptoServiceBytes(uint8_t* out, size_t length) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  if (crypto == nullptr) {
    TK_TRACE_SET(kStatusAnExpectedGoodPointerWasInvalid);
    return false;
  }
  const NimboStatus status = crypto->RandomBytes(out, length);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    return false;
  }
  return true;
}

bool KernelBytes(uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RandomDeviceBytes(uint8_t* out, size_t length) {
  try {
    std::random_device device;
    for (size_t i = 0; i < length; i += 4) {
      const uint32_t value = device();
      std::memcpy(out + i, &value, length - i < 4 ? length - i : 4);
    }
    return true;
  } catch (...) {
    return false;
  }
}

uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::vector<RandomSource> DefaultRandomSources() {
  return {CryptoServiceBytes, KernelBytes, RandomDeviceBytes};
}

size_t FillRandom(uint8_t* out, size_t length, const std::vector<RandomSource>& sources) {
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i] && sources[i](out, length)) return i;
  }
  // Not cryptographically strong, but different per process, per moment and
  // per call. Each input is mixed in on its own: XORed together, two calls a
  // few ticks apart into buffers a few bytes apart could cancel out and give
  // the same bytes.
  static std::atomic<uint64_t> calls{0};
  int local = 0;
  const uint64_t inputs[] = {static_cast<uint64_t>(getpid()),
                             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local)),
                             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(out)),
                             calls.fetch_add(1, std::memory_order_relaxed)};
  uint64_t state = static_cast<uint64_t>(winemu::QueryPerformanceCounter());
  for (const uint64_t input : inputs) {
    state ^= input;
    state = SplitMix64(state);
  }
  for (size_t i = 0; i < length; i += 8) {
    const uint64_t value = SplitMix64(state);
    std::memcpy(out + i, &value, length - i < 8 ? length - i : 8);
  }
  return sources.size();
}

ProcessPart MakeProcessPart(uint64_t unix_seconds, const std::vector<RandomSource>& sources) {
  ProcessPart part{};
  const uint32_t seconds = static_cast<uint32_t>(unix_seconds);
  part.time_stamp[0] = static_cast<uint8_t>(seconds >> 24);
  part.time_stamp[1] = static_cast<uint8_t>(seconds >> 16);
  part.time_stamp[2] = static_cast<uint8_t>(seconds >> 8);
  part.time_stamp[3] = static_cast<uint8_t>(seconds);

  uint8_t bytes[8];
  FillRandom(bytes, sizeof(bytes), sources);
  uint64_t random = 0;
  for (int i = 7; i >= 0; --i) random = (random << 8) | bytes[i];  // little-endian
  const uint64_t high = static_cast<uint64_t>(std::rand());
  const uint64_t low = static_cast<uint64_t>(std::rand());
  random ^= (high << 32) | low;
  for (int i = 0; i < 8; ++i) part.random[i] = static_cast<uint8_t>(random >> (8 * i));
  return part;
}

void EncodePrefix(const ProcessPart& part, char* out) {
  uint8_t bytes[12];
  std::memcpy(bytes, part.time_stamp, 4);
  std::memcpy(bytes + 4, part.random, 8);
  for (int group = 0; group < 4; ++group) {
    const uint32_t value = (static_cast<uint32_t>(bytes[3 * group]) << 16) |
                           (static_cast<uint32_t>(bytes[3 * group + 1]) << 8) |
                           bytes[3 * group + 2];
    for (int k = 0; k < 4; ++k) out[4 * group + k] = kAlphabet[(value >> (18 - 6 * k)) & 0x3F];
  }
}

void EncodeCounter(uint64_t counter, char* out) {
  // The low 48 bits, six at a time, most significant first.
  for (int k = 0; k < 8; ++k) out[k] = kAlphabet[(counter >> (42 - 6 * k)) & 0x3F];
}

std::string Encode(const ProcessPart& part, uint64_t counter) {
  char text[24];
  EncodePrefix(part, text);
  EncodeCounter(counter, text + 16);
  return std::string(text, sizeof(text));
}

}  // namespace internal

namespace {

std::atomic_flag g_creating = ATOMIC_FLAG_INIT;
std::atomic<bool> g_created{false};
// The process part's 16 characters, encoded once.
char g_prefix[16];
std::atomic<uint64_t> g_counter{0};

}  // namespace

std::string Generate() {
  if (!g_created.load(std::memory_order_acquire)) {
    while (g_creating.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    if (!g_created.load(std::memory_order_relaxed)) {
      const uint64_t seconds =
          (winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch) / 10000000;
      internal::EncodePrefix(internal::MakeProcessPart(seconds, internal::DefaultRandomSources()),
                             g_prefix);
      g_created.store(true, std::memory_order_release);
    }
    g_creating.clear(std::memory_order_release);
  }
  const uint64_t n = g_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  char text[24];
  std::memcpy(text, g_prefix, sizeof(g_prefix));
  internal::EncodeCounter(n, text + sizeof(g_prefix));
  return std::string(text, sizeof(text));
}

}  // namespace UniqueId
