/*
 * Checks the type tree operations and the schema's merged type on small hand-built trees. Tables
 * drive printing and promotion; the merge, clone and schema tests compare whole trees with
 * operator==, so a broken comparison would disturb them too. Some tests look at the shared
 * pointers directly to pin down which operations share children and which copy or take them over.
 * No state is carried from one test to the next.
 */
#include "tyq/types/type_info.h"

#include <gtest/gtest.h>

namespace TyqLib::Types {
namespace {

TypeInfo P(PrimitiveType p) { return TypeInfo(p); }

TEST(TypeInfoTest, PrintsEveryKind) {
  TypeInfo invalid;
  // TypeKind has a fixed int32_t base, so the cast is well defined; 7 matches no case and drives
  // ToString to its fallback text.
  invalid.kind = static_cast<TypeKind>(7);
  const struct {
    TypeInfo type;
    const char* text;
  } cases[] = {
      {P(Boolean), "boolean"},
      {P(Double), "double"},
      {P(Null), "null"},
      {P(SignedInteger), "signed integer"},
      {P(UnsignedInteger), "unsigned integer"},
      {P(String), "string"},
      {P(static_cast<PrimitiveType>(9)), "unknown"},
      {TypeInfo::MakeArray(P(Double)), "double[]"},
      {TypeInfo::MakeArray(TypeInfo::MakeArray(P(String))), "string[][]"},
      {TypeInfo::MakeObject({{"a", P(String)}}), "object{...}"},
      {invalid, "invalid type"},
  };
  // ToString returns a std::string, so this compares the characters and not two pointers.
  for (const auto& c : cases) EXPECT_EQ(c.type.ToString(), c.text);
}

TEST(TypeInfoTest, Equality) {
  FieldMap ab{{"a", P(String)}, {"b", P(UnsignedInteger)}};
  FieldMap ba;
  ba.emplace("b", P(UnsignedInteger));
  ba.emplace("a", P(String));
  // Only the type of b differs, so sizes and names match and the comparison has to reach the
  // member types.
  FieldMap different{{"a", P(String)}, {"b", P(SignedInteger)}};
  EXPECT_TRUE(TypeInfo::MakeObject(ab) == TypeInfo::MakeObject(ba));
  EXPECT_FALSE(TypeInfo::MakeObject(ab) == TypeInfo::MakeObject(different));
  EXPECT_TRUE(TypeInfo::MakeArray(P(String)) == TypeInfo::MakeArray(P(String)));
  EXPECT_FALSE(TypeInfo::MakeArray(P(String)) == P(String));
  TypeInfo invalid;
  invalid.kind = static_cast<TypeKind>(7);
  // Both sides are the same object: equality has no identity shortcut, and an unknown kind equals
  // nothing.
  EXPECT_FALSE(invalid == invalid);
  // An object without a map has no members.
  TypeInfo bare;
  // Setting the kind alone leaves fields null, while MakeObject({}) allocates an empty map.
  bare.kind = Object;
  EXPECT_TRUE(bare == TypeInfo::MakeObject({}));
}

TEST(TypeInfoTest, PromotionTable) {
  // The result column is read only for rows that succeed; Null in the failing rows is a filler.
  const struct {
    PrimitiveType a, b;
    NimboStatus status;
    PrimitiveType result;
  } cases[] = {
      {UnsignedInteger, SignedInteger, kStatusSuccess, SignedInteger},
      {UnsignedInteger, UnsignedInteger, kStatusSuccess, UnsignedInteger},
      {SignedInteger, Double, kStatusSuccess, Double},
      {UnsignedInteger, Double, kStatusSuccess, Double},
      {Null, String, kStatusSuccess, String},
      {Null, UnsignedInteger, kStatusSuccess, UnsignedInteger},
      {Null, Null, kStatusSuccess, Null},
      {Boolean, Boolean, kStatusSuccess, Boolean},
      {Boolean, Double, kStatusSemanticErrorInTYQSource, Null},
      {String, UnsignedInteger, kStatusSemanticErrorInTYQSource, Null},
      {String, Boolean, kStatusSemanticErrorInTYQSource, Null},
  };
  for (const auto& c : cases) {
    TypeInfo out;
    // The streamed operands print as enum numbers, so unsigned with signed shows up as 4,3.
    EXPECT_EQ(TypeInfo::Promote(P(c.a), P(c.b), out), c.status) << c.a << "," << c.b;
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(out.primitive, c.result) << c.a << "," << c.b;
    }
  }
  TypeInfo out;
  // An array operand fails even though its element type equals the other operand.
  EXPECT_EQ(TypeInfo::Promote(TypeInfo::MakeArray(P(String)), P(String), out),
            kStatusSemanticErrorInTYQSource);
}

TEST(TypeInfoTest, MergeKeepsWhatAllAgreeOn) {
  TypeInfo target = TypeInfo::MakeObject({{"a", P(String)}, {"b", P(UnsignedInteger)}});
  // Here a agrees, b conflicts and is removed, and c exists only on this side and is added.
  TypeInfo::Merge(target,
                  TypeInfo::MakeObject({{"a", P(String)}, {"b", P(String)}, {"c", P(Boolean)}}));
  EXPECT_TRUE(target == TypeInfo::MakeObject({{"a", P(String)}, {"c", P(Boolean)}}));

  TypeInfo array = TypeInfo::MakeArray(P(String));
  TypeInfo::Merge(array, P(String));
  EXPECT_TRUE(array.IsNull());

  TypeInfo arrays = TypeInfo::MakeArray(P(String));
  // The kinds match this time, so the conflict surfaces in the element merge and turns the whole
  // array into null, not into an array of null.
  TypeInfo::Merge(arrays, TypeInfo::MakeArray(P(Double)));
  EXPECT_TRUE(arrays.IsNull());
}

TEST(TypeInfoTest, CloneSharesNothing) {
  TypeInfo original = TypeInfo::MakeObject({{"a", TypeInfo::MakeArray(P(String))}});
  TypeInfo copy = original.Clone();
  EXPECT_TRUE(copy == original);
  // Equality would also hold for a shared map; comparing the pointers shows that the clone has its
  // own.
  EXPECT_NE(copy.fields.get(), original.fields.get());
  // Member a is an array in the copy and a double here, so it is erased from the copy while the
  // original must still hold it.
  TypeInfo::Merge(copy, TypeInfo::MakeObject({{"a", P(Double)}}));
  EXPECT_TRUE(original == TypeInfo::MakeObject({{"a", TypeInfo::MakeArray(P(String))}}));
}

TEST(TypeInfoTest, AccessorsFailOnTheWrongKind) {
  TypeInfo out;
  PrimitiveType p;
  EXPECT_EQ(P(String).GetElementType(out), kStatusSemanticErrorInTYQSource);
  EXPECT_EQ(P(String).GetField("a", out), kStatusSemanticErrorInTYQSource);
  // An empty object has the right kind, so the call gets as far as the lookup and fails there with
  // the same status.
  EXPECT_EQ(TypeInfo::MakeObject({}).GetField("a", out), kStatusSemanticErrorInTYQSource);
  EXPECT_EQ(TypeInfo::MakeArray(P(String)).GetPrimitive(p), kStatusUnexpectedFailure);
  ASSERT_EQ(TypeInfo::MakeArray(P(Double)).GetElementType(out), kStatusSuccess);
  EXPECT_TRUE(out.IsPrimitive(Double));
}

TEST(TypeSchemaTest, AnyEventTypeAndRestrictedScope) {
  std::map<std::string, EventTypeEntry> types;
  types["file"] = {1, TypeInfo::MakeObject({{"pid", P(UnsignedInteger)}, {"path", P(String)}})};
  types["process"] = {2, TypeInfo::MakeObject({{"pid", P(UnsignedInteger)}, {"path", P(Double)}})};
  TypeSchema schema(std::move(types));
  // The constructor has already merged the two types: path is a string in one and a double in the
  // other, so only pid is left.
  EXPECT_TRUE(schema.anyEventType == TypeInfo::MakeObject({{"pid", P(UnsignedInteger)}}));

  // The alias types can be null because the scope copy reads only the names.
  schema.aliases.push_back({"a", nullptr, 0});
  schema.aliases.push_back({"b", nullptr, 1});
  schema.blockedAliases.push_back("x");
  TypeSchema restricted;
  schema.CopyForRestrictedScope(restricted);
  EXPECT_TRUE(restricted.aliases.empty());
  EXPECT_EQ(restricted.blockedAliases, (std::vector<std::string>{"x", "a", "b"}));
}

TEST(TypeInfoTest, BuildersShareOrTakeOverTheirParts) {
  EXPECT_TRUE(TypeInfo::Scalar(UnsignedInteger).IsPrimitive(UnsignedInteger));

  FieldMap fields;
  fields["a"] = TypeInfo::Scalar(String);
  const TypeInfo object = TypeInfo::ObjectOf(fields);
  EXPECT_EQ(object.kind, Object);
  // Arrays and objects keep the default primitive Null, which is why IsNull checks the kind as
  // well.
  EXPECT_EQ(object.primitive, Null);
  EXPECT_TRUE(fields.empty());
  // The member added after the takeover must not reach the object, which still has one.
  fields["b"] = TypeInfo::Scalar(Boolean);
  EXPECT_EQ(object.fields->size(), 1u);

  auto shared = std::make_shared<FieldMap>();
  const TypeInfo first = TypeInfo::ObjectShared(shared);
  TypeInfo second;
  // Assignment copies the pointer, so the member written through shared afterwards appears in both
  // objects.
  second = first;
  (*shared)["x"] = TypeInfo::Scalar(Double);
  EXPECT_EQ(second.fields->count("x"), 1u);
  EXPECT_EQ(first.fields, second.fields);

  const TypeInfo array = TypeInfo::ArrayOf(object);
  EXPECT_EQ(array.kind, Array);
  // ArrayOf copies the object, but its map stays the same one; nothing is cloned.
  EXPECT_EQ(array.element->fields, object.fields);
  EXPECT_EQ(array.ToString(), "object{...}[]");
}

TEST(TypeInfoTest, AssigningToItselfChangesNothing) {
  TypeInfo type = TypeInfo::ArrayOf(TypeInfo::Scalar(String));
  TypeInfo& alias = type;
  type = alias;
  EXPECT_EQ(type.ToString(), "string[]");
  // Move assignment of a shared_ptr goes through a temporary and a swap, so moving onto itself
  // keeps the element.
  type = std::move(alias);
  EXPECT_EQ(type.ToString(), "string[]");
  ASSERT_TRUE(type.element);

  TypeInfo source = TypeInfo::ArrayOf(TypeInfo::Scalar(Boolean));
  TypeInfo target;
  target = std::move(source);
  EXPECT_EQ(target.ToString(), "boolean[]");
  // Moving empties the pointers but merely copies the enums, which leaves source an array without
  // an element.
  EXPECT_EQ(source.kind, Array);
  EXPECT_FALSE(source.element);
}

}  // namespace
}  // namespace TyqLib::Types
