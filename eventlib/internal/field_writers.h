// Writers of one record field into a document map, one overload per field
// type, used by the generated conversions. Until the document key tables
// land, a field is written under its own field name. Shared references
// (performance entry, proceed event) are never written.
//
// Thread-safety: stateless; the caller owns the map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "document/buffer.h"
#include "document/quorvel_map.h"
#include "eventlib/record_refs.h"
#include "winemu/base/utf_codec.h"
#include "winemu/base/wstring.h"

namespace EventLibInternal {

inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key, const std::string& v) {
  (void)map.SetString(key, v);  // a map write has no failure the record could act on
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key, const WString& v) {
  (void)map.SetWideString(key, v);
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key, bool v) {
  (void)map.SetBool(key, v);
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key, int32_t v) {
  (void)map.SetS32(key, v);
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key, int64_t v) {
  (void)map.SetS64(key, v);
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key, uint16_t v) {
  (void)map.SetU64(key, v);
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key, uint32_t v) {
  (void)map.SetU64(key, v);
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key, uint64_t v) {
  (void)map.SetU64(key, v);
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key, double v) {
  (void)map.SetDouble(key, v);
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key,
                       const std::vector<std::string>& v) {
  (void)map.EnsureVector(key);
  for (const std::string& item : v) (void)map.AppendString(key, item);
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key,
                       const std::vector<WString>& v) {
  (void)map.EnsureVector(key);
  for (const WString& item : v) {
    std::string text;
    (void)winemu::Utf16ToUtf8(item, winemu::UtfMode::kLenient, &text);
    (void)map.AppendStringMoved(key, std::move(text));
  }
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key,
                       const std::vector<uint64_t>& v) {
  (void)map.EnsureVector(key);
  for (uint64_t item : v) (void)map.AppendU64(key, item);
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key,
                       const std::vector<uint8_t>& v) {
  (void)map.SetBinary(key, v.data(), v.size());
}
inline void WriteValue(Quorvel::QuorvelMap& map, std::string_view key, const Buffer& v) {
  (void)map.SetBinary(key, v.Data(), v.Size());
}
inline void WriteValue(Quorvel::QuorvelMap&, std::string_view, const PerformanceEntryRef&) {}
inline void WriteValue(Quorvel::QuorvelMap&, std::string_view, const ProceedEventRef&) {}

// A list of nested records: each element's own document, with the flags.
template <class Nested>
void WriteNestedList(Quorvel::QuorvelMap& map, std::string_view key, std::vector<Nested>& list,
                     bool reservedOption, bool includeHidden, bool includeDetail) {
  (void)map.EnsureVector(key);
  for (Nested& element : list) {
    Quorvel::QuorvelMap document;
    (void)element.GetDocument(document, reservedOption, includeHidden, includeDetail);
    (void)map.AppendMap(key, document);
  }
}

}  // namespace EventLibInternal
