// The compact JSON text of every value kind (SerializeJson) and the map's
// ToJsonString: no white space, map keys in ascending byte order (the order
// of the body), doubles as StringLib::AppendJsonDouble writes them (NaN and
// the infinities as null), String values escaped only when their
// needsEscape mark asks for it and a byte needs it (a held slice is written
// in place, without being copied into the value).
//
// Containers are written by one walk that switches on the type tag of each
// child instead of calling its virtual SerializeJson, and appends through a
// JsonOutput cursor, so a scalar costs a few stores. Containers are entered
// under a NestingGuard: a tree that is too deep or holds itself fails with
// the nesting status instead of recursing without end; what was written
// before the failure stays in out.
#include "core/status.h"
#include "document/internal/json_document_writer.h"
#include "document/internal/json_output.h"
#include "document/values/quorvel_map.h"
#include "document/values/quorvel_value.h"

namespace Quorvel {
namespace {

using internal::JsonOutput;

NimboStatus WriteValue(const QuorvelAbstract& value, JsonOutput& out);

NimboStatus WriteVector(const QuorvelVector& vector, JsonOutput& out) {
  NestingGuard guard(&vector);
  if (guard.status() != kStatusSuccess) return TK_UNIT_FAIL("Vector", guard.status());
  const QuorvelVector::ElementList& elements = vector.Elements();
  if (elements.empty()) {
    out.Append("[]", 2);
    return kStatusSuccess;
  }
  out.Put('[');
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out.Put(',');
    const NimboStatus status = WriteValue(*elements[i], out);
    if (status != kStatusSuccess) return TK_UNIT_FAIL("Vector", status);
  }
  out.Put(']');
  return kStatusSuccess;
}

NimboStatus WriteMap(const QuorvelMap& map, JsonOutput& out) {
  const QuorvelMap::EntryList& entries = map.Entries();
  // The entry list identifies the body for the cycle check.
  NestingGuard guard(&entries);
  if (guard.status() != kStatusSuccess) return TK_UNIT_FAIL("Map", guard.status());
  if (entries.empty()) {
    out.Append("{}", 2);
    return kStatusSuccess;
  }
  out.Put('{');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out.Put(',');
    internal::AppendQuoted(out, entries[i].key, true);
    out.Put(':');
    const NimboStatus status = WriteValue(*entries[i].value, out);
    if (status != kStatusSuccess) return TK_UNIT_FAIL("Map", status);
  }
  out.Put('}');
  return kStatusSuccess;
}

NimboStatus WriteValue(const QuorvelAbstract& value, JsonOutput& out) {
  switch (value.Type()) {
    case ValueType::Null:
      out.Append("null", 4);
      return kStatusSuccess;
    case ValueType::Bool:
      if (static_cast<const QuorvelBool&>(value).Value()) {
        out.Append("true", 4);
      } else {
        out.Append("false", 5);
      }
      return kStatusSuccess;
    case ValueType::U64:
      internal::AppendInteger(out, static_cast<const QuorvelU64&>(value).Value());
      return kStatusSuccess;
    case ValueType::S64:
      internal::AppendInteger(out, static_cast<const QuorvelS64&>(value).Value());
      return kStatusSuccess;
    case ValueType::Double:
      internal::AppendDouble(out, static_cast<const QuorvelDouble&>(value).Value());
      return kStatusSuccess;
    case ValueType::String: {
      const QuorvelString& text = static_cast<const QuorvelString&>(value);
      internal::AppendQuoted(out, text.View(), text.needsEscape);
      return kStatusSuccess;
    }
    case ValueType::Vector:
      return WriteVector(static_cast<const QuorvelVector&>(value), out);
    case ValueType::Map:
      return WriteMap(static_cast<const QuorvelMap&>(value), out);
    case ValueType::None:
      break;
  }
  return TK_UNIT_FAIL("Base", kStatusUnexpectedFailure);
}

template <typename Integer>
void AppendIntegerTo(std::string& out, Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, static_cast<size_t>(result.ptr - digits));
}

}  // namespace

namespace internal {

NimboStatus WriteJsonText(const QuorvelAbstract& value, std::string& out, bool wipe) {
  JsonOutput output(out, wipe);
  return WriteValue(value, output);
}

}  // namespace internal

NimboStatus QuorvelNull::SerializeJson(std::string& out) const {
  out.append("null", 4);
  return kStatusSuccess;
}

NimboStatus QuorvelBool::SerializeJson(std::string& out) const {
  if (value_) {
    out.append("true", 4);
  } else {
    out.append("false", 5);
  }
  return kStatusSuccess;
}

NimboStatus QuorvelU64::SerializeJson(std::string& out) const {
  AppendIntegerTo(out, value_);
  return kStatusSuccess;
}

NimboStatus QuorvelS64::SerializeJson(std::string& out) const {
  AppendIntegerTo(out, value_);
  return kStatusSuccess;
}

NimboStatus QuorvelDouble::SerializeJson(std::string& out) const {
  char text[32];
  out.append(text, internal::FormatJsonDouble(text, value_));
  return kStatusSuccess;
}

NimboStatus QuorvelString::SerializeJson(std::string& out) const {
  const std::string_view text = View();
  if (!needsEscape || internal::FindJsonSpecial(text.data(), text.size()) == text.size()) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return kStatusSuccess;
  }
  JsonOutput output(out, false);
  internal::AppendQuoted(output, text, true);
  return kStatusSuccess;
}

NimboStatus QuorvelVector::SerializeJson(std::string& out) const {
  JsonOutput output(out, false);
  return WriteVector(*this, output);
}

NimboStatus QuorvelMap::SerializeJson(std::string& out) const {
  EnsureBody();
  JsonOutput output(out, false);
  return WriteMap(*this, output);
}

std::string QuorvelMap::ToJsonString() const {
  std::string out;
  if (SerializeJson(out) != kStatusSuccess) out.clear();
  return out;
}

}  // namespace Quorvel
