/*
 * Checks which verdict ValidateArtifacts gives for small in-memory artifact sets and what
 * ComputeFullArtifactHash covers. The validation tests go from sets that lack a list to sets whose
 * list does not parse or compile, and compare the status. The hash test compares digests of plain
 * concatenated text, first for different selections and then after contents change. The tests
 * share no mutable state, so they can run in any order.
 */
#include "artifacts/validation.h"

#include <gtest/gtest.h>

#include "artifacts/artifact_test_util.h"
#include "testing/artifact_server.h"

namespace Artifacts {
namespace {

using tktest::BufferOf;

// Well formed but without filters, so the cases built on it are decided by which lists are
// present.
constexpr char kEmptyList[] = R"({"entries": []})";

TEST(ValidationTest, ExceptionListRequiredTrustListOptional) {
  struct Case {
    const char* name;
    ArtifactContents contents;
    uint32_t kind;
    NimboStatus status;
  };
  const Case cases[] = {
      {"global lists",
       {{"global-exceptionlist-windows", BufferOf(kEmptyList)}},
       kArtifactGlobal,
       kStatusSuccess},
      {"no global exception list",
       {{"global-trustlist-windows-v1", BufferOf(kEmptyList)}},
       kArtifactGlobal,
       kStatusInvalidOrUnpermittedStateEncountered},
      {"user lists",
       {{"endpoint-exceptionlist-windows-v1", BufferOf(kEmptyList)},
        {"endpoint-trustlist-windows-v1", BufferOf(kEmptyList)}},
       kArtifactUser,
       kStatusSuccess},
      {"user kind without its own exception list",
       {{"global-exceptionlist-windows", BufferOf(kEmptyList)}},
       kArtifactUser,
       kStatusInvalidOrUnpermittedStateEncountered},
      {"no kind", {}, kArtifactInvalid, kStatusUnexpectedFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateArtifacts(c.contents, c.kind), c.status);
  }
  // A trust list that is not JSON fails with the parser's status.
  ArtifactContents bad = {{"global-exceptionlist-windows", BufferOf(kEmptyList)},
                          {"global-trustlist-windows-v1", BufferOf("{not json")}};
  // The exception list here is good, so the failure must come from the optional trust list: it may
  // be absent, but not broken.
  const NimboStatus status = ValidateArtifacts(bad, kArtifactGlobal);
  EXPECT_NE(status, kStatusSuccess);
  EXPECT_NE(status, kStatusInvalidOrUnpermittedStateEncountered);
}

// A list installed with a filter that does not compile would run without
// it: such an exception or trust list is refused before it is installed.
TEST(ValidationTest, AListWithAFilterThatDoesNotCompileIsRefused) {
  const std::string good = R"({"type":"simple","entries":[{"type":"exact","field":"process.name",)"
                           R"("operator":"included","value":"tool.exe"}]})";
  // The JSON itself is well formed; the field name ".." is what fails to compile. In the combined
  // list it follows a good entry, so one working filter does not save the list.
  const std::string broken = R"({"type":"simple","entries":[{"type":"exact","field":"..",)"
                             R"("operator":"included","value":"x"}]})";
  const std::string list = "{\"entries\":[" + good + "," + broken + "]}";
  const std::string clean = "{\"entries\":[" + good + "]}";
  for (const char* identifier : {"global-exceptionlist-windows", "global-trustlist-windows-v1"}) {
    SCOPED_TRACE(identifier);
    ArtifactContents contents = {{"global-exceptionlist-windows", BufferOf(clean)},
                                 {"global-trustlist-windows-v1", BufferOf(clean)}};
    // The set passes before one list is swapped, which pins the later refusal on that list alone.
    EXPECT_EQ(ValidateArtifacts(contents, kArtifactGlobal), kStatusSuccess);
    contents[identifier] = BufferOf(list);
    EXPECT_NE(ValidateArtifacts(contents, kArtifactGlobal), kStatusSuccess);
  }
}

TEST(ValidationTest, FullArtifactHashFollowsTheSelection) {
  const ArtifactContents contents = {
      {"a", BufferOf("one")}, {"b", BufferOf("two")}, {"c", BufferOf("three")}};
  // Deliberately not sorted: "b" before "a" must still hash "one" + "two".
  const std::vector<std::string> ab = {"b", "a"};
  // The selected contents in identifier order, no separators.
  EXPECT_EQ(ComputeFullArtifactHash(contents, &ab), tktest::Sha256Hex("onetwo"));
  EXPECT_EQ(ComputeFullArtifactHash(contents, nullptr), tktest::Sha256Hex("onetwothree"));
  // An empty selection differs from a null one: null takes in all contents, empty hashes zero
  // bytes.
  const std::vector<std::string> none;
  EXPECT_EQ(ComputeFullArtifactHash(contents, &none), tktest::Sha256Hex(""));
  // "c" lies outside the selection, so changing it must leave the hash alone; "a" lies inside, so
  // changing it must show.
  ArtifactContents changed = contents;
  changed["c"] = BufferOf("THREE");
  EXPECT_EQ(ComputeFullArtifactHash(changed, &ab), ComputeFullArtifactHash(contents, &ab));
  changed["a"] = BufferOf("ONE");
  EXPECT_NE(ComputeFullArtifactHash(changed, &ab), ComputeFullArtifactHash(contents, &ab));
}

}  // namespace
}  // namespace Artifacts
