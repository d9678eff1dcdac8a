#include "document/json/json_appenders.h"

#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib";

// AppendJsonString, with a text that needs escaping written into a string
// of its own first: the escaping path sizes its working room from the
// target's capacity (doubling it on every call), and the object form
// appends many strings to one output.
void AppendString(std::string& out, std::string_view text) {
  if (JsonEscapeExtra(text.data(), text.size()) == 0) return AppendJsonString(out, text);
  std::string piece;
  AppendJsonString(piece, text);
  out.append(piece);
}

}  // namespace

void AppendJsonUnicodeString(std::string& out, const Unicode& text) {
  size_t length = 0;
  const char* utf8 = text.GetUtf8(0, &length);
  // The getter answers an empty text when no UTF-8 form can be made; only an
  // empty answer for a text that is not empty, or an encoding tag outside
  // 0-5, tells that apart.
  if (utf8 == nullptr || text.Encoding() > 5 || (length == 0 && !text.IsEmpty())) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    out.append("\"\"");
    return;
  }
  AppendString(out, std::string_view(utf8, length));
}

void AppendJsonNull(std::string& out) { out.append("null"); }

void AppendJsonStringObject(std::string& out, std::string_view key,
                            const std::map<std::string, Unicode>& values) {
  AppendString(out, key);
  out.append(":{");
  bool first = true;
  for (const auto& [name, value] : values) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, name);
    out.push_back(':');
    AppendJsonUnicodeString(out, value);
  }
  out.push_back('}');
}

}  // namespace StringLib
