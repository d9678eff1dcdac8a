/*
 * Holds two process-wide filters, one path pattern and one set of strings, and answers lookups
 * against them. Setters prepare the new value before taking a lock and then swap it in, so readers
 * wait only for the exchange. The pattern and the set have separate locks, and no function here
 * takes both.
 */
#include "protections/ransomware/path_filters.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "platform/regex/regex.h"

namespace FileFunctions {
namespace {

constexpr const char* kUnit = "FileFunctions";

struct Filters {
  std::mutex regex_lock;
  // Changes together with regex_text under regex_lock, so the text read back belongs to the
  // pattern in force.
  std::shared_ptr<const Regex::CompiledWidePattern> regex;
  std::string regex_text;
  std::shared_mutex strings_lock;
  std::unordered_set<WString> strings;
};

Filters& GetFilters() {
  // Never deleted, so a thread still running during program exit can use the locks.
  static Filters* filters = new Filters();
  return *filters;
}

}  // namespace

NimboStatus CompilePathRegexes(const std::vector<std::string>& patterns) {
  std::string joined;
  for (const std::string& pattern : patterns) {
    // Each pattern adds at least "()", so joined is empty only before the first one: {"", "b"}
    // gives "()|(b)".
    if (!joined.empty()) joined += "|";
    joined += "(" + pattern + ")";
  }
  WString wide;
  NimboStatus status = StringLib::Utf8ToWide(joined, wide);
  auto compiled = std::make_shared<Regex::CompiledWidePattern>();
  if (status == kStatusSuccess) status = compiled->Compile(wide, Regex::kCaseless);
  Filters& filters = GetFilters();
  std::lock_guard<std::mutex> hold(filters.regex_lock);
  if (status != kStatusSuccess) {
    filters.regex.reset();
    filters.regex_text.clear();
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  filters.regex = std::move(compiled);
  filters.regex_text = std::move(joined);
  return kStatusSuccess;
}

bool PathMatchesRegex(const WString& path) {
  std::shared_ptr<const Regex::CompiledWidePattern> regex;
  {
    Filters& filters = GetFilters();
    std::lock_guard<std::mutex> hold(filters.regex_lock);
    // Only the pointer is copied under the lock; a slow match then holds up neither other matches
    // nor a replacement.
    regex = filters.regex;
  }
  if (regex == nullptr) return false;
  std::vector<WString> groups;
  const Regex::MatchLimits limits{kPatternMatchLimit, kPatternDepthLimit};
  return Regex::MatchGroupsWide(*regex, path, groups, limits) == kStatusSuccess;
}

std::string PathRegexText() {
  Filters& filters = GetFilters();
  std::lock_guard<std::mutex> hold(filters.regex_lock);
  return filters.regex_text;
}

void ClearPathRegex() {
  Filters& filters = GetFilters();
  std::lock_guard<std::mutex> hold(filters.regex_lock);
  filters.regex.reset();
  filters.regex_text.clear();
}

void ReplaceListedStrings(std::unordered_set<WString> strings) {
  Filters& filters = GetFilters();
  std::unique_lock<std::shared_mutex> hold(filters.strings_lock);
  // The old set moves into the parameter, which outlives the guard, so its strings are freed after
  // the lock is released.
  filters.strings.swap(strings);
}

bool IsListedString(const WString& text) {
  Filters& filters = GetFilters();
  std::shared_lock<std::shared_mutex> hold(filters.strings_lock);
  return filters.strings.count(text) != 0;
}

}  // namespace FileFunctions
