/*
 * Reads typed values out of a policy document by dotted key, and reports on keys that were missed,
 * left unread or given unknown values. The prefixed getters build a full key and hand it to a base
 * getter, which notes the key, reads it, and on a reported miss asks the strict-mode check whether
 * the response gets a warning. Noted keys land in a per-thread set that exists while a KeyReads
 * object lives; comparing that set with the document later yields the settings that went unread.
 * The duration parser at the end stands apart and touches neither the document nor the response.
 */
#include "policy/policy_getters.h"

#include <cmath>
#include <limits>

#include "core/logging/logging.h"
#include "document/utf/unicode.h"
#include "policy/apply/policy_response.h"

namespace PolicyMetadata {
namespace {

// Keys of these prefixes are exempt from strict mode "normal".
constexpr std::string_view kNormalModeExemptPrefixes[] = {
    "inputs[0].policy.windows.advanced.",
    "inputs[0].policy.mac.advanced.",
    "inputs[0].policy.linux.advanced.",
    "diagnostic.",
    "actions.",
};

// Folds A to Z by hand, so the result doesn't depend on the locale; bytes above 127 must match
// exactly. Working on unsigned char keeps such bytes from turning negative in the range tests.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Head of this thread's chain of live KeyReads objects, linked through previous_; null when none
// is alive, and then noting a key does nothing.
thread_local KeyReads* t_key_reads = nullptr;

// The shared body of every base getter: `read` fills a temporary, which
// reaches the caller's variable only on success.
template <typename T, typename Read>
NimboStatus ReadKey(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                    const std::string& key, T& out, bool report_missing, Read read) {
  // Noted before the read, so a key that is absent or of the wrong kind still counts as known to a
  // reader and isn't listed later as unread.
  KeyReads::Note(key);
  // Value-initialized, and separate from `out`, so a read that fails halfway can't disturb the
  // default the caller placed there.
  T value{};
  if (read(policy, key, value) == kStatusSuccess) {
    out = std::move(value);
    TK_LOG(kLogDebug, "field (%s) found in config", key.c_str());
    return kStatusSuccess;
  }
  if (report_missing) {
    TK_LOG(kLogDebug, "field (%s) not found in config", key.c_str());
    // Gets the full key, since the exempt prefixes are matched from the document root. An
    // unreported miss skips both the log line and this check, yet returns the same status.
    CheckStrictMode(policy, key, response);
  }
  TK_TRACE_CLEANUP(kStatusInvalidConfiguration);
  return kStatusInvalidConfiguration;
}

// Passes the status through unchanged and sets the trace only on failure, which lets each prefixed
// getter stay a single expression.
NimboStatus Traced(NimboStatus status) {
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
  }
  return status;
}

}  // namespace

std::string WindowsKey(std::string_view key) {
  std::string full(kWindowsRoot);
  full.append(key);
  return full;
}

// kGlobalRoot ends without a dot, unlike the other two roots, so the dot is added here and only
// for a non-empty key. An empty key thus names the map itself, "global.windows", and not a path
// with a trailing dot.
std::string GlobalKey(std::string_view key) {
  std::string full(kGlobalRoot);
  if (!key.empty()) {
    full.push_back('.');
    full.append(key);
  }
  return full;
}

std::string DiagnosticKey(std::string_view key) {
  std::string full(kDiagnosticRoot);
  full.append(key);
  return full;
}

// ---- Base getters -------------------------------------------------------

NimboStatus GetBool(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                    const std::string& key, bool& out, bool report_missing) {
  return ReadKey(policy, response, key, out, report_missing,
                 [](const Quorvel::QuorvelMap& map, const std::string& path, bool& value) {
                   return map.GetBoolByPath(path, value);
                 });
}

NimboStatus GetU8(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                  const std::string& key, uint8_t& out) {
  // Reporting is fixed to true here and in the other integer getters, so each of their failed
  // reads is logged and checked against strict mode.
  return ReadKey(policy, response, key, out, true,
                 [](const Quorvel::QuorvelMap& map, const std::string& path, uint8_t& value) {
                   return map.GetU8ByPath(path, value);
                 });
}

NimboStatus GetU16(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, uint16_t& out) {
  return ReadKey(policy, response, key, out, true,
                 [](const Quorvel::QuorvelMap& map, const std::string& path, uint16_t& value) {
                   return map.GetU16ByPath(path, value);
                 });
}

