// Tests of the document map's core and typed scalar members: key order, body
// sharing and moving, clone and copy semantics, MergeMissing, AddMissing,
// Merge, redacting copies, the vector checks and the width-checked getters.
#include "document/values/quorvel_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

namespace Quorvel {
namespace {

// Checks the map through its public calls, mostly by comparing JSON text, which works because keys
// are written in a fixed order. Many cases turn on who holds a body: GetMap and ShareFrom give
// handles on the same body, while Clone, CopyFrom and the merges make deep copies. To tell these
// apart, the tests change one side afterwards and look at the other. The scalar cases work with
// pairs of numbers on both sides of a width limit.
constexpr NimboStatus kOk = kStatusSuccess;
constexpr NimboStatus kType = kStatusInvalidType;
constexpr NimboStatus kAbsent = kStatusNotFound;

// {"a":1,"m":{"x":1}} style builders for the merge cases.
QuorvelMap Nested(std::string_view key, std::string_view inner_key, uint64_t value) {
  // Nested("m", "x", 1) gives {"m":{"x":1}}, with the numbers stored as U64.
  QuorvelMap inner;
  (void)inner.SetU64(inner_key, value);
  QuorvelMap outer;
  (void)outer.SetMap(key, inner);
  return outer;
}

// Reading must work on a map that was never written to: size 0, nothing found, and "{}" as text.
TEST(QuorvelMapCore, NewMapIsEmptyWithoutBody) {
  QuorvelMap map;
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_EQ(map.Size(), 0u);
  QuorvelMap::Position position = nullptr;
  EXPECT_EQ(map.Find("a", position), kAbsent);
  EXPECT_EQ(map.ToJsonString(), "{}");
}

// Bytes compare as unsigned, so 0xC3 sorts after "b"; as signed characters it would come first. A
// dot is lower than any letter, which puts "a.b" before "aa", and "B" comes before "a".
TEST(QuorvelMapCore, KeysAreListedInUnsignedByteOrder) {
  QuorvelMap map;
  for (const char* key : {"b", "aa", "a.b", "B", "", "ab", "a", "\xC3\xA9"}) {
    (void)map.SetNull(key);
  }
  // Starts with an entry of its own to show that GetKeys replaces the content of the output
  // instead of adding to it.
  std::vector<std::string> keys{"stale"};
  ASSERT_EQ(map.GetKeys(keys), kOk);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "a.b", "aa", "ab", "b", "\xC3\xA9"}));
}

TEST(QuorvelMapCore, SmallMapsKeepEveryValueWithItsKeyWhateverTheInsertOrder) {
  // Small maps insert into place, moving the entries after it; long keys
  // live on the heap, so a move that lost or doubled one shows here. The
  // counts cross the list's growth points (4, 8, 16).
  const std::string prefix = "a key far too long for any short-string buffer ";
  // The counts lie on and just past the growth points, so the list is filled to the brim and also
  // made to grow.
  for (const int count : {1, 4, 5, 8, 9, 16}) {
    for (const char* order : {"descending", "ascending", "outside in"}) {
      std::vector<int> numbers;
      for (int i = 0; i < count; ++i) numbers.push_back(i);
      if (std::string(order) == "descending") std::reverse(numbers.begin(), numbers.end());
      // Takes numbers from both ends in turn, so inserts alternate between front and back. Five
      // keys arrive as 0, 4, 1, 3, 2.
      if (std::string(order) == "outside in") {
        std::vector<int> turned;
        for (int low = 0, high = count - 1; low <= high; ++low, --high) {
          turned.push_back(low);
          // With an odd count both ends meet in the middle; without this test that number would be
          // added twice.
          if (high != low) turned.push_back(high);
        }
        numbers = turned;
      }
      QuorvelMap map;
      for (const int number : numbers) {
        // The last letter alone decides the order. At most 16 keys are used, so it stays within A
        // to P.
        const std::string key = prefix + static_cast<char>('A' + number);
        ASSERT_EQ(map.SetString(key, "value of " + key), kOk);
      }
      SCOPED_TRACE(std::to_string(count) + " keys " + order);
      ASSERT_EQ(map.Size(), static_cast<size_t>(count));
      std::vector<std::string> keys;
      ASSERT_EQ(map.GetKeys(keys), kOk);
      // Order alone does not prove that the values moved along with their keys, so each value is
      // compared below as well.
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
      for (int i = 0; i < count; ++i) {
        const std::string key = prefix + static_cast<char>('A' + i);
        std::string value;
        ASSERT_EQ(map.GetString(key, value), kOk) << key;
        EXPECT_EQ(value, "value of " + key);
      }
    }
  }
}

