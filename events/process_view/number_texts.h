// Numbers and memory flags as the event handlers meet them: decimal or
// hexadecimal numbers in event-data text, and the names of a memory
// allocation type's bits and of a page protection's access and modifiers
// ("RW-|GUARD"), which allocation and protection events and the memory
// map's region records carry.
//
// Callers: the security-log and Threat-Intelligence handlers and the memory
// map. Thread-safety: re-entrant; the tables are constant.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace EventsUtils {

// Base 16 when the text holds a lower-case 'x' anywhere, else base 10,
// with the C library's unsigned conversion rules (leading blanks, a sign,
// an optional 0x prefix for base 16). kStatusInvalidParameter on overflow
// or when text is left over (out unchanged); the empty text is 0.
[[nodiscard]] NimboStatus ParseUInt64(const WString& text, uint64_t& out);
// The same for 32 bits: values above 0xFFFFFFFF fail on every platform.
[[nodiscard]] NimboStatus ParseUInt32(const WString& text, uint32_t& out);

// "COMMIT|RESERVE" for 0x3000; bits no row names are appended as "0x%x",
// and a value no row names at all reads "0x%x" alone ("0x0" for 0).
std::string AllocationTypeToString(uint32_t allocation_type);
// The three access letters, then "|" and each modifier ("GUARD",
// "NOCACHE", "WRITECOMBINE", "CFG", "REVERT_TO_FILE_MAP", "ENCLAVE") and
// "|0x%x" of bits no row names.
std::string ProtectionToString(uint32_t protection);

}  // namespace EventsUtils
