/*
 * Turns a command line into an argument array held in a single allocation. Split walks the text
 * once with one pointer and collects the arguments as strings; CommandLineToArgvW then measures
 * them, allocates one block and copies them behind the pointer table. An empty or null line
 * bypasses Split and takes the module path instead. The count is stored last, so a failed call
 * leaves it untouched.
 */
#include "winemu/system/shell_api.h"

#include <cstring>
#include <vector>

#include "winemu/processes/modules.h"
#include "winemu/security/security.h"
#include "winemu/base/wstring.h"

namespace winemu {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::vector<WString> Split(const char16_t* line) {
  std::vector<WString> args;
  const char16_t* p = line;
  // The program name: no escapes.
  WString program;
  if (*p == u'"') {
    ++p;
    while (*p != 0 && *p != u'"') program.push_back(*p++);
    if (*p == u'"') ++p;
  } else {
    while (*p != 0 && !IsBlank(*p)) program.push_back(*p++);
  }
  args.push_back(std::move(program));
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == 0) break;
    WString arg;
    bool quoted = false;
    // Inside quotes blanks belong to the argument, so an unclosed quote runs to the end of the
    // line.
    while (*p != 0 && (quoted || !IsBlank(*p))) {
      if (*p == u'\\') {
        size_t count = 0;
        while (*p == u'\\') {
          ++count;
          ++p;
        }
        if (*p == u'"') {
          // Three backslashes and a quote give one backslash and a literal quote. Two give one
          // backslash and leave p on the quote, which the next pass takes as an opening or closing
          // one.
          arg.append(count / 2, u'\\');
          if (count % 2 == 1) {
            arg.push_back(u'"');
            ++p;
          }
        } else {
          arg.append(count, u'\\');
        }
      } else if (*p == u'"') {
        if (quoted && p[1] == u'"') {
          arg.push_back(u'"');
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        arg.push_back(*p++);
      }
    }
    // Pushed even when empty, so a bare pair of quotes yields an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

char16_t** CommandLineToArgvW(const char16_t* command_line, int* argc) {
  if (argc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<WString> args;
  if (command_line == nullptr || *command_line == 0) {
    char16_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    args.emplace_back(path, length);
  } else {
    args = Split(command_line);
  }
  // One extra pointer for the closing null, and one extra unit for each terminator. For "a" and
  // "bc" with 8-byte pointers that is 24 + 4 + 6 = 34 bytes.
  size_t bytes = (args.size() + 1) * sizeof(char16_t*);
  for (const WString& arg : args) bytes += (arg.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, bytes));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto** pointers = reinterpret_cast<char16_t**>(block);
  // The texts follow the pointers, which thus sit at the aligned start of the block.
  auto* text = reinterpret_cast<char16_t*>(block + (args.size() + 1) * sizeof(char16_t*));
  for (size_t i = 0; i < args.size(); ++i) {
    pointers[i] = text;
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(char16_t));
    text += args[i].size() + 1;
  }
  pointers[args.size()] = nullptr;
  *argc = static_cast<int>(args.size());
  return pointers;
}

}  // namespace winemu