TEST(QuorvelMapCore, LargeMapsFilledInAnyOrderStaySortedAndFindable) {
  // Keys arrive shuffled (as JSON input does) and are looked up, replaced
  // and removed while the map is being built.
  std::vector<std::string> keys;
  // 7919 leaves 119 when divided by 300, and 119 shares no factor with 300, so the 300 keys are
  // all different. They begin k0, k119, k238, k57.
  for (int i = 0; i < 300; ++i) keys.push_back("k" + std::to_string((i * 7919) % 300));
  QuorvelMap map;
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(map.SetU64(keys[i], i), kOk);
    uint64_t value = 0;
    // Read back straight after the write, while later keys are still to come, so lookups must work
    // at every size on the way.
    ASSERT_EQ(map.GetU64(keys[i], value), kOk);
    ASSERT_EQ(value, i);
    // Also looks for a key written five steps earlier, which may have been moved by the inserts
    // since then.
    if (i >= 5) {
      ASSERT_TRUE(map.HasKey(keys[i - 5]));
    }
  }
  ASSERT_EQ(map.SetU64(keys[10], 1000), kOk);  // replace, wherever it sits
  ASSERT_EQ(map.Remove(keys[299]), kOk);
  ASSERT_EQ(map.Remove(keys[0]), kOk);
  // 300 keys less two removals; the replacement above must not add an entry.
  EXPECT_EQ(map.Size(), 298u);
  std::vector<std::string> listed;
  ASSERT_EQ(map.GetKeys(listed), kOk);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(listed.size(), 298u);
  // A position points into the map, so it is taken after the last change. Only reading happens
  // between here and its use.
  QuorvelMap::Position position = nullptr;
  ASSERT_EQ(map.Find(keys[10], position), kOk);
  (void)map.ToJsonString();  // a walk does not move the entry
  EXPECT_EQ(position->key, keys[10]);
  uint64_t value = 0;
  ASSERT_EQ(position->value->GetU64(value), kOk);
  EXPECT_EQ(value, 1000u);
}

TEST(QuorvelMapCore, ReplacingKeepsOneEntryAndOtherHoldersKeepTheOldValue) {
  QuorvelMap map;
  // Held by the test as well as the map, so that the count further down shows when the map lets go
  // of it.
  QuorvelValue first = MakeU64(1);
  (void)map.SetValue("k", first);
  (void)map.SetValue("k", MakeU64(2));
  EXPECT_EQ(map.Size(), 1u);
  // Back to one holder: replacing the value released the map's share and left the caller's object
  // alive.
  EXPECT_EQ(first.use_count(), 1);
  uint64_t value = 0;
  ASSERT_EQ(map.GetU64("k", value), kOk);
  EXPECT_EQ(value, 2u);
  // A null pointer is refused before an entry is made, so the readers can rely on entries that
  // hold a value.
  EXPECT_EQ(map.SetValue("null", nullptr), kStatusInvalidParameter);
  EXPECT_FALSE(map.HasKey("null"));
}

