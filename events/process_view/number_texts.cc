#include "events/process_view/number_texts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string_view>

#include "events/sources/call_stack_fields.h"

namespace EventsUtils {
namespace {

struct FlagName {
  uint32_t mask;
  std::string_view name;
};

// Read in order; the first row that matches clears its bits, so a later
// row of the same bits (0x800000) never names them.
constexpr FlagName kAllocationTypes[] = {
    {0x1000, "COMMIT"},        {0x2000, "RESERVE"},
    {0x4000, "REPLACE"},       {0x40000, "RESERVE"},
    {0x80000, "RESET"},        {0x100000, "TOP_DOWN"},
    {0x200000, "WRITE_WATCH"}, {0x400000, "PHYSICAL"},
    {0x800000, "ROTATE"},      {0x800000, "DIFFERENT_IMAGE_BASE_OK"},
    {0x1000000, "RESET_UNDO"}, {0x20000000, "LARGE_PAGES"},
    {0x80000000, "4MB_PAGES"},
};

constexpr FlagName kProtectionModifiers[] = {
    {0x100, "GUARD"},
    {0x200, "NOCACHE"},
    {0x400, "WRITECOMBINE"},
    {0x40000000, "CFG"},
    {0x80000000, "REVERT_TO_FILE_MAP"},
    {0x3F000000, "ENCLAVE"},
};

template <size_t N>
size_t LongestName(const FlagName (&table)[N]) {
  size_t longest = 0;
  for (const FlagName& row : table) longest = std::max(longest, row.name.size());
  if (longest == 0 || longest >= 255) (void)TK_FAIL(kStatusUnexpectedFailure);
  return longest;
}

// The names of value's bits joined by "|", each preceded by `separator`
// for the first as well when `leading` is set.
template <size_t N>
void AppendFlagNames(const FlagName (&table)[N], uint32_t value, bool leading, std::string& out) {
  uint32_t remaining = value;
  bool taken = false;
  auto take = [&](std::string_view text) {
    if (taken || leading) out.push_back('|');
    out.append(text);
    taken = true;
  };
  for (const FlagName& row : table) {
    if (row.mask == 0) {
      if (value == 0) {
        take(row.name);
        break;
      }
      continue;
    }
    if ((remaining & row.mask) != 0) {
      take(row.name);
      remaining &= ~row.mask;
    }
  }
  if (!taken || remaining != 0) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%x", remaining);
    take(hex);
  }
}

// The text as narrow characters for the C library's conversion; a
// character outside ASCII ends the conversion as any invalid one does.
std::string Narrow(const WString& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t c : text) narrow.push_back(c < 0x80 && c != 0 ? static_cast<char>(c) : '\x01');
  return narrow;
}

// Converts like wcstoull; false on overflow or left-over text. `negative`
// tells whether a minus sign was read.
bool ConvertUnsigned(const WString& text, uint64_t& value, bool& negative) {
  const std::string narrow = Narrow(text);
  const int base = text.find(u'x') != WString::npos ? 16 : 10;
  size_t at = 0;
  while (at < narrow.size() && std::isspace(static_cast<unsigned char>(narrow[at]))) ++at;
  negative = at < narrow.size() && narrow[at] == '-';
  errno = 0;
  char* end = nullptr;
  value = std::strtoull(narrow.c_str(), &end, base);
  if (errno != 0) return false;
  return static_cast<size_t>(end - narrow.c_str()) == narrow.size();
}

}  // namespace

NimboStatus ParseUInt64(const WString& text, uint64_t& out) {
  uint64_t value = 0;
  bool negative = false;
  if (!ConvertUnsigned(text, value, negative)) return TK_FAIL(kStatusInvalidParameter);
  out = value;
  return kStatusSuccess;
}

NimboStatus ParseUInt32(const WString& text, uint32_t& out) {
  uint64_t value = 0;
  bool negative = false;
  if (!ConvertUnsigned(text, value, negative)) return TK_FAIL(kStatusInvalidParameter);
  // The 32-bit conversion: the magnitude must fit 32 bits, a minus sign
  // negates in 32-bit arithmetic. An unsigned long of 64 bits would take
  // any 64-bit magnitude, so the bound is checked here.
  const uint64_t magnitude = negative ? (0 - value) : value;
  if (magnitude > 0xFFFFFFFFull) return TK_FAIL(kStatusInvalidParameter);
  const uint32_t narrow = static_cast<uint32_t>(magnitude);
  out = negative ? static_cast<uint32_t>(0u - narrow) : narrow;
  return kStatusSuccess;
}

std::string AllocationTypeToString(uint32_t allocation_type) {
  static const size_t longest = LongestName(kAllocationTypes);
  std::string out;
  out.reserve(longest * 2 + 12);
  AppendFlagNames(kAllocationTypes, allocation_type, false, out);
  return out;
}

std::string ProtectionToString(uint32_t protection) {
  static const size_t longest = LongestName(kProtectionModifiers);
  std::string out = PageProtectionToLetters(protection);
  // With an enclave bit set, bit 31 belongs to the enclave value and does
  // not mean REVERT_TO_FILE_MAP.
  const uint32_t modifiers =
      (protection & 0x3F000000u) != 0 ? (protection & 0x7FFFFF00u) : (protection & 0xFFFFFF00u);
  if (modifiers == 0) return out;
  out.reserve(out.size() + longest * 2 + 14);
  AppendFlagNames(kProtectionModifiers, modifiers, true, out);
  return out;
}

}  // namespace EventsUtils
