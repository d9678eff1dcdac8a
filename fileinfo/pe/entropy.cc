// Byte statistics: the Shannon entropy of a range, the byte histogram of a
// buffer and the histogram of the 64 bytes at an image's entry point.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/logging/logging.h"
#include "fileinfo/pe/image_view.h"
#include "fileinfo/pe/pe_info.h"

namespace SlidingEntropy {

// The range is half open and the result is in bits per byte, from 0 for one repeated value to 8
// for an even spread. The caller must ensure that the range lies inside the data, as no size is
// passed.
NimboStatus ComputeEntropy(const uint8_t* data, uint64_t start, uint64_t end, double* entropy) {
  if (data == nullptr || entropy == nullptr || end < start) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  // Four interleaved tables keep successive equal bytes from waiting on one
  // another's counter update.
  alignas(128) uint64_t counts[4][256];
  std::memset(counts, 0, sizeof counts);
  const uint8_t* p = data + start;
  const uint64_t n = end - start;
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
    ++counts[3][p[i + 3]];
  }
  // The one to three bytes left over go to the first table; the tables are summed later, so it
  // does not matter which one counts a byte.
  for (; i < n; ++i) ++counts[0][p[i]];
  const double total = static_cast<double>(end) - static_cast<double>(start);
  double h = 0;
  for (int v = 0; v < 256; ++v) {
    const uint64_t c = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
    const double probability = static_cast<double>(c) / total;
    // Two values at one half each add 0.5 twice and give 1 bit. The test skips absent values,
    // whose logarithm is not finite, and also the NaN that 0/0 yields for an empty range, which so
    // gets entropy 0.
    if (probability > 0) h -= probability * std::log2(probability);
  }
  *entropy = h;
  return kStatusSuccess;
}

// Returns -1 for no bytes, which no real entropy can equal. Blocks weigh the same whatever their
// length: 1500 bytes give one of 1024 and one of 476, and the result is their plain average.
double MeanBlockEntropy(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return -1.0;
  constexpr uint64_t kBlock = 1024;
  double total = 0;
  uint64_t blocks = 0;
  for (uint64_t start = 0; start < bytes.size(); start += kBlock) {
    const uint64_t end = std::min<uint64_t>(start + kBlock, bytes.size());
    double entropy = 0;
    if (ComputeEntropy(bytes.data(), start, end, &entropy) == kStatusSuccess) total += entropy;
    ++blocks;
  }
  return total / static_cast<double>(blocks);
}

}  // namespace SlidingEntropy

namespace ByteHistogram {

// Adds to the counts already there, so the caller must zero the table before the first call.
NimboStatus Count(const uint8_t* data, uint64_t length, uint64_t counts[256]) {
  if (data == nullptr || length == 0 || counts == nullptr) return TK_FAIL(kStatusInvalidParameter);
  for (uint64_t i = 0; i < length; ++i) ++counts[data[i]];
  return kStatusSuccess;
}

}  // namespace ByteHistogram

NimboStatus PeInfoWin32::ComputeEntryPointHistogram(const uint8_t* buffer, uint64_t size) {
  // Other machine types count as success and leave EntryPointHistogram as it was.
  if (Machine != PeImage::kMachineI386 && Machine != PeImage::kMachineAmd64 &&
      Machine != PeImage::kMachineArm64 && Machine != PeImage::kMachineIa64) {
    return kStatusSuccess;
  }
  if (buffer == nullptr) return TK_FAIL(kStatusInvalidParameter);
  if (Sections.empty()) return TK_FAIL(kStatusInvalidParameter);
  const PeSection* found = nullptr;
  for (const PeSection& s : Sections) {
    if (s.VirtualAddress <= EntryPointRva && EntryPointRva <= s.VirtualAddress + s.SizeOfRawData) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return TK_FAIL(kStatusInvalidState);
  // Entry point 0x1234 in a section at 0x1000 with raw data at 0x400 gives offset 0x634.
  const uint64_t offset = found->PointerToRawData + (EntryPointRva - found->VirtualAddress);
  if (!PeImage::View{buffer, size}.Fits(offset, 64)) return TK_FAIL(kStatusInvalidValue);
  uint64_t counts[256] = {};
  for (int i = 0; i < 64; ++i) ++counts[buffer[offset + i]];
  // Copied only once complete, so the failures above leave the earlier histogram in place.
  std::memcpy(EntryPointHistogram, counts, sizeof counts);
  return kStatusSuccess;
}
