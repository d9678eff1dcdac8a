// JSON text appenders over StringLib::Unicode text: a quoted string from a
// Unicode value, the null literal, and a named object of text values. They
// complete the quoted-string and number appenders of document/json/json_append.h
// for the producers that build JSON piecewise instead of through a document:
// the YAML-to-JSON writer (strings and nulls) and the output pipeline's
// document-store client (named objects of text values in bulk requests).
// Each appends to the caller's string and never clears it; no blanks are
// written. Reentrant; a Unicode argument is only read (its getters may be
// called from several threads).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "document/json/json_append.h"
#include "document/utf/unicode.h"

namespace StringLib {

// Appends the text's strict UTF-8 form exactly as AppendJsonString does: a
// double quote, the escaped text, a double quote. Text that has no UTF-8
// form (invalid input in its encoding, an invalid encoding tag) is traced as
// kStatusInvalidParameter and gives only the two quotes.
void AppendJsonUnicodeString(std::string& out, const Unicode& text);

// Appends the four characters null.
void AppendJsonNull(std::string& out);

// Appends "key":{"k1":"v1","k2":"v2"}: the key and every map key through
// AppendJsonString, the values through AppendJsonUnicodeString, the entries
// in ascending key order; an empty map gives "key":{}.
void AppendJsonStringObject(std::string& out, std::string_view key,
                            const std::map<std::string, Unicode>& values);

}  // namespace StringLib
