// FileHashes: the MD5, SHA-1 and SHA-256 of a file (or buffer) as
// lower-case hexadecimal text, the form in which digests identify files in
// events, alerts, scores, quarantine and response actions. Filled by the
// hashing operations (platform/hashing/hash.h) and the extended-attribute cache
// (platform/hashing/file_cache_ea.h): a member whose digest was not requested is
// left as the caller passed it, so a digest not computed stays empty in a
// fresh record. A plain value; no shared state.
#pragma once

#include <string>

struct FileHashes {
  std::string md5;     // 32 hexadecimal characters when computed
  std::string sha1;    // 40
  std::string sha256;  // 64

  // True when md5, sha1 and sha256 are all empty (only their lengths are
  // looked at). The malware-score alert builder asks before it writes a
  // file's digests.
  bool IsEmpty() const { return md5.empty() && sha1.empty() && sha256.empty(); }
};
