// Regex: the regular-expression helpers of the service, thin functions over
// PCRE2 in its 8-bit (UTF-8 std::string) and 16-bit (UTF-16 WString) forms.
// Units use them to match names, paths, device identifiers and
// configuration values: a whole-text test (IsFullMatch), an 8-bit pattern
// compiled once and matched many times (CompiledPattern), a 16-bit pattern
// whose matched groups are extracted (CompiledWidePattern with
// MatchGroupsWide), the text of a PCRE2 error code and the one log line of
// a failed match. Failures never throw; they come back as a NimboStatus or
// as false.
// Thread-safety: the free functions are reentrant. A CompiledPattern has
// its own reader/writer lock, so one object (for example a process-wide
// static) may be compiled and matched from any thread. A
// CompiledWidePattern has no lock: compile it before sharing it; after that
// any number of threads may match against it at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "winemu/base/wstring.h"

// PCRE2's compiled-code types, so that this header does not need pcre2.h
// (whose code-unit width must be chosen before it is included).
struct pcre2_real_code_8;
struct pcre2_real_code_16;

namespace Regex {

// Compile option that matches without regard to case (PCRE2_CASELESS).
inline constexpr uint32_t kCaseless = 0x00000008u;

// True when the whole of `subject` matches `pattern` (PCRE2 default options
// otherwise): the match must begin at the first character and end at the
// last one. A trailing newline in the subject is not skipped over, so
// "abc\n" is not a full match of "abc"; alternatives are tried as a whole,
// so "xab" is not a full match of "a|xa". False for a null subject or
// pattern (traced kStatusInvalidParameter), a pattern that does not compile (the compilation line
// is logged at level 7, traced kStatusInvalidInput), no match, and a match error (logged
// through LogMatchError).
bool IsFullMatch(const char* subject, const char* pattern);

// An 8-bit pattern compiled once and matched many times.
class CompiledPattern {
 public:
  CompiledPattern() = default;
  ~CompiledPattern();
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  // Compiles `pattern` with PCRE2's default options, under the exclusive
  // lock. Only the first call compiles: the compiled flag is set before that
  // attempt and never cleared, and later calls return the first outcome
  // without compiling again (0 when it produced code, else kStatusInvalidInput). An error is
  // logged at level 7 ("Regex %s compilation error %d at offset %d: %s") and
  // gives kStatusInvalidInput. When PCRE2's just-in-time compiler is available (probed once
  // per process) the code is also compiled for complete matches.
  [[nodiscard]] NimboStatus Compile(const std::string& pattern);

  // Searches the terminated `subject` from its first character (no
  // anchoring, no options), under the shared lock. 0 on a match; kStatusInvalidParameter for a
  // null subject; kStatusInvalidState without compiled code; kStatusNotFound for no match and for a
  // match error (the latter logged through LogMatchError); kStatusTooBig when the match groups do
  // not fit (cannot happen with match data made from the pattern).
  [[nodiscard]] NimboStatus Match(const char* subject) const;

  bool IsCompiled() const;
  // The pattern text given to Compile (empty before).
  std::string pattern() const;

 private:
  mutable Mutex::SrwLock lock_;
  bool compiled_ = false;
  pcre2_real_code_8* code_ = nullptr;
  std::string pattern_;
};

// Bounds of one match: the backtracking steps (PCRE2's match limit) and
// the depth of nested backtracking (its depth limit); 0 leaves PCRE2's
// default. A match that reaches one fails as a match error (kStatusNotFound, logged).
struct MatchLimits {
  uint32_t match = 0;
  uint32_t depth = 0;
};

// A 16-bit pattern with the facts its users need about it.
class CompiledWidePattern {
 public:
  CompiledWidePattern() = default;
  ~CompiledWidePattern();
  CompiledWidePattern(const CompiledWidePattern&) = delete;
  CompiledWidePattern& operator=(const CompiledWidePattern&) = delete;

  // Compiles `pattern` with the PCRE2 option bits `options` (0, or
  // kCaseless to match without regard to case), replacing any code compiled
  // before; may be called again after a failure. An error is logged at level
  // 7 ("Regex %ws compilation error %d at offset %lu: %ws"), leaves the
  // holder without code and gives kStatusInvalidInput. Uses the just-in-time compiler where
  // the library offers it.
  [[nodiscard]] NimboStatus Compile(const WString& pattern, uint32_t options = 0);

  bool IsCompiled() const { return code_ != nullptr; }
  const WString& pattern() const { return pattern_; }
  uint32_t options() const { return options_; }
  // Whether CRLF counts as a newline for the compiled pattern (its newline
  // convention is CRLF, ANY or ANYCRLF); false without code.
  bool crlf_is_newline() const { return crlf_is_newline_; }

 private:
  friend NimboStatus MatchGroupsWide(const CompiledWidePattern& pattern, WStringView subject,
                                     std::vector<WString>& groups, const MatchLimits& limits);

  WString pattern_;
  pcre2_real_code_16* code_ = nullptr;
  bool crlf_is_newline_ = false;
  uint32_t options_ = 0;
};

// Matches `subject` once from its first character and hands out the text of
// the whole match followed by that of every capturing group in order; a
// group that did not take part in the match (also a trailing optional one)
// gives an empty string in its position. `groups` is cleared first.
// Results: 0; kStatusInvalidState when the holder has no compiled code; kStatusNotFound for no
// match and for a match error (the latter logged through LogMatchError); kStatusTooBig when the
// match data could not hold the result (logged "Too many results for %ws,
// %lu out of %lu"); kStatusNotSupported for a group whose end lies before its start (a \K
// inside a lookaround), the groups before it staying in `groups`.
[[nodiscard]] NimboStatus MatchGroupsWide(const CompiledWidePattern& pattern, WStringView subject,
                                          std::vector<WString>& groups);

// MatchGroupsWide within `limits`, for subjects from outside.
[[nodiscard]] NimboStatus MatchGroupsWide(const CompiledWidePattern& pattern, WStringView subject,
                                          std::vector<WString>& groups, const MatchLimits& limits);

// The message PCRE2 gives for an error code (codes of 100 and more are
// compile errors, negative codes match errors), at most 255 characters. A
// code without a message (0 to 99, or past the end of PCRE2's tables) gives
// an empty text.
std::string Pcre2ErrorText(int code);
// The same message in UTF-16.
WString Pcre2ErrorTextWide(int code);

// Logs "Failed to match regex %s, error %d: %s" at level 7, then clears
// `error_text`.
void LogMatchError(std::string_view pattern, int code, std::string& error_text);
// The 16-bit twin: "Failed to match regex %ws, error %d: %ws".
void LogMatchError(WStringView pattern, int code, WString& error_text);

}  // namespace Regex
