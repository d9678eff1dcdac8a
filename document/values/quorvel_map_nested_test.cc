// Tests of nested maps and map elements of lists: which operations hand a
// body over, which share it, and that writes through a shared map land in the
// document.
#include <gtest/gtest.h>

#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

constexpr NimboStatus kOk = kStatusSuccess;
constexpr NimboStatus kType = kStatusInvalidType;

TEST(QuorvelMapNested, GetOrAddMapOnAnAbsentKeyTakesTheCallersEntries) {
  QuorvelMap document;
  QuorvelMap process;
  (void)process.SetU64("pid", 4);
  // The caller's entries move into the document and process then shares that body, so pid is kept
  // and the later write to process needs no second store.
  ASSERT_EQ(document.GetOrAddMap("process", process), kOk);
  (void)process.SetString("name", "x");  // lands in the document
  EXPECT_EQ(document.ToJsonString(), "{\"process\":{\"name\":\"x\",\"pid\":4}}");
}

TEST(QuorvelMapNested, GetOrAddMapOnAnExistingMapDropsTheCallersEntries) {
  QuorvelMap document;
  QuorvelMap first;
  (void)first.SetU64("existing", 1);
  (void)document.SetMap("m", first);
  QuorvelMap caller;
  (void)caller.SetU64("dropped", 1);
  // The existing map wins: caller switches to its body, and the entries it brought are neither
  // merged nor stored.
  ASSERT_EQ(document.GetOrAddMap("m", caller), kOk);
  EXPECT_FALSE(caller.HasKey("dropped"));
  EXPECT_TRUE(caller.HasKey("existing"));
  (void)document.SetString("t", "text");
  // A value of another kind is not replaced by a map, and the caller keeps the body it had before
  // the call.
  EXPECT_EQ(document.GetOrAddMap("t", caller), kType);
  EXPECT_TRUE(caller.HasKey("existing"));  // untouched
}

TEST(QuorvelMapNested, SetMapHandsOverAndSetMapSharedShares) {
  QuorvelMap document;
  QuorvelMap taken;
  (void)taken.SetU64("a", 1);
  ASSERT_EQ(document.SetMap("taken", taken), kOk);
  (void)taken.SetU64("late", 1);
  // Only late is left, which shows that SetMap took the entry a away and that taken now has a body
  // of its own.
  EXPECT_EQ(taken.Size(), 1u);
  QuorvelMap shared;
  (void)shared.SetU64("a", 1);
  ASSERT_EQ(document.SetMapShared("shared", shared), kOk);
  (void)shared.SetU64("late", 1);
  QuorvelMap moved;
  (void)moved.SetU64("m", 1);
  ASSERT_EQ(document.SetMapMoved("moved", std::move(moved)), kOk);
  // The write of late after each store tells the two apart: it appears under shared but not under
  // taken.
  EXPECT_EQ(document.ToJsonString(),
            "{\"moved\":{\"m\":1},\"shared\":{\"a\":1,\"late\":1},\"taken\":{\"a\":1}}");

  QuorvelMap view;
  // A map that was handed over can still be reached this way, since GetMap shares the stored body
  // instead of copying it.
  ASSERT_EQ(document.GetMap("taken", view), kOk);
  (void)view.SetU64("through_view", 1);
  EXPECT_EQ(document.ToJsonString(),
            "{\"moved\":{\"m\":1},\"shared\":{\"a\":1,\"late\":1},\"taken\":{\"a\":1,"
            "\"through_view\":1}}");
  EXPECT_EQ(document.GetMap("absent", view), kStatusNotFound);
  (void)document.SetU64("n", 1);
  EXPECT_EQ(document.GetMap("n", view), kType);
  EXPECT_TRUE(view.HasKey("through_view"));  // out untouched by the refusals
}

TEST(QuorvelMapNested, MapsInListsShareOrHandOver) {
  QuorvelMap document;
  QuorvelMap first;
  (void)first.SetU64("i", 0);
  ASSERT_EQ(document.AppendMap("l", first), kOk);
  EXPECT_TRUE(first.IsEmpty());
  QuorvelMap second;
  // The map is still empty when it is appended; its entry arrives afterwards through the shared
  // body.
  ASSERT_EQ(document.AppendMapShared("l", second), kOk);
  (void)second.SetU64("i", 1);
  auto object = std::make_shared<QuorvelMap>();
  // The list holds this very object, so setting i through the pointer later changes the element.
  ASSERT_EQ(document.AppendMapObject("l", object), kOk);
  (void)object->SetU64("i", 2);
  // The refused null leaves no element behind, as the three-element list below confirms.
  EXPECT_EQ(document.AppendMapObject("l", nullptr), kStatusInvalidParameter);
  EXPECT_EQ(document.ToJsonString(), "{\"l\":[{\"i\":0},{\"i\":1},{\"i\":2}]}");

  QuorvelMap element;
  // Three elements have indexes 0 to 2, so 3 is out of range. Once the string is appended, index 3
  // exists and the same call reports the wrong kind instead.
  EXPECT_EQ(document.GetMapAt("l", 3, element), kStatusOutOfRange);
  ASSERT_EQ(document.GetMapAt("l", 0, element), kOk);
  (void)element.SetU64("j", 9);
  EXPECT_EQ(document.ToJsonString(), "{\"l\":[{\"i\":0,\"j\":9},{\"i\":1},{\"i\":2}]}");
  (void)document.AppendString("l", "text");
  EXPECT_EQ(document.GetMapAt("l", 3, element), kType);
  EXPECT_EQ(document.GetMapAt("absent", 0, element), kStatusNotFound);
  (void)document.SetU64("n", 1);
  // The refusal comes before the hand-over, so element still has its entries.
  EXPECT_EQ(document.AppendMap("n", element), kType);
  EXPECT_TRUE(element.HasKey("j"));
}

TEST(QuorvelMapNested, CloneSharesNothingWhileSharingShares) {
  QuorvelMap document;
  QuorvelMap inner;
  (void)inner.SetU64("x", 1);
  (void)document.SetMapShared("a", inner);
  (void)document.SetMapShared("b", inner);  // one body under two keys
  (void)inner.SetU64("y", 2);
  EXPECT_EQ(document.ToJsonString(), "{\"a\":{\"x\":1,\"y\":2},\"b\":{\"x\":1,\"y\":2}}");
  QuorvelValue clone;
  // Cloning gives each key a body of its own, even though a and b shared one in the source.
  // Writing z through the clone's a therefore shows neither under its b nor in inner.
  ASSERT_EQ(document.Clone(clone), kOk);
  QuorvelMap cloned_a;
  ASSERT_EQ(static_cast<QuorvelMap&>(*clone).GetMap("a", cloned_a), kOk);
  (void)cloned_a.SetU64("z", 3);
  EXPECT_EQ(static_cast<QuorvelMap&>(*clone).ToJsonString(),
            "{\"a\":{\"x\":1,\"y\":2,\"z\":3},\"b\":{\"x\":1,\"y\":2}}");
  EXPECT_FALSE(inner.HasKey("z"));
}

}  // namespace
}  // namespace Quorvel
