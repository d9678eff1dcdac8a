/*
 * Turns signature artifacts into compiled YARA rule sets and runs buffers against them.
 * LoadSignatures parses every artifact first, then has the engine compile the selected texts
 * together and swap the finished set into its map. ScanBuffer looks a set up there and runs a
 * scanner whose callback builds one record per matching rule and files it under the scan's own
 * number; the scan then collects that list and removes it. Two locks are involved: the rule-set
 * lock is held shared around the scan, and the callback takes the result lock inside it, so code
 * holding the result lock must not ask for the rule-set lock.
 */
#include "fileinfo/yara/yara_engine.h"

#include <yara.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "document/values/quorvel_map.h"
#include "fileinfo/yara/yara_result_cache.h"

namespace YaraLib {
namespace {

// The architecture names this build's rules are selected for: the agent is
// built for Windows on 64-bit Arm.
const char* const kArchitectures[] = {"arm64", "aarch64"};

// Guards the engine pointer below, not the object it points to; the engine has locks of its own.
Mutex::CriticalSectionLock engine_lock;
Engine* engine = nullptr;
// Shared by all scans of the process. Each takes the next number as its key in scanResults_, which
// keeps the records of parallel scans apart.
std::atomic<uint64_t> next_scan_id{0};

// Lives on the stack of ScanBuffer and reaches the callback as its user pointer, so it has to
// outlast the scan. Its ruleSet reference keeps the compiled rules alive until the scanner is
// gone.
struct ScanCallbackContext {
  Engine* engine = nullptr;
  std::string scanId;
  std::shared_ptr<RuleSet> ruleSet;
};

// Only logs; the failure itself reaches CompileRuleSet through the return value of
// yr_compiler_add_string. A message can come without a rule, and the empty name then stands in
// because %s must not get a null pointer.
void OnCompilerMessage(int level, const char* /*file*/, int /*line*/, const YR_RULE* rule,
                       const char* message, void* /*user*/) {
  const char* name = rule != nullptr && rule->identifier != nullptr ? rule->identifier : "";
  if (level == YARA_ERROR_LEVEL_ERROR) {
    TK_LOG(kLogError, "Yara rule (%s) compile error: %s", name, message);
  } else if (level == YARA_ERROR_LEVEL_WARNING) {
    TK_LOG(kLogDebug, "Yara rule (%s) compile warning: %s", name, message);
  } else {
    TK_LOG(kLogInfo, "Yara rule (%s) has a message: %s", name, message);
  }
}

// Only the rule's own strings are lowered, so the wanted values must already be lower case: a
// rule's "File" matches "file", but a wanted "File" matches nothing. A rule without the list
// counts as not containing the value, which makes ParseSignatureArtifact leave it out.
bool ContainsLowered(const Quorvel::QuorvelMap& rule, const char* key,
                     const std::vector<std::string>& wanted) {
  uint64_t count = 0;
  if (rule.GetVectorSize(key, count) != kStatusSuccess) return false;
  for (uint64_t i = 0; i < count; ++i) {
    std::string text;
    if (rule.GetStringAt(key, i, text) != kStatusSuccess) continue;
    StringLib::ToLowerInPlace(text);
    if (std::find(wanted.begin(), wanted.end(), text) != wanted.end()) return true;
  }
  return false;
}

// The compiled rules keep the compiler's arena, whose buffers grow by
// doubling from a megabyte each: some 8 MB resident for a set of two rules.
// Written out and read back, the same rules sit in buffers of their own
// size (a few kilobytes for such a set). The compiled rules are kept when
// the copy cannot be made.
struct RulesImage {
  std::string bytes;
  size_t read = 0;
};

// Follows the fread convention of returning items, not bytes. A request for more than is left
// copies nothing and returns 0, which the library takes as a failed read.
size_t ReadImage(void* out, size_t size, size_t count, void* user) {
  auto* image = static_cast<RulesImage*>(user);
  const size_t wanted = size * count;
  if (wanted == 0) return count;
  if (image->bytes.size() - image->read < wanted) return 0;
  std::memcpy(out, image->bytes.data() + image->read, wanted);
  image->read += wanted;
  return count;
}

size_t WriteImage(const void* data, size_t size, size_t count, void* user) {
  static_cast<RulesImage*>(user)->bytes.append(static_cast<const char*>(data), size * count);
  return count;
}

// Takes over the rules passed in and returns the ones the caller now owns. After a successful copy
// the argument has been destroyed, so the caller must replace its pointer with the result, as
// CompileRuleSet does before the set is published.
YR_RULES* Compacted(YR_RULES* compiled) {
  RulesImage image;
  YR_STREAM stream{};
  stream.user_data = &image;
  stream.read = &ReadImage;
  stream.write = &WriteImage;
  if (yr_rules_save_stream(compiled, &stream) != ERROR_SUCCESS) return compiled;
  YR_RULES* loaded = nullptr;
  if (yr_rules_load_stream(&stream, &loaded) != ERROR_SUCCESS || loaded == nullptr) {
    return compiled;
  }
  yr_rules_destroy(compiled);
  return loaded;
}

// Builds the complete record before handing it to AddScanResult, so the shared list never shows a
// half-filled one. Names and bytes are copied into strings, since the library's data does not
// outlive the scan and its rules.
int OnRuleMatching(YR_SCAN_CONTEXT* context, YR_RULE* rule, ScanCallbackContext* user) {
  if (rule == nullptr || user == nullptr || rule->ns == nullptr || rule->ns->name == nullptr) {
    TK_TRACE_SET(kStatusInvalidInput);
    return CALLBACK_ABORT;
  }
  auto record = std::make_shared<RuleMatch>();
  record->scanId = user->scanId;
  record->m_ruleName = rule->identifier;
  record->m_yaraIdentifier = rule->ns->name;
  bool found = false;
  // A rule's namespace is the name its source was compiled under, so this finds the version of the
  // artifact the rule came from. A match without a version is dropped and the scan goes on.
  for (const auto& [name, version] : user->ruleSet->namespaces) {
    if (name == record->m_yaraIdentifier) {
      record->m_yaraVersion = version;
      found = true;
      break;
    }
  }
  if (!found) {
    TK_TRACE_SET(kStatusInvalidVersion);
    return CALLBACK_CONTINUE;
  }
  const char* tag = nullptr;
  // Tags "x", "beta", "y" give "beta" because the loop stops there; "x", "y" give "y".
  yr_rule_tags_foreach(rule, tag) {
    record->m_tag = tag;
    if (record->m_tag == "beta") break;
  }
  const YR_META* meta = nullptr;
  yr_rule_metas_foreach(rule, meta) {
    const std::string name = meta->identifier;
    // The type is tested as well as the name: a severity written as a string is ignored and leaves
    // 0, which sorts last. When a key is repeated, its last value wins.
    if (meta->type == META_TYPE_INTEGER && name == "severity") {
      record->m_ruleSeverity = static_cast<uint64_t>(meta->integer);
    } else if (meta->type == META_TYPE_STRING) {
      if (name == "id") record->m_ruleId = meta->string;
      if (name == "fingerprint") record->m_ruleFingerprint = meta->string;
      if (name == "threat_name") record->m_ruleThreatName = meta->string;
    }
  }
  const YR_STRING* string = nullptr;
  yr_rule_strings_foreach(rule, string) {
    size_t recorded = 0;
    // The library keeps its matches in blocks without aligning them, so
    // each is copied out before its fields are read (the library's own
    // walk reads them in place).
    const YR_MATCH* next = context->matches[string->idx].head;
    while (next != nullptr) {
      YR_MATCH match;
      std::memcpy(&match, next, sizeof match);
      // The link is taken before any test, so that skipping a private match still moves on to the
      // next one. Private matches do not use up the limit, which counts for each string
      // separately.
      next = match.next;
      if (match.is_private) continue;
      if (recorded >= kMaxOccurrencesPerString) break;
      auto occurrence = std::make_shared<StringMatch>();
      occurrence->m_fixedOffset = match.base + match.offset;
      // This is the number of bytes kept, not the full extent of a longer occurrence: 2000 bytes
      // of data give 512, 40 give 40. The assign below relies on it to stay within the data.
      occurrence->m_matchLength = std::min<int32_t>(match.data_length, kMaxMatchDataBytes);
      occurrence->m_matchData.assign(reinterpret_cast<const char*>(match.data),
                                     static_cast<size_t>(occurrence->m_matchLength));
      occurrence->m_variableName = string->identifier;
      record->m_matches.push_back(std::move(occurrence));
      ++recorded;
    }
  }
  (void)user->engine->AddScanResult(user->scanId, std::move(record));
  return CALLBACK_CONTINUE;
}

// The data pointer is a rule only for the matching message, so the cast belongs in that case
// alone. Non-matching rules are reported too, because ScanBuffer asks for them, and are passed
// over. An unknown message fails the scan, which StatusOfScanResult turns into the callback
// status.
int OnScanMessage(YR_SCAN_CONTEXT* context, int message, void* data, void* user) {
  switch (message) {
    case CALLBACK_MSG_RULE_MATCHING:
      return OnRuleMatching(context, static_cast<YR_RULE*>(data),
                            static_cast<ScanCallbackContext*>(user));
    case CALLBACK_MSG_RULE_NOT_MATCHING:
    case CALLBACK_MSG_SCAN_FINISHED:
    case CALLBACK_MSG_IMPORT_MODULE:
    case CALLBACK_MSG_MODULE_IMPORTED:
    // A string past the library's match limit, and a console module's
    // line: neither is a failure of the scan. Failing it here would drop
    // every match of the buffer.
    case CALLBACK_MSG_TOO_MANY_MATCHES:
    case CALLBACK_MSG_CONSOLE_LOG:
      return CALLBACK_CONTINUE;
    default:
      return CALLBACK_ERROR;
  }
}

// Meant for failures only: ERROR_SUCCESS would fall into the default and come out as an external
// failure, so ScanBuffer tests for it first.
NimboStatus StatusOfScanResult(int result) {
  switch (result) {
    case ERROR_INSUFFICIENT_MEMORY:
      return kStatusOutOfMemory;
    case ERROR_SCAN_TIMEOUT:
      return kStatusTimeoutOccurred;
    case ERROR_TOO_MANY_SCAN_THREADS:
      return kStatusFailedToCreateAThread;
    case ERROR_CALLBACK_ERROR:
      return kStatusOneOrMoreCallbackFunctionsFailed;
    case ERROR_TOO_MANY_MATCHES:
      return kStatusTooManyResultsFound;
    default:
      return kStatusFailureInAnExternalSoftwareComponent;
  }
}

}  // namespace

RuleSet::~RuleSet() {
  if (rules != nullptr) yr_rules_destroy(rules);
}

Engine::~Engine() {
  Mutex::SrwExclusiveGuard guard(ruleSetsLock_);
  ruleSets_.clear();
  ready_ = false;
}

// The library is initialised before the engine exists, and a repeated call returns before
// yr_initialize, so the single yr_finalize in DestroyEngine balances it.
NimboStatus CreateEngine() {
  Mutex::LockGuard guard(engine_lock);
  if (engine != nullptr) return kStatusSuccess;
  if (yr_initialize() != ERROR_SUCCESS) {
    TK_LOG(kLogError, "Failed to initialize YARA plugin");
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  engine = new Engine();
  TK_LOG(kLogDebug, "Successfully initialized YARA plugin");
  return kStatusSuccess;
}

void DestroyEngine() {
  Mutex::LockGuard guard(engine_lock);
  if (engine == nullptr) return;
  // Deleting the engine frees its compiled rules, which has to happen while the library is still
  // initialised.
  delete engine;
  engine = nullptr;
  (void)yr_finalize();
}

// The lock covers only the reading of the pointer. Nothing keeps the engine alive afterwards, so
// callers must be done with it before DestroyEngine runs.
Engine* GetEngine() {
  Mutex::LockGuard guard(engine_lock);
  return engine;
}

// Appends to rules_text, so callers pass an empty string. A rule for another context or
// architecture is skipped silently, while one that cannot be read fails the whole artifact. If no
// rule fits, the text stays empty and the result is still success.
NimboStatus ParseSignatureArtifact(const Buffer& content, const std::string& scan_context,
                                   std::string& error_text, std::string& rules_text,
                                   std::string& version) {
  Quorvel::QuorvelMap document;
  if (document.FromJsonBuffer(content, 0) != kStatusSuccess) {
    error_text = "Invalid malware signatures format";
    return TK_FAIL(kStatusInvalidInput);
  }
  (void)document.GetString("version", version);
  uint64_t count = 0;
  (void)document.GetVectorSize("yara_rules", count);
  const std::vector<std::string> contexts{scan_context};
  const std::vector<std::string> architectures(std::begin(kArchitectures),
                                               std::end(kArchitectures));
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap rule;
    if (document.GetMapAt("yara_rules", i, rule) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to load yara rule %zu", static_cast<size_t>(i));
      error_text = "Malware signature artifact is corrupt";
      return TK_FAIL(kStatusInvalidInput);
    }
    if (!ContainsLowered(rule, "scan_context", contexts)) continue;
    if (!ContainsLowered(rule, "arch_context", architectures)) continue;
    std::string text;
    if (rule.GetString("yara_rule_data", text) != kStatusSuccess) {
      TK_LOG(kLogError, "Rule %zu has not content", static_cast<size_t>(i));
      error_text = "Malware signature artifact is corrupt";
      return TK_FAIL(kStatusInvalidInput);
    }
    rules_text += text;
    // Keeps a rule whose text ends without a line feed, perhaps in a line comment, from swallowing
    // the start of the next.
    rules_text += '\n';
  }
  return kStatusSuccess;
}

// Sorting makes the identity independent of the order of the sources: "b" at version 2 and "a" at
// version 1 give the identifier "a|b" and the version "a:1|b:2" either way round. It sorts
// pointers, so the sources are neither copied nor moved.
RuleSetId MakeRuleSetId(const std::vector<RuleSource>& sources) {
  std::vector<const RuleSource*> sorted;
  for (const auto& source : sources) sorted.push_back(&source);
  std::sort(sorted.begin(), sorted.end(),
            [](const RuleSource* a, const RuleSource* b) { return a->name < b->name; });
  RuleSetId id;
  for (const RuleSource* source : sorted) {
    if (source != sorted.front()) {
      id.identifier += '|';
      id.version += '|';
    }
    id.identifier += source->name;
    id.version += source->name + ":" + source->version;
  }
  return id;
}

// All the slow work is done on a private RuleSet without the lock; scans are held up only for the
// swap at the end. A failure before that leaves the published sets and `out` as they were.
NimboStatus Engine::CompileRuleSet(const std::vector<RuleSource>& sources, RuleSetId& out) {
  auto rule_set = std::make_shared<RuleSet>();
  std::set<std::string> seen;
  if (sources.empty()) return TK_FAIL(kStatusInvalidParameter);
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  yr_compiler_set_callback(compiler, &OnCompilerMessage, nullptr);
  // Rule texts come from artifacts: without an include callback the
  // compiler refuses every include instead of reading a file of this host.
  yr_compiler_set_include_callback(compiler, nullptr, nullptr, nullptr);
  NimboStatus status = kStatusSuccess;
  for (const auto& source : sources) {
    // Names must be unique because each becomes a namespace, and OnRuleMatching finds the version
    // by that name alone.
    if (source.name.empty() || source.version.empty() || !seen.insert(source.name).second) {
      status = kStatusInvalidParameter;
      break;
    }
    if (yr_compiler_add_string(compiler, source.source.c_str(), source.name.c_str()) != 0) {
      status = kStatusFailureInAnExternalSoftwareComponent;
      break;
    }
    rule_set->namespaces.emplace_back(source.name, source.version);
  }
  // The status is tested first because the library does not allow yr_compiler_get_rules after a
  // compile error. A failed call resets the pointer, so ~RuleSet has nothing to destroy.
  if (status == kStatusSuccess && yr_compiler_get_rules(compiler, &rule_set->rules) != 0) {
    rule_set->rules = nullptr;
    status = kStatusFailureInAnExternalSoftwareComponent;
  }
  yr_compiler_destroy(compiler);
  if (status != kStatusSuccess) return TK_FAIL(status);
  rule_set->rules = Compacted(rule_set->rules);
  rule_set->id = MakeRuleSetId(sources);
  // Declared outside the locked block so that the replaced set, if this was its last reference, is
  // destroyed after the lock is released.
  std::shared_ptr<RuleSet> replaced;
  {
    Mutex::SrwExclusiveGuard guard(ruleSetsLock_);
    out = rule_set->id;
    replaced = std::exchange(ruleSets_[rule_set->id.identifier], rule_set);
    ready_ = true;
  }
  return kStatusSuccess;
}

NimboStatus Engine::Unload(const std::string& identifier) {
  // Declared before the guard and therefore destroyed after it: the rules are freed once the lock
  // is open again.
  std::shared_ptr<RuleSet> removed;
  Mutex::SrwExclusiveGuard guard(ruleSetsLock_);
  auto it = ruleSets_.find(identifier);
  if (it == ruleSets_.end()) return TK_FAIL(kStatusNotFound);
  removed = std::move(it->second);
  ruleSets_.erase(it);
  if (ruleSets_.empty()) ready_ = false;
  return kStatusSuccess;
}

// Called from within a scan, which already holds the rule-set lock shared. The first record
// creates the list, and sorting after each insertion keeps it ready to hand out. The order of
// records with equal severity is not fixed.
NimboStatus Engine::AddScanResult(const std::string& scan_id, std::shared_ptr<RuleMatch> record) {
  Mutex::LockGuard guard(scanResultsLock_);
  RuleMatches& list = scanResults_[scan_id];
  list.push_back(std::move(record));
  if (list.size() > 1) std::sort(list.begin(), list.end(), &CompareSeverityDescending);
  return kStatusSuccess;
}

void Engine::EraseScanResults(const std::string& scan_id) {
  Mutex::LockGuard guard(scanResultsLock_);
  if (scanResults_.erase(scan_id) == 0) TK_TRACE_SET(kStatusNotFound);
}

NimboStatus Engine::ScanBuffer(const uint8_t* data, size_t length, const WString& file_path,
                               const RuleSetId& rule_set, int32_t timeout_ms, bool fast_mode,
                               bool use_result_cache, RuleMatches& out,
                               const Hash::FileIdentity* read_from) {
  if (data == nullptr) return TK_FAIL(kStatusInvalidParameter);
  if (!ready_) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  ResultCache cache(use_result_cache, data, length, file_path, read_from);
  ScanCallbackContext context;
  context.engine = this;
  context.scanId = std::to_string(next_scan_id.fetch_add(1));
  YR_SCANNER* scanner = nullptr;
  NimboStatus status = kStatusSuccess;
  {
    Mutex::SrwSharedGuard guard(ruleSetsLock_);
    auto it = ruleSets_.find(rule_set.identifier);
    if (it == ruleSets_.end()) {
      status = kStatusNotFound;
    } else if (!ready_ || it->second->rules == nullptr) {
      status = kStatusInvalidOrUnpermittedStateEncountered;
    } else if (cache.Lookup(rule_set, out)) {
      return kStatusSuccess;
    } else if (yr_scanner_create(it->second->rules, &scanner) != ERROR_SUCCESS) {
      scanner = nullptr;
      status = kStatusFailureInAnExternalSoftwareComponent;
    } else {
      context.ruleSet = it->second;
      yr_scanner_set_callback(scanner, &OnScanMessage, &context);
      // The scanner's own setter takes whole seconds; its field is in
      // nanoseconds, which gives the millisecond time-outs callers ask for.
      const int64_t ms = timeout_ms == 0 ? defaultTimeoutMs_ : timeout_ms;
      scanner->timeout = static_cast<uint64_t>(std::max<int64_t>(ms, 0)) * 1000000u;
      yr_scanner_set_flags(scanner, SCAN_FLAGS_REPORT_RULES_MATCHING |
                                        SCAN_FLAGS_REPORT_RULES_NOT_MATCHING |
                                        (fast_mode ? SCAN_FLAGS_FAST_MODE : 0));
      const int result = yr_scanner_scan_mem(scanner, data, length);
      if (result != ERROR_SUCCESS) {
        status = StatusOfScanResult(result);
        TK_LOG(kLogDebug, "Failed to scan file with YARA, return code: %d", result);
      }
    }
  }
  // Only a scan that ran to success hands out its records. A time-out can leave some behind, and
  // the erase after this block removes those too, so no list outlives its scan.
  if (status == kStatusSuccess) {
    Mutex::LockGuard guard(scanResultsLock_);
    auto it = scanResults_.find(context.scanId);
    if (it != scanResults_.end()) {
      out = it->second;
    } else {
      TK_TRACE_SET(kStatusNotFound);
    }
  }
  EraseScanResults(context.scanId);
  // The scanner refers to the compiled rules, so it goes before the reference that keeps them
  // alive. The rule-set lock is already released here, and an unload may have taken the set out of
  // the map by now.
  if (scanner != nullptr) yr_scanner_destroy(scanner);
  context.ruleSet.reset();
  if (status != kStatusSuccess) return TK_FAIL(status);
  cache.Store(rule_set, out);
  return kStatusSuccess;
}

// Every artifact is parsed before the engine is asked for, so one bad artifact stops the load
// before anything is compiled. Each compile failure, whatever its status, is reported as
// kStatusInvalidInput.
NimboStatus LoadSignatures(const std::vector<ArtifactSource>& sources,
                           const std::string& scan_context, RuleSetId& out,
                           std::string& error_text) {
  std::vector<RuleSource> compiled;
  for (const auto& source : sources) {
    if (source.content == nullptr) {
      error_text = "Invalid malware signatures format";
      return TK_FAIL(kStatusInvalidInput);
    }
    RuleSource rule{{}, source.name, {}};
    TK_RETURN_IF_ERROR(ParseSignatureArtifact(*source.content, scan_context, error_text,
                                              rule.source, rule.version));
    compiled.push_back(std::move(rule));
  }
  Engine* current = GetEngine();
  if (current == nullptr) return TK_FAIL(kStatusUnexpectedFailure);
  if (current->CompileRuleSet(compiled, out) != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to load yara signatures");
    error_text = "Failed to load malware signatures";
    return TK_FAIL(kStatusInvalidInput);
  }
  return kStatusSuccess;
}

// The identifier is the whole joined one that LoadSignatures returned: "a" does not remove the set
// "a|b". The engine is checked first, so without one even an empty identifier gives
// kStatusUnexpectedFailure.
NimboStatus UnloadSignatures(const std::string& identifier) {
  Engine* current = GetEngine();
  if (current == nullptr) return TK_FAIL(kStatusUnexpectedFailure);
  if (identifier.empty()) return TK_FAIL(kStatusInvalidInput);
  return current->Unload(identifier);
}

}  // namespace YaraLib
