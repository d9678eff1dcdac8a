// The JSON text pieces that the document writers share with the other JSON
// producers of the service (the YAML-to-JSON writer, log lines, bulk
// requests): a quoted and escaped string, and the document form of a
// double. Both append to the caller's string and never clear it.
// Reentrant: no state.
#pragma once

#include <string>
#include <string_view>

namespace StringLib {

// Appends a double quote, the text, a double quote. Bytes of non-zero
// JsonEscapeWeight are escaped (\b \t \n \f \r \" \\, \u00xx in lower-case
// hex for the other bytes below 0x20); every other byte, the slash, 0x7F and
// bytes from 0x80 included, is copied. Used for map keys, which are always
// escaped where needed.
void AppendJsonString(std::string& out, std::string_view text);

// Appends the JSON number text of a double: a whole value strictly between
// -1e15 and 1e15 in fixed notation with one decimal (2.0, -3.0, 0.0, -0.0);
// any other finite value with 16 significant digits as printf "%.16g" writes
// it (0.1, 1e+16, 1e-07), or with 17 ("%.17g") when 16 would not read back
// as the same double (1.7976931348623157e+308, whose 16-digit form lies
// beyond the double range); a whole value that form writes without point or
// exponent gets ".0" (1000000000000000.0), so every double reads back as a
// double. JSON has no text for NaN and
// the infinities: they are written as null, which reads back as a Null
// value.
void AppendJsonDouble(std::string& out, double value);

}  // namespace StringLib
