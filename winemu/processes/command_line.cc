#include "winemu/processes/command_line.h"

#include "winemu/files/volumes.h"

namespace winemu {

WString BuildWindowsCommandLine(const std::vector<std::string>& argv) {
  WString line;
  for (size_t index = 0; index < argv.size(); ++index) {
    if (index > 0) line.push_back(u' ');
    if (index == 0) {
      // The program is read up to the next blank, or between quotes without
      // escapes, so it is quoted only when it holds a blank.
      const WString program = DrivePathOfLinuxPath(argv[0]);
      if (program.empty() || program.find_first_of(u" \t") != WString::npos) {
        line += u"\"" + program + u"\"";
      } else {
        line += program;
      }
      continue;
    }
    const WString arg = Utf8ToUtf16(argv[index]);
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == WString::npos) {
      line += arg;
      continue;
    }
    line.push_back(u'"');
    size_t backslashes = 0;
    for (char16_t c : arg) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      if (c == u'"') {
        line.append(backslashes * 2 + 1, u'\\');
      } else {
        line.append(backslashes, u'\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    line.append(backslashes * 2, u'\\');
    line.push_back(u'"');
  }
  return line;
}

}  // namespace winemu
