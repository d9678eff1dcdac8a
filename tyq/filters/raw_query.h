// Filter-list documents: the reader of the one format in which exception,
// trust and event-filter lists and the ancestor matchers of the process
// cache arrive ({"entries": [filter...]}, each filter a conjunction of
// entries comparing one field of an event document). RawQuery reads a
// document into Filter and FilterEntry records, applies the format's rules
// and limits, drops (and counts) each malformed filter while keeping the
// others, and hands the accepted filters to the compiler
// (tyq/filters/filter_lib_compat.h). FilterLib::FilterList calls
// CompileFilterList when it loads a list.
// Thread-safety: CompileFilterList works on its own records and may run on
// several threads at once; DescendentOfConverter is set once at start,
// before any list that uses it is loaded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

enum ComparisonOperator : int32_t {
  COMPARISON_INVALID = 0,
  COMPARISON_EXACT_CASED = 1,
  COMPARISON_EXACT_CASELESS = 2,
  COMPARISON_HASH_CASELESS = 3,
  COMPARISON_HASH_CASED = 4,
  COMPARISON_REGEX_CASED = 5,
  COMPARISON_REGEX_CASELESS = 6,
  COMPARISON_WILDCARD_CASED = 7,
  COMPARISON_WILDCARD_CASELESS = 8,
  COMPARISON_REF_EXACT_CASED = 9,
  COMPARISON_REF_EXACT_CASELESS = 10,
  COMPARISON_LT = 11,
  COMPARISON_LE = 12,
  COMPARISON_GT = 13,
  COMPARISON_GE = 14,
  COMPARISON_NE = 15,
  COMPARISON_NESTED = 16,
  COMPARISON_EXISTS = 17,
  COMPARISON_DOES_NOT_EXIST = 18,
  COMPARISON_DESCENDENT_OF = 19,
  COMPARISON_NOT_DESCENDENT_OF = 20,
};

namespace TyqLib::FilterLibCompat {
class CompiledExceptionList;
}

namespace FilterLibCompat {
// The entry type of a type word ("exact", "hash_cased_any", ...);
// COMPARISON_INVALID for an empty or unknown word and for "exists" and
// "does_not_exist", which the entry reader recognises itself.
ComparisonOperator ComparisonOperatorFromString(const std::string& word);
// "ComparisonOperator::COMPARISON_EXACT_CASED" and so on for 0 to 16,
// "unknown" otherwise.
const char* ComparisonOperatorName(int32_t value);
}  // namespace FilterLibCompat

namespace RawQuery {

struct FilterEntry {
  ComparisonOperator type = COMPARISON_INVALID;
  // The dotted path of the compared field; empty for the descendent types.
  std::string field;
  // By type: the texts, patterns or decimal numbers compared; the reference
  // path (REF types); the masked 16-byte salt, start, length and the
  // lower-case hexadecimal digests (hash types); matcher identifiers
  // (descendent types).
  std::vector<std::string> values;
  std::vector<FilterEntry> nested;
  bool included = true;
};

struct Filter {
  std::string name;
  std::vector<FilterEntry> entries;
};

inline constexpr size_t kSaltSize = 16;
using SaltMask = std::array<uint8_t, kSaltSize>;

// The salt mask of hashed entries: byte i of an entry's salt (extended with
// zeros to 16 bytes) is combined by exclusive-or with byte i of the mask. It
// must equal the mask of whoever produces the hashed lists; the owner of a
// list sets it (FilterLib::FilterList::SetHashSaltMask). The default mask
// is all zeros, which keeps salts as they are written in the list.
inline constexpr SaltMask kDefaultSaltMask{};

struct ReadOptions {
  SaltMask saltMask = kDefaultSaltMask;
  // A list that is only checked (an artifact before it is installed) is
  // refused when one of its filters does not compile; a list in use keeps
  // the filters that do.
  bool refuseUncompilable = false;
};

// Turns a matcher document of a "descendent_of" entry into the identifier
// of the ancestor matcher that the process cache keeps for it.
using DescendentOfConverterFunction = NimboStatus (*)(const Quorvel::QuorvelMap& matcher,
                                                      std::string& identifier);
// Empty until the events feature sets it, once, at its first start (a later
// start points it at its own process cache); while it is empty, filters with
// descendent entries are refused.
extern DescendentOfConverterFunction DescendentOfConverter;

// Reads every filter of "entries", compiles the accepted ones and stores the
// new list in `out` (left as it was on failure). `total` is raised by one
// for every element of "entries", `loaded` for every accepted filter. Fails
// only when the "entries" count cannot be read (kStatusNotFound absent, kStatusInvalidType not a
// list) or the compiler fails; a malformed filter is logged, dropped and counted in the difference
// of the two counters.
[[nodiscard]] NimboStatus CompileFilterList(
    const Quorvel::QuorvelMap& document,
    std::shared_ptr<TyqLib::FilterLibCompat::CompiledExceptionList>& out, size_t* total,
    size_t* loaded, const ReadOptions& options = {});

[[nodiscard]] NimboStatus ParseFilter(const Quorvel::QuorvelMap& filter, size_t filter_index,
                                      Filter& out, const ReadOptions& options = {});
// Each appends one entry; the existence and descendent readers answer kStatusNotSupported
// for an entry that is not of their kind.
[[nodiscard]] NimboStatus ParseEntry(const Quorvel::QuorvelMap& entry, size_t filter_index,
                                     std::vector<FilterEntry>& entries,
                                     const ReadOptions& options = {});
[[nodiscard]] NimboStatus ParseExistenceEntry(const Quorvel::QuorvelMap& entry, size_t filter_index,
                                              std::vector<FilterEntry>& entries);
[[nodiscard]] NimboStatus ParseDescendentOfEntry(const Quorvel::QuorvelMap& entry,
                                                 size_t filter_index,
                                                 std::vector<FilterEntry>& entries);
// Replaces `values` with the entry's "value" (and, for the hash types, its
// masked salt, start and length first).
[[nodiscard]] NimboStatus ParseEntryValues(const Quorvel::QuorvelMap& entry,
                                           std::vector<std::string>& values,
                                           ComparisonOperator type,
                                           const ReadOptions& options = {});

}  // namespace RawQuery
