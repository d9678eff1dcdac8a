/*
 * Exercises the value type through its public interface: values are built by hand, then looked up,
 * compared, moved, measured or exported, and the results are read back through the accessors or a
 * QuorvelMap. The tests share no state, only the Obj helper, so each stands alone. Several
 * expectations fix exact rules, such as first-of-duplicates, kind before value, and flattened
 * lists.
 */
#include "tyq/event/data_element.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "document/values/quorvel_map.h"
#include "tyq/mem/memory_tracker.h"

namespace TyqLib {
namespace {

DataElement Obj(std::vector<DataEntry> entries) { return DataElement::Object(std::move(entries)); }

TEST(DataElementTest, MemberLookupIsExact) {
  // The entries are given out of order on purpose. Sorted by bytes they are "Name", "name",
  // "process.name", since capitals come before small letters.
  const DataElement object = Obj(
      {{"process.name", DataElement("a")}, {"name", DataElement("b")}, {"Name", DataElement("c")}});
  // A null "found" marks an expected miss. "nam" and "process" are prefixes of stored names and
  // would hit if the lookup compared only the key's length.
  const struct {
    const char* key;
    const char* found;
  } cases[] = {
      {"name", "b"},     {"Name", "c"},        {"process.name", "a"}, {"nam", nullptr},
      {"NAME", nullptr}, {"process", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    const DataElement* out = nullptr;
    const bool hit = object.FindMember(c.key, std::strlen(c.key), &out);
    EXPECT_EQ(hit, c.found != nullptr) << c.key;
    if (hit && c.found != nullptr) {
      EXPECT_EQ(out->AsString(), c.found);
    }
  }
  const DataElement* out = nullptr;
  EXPECT_FALSE(Obj({}).FindMember("a", 1, &out));
  // A value of the wrong kind answers like a missing name, with false rather than an exception.
  EXPECT_FALSE(DataElement("text").FindMember("a", 1, &out));

  const DataElement list = DataElement::List({DataElement(uint64_t{1}), DataElement(true)});
  ASSERT_TRUE(list.GetElement(1, &out));
  EXPECT_TRUE(out->AsBool());
  // The list has two elements, so 2 is the first index out of range.
  EXPECT_FALSE(list.GetElement(2, &out));
  EXPECT_FALSE(object.GetElement(0, &out));
}

TEST(DataElementTest, ObjectsKeepTheFirstOfEqualNames) {
  const DataElement object = Obj({{"b", DataElement(uint64_t{1})},
                                  {"a", DataElement(uint64_t{2})},
                                  {"b", DataElement(uint64_t{3})}});
  ASSERT_EQ(object.AsObject().size(), 2u);
  EXPECT_EQ(object.AsObject()[0].name, "a");
  // The value 1 belongs to the "b" given first; a 3 here would mean that the later duplicate had
  // won.
  EXPECT_EQ(object.AsObject()[1].value.AsUInt64(), 1u);
}

TEST(DataElementTest, Ordering) {
  // The first rows show that kind outranks value: an unsigned 0 is not less than the largest
  // signed number. NaN is less in neither direction. In the row with b=0 and a=9 the names decide,
  // so the smaller value does not count.
  const struct {
    DataElement a, b;
    bool less;
  } cases[] = {
      {DataElement(int64_t{5}), DataElement(uint64_t{5}), true},
      {DataElement(uint64_t{0}), DataElement(int64_t{INT64_MAX}), false},
      {DataElement(), DataElement(false), true},
      {DataElement(false), DataElement(true), true},
      {DataElement(std::nan("")), DataElement(1.0), false},
      {DataElement(1.0), DataElement(std::nan("")), false},
      {DataElement("ab"), DataElement("abc"), true},
      {Obj({{"a", DataElement(uint64_t{1})}}),
       Obj({{"a", DataElement(uint64_t{1})}, {"b", DataElement(uint64_t{1})}}), true},
      {Obj({{"a", DataElement(uint64_t{1})}, {"b", DataElement(uint64_t{1})}}),
       Obj({{"a", DataElement(uint64_t{1})}}), false},
      {Obj({{"b", DataElement(uint64_t{0})}}), Obj({{"a", DataElement(uint64_t{9})}}), false},
      {DataElement::List({DataElement(uint64_t{1})}),
       DataElement::List({DataElement(uint64_t{1}), DataElement(uint64_t{0})}), true},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].a < cases[i].b, cases[i].less) << i;
  }
}

TEST(DataElementTest, CopyAndMove) {
  DataElement source = Obj({{"a", DataElement("some text that is long enough")}});
  source.set_hidden(true);
  DataElement copy;
  copy = source;
  EXPECT_TRUE(copy.hidden());
  // The copy holds exactly what it needs, which the size accounting depends on.
  EXPECT_EQ(copy.AsObject().capacity(), copy.AsObject().size());
  DataElement moved(std::move(source));
  EXPECT_EQ(moved.AsObject().size(), 1u);
  EXPECT_EQ(source.kind(), kDataObject);  // the source keeps its kind, emptied
  EXPECT_TRUE(source.AsObject().empty());
  // MoveAssign takes a plain reference, so a self-move needs no cast. The payload must survive it.
  moved.MoveAssign(moved);
  EXPECT_EQ(moved.AsObject().size(), 1u);
  moved.Reset();
  EXPECT_EQ(moved.kind(), kDataNull);
}

TEST(DataElementTest, SizeCountsCapacities) {
  Mem::SizeCounter counter;
  DataElement("x").AccumulateSize(counter);
  // The text owns no heap memory; 15 is the inline capacity of a libstdc++ string, so the figure
  // depends on the standard library in use.
  EXPECT_EQ(counter.ownedBytes, 15u);
  Mem::SizeCounter scalars;
  DataElement(uint64_t{1}).AccumulateSize(scalars);
  DataElement().AccumulateSize(scalars);
  EXPECT_EQ(scalars.ownedBytes, 0u);
  Mem::SizeCounter nested;
  Obj({{"a", DataElement::List({DataElement("y")})}}).AccumulateSize(nested);
  // One entry slot, 15 for the name "a", one element slot in the list and 15 for the text "y".
  EXPECT_EQ(nested.ownedBytes, sizeof(DataEntry) + 15 + sizeof(DataElement) + 15);
}

TEST(DataElementTest, ToQuorvel) {
  // Only the member is hidden, not the object around it, so the export succeeds and leaves the map
  // empty.
  DataElement hidden_only = Obj({{"secret", DataElement("x", true)}});
  Quorvel::QuorvelMap without;
  ASSERT_EQ(hidden_only.ObjectToQuorvel(without, false), kStatusSuccess);
  EXPECT_TRUE(without.IsEmpty());
  Quorvel::QuorvelMap with;
  ASSERT_EQ(hidden_only.ObjectToQuorvel(with, true), kStatusSuccess);
  std::string text;
  ASSERT_EQ(with.GetString("secret", text), kStatusSuccess);
  EXPECT_EQ(text, "x");

  DataElement lists = Obj(
      {{"l",
        DataElement::List({DataElement::List({DataElement(uint64_t{1}), DataElement(uint64_t{2})}),
                           DataElement(uint64_t{3})})},
       {"e", DataElement::List({})}});
  Quorvel::QuorvelMap flat;
  ASSERT_EQ(lists.ObjectToQuorvel(flat, false), kStatusSuccess);
  uint64_t size = 0;
  ASSERT_EQ(flat.GetVectorSize("l", size), kStatusSuccess);
  // The inner list's 1 and 2 and the outer 3 share one vector. Kept as a nested list, they would
  // give a size of 2.
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(flat.GetVectorSize("e", size), kStatusSuccess);
  // The empty list must still exist as a vector; a missing key would fail the size query above.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(DataElement("x").ObjectToQuorvel(flat, false), kStatusNotSupported);
}

TEST(DataElementTest, PlainValuesKeepTheirKindWidthAndHiddenFlag) {
  EXPECT_EQ(DataElement(uint16_t{65535}, true).AsUInt64(), 65535u);
  EXPECT_TRUE(DataElement(uint16_t{1}, true).hidden());
  EXPECT_EQ(DataElement(uint32_t{0xffffffff}).AsUInt64(), 0xffffffffu);
  // Widening has to carry the sign: filled with zeros, -1 would become 4294967295.
  const DataElement minus_one(int32_t{-1});
  EXPECT_EQ(minus_one.kind(), kDataInt64);
  EXPECT_EQ(minus_one.AsInt64(), -1);
  EXPECT_EQ(DataElement(true).kind(), kDataBool);
  EXPECT_EQ(DataElement(2.5).kind(), kDataDouble);
  EXPECT_EQ(DataElement().kind(), kDataNull);
  EXPECT_FALSE(DataElement().hidden());

  std::string text = "moved";
  const DataElement from_text(std::move(text), true);
  EXPECT_EQ(from_text.AsString(), "moved");
  text = "reused";
  EXPECT_EQ(text, "reused");

  std::vector<DataElement> elements;
  elements.emplace_back(uint64_t{1});
  elements.emplace_back(std::string("a"));
  const DataElement list(std::move(elements), true);
  EXPECT_EQ(list.kind(), kDataList);
  EXPECT_EQ(list.AsList().size(), 2u);
  EXPECT_TRUE(list.hidden());
  // The constructor empties the caller's vector, so it can be filled again at once, as the next
  // lines do.
  EXPECT_TRUE(elements.empty());
  elements.emplace_back(false);
  EXPECT_EQ(elements.size(), 1u);
}

TEST(DataElementTest, Utf16TextBecomesUtf8OrEmpty) {
  const DataElement text(std::u16string(u"C:\\Pr\u00fcfung\\\U0001F600"), false);
  EXPECT_EQ(text.kind(), kDataString);
  // The literal is split because a hex escape takes in every hex digit that follows, so the "f"
  // would become part of \xbc. The last character is a surrogate pair in UTF-16 and four bytes in
  // UTF-8.
  EXPECT_EQ(text.AsString(),
            "C:\\Pr\xc3\xbc"
            "fung\\\xf0\x9f\x98\x80");
  // A high surrogate followed by a plain letter cannot be converted. The whole text is dropped,
  // including the valid "a" and "b", while the kind and the hidden flag stay.
  const std::u16string lone{u'a', static_cast<char16_t>(0xd800), u'b'};
  const DataElement broken(lone, true);
  EXPECT_EQ(broken.kind(), kDataString);
  EXPECT_EQ(broken.AsString(), "");
  EXPECT_TRUE(broken.hidden());
}

}  // namespace
}  // namespace TyqLib
