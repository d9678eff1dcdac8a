/*
 * Turns argument lists into Windows command lines and back. The builders convert their input to
 * UTF-16 where needed and meet in BuildCommandLine, which writes the program name and the further
 * arguments by different quoting rules. Splitting mirrors this: SplitCommandLine takes the program
 * name itself and hands the rest to SplitArgumentsFrom, the same reader that serves text without a
 * program name. The two directions must change together, or a built line no longer splits back
 * into its arguments. No state outlives a call.
 */
#include "winemu/processes/launch/command_line.h"

#include <algorithm>

#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The end of the run of characters from `at` on that stand for themselves:
// up to the next backslash or quote, or blank outside quotes.
size_t PlainRunEnd(WStringView text, size_t at, bool quoted) {
  while (at < text.size()) {
    const char16_t c = text[at];
    if (c == u'\\' || c == u'"' || (!quoted && IsBlank(c))) break;
    ++at;
  }
  return at;
}

// Reads the further arguments of `text` from `at` on.
void SplitArgumentsFrom(WStringView text, size_t at, std::vector<WString>* arguments) {
  // One turn reads one argument. Blanks are skipped before the end test, so trailing blanks add no
  // empty argument, while `""` does add one.
  for (;;) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at >= text.size()) return;
    WString argument;
    bool quoted = false;
    // Inside quotes a blank belongs to the argument. An unclosed quote simply runs to the end of
    // the text, and what was read is kept.
    while (at < text.size() && (quoted || !IsBlank(text[at]))) {
      const char16_t c = text[at];
      if (c == u'\\') {
        // The backslashes are counted first because their meaning depends on what follows. Three
        // and a quote give one backslash and a literal quote; four and a quote give two
        // backslashes, with `at` left on the quote so that the next turn opens or closes the
        // quoted part.
        size_t run = 0;
        while (at < text.size() && text[at] == u'\\') {
          ++run;
          ++at;
        }
        if (at < text.size() && text[at] == u'"') {
          argument.append(run / 2, u'\\');
          if (run % 2 == 1) {
            argument.push_back(u'"');
            ++at;
          }
        } else {
          argument.append(run, u'\\');
        }
      } else if (c == u'"') {
        // In `"a""b"` the middle pair adds one quote and the part stays open, giving a"b. Outside
        // a quoted part a pair just opens and closes.
        if (quoted && at + 1 < text.size() && text[at + 1] == u'"') {
          argument.push_back(u'"');
          at += 2;
        } else {
          quoted = !quoted;
          ++at;
        }
      } else {
        // A run of plain characters goes in with one append.
        const size_t end = PlainRunEnd(text, at, quoted);
        // Never an empty run: the branches above and the loop condition have ruled out every
        // character that stops PlainRunEnd at once, so the loop advances.
        argument.append(text.substr(at, end - at));
        at = end;
      }
    }
    arguments->push_back(std::move(argument));
  }
}

}  // namespace

WString QuoteCommandLineArgument(WStringView argument, ArgumentQuoting quoting) {
  if (quoting == ArgumentQuoting::kWhenNeeded && !argument.empty() &&
      argument.find_first_of(u" \t\n\v\"") == WStringView::npos) {
    return WString(argument);
  }
  WString out = u"\"";
  // Backslashes are held back until the next character shows whether they need doubling. For
  // `a\"b` one is pending at the quote, so 1 * 2 + 1 = 3 are written before it.
  size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; before
    // any other character they stand for themselves.
    out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote they are doubled too.
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

WString QuoteProgramName(WStringView program) {
  // Tests just the two blanks at which SplitCommandLine ends a bare program name; an empty name
  // needs quotes to keep its place in the line.
  if (!program.empty() && program.find_first_of(u" \t") == WStringView::npos) {
    return WString(program);
  }
  return u"\"" + WString(program) + u"\"";
}

WString BuildCommandLine(const std::vector<WString>& arguments) {
  WString line;
  for (size_t index = 0; index < arguments.size(); ++index) {
    if (index == 0) {
      line = QuoteProgramName(arguments[0]);
      continue;
    }
    line.push_back(u' ');
    line += QuoteCommandLineArgument(arguments[index]);
  }
  return line;
}

WString BuildWindowsCommandLine(const std::vector<std::string>& argv) {
  std::vector<WString> arguments;
  arguments.reserve(argv.size());
  for (size_t index = 0; index < argv.size(); ++index) {
    // Only the program is mapped to a drive path; a path among the arguments stays as given.
    arguments.push_back(index == 0 ? DrivePathOfLinuxPath(argv[0]) : Utf8ToUtf16(argv[index]));
  }
  return BuildCommandLine(arguments);
}

WString BuildCommandLineAsRun(const std::vector<std::string>& argv) {
  std::vector<WString> arguments;
  arguments.reserve(argv.size());
  for (const std::string& argument : argv) arguments.push_back(Utf8ToUtf16(argument));
  return BuildCommandLine(arguments);
}

std::vector<WString> SplitCommandLine(WStringView line) {
  std::vector<WString> arguments;
  size_t at = 0;
  if (at < line.size() && line[at] == u'"') {
    ++at;
    // With no closing quote, find gives npos and min clamps it to the line's size, so the name
    // takes the whole rest.
    const size_t end = std::min(line.find(u'"', at), line.size());
    arguments.emplace_back(line.substr(at, end - at));
    at = end < line.size() ? end + 1 : end;  // past the closing quote
  } else {
    size_t end = at;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    // Added even when empty, so " a" splits into an empty program name and "a".
    arguments.emplace_back(line.substr(at, end - at));
    at = end;
  }
  SplitArgumentsFrom(line, at, &arguments);
  return arguments;
}

std::vector<WString> SplitCommandLineArguments(WStringView text) {
  std::vector<WString> arguments;
  // Starting in the argument reader means leading blanks yield no empty entry, and empty text
  // gives an empty list.
  SplitArgumentsFrom(text, 0, &arguments);
  return arguments;
}

}  // namespace winemu
