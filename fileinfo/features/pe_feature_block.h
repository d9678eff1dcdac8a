// The layout of the malware model's input vector and the feature hashing
// it uses: 256 byte counts of the whole file followed by the PE feature
// block of 3177 floats that PeInfoWin32::FillFeatureBlock writes (section
// records, hashed names of sections, version strings, exports, imports and
// resources, overlay facts, the entry-point histogram, Rich words, debug
// path facts, the .NET block and the string features). The names and the
// positions are those the model was trained on; a change of any of them
// makes every score meaningless.
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace PeFeatureLayout {
inline constexpr size_t kHistogramFloats = 256;
inline constexpr size_t kBlockFloats = 3177;
inline constexpr size_t kVectorFloats = kHistogramFloats + kBlockFloats;  // 3433
inline constexpr size_t kVectorBytes = kVectorFloats * sizeof(float);     // 13732

// Block positions of the regions.
inline constexpr size_t kHeader = 0;
inline constexpr size_t kEntryPointSection = 10;
inline constexpr size_t kKnownSections = 15;
inline constexpr size_t kOtherSections = 205;
inline constexpr size_t kOtherSectionNames = 255;
inline constexpr size_t kSectionCounts = 287;
inline constexpr size_t kVersionStrings = 292;
inline constexpr size_t kExports = 548;
inline constexpr size_t kImports = 804;
inline constexpr size_t kFileAndOverlay = 2252;
inline constexpr size_t kResources = 2258;
inline constexpr size_t kEntryPointHistogram = 2514;
inline constexpr size_t kRichWords = 2770;
inline constexpr size_t kDebugPath = 2834;
inline constexpr size_t kDotNet = 2838;
inline constexpr size_t kPatterns = 2891;
inline constexpr size_t kKeywords = 3147;

// The region a block position belongs to, for messages. Seam only tests use.
const char* RegionName(size_t block_position);
}  // namespace PeFeatureLayout

namespace FeatureHash {
// 32-bit FNV-1a over the bytes (offset basis 2166136261, prime 16777619).
uint32_t Fnv1a32(std::string_view text);
// +1.0 when the lowest bit of Fnv1a32("sign_" + text) is 1, else -1.0.
float Sign(std::string_view text);
// Adds Sign(text) to region[Fnv1a32(text) mod buckets]; buckets is a
// power of two.
void Add(float* region, size_t buckets, std::string_view text);
}  // namespace FeatureHash

// Section names with a fixed record each, exact and case-sensitive.
extern const std::array<const char*, 38> KnownSectionNames;
// Lower-case library file names in byte order; the index is the position.
extern const std::array<const char*, 256> KnownImportLibraries;
// The index of a lower-cased library name in KnownImportLibraries, or -1.
int KnownImportLibraryIndex(std::string_view lower_name);
