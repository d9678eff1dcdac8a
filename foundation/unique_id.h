// UniqueId::Generate: the 24-character identifiers the service stamps on
// events, output documents, quarantine records, artifact operations and
// agent messages. An identifier encodes 18 bytes in a 64-character alphabet
// whose characters ascend in byte order: a time stamp and eight random bytes
// fixed for the process at its first identifier (characters 1-16), then the
// low 48 bits of a process-wide counter (characters 17-24). Identifiers of
// one process therefore share their first 16 characters and sort in
// creation order; the random part keeps processes and hosts apart.
// Thread-safety: any thread may call Generate; the per-process part is
// created (and its 16 characters encoded) once under a spin flag, afterwards
// the only shared write is the atomic counter increment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace UniqueId {

// A new identifier of exactly 24 characters. No failure result.
std::string Generate();

namespace internal {

// Index 0 is '+', 1 '/', 63 'z'.
inline constexpr char kAlphabet[] =
    "+/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The part of every identifier that is fixed for the process.
struct ProcessPart {
  uint8_t time_stamp[4];  // seconds since 1970, low 32 bits, most significant first
  uint8_t random[8];
};

// A source of random bytes: true when it filled the whole buffer.
using RandomSource = std::function<bool(uint8_t* out, size_t length)>;

// The sources in the order the generator tries them: the crypto service
// (CryptoLib::RandomBytes, its status checked), the kernel's getrandom(2),
// std::random_device.
std::vector<RandomSource> DefaultRandomSources();

// Fills `out` from the first source that succeeds and returns its index.
// When every source fails, the bytes are mixed from the performance
// counter, the process id and addresses (never left unset) and the result
// is sources.size().
size_t FillRandom(uint8_t* out, size_t length, const std::vector<RandomSource>& sources);

// Builds the per-process part: the time stamp from `unix_seconds`, and 8
// random bytes from `sources` combined by exclusive-or, as one
// little-endian 64-bit number, with two draws of the runtime's
// pseudo-random generator (the first in the high half, the second in the
// low half).
ProcessPart MakeProcessPart(uint64_t unix_seconds, const std::vector<RandomSource>& sources);

// The identifier of `part` with the low 48 bits of `counter`: the 16
// characters of `part` (EncodePrefix, which Generate makes once) followed by
// the 8 of the counter (EncodeCounter).
std::string Encode(const ProcessPart& part, uint64_t counter);
void EncodePrefix(const ProcessPart& part, char* out);  // writes out[0..15]
void EncodeCounter(uint64_t counter, char* out);        // writes out[0..7]

}  // namespace internal
}  // namespace UniqueId