// Storing a value does not copy it. One list under two keys stays one object, and a later append
// shows under both.
TEST(QuorvelMapCore, StoredValueIsTheCallersObject) {
  QuorvelMap map;
  auto list = std::make_shared<QuorvelVector>();
  (void)map.SetValue("one", list);
  (void)map.SetValue("two", list);
  // Appended after storing, so a size of 1 under "one" proves that the map refers to this very
  // list.
  list->Append(MakeU64(1));
  uint64_t size = 0;
  ASSERT_EQ(map.GetVectorSize("one", size), kOk);
  EXPECT_EQ(size, 1u);
  QuorvelAbstract* one = nullptr;
  QuorvelAbstract* two = nullptr;
  ASSERT_EQ(map.GetValuePtr("one", one), kOk);
  ASSERT_EQ(map.GetValuePtr("two", two), kOk);
  EXPECT_EQ(one, two);
  int32_t kind = 0;
  // HasKey also reports the kind of the stored value; 7 is the number it gives for a list.
  EXPECT_TRUE(map.HasKey("one", &kind));
  EXPECT_EQ(kind, 7);
}

TEST(QuorvelMapCore, ShareFromSeesBothWaysAndClearClearsBoth) {
  QuorvelMap never_used;
  QuorvelMap sharer;
  // The source has had no write yet. Sharing must still tie both maps to one body, or the next
  // write would show in one of them only.
  sharer.ShareFrom(never_used);
  (void)never_used.SetU64("a", 1);
  EXPECT_TRUE(sharer.HasKey("a"));
  (void)sharer.SetU64("b", 2);
  EXPECT_TRUE(never_used.HasKey("b"));
  EXPECT_TRUE(sharer.SharesBodyWith(never_used));
  (void)sharer.Clear();
  // Cleared through the other map: Clear empties the shared body instead of just detaching the
  // caller.
  EXPECT_TRUE(never_used.IsEmpty());
}

TEST(QuorvelMapCore, MovedFromMapIsEmptyAndIndependent) {
  QuorvelMap source;
  (void)source.SetU64("a", 1);
  QuorvelMap moved(std::move(source));
  EXPECT_TRUE(moved.HasKey("a"));
  // The moved-from map is defined to be empty and can be used again; the write below must not
  // reach the map that took its body.
  EXPECT_TRUE(source.IsEmpty());  // NOLINT(bugprone-use-after-move): defined state
  (void)source.SetU64("b", 1);
  EXPECT_FALSE(moved.HasKey("b"));
  QuorvelMap assigned;
  (void)assigned.SetU64("old", 1);
  // Drops what the target held before, as a move does not merge.
  assigned.MoveAssign(moved);
  EXPECT_FALSE(assigned.HasKey("old"));
  EXPECT_TRUE(assigned.HasKey("a"));
  // Moving a map onto itself must not lose its content.
  assigned.MoveAssign(assigned);
  EXPECT_TRUE(assigned.HasKey("a"));
}

TEST(QuorvelMapCore, RemoveAndEnsureVector) {
  QuorvelMap map;
  (void)map.SetString("s", "text");
  EXPECT_EQ(map.Remove("missing"), kAbsent);
  uint64_t size = 0;
  EXPECT_EQ(map.GetVectorSize("s", size), kType);
  EXPECT_EQ(map.GetVectorSize("missing", size), kAbsent);
  // Text under the key is replaced by an empty list and the call succeeds, so this is no check of
  // the kind. Callers that must keep such a value have to look first.
  EXPECT_EQ(map.EnsureVector("s"), kOk);
  ASSERT_EQ(map.GetVectorSize("s", size), kOk);
  EXPECT_EQ(size, 0u);
  (void)map.AppendU64("s", 1);
  // A list that is already there is kept together with its elements.
  EXPECT_EQ(map.EnsureVector("s"), kOk);
  ASSERT_EQ(map.GetVectorSize("s", size), kOk);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(map.Remove("s"), kOk);
  EXPECT_TRUE(map.IsEmpty());
}

// ---- Clone and copy ------------------------------------------------------

