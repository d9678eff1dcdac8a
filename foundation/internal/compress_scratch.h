// The allocator of the compression library's scratch blocks (the zlib bound
// for compression, the expected size for decompression, the gzip result),
// with a seam through which tests see the sizes asked for and make the
// allocation fail, so the 1 GiB decompression limit can be checked without
// allocating 1 GiB. Used by foundation/compression/compress_lib.cc and its tests.
// Thread-safety: the allocator pointer is atomic; tests set it while no
// compression runs on another thread.
#pragma once

#include <cstddef>

namespace CompressLib::internal {

// Allocates `size` zero-filled bytes, or returns null.
using ScratchAllocator = void* (*)(size_t size);

// A zero-filled block of `size` bytes (at least 1) from the current
// allocator, freed with std::free; null when none can be had.
void* AllocateScratch(size_t size);

// Test seam: replaces the allocator (null restores the C heap's calloc).
void TEST_SetScratchAllocator(ScratchAllocator allocator);

}  // namespace CompressLib::internal
