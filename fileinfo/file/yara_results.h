// YaraMatch and the YARA result cache: one match of a YARA scan, its
// document form (the MessagePack blob of the YARA table of "cache.db"), and
// the calls through which the YARA scanning wrapper looks stored matches up
// and stores new ones, in the file-information database (FileCache) while
// the file cache feature has it open; while it is closed every scan runs.
// Thread-safety: any thread; the test replacement is read and written under
// its own lock; a match list is a plain value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

struct YaraMatch {
  std::string rule;
  std::string identifier;
  std::string version;
  std::string tag;
  std::string variable;
  std::vector<uint64_t> offsets;
  std::string matchData;
  // The rule's metas, when the scanner reports them (optional in the
  // document: rows written without them read back empty).
  std::string threatName;
  std::string ruleId;
  std::string fingerprint;
  uint64_t severity = 0;
  friend bool operator==(const YaraMatch&, const YaraMatch&) = default;
};

using YaraMatches = std::vector<std::shared_ptr<YaraMatch>>;

namespace YaraLib {

// A new document whose array "results" holds one map per match in order (no
// "results" for an empty list).
std::shared_ptr<Quorvel::QuorvelMap> MatchesToDocument(const YaraMatches& matches);
// One record per map of "results", in order; a missing array gives none and
// an element that cannot be read is skipped.
YaraMatches MatchesFromDocument(std::shared_ptr<Quorvel::QuorvelMap> document);

// Whether stored results can be asked for now: the file-information
// database is open (or a test's replacement is installed).
bool ResultCacheAvailable();
// The matches stored for a content hash and rule set (FileCache's
// GetYaraResults: kStatusShuttingDown while the database is closed).
NimboStatus LookupResults(const std::string& hash, const std::string& identifier,
                          const std::string& version, YaraMatches& out);
// Stores the matches of a content hash and rule set (FileCache's
// SaveYaraResults).
NimboStatus StoreResults(const std::string& hash, const std::string& identifier,
                         const std::string& version, const YaraMatches& matches);

// Tests and benchmarks only: a result cache of their own in place of the
// database (both null: the database again).
using ResultLookup = NimboStatus (*)(const std::string& hash, const std::string& identifier,
                                     const std::string& version, YaraMatches& out);
using ResultStore = NimboStatus (*)(const std::string& hash, const std::string& identifier,
                                    const std::string& version, const YaraMatches& matches);
void SetResultCacheForTesting(ResultLookup lookup, ResultStore store);

}  // namespace YaraLib