TEST(QuorvelMapCopies, CloneAndCopyFromAreDeepAtEveryDepth) {
  // The source has a nested map and a list, so a copy that shares either one shows up when they
  // change below.
  QuorvelMap source = Nested("m", "x", 1);
  (void)source.AppendU64("l", 1);
  QuorvelValue clone;
  ASSERT_EQ(source.Clone(clone), kOk);
  QuorvelMap copy;
  ASSERT_EQ(copy.CopyFrom(source), kOk);

  // Another handle on the body of "m" inside the source. Writing 99 through it changes the source
  // below its top level.
  QuorvelMap inner;
  ASSERT_EQ(source.GetMap("m", inner), kOk);
  (void)inner.SetU64("x", 99);
  (void)source.AppendU64("l", 2);
  (void)source.SetU64("new", 1);

  // Both ways of copying are held to the same text, taken from before the changes.
  const QuorvelMap* results[] = {static_cast<const QuorvelMap*>(clone.get()), &copy};
  for (const QuorvelMap* result : results) {
    EXPECT_EQ(result->ToJsonString(), "{\"l\":[1],\"m\":{\"x\":1}}");
  }
}

TEST(QuorvelMapCopies, CopyFromSeenBySharersAndFromOwnBodyKeepsContent) {
  QuorvelMap target;
  (void)target.SetU64("old", 1);
  // CopyFrom fills the existing body instead of taking a new one, so a map that shares it sees the
  // new content.
  QuorvelMap sharer;
  sharer.ShareFrom(target);
  QuorvelMap source = Nested("m", "x", 1);
  ASSERT_EQ(target.CopyFrom(source), kOk);
  EXPECT_EQ(sharer.ToJsonString(), "{\"m\":{\"x\":1}}");
  // A source sharing the target's body would be read empty after a clear;
  // the copy is built first, so the content stays.
  ASSERT_EQ(target.CopyFrom(sharer), kOk);
  EXPECT_EQ(target.ToJsonString(), "{\"m\":{\"x\":1}}");
  // Copying from itself is the same case with a single handle.
  ASSERT_EQ(target.CopyFrom(target), kOk);
  EXPECT_EQ(target.ToJsonString(), "{\"m\":{\"x\":1}}");
}

// ---- Merging ----------------------------------------------------------------

TEST(QuorvelMapMerging, MergeMissingRecursesAndKeepsTargetValues) {
  // Key a differs between the two maps, and m is a map in both with different inner keys.
  QuorvelMap other = Nested("m", "x", 1);
  (void)other.SetU64("a", 1);
  QuorvelMap target = Nested("m", "y", 2);
  (void)target.SetU64("a", 2);
  (void)target.SetString("s", "text");
  // Taken before the merge. It can see the new x only if the merge writes into the existing inner
  // body and does not replace it.
  QuorvelMap target_inner;
  ASSERT_EQ(target.GetMap("m", target_inner), kOk);
  ASSERT_EQ(target.MergeMissing(other), kOk);
  // Key a keeps the target's 2, m gains x beside its own y, and s is left alone.
  EXPECT_EQ(target.ToJsonString(), "{\"a\":2,\"m\":{\"x\":1,\"y\":2},\"s\":\"text\"}");
  EXPECT_TRUE(target_inner.HasKey("x"));  // merged in place

  // Here m is text in the target and a map in the source. The target's value wins, and no descent
  // is tried.
  QuorvelMap with_text;
  (void)with_text.SetString("m", "keep");
  ASSERT_EQ(with_text.MergeMissing(other), kOk);
  EXPECT_EQ(with_text.ToJsonString(), "{\"a\":1,\"m\":\"keep\"}");

  // The added values are clones.
  QuorvelMap added;
  ASSERT_EQ(with_text.GetMap("m", added), kType);
  QuorvelMap other_inner;
  ASSERT_EQ(other.GetMap("m", other_inner), kOk);
  // An empty target receives everything, so its m must be a clone that does not notice the later
  // write to the source's inner map.
  QuorvelMap fresh;
  ASSERT_EQ(fresh.MergeMissing(other), kOk);
  (void)other_inner.SetU64("late", 1);
  EXPECT_EQ(fresh.ToJsonString(), "{\"a\":1,\"m\":{\"x\":1}}");
}

