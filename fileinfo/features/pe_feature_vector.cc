// The public ways into the PE analysis (a file by its path, a buffer the
// caller holds) and the one operation that turns a file into the malware
// model's input vector: 256 byte counts of the whole file, then the PE
// feature block.
#include <cstring>

#include "core/logging/unit_trace.h"
#include "core/time/time_lib.h"
#include "document/buffer.h"
#include "fileinfo/features/pe_feature_block.h"
#include "fileinfo/pe/pe_info.h"
#include "platform/files/file.h"

namespace {

// Checks and loads input, then hands it to Analyze or turns it into the 3433-float vector. The
// feature entry points meet in ComputeFeatures, which counts bytes, parses with all flags through
// ParseBuffer and lets FillFeatureBlock write behind the counts. Path must be set even for data in
// memory.
constexpr const char* kUnit = "PeInfoWin32";
// 2^30 bytes, or 1 GiB, passed to both file reads; buffers supplied by a caller are not held to
// it.
constexpr uint64_t kReadLimit = uint64_t{1} << 30;

}  // namespace

// Parses with the Flags already set on the object. A failing PE test is traced and then reported
// as an invalid file.
NimboStatus PeInfoWin32::ParseFile() {
  if (Path.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  bool is_pe = false;
  const NimboStatus test = IsPeFile(Path, is_pe);
  if (test != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, test);
    is_pe = false;
  }
  if (!is_pe) return TK_UNIT_FAIL(kUnit, kStatusInvalidFile);
  Buffer bytes;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Vantrell::File::ReadWholeFile(Path, bytes, false, kReadLimit));
  if (bytes.Size() < 2 || bytes.Data()[0] != 'M' || bytes.Data()[1] != 'Z') {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidFile);
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, Analyze(bytes.Data(), bytes.Size(), false));
  return kStatusSuccess;
}

// Flags are stored before the checks, so even a rejected buffer changes them.
NimboStatus PeInfoWin32::ParseBuffer(const uint8_t* data, uint64_t size, uint32_t flags,
                                     bool mapped_image) {
  Flags = flags;
  if (data == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (size <= 3 || data[0] != 'M' || data[1] != 'Z') return TK_UNIT_FAIL(kUnit, kStatusInvalidFile);
  TK_UNIT_RETURN_IF_ERROR(kUnit, Analyze(data, size, mapped_image));
  return kStatusSuccess;
}

// On success the caller owns the vector, which came from Memory::Allocate; on failure neither
// output is written.
NimboStatus PeInfoWin32::ComputeFeatures(const uint8_t* data, uint64_t size, float** features,
                                         size_t* count) {
  if (features == nullptr || count == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  struct Blocks {
    float* vector = nullptr;
    uint64_t* histogram = nullptr;
    // Frees both blocks on every early return.
    ~Blocks() {
      if (vector != nullptr) Memory::Free(vector);
      if (histogram != nullptr) Memory::Free(histogram);
    }
  } blocks;
  blocks.vector = static_cast<float*>(Memory::Allocate(PeFeatureLayout::kVectorBytes));
  blocks.histogram = static_cast<uint64_t*>(Memory::Allocate(256 * sizeof(uint64_t)));
  if (blocks.vector == nullptr || blocks.histogram == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
  }
  // Needed because hashed features accumulate and regions without data are skipped.
  std::memset(blocks.vector, 0, PeFeatureLayout::kVectorBytes);
  std::memset(blocks.histogram, 0, 256 * sizeof(uint64_t));
  if (Path.empty()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  TimeLib::Stopwatch watch;
  if (MeasureTimings) watch.Start();
  if (data == nullptr || size == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  TK_UNIT_RETURN_IF_ERROR(kUnit, ByteHistogram::Count(data, size, blocks.histogram));
  if (MeasureTimings) {
    (void)watch.Stop();
    ByteHistogramTimeUs = watch.ElapsedMicroseconds();
  }
  for (size_t v = 0; v < 256; ++v) blocks.vector[v] = static_cast<float>(blocks.histogram[v]);
  // Must precede FillFeatureBlock, which reads the parsed members.
  TK_UNIT_RETURN_IF_ERROR(kUnit, ParseBuffer(data, size, kPeParseAllFlags, false));
  // The file is cut short inside its last section's raw data.
  if (size < LastSectionEnd) return TK_UNIT_FAIL(kUnit, kStatusInvalidFile);
  FillFeatureBlock(blocks.vector + PeFeatureLayout::kHistogramFloats);
  *features = blocks.vector;
  *count = PeFeatureLayout::kVectorFloats;
  // Clearing the pointer keeps the destructor from freeing the caller's vector; the histogram is
  // still freed.
  blocks.vector = nullptr;  // handed over, not copied
  return kStatusSuccess;
}

NimboStatus PeInfoWin32::FeaturesFromBuffer(const std::shared_ptr<Buffer>& buffer, float** features,
                                            size_t* count) {
  if (!buffer) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  return ComputeFeatures(buffer->Data(), buffer->Size(), features, count);
}

NimboStatus PeInfoWin32::FeaturesFromFile(const WString& path, float** features, size_t* count) {
  auto bytes = std::make_shared<Buffer>();
  TK_UNIT_RETURN_IF_ERROR(kUnit, Vantrell::File::ReadWholeFile(path, *bytes, false, kReadLimit));
  // Must come before ComputeFeatures, which refuses an empty Path.
  SetPath(path);
  return ComputeFeatures(bytes->Data(), bytes->Size(), features, count);
}
