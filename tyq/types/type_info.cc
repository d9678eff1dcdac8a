/*
 * Implements the operations on type trees (building, printing, deep copying, comparing, merging
 * and promoting) and the schema that folds its event types into one combined type. Child types
 * hang off shared pointers, so plain assignment shares subtrees and Clone is what separates them.
 * Merge therefore builds replacement children and swaps them in, which leaves other holders of the
 * old children unchanged. The null primitive doubles as the merge result for conflicting types,
 * and the recursion drops members and arrays that end up as it.
 */
#include "tyq/types/type_info.h"

#include "core/logging/unit_trace.h"

namespace TyqLib::Types {
namespace {

constexpr const char* kUnit = "Types";

// Null is not numeric here, so Promote has to let it through with checks of its own.
bool IsNumeric(PrimitiveType p) {
  return p == Double || p == SignedInteger || p == UnsignedInteger;
}

}  // namespace

const char* PrimitiveTypeName(int32_t primitive) {
  switch (primitive) {
    case Boolean:
      return "boolean";
    case Double:
      return "double";
    case Null:
      return "null";
    case SignedInteger:
      return "signed integer";
    case UnsignedInteger:
      return "unsigned integer";
    case String:
      return "string";
    default:
      return "unknown";
  }
}

TypeInfo TypeInfo::MakeArray(const TypeInfo& element) { return ArrayOf(element); }

// The map arrives by value, so ObjectOf empties only this local copy.
TypeInfo TypeInfo::MakeObject(FieldMap fields) { return ObjectOf(fields); }

TypeInfo TypeInfo::ObjectOf(FieldMap& fields) {
  TypeInfo t;
  t.kind = Object;
  t.fields = std::make_shared<FieldMap>(std::move(fields));
  // A moved-from map has unspecified contents; clearing it lets the caller refill it from empty.
  fields.clear();
  return t;
}

TypeInfo TypeInfo::ObjectShared(std::shared_ptr<FieldMap> fields) {
  TypeInfo t;
  t.kind = Object;
  t.fields = std::move(fields);
  return t;
}

TypeInfo TypeInfo::ArrayOf(TypeInfo element) {
  TypeInfo t;
  t.kind = Array;
  t.element = std::make_shared<TypeInfo>(std::move(element));
  return t;
}

std::string TypeInfo::ToString() const {
  switch (kind) {
    case Array:
      return (element ? element->ToString() : std::string("null")) + "[]";
    case Object:
      return "object{...}";
    case Primitive:
      return PrimitiveTypeName(primitive);
  }
  // Reached only when kind holds a value outside the enum, since each case above returns.
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  return "invalid type";
}

TypeInfo TypeInfo::Clone() const {
  TypeInfo t;
  switch (kind) {
    case Array:
      t.kind = Array;
      if (element) t.element = std::make_shared<TypeInfo>(element->Clone());
      return t;
    case Object:
      t.kind = Object;
      t.fields = std::make_shared<FieldMap>();
      // An object without a map clones to one with an empty map; operator== treats the two as
      // equal.
      if (fields) {
        for (const auto& [name, type] : *fields) t.fields->emplace(name, type.Clone());
      }
      return t;
    case Primitive:
      t.primitive = primitive;
      return t;
  }
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  return t;
}

NimboStatus TypeInfo::GetElementType(TypeInfo& out) const {
  if (kind != Array || !element) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  // Copies one level only: nested element and fields pointers stay shared with this type.
  out = *element;
  return kStatusSuccess;
}

NimboStatus TypeInfo::GetField(const std::string& name, TypeInfo& out) const {
  if (kind != Object || !fields) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  auto it = fields->find(name);
  if (it == fields->end()) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = it->second;
  return kStatusSuccess;
}

NimboStatus TypeInfo::GetPrimitive(PrimitiveType& out) const {
  if (kind != Primitive) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  out = primitive;
  return kStatusSuccess;
}

bool operator==(const TypeInfo& a, const TypeInfo& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Array:
      if (!a.element || !b.element) return !a.element && !b.element;
      return *a.element == *b.element;
    case Object: {
      const size_t na = a.fields ? a.fields->size() : 0;
      const size_t nb = b.fields ? b.fields->size() : 0;
      if (na != nb) return false;
      // Past this line both maps exist and have the same size, so the walk below may dereference
      // them and needs just one end check.
      if (na == 0) return true;
      // Maps iterate in key order, so members pair up by name whatever order they were inserted
      // in.
      auto ia = a.fields->begin();
      for (auto ib = b.fields->begin(); ib != b.fields->end(); ++ia, ++ib) {
        if (ia->first != ib->first || !(ia->second == ib->second)) return false;
      }
      return true;
    }
    case Primitive:
      return a.primitive == b.primitive;
  }
  return false;
}

