// The command interpreter stand-in.
#include "winemu/processes/launch/command_interpreter.h"

#include <cstring>

#include "winemu/base/utf_codec.h"

namespace winemu {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

bool IsInterpreterImage(const std::string& program) {
  const size_t slash = program.find_last_of('/');
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  return name.size() == 7 && ::strncasecmp(name.c_str(), "cmd.exe", 7) == 0;
}

}  // namespace

bool InterpreterCommandText(WStringView command_line, std::string* text) {
  size_t at = 0;
  while (at < command_line.size() && IsBlank(command_line[at])) ++at;
  // The image word: quoted as a whole, or up to the first blank.
  if (at < command_line.size() && command_line[at] == u'"') {
    const size_t close = command_line.find(u'"', at + 1);
    if (close == WStringView::npos) return false;
    at = close + 1;
  } else {
    while (at < command_line.size() && !IsBlank(command_line[at])) ++at;
  }
  while (at < command_line.size() && IsBlank(command_line[at])) ++at;
  if (at + 2 > command_line.size() || command_line[at] != u'/' ||
      (command_line[at + 1] != u'c' && command_line[at + 1] != u'C')) {
    return false;
  }
  at += 2;
  if (at < command_line.size() && !IsBlank(command_line[at])) return false;
  while (at < command_line.size() && IsBlank(command_line[at])) ++at;
  WString rest(command_line.substr(at));
  if (!rest.empty() && rest.front() == u'"') {
    rest.erase(0, 1);
    const size_t last = rest.rfind(u'"');
    if (last != WString::npos) rest.erase(last, 1);
  }
  return Utf16ToUtf8(rest, UtfMode::kStrict, text);
}

bool ApplyInterpreterStandIn(WStringView command_line, std::string* program,
                             std::vector<std::string>* argv) {
  if (!IsInterpreterImage(*program)) return false;
  std::string text;
  if (!InterpreterCommandText(command_line, &text)) return false;
  *program = "/bin/sh";
  *argv = {"/bin/sh", "-c", text};
  return true;
}

}  // namespace winemu
