#include "document/text/string_extraction.h"

#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib";

// A run of accepted units: its first byte and its length in units.
struct Run {
  size_t start = 0;
  size_t units = 0;
};

void EndNarrowRun(const uint8_t* bytes, Run& run, std::vector<std::string>& out) {
  if (run.units >= kMinExtractedStringLength) {
    out.emplace_back(reinterpret_cast<const char*>(bytes + run.start), run.units);
  }
  run.units = 0;
}

void EndWideRun(const uint8_t* bytes, Run& run, std::vector<std::string>& out) {
  if (run.units >= kMinExtractedStringLength) {
    WString units(run.units, u'\0');
    for (size_t i = 0; i < run.units; ++i) {
      const uint8_t* unit = bytes + run.start + 2 * i;
      units[i] = static_cast<char16_t>(unit[0] | (unit[1] << 8));
    }
    std::string text;
    if (WideToUtf8(units, text) == kStatusSuccess) out.push_back(std::move(text));
  }
  run.units = 0;
}

}  // namespace

NimboStatus ExtractStrings(const uint8_t* bytes, size_t size, const bool* byte_set,
                           const bool* unit_set, std::vector<std::string>& out) {
  if (bytes == nullptr || byte_set == nullptr || unit_set == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Run narrow;
  Run wide[2];  // by the parity of the unit's first byte
  for (size_t i = 0; i < size; ++i) {
    if (byte_set[bytes[i]]) {
      if (narrow.units++ == 0) narrow.start = i;
    } else {
      EndNarrowRun(bytes, narrow, out);
    }
    if (i + 1 < size) {
      Run& run = wide[i & 1];
      const uint16_t unit = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
      if (unit_set[unit]) {
        if (run.units++ == 0) run.start = i;
      } else {
        EndWideRun(bytes, run, out);
      }
    }
  }
  EndNarrowRun(bytes, narrow, out);
  EndWideRun(bytes, wide[0], out);
  EndWideRun(bytes, wide[1], out);
  return kStatusSuccess;
}

}  // namespace StringLib
