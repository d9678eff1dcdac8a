/*
 * Feeds JSON filter documents to BuildRegistryFilters and compares the resulting lists, then turns
 * hand-made change descriptors into an alert and compares its whole JSON text. The first test
 * reuses one set of output lists for successive calls, so it also shows that a successful call
 * replaces what an earlier one left. No registry is touched.
 */
#include "protections/rollback/registry/registry_rollback_config.h"

#include <gtest/gtest.h>

namespace Rollback {
namespace {

using RollbackRegistry::SplitKeyPath;

// A parse error is recorded as a non-fatal failure with the JSON text, and the map is returned all
// the same, so the calling test runs on.
Quorvel::QuorvelMap Parse(const char* json) {
  Quorvel::QuorvelMap map;
  EXPECT_EQ(map.FromJson(json, 0), kStatusSuccess) << json;
  return map;
}

TEST(RegistryRollbackConfigTest, BuildsTheFourListsWithTheOwnServiceKeysLast) {
  const auto exclude = Parse(R"({"entries": ["\\Registry\\Machine\\SOFTWARE\\Skip*"]})");
  const auto include = Parse(R"({"entries": [
      {"key": "\\Registry\\Machine\\SOFTWARE\\Vendor*", "include_values": ["*"]},
      {"key": "\\Registry\\Machine\\SYSTEM\\Run", "exclude_values": ["Cache", "Tmp*"]}]})");
  RollbackRegistry::KeyPatterns exclude_keys, include_keys;
  RollbackRegistry::ValuePatternLists exclude_values, include_values;
  ASSERT_EQ(BuildRegistryFilters(&exclude, &include, exclude_keys, include_keys, exclude_values,
                                 include_values),
            kStatusSuccess);
  // One configured pattern plus the four own-service ones.
  ASSERT_EQ(exclude_keys.size(), 5u);
  EXPECT_EQ(exclude_keys[0], SplitKeyPath(u"\\Registry\\Machine\\SOFTWARE\\Skip*"));
  EXPECT_EQ(exclude_keys[4],
            SplitKeyPath(u"\\Registry\\Machine\\System\\ControlSet*\\Services\\TarnvikEndpoint*"));
  ASSERT_EQ(include_keys.size(), 2u);
  // Both value lists have two slots, one per include entry; the empty slot stands for the list
  // that entry does not give.
  EXPECT_EQ(include_values, (RollbackRegistry::ValuePatternLists{{u"*"}, {}}));
  EXPECT_EQ(exclude_values, (RollbackRegistry::ValuePatternLists{{}, {u"Cache", u"Tmp*"}}));

  // No documents: only the agent's own keys are excluded.
  ASSERT_EQ(BuildRegistryFilters(nullptr, nullptr, exclude_keys, include_keys, exclude_values,
                                 include_values),
            kStatusSuccess);
  // Down from 5 in the same list object: the earlier patterns were replaced, not added to.
  EXPECT_EQ(exclude_keys.size(), 4u);
  EXPECT_TRUE(include_keys.empty());

  // A document without "entries" fails.
  const auto broken = Parse(R"({"other": []})");
  EXPECT_NE(BuildRegistryFilters(&broken, nullptr, exclude_keys, include_keys, exclude_values,
                                 include_values),
            kStatusSuccess);
}

TEST(RegistryRollbackConfigTest, ListsEveryChangedKeyUnderResponses) {
  // Flags and kinds are given as raw bits, 1 for deleted and 4 for modified. The second key is
  // itself modified while one of its values is deleted, so the two levels must be reported
  // independently.
  std::vector<RollbackRegistry::SKeyChangeDescriptor> changes = {
      {u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\Run", {}, 1},
      {u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor", {{u"added", 1}, {u"v", 4}}, 4}};
  Quorvel::QuorvelMap alert;
  AppendRegistryRollbackResponses(alert, changes, true, 1767225600);
  std::string json;
  ASSERT_EQ(alert.ToJson(json), kStatusSuccess);
  // Keys come out in name order.
  EXPECT_EQ(json,
            R"({"Responses":[{"@timestamp":1767225600,"action":{"action":"registry_rollback",)"
            R"("key":{"action":["Deleted"],"path":"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\Run",)"
            R"("values":[]}},"message":"Successful production registry rollback","result":0},)"
            R"({"@timestamp":1767225600,"action":{"action":"registry_rollback","key":{"action":)"
            R"(["Modified"],"path":"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor","values":[{"action":)"
            R"(["Deleted"],"name":"added"},{"action":["Modified"],"name":"v"}]}},"message":)"
            R"("Successful production registry rollback","result":0}]})");
}

}  // namespace
}  // namespace Rollback