// Object members found on one side only are kept; those whose types conflict disappear. For
// example {a: string, b: unsigned} merged with {b: string, c: boolean} leaves {a: string, c:
// boolean}.
void TypeInfo::Merge(TypeInfo& target, const TypeInfo& other) {
  if (target.kind != other.kind) {
    target = TypeInfo();
    return;
  }
  switch (target.kind) {
    case Primitive:
      if (target.primitive != other.primitive) target = TypeInfo();
      return;
    case Array: {
      if (!target.element || !other.element) {
        target = TypeInfo();
        return;
      }
      // Merge writes into its target, and the element may be shared with other types, so it works
      // on a clone.
      TypeInfo merged = target.element->Clone();
      Merge(merged, *other.element);
      if (merged.IsNull()) {
        target = TypeInfo();
        return;
      }
      target.element = std::make_shared<TypeInfo>(std::move(merged));
      return;
    }
    case Object: {
      auto result = std::make_shared<FieldMap>();
      if (target.fields) {
        for (const auto& [name, type] : *target.fields) result->emplace(name, type.Clone());
      }
      if (other.fields) {
        for (const auto& [name, type] : *other.fields) {
          auto it = result->find(name);
          if (it == result->end()) {
            result->emplace(name, type.Clone());
            continue;
          }
          Merge(it->second, type);
          // Null means a conflict or a member that was null on both sides; either way it is
          // dropped.
          if (it->second.IsNull()) result->erase(it);
        }
      }
      target.fields = std::move(result);
      return;
    }
  }
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  target = TypeInfo();
}

NimboStatus TypeInfo::Promote(const TypeInfo& a, const TypeInfo& b, TypeInfo& out) {
  if (a.kind != Primitive || b.kind != Primitive) {
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  const PrimitiveType pa = a.primitive;
  const PrimitiveType pb = b.primitive;
  if (pa != Null && pb != Null && pa != pb && !(IsNumeric(pa) && IsNumeric(pb))) {
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  PrimitiveType result;
  if (pa == Double || pb == Double) {
    result = Double;
  } else if (IsNumeric(pa) || IsNumeric(pb)) {
    result = (pa == SignedInteger || pb == SignedInteger) ? SignedInteger : UnsignedInteger;
  } else {
    // What remains is null or two equal non-numeric types, so the side that is not null decides;
    // two nulls stay null.
    result = pa != Null ? pa : pb;
  }
  out = TypeInfo(result);
  return kStatusSuccess;
}

TypeSchema::TypeSchema(std::map<std::string, EventTypeEntry> types) : eventTypes(std::move(types)) {
  ComputeAnyEventType();
}

// Starts from a clone of the first entry and folds in the others in key order. The result is not
// refreshed when eventTypes changes later, so call this again after editing the map.
void TypeSchema::ComputeAnyEventType() {
  if (eventTypes.empty()) return;
  auto it = eventTypes.begin();
  anyEventType = it->second.type.Clone();
  for (++it; it != eventTypes.end(); ++it) TypeInfo::Merge(anyEventType, it->second.type);
}

void TypeSchema::CopyForRestrictedScope(TypeSchema& out) const {
  out = *this;
  // Names already blocked stay in front: blocked x with aliases a and b gives x, a, b.
  for (const auto& alias : aliases) out.blockedAliases.push_back(alias.name);
  out.aliases.clear();
}

}  // namespace TyqLib::Types
