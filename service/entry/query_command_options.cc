// Option sets of the commands that leave the installation alone: the plain
// commands, "test" and "send" with their sub-option word, the client
// commands "status", "actions", "top" and "diagnostics", the dump commands,
// and the two commands the service starts copies of itself with
// ("memorydumpworker" and "popup").
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/logging/logging.h"
#include "document/text/number_parsing.h"
#include "document/text/text_conversion.h"
#include "service/entry/command_line.h"

namespace Options {

using internal::PrintError;
using internal::WordIs;

namespace {

constexpr uint64_t kMinTopIntervalSeconds = 1;
constexpr uint64_t kMaxTopIntervalSeconds = 60;

NimboStatus Refuse(const char* message) {
  PrintError("%s", message);
  TK_TRACE_CLEANUP(kStatusInvalidInput);
  return kStatusInvalidInput;
}

// A strict decimal number: digits only, no sign, no leading zero, 64 bits.
bool ParseDecimalWord(const char16_t* word, uint64_t& value) {
  std::string text;
  if (word == nullptr || StringLib::WideToUtf8(WStringView(word), text) != kStatusSuccess) {
    return false;
  }
  return String::ParseU64(text.data(), text.size(), &value) == kStatusSuccess;
}

// "--output" of the status and actions commands: the mode word is compared
// exactly and in whole.
NimboStatus TakeOutputMode(int& index, int count, const char16_t* const* words,
                           CommandOptions& options, const char* missing, const char* unknown) {
  if (++index >= count) return Refuse(missing);
  const char16_t* word = words[index];
  const WStringView mode = word != nullptr ? WStringView(word) : WStringView();
  if (mode == u"human") {
    options.outputMode = kOutputModeHuman;
  } else if (mode == u"full") {
    options.outputMode = kOutputModeFull;
  } else if (mode == u"json") {
    options.outputMode = kOutputModeJson;
  } else {
    PrintError(unknown, word != nullptr ? word : u"");
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  return kStatusSuccess;
}

NimboStatus StatusOwnOptions(int& index, int count, const char16_t* const* words,
                             CommandOptions& options) {
  if (!WordIs(words[index], u"--output")) return internal::kOwnNoMatch;
  return TakeOutputMode(index, count, words, options, "Error: Missing status output value\n",
                        "Error: Unknown output mode option for status command: %ws\n");
}

NimboStatus ActionsOwnOptions(int& index, int count, const char16_t* const* words,
                              CommandOptions& options) {
  if (WordIs(words[index], u"--output")) {
    return TakeOutputMode(index, count, words, options, "Error: Missing actions output value\n",
                          "Error: Unknown output mode option for actions command: %ws\n");
  }
  if (WordIs(words[index], u"cancel")) {
    if (++index >= count) return Refuse("Error: Missing action id to cancel\n");
    std::string id;
    // An id that is no valid text would be sent as nothing at all, which
    // lists the actions instead of cancelling one.
    if (words[index] == nullptr ||
        StringLib::WideToUtf8(WStringView(words[index]), id) != kStatusSuccess) {
      return Refuse("Error: Invalid action id to cancel\n");
    }
    options.cancelActionId = std::move(id);
    return kStatusSuccess;
  }
  return internal::kOwnNoMatch;
}

NimboStatus TopOwnOptions(int& index, int count, const char16_t* const* words,
                          CommandOptions& options) {
  const char16_t* word = words[index];
  if (WordIs(word, u"--raw-headers")) {
    options.topRawHeaders = true;
    return kStatusSuccess;
  }
  if (WordIs(word, u"--raw")) {
    options.topRaw = true;
    return kStatusSuccess;
  }
  if (WordIs(word, u"--normalized")) {
    options.topNormalized = true;
    return kStatusSuccess;
  }
  if (WordIs(word, u"--limit")) {
    if (++index >= count) return Refuse("Error: Missing screen refresh count limit value\n");
    uint64_t limit = 0;
    if (!ParseDecimalWord(words[index], limit)) {
      return Refuse("Error: Screen refresh count limit must be integer\n");
    }
    options.topLimit = limit;
    return kStatusSuccess;
  }
  if (WordIs(word, u"--interval")) {
    if (++index >= count) return Refuse("Error: Missing update interval value\n");
    uint64_t seconds = 0;
    if (!ParseDecimalWord(words[index], seconds)) {
      return Refuse("Error: Update interval value must be integer\n");
    }
    if (seconds < kMinTopIntervalSeconds || seconds > kMaxTopIntervalSeconds) {
      return Refuse("Error: Update interval value must be in range 1 - 60 seconds\n");
    }
    options.topIntervalSeconds = seconds;
    return kStatusSuccess;
  }
  return internal::kOwnNoMatch;
}

NimboStatus DiagnosticsOwnOptions(int& index, int /*count*/, const char16_t* const* words,
                                  CommandOptions& options) {
  if (WordIs(words[index], u"--cpu-profile") || WordIs(words[index], u"-p")) {
    options.cpuProfile = true;
    return kStatusSuccess;
  }
  return internal::kOwnNoMatch;
}

NimboStatus DumpOwnOptions(int& index, int count, const char16_t* const* words,
                           CommandOptions& options) {
  if (WordIs(words[index], u"--compress")) {
    options.compressDump = true;
    return kStatusSuccess;
  }
  if (WordIs(words[index], u"--timeout")) {
    if (++index >= count) return Refuse("Error: Missing timeout(sec) value\n");
    uint64_t seconds = 0;
    if (!ParseDecimalWord(words[index], seconds)) {
      return Refuse("Error: Timeout must be integer in seconds\n");
    }
    if (seconds > kMaxDumpTimeoutSeconds) {
      PrintError("Error: Timeout cannot be greater than %llu seconds\n",
                 static_cast<unsigned long long>(kMaxDumpTimeoutSeconds));
      TK_TRACE_CLEANUP(kStatusInvalidInput);
      return kStatusInvalidInput;
    }
    if (seconds < kMinDumpTimeoutSeconds) {
      PrintError("Error: Timeout cannot be less than %llu seconds\n",
                 static_cast<unsigned long long>(kMinDumpTimeoutSeconds));
      TK_TRACE_CLEANUP(kStatusInvalidInput);
      return kStatusInvalidInput;
    }
    options.dumpTimeoutMs = seconds * 1000;
    return kStatusSuccess;
  }
  return internal::kOwnNoMatch;
}

// A hexadecimal number as the C library reads it (leading blanks, "+", a
// "0x" prefix), refused as a whole when it does not fit `max`, is
// negative (the C conversion would wrap it into a huge value) or is
// followed by anything but the end of the word (a cut-off number would
// otherwise pass as the whole).
NimboStatus ParseHexWord(const char16_t* word, uint64_t max, uint64_t& value) {
  std::string text;
  if (word == nullptr || StringLib::WideToUtf8(WStringView(word), text) != kStatusSuccess) {
    return kStatusUnknownExceptionOccurred;
  }
  size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  if (first < text.size() && text[first] == '-') return kStatusUnknownExceptionOccurred;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(begin, &end, 16);
  if (end == begin || errno == ERANGE || parsed > max || *end != '\0') {
    return kStatusUnknownExceptionOccurred;
  }
  value = parsed;
  return kStatusSuccess;
}

}  // namespace

NimboStatus ParseVersionOptions(int count, const char16_t* const* words, CommandOptions& options) {
  return internal::RunOptionLoop(count, words, options,
                                 "Error: Unknown option for version command: %s\n", nullptr);
}

NimboStatus ParseVerifyOptions(int count, const char16_t* const* words, CommandOptions& options) {
  return internal::RunOptionLoop(count, words, options,
                                 "Error: Unknown option for verify command: %s\n", nullptr);
}

NimboStatus ParseRunOptions(int count, const char16_t* const* words, CommandOptions& options) {
  return internal::RunOptionLoop(count, words, options,
                                 "Error: Unknown option for run command: %s\n", nullptr);
}

NimboStatus ParseInspectOptions(int count, const char16_t* const* words, CommandOptions& options) {
  return internal::RunOptionLoop(count, words, options,
                                 "Error: Unknown option for inspect command: %s\n", nullptr);
}

NimboStatus ParseTestOutputOptions(int count, const char16_t* const* words,
                                   CommandOptions& options) {
  return internal::RunOptionLoop(count, words, options,
                                 "Error: Unknown option for test output command: %s\n", nullptr);
}

namespace {

// "test output" and "send metadata": the sub-option word sets the id, the
// words after it may hold only the common options.
NimboStatus ParseSubOptionCommand(int count, const char16_t* const* words, CommandOptions& options,
                                  std::u16string_view sub_option, int32_t id, const char* missing,
                                  const char* unknown) {
  if (words == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (count <= 0) return Refuse(missing);
  if (!WordIs(words[0], sub_option)) {
    if (internal::IsHelpWord(words[0])) return internal::kHelpAsked;
    PrintError(unknown, internal::WordForMessage(words[0]).c_str());
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  options.command = id;
  if (count > 1) return ParseTestOutputOptions(count - 1, words + 1, options);
  return kStatusSuccess;
}

}  // namespace

NimboStatus ParseTestCommand(int count, const char16_t* const* words, CommandOptions& options) {
  return ParseSubOptionCommand(count, words, options, u"output", kCommandTestOutput,
                               "Error: test command requires a suboption\n",
                               "Error: Unknown option for test command: %s\n");
}

NimboStatus ParseSendCommand(int count, const char16_t* const* words, CommandOptions& options) {
  return ParseSubOptionCommand(count, words, options, u"metadata", kCommandSendMetadata,
                               "Error: send command requires a suboption\n",
                               "Error: Unknown option for send command: %s\n");
}

NimboStatus ParseStatusOptions(int count, const char16_t* const* words, CommandOptions& options) {
  return internal::RunOptionLoop(
      count, words, options, "Error: Unknown option for status command: %s\n", &StatusOwnOptions);
}

NimboStatus ParseActionsOptions(int count, const char16_t* const* words, CommandOptions& options) {
  return internal::RunOptionLoop(
      count, words, options, "Error: Unknown option for actions command: %s\n", &ActionsOwnOptions);
}

NimboStatus ParseTopOptions(int count, const char16_t* const* words, CommandOptions& options) {
  return internal::RunOptionLoop(count, words, options,
                                 "Error: Unknown option for top command: %s\n", &TopOwnOptions);
}

NimboStatus ParseDiagnosticsOptions(int count, const char16_t* const* words,
                                    CommandOptions& options) {
  return internal::RunOptionLoop(count, words, options,
                                 "Error: Unknown option for diagnostics command: %s\n",
                                 &DiagnosticsOwnOptions);
}

NimboStatus ParseMemoryDumpOptions(int count, const char16_t* const* words,
                                   CommandOptions& options) {
  // "kerneldump" shares the set and its messages.
  return internal::RunOptionLoop(
      count, words, options, "Error: Unknown option for memorydump command: %s\n", &DumpOwnOptions);
}

NimboStatus ParseWorkerOption(bool& handled, int& index, int count, const char16_t* const* words,
                              CommandOptions& options) {
  if (words == nullptr || index < 0 || index >= count) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  const char16_t* word = words[index];
  if (WordIs(word, u"--threadid")) {
    if (++index >= count) return Refuse("Error: Missing thread id\n");
    uint64_t value = 0;
    const NimboStatus status =
        ParseHexWord(words[index], std::numeric_limits<uint32_t>::max(), value);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
    options.workerThreadId = static_cast<uint32_t>(value);
    handled = true;
    return kStatusSuccess;
  }
  if (WordIs(word, u"--pointers")) {
    if (++index >= count) return Refuse("Error: Missing pointers\n");
    uint64_t value = 0;
    const NimboStatus status =
        ParseHexWord(words[index], std::numeric_limits<uint64_t>::max(), value);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
    options.workerExceptionPointers = value;
    options.workerPointersGiven = 1;
    handled = true;
    return kStatusSuccess;
  }
  return kStatusSuccess;
}

NimboStatus ParseMemoryDumpWorkerOptions(int count, const char16_t* const* words,
                                         CommandOptions& options) {
  if (words == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  for (int index = 0; index < count; ++index) {
    bool handled = false;
    NimboStatus status = ParseCommonOption(handled, index, count, words, options);
    if (status != kStatusSuccess) return status;
    // Offered at the current index, which after a common option rests on
    // its value word.
    status = ParseWorkerOption(handled, index, count, words, options);
    if (status != kStatusSuccess) return status;
    if (!handled) {
      if (internal::IsHelpWord(words[index])) return internal::kHelpAsked;
      PrintError("Error: Unknown option for memorydumpworker command: %s\n",
                 internal::WordForMessage(words[index]).c_str());
      TK_TRACE_CLEANUP(kStatusInvalidInput);
      return kStatusInvalidInput;
    }
  }
  return kStatusSuccess;
}

NimboStatus ParsePopupArguments(int count, const char16_t* const* words, CommandOptions& options) {
  // Its three words are values, whatever they hold; a help word first of
  // fewer than three asks for the usage.
  if (words != nullptr && count > 0 && count < 3 && internal::IsHelpWord(words[0])) {
    return internal::kHelpAsked;
  }
  if (words == nullptr || count < 3) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  for (size_t i = 0; i < options.popupTexts.size(); ++i) {
    options.popupTexts[i] =
        StringLib::Unicode(words[i] != nullptr ? WStringView(words[i]) : WStringView());
  }
  return kStatusSuccess;
}

}  // namespace Options