NimboStatus GetU32(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, uint32_t& out) {
  return ReadKey(policy, response, key, out, true,
                 [](const Quorvel::QuorvelMap& map, const std::string& path, uint32_t& value) {
                   return map.GetU32ByPath(path, value);
                 });
}

NimboStatus GetU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, uint64_t& out) {
  return ReadKey(policy, response, key, out, true,
                 [](const Quorvel::QuorvelMap& map, const std::string& path, uint64_t& value) {
                   return map.GetU64ByPath(path, value);
                 });
}

NimboStatus GetS16(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, int16_t& out) {
  return ReadKey(policy, response, key, out, true,
                 [](const Quorvel::QuorvelMap& map, const std::string& path, int16_t& value) {
                   return map.GetS16ByPath(path, value);
                 });
}

NimboStatus GetS64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, int64_t& out) {
  return ReadKey(policy, response, key, out, true,
                 [](const Quorvel::QuorvelMap& map, const std::string& path, int64_t& value) {
                   return map.GetS64ByPath(path, value);
                 });
}

NimboStatus GetString(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                      const std::string& key, std::string& out, bool report_missing) {
  return ReadKey(policy, response, key, out, report_missing,
                 [](const Quorvel::QuorvelMap& map, const std::string& path, std::string& value) {
                   return map.GetStringByPath(path, value);
                 });
}

NimboStatus GetText(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                    const std::string& key, StringLib::Unicode& out, bool report_missing) {
  std::string text;
  // GetString does the noting, logging and strict-mode work; repeating any of it here would report
  // one miss twice.
  NimboStatus status = GetString(policy, response, key, text, report_missing);
  if (status == kStatusSuccess) {
    // Converted only after success, so the caller's default text survives a miss.
    out = StringLib::Unicode(std::string_view(text));
  }
  return status;
}

NimboStatus GetMap(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, Quorvel::QuorvelMap& out, bool report_missing) {
  // Follows the same steps as ReadKey, but hands the result over with ShareFrom where ReadKey
  // move-assigns.
  KeyReads::Note(key);
  Quorvel::QuorvelMap found;
  if (policy.GetMapByPath(key, found) == kStatusSuccess) {
    // `out` is touched only once the map was found; until then `found` takes the result.
    out.ShareFrom(found);
    TK_LOG(kLogDebug, "field (%s) found in config", key.c_str());
    return kStatusSuccess;
  }
  if (report_missing) {
    TK_LOG(kLogDebug, "field (%s) not found in config", key.c_str());
    CheckStrictMode(policy, key, response);
  }
  TK_TRACE_CLEANUP(kStatusInvalidConfiguration);
  return kStatusInvalidConfiguration;
}

// ---- Windows policy -----------------------------------------------------

NimboStatus GetWindowsBool(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                           const std::string& key, bool& out, bool report_missing) {
  // The prefix goes on before the base getter runs, so the log, the noted key and the strict-mode
  // warning all carry the full dotted key, not the short one the caller passed.
  return Traced(GetBool(policy, response, WindowsKey(key), out, report_missing));
}

NimboStatus GetWindowsU32(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                          const std::string& key, uint32_t& out) {
  return Traced(GetU32(policy, response, WindowsKey(key), out));
}

NimboStatus GetWindowsS64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                          const std::string& key, int64_t& out) {
  return Traced(GetS64(policy, response, WindowsKey(key), out));
}

NimboStatus GetWindowsU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                          const std::string& key, uint64_t& out) {
  return Traced(GetU64(policy, response, WindowsKey(key), out));
}

NimboStatus GetWindowsString(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             const std::string& key, std::string& out, bool report_missing) {
  return Traced(GetString(policy, response, WindowsKey(key), out, report_missing));
}

NimboStatus GetWindowsText(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                           const std::string& key, StringLib::Unicode& out) {
  return Traced(GetText(policy, response, WindowsKey(key), out, true));
}

NimboStatus GetWindowsMap(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                          const std::string& key, Quorvel::QuorvelMap& out, bool report_missing) {
  return Traced(GetMap(policy, response, WindowsKey(key), out, report_missing));
}

// ---- Global configuration -----------------------------------------------

NimboStatus GetGlobalBool(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                          const std::string& key, bool& out, bool report_missing) {
  return Traced(GetBool(policy, response, GlobalKey(key), out, report_missing));
}

NimboStatus GetGlobalU8(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                        const std::string& key, uint8_t& out) {
  return Traced(GetU8(policy, response, GlobalKey(key), out));
}

