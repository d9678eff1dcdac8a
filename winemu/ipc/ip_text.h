// Stands in for RtlIpv4StringToAddressExA, the strict form: exactly four
// decimal parts of 0 to 255 separated by dots (no octal or hexadecimal
// parts, no leading zeros beyond a single "0"), optionally followed by
// ":port" with a decimal port of 0 to 65535. The address comes back in
// network byte order (the first part in the lowest byte), the port in
// network byte order.
// Thread-safety: no state.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"

namespace winemu {

// STATUS_SUCCESS, or STATUS_INVALID_PARAMETER for any other text.
NTSTATUS RtlIpv4StringToAddressExA(const char* text, bool strict, uint32_t* address,
                                   uint16_t* port);

}  // namespace winemu
