// Filter-list documents for the tests of the list holders and their users.
// ListFromJson parses a list document; an element of "entries" written in
// the short form {"id": text, "field": dotted path, "value": text} (no
// "type") becomes the filter {"type": "simple", "id": ..., "entries":
// [{"type": "exact", "field": ..., "operator": "included", "value": ...}]},
// keeping its other keys (such as "trust_descendants"), so that the tests
// state their lists briefly and the real compiler reads them.
// Thread-safety: plain functions.
#pragma once

#include <memory>
#include <string>

#include "document/values/quorvel_map.h"
#include "document/values/quorvel_value.h"
#include "winemu/base/wstring.h"

namespace tktest {

// A plain-character path (a drive or device path) as a list's JSON text
// holds it: each backslash doubled.
inline std::string ListJsonText(const WString& text) {
  std::string out;
  for (char16_t c : text) {
    if (c == u'\\')
      out += "\\\\";
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

// The short form of one element as a filter, when it is one.
inline void ExpandShortFilter(Quorvel::QuorvelMap& element) {
  if (element.HasKey("type") || !element.HasKey("field")) return;
  Quorvel::QuorvelMap entry;
  (void)entry.SetString("type", "exact");
  std::string text;
  if (element.GetString("field", text) == kStatusSuccess) (void)entry.SetString("field", text);
  (void)entry.SetString("operator", "included");
  if (element.GetString("value", text) == kStatusSuccess) (void)entry.SetString("value", text);
  (void)element.Remove("field");
  (void)element.Remove("value");
  (void)element.SetString("type", "simple");
  (void)element.AppendMap("entries", entry);
}

// A list document from JSON text (an empty holder when the text does not
// parse).
inline std::shared_ptr<const Quorvel::QuorvelMap> ListFromJson(const std::string& json) {
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  if (document->FromJson(json, 0) != kStatusSuccess) {
    return nullptr;
  }
  uint64_t count = 0;
  if (document->GetVectorSize("entries", count) == kStatusSuccess) {
    for (uint64_t index = 0; index < count; ++index) {
      Quorvel::QuorvelMap element;
      if (document->GetMapAt("entries", index, element) == kStatusSuccess) {
        ExpandShortFilter(element);
      }
    }
  }
  return document;
}

}  // namespace tktest
