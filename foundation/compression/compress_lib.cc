// Whole-buffer compression (zlib streams and gzip members) and the archive
// settings of the compression library.
#include "foundation/compression/compress_lib.h"

#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/logging/logging.h"
#include "foundation/internal/compress_scratch.h"

namespace CompressLib {

namespace internal {
namespace {

void* CallocScratch(size_t size) { return std::calloc(size, 1); }

// A function-local static is initialised on first use and thread-safely; the atomic lets a test
// swap the allocator while other threads read it.
std::atomic<ScratchAllocator>& Allocator() {
  static std::atomic<ScratchAllocator> allocator{&CallocScratch};
  return allocator;
}

}  // namespace

// calloc may return null for size 0, which callers take for out of memory, so at least one byte is
// requested. DecompressBuffer gets here with 0 when the expected size is 0.
void* AllocateScratch(size_t size) { return Allocator().load()(size == 0 ? 1 : size); }

// Null restores the default. A replacement must return blocks that std::free accepts, because
// FreeScratch releases them that way.
void TEST_SetScratchAllocator(ScratchAllocator allocator) {
  Allocator().store(allocator != nullptr ? allocator : &CallocScratch);
}

}  // namespace internal

namespace {

// The scratch blocks may hold (compressed) plaintext of the protected blocks
// of CryptoLib, so they are wiped before they go back to the heap.
void FreeScratch(void* block, size_t used) {
  if (block == nullptr) return;
  if (used != 0) {
    // Writes through a volatile pointer must be carried out; a plain memset just before free could
    // be optimised away.
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(block);
    for (size_t i = 0; i < used; ++i) bytes[i] = 0;
  }
  std::free(block);
}

// zlib's compressBound, computed in 64 bits and clamped to 32 bits.
uint64_t CompressCapacity(uint64_t n) {
  // Integer divisions, so small inputs add little: n = 4096 gives 4096 + 1 + 0 + 0 + 13 = 4110.
  const uint64_t bound = n + n / 4096 + n / 16384 + n / 33554432 + 13;
  return bound > 0xFFFFFFFFull ? 0xFFFFFFFFull : bound;
}

std::mutex& SettingsLock() {
  static std::mutex lock;
  return lock;
}

// Returns a reference to the shared object, so callers hold SettingsLock for as long as they use
// it.
ArchiveSettings& Settings() {
  static ArchiveSettings settings;
  return settings;
}

}  // namespace

// Levels run from 0 to 9, with -1 for zlib's default. Empty input is refused, not turned into an
// empty stream.
NimboStatus CompressBuffer(const Buffer& in, Buffer& out, int16_t level) {
  if (!in.HasStorage() || in.Size() == 0 || level < -1 || level > 9) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  const uint64_t capacity = CompressCapacity(in.Size());
  void* scratch = internal::AllocateScratch(static_cast<size_t>(capacity));
  if (scratch == nullptr) return TK_FAIL(kStatusOutOfMemory);
  uLongf produced = static_cast<uLongf>(capacity);
  const int rc = compress2(static_cast<Bytef*>(scratch), &produced, in.Data(),
                           static_cast<uLong>(in.Size()), level);
  if (rc != Z_OK) {
    // After a failure the number of bytes written is not relied on, so the whole block is wiped.
    FreeScratch(scratch, static_cast<size_t>(capacity));
    return TK_FAIL(kStatusFailureCompressingPayload);
  }
  // The result must reach `out` before the scratch block is wiped and freed.
  out.Assign(scratch, produced);
  FreeScratch(scratch, produced);
  return kStatusSuccess;
}

NimboStatus DecompressBuffer(const Buffer& in, size_t expected_size, Buffer& out) {
  if (!in.HasStorage() || in.Size() == 0) return TK_FAIL(kStatusInvalidParameter);
  // Catches sizes with the top bit set, such as a negative number converted to size_t, before the
  // limit check that logs.
  if (static_cast<int64_t>(expected_size) < 0) return TK_FAIL(kStatusOutOfMemory);
  if (expected_size > kMaxDecompressedSize) {
    TK_LOG(kLogError, "Refusing to decompress to %zu bytes", expected_size);
    return TK_FAIL(kStatusOutOfMemory);
  }
  void* scratch = internal::AllocateScratch(expected_size);
  if (scratch == nullptr) return TK_FAIL(kStatusOutOfMemory);
  uLongf produced = static_cast<uLongf>(expected_size);
  uLong consumed = static_cast<uLong>(in.Size());
  const int rc = uncompress2(static_cast<Bytef*>(scratch), &produced, in.Data(), &consumed);
  // `expected_size` is an upper bound: a stream that needs more room fails here, while a shorter
  // one succeeds and `out` gets only `produced` bytes.
  if (rc != Z_OK) {
    FreeScratch(scratch, expected_size);
    TK_LOG(kLogInfo, "Decompression failed with status: [%d]", rc);
    return TK_FAIL(kStatusFailureDecompressingPayload);
  }
  out.Assign(scratch, produced);
  FreeScratch(scratch, produced);
  return kStatusSuccess;
}

// `*out` must be null on entry. On success it receives a malloc'd block that the caller frees; on
// failure neither output is written.
NimboStatus GzipBuffer(const void* data, size_t length, void** out, size_t* out_length) {
  if (data == nullptr || length == 0 || out == nullptr || *out != nullptr ||
      out_length == nullptr) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  z_stream stream{};
  // Window bits 31: a 32 KiB window with the gzip wrapper.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return TK_FAIL(kStatusOutOfMemory);
  }
  // The sink: starts at 4096 bytes and doubles as the stream needs room.
  size_t sink_capacity = 4096;
  uint8_t* sink = static_cast<uint8_t*>(std::malloc(sink_capacity));
  size_t sink_used = 0;
  // A failed first allocation skips the loop and falls through to the shared cleanup, so
  // deflateEnd still runs.
  NimboStatus status = sink == nullptr ? kStatusOutOfMemory : kStatusSuccess;