NimboStatus GetGlobalU16(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                         const std::string& key, uint16_t& out) {
  return Traced(GetU16(policy, response, GlobalKey(key), out));
}

NimboStatus GetGlobalU32(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                         const std::string& key, uint32_t& out) {
  return Traced(GetU32(policy, response, GlobalKey(key), out));
}

NimboStatus GetGlobalU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                         const std::string& key, uint64_t& out) {
  return Traced(GetU64(policy, response, GlobalKey(key), out));
}

NimboStatus GetGlobalString(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                            const std::string& key, std::string& out) {
  return Traced(GetString(policy, response, GlobalKey(key), out, true));
}

NimboStatus GetGlobalMap(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                         const std::string& key, Quorvel::QuorvelMap& out) {
  return Traced(GetMap(policy, response, GlobalKey(key), out, true));
}

// ---- Diagnostic configuration -------------------------------------------

NimboStatus GetDiagnosticBool(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                              const std::string& key, bool& out) {
  // Diagnostic keys begin with "diagnostic.", one of the exempt prefixes, so a miss here leads to
  // a warning under strict mode "advanced" but not under "normal".
  return Traced(GetBool(policy, response, DiagnosticKey(key), out, true));
}

NimboStatus GetDiagnosticU8(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                            const std::string& key, uint8_t& out) {
  return Traced(GetU8(policy, response, DiagnosticKey(key), out));
}

NimboStatus GetDiagnosticU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             const std::string& key, uint64_t& out) {
  return Traced(GetU64(policy, response, DiagnosticKey(key), out));
}

NimboStatus GetDiagnosticString(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                                const std::string& key, std::string& out, bool report_missing) {
  return Traced(GetString(policy, response, DiagnosticKey(key), out, report_missing));
}

NimboStatus GetDiagnosticMap(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             const std::string& key, Quorvel::QuorvelMap& out) {
  return Traced(GetMap(policy, response, DiagnosticKey(key), out, true));
}

// ---- Strict mode ----------------------------------------------------------

void CheckStrictMode(const Quorvel::QuorvelMap& policy, const std::string& key,
                     Quorvel::QuorvelMap& response) {
  std::string mode;
  // Reads the document directly and not through GetString. A reported miss in GetString calls this
  // function, so with the strict key absent the two would call each other without end. It also
  // keeps the strict key out of the noted keys.
  if (policy.GetStringByPath(kStrictModeKey, mode) != kStatusSuccess) {
    return;
  }
  bool record = false;
  if (EqualsIgnoringAsciiCase(mode, "advanced")) {
    record = true;
  } else if (EqualsIgnoringAsciiCase(mode, "normal")) {
    record = true;
    // Under "normal" the miss is recorded unless a prefix matches. For example,
    // "inputs[0].policy.windows.advanced.x" is skipped, while "inputs[0].policy.windows.x" and
    // "global.windows.x" are recorded.
    for (std::string_view prefix : kNormalModeExemptPrefixes) {
      if (std::string_view(key).starts_with(prefix)) {
        record = false;
        break;
      }
    }
  } else if (EqualsIgnoringAsciiCase(mode, "false") || EqualsIgnoringAsciiCase(mode, "off")) {
    return;
  } else {
    TK_LOG(kLogNotice, "Unknown strict mode (%s), ignoring", mode.c_str());
    return;
  }
  if (record) {
    Response::SetActionResult(response, Response::kLoadConfig,
                              "Strict mode failure, missing " + key, Response::kActionWarning);
  }
}

// Saves the current head before replacing it, so an outer object resumes noting once this one is
// gone.
KeyReads::KeyReads() : previous_(t_key_reads) { t_key_reads = this; }

// Restores the head saved at construction, so nested objects must be destroyed in reverse order of
// creation, as scoped locals are. Otherwise the thread could be left pointing at a dead object.
KeyReads::~KeyReads() { t_key_reads = previous_; }

KeyReads* KeyReads::Current() { return t_key_reads; }

void KeyReads::Note(std::string_view key) {
  // The keys form a set, so reading one key many times leaves a single entry. Only the innermost
  // object receives it; outer ones don't see keys read while an inner one lives.
  if (t_key_reads != nullptr) t_key_reads->keys_.emplace(key);
}