TEST(QuorvelMapMerging, AddMissingDoesNotRecurse) {
  QuorvelMap target = Nested("m", "y", 2);
  // The key m is present, so the source's m is skipped as a whole. MergeMissing would have added x
  // to it.
  ASSERT_EQ(target.AddMissing(Nested("m", "x", 1)), kOk);
  EXPECT_EQ(target.ToJsonString(), "{\"m\":{\"y\":2}}");
  ASSERT_EQ(target.AddMissing(Nested("n", "x", 1)), kOk);
  EXPECT_EQ(target.ToJsonString(), "{\"m\":{\"y\":2},\"n\":{\"x\":1}}");
}

TEST(QuorvelMapMerging, MergeReplacesEqualKeysWithClonesAndKeepsOthers) {
  // The key m holds a number here and a map in the source; Merge replaces it whatever the kinds
  // are.
  QuorvelMap target;
  (void)target.SetU64("keep", 1);
  (void)target.SetU64("m", 5);
  QuorvelMap source = Nested("m", "x", 1);
  (void)source.SetString("t", "text");
  ASSERT_EQ(target.Merge(source), kOk);
  EXPECT_EQ(target.ToJsonString(), "{\"keep\":1,\"m\":{\"x\":1},\"t\":\"text\"}");
  // Deep copies: later changes to the source do not show.
  QuorvelMap inner;
  ASSERT_EQ(source.GetMap("m", inner), kOk);
  (void)inner.SetU64("x", 2);
  EXPECT_EQ(target.ToJsonString(), "{\"keep\":1,\"m\":{\"x\":1},\"t\":\"text\"}");
  // An empty target ends as a copy of the source; a map merged into itself
  // (or a sharer) is unchanged.
  QuorvelMap empty;
  ASSERT_EQ(empty.Merge(source), kOk);
  // Compare gives 0 for equal content, although the two maps do not share a body.
  EXPECT_EQ(empty.Compare(source), 0);
  QuorvelMap sharer;
  sharer.ShareFrom(target);
  // Source and target are one body here, so the merge reads the entries that it is replacing.
  ASSERT_EQ(target.Merge(sharer), kOk);
  ASSERT_EQ(target.Merge(target), kOk);
  EXPECT_EQ(target.Size(), 3u);
}

// ---- Redacting copies -------------------------------------------------------

TEST(QuorvelMapRedaction, StringsUnderAcceptedKeysAreReplaced) {
  // The pw key appears at two depths, l holds text inside a list, and num and x are numbers, only
  // one of which is accepted below.
  QuorvelMap source;
  (void)source.SetString("pw", "p");
  QuorvelMap inner;
  (void)inner.SetString("pw", "q");
  (void)source.SetMap("n", inner);
  (void)source.AppendString("l", "a");
  (void)source.SetU64("x", 5);
  (void)source.SetU64("num", 7);

  QuorvelValue redacted;
  ASSERT_EQ(source.CloneRedacted(
                redacted, [](std::string_view key) { return key == "pw" || key == "num"; }, "***"),
            kOk);
  // The inner pw is replaced although its parent key n is not accepted. An accepted number is
  // replaced by the text too, so num changes its kind.
  EXPECT_EQ(static_cast<QuorvelMap&>(*redacted).ToJsonString(),
            "{\"l\":[\"a\"],\"n\":{\"pw\":\"***\"},\"num\":\"***\",\"pw\":\"***\",\"x\":5}");

  QuorvelMap assigned;
  (void)assigned.SetU64("old", 1);
  ASSERT_EQ(assigned.AssignRedacted(
                source, [](std::string_view key) { return key == "pw" || key == "l"; }, "R"),
            kOk);
  // With l accepted the list stays a list and its text element is replaced. The key num is not
  // accepted this time and keeps 7, and the earlier "old" is gone.
  EXPECT_EQ(assigned.ToJsonString(),
            "{\"l\":[\"R\"],\"n\":{\"pw\":\"R\"},\"num\":7,\"pw\":\"R\",\"x\":5}");
  // Redacting from a sharer of the target's own body works on the content.
  ASSERT_EQ(assigned.AssignRedacted(
                assigned, [](std::string_view) { return false; }, "-"),
            kOk);
  // The five keys survive although source and target are the same map.
  EXPECT_EQ(assigned.Size(), 5u);
  // Neither call changed the source.
  EXPECT_EQ(source.ToJsonString(),
            "{\"l\":[\"a\"],\"n\":{\"pw\":\"q\"},\"num\":7,\"pw\":\"p\",\"x\":5}");
  // A predicate that holds no function is refused, so the call cannot turn into a plain copy
  // without redaction.
  EXPECT_EQ(assigned.AssignRedacted(source, KeyPredicate(), "-"), kStatusInvalidParameter);
}

