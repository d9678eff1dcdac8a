// The scan's side of the result cache: the buffer's SHA-256 and the
// conversion of result lists to and from the records the file cache's hook
// slots keep (fileinfo/file/yara_results.h), keyed (SHA-256, rule-set
// identifier, rule-set version), the digest taken from the file's hash cache
// when the buffer is a known version of a file. Used by Engine::ScanBuffer
// only.
// Thread-safety: one object per scan, on the scanning thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fileinfo/file/yara_results.h"
#include "fileinfo/yara/rule_match.h"
#include "winemu/base/wstring.h"

namespace Hash {
struct FileIdentity;
}  // namespace Hash

namespace YaraLib {

struct RuleSetId;

// The hook records of a result list: one per recorded occurrence (one for a
// rule without any), each carrying its rule's names and metas.
YaraMatches ToCacheRecords(const RuleMatches& matches);
// The inverse: consecutive records of one rule and namespace make one match.
RuleMatches FromCacheRecords(const YaraMatches& records);

class ResultCache {
 public:
  // In use when `wanted` and the lookup hook is set. The key's digest then
  // comes from the file's extended-attribute hash cache when `file_path` is
  // given with the identity the file had when the buffer was read and the
  // file still has it (the digest computed here is stored there for that
  // version otherwise, Hash::HashBufferSha256WithEaCache); else it is the
  // buffer's own. An empty digest, on failure, leaves the cache unused.
  ResultCache(bool wanted, const uint8_t* data, size_t length, const WString& file_path,
              const Hash::FileIdentity* read_from = nullptr);
  // True with `out` filled when a stored result exists.
  bool Lookup(const RuleSetId& rule_set, RuleMatches& out) const;
  // Stores `matches` (an empty list too: no match is a result).
  void Store(const RuleSetId& rule_set, const RuleMatches& matches) const;
  const std::string& Sha256() const { return sha256_; }

 private:
  std::string sha256_;
};

}  // namespace YaraLib
