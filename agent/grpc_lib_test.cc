#include "agent/internal/grpc_lib.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using Quorvel::QuorvelMap;
using Quorvel::ValueType;

google::protobuf::Struct StructOf(const std::string& json) {
  google::protobuf::Struct out;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &out).ok()) << json;
  return out;
}

int32_t KindOf(const QuorvelMap& map, const std::string& key) {
  int32_t kind = -1;
  if (!map.HasKey(key, &kind)) return -1;
  return kind;
}

constexpr int32_t Tag(ValueType type) { return static_cast<int32_t>(type); }

// Each scalar kind lands as the typed value features read later; no value is
// ever a signed integer.
TEST(StructToMap, ScalarKindsBecomeTypedValues) {
  struct Case {
    const char* json;
    ValueType kind;
    const char* text;  // the JSON form of the stored map
  };
  const Case cases[] = {
      {R"({"a": 1})", ValueType::U64, R"({"a":1})"},
      {R"({"a": 1.0})", ValueType::U64, R"({"a":1})"},
      {R"({"a": -2})", ValueType::U64, R"({"a":0})"},
      {R"({"a": 1e30})", ValueType::U64, R"({"a":18446744073709551615})"},
      {R"({"a": 1.5})", ValueType::Double, nullptr},
      {R"({"a": "x"})", ValueType::String, R"({"a":"x"})"},
      {R"({"a": true})", ValueType::Bool, R"({"a":true})"},
      {R"({"a": null})", ValueType::Null, R"({"a":null})"},
      {R"({"a": {"k": 2}})", ValueType::Map, R"({"a":{"k":2}})"},
  };
  for (const Case& c : cases) {
    QuorvelMap out;
    ASSERT_EQ(GrpcLib::StructToMap(StructOf(c.json), out), kStatusSuccess) << c.json;
    EXPECT_EQ(KindOf(out, "a"), Tag(c.kind)) << c.json;
    if (c.text != nullptr) {
      EXPECT_EQ(out.ToJsonString(), c.text) << c.json;
    }
  }
  QuorvelMap big;
  ASSERT_EQ(GrpcLib::StructToMap(StructOf(R"({"a": 18446744073709551616})"), big), 0);
  uint64_t value = 0;
  ASSERT_EQ(big.GetU64("a", value), kStatusSuccess);
  EXPECT_EQ(value, std::numeric_limits<uint64_t>::max());
}

TEST(StructToMap, ListsBecomeVectorsOfConvertedElements) {
  QuorvelMap out;
  ASSERT_EQ(GrpcLib::StructToMap(StructOf(R"({"a": [1, "x", null, true, {"k": 2}, 2.5]})"), out),
            0);
  EXPECT_EQ(KindOf(out, "a"), Tag(ValueType::Vector));
  EXPECT_EQ(out.ToJsonString(), R"({"a":[1,"x",null,true,{"k":2},2.5]})");

  QuorvelMap empty_list;
  ASSERT_EQ(GrpcLib::StructToMap(StructOf(R"({"a": [], "b": 1})"), empty_list), 0);
  EXPECT_FALSE(empty_list.HasKey("a"));
  EXPECT_TRUE(empty_list.HasKey("b"));

  QuorvelMap none;
  ASSERT_EQ(GrpcLib::StructToMap(google::protobuf::Struct(), none), 0);
  EXPECT_TRUE(none.IsEmpty());
}

// What a document cannot hold fails the conversion, at the top and below
// it, instead of leaving a policy with a silently missing setting.
TEST(StructToMap, UnconvertibleValuesFail) {
  const char* lists_in_lists[] = {R"({"a": [[1]]})", R"({"m": {"a": [1, [2]]}})",
                                  R"({"v": [{"a": [[1]]}]})"};
  for (const char* json : lists_in_lists) {
    QuorvelMap out;
    EXPECT_EQ(GrpcLib::StructToMap(StructOf(json), out), kStatusUnexpectedFailure) << json;
  }

  google::protobuf::Struct kindless;
  (*kindless.mutable_fields())["a"];  // a value with no kind set
  QuorvelMap out;
  EXPECT_EQ(GrpcLib::StructToMap(kindless, out), kStatusUnexpectedFailure);

  google::protobuf::Struct nested;
  (*(*nested.mutable_fields())["m"].mutable_struct_value()->mutable_fields())["a"];
  QuorvelMap nested_out;
  EXPECT_EQ(GrpcLib::StructToMap(nested, nested_out), kStatusUnexpectedFailure);

  // A kindless element of a list is skipped.
  google::protobuf::Struct element;
  auto* list = (*element.mutable_fields())["a"].mutable_list_value();
  list->add_values();
  list->add_values()->set_number_value(3);
  QuorvelMap element_out;
  ASSERT_EQ(GrpcLib::StructToMap(element, element_out), kStatusSuccess);
  EXPECT_EQ(element_out.ToJsonString(), R"({"a":[3]})");
}

TEST(StructToMap, ReplacesEntriesTheMapHolds) {
  QuorvelMap out;
  ASSERT_EQ(out.SetString("a", "old"), kStatusSuccess);
  ASSERT_EQ(out.SetString("keep", "k"), kStatusSuccess);
  ASSERT_EQ(GrpcLib::StructToMap(StructOf(R"({"a": 7})"), out), kStatusSuccess);
  EXPECT_EQ(out.ToJsonString(), R"({"a":7,"keep":"k"})");
}

}  // namespace
