// FieldReads: the dotted paths of a rule document that a set of rules can
// read, each read whole (the value at the path and everything under it), or
// "all" when some read cannot be told. The rule environment keeps the union
// over its rules (tyq/ast/read_paths.h collects one rule's); the event
// conversion leaves out of a rule document the values no path reaches.
// Thread-safety: a plain value; read-only once the environment holding it
// is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace TyqLib {

class FieldReads {
 public:
  // Every field read.
  static FieldReads All();

  void MarkAll() {
    all_ = true;
    paths_.clear();
  }
  bool all() const { return all_; }
  // Adds `path` (names joined by '.'); the empty path is the whole
  // document. A path under one already held adds nothing, and one above
  // held paths replaces them.
  void Add(std::string_view path);
  void Merge(const FieldReads& other);
  // Whether a document must hold the value at `path`: some read is the path,
  // an object above it or a value below it.
  bool Reads(std::string_view path) const;
  // The held paths, sorted, none under another; empty when all().
  const std::vector<std::string>& paths() const { return paths_; }

  bool operator==(const FieldReads& other) const = default;

 private:
  bool all_ = false;
  std::vector<std::string> paths_;
};

}  // namespace TyqLib
