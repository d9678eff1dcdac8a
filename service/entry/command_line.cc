// The command-line parser: the command word, the QA parameter tail, the
// common options and the loop that every option set follows.
#include "service/entry/command_line.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/logging/logging.h"
#include "document/text/number_parsing.h"
#include "document/text/text_conversion.h"
#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/format.h"

namespace Options {
namespace internal {

bool WordIs(const char16_t* word, std::u16string_view name) {
  if (word == nullptr) return false;
  const StringLib::Unicode left{WStringView(word)};
  const StringLib::Unicode right{WStringView(name)};
  return left.Compare(right, StringLib::Unicode::kCompareCaseInsensitive) == 0;
}

std::string WordForMessage(const char16_t* word) {
  if (word == nullptr) return std::string();
  const StringLib::Unicode text{WStringView(word)};
  return std::string(text.GetUtf8(StringLib::Unicode::kConvertLenient));
}

namespace {
void WriteFormatted(std::FILE* stream, const char* format, va_list args) {
  const std::string text = winemu::FormatV(format, args);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
}  // namespace

void PrintError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(stderr, format, args);
  va_end(args);
}

void PrintOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(stdout, format, args);
  va_end(args);
}

NimboStatus RunOptionLoop(int count, const char16_t* const* words, CommandOptions& options,
                          const char* unknown_format, OwnOptions own) {
  if (words == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  for (int index = 0; index < count; ++index) {
    bool handled = false;
    NimboStatus status = ParseCommonOption(handled, index, count, words, options);
    if (status != kStatusSuccess) return status;
    if (handled) continue;
    if (IsHelpWord(words[index])) return kHelpAsked;
    status = own != nullptr ? own(index, count, words, options) : kOwnNoMatch;
    if (status == kOwnNoMatch) {
      PrintError(unknown_format, WordForMessage(words[index]).c_str());
      TK_TRACE_CLEANUP(kStatusInvalidInput);
      return kStatusInvalidInput;
    }
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

bool IsHelpWord(const char16_t* word) {
  return WordIs(word, u"/?") || WordIs(word, u"--help") || WordIs(word, u"-h");
}

}  // namespace internal

using internal::IsHelpWord;
using internal::PrintError;
using internal::WordIs;

namespace {

constexpr uint32_t kQaTimeoutCapSeconds = 30;

NimboStatus InvalidInput(const char* message) {
  PrintError("%s", message);
  TK_TRACE_CLEANUP(kStatusInvalidInput);
  return kStatusInvalidInput;
}

}  // namespace

NimboStatus ExtractQaParameters(int& argc, const char16_t* const* argv, CommandOptions& options) {
  if (argv == nullptr) {
    TK_TRACE_SET(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  int qa_index = -1;
  for (int index = 0; index < argc; ++index) {
    if (WordIs(argv[index], u"qa")) {
      qa_index = index;
      break;
    }
  }
  if (qa_index < 0) return kStatusSuccess;
  const int word_count = argc;
  argc = qa_index;

  Quorvel::QuorvelMap parameters;
  for (int index = qa_index + 1; index < word_count; ++index) {
    std::string word;
    if (argv[index] == nullptr ||
        StringLib::WideToUtf8(WStringView(argv[index]), word) != kStatusSuccess) {
      return InvalidInput("Error: Invalid qa parameters\n");
    }
    const size_t equals = word.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = word.substr(0, equals);
    std::string value = word.substr(equals + 1);
    uint32_t seconds = 0;
    // Compared in seconds, so a huge value cannot wrap below the cap.
    if (key == "timeout" &&
        String::ParseU32(value.data(), value.size(), &seconds) == kStatusSuccess &&
        seconds > kQaTimeoutCapSeconds) {
      value = winemu::Format("%u", kQaTimeoutCapSeconds);
    }
    if (parameters.SetString(key, value) != kStatusSuccess) {
      return InvalidInput("Error: Invalid qa parameters\n");
    }
  }
  std::string json;
  if (parameters.ToJson(json) != kStatusSuccess) {
    return InvalidInput("Error: Invalid qa parameters\n");
  }
  options.qaParameters = std::move(json);
  return kStatusSuccess;
}

NimboStatus ParseCommonOption(bool& handled, int& index, int count, const char16_t* const* words,
                              CommandOptions& options) {
  if (words == nullptr || index < 0 || index >= count) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  handled = false;
  const char16_t* word = words[index];
  // The short form is compared exactly: "-L" is no log option.
  if (WordIs(word, u"--log") || (word != nullptr && WStringView(word) == u"-l")) {
    if (++index >= count) return InvalidInput("Error: Missing log destination\n");
    options.logDestination = words[index] != nullptr ? WString(words[index]) : WString();
    handled = true;
    return kStatusSuccess;
  }
  if (WordIs(word, u"--log-level")) {
    if (++index >= count) return InvalidInput("Error: Missing log level\n");
    std::string level;
    if (words[index] == nullptr ||
        StringLib::WideToUtf8(WStringView(words[index]), level) != kStatusSuccess) {
      return InvalidInput("Error: Invalid log level\n");
    }
    options.logLevel = std::move(level);
    handled = true;
    return kStatusSuccess;
  }
  return kStatusSuccess;
}

NimboStatus ParseCommandLine(int argc, const char16_t* const* argv, CommandOptions& options) {
  if (argv == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (argc < 2) return InvalidInput("Error: Invalid command line\n");
  const char16_t* command_word = argv[1];

  NimboStatus status = ExtractQaParameters(argc, argv, options);
  if (status != kStatusSuccess) return status;

  // "--version" and "-V" are the version command, as other programs spell
  // it ("-V" exactly: "-v" is no version word).
  if (WordIs(command_word, u"--version") ||
      (command_word != nullptr && WStringView(command_word) == u"-V")) {
    command_word = u"version";
  }
  for (const CommandTableEntry& entry : CommandTable()) {
    if (!WordIs(command_word, entry.word)) continue;
    options.command = entry.id;
    status = entry.parse(argc - 2, argv + 2, options);
    // A help word where the command reads an option asks for the command's
    // usage; the words after it are not read.
    if (status == internal::kHelpAsked) {
      options.command = kCommandHelp;
      options.helpCommand = entry.word;
      return kStatusSuccess;
    }
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    return status;
  }
  if (IsHelpWord(command_word) || WordIs(command_word, u"help")) {
    options.command = kCommandHelp;
    return kStatusSuccess;
  }
  PrintError("Error: Unknown command: %s\n", internal::WordForMessage(command_word).c_str());
  TK_TRACE_CLEANUP(kStatusInvalidInput);
  return kStatusInvalidInput;
}

}  // namespace Options
