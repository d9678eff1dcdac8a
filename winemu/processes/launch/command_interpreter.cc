// The command interpreter stand-in.
#include "winemu/processes/launch/command_interpreter.h"

#include <sys/stat.h>

#include <cstring>

#include "winemu/base/utf_codec.h"

namespace winemu {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Compares just the last path component, ignoring case, and needs the whole name to match:
// "/x/CMD.EXE" passes, while "/usr/bin/cmd.exe.real" fails on its length.
bool IsInterpreterImage(const std::string& program) {
  const size_t slash = program.find_last_of('/');
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  return name.size() == 7 && ::strncasecmp(name.c_str(), "cmd.exe", 7) == 0;
}

// A first word naming a regular file below the working directory becomes
// `/bin/sh ./<word>` (separators made "/"), its quotes kept.
void RunLocalBatchFile(const std::string& directory, std::string* text) {
  // Becomes the index just past the first word, closing quote included, so the replace at the end
  // covers exactly that word and keeps the arguments.
  size_t end = 0;
  std::string name;
  if (!text->empty() && (*text)[0] == '"') {
    end = text->find('"', 1);
    if (end == std::string::npos) return;
    name = text->substr(1, end - 1);
    ++end;
  } else {
    end = text->find_first_of(" \t");
    if (end == std::string::npos) end = text->size();
    name = text->substr(0, end);
  }
  // A relative path below the directory, either separator, no ".." step.
  if (name.empty() || name[0] == '/' || name[0] == '\\' ||
      name.find_first_of("$`:") != std::string::npos) {
    return;
  }
  // Separators are unified before the step check, so `sub\..\x` is seen as three steps and refused
  // for its "..".
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // The bound is <= so that a trailing slash yields a last, empty step: for "sub/" the second turn
  // starts at 4, the size, and the word is refused.
  for (size_t at = 0; at <= name.size();) {
    size_t next = name.find('/', at);
    if (next == std::string::npos) next = name.size();
    const std::string step = name.substr(at, next - at);
    if (step.empty() || step == "." || step == "..") return;
    at = next + 1;
  }
  const std::string path = (directory.empty() ? std::string(".") : directory) + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Must be read before the replace, after which the text starts with "/bin/sh".
  const bool quoted = (*text)[0] == '"';
  text->replace(0, end, quoted ? "/bin/sh \"./" + name + "\"" : "/bin/sh ./" + name);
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
  // The length test comes first, so both the slash and the letter exist when they are read.
  if (at + 2 > command_line.size() || command_line[at] != u'/' ||
      (command_line[at + 1] != u'c' && command_line[at + 1] != u'C')) {
    return false;
  }
  at += 2;
  // A blank or the end must follow the switch: "/cecho" is refused, while a bare "/c" is taken
  // with empty text.
  if (at < command_line.size() && !IsBlank(command_line[at])) return false;
  while (at < command_line.size() && IsBlank(command_line[at])) ++at;
  WString rest(command_line.substr(at));
  if (!rest.empty() && rest.front() == u'"') {
    // The leading quote goes first, so the search from the back cannot find it again:
    // `"unterminated` loses one quote and `"echo "a" b"` becomes `echo "a" b`.
    rest.erase(0, 1);
    const size_t last = rest.rfind(u'"');
    if (last != WString::npos) rest.erase(last, 1);
  }
  // The conversion's result is the function's own, so a false here also makes
  // ApplyInterpreterStandIn leave its outputs alone.
  return Utf16ToUtf8(rest, UtfMode::kStrict, text);
}

bool ApplyInterpreterStandIn(WStringView command_line, std::string* program,
                             std::vector<std::string>* argv, const std::string& directory) {
  // Both refusals come before the first write to `program` or `argv`, which is what keeps them
  // unchanged when false is returned.
  if (!IsInterpreterImage(*program)) return false;
  std::string text;
  if (!InterpreterCommandText(command_line, &text)) return false;
  RunLocalBatchFile(directory, &text);
  *program = "/bin/sh";
  *argv = {"/bin/sh", "-c", text};
  return true;
}

}  // namespace winemu
