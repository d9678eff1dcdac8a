// Zip member names of the files a multi-path get-file stores. A member name
// is derived from the file's drive path ("C:\Users\a\notes.txt" becomes
// "files/C/Users/a/notes.txt") so that it stays readable, survives
// extraction on Windows (characters Windows refuses, reserved device names,
// trailing dots and blanks are %-escaped, components of 256 bytes or more
// are cut and tagged with a digest) and is unique in its archive without
// regard to ASCII case, also against the directory names of other members
// (ZipNameAllocator numbers clashes as "stem%~N.ext").
//
// Callers: the multi-path store (multi_file.h).
// Thread-safety: the functions are pure; an allocator belongs to the one
// archive write that made it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/status.h"

namespace ResponseActions::GetFile {

// The longest member name.
inline constexpr size_t kMaxZipNameBytes = 65535;
// Escaped components of this many bytes or more are shortened.
inline constexpr size_t kMaxZipComponentBytes = 256;

// The %-escaped form of one path component: the first byte of a reserved
// device name, malformed UTF-8 bytes, control bytes, 0x7F, `"%*:<>?\|` and a
// trailing "." or blank become "%" and two upper-case hex digits.
std::string EscapeZipComponent(std::string_view component);

// The longest prefix of `text` of at most `limit` bytes that ends between
// units (a %XX triple, an ASCII byte or a whole well-formed UTF-8 sequence);
// the scan stops before a malformed sequence.
size_t CutAtCharBoundary(std::string_view text, size_t limit);

// Replaces `escaped` (256 bytes or more) by its first units within 237
// bytes, "%~" and the first 16 hex digits of the SHA-256 of `raw`.
// kStatusExternalFailure when no digest can be made.
NimboStatus ShortenZipComponent(std::string_view raw, std::string& escaped);

// The base member name of an absolute drive path ("X:\..."). 0;
// kStatusInvalidInput for any other path or an empty, "." or ".." component;
// kStatusTooBig for a name above kMaxZipNameBytes; the digest's failure.
NimboStatus ZipPathFromFilePath(std::string_view path, std::string& name);

// Turns base names into names unique in one archive (ASCII case ignored),
// where no file name equals a directory prefix of another member.
class ZipNameAllocator {
 public:
  // Replaces `name` with its final form and records it. 0, or
  // kStatusTooBig when the final name would be 65536 bytes or longer
  // (nothing recorded, `name` unchanged).
  NimboStatus Allocate(std::string& name);

 private:
  bool IsFree(const std::string& lowered, const std::vector<uint64_t>& own_prefixes) const;
  std::string Numbered(const std::string& prefix, std::string_view stem, std::string_view extension,
                       const std::vector<uint64_t>& own_prefixes,
                       std::vector<std::pair<std::string, uint64_t>>& counters) const;

  std::unordered_set<std::string> files_;                   // lower-cased final names
  std::unordered_set<uint64_t> prefixHashes_;               // FNV-1a of lower-cased prefixes
  std::unordered_map<std::string, std::string> prefixMap_;  // source prefix -> numbered
  std::unordered_map<std::string, uint64_t> counters_;      // lowered key -> next number
};

// ASCII lower case (other bytes unchanged) and the 64-bit FNV-1a hash.
std::string AsciiLower(std::string_view text);
uint64_t Fnv1a64(std::string_view text);

}  // namespace ResponseActions::GetFile