namespace {

// Adds to `out` the leaves of `map` (at `path`) that `read` does not name.
void CollectUnread(const Quorvel::QuorvelMap& map, const std::string& path,
                   const std::set<std::string>& read, std::vector<std::string>& out) {
  // Also applies to the starting path: if a reader took the whole Windows map, nothing below it is
  // reported.
  if (read.count(path) != 0) return;  // taken whole
  std::vector<std::string> keys;
  if (map.GetKeys(keys) != kStatusSuccess) return;
  for (const std::string& key : keys) {
    const std::string full = path + "." + key;
    Quorvel::QuorvelMap inner;
    int32_t kind = 0;
    // The kind is tested first, so lists and scalars fall through to the leaf handling. A nested
    // map is only descended into and never reported itself, so an empty one adds nothing.
    if (map.HasKey(key, &kind) && kind == static_cast<int32_t>(Quorvel::ValueType::Map) &&
        map.GetMap(key, inner) == kStatusSuccess) {
      CollectUnread(inner, full, read, out);
      continue;
    }
    // The leaf itself, or a key below it (a reader that expected a map).
    const auto below = read.lower_bound(full);
    if (below != read.end() && (*below == full || below->rfind(full + ".", 0) == 0)) continue;
    out.push_back(full);
  }
}

}  // namespace

std::vector<std::string> UnreadWindowsKeys(const Quorvel::QuorvelMap& policy,
                                           const std::set<std::string>& read) {
  std::vector<std::string> unread;
  // Drops the trailing dot of kWindowsRoot, because the map is looked up by its own path and
  // CollectUnread adds a dot before each key.
  const std::string root(kWindowsRoot.substr(0, kWindowsRoot.size() - 1));
  Quorvel::QuorvelMap windows;
  // Without a Windows section there is nothing to compare, so the result is empty, not an error.
  if (policy.GetMapByPath(root, windows) != kStatusSuccess) return unread;
  CollectUnread(windows, root, read, unread);
  // Uses the root's full length, dot included, so "inputs[0].policy.windows.a.b" becomes "a.b".
  for (std::string& key : unread) key.erase(0, kWindowsRoot.size());
  return unread;
}

void CheckWindowsChoice(Quorvel::QuorvelMap& response, std::string_view key,
                        const std::string& value, std::initializer_list<std::string_view> allowed,
                        std::string_view taken_as) {
  // An absent or empty setting isn't a mistyped one and draws no warning.
  if (value.empty()) return;
  std::string choices;
  size_t index = 0;
  for (std::string_view choice : allowed) {
    // Exact, case-sensitive comparison, unlike strict mode: with "off" allowed, "Off" draws a
    // warning. A match leaves at once and the partly built list of choices is dropped.
    if (value == choice) return;
    // Picks the separator by position: with three choices, index 1 gets ", " and index 2 gets " or
    // ", giving "off, detect or prevent". With two choices the only separator is " or ".
    if (index != 0) choices += index + 1 == allowed.size() ? " or " : ", ";
    choices += choice;
    ++index;
  }
  const std::string text = "Unknown value '" + value + "' of " + std::string(key) + " (" + choices +
                           "): taken as " + std::string(taken_as);
  // The text contains a value from the policy, so it is passed as an argument; used as the format
  // itself, a percent sign in it would be interpreted.
  TK_LOG(kLogWarning, "%s", text.c_str());
  Response::AddActionWarning(response, Response::kLoadConfig, text);
}

// ---- Durations ------------------------------------------------------------

namespace {

using Nanos = __int128;
// Far beyond the int64 range, yet with room to spare in 128 bits. One term is at most about 2^63
// times the nanoseconds of an hour, below 2^105, so adding it to a clamped total can't overflow.
constexpr Nanos kNanosClamp = static_cast<Nanos>(1) << 120;

// One number of a duration text: integer digits, optionally a fraction.
// Returns false when no digit was found or the integer part overflows.
bool ConsumeNumber(std::string_view& text, int64_t& int_part, int64_t& frac_part,
                   int64_t& frac_scale) {
  int_part = 0;
  frac_part = 0;
  frac_scale = 1;
  size_t at = 0;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const int digit = text[at] - '0';
    // Tests before multiplying, since signed overflow is undefined. With 922337203685477580 read
    // so far, a 7 just reaches the int64 maximum, while an 8 is refused.
    if (int_part > (kMax - digit) / 10) {
      return false;
    }
    int_part = int_part * 10 + digit;
    ++at;
  }
  const bool int_empty = at == 0;
  // No fraction follows, so `text` is advanced to the unit and at least one integer digit is
  // required.
  if (at == text.size() || text[at] != '.') {
    text.remove_prefix(at);
    return !int_empty;
  }
  ++at;  // the '.'
  const size_t frac_start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // Digits beyond eighteen add nothing a nanosecond count could show.
    if (frac_scale <= 100000000000000000LL) {
      // Value and scale grow together, so the fraction is frac_part / frac_scale: ".25" gives 25
      // and 100. Both stay within int64 because the scale stops at 10^18.
      frac_part = frac_part * 10 + (text[at] - '0');
      frac_scale *= 10;
    }
    // Advances even past digits that were ignored; otherwise they would be left in front of the
    // unit and the parse would fail.
    ++at;
  }
  const bool frac_empty = at == frac_start;
  text.remove_prefix(at);
  // One side of the dot may be empty: "1." and ".5" are accepted, a lone "." is not.
  return !int_empty || !frac_empty;
}

