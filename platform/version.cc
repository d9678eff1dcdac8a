#include "platform/version.h"

#include <tuple>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"

namespace {

// A decimal field: digits only, no leading zero unless it is "0", below
// 2^32.
NimboStatus ParseField(const std::string& text, uint32_t& out) {
  if (text.empty()) return kStatusInvalidInput;
  if (text.size() > 1 && text[0] == '0') return kStatusInvalidInput;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kStatusInvalidInput;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return kStatusOverflowDetected;
  }
  out = static_cast<uint32_t>(value);
  return kStatusSuccess;
}

}  // namespace

NimboStatus Version::Parse(const std::string& text, Version& out) {
  if (text.empty()) return TK_FAIL(kStatusInvalidInput);
  const size_t plus = text.find('+');
  const size_t minus = text.find('-');
  if (plus != std::string::npos && minus != std::string::npos && plus < minus) {
    return TK_FAIL(kStatusInvalidInput);
  }
  std::string core;
  std::optional<std::string> prerelease;
  std::optional<std::string> build;
  if (minus != std::string::npos) {
    core = text.substr(0, minus);
    prerelease = plus == std::string::npos ? text.substr(minus + 1)
                                           : text.substr(minus + 1, plus - minus - 1);
  } else {
    core = plus == std::string::npos ? text : text.substr(0, plus);
  }
  if (plus != std::string::npos) build = text.substr(plus + 1);

  std::vector<std::string> fields;
  TK_RETURN_IF_ERROR(StringLib::Split(core, '.', fields));
  if (fields.size() != 3) return TK_FAIL(kStatusInvalidInput);
  uint32_t numbers[3];
  for (size_t i = 0; i < 3; ++i) {
    TK_RETURN_IF_ERROR(ParseField(fields[i], numbers[i]));
  }
  out.major = numbers[0];
  out.minor = numbers[1];
  out.patch = numbers[2];
  out.prerelease = prerelease;
  out.build = build;
  return kStatusSuccess;
}

bool Version::Less(const Version& a, const Version& b) {
  return std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch);
}

bool Version::Greater(const Version& a, const Version& b) { return Less(b, a); }

void Version::ToString(const Version& v, std::string& out) {
  std::string text;
  if (StringLib::Format(text, "%u.%u.%u", v.major, v.minor, v.patch) != kStatusSuccess ||
      text.empty()) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    out.clear();
    return;
  }
  if (v.prerelease) text += "-" + *v.prerelease;
  if (v.build) text += "+" + *v.build;
  out = text;
}
