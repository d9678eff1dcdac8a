// The 8-bit half of Regex (see regex.h): the whole-text test, the shared
// compiled pattern, the error texts and the log line of a failed match.

#include "platform/regex/regex.h"

// Both code-unit widths are used, through their suffixed names.
#define PCRE2_CODE_UNIT_WIDTH 0
#include <pcre2.h>

#include "core/logging/logging.h"

namespace Regex {
namespace {

static_assert(kCaseless == PCRE2_CASELESS);

// PCRE2 error messages are cut to this many characters (plus the
// terminator).
constexpr size_t kErrorTextUnits = 256;

bool JitAvailable() {
  static const bool available = [] {
    uint32_t jit = 0;
    return pcre2_config_8(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
  }();
  return available;
}

// Logs the compilation failure of an 8-bit pattern.
void LogCompileError(const std::string& pattern, int error, PCRE2_SIZE offset) {
  TK_LOG(kLogDebug, "Regex %s compilation error %d at offset %d: %s", pattern.c_str(), error,
         static_cast<int>(offset), Pcre2ErrorText(error).c_str());
}

pcre2_code_8* Compile8(const std::string& pattern, uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code_8* code = pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(pattern.data()),
                                       pattern.size(), options, &error, &offset, nullptr);
  if (code == nullptr) LogCompileError(pattern, error, offset);
  return code;
}

// One match of `subject` from offset 0 with match data sized from the
// pattern; the PCRE2 result.
int MatchOnce(const pcre2_code_8* code, std::string_view subject) {
  pcre2_match_data_8* data = pcre2_match_data_create_from_pattern_8(code, nullptr);
  if (data == nullptr) return PCRE2_ERROR_NOMEMORY;
  const int rc = pcre2_match_8(code, reinterpret_cast<PCRE2_SPTR8>(subject.data()), subject.size(),
                               0, 0, data, nullptr);
  pcre2_match_data_free_8(data);
  return rc;
}

}  // namespace

bool IsFullMatch(const char* subject, const char* pattern) {
  if (subject == nullptr || pattern == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return false;
  }
  // Anchoring both ends through the options, rather than wrapping the
  // pattern in "^...$", keeps alternatives together ("^a|b$" would accept
  // any text that starts with a) and lets no trailing newline through ("$"
  // also matches before a final newline).
  const std::string text(pattern);
  pcre2_code_8* code = Compile8(text, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  if (code == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return false;
  }
  const int rc = MatchOnce(code, subject);
  pcre2_code_free_8(code);
  if (rc > 0) return true;
  if (rc == 0) {
    TK_TRACE_CLEANUP(kStatusTooBig);
  } else if (rc != PCRE2_ERROR_NOMATCH) {
    std::string error_text = Pcre2ErrorText(rc);
    LogMatchError(text, rc, error_text);
  }
  return false;
}

CompiledPattern::~CompiledPattern() { pcre2_code_free_8(code_); }

NimboStatus CompiledPattern::Compile(const std::string& pattern) {
  Mutex::SrwExclusiveGuard hold(lock_);
  if (compiled_) return code_ != nullptr ? kStatusSuccess : kStatusInvalidInput;
  compiled_ = true;
  pattern_ = pattern;
  code_ = Compile8(pattern_, 0);
  if (code_ == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  // A failed JIT compilation leaves the interpreter in use.
  if (JitAvailable()) (void)pcre2_jit_compile_8(code_, PCRE2_JIT_COMPLETE);
  return kStatusSuccess;
}

NimboStatus CompiledPattern::Match(const char* subject) const {
  if (subject == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kShared);
  if (code_ == nullptr) return kStatusInvalidState;
  const int rc = MatchOnce(code_, subject);
  if (rc > 0) return kStatusSuccess;
  if (rc == 0) return kStatusTooBig;
  if (rc != PCRE2_ERROR_NOMATCH) {
    std::string error_text = Pcre2ErrorText(rc);
    LogMatchError(pattern_, rc, error_text);
  }
  return kStatusNotFound;
}

bool CompiledPattern::IsCompiled() const {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kShared);
  return code_ != nullptr;
}

std::string CompiledPattern::pattern() const {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kShared);
  return pattern_;
}

std::string Pcre2ErrorText(int code) {
  PCRE2_UCHAR8 buffer[kErrorTextUnits];
  const int rc = pcre2_get_error_message_8(code, buffer, kErrorTextUnits);
  if (rc == PCRE2_ERROR_BADDATA) return std::string();
  // PCRE2_ERROR_NOMEMORY: the message was cut to fit and is terminated.
  if (rc < 0) return std::string(reinterpret_cast<const char*>(buffer));
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(rc));
}

void LogMatchError(std::string_view pattern, int code, std::string& error_text) {
  TK_LOG(kLogDebug, "Failed to match regex %s, error %d: %s", std::string(pattern).c_str(), code,
         error_text.c_str());
  error_text.clear();
}

}  // namespace Regex
