// Option sets of the commands that change the installation or the running
// service ("install", "uninstall", "stop", "unprotect") and the preparation
// of the tamper-protection token they carry.
//
// The token is a secret: nothing here prints or logs it, only what was
// found out about it (a file, base64).
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "platform/files/file.h"
#include "service/entry/command_line.h"
#include "winemu/files/file_api.h"

namespace Options {

using internal::PrintError;
using internal::WordIs;

namespace {

constexpr uint64_t kTokenFileLimit = 10 * 1024 * 1024;

NimboStatus Refuse(const char* message) {
  PrintError("%s", message);
  TK_TRACE_CLEANUP(kStatusInvalidInput);
  return kStatusInvalidInput;
}

bool PathExists(const WString& path) {
  return winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
}

// A path option of the install command: missing value, a second
// occurrence, then a path that names nothing are refused in that order.
NimboStatus TakeExistingPath(int& index, int count, const char16_t* const* words, WString& field,
                             const char* missing, const char* multiple, const char* invalid) {
  if (++index >= count) return Refuse(missing);
  if (!field.empty()) return Refuse(multiple);
  field = words[index] != nullptr ? WString(words[index]) : WString();
  if (!PathExists(field)) return Refuse(invalid);
  return kStatusSuccess;
}

// --uninstall-token, the same in the uninstall, stop and unprotect sets.
NimboStatus TakeUninstallToken(int& index, int count, const char16_t* const* words,
                               CommandOptions& options) {
  if (++index >= count) return Refuse("Error: Missing uninstall token\n");
  if (!options.uninstallToken.empty()) {
    return Refuse("Error: Multiple uninstall tokens provided\n");
  }
  std::string typed;
  // A token that is no valid text cannot match; refuse it rather than run
  // the command with an empty one.
  if (words[index] == nullptr ||
      StringLib::WideToUtf8(WStringView(words[index]), typed) != kStatusSuccess) {
    return Refuse("Error: Invalid uninstall token\n");
  }
  options.uninstallTokenRaw = typed;
  options.uninstallToken = PrepareUninstallToken(typed);
  return kStatusSuccess;
}

bool IsPlainAscii(std::string_view text) {
  for (char byte : text) {
    if (StringLib::MaskNonAsciiByte(byte) != byte) return false;
  }
  return true;
}

// Appends "," and the file's tokens to prepared. False when the file could
// not be read (the base64 step is then skipped).
bool AppendTokenFile(const WString& path, std::string& prepared) {
  PrintError("Error: Detected that uninstall-token is a file\n");
  Buffer contents;
  if (Vantrell::File::ReadWholeFile(path, contents, false, kTokenFileLimit) != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to read in uninstall-token file, using the token as provided");
    return false;
  }
  std::string text(contents.Text());  // up to the first zero byte
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') c = ',';
  }
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& piece : pieces) {
    if (!IsPlainAscii(piece)) {
      PrintError("Error: Detected non-ASCII in uninstal-token file, ignoring the file\n");
      return true;
    }
  }
  prepared += ',';
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) prepared += ',';
    prepared += pieces[i];
  }
  PrintError("Error: Detected that uninstall-token is a file, using it's contents\n");
  return true;
}

void AppendBase64Form(const std::string& typed, std::string& prepared) {
  if (typed.size() % 4 != 0) return;
  std::vector<uint8_t> decoded;
  if (StringLib::Base64Decode(typed.data(), typed.size(), decoded) != kStatusSuccess) return;
  for (uint8_t byte : decoded) {
    if (byte >= 0x80) return;
  }
  PrintError("Error: Detected that uninstall-token is base64, will try it in un-base64 form\n");
  prepared += ',';
  prepared.append(decoded.begin(), decoded.end());
}

// The install command's own options, handed to the shared option loop
// (RunOptionLoop) by ParseInstallOptions; no hook.
NimboStatus InstallOwnOptions(int& index, int count, const char16_t* const* words,
                              CommandOptions& options) {
  const char16_t* word = words[index];
  if (WordIs(word, u"--resources")) {
    return TakeExistingPath(
        index, count, words, options.resourcesPath, "Error: Missing install resources zip\n",
        "Error: Multiple resources provided\n", "Error: Invalid install resources zip\n");
  }
  if (WordIs(word, u"--initial-config")) {
    return TakeExistingPath(
        index, count, words, options.initialConfigPath, "Error: Missing initial config yaml\n",
        "Error: Multiple initial configs provided\n", "Error: Invalid initial config yaml\n");
  }
  if (WordIs(word, u"--upgrade")) {
    options.command = kCommandUpgrade;
    return kStatusSuccess;
  }
  if (WordIs(word, u"--unprotected")) {
    options.protectedInstall = false;
    return kStatusSuccess;
  }
  return internal::kOwnNoMatch;
}

NimboStatus UninstallOwnOptions(int& index, int count, const char16_t* const* words,
                                CommandOptions& options) {
  const char16_t* word = words[index];
  if (WordIs(word, u"--uninstall-token")) return TakeUninstallToken(index, count, words, options);
  if (WordIs(word, u"--rollback")) {
    options.command = kCommandUninstallRollback;
    return kStatusSuccess;
  }
  if (WordIs(word, u"--cleanup")) {
    options.command = kCommandUninstallCleanup;
    return kStatusSuccess;
  }
  if (WordIs(word, u"--keepstate")) {
    options.command = kCommandUninstallKeepState;
    return kStatusSuccess;
  }
  return internal::kOwnNoMatch;
}

NimboStatus TokenOnlyOptions(int& index, int count, const char16_t* const* words,
                             CommandOptions& options) {
  if (WordIs(words[index], u"--uninstall-token")) {
    return TakeUninstallToken(index, count, words, options);
  }
  return internal::kOwnNoMatch;
}

}  // namespace

NimboStatus ParseInstallOptions(int count, const char16_t* const* words, CommandOptions& options) {
  const NimboStatus status = internal::RunOptionLoop(
      count, words, options, "Error: Unknown option for install command: %s\n", &InstallOwnOptions);
  if (status != kStatusSuccess) return status;
  if (options.resourcesPath.empty()) return Refuse("Error: --resources argument is missing\n");
  return kStatusSuccess;
}

NimboStatus ParseUninstallOptions(int count, const char16_t* const* words,
                                  CommandOptions& options) {
  options.command = kCommandUninstall;
  return internal::RunOptionLoop(count, words, options,
                                 "Error: Unknown option for uninstall command: %s\n",
                                 &UninstallOwnOptions);
}

NimboStatus ParseStopOptions(int count, const char16_t* const* words, CommandOptions& options) {
  return internal::RunOptionLoop(count, words, options,
                                 "Error: Unknown option for stop command: %s\n", &TokenOnlyOptions);
}

NimboStatus ParseUnprotectOptions(int count, const char16_t* const* words,
                                  CommandOptions& options) {
  return internal::RunOptionLoop(count, words, options,
                                 "Error: Unknown option for unprotect command: %s\n",
                                 &TokenOnlyOptions);
}

std::string PrepareUninstallToken(const std::string& typed) {
  std::string prepared = typed;
  WString path;
  if (!typed.empty() && StringLib::Utf8ToWide(typed, path) == kStatusSuccess && PathExists(path)) {
    if (!AppendTokenFile(path, prepared)) return prepared;
  }
  AppendBase64Form(typed, prepared);
  return prepared;
}

}  // namespace Options