// One unit, in nanoseconds.
bool ConsumeUnit(std::string_view& text, int64_t& unit_ns) {
  struct UnitName {
    std::string_view name;
    int64_t nanos;
  };
  // "ms" must be tried before "m".
  static constexpr UnitName kUnits[] = {
      {"ns", 1},         {"us", 1000},         {"ms", 1000000},
      {"s", 1000000000}, {"m", 60000000000LL}, {"h", 3600000000000LL},
  };
  for (const UnitName& unit : kUnits) {
    if (text.starts_with(unit.name)) {
      // Consumes only the matched name, leaving the next number at the front: after the "h" of
      // "1h30m", `text` is "30m". With no match, `text` stays as it was.
      text.remove_prefix(unit.name.size());
      unit_ns = unit.nanos;
      return true;
    }
  }
  return false;
}

}  // namespace

NimboStatus ParseDurationMs(const char* text, size_t length, int64_t& out) {
  if (text == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  // Bounded by `length`, so the text needs no terminating zero.
  std::string_view rest(text, length);
  // One leading sign covers the whole text: "-1h30m" is minus ninety minutes. A sign further in,
  // as in "1h-30m", is refused because a number must start with a digit or a dot.
  int sign = 1;
  if (rest.starts_with('-')) {
    sign = -1;
    rest.remove_prefix(1);
  } else if (rest.starts_with('+')) {
    rest.remove_prefix(1);
  }
  constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();
  Nanos total = 0;
  // Tested after the sign is removed, so a lone "-" or "+" is rejected too. The loop below
  // wouldn't run for it and would otherwise yield zero.
  if (rest.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  // Only a bare "0", signed or not, may go without a unit; "5" and "00" fail in the loop for lack
  // of one.
  if (rest == "0") {
    total = 0;
  } else if (rest == "inf") {
    total = sign > 0 ? static_cast<Nanos>(kMaxNs) : static_cast<Nanos>(kMinNs);
  } else {
    while (!rest.empty()) {
      int64_t int_part = 0;
      int64_t frac_part = 0;
      int64_t frac_scale = 1;
      int64_t unit_ns = 0;
      // The number must be consumed before the unit, since both advance `rest`. A failure in a
      // later part rejects the whole text, as in "10s5", and `out` hasn't been written yet.
      if (!ConsumeNumber(rest, int_part, frac_part, frac_scale) || !ConsumeUnit(rest, unit_ns)) {
        TK_TRACE_CLEANUP(kStatusInvalidParameter);
        return kStatusInvalidParameter;
      }
      total += sign * (static_cast<Nanos>(int_part) * unit_ns);
      // Multiplies before dividing, to keep the fraction. For "1.5s", the line above adds
      // 1000000000 and this one adds 5 * 1000000000 / 10 = 500000000, which ends as 1500 ms.
      total += sign * (static_cast<Nanos>(frac_part) * unit_ns / frac_scale);
      // Saturates long before the wide count could overflow.
      if (total > kNanosClamp) total = kNanosClamp;
      if (total < -kNanosClamp) total = -kNanosClamp;
    }
  }
  // Must come before the narrowing cast below, which would otherwise cut a larger total down to
  // unrelated low bits.
  if (total > kMaxNs) total = kMaxNs;
  if (total < kMinNs) total = kMinNs;
  // The limits apply to nanoseconds, before this division, so "inf" comes out as 9223372036854 ms
  // and not as the largest int64. Integer division drops the remainder: "-1500us" becomes -1.
  out = static_cast<int64_t>(total) / 1000000;
  return kStatusSuccess;
}

}  // namespace PolicyMetadata
