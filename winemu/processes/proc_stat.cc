// The parser of a /proc stat line.
#include "winemu/processes/proc_stat.h"

#include <charconv>
#include <system_error>

namespace winemu {
namespace {

// The next blank-separated word of `text` from `*at` (empty at the end).
std::string_view NextWord(std::string_view text, size_t* at) {
  while (*at < text.size() && (text[*at] == ' ' || text[*at] == '\n')) ++*at;
  const size_t start = *at;
  while (*at < text.size() && text[*at] != ' ' && text[*at] != '\n') ++*at;
  return text.substr(start, *at - start);
}

// A whole word as a signed number.
bool ParseSigned(std::string_view word, int64_t* value) {
  const std::from_chars_result result =
      std::from_chars(word.data(), word.data() + word.size(), *value);
  return !word.empty() && result.ec == std::errc() && result.ptr == word.data() + word.size();
}

// A whole word as a number (a leading '-' kept as its two's complement).
bool ParseNumber(std::string_view word, uint64_t* value) {
  if (!word.empty() && word[0] == '-') {
    int64_t negative = 0;
    if (!ParseSigned(word, &negative)) return false;
    *value = static_cast<uint64_t>(negative);
    return true;
  }
  const std::from_chars_result result =
      std::from_chars(word.data(), word.data() + word.size(), *value);
  return !word.empty() && result.ec == std::errc() && result.ptr == word.data() + word.size();
}

constexpr int kLastField = 23;
constexpr int kExitSignalField = 38;

}  // namespace

bool ParseProcStat(std::string_view line, ProcStat* stat) {
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  size_t at = 0;
  int64_t pid = 0;
  if (!ParseSigned(NextWord(line.substr(0, open), &at), &pid)) return false;
  stat->pid = static_cast<int>(pid);
  stat->comm.assign(line.substr(open + 1, close - open - 1));
  at = close + 1;
  const std::string_view state = NextWord(line, &at);
  if (state.size() != 1) return false;
  stat->state = state[0];
  for (int field = 4; field <= kLastField; ++field) {
    uint64_t value = 0;
    if (!ParseNumber(NextWord(line, &at), &value)) return false;
    switch (field) {
      case 4:
        stat->ppid = static_cast<uint32_t>(value);
        break;
      case 14:
        stat->utime_ticks = value;
        break;
      case 15:
        stat->stime_ticks = value;
        break;
      case 18:
        stat->priority = static_cast<int64_t>(value);
        break;
      case 20:
        stat->num_threads = value;
        break;
      case 22:
        stat->start_time_ticks = value;
        break;
      case 23:
        stat->vsize = value;
        break;
      default:
        break;
    }
  }
  // A thread made with CLONE_THREAD signals nobody at its end: its exit
  // signal reads -1, that of a process (a thread group's leader) never.
  std::string_view word;
  for (int field = kLastField + 1; field <= kExitSignalField; ++field) {
    word = NextWord(line, &at);
    if (word.empty()) break;
  }
  int64_t signal = 0;
  stat->exit_signal_known = !word.empty() && ParseSigned(word, &signal);
  stat->exit_signal = stat->exit_signal_known ? static_cast<int>(signal) : 0;
  return true;
}

}  // namespace winemu
