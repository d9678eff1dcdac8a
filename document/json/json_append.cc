// StringLib's JSON string and number appenders, thin wrappers over the
// writers' shared pieces in internal/json_output.h.
#include "document/json/json_append.h"

#include "document/internal/json_output.h"

namespace StringLib {

void AppendJsonString(std::string& out, std::string_view text) {
  const size_t first = Quorvel::internal::FindJsonSpecial(text.data(), text.size());
  if (first == text.size()) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  Quorvel::internal::JsonOutput output(out, false);
  output.Put('"');
  Quorvel::internal::AppendEscapedBody(output, text.data(), text.size(), first);
  output.Put('"');
}

void AppendJsonDouble(std::string& out, double value) {
  char text[32];
  out.append(text, Quorvel::internal::FormatJsonDouble(text, value));
}

}  // namespace StringLib
