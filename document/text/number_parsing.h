// Strict decimal parsers of the strings unit. They read exactly `length`
// bytes (the text need not be terminated and nothing is skipped or trimmed)
// and refuse anything but plain decimal digits: no '+' sign, no white space,
// no leading zeros, no exponent. The document values' numeric getters, the
// dotted-path index parser, the policy readers and StringLib's narrower
// parsers build on them.
// Each failure returns its status, writes one level-8 trace line (unit
// "String") and leaves the output untouched; the output is written only on
// success. Reentrant: no state is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

namespace String {

// An optional leading '-' followed by digits. "0" and "-0" give 0; any other
// text whose digits start with '0' is kStatusInvalidInput; a value outside the signed 64-bit
// range is kStatusOverflowDetected "Overflow detected". kStatusInvalidParameter for a null text or
// output or a zero length; kStatusInvalidInput for any other byte than a digit.
[[nodiscard]] NimboStatus ParseS64(const char* text, size_t length, int64_t* out);

// Digits, at most one '.', and an optional leading '-': "1.5", "-0.25",
// ".5" and "5." are numbers; "05", "kStatusFailureInAnExternalSoftwareComponent", "1.2.3", "1e5",
// "1-2", "+1" are kStatusInvalidInput; a text that holds no digit ("." or "-.") is
// kStatusFailureInAnExternalSoftwareComponent; kStatusOutOfMemory when the work buffer cannot be
// allocated; kStatusInvalidParameter for a null text or output or a zero length.
[[nodiscard]] NimboStatus ParseDouble(const char* text, size_t length, double* out);

// Digits only; "0" is accepted, other texts starting with '0' are kStatusInvalidInput; a
// value above the type's maximum is kStatusOverflowDetected; kStatusInvalidParameter for a null
// text or output or a zero length; any non-digit byte is kStatusInvalidInput.
[[nodiscard]] NimboStatus ParseU32(const char* text, size_t length, uint32_t* out);
[[nodiscard]] NimboStatus ParseU64(const char* text, size_t length, uint64_t* out);

}  // namespace String
