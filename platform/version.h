// Version: a parsed version text such as "9.5.8", "1.2.3-rc1" or
// "1.2.3-rc1+b2" (major.minor.patch, then an optional pre-release after
// the first '-' and an optional build after the first '+'), with its
// comparison and formatting. The service compares its own, the policy's and
// the artifacts' versions with it.
// Thread-safety: a value type; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/status.h"

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::optional<std::string> prerelease;  // after the first '-', up to the '+'
  std::optional<std::string> build;       // after the first '+'

  // Parses `text`; `out` is written only on success. kStatusInvalidInput for an empty text, a
  // '+' before the '-', other than three numeric fields (empty fields, as
  // in "1..2.3", are dropped), a character other than a digit or a leading
  // zero; kStatusInvalidFormat for a core without '.'; kStatusOverflowDetected for a field of 2^32
  // or more.
  [[nodiscard]] static NimboStatus Parse(const std::string& text, Version& out);
  // (major, minor, patch) compared as numbers; pre-release and build are
  // not looked at, so 1.2.3-rc1 is neither less nor greater than 1.2.3.
  static bool Less(const Version& a, const Version& b);
  static bool Greater(const Version& a, const Version& b);
  // "major.minor.patch", then "-" and the pre-release and "+" and the build
  // when present. `out` is empty when the formatting fails.
  static void ToString(const Version& v, std::string& out);
};