// ---- Typed scalars ----------------------------------------------------------

TEST(QuorvelMapScalars, WidthsAreEnforcedWhenReading) {
  // The numbers come in pairs around a limit: 255 and 256, 65535 and 65536, -32768 and -32769.
  QuorvelMap map;
  (void)map.SetS32("m1", -1);
  (void)map.SetU32("u32max", std::numeric_limits<uint32_t>::max());
  (void)map.SetU64("2^32", 1ULL << 32);
  (void)map.SetU8("u8", 255);
  (void)map.SetU64("256", 256);
  (void)map.SetU16("u16", 65535);
  (void)map.SetU64("65536", 65536);
  (void)map.SetS64("s16min", -32768);
  (void)map.SetS64("below16", -32769);
  (void)map.SetString("text12", "12");
  (void)map.SetBool("flag", true);

  int32_t kind = 0;
  ASSERT_TRUE(map.HasKey("m1", &kind));
  // Values set as 32-bit signed and 8-bit unsigned report the same kinds as the 64-bit ones, since
  // setters widen before storing.
  EXPECT_EQ(kind, 4);
  ASSERT_TRUE(map.HasKey("u8", &kind));
  EXPECT_EQ(kind, 3);

  uint64_t u64 = 1;
  EXPECT_EQ(map.GetU64("m1", u64), kType);
  int16_t s16 = 0;
  // Written with SetS32 and read as 16 bits: only the number has to fit, not the width it was
  // stored with.
  EXPECT_EQ(map.GetS16("m1", s16), kOk);
  EXPECT_EQ(s16, -1);
  int32_t s32 = 0;
  EXPECT_EQ(map.GetS32("u32max", s32), kType);
  uint32_t u32 = 0;
  EXPECT_EQ(map.GetU32("u32max", u32), kOk);
  EXPECT_EQ(u32, std::numeric_limits<uint32_t>::max());
  // A known value, to show that the refused read of 2^32 leaves the output alone.
  u32 = 7;
  EXPECT_EQ(map.GetU32("2^32", u32), kType);
  EXPECT_EQ(u32, 7u);
  uint8_t u8 = 0;
  EXPECT_EQ(map.GetU8("u8", u8), kOk);
  EXPECT_EQ(u8, 255);
  EXPECT_EQ(map.GetU8("256", u8), kType);
  uint16_t u16 = 0;
  EXPECT_EQ(map.GetU16("u16", u16), kOk);
  EXPECT_EQ(map.GetU16("65536", u16), kType);
  EXPECT_EQ(map.GetS16("s16min", s16), kOk);
  EXPECT_EQ(s16, -32768);
  EXPECT_EQ(map.GetS16("below16", s16), kType);
  // Text made of digits is converted when a number is asked for.
  EXPECT_EQ(map.GetU64("text12", u64), kOk);
  EXPECT_EQ(u64, 12u);
  bool flag = false;
  // A number is not accepted as a Bool, not even a non-zero one.
  EXPECT_EQ(map.GetBool("u8", flag), kType);
  EXPECT_EQ(map.GetBool("flag", flag), kOk);
  EXPECT_TRUE(flag);
  double number = 0;
  EXPECT_EQ(map.GetDouble("m1", number), kOk);
  EXPECT_EQ(number, -1.0);
  int64_t s64 = 0;
  EXPECT_EQ(map.GetS64("absent", s64), kAbsent);
}

