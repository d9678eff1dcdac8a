// The top-level keys of an output document that a reader looks at, for a
// part build (Event::BuildDocumentPart) that writes only those: a list
// matched on a few fields need not pay for the whole document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace EventLib {

// A view of the keys: they must outlive it.
class DocumentPart {
 public:
  explicit DocumentPart(const std::vector<std::string>& keys) : keys_(&keys) {}

  // Whether the part holds the top-level key.
  bool Wants(std::string_view key) const {
    // A handful of keys: a look through them beats a hash.
    for (const std::string& wanted : *keys_) {
      if (wanted == key) return true;
    }
    return false;
  }

 private:
  const std::vector<std::string>* keys_;
};

}  // namespace EventLib
