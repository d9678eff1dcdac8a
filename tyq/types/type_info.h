// The static types of the query language: TypeInfo (a primitive, an array
// of an element type, or an object with typed members), with printing,
// equality, promotion of two operands, merging and deep copies; and
// TypeSchema, the typed event schema that queries resolve names against.
// Built by the schema builder and the syntax tree on the rule compilation
// thread. Thread-safety: value types; pointees shared between copies are
// never modified once shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"

namespace TyqLib::Types {

enum PrimitiveType : int32_t {
  Boolean = 0,
  Double = 1,
  Null = 2,
  SignedInteger = 3,
  UnsignedInteger = 4,
  String = 5,
};

enum TypeKind : int32_t {
  Array = 0,
  Object = 1,
  Primitive = 2,
};

struct TypeInfo;
using FieldMap = std::map<std::string, TypeInfo>;

struct TypeInfo {
  PrimitiveType primitive = Null;
  TypeKind kind = Primitive;
  std::shared_ptr<TypeInfo> element;
  std::shared_ptr<FieldMap> fields;

  TypeInfo() = default;
  explicit TypeInfo(PrimitiveType p) : primitive(p) {}
  TypeInfo(const TypeInfo&) = default;
  TypeInfo& operator=(const TypeInfo&) = default;
  TypeInfo(TypeInfo&&) = default;
  TypeInfo& operator=(TypeInfo&&) = default;

  static TypeInfo MakePrimitive(PrimitiveType p) { return TypeInfo(p); }
  static TypeInfo MakeArray(const TypeInfo& element);
  static TypeInfo MakeObject(FieldMap fields);

  // The builders of type trees (the event schema builder composes them):
  // a scalar of `p`; an object that takes over the members of `fields`
  // (left empty and usable); an object sharing `fields`; an array taking
  // over `element`.
  static TypeInfo Scalar(PrimitiveType p) { return TypeInfo(p); }
  static TypeInfo ObjectOf(FieldMap& fields);
  static TypeInfo ObjectShared(std::shared_ptr<FieldMap> fields);
  static TypeInfo ArrayOf(TypeInfo element);

  bool IsPrimitive() const { return kind == Primitive; }
  bool IsPrimitive(PrimitiveType p) const { return kind == Primitive && primitive == p; }
  bool IsNull() const { return IsPrimitive(Null); }
  bool IsNumber() const {
    return kind == Primitive &&
           (primitive == Double || primitive == SignedInteger || primitive == UnsignedInteger);
  }

  // "boolean", "string[]", "object{...}", "invalid type", ...
  std::string ToString() const;
  // A deep copy: nothing of it is shared with this type.
  TypeInfo Clone() const;
  // The element type of an array; kStatusSemanticErrorInTYQSource otherwise.
  [[nodiscard]] NimboStatus GetElementType(TypeInfo& out) const;
  // The type of member `name` of an object; kStatusSemanticErrorInTYQSource when absent or no
  // object.
  [[nodiscard]] NimboStatus GetField(const std::string& name, TypeInfo& out) const;
  // The primitive type; kStatusUnexpectedFailure for an array or object.
  [[nodiscard]] NimboStatus GetPrimitive(PrimitiveType& out) const;

  // Reduces `target` in place to what it has in common with `other`; the
  // null primitive stands for nothing in common.
  static void Merge(TypeInfo& target, const TypeInfo& other);
  // The common primitive of two operands: null combines with anything,
  // unsigned with signed gives signed, any integer with a double gives
  // double; boolean and string only with themselves. kStatusSemanticErrorInTYQSource otherwise.
  [[nodiscard]] static NimboStatus Promote(const TypeInfo& a, const TypeInfo& b, TypeInfo& out);
};

bool operator==(const TypeInfo& a, const TypeInfo& b);
inline bool operator!=(const TypeInfo& a, const TypeInfo& b) { return !(a == b); }

// The printed name of a primitive type ("unknown" outside the table).
const char* PrimitiveTypeName(int32_t primitive);

struct SequenceAlias {
  std::string name;
  std::shared_ptr<TypeInfo> type;
  uint64_t number = 0;
};

struct EventTypeEntry {
  uint64_t mask = 0;
  TypeInfo type;
};

class TypeSchema {
 public:
  TypeSchema() = default;
  // Takes over the event types and computes anyEventType from them.
  explicit TypeSchema(std::map<std::string, EventTypeEntry> types);

  // anyEventType becomes the merge of every event type's document type.
  void ComputeAnyEventType();
  // `out` becomes a copy whose aliases are all blocked.
  void CopyForRestrictedScope(TypeSchema& out) const;

  std::map<std::string, EventTypeEntry> eventTypes;
  TypeInfo anyEventType;
  std::vector<SequenceAlias> aliases;
  std::vector<std::string> blockedAliases;
};

}  // namespace TyqLib::Types
