// The signature engine: the one process-wide holder of YARA rule sets
// compiled from signature artifacts, and the scans of buffers against them.
// A load selects the rules of each artifact for one scan context and this
// build's architecture, compiles them (the artifact's name is the YARA
// namespace, includes are refused) and publishes the set under its
// RuleSetId; a scan takes the rule-set map shared for its whole duration, so
// a publish or unload waits for running scans. Results of a scan come back
// highest severity first; with the result cache in use a buffer whose
// SHA-256 was already scanned with the same rule-set version is not scanned
// again (the file cache's hook slots, fileinfo/file/yara_results.h).
//
// Callers: malware file scoring (scan context "file"), the alerts feature's
// memory-scan rule sets, memory scanning and the rules engine.
// Thread-safety: every function may be called from any thread; the engine
// is created and destroyed by service start and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/buffer.h"
#include "fileinfo/yara/rule_match.h"
#include "winemu/base/wstring.h"

namespace Hash {
struct FileIdentity;
}  // namespace Hash

struct YR_RULES;

namespace YaraLib {

// The scan time-out when a caller passes 0, in milliseconds.
inline constexpr int32_t kDefaultTimeoutMs = 750;

// The identity of a published rule set: the artifact names in ascending
// byte order joined with "|", and "name:version" pairs in the same order.
struct RuleSetId {
  std::string identifier;
  std::string version;
  friend bool operator==(const RuleSetId&, const RuleSetId&) = default;
};

// One input artifact: its JSON bytes (not owned) and its name.
struct ArtifactSource {
  const Buffer* content = nullptr;
  std::string name;
};

// One compile input.
struct RuleSource {
  std::string source;
  std::string name;
  std::string version;
};

// A compiled rule set; destroyed (and its rules with it) with its last
// reference.
struct RuleSet {
  std::vector<std::pair<std::string, std::string>> namespaces;  // (name, version)
  RuleSetId id;
  YR_RULES* rules = nullptr;
  RuleSet() = default;
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;
  ~RuleSet();
};

class Engine {
 public:
  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Compiles and publishes; replaces a set of the same identifier.
  // kStatusInvalidParameter for no sources, an empty name or version or a
  // repeated name; kStatusFailureInAnExternalSoftwareComponent when the text
  // does not compile (the compiler's messages are logged).
  [[nodiscard]] NimboStatus CompileRuleSet(const std::vector<RuleSource>& sources, RuleSetId& out);
  // Scans `data` with the published set. 0 with the matches in `out` (left
  // untouched when nothing matched); kStatusInvalidParameter for null data,
  // kStatusInvalidOrUnpermittedStateEncountered while no set is published,
  // kStatusNotFound for an identifier not published, kStatusTimeoutOccurred
  // once timeout_ms (0: kDefaultTimeoutMs) has passed, and the other YARA
  // failures mapped to statuses; `out` is untouched on failure. With the
  // result cache in use, a buffer read from the file at `file_path` while
  // the file had the identity `*read_from` is keyed by the digest the file's
  // extended-attribute hash cache holds for that version (stored there when
  // it holds none); otherwise by the buffer's own digest.
  [[nodiscard]] NimboStatus ScanBuffer(const uint8_t* data, size_t length, const WString& file_path,
                                       const RuleSetId& rule_set, int32_t timeout_ms,
                                       bool fast_mode, bool use_result_cache, RuleMatches& out,
                                       const Hash::FileIdentity* read_from = nullptr);
  // kStatusNotFound when nothing is published under the identifier.
  [[nodiscard]] NimboStatus Unload(const std::string& identifier);

  // Used by the scan callback.
  NimboStatus AddScanResult(const std::string& scan_id, std::shared_ptr<RuleMatch> record);
  void EraseScanResults(const std::string& scan_id);
  bool Ready() const { return ready_.load(); }

 private:
  Mutex::SrwLock ruleSetsLock_;
  std::map<std::string, std::shared_ptr<RuleSet>> ruleSets_;
  Mutex::CriticalSectionLock scanResultsLock_;
  std::map<std::string, RuleMatches> scanResults_;
  std::atomic<bool> ready_{true};
  int32_t defaultTimeoutMs_ = kDefaultTimeoutMs;
};

// Creates the process's engine and initialises the YARA library; 0 also
// when it exists already; kStatusFailureInAnExternalSoftwareComponent when
// the library cannot be initialised.
NimboStatus CreateEngine();
// Destroys the engine and every rule set (service stop).
void DestroyEngine();
// The engine, or null before CreateEngine.
Engine* GetEngine();

// One artifact's selected rule text (each rule followed by a line feed) and
// its version. kStatusInvalidInput with error_text for bad JSON or a corrupt
// rule list.
[[nodiscard]] NimboStatus ParseSignatureArtifact(const Buffer& content,
                                                 const std::string& scan_context,
                                                 std::string& error_text, std::string& rules_text,
                                                 std::string& version);
// Builds and publishes one rule set from all sources. 0 with `out`;
// kStatusInvalidInput with error_text for a bad artifact or a failed
// compile; kStatusUnexpectedFailure without an engine. A failure publishes
// nothing.
[[nodiscard]] NimboStatus LoadSignatures(const std::vector<ArtifactSource>& sources,
                                         const std::string& scan_context, RuleSetId& out,
                                         std::string& error_text);
// kStatusInvalidInput for an empty identifier, kStatusNotFound when not
// published, kStatusUnexpectedFailure without an engine.
[[nodiscard]] NimboStatus UnloadSignatures(const std::string& identifier);
RuleSetId MakeRuleSetId(const std::vector<RuleSource>& sources);

}  // namespace YaraLib
