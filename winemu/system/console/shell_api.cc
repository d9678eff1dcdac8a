#include "winemu/system/console/shell_api.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "winemu/base/handles.h"
#include "winemu/base/utf_codec.h"
#include "winemu/base/wstring.h"
#include "winemu/files/volumes/volumes.h"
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

namespace {

// What opens a document on this host, in order of preference.
constexpr const char* kOpeners[] = {"xdg-open", "sensible-browser", "x-www-browser"};

// Any value above 32 means success; Windows gives a module handle.
constexpr intptr_t kStarted = 42;

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The executable `name` in a directory of PATH; empty when there is none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::string();
  const std::string directories = path;
  size_t begin = 0;
  while (begin <= directories.size()) {
    size_t end = directories.find(':', begin);
    if (end == std::string::npos) end = directories.size();
    // An empty entry is the working directory, which an opener is never
    // taken from.
    if (end > begin) {
      const std::string candidate = directories.substr(begin, end - begin) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return std::string();
}

intptr_t Fail(intptr_t result, DWORD error) {
  SetLastError(error);
  return result;
}

// Starts the program with the arguments as a child and reaps it when it
// ends.
intptr_t Spawn(const std::vector<std::string>& arguments, const std::string& directory) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return Fail(SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED);
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return kStarted;
}

// Starts the program as a child of the process layer, whose handle the
// caller gets.
intptr_t StartWithHandle(const std::vector<std::string>& arguments, const std::string& directory,
                         HANDLE* process) {
  WString line = BuildWindowsCommandLine(arguments);
  WString working;
  if (!directory.empty() && !LinuxPathToDos(directory, &working)) {
    return Fail(SE_ERR_FNF, ERROR_PATH_NOT_FOUND);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr,
                      working.empty() ? nullptr : working.c_str(), &startup, &started)) {
    return Fail(SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED);
  }
  if (started.hThread != nullptr) (void)CloseHandle(started.hThread);
  *process = started.hProcess;
  return kStarted;
}

// What ShellExecuteW and ShellExecuteExW share: the program and its
// arguments (or the opener and the document), started.
intptr_t Execute(const char16_t* operation, const char16_t* file, const char16_t* parameters,
                 const char16_t* directory, HANDLE* process) {
  if (operation != nullptr && WString(operation) != u"open") {
    return Fail(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
  }
  if (file == nullptr || *file == 0) return Fail(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
  const WString name(file);
  std::string target;
  const bool bare = name.find_first_of(u"\\/:") == WString::npos;
  if (bare) {
    target = FindOnPath(Utf16ToUtf8(name));
  } else if (!DosPathToLinux(name, &target) || ::access(target.c_str(), F_OK) != 0) {
    target.clear();
  }
  if (target.empty()) return Fail(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
  std::string working;
  if (directory != nullptr && *directory != 0 && !DosPathToLinux(WString(directory), &working)) {
    return Fail(SE_ERR_FNF, ERROR_PATH_NOT_FOUND);
  }
  std::vector<std::string> arguments;
  if (bare || IsExecutableFile(target)) {
    arguments.push_back(target);
    if (parameters != nullptr && *parameters != 0) {
      for (const WString& word : SplitCommandLineArguments(parameters)) {
        arguments.push_back(Utf16ToUtf8(word));
      }
    }
  } else {
    std::string opener;
    for (const char* candidate : kOpeners) {
      opener = FindOnPath(candidate);
      if (!opener.empty()) break;
    }
    if (opener.empty()) return Fail(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    arguments = {opener, target};
  }
  if (process != nullptr) return StartWithHandle(arguments, working, process);
  return Spawn(arguments, working);
}

}  // namespace

intptr_t ShellExecuteW(void* /*window*/, const char16_t* operation, const char16_t* file,
                       const char16_t* parameters, const char16_t* directory, int /*show*/) {
  return Execute(operation, file, parameters, directory, nullptr);
}

bool ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  info->hProcess = nullptr;
  HANDLE process = nullptr;
  info->hInstApp = Execute(info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory,
                           (info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0 ? &process : nullptr);
  if (info->hInstApp <= 32) return false;
  info->hProcess = process;
  return true;
}

}  // namespace winemu
