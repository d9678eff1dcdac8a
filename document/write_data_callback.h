// The growable byte sink that collects a document's MessagePack bytes in
// memory: WriteDataCallback::AppendToBuffer is the write function of a
// Quorvel::MsgpackWriter whose context is a ByteSink. The sink grows by at
// least 65535 bytes at a time, so a document written in many small pieces
// causes few reallocations. Used by QuorvelMap::ToMsgpack and by callers
// that stream a document into memory. A sink belongs to one writer at a
// time; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace WriteDataCallback {

// The smallest growth of a sink's block.
inline constexpr size_t kMinimumGrowth = 65535;

// data is a block of the process heap's plain allocator (std::realloc), null
// until the first write; the owner releases it with std::free.
struct ByteSink {
  char* data = nullptr;
  size_t used = 0;
  size_t capacity = 0;
};

// Appends count bytes to the sink: when it has no block yet, or count is not
// smaller than the free room (capacity - used), the block is reallocated to
// capacity + max(count, 65535) bytes first. Returns 0, or -1 (sink unchanged)
// when the block cannot be had.
inline int AppendToSink(ByteSink& sink, const char* bytes, size_t count) {
  if (sink.data == nullptr || count >= sink.capacity - sink.used) {
    const size_t growth = count > kMinimumGrowth ? count : kMinimumGrowth;
    if (growth > SIZE_MAX - sink.capacity) return -1;
    void* block = std::realloc(sink.data, sink.capacity + growth);
    if (block == nullptr) return -1;
    sink.data = static_cast<char*>(block);
    sink.capacity += growth;
  }
  if (count != 0) std::memcpy(sink.data + sink.used, bytes, count);
  sink.used += count;
  return 0;
}

// The writer function over a ByteSink (the context). A null sink or null
// bytes: -1 with a kStatusUnexpectedFailure trace line; a failed reallocation: -1 with a
// kStatusOutOfMemory trace line, the sink unchanged; otherwise 0.
int AppendToBuffer(void* sink, const char* bytes, size_t count);

}  // namespace WriteDataCallback
