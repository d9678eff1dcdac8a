// Crc32: the CRC-32 of zlib, gzip and zip (the reflected polynomial
// 0xEDB88320, initial and final inversion), with the values and the chaining
// of zlib's crc32(): Crc32(Crc32(0, a), b) is Crc32(0, a followed by b), and
// Crc32(0, nothing) is 0. It folds 64 bytes at a time with carry-less
// multiplication where the CPU has it (x86-64 with PCLMULQDQ and SSE4.1,
// checked once at run time), uses the CRC-32 instructions on arm64 builds that
// target them, and otherwise calls zlib. The document log checks every record
// with it, so its throughput is the document writer's.
// Thread-safety: no state but the CPU check, made once; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace CompressLib {

// The CRC-32 of `length` bytes at `data` continued from `crc` (0 to start).
// `data` may be null only when `length` is 0.
uint32_t Crc32(uint32_t crc, const void* data, size_t length);
}  // namespace CompressLib
