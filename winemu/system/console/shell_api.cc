#include "winemu/system/console/shell_api.h"

#include <cstring>
#include <vector>

#include "winemu/base/wstring.h"
#include "winemu/processes/launch/command_line.h"
#include "winemu/processes/modules/modules.h"
#include "winemu/security/security.h"

namespace winemu {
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
    args = SplitCommandLine(command_line);
  }
  size_t bytes = (args.size() + 1) * sizeof(char16_t*);
  for (const WString& arg : args) bytes += (arg.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, bytes));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto** pointers = reinterpret_cast<char16_t**>(block);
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
