// The pieces of the command-line parser behind Options::ParseCommandLine:
// the QA parameter tail, the common options (--log, -l, --log-level), the
// option set of every command, the preparation of the uninstall token, and
// the console output the parser writes.
//
// Every option set has the form of Options::OptionSetParser: it reads the
// words after its command word and returns 0, or prints one message on
// standard error (flushed) and returns the status of the first failing
// word, kStatusInvalidInput for every word it refuses. Option names and command words are
// compared without regard to letter case, except "-l"; values are used as
// typed, even when they begin with a hyphen. Reentrant: no state is kept.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"
#include "service/entry/command_options.h"

namespace Options {

// Cuts the words from the first "qa" on off the vector (argc becomes that
// word's index) and stores the "key=value" words after it as a JSON object
// of strings in qaParameters: words without "=" are dropped, a repeated key
// keeps its last value, and a "timeout" above 30 (seconds) becomes "30".
// Without a "qa" word nothing changes. 0; kStatusInvalidParameter without a vector;
// kStatusInvalidInput with "Error: Invalid qa parameters\n" when a word is no valid text or the
// object cannot be written (qaParameters then stays empty).
NimboStatus ExtractQaParameters(int& argc, const char16_t* const* argv, CommandOptions& options);

// Offers words[index] to the common options. A match consumes the value
// word (index is left on it), stores it, sets handled and returns 0; any
// other word clears handled and returns 0. kStatusInvalidInput with a message when the value
// is missing or not valid text; kStatusUnexpectedFailure when index is not below count.
NimboStatus ParseCommonOption(bool& handled, int& index, int count, const char16_t* const* words,
                              CommandOptions& options);

// Install, uninstall, stop and unprotect.
NimboStatus ParseInstallOptions(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseUninstallOptions(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseStopOptions(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseUnprotectOptions(int count, const char16_t* const* words, CommandOptions& options);

// The candidate list of a typed uninstall token: the text itself, then,
// when the text names an existing file, the tokens of that file (split at
// blanks, tabs, line ends and commas; a file holding non-ASCII text is
// ignored), then, when the text is base64 of plain ASCII, its decoded form,
// all joined with ",". Its findings go to standard error; it never fails
// and never prints or logs the token itself.
std::string PrepareUninstallToken(const std::string& typed);

// Commands without own options, and the sub-option commands.
NimboStatus ParseVersionOptions(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseVerifyOptions(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseRunOptions(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseInspectOptions(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseTestCommand(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseSendCommand(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseTestOutputOptions(int count, const char16_t* const* words,
                                   CommandOptions& options);

// Client, dump, worker and popup commands.
NimboStatus ParseStatusOptions(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseActionsOptions(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseTopOptions(int count, const char16_t* const* words, CommandOptions& options);
NimboStatus ParseDiagnosticsOptions(int count, const char16_t* const* words,
                                    CommandOptions& options);
NimboStatus ParseMemoryDumpOptions(int count, const char16_t* const* words,
                                   CommandOptions& options);
NimboStatus ParseMemoryDumpWorkerOptions(int count, const char16_t* const* words,
                                         CommandOptions& options);
// The worker's own options, in the form of ParseCommonOption; sets handled
// only on a match and never clears it. A value that is no hexadecimal
// number of the field's width: kStatusUnknownExceptionOccurred without a message.
NimboStatus ParseWorkerOption(bool& handled, int& index, int count, const char16_t* const* words,
                              CommandOptions& options);
// Copies the first three words into popupTexts, as typed; a help word first
// of fewer than three is kHelpAsked; kStatusInvalidParameter without a message for
// fewer than three. No common option is read.
NimboStatus ParsePopupArguments(int count, const char16_t* const* words, CommandOptions& options);

namespace internal {

// Word comparison of the parser: equal length and equal text ignoring the
// case of ASCII letters.
bool WordIs(const char16_t* word, std::u16string_view name);
// The word as UTF-8 for a message (invalid units replaced).
std::string WordForMessage(const char16_t* word);
// Formats with the system's formatter (Windows meaning of %S and %ws) and
// writes the text to standard error, then flushes.
void PrintError(const char* format, ...);
// The same for standard output.
void PrintOut(const char* format, ...);

// The command's own options in the loop: handles words[index] (a value
// option advances index to its value word) and returns 0 or the failure, or
// returns kOwnNoMatch for a word that is none of its options.
inline constexpr NimboStatus kOwnNoMatch = static_cast<NimboStatus>(1);
// What an option set returns when a help word ("--help", "-h", "/?") stands
// where it would read an option name: the parser then gives the command's
// usage. A help word read as an option's value is that value.
inline constexpr NimboStatus kHelpAsked = static_cast<NimboStatus>(2);
bool IsHelpWord(const char16_t* word);
using OwnOptions = NimboStatus (*)(int& index, int count, const char16_t* const* words,
                                   CommandOptions& options);

// The loop every option set but the worker's and the popup's follows: kStatusInvalidParameter
// without a vector; each word is offered to the common options, then to
// `own` (null for none); a help word there ends the loop with kHelpAsked; a
// word nobody takes prints `unknown_format` with the word and ends the loop
// with kStatusInvalidInput.
NimboStatus RunOptionLoop(int count, const char16_t* const* words, CommandOptions& options,
                          const char* unknown_format, OwnOptions own);

}  // namespace internal
}  // namespace Options
