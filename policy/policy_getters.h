// PolicyMetadata: the typed getters through which every section reader reads
// one dotted key of the policy document, with strict mode, and the duration
// parser of the policy's duration texts.
//
// A getter reads the key with the dotted-path read of its type straight into
// the caller's variable: on success 0 and a debug line "field (%s) found in
// config"; on any failure (absent key, a value of another kind or out of
// range, a malformed path) the variable keeps what the caller put there and
// the getter returns kStatusInvalidConfiguration, after "field (%s) not found in config" and the
// strict-mode check when the miss is reported. So callers set the default
// first and let a successful read overwrite it.
//
// Key roots of the prefixed getters (no fallback between roots):
//   Windows     "inputs[0].policy.windows." + key
//   Global      "global.windows" (empty key) or "global.windows." + key
//   Diagnostic  "diagnostic.windows." + key
// Base getters take the full key.
//
// Strict mode ("inputs[0].policy.strict", compared ignoring ASCII case, read
// again at every miss): "advanced" records every reported miss as a warning
// of load_config in the policy response; "normal" records it unless the key
// begins with one of the exempt prefixes (byte compare) under the Windows,
// mac or linux "advanced." keys, "diagnostic." or "actions."; "false" and
// "off" and an absent key record nothing; any other text logs a notice.
//
// Called by the section readers on the thread that parses the policy.
// Thread-safety: stateless; the documents passed in belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"

namespace PolicyMetadata {

// The key roots.
inline constexpr std::string_view kWindowsRoot = "inputs[0].policy.windows.";
inline constexpr std::string_view kGlobalRoot = "global.windows";
inline constexpr std::string_view kDiagnosticRoot = "diagnostic.windows.";
// The strict-mode key.
inline constexpr std::string_view kStrictModeKey = "inputs[0].policy.strict";

// The full keys the prefixed getters read.
std::string WindowsKey(std::string_view key);
std::string GlobalKey(std::string_view key);
std::string DiagnosticKey(std::string_view key);

// ---- Base getters (full key) ------------------------------------------
// 0, or kStatusInvalidConfiguration with `out` unchanged.

NimboStatus GetBool(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                    const std::string& key, bool& out, bool report_missing = true);
NimboStatus GetU8(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                  const std::string& key, uint8_t& out);
NimboStatus GetU16(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, uint16_t& out);
NimboStatus GetU32(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, uint32_t& out);
NimboStatus GetU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, uint64_t& out);
NimboStatus GetS16(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, int16_t& out);
NimboStatus GetS64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, int64_t& out);
// Numbers and booleans are read as their text ("5", "true").
NimboStatus GetString(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                      const std::string& key, std::string& out, bool report_missing = true);
// The string as a UTF-8 Unicode text.
NimboStatus GetText(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                    const std::string& key, StringLib::Unicode& out, bool report_missing = true);
// out shares the nested map (writes through it change the document).
NimboStatus GetMap(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& key, Quorvel::QuorvelMap& out, bool report_missing = true);

// ---- Windows policy ("inputs[0].policy.windows." + key) ----------------

NimboStatus GetWindowsBool(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                           const std::string& key, bool& out, bool report_missing = true);
NimboStatus GetWindowsU32(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                          const std::string& key, uint32_t& out);
NimboStatus GetWindowsS64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                          const std::string& key, int64_t& out);
NimboStatus GetWindowsU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                          const std::string& key, uint64_t& out);
NimboStatus GetWindowsString(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             const std::string& key, std::string& out, bool report_missing = true);
NimboStatus GetWindowsText(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                           const std::string& key, StringLib::Unicode& out);
NimboStatus GetWindowsMap(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                          const std::string& key, Quorvel::QuorvelMap& out,
                          bool report_missing = true);

// ---- Global configuration ("global.windows" [+ "." + key]) --------------

NimboStatus GetGlobalBool(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                          const std::string& key, bool& out, bool report_missing = true);
NimboStatus GetGlobalU8(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                        const std::string& key, uint8_t& out);
NimboStatus GetGlobalU16(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                         const std::string& key, uint16_t& out);
NimboStatus GetGlobalU32(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                         const std::string& key, uint32_t& out);
NimboStatus GetGlobalU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                         const std::string& key, uint64_t& out);
NimboStatus GetGlobalString(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                            const std::string& key, std::string& out);
// An empty key reads the whole map at "global.windows".
NimboStatus GetGlobalMap(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                         const std::string& key, Quorvel::QuorvelMap& out);

// ---- Diagnostic configuration ("diagnostic.windows." + key) ------------

NimboStatus GetDiagnosticBool(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                              const std::string& key, bool& out);
NimboStatus GetDiagnosticU8(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                            const std::string& key, uint8_t& out);
NimboStatus GetDiagnosticU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             const std::string& key, uint64_t& out);
NimboStatus GetDiagnosticString(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                                const std::string& key, std::string& out,
                                bool report_missing = true);
NimboStatus GetDiagnosticMap(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             const std::string& key, Quorvel::QuorvelMap& out);

// ---- Strict mode and durations -----------------------------------------

// Records the miss of `key` (the full key) as a load_config warning
// "Strict mode failure, missing <key>" when the policy's strict mode asks
// for it. Readers that read a key with an inlined path read call it
// themselves.
void CheckStrictMode(const Quorvel::QuorvelMap& policy, const std::string& key,
                     Quorvel::QuorvelMap& response);

// ---- Keys read and keys left unread ---------------------------------------

// While one lives on a thread, every key a getter of that thread is asked
// for (found or not) is noted in it, and so is a key a reader reads with a
// path of its own (Note). The apply of a policy holds one across its parse,
// its readers and its callbacks, and then names the policy's keys nobody
// read (UnreadWindowsKeys). Nested ones: the innermost notes. Confined to
// its thread.
class KeyReads {
 public:
  KeyReads();
  ~KeyReads();
  KeyReads(const KeyReads&) = delete;
  KeyReads& operator=(const KeyReads&) = delete;
  // The one of this thread, or null.
  static KeyReads* Current();
  // Notes `key` (a full dotted key) in the one of this thread, if any.
  static void Note(std::string_view key);
  const std::set<std::string>& keys() const { return keys_; }

 private:
  std::set<std::string> keys_;
  KeyReads* previous_;
};

// The leaves under "inputs[0].policy.windows" of `policy` (a list counts as
// one leaf) that no key of `read` names: not the leaf itself, not a map
// above it (a reader took it whole), not a key below it. Each as its key
// under the section ("behavior_protection.mdoe"), in key order.
std::vector<std::string> UnreadWindowsKeys(const Quorvel::QuorvelMap& policy,
                                           const std::set<std::string>& read);

// A setting whose text must be one of `allowed`: when `value` (the text
// read at the Windows key `key`, empty when absent) is none of them, a
// load_config warning names the key, the value and the texts it takes, and
// what the reader does instead ("Unknown value 'banana' of
// behavior_protection.mode (off, detect or prevent): taken as off"); a
// policy thus never applies a mistyped setting as a silent success.
void CheckWindowsChoice(Quorvel::QuorvelMap& response, std::string_view key,
                        const std::string& value, std::initializer_list<std::string_view> allowed,
                        std::string_view taken_as);

// Parses a duration text such as "10s", "1h30m", "1.5s", "-250ms", "0" or
// "inf" (units ns, us, ms, s, m, h) into milliseconds, truncated toward zero
// (infinite durations saturate to the int64 limits). 0, or kStatusInvalidParameter with `out`
// unchanged.
NimboStatus ParseDurationMs(const char* text, size_t length, int64_t& out);

}  // namespace PolicyMetadata
