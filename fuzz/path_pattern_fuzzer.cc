// Fuzz target of the file-collecting path patterns: the input is a pattern
// text, optionally followed by a 0x01 byte and a file name. A pattern that
// parses must come back the same from a second normalisation, its root
// must begin the normalised path, and its components must hold no
// separator; the long path of a parsed pattern must exist exactly when its
// text is UTF-8. Every component is matched against the name both ways of
// the case rule, and a name without wildcards must match itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/paths/path_pattern.h"
#include "platform/paths/path_text.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Match(const std::string& pattern, std::string_view name, bool ignore_case) {
  return FileEnum::WildcardMatch(pattern.data(), pattern.size(), name.data(), name.size(),
                                 ignore_case);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\x01');
  const std::string pattern(input.substr(0, split));
  const std::string_view name =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  std::string normalized;
  FileEnum::ParsedPattern parsed;
  if (FileEnum::ParsePattern(pattern.data(), pattern.size(), normalized, parsed) ==
      kStatusSuccess) {
    std::string again;
    Check(FileEnum::NormalizeDrivePath(normalized.data(), normalized.size(), again) ==
          kStatusSuccess);
    Check(again == normalized);
    Check(normalized.compare(0, parsed.root.size(), parsed.root) == 0);
    for (const std::string& component : parsed.components) {
      Check(!component.empty() && component.find_first_of("\\/") == std::string::npos);
      (void)Match(component, name, true);
      (void)Match(component, name, false);
    }
    WString long_path;
    WString wide;
    Check(EntryOpener::ToLongPath(normalized, long_path) ==
          EntryOpener::Utf8ToUtf16(normalized.data(), normalized.size(), wide));
  } else {
    WString long_path;
    (void)EntryOpener::ToLongPath(pattern, long_path);
  }
  const std::string name_text(name);
  if (!FileEnum::HasWildcard(name_text.data(), name_text.size())) {
    Check(Match(name_text, name, false));
    Check(Match(name_text, name, true));
  }
  WString wide;
  if (EntryOpener::Utf8ToUtf16(name_text.data(), name_text.size(), wide)) {
    Check(EntryOpener::Utf16ToUtf8(wide.data(), wide.size()) == name_text);
    const WString upper = EntryOpener::ToUpperInvariant(wide.data(), wide.size());
    Check(upper.size() == wide.size());
  }
  return 0;
}
