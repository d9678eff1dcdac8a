#include "document/values/build_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "document/internal/value_arena.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

// A document of the shape a record's conversion builds: nested maps, texts
// long and short, numbers and a list.
void BuildDocument(QuorvelMap& document, int number) {
  QuorvelMap process;
  ASSERT_EQ(document.GetOrAddMap("process", process), kStatusSuccess);
  ASSERT_EQ(process.SetU64("pid", static_cast<uint64_t>(number)), kStatusSuccess);
  ASSERT_EQ(process.SetString("executable",
                              "C:\\Program Files\\Vendor\\tool-" + std::to_string(number) + ".exe"),
            kStatusSuccess);
  ASSERT_EQ(process.AppendString("args", "tool.exe"), kStatusSuccess);
  ASSERT_EQ(process.AppendString("args", "--job " + std::to_string(number)), kStatusSuccess);
  ASSERT_EQ(document.SetString("message", "short"), kStatusSuccess);
}

TEST(BuildScopeTest, ValuesMadeInAScopeOutliveItAndTheirDocument) {
  // Values kept after their document and its scope are gone stay whole,
  // wherever they are released (AddressSanitizer checks every access).
  QuorvelValue kept;
  QuorvelMap kept_process;
  std::string json;
  {
    QuorvelMap document;
    {
      const BuildScope scope;
      ASSERT_NE(internal::ValueArena::Building(), nullptr);
      BuildDocument(document, 7);
    }
    EXPECT_EQ(internal::ValueArena::Building(), nullptr);
    ASSERT_EQ(document.GetValueShared("message", kept), kStatusSuccess);
    ASSERT_EQ(document.GetMap("process", kept_process), kStatusSuccess);
    ASSERT_EQ(document.ToJson(json), kStatusSuccess);
  }
  EXPECT_EQ(json, R"({"message":"short","process":{"args":["tool.exe","--job 7"],)"
                  R"("executable":"C:\\Program Files\\Vendor\\tool-7.exe","pid":7}})");
  std::string text;
  ASSERT_EQ(kept->GetString(text), kStatusSuccess);
  EXPECT_EQ(text, "short");
  // Written into after its scope: the new values come from the heap.
  ASSERT_EQ(kept_process.SetString("name", "tool-7.exe"), kStatusSuccess);
  std::thread elsewhere([value = std::move(kept), map = std::move(kept_process)]() mutable {
    std::string name;
    EXPECT_EQ(map.GetString("name", name), kStatusSuccess);
    EXPECT_EQ(name, "tool-7.exe");
    value.reset();
    map = QuorvelMap();
  });
  elsewhere.join();
}

TEST(BuildScopeTest, ScopesNestAndAPauseMakesValuesOnTheHeap) {
  QuorvelMap outer;
  QuorvelMap lasting;
  {
    const BuildScope scope;
    internal::ValueArena* const arena = internal::ValueArena::Building();
    ASSERT_NE(arena, nullptr);
    {
      const BuildScope inner;  // a nested record's conversion
      EXPECT_EQ(internal::ValueArena::Building(), arena);
      BuildDocument(outer, 1);
    }
    EXPECT_EQ(internal::ValueArena::Building(), arena);
    {
      const BuildPause pause;  // a cache filled during a build
      EXPECT_EQ(internal::ValueArena::Building(), nullptr);
      {
        const BuildScope own;  // a scope inside the pause has an arena of its own
        EXPECT_NE(internal::ValueArena::Building(), nullptr);
        EXPECT_NE(internal::ValueArena::Building(), arena);
      }
      EXPECT_EQ(internal::ValueArena::Building(), nullptr);
      BuildDocument(lasting, 2);
    }
    EXPECT_EQ(internal::ValueArena::Building(), arena);
  }
  EXPECT_EQ(internal::ValueArena::Building(), nullptr);
  outer = QuorvelMap();  // the arena's values go; the heap's stay
  uint64_t pid = 0;
  QuorvelMap process;
  ASSERT_EQ(lasting.GetMap("process", process), kStatusSuccess);
  ASSERT_EQ(process.GetU64("pid", pid), kStatusSuccess);
  EXPECT_EQ(pid, 2u);
}

TEST(BuildScopeTest, ManyDocumentsReleasedOnAnotherThreadInAnyOrder) {
  // The queue builds documents on one thread and the last holder may drop
  // them on another, out of order.
  std::vector<QuorvelMap> documents(200);
  for (size_t i = 0; i < documents.size(); ++i) {
    const BuildScope scope(64);  // far too small: the arena grows
    BuildDocument(documents[i], static_cast<int>(i));
  }
  std::thread releaser([&documents] {
    for (size_t i = 0; i < documents.size(); i += 2) documents[i] = QuorvelMap();
  });
  releaser.join();
  for (size_t i = 1; i < documents.size(); i += 2) {
    std::string executable;
    QuorvelMap process;
    ASSERT_EQ(documents[i].GetMap("process", process), kStatusSuccess);
    ASSERT_EQ(process.GetString("executable", executable), kStatusSuccess);
    EXPECT_EQ(executable, "C:\\Program Files\\Vendor\\tool-" + std::to_string(i) + ".exe");
  }
}

}  // namespace
}  // namespace Quorvel
