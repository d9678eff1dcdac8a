/*
 * Keeps a sorted list of dotted paths in which none lies under another, or the flag for
 * everything. Adding, merging and querying rest on one prefix test.
 */
#include "tyq/event/field_reads.h"

#include <algorithm>

namespace TyqLib {
namespace {

// Whether `inner` is `outer` or a path below it.
bool Within(std::string_view inner, std::string_view outer) {
  if (outer.empty()) return true;
  if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  // The dot check keeps `process.name2` from counting as a path below `process.name`.
  return inner.size() == outer.size() || inner[outer.size()] == '.';
}

}  // namespace

FieldReads FieldReads::All() {
  FieldReads reads;
  reads.MarkAll();
  return reads;
}

void FieldReads::Add(std::string_view path) {
  if (all_) return;
  if (path.empty()) return MarkAll();
  for (const std::string& held : paths_) {
    if (Within(path, held)) return;
  }
  // Held paths below the new one go first; the rest stay sorted, so the binary search finds the
  // place.
  std::erase_if(paths_, [path](const std::string& held) { return Within(held, path); });
  paths_.insert(std::lower_bound(paths_.begin(), paths_.end(), path), std::string(path));
}

void FieldReads::Merge(const FieldReads& other) {
  if (other.all_) return MarkAll();
  for (const std::string& path : other.paths_) Add(path);
}

bool FieldReads::Reads(std::string_view path) const {
  if (all_) return true;
  for (const std::string& held : paths_) {
    if (Within(path, held) || Within(held, path)) return true;
  }
  return false;
}

}  // namespace TyqLib
