// The 16-bit half of Regex (see regex.h): the wide compiled pattern, the
// extraction of matched groups and the wide error texts.
#include "platform/regex/regex.h"

// Both code-unit widths are used, through their suffixed names.
#define PCRE2_CODE_UNIT_WIDTH 0
#include <pcre2.h>

#include "core/logging/logging.h"

namespace Regex {
namespace {

static_assert(sizeof(char16_t) == sizeof(PCRE2_UCHAR16));

constexpr size_t kErrorTextUnits = 256;

PCRE2_SPTR16 Units(const char16_t* text) { return reinterpret_cast<PCRE2_SPTR16>(text); }

bool JitAvailable16() {
  static const bool available = [] {
    uint32_t jit = 0;
    return pcre2_config_16(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
  }();
  return available;
}

}  // namespace

CompiledWidePattern::~CompiledWidePattern() { pcre2_code_free_16(code_); }

NimboStatus CompiledWidePattern::Compile(const WString& pattern, uint32_t options) {
  pcre2_code_free_16(code_);
  code_ = nullptr;
  crlf_is_newline_ = false;
  pattern_ = pattern;
  options_ = options;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ =
      pcre2_compile_16(Units(pattern_.data()), pattern_.size(), options, &error, &offset, nullptr);
  if (code_ == nullptr) {
    TK_LOG(kLogDebug, "Regex %ws compilation error %d at offset %lu: %ws", pattern_.c_str(), error,
           static_cast<unsigned long>(offset), Pcre2ErrorTextWide(error).c_str());
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  uint32_t newline = 0;
  if (pcre2_pattern_info_16(code_, PCRE2_INFO_NEWLINE, &newline) == 0) {
    crlf_is_newline_ = newline == PCRE2_NEWLINE_CRLF || newline == PCRE2_NEWLINE_ANY ||
                       newline == PCRE2_NEWLINE_ANYCRLF;
  }
  if (JitAvailable16()) (void)pcre2_jit_compile_16(code_, PCRE2_JIT_COMPLETE);
  return kStatusSuccess;
}

NimboStatus MatchGroupsWide(const CompiledWidePattern& pattern, WStringView subject,
                            std::vector<WString>& groups) {
  return MatchGroupsWide(pattern, subject, groups, MatchLimits{});
}

NimboStatus MatchGroupsWide(const CompiledWidePattern& pattern, WStringView subject,
                            std::vector<WString>& groups, const MatchLimits& limits) {
  groups.clear();
  if (pattern.code_ == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  pcre2_match_data_16* data = pcre2_match_data_create_from_pattern_16(pattern.code_, nullptr);
  if (data == nullptr) {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
    return kStatusOutOfMemory;
  }
  pcre2_match_context_16* context = nullptr;
  if (limits.match != 0 || limits.depth != 0) {
    context = pcre2_match_context_create_16(nullptr);
    if (context == nullptr) {
      pcre2_match_data_free_16(data);
      TK_TRACE_CLEANUP(kStatusOutOfMemory);
      return kStatusOutOfMemory;
    }
    if (limits.match != 0) (void)pcre2_set_match_limit_16(context, limits.match);
    if (limits.depth != 0) (void)pcre2_set_depth_limit_16(context, limits.depth);
  }
  const int rc =
      pcre2_match_16(pattern.code_, Units(subject.data()), subject.size(), 0, 0, data, context);
  if (context != nullptr) pcre2_match_context_free_16(context);
  const uint32_t pair_count = pcre2_get_ovector_count_16(data);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer_16(data);
  std::vector<PCRE2_SIZE> pairs(ovector, ovector + 2 * static_cast<size_t>(pair_count));
  pcre2_match_data_free_16(data);

  if (rc < 0) {
    if (rc != PCRE2_ERROR_NOMATCH) {
      WString error_text = Pcre2ErrorTextWide(rc);
      LogMatchError(pattern.pattern_, rc, error_text);
    }
    return kStatusNotFound;
  }
  // A positive result is one more than the highest group that took part, so
  // it is below the pair count when trailing groups are unset; those pairs
  // are PCRE2_UNSET and give empty strings below. Only 0 means that the
  // match data was too small.
  if (rc == 0 || static_cast<uint32_t>(rc) > pair_count) {
    TK_LOG(kLogDebug, "Too many results for %ws, %lu out of %lu", pattern.pattern_.c_str(),
           static_cast<unsigned long>(rc), static_cast<unsigned long>(pair_count));
    TK_TRACE_CLEANUP(kStatusTooBig);
    return kStatusTooBig;
  }
  groups.reserve(pair_count);
  for (uint32_t i = 0; i < pair_count; ++i) {
    const PCRE2_SIZE start = pairs[2 * i];
    const PCRE2_SIZE end = pairs[2 * i + 1];
    if (start == end) {
      groups.emplace_back();
    } else if (end < start) {
      TK_TRACE_CLEANUP(kStatusNotSupported);
      return kStatusNotSupported;
    } else {
      groups.emplace_back(subject.substr(start, end - start));
    }
  }
  return kStatusSuccess;
}

WString Pcre2ErrorTextWide(int code) {
  PCRE2_UCHAR16 buffer[kErrorTextUnits];
  const int rc = pcre2_get_error_message_16(code, buffer, kErrorTextUnits);
  if (rc == PCRE2_ERROR_BADDATA) return WString();
  const auto* text = reinterpret_cast<const char16_t*>(buffer);
  if (rc < 0) return WString(text);  // cut to fit, terminated
  return WString(text, static_cast<size_t>(rc));
}

void LogMatchError(WStringView pattern, int code, WString& error_text) {
  TK_LOG(kLogDebug, "Failed to match regex %ws, error %d: %ws", WString(pattern).c_str(), code,
         error_text.c_str());
  error_text.clear();
}

}  // namespace Regex
