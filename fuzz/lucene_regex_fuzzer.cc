// Fuzz target for the Lucene regular-expression conversion: any bytes, read
// as a pattern, either convert to a PCRE text anchored at both ends that
// PCRE2 may compile or reject (never crash on), or fail with -250 and leave
// the output untouched; a tree the translator does not expect (-37), a crash,
// a hang or unbounded recursion is a finding.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tyq/lucene/lucene_regex_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string pattern(reinterpret_cast<const char*>(data), size);
  std::string out = "untouched";
  const NimboStatus status = LuceneRegexUtils::ConvertToPcre(pattern, out);
  if (status == kStatusSuccess) {
    if (out.size() < 2 || out.front() != '^' || out.back() != '$') std::abort();
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(out.data()), out.size(),
                                     PCRE2_ANCHORED | PCRE2_UTF | PCRE2_MULTILINE | PCRE2_DOTALL,
                                     &error, &offset, nullptr);
    pcre2_code_free(code);
  } else if (status != kStatusErrorWithTYQRegex || out != "untouched") {
    std::abort();
  }
  return 0;
}
