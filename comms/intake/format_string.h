// Comms::FormatString: a text template with %{[dotted.path]} placeholders,
// parsed once (Parse) and then formatted against any number of document
// maps (Format). The Kafka output uses them for topic names and record
// keys, the hash partitioner for its key, and the policy reader checks the
// configured texts with the same parser. A template without placeholders
// stands for itself.
//
// CommClientsLib::FieldTemplate and CommClientsLib::FormatTemplate are the
// names the output clients know the same template and its formatting by.
//
// Thread-safety: Parse serialises on one process-wide lock because the
// compiled placeholder pattern is shared; a parsed FormatString is
// read-only, so any number of threads may Format with it at once (each with
// its own document).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace Comms {

class FormatString {
 public:
  struct Part {
    // The whole placeholder as written: %{[data_stream.dataset]}.
    std::string token;
    // The dotted path inside it: data_stream.dataset.
    std::string fieldPath;
  };

  // Fills text, parts and valid from `text`. 0; kStatusInvalidConfiguration for an empty text
  // (nothing stored); kStatusInvalidPlimsetsFormatString for a "%{[" that no "]}" closes (a
  // template that can never name a real topic); kStatusUnexpectedFailure when the placeholder
  // pattern does not compile. "%{[]}" is no placeholder and stays literal. On failure the template
  // is not valid.
  [[nodiscard]] NimboStatus Parse(const std::string& text);

  // out = text with every placeholder replaced by the document's value at
  // its path, read as text (numbers and booleans rendered). kStatusInvalidValue when the
  // template is not valid (out untouched); otherwise the first path that
  // cannot be read ends the formatting with the getter's status, out then
  // holding the partly replaced text.
  [[nodiscard]] NimboStatus Format(const Quorvel::QuorvelMap& document, std::string& out) const;

  const std::string& text() const { return text_; }
  const std::vector<Part>& parts() const { return parts_; }
  bool valid() const { return valid_; }

 private:
  std::string text_;
  std::vector<Part> parts_;
  bool valid_ = false;
};

// Every match of the placeholder pattern in `text`, as pairs of strings
// (whole match, captured path) appended to the cleared `out`. 0 when at
// least one match was found; kStatusInvalidState before the pattern was compiled (the first
// Parse compiles it); kStatusNotFound for no match or a match error; kStatusTooBig when a match
// reports more groups than the match data holds; kStatusNotSupported for a match that ends
// before it starts (a \K in the pattern).
NimboStatus RegexFindAll(std::string_view text, std::vector<std::string>& out);

}  // namespace Comms

namespace CommClientsLib {

// A field template: its text, its references and the valid flag (false when
// no template was configured).
using FieldTemplate = Comms::FormatString;

// Formats `field_template` with `document` into `out`; see
// Comms::FormatString::Format.
NimboStatus FormatTemplate(const FieldTemplate& field_template, const Quorvel::QuorvelMap& document,
                           std::string& out);

}  // namespace CommClientsLib