TEST(QuorvelMapScalars, NullGetterAndSetterReplacingAList) {
  QuorvelMap map;
  (void)map.SetNull("n");
  (void)map.SetBool("b", false);
  EXPECT_EQ(map.GetNull("n"), kOk);
  // False is a value, not a Null.
  EXPECT_EQ(map.GetNull("b"), kType);
  EXPECT_EQ(map.GetNull("absent"), kAbsent);
  (void)map.AppendU64("list", 1);
  (void)map.SetU64("list", 3);
  uint64_t value = 0;
  ASSERT_EQ(map.GetU64("list", value), kOk);
  // Setting a scalar on a key that held a list replaces the whole list; only the appenders extend
  // it.
  EXPECT_EQ(value, 3u);
}

TEST(QuorvelMapScalars, ListsAppendAndReadAtIndexes) {
  QuorvelMap map;
  // One list takes values of several kinds, and the first append creates it.
  ASSERT_EQ(map.AppendU64("l", 300), kOk);
  ASSERT_EQ(map.AppendS64("l", -5), kOk);
  ASSERT_EQ(map.AppendDouble("l", 2.0), kOk);
  ASSERT_EQ(map.AppendBool("l", true), kOk);
  ASSERT_EQ(map.AppendNull("l"), kOk);
  ASSERT_EQ(map.AppendU8("l", 7), kOk);
  ASSERT_EQ(map.AppendU32("l", 8), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"l\":[300,-5,2.0,true,null,7,8]}");

  uint8_t u8 = 0;
  // 300 is above 255 but fits the 16 bits asked for next.
  EXPECT_EQ(map.GetU8At("l", 0, u8), kType);
  uint16_t u16 = 0;
  EXPECT_EQ(map.GetU16At("l", 0, u16), kOk);
  EXPECT_EQ(u16, 300);
  int16_t s16 = 0;
  EXPECT_EQ(map.GetS16At("l", 1, s16), kOk);
  EXPECT_EQ(s16, -5);
  uint64_t u64 = 0;
  // The element is the Double 2.0, which has an exact unsigned form.
  EXPECT_EQ(map.GetU64At("l", 2, u64), kOk);
  EXPECT_EQ(u64, 2u);
  bool flag = false;
  EXPECT_EQ(map.GetBoolAt("l", 3, flag), kOk);
  // The list has seven elements, so 7 is the first index past the end.
  EXPECT_EQ(map.GetBoolAt("l", 7, flag), kStatusOutOfRange);
  EXPECT_EQ(map.GetBoolAt("absent", 0, flag), kAbsent);
  (void)map.SetBool("b", true);
  // An append never turns a scalar into a list. It is refused, and the Bool is still readable
  // below.
  EXPECT_EQ(map.AppendU64("b", 1), kType);
  EXPECT_EQ(map.GetBoolAt("b", 0, flag), kType);
  ASSERT_EQ(map.GetBool("b", flag), kOk);  // the Bool is left
  QuorvelMap nested = Nested("m", "x", 1);
  // A nested map is not a list either, so an index on it gives InvalidType.
  EXPECT_EQ(nested.GetBoolAt("m", 0, flag), kType);
}

}  // namespace
}  // namespace Quorvel
