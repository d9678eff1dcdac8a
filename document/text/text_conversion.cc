// StringLib's strict UTF-16 <-> UTF-8 conversions, environment expansion and
// hexadecimal text. The conversions are the codec's strict mode and follow
// the Windows conversion service with its reject-invalid flag: either the
// whole text converts, or nothing is written and the system error
// ERROR_NO_UNICODE_TRANSLATION is recorded.
#include "document/text/text_conversion.h"

#include <cstdlib>
#include <cstring>

#include "core/logging/unit_trace.h"
#include "winemu/base/errors.h"
#include "winemu/base/hex_digit.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib";

NimboStatus FailConversion() {
  winemu::SetLastError(winemu::ERROR_NO_UNICODE_TRANSLATION);
  TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                             winemu::ERROR_NO_UNICODE_TRANSLATION);
  return kStatusFailureInAnExternalSoftwareComponent;
}

}  // namespace

// ---- UTF-16 and UTF-8 ----------------------------------------------------

NimboStatus WideToUtf8(WStringView text, std::string& out) {
  if (!winemu::Utf16ToUtf8(text, winemu::UtfMode::kStrict, &out)) return FailConversion();
  return kStatusSuccess;
}

NimboStatus WideCharsToUtf8(const char16_t* chars, size_t count, std::string& out) {
  if (chars == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const NimboStatus status = WideToUtf8(WStringView(chars, count), out);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

NimboStatus WideCharsToUtf8Alloc(const char16_t* chars, size_t count, char** out) {
  if (chars == nullptr || out == nullptr || *out != nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  std::string text;
  const NimboStatus status = WideCharsToUtf8(chars, count, text);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, status);
    return status;
  }
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  *out = copy;
  return kStatusSuccess;
}

NimboStatus Utf8ToWide(std::string_view text, WString& out) {
  if (!winemu::Utf8ToUtf16(text, winemu::UtfMode::kStrict, &out)) return FailConversion();
  return kStatusSuccess;
}

// ---- Environment expansion -----------------------------------------------

NimboStatus ExpandEnvironmentStrings(WStringView text, WString& out) {
  if (text.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  // The emulated expansion service cannot fail; the result has no
  // terminator to cut.
  out = winemu::ExpandEnvironmentStringsW(text);
  return kStatusSuccess;
}

// ---- Hexadecimal ---------------------------------------------------------

NimboStatus BytesToHex(const void* bytes, size_t length, std::string& out) {
  if (bytes == nullptr) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusInvalidParameter, winemu::ERROR_INVALID_PARAMETER);
    return kStatusInvalidParameter;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  std::string result(length * 2, '\0');
  for (size_t i = 0; i < length; ++i) {
    result[2 * i] = kDigits[p[i] >> 4];
    result[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  out = std::move(result);
  return kStatusSuccess;
}

NimboStatus HexToBytes(std::string_view hex, Buffer& out) {
  if (hex.size() % 2 != 0) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Buffer bytes;
  // Decoded bytes may be key material: keep the caller's wipe mark.
  bytes.wipeOnFree = out.wipeOnFree;
  bytes.Reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = winemu::HexDigitValue(hex[i]);
    const int low = winemu::HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      // The text may be a key: do not leave its decoded part in freed memory.
      bytes.wipeOnFree = true;
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    }
    const uint8_t byte = static_cast<uint8_t>((high << 4) | low);
    bytes.Append(&byte, 1);
  }
  out.MoveAssign(bytes);
  return kStatusSuccess;
}

}  // namespace StringLib