  const uint8_t* next = static_cast<const uint8_t*>(data);
  size_t remaining = length;
  int rc = Z_OK;
  while (status == kStatusSuccess && rc != Z_STREAM_END) {
    if (stream.avail_in == 0 && remaining != 0) {
      // zlib counts input in 32-bit units; feed larger blocks piecewise.
      const size_t take = remaining > 0x40000000 ? 0x40000000 : remaining;
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = static_cast<uInt>(take);
      next += take;
      remaining -= take;
    }
    if (sink_used == sink_capacity) {
      // Kept in a separate pointer because a failed realloc leaves the old block allocated, and
      // the cleanup still has to wipe and free it.
      uint8_t* grown = static_cast<uint8_t*>(std::realloc(sink, sink_capacity * 2));
      if (grown == nullptr) {
        status = kStatusOutOfMemory;
        break;
      }
      sink = grown;
      sink_capacity *= 2;
    }
    const size_t room = sink_capacity - sink_used;
    stream.next_out = sink + sink_used;
    stream.avail_out = static_cast<uInt>(room > 0x40000000 ? 0x40000000 : room);
    const uInt before = stream.avail_out;
    // Z_FINISH is passed once the last piece has been handed to zlib, even if part of it is still
    // unread. A 2.5 GiB input goes in as pieces of 1, 1 and 0.5 GiB, and only calls from the third
    // piece on finish the stream.
    rc = deflate(&stream, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
    sink_used += before - stream.avail_out;
    // Z_BUF_ERROR only means that no progress was possible in this call, so the loop goes on
    // instead of failing.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      status = kStatusFailureCompressingPayload;
    }
  }
  if (status == kStatusSuccess && (stream.total_in != length || sink_used == 0)) {
    status = kStatusFailureCompressingPayload;
  }
  void* block = nullptr;
  if (status == kStatusSuccess) {
    // Copies into a block of the exact size, so the caller does not keep the spare room left by
    // doubling.
    block = std::malloc(sink_used);
    if (block == nullptr) {
      status = kStatusOutOfMemory;
    } else {
      std::memcpy(block, sink, sink_used);
    }
  }
  deflateEnd(&stream);
  FreeScratch(sink, sink_used);
  if (status != kStatusSuccess) return TK_FAIL(status);
  *out = block;
  *out_length = sink_used;
  return kStatusSuccess;
}

ArchiveSettings GetArchiveSettings() {
  // The returned copy is made while the lock is held, so a caller never sees half of an update.
  std::lock_guard<std::mutex> hold(SettingsLock());
  return Settings();
}

// A seam only tests need: the program keeps the default password, which
// the peers that open its archives expect.
void SetArchiveSettings(const ArchiveSettings& settings) {
  std::lock_guard<std::mutex> hold(SettingsLock());
  Settings() = settings;
}

// Takes the lock through GetArchiveSettings; the mutex is not recursive, so this must not be
// called with it held.
std::string DefaultArchivePassword() { return GetArchiveSettings().password; }

}  // namespace CompressLib
