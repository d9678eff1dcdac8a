// The formatting functions of StringLib, on top of winemu's formatter so
// that %S, %ls and %ws carry UTF-16 text as on Windows.
#include <cstdlib>
#include <cstring>

#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "winemu/base/format.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib";

// The largest wide text FormatWideVaAlloc hands out, in characters.
constexpr size_t kMaxWideFormatLength = 2147483646;

}  // namespace

std::string FormatVa(const char* format, va_list args) {
  if (format == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return std::string();
  }
  // winemu::FormatV works on its own copy of args.
  return winemu::FormatV(format, args);
}

NimboStatus Format(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  out = FormatVa(format, args);
  va_end(args);
  return kStatusSuccess;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatVa(format, args);
  va_end(args);
  return text;
}

char* FormatVaAlloc(const char* format, va_list args) {
  if (format == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return nullptr;
  }
  const std::string text = winemu::FormatV(format, args);
  // Two zero characters after the text, as the callers expect.
  char* buffer = static_cast<char*>(std::calloc(text.size() + 2, 1));
  if (buffer == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    return nullptr;
  }
  std::memcpy(buffer, text.data(), text.size());
  return buffer;
}

char* FormatAlloc(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* buffer = FormatVaAlloc(format, args);
  va_end(args);
  return buffer;
}

char16_t* FormatWideVaAlloc(const char16_t* format, va_list args) {
  if (format == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return nullptr;
  }
  const WString text = winemu::FormatV(format, args);
  if (text.size() >= kMaxWideFormatLength) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    return nullptr;
  }
  char16_t* buffer = static_cast<char16_t*>(std::calloc(text.size() + 2, sizeof(char16_t)));
  if (buffer == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    return nullptr;
  }
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  return buffer;
}

NimboStatus FormatWide(WString& out, const char16_t* format, ...) {
  if (format == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  va_list args;
  va_start(args, format);
  WString text = winemu::FormatV(format, args);
  va_end(args);
  if (text.size() >= kMaxWideFormatLength) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  out = std::move(text);
  return kStatusSuccess;
}

NimboStatus FormatToWide(WString& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatVa(format, args);
  va_end(args);
  out.clear();
  if (Utf8ToWide(text, out) != kStatusSuccess) out.clear();
  return kStatusSuccess;
}

}  // namespace StringLib
