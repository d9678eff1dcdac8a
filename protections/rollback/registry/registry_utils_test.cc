#include "protections/rollback/registry/registry_utils.h"

#include <gtest/gtest.h>

#include "protections/rollback/registry/registry_rollback_test_util.h"

namespace RollbackRegistry {
namespace {

using winemu::HKEY;

TEST(RegistryKeyPathTest, SplitsAndJoinsKernelPaths) {
  struct Case {
    const char16_t* path;
    KeyPath parts;
  } cases[] = {
      {u"\\Registry\\Machine", {u"\\Registry", u"Machine"}},
      {u"Machine\\SOFTWARE", {u"Machine", u"SOFTWARE"}},
      {u"", {}},
      {u"\\Registry", {u"\\Registry"}},
      {u"A\\\\B", {u"A", u"", u"B"}},
      {u"A\\", {u"A", u""}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(SplitKeyPath(cases[i].path), cases[i].parts);
    EXPECT_EQ(JoinKeyPath(cases[i].parts), cases[i].path);
  }
}

TEST(RegistryKeyPathTest, MatchesShellWildcardsWithoutCase) {
  struct Case {
    const char16_t* name;
    const char16_t* pattern;
    bool match;
  } cases[] = {
      {u"TarnvikEndpoint", u"TarnvikEndpoint*", true},
      {u"tarnvikendpointsvc", u"TarnvikEndpoint*", true},
      {u"Tarnvik", u"TarnvikEndpoint*", false},
      {u"ControlSet001", u"ControlSet*", true},
      {u"ControlSet001", u"ControlSet00?", true},
      {u"ControlSet01", u"ControlSet00?", false},
      {u"anything", u"*", true},
      {u"", u"*", true},
      {u"", u"?", false},
      {u"abcabd", u"*ab?", true},
      {u"SOFTWARE", u"software", true},
      {u"SOFTWARE", u"SOFTWAR", false},
      {u"a*b", u"a*b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathMatchSpec(c.name, c.pattern), c.match)
        << winemu::Utf16ToUtf8(c.name) << " ~ " << winemu::Utf16ToUtf8(c.pattern);
  }
}

TEST(RegistryKeyPathTest, FormatsGuidsInRegistryForm) {
  const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                            0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67};
  EXPECT_EQ(GuidToString(guid), u"{12345678-1234-5678-9ABC-DEF001234567}");
}

class RegistryUtilsTest : public tktest::RegistryRollbackFixture {};

TEST_F(RegistryUtilsTest, OpensAbsolutePathsComponentByComponent) {
  CreateKey(u"SOFTWARE\\Vendor\\Product");
  HKEY key = nullptr;
  ASSERT_EQ(OpenKeyIterative(nullptr, u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Product",
                             winemu::KEY_QUERY_VALUE, &key),
            0u);
  EXPECT_EQ(GetKeyName(key), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\Product");
  CloseKey(key);

  // A missing middle component: not found (each component is opened on
  // its own), and no handle stays open (the fixture counts them).
  key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(OpenKeyIterative(nullptr, u"\\Registry\\Machine\\SOFTWARE\\Nope\\Product",
                             winemu::KEY_QUERY_VALUE, &key),
            2u);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(OpenKeyIterative(nullptr, u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Nope",
                             winemu::KEY_QUERY_VALUE, &key),
            2u);

  // Relative to a root, and with no components the root itself.
  HKEY vendor = nullptr;
  ASSERT_EQ(OpenKeyIterative(nullptr, u"\\Registry\\Machine\\SOFTWARE\\Vendor",
                             winemu::KEY_ENUMERATE_SUB_KEYS, &vendor),
            0u);
  ASSERT_EQ(OpenKeyIterative(vendor, KeyPath{u"product"}, winemu::KEY_QUERY_VALUE, &key), 0u);
  EXPECT_EQ(GetKeyName(key), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\Product");
  CloseKey(key);
  EXPECT_EQ(OpenKeyIterative(vendor, KeyPath{}, winemu::KEY_QUERY_VALUE, &key), 0u);
  EXPECT_EQ(key, vendor);
  CloseKey(vendor);
}

TEST_F(RegistryUtilsTest, OpensALinkKeyAsItselfAndReadsItsFlags) {
  CreateKey(u"SOFTWARE\\Vendor\\Link", winemu::REG_OPTION_CREATE_LINK);
  CreateKey(u"SOFTWARE\\Vendor\\Scratch", winemu::REG_OPTION_VOLATILE);
  CreateKey(u"SOFTWARE\\Vendor\\Plain");
  struct Case {
    const char16_t* path;
    bool link;
    bool isVolatile;
  } cases[] = {{u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Link", true, false},
               {u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Scratch", false, true},
               {u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Plain", false, false}};
  for (const Case& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(OpenKeyIterative(nullptr, c.path, winemu::KEY_QUERY_VALUE, &key), 0u);
    EXPECT_EQ(GetKeyName(key).substr(29), WString(c.path).substr(29));
    bool link = !c.link;
    bool is_volatile = !c.isVolatile;
    EXPECT_EQ(QueryKeyFlags(key, &link, &is_volatile), kStatusSuccess);
    EXPECT_EQ(link, c.link);
    EXPECT_EQ(is_volatile, c.isVolatile);
    EXPECT_EQ(QueryKeyFlags(key, nullptr, nullptr), kStatusSuccess);
    CloseKey(key);
  }
}

TEST_F(RegistryUtilsTest, ReadsTheDescriptorAKeyWasCreatedWith) {
  winemu::SecurityModel model;
  model.owner = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  model.dacl.present = true;
  model.dacl.aces.push_back({0, 0, 0xF003F, model.owner});
  const std::vector<uint8_t> bytes = winemu::ModelToSelfRelative(model);
  winemu::SECURITY_ATTRIBUTES attributes;
  attributes.lpSecurityDescriptor = const_cast<uint8_t*>(bytes.data());
  CreateKey(u"SOFTWARE\\Vendor\\Secured", 0, &attributes);
  HKEY key = nullptr;
  ASSERT_EQ(OpenKeyIterative(nullptr, u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Secured",
                             winemu::KEY_READ | winemu::KEY_ACCESS_SYSTEM_SECURITY, &key),
            0u);
  std::vector<uint8_t> read;
  EXPECT_EQ(GetKeySecurity(key, read), kStatusSuccess);
  EXPECT_EQ(read, bytes);
  CloseKey(key);

  // Without READ_CONTROL the descriptor cannot be read.
  ASSERT_EQ(OpenKeyIterative(nullptr, u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Secured",
                             winemu::KEY_QUERY_VALUE, &key),
            0u);
  EXPECT_EQ(GetKeySecurity(key, read), kStatusRegistryKeyQueryFailed);
  CloseKey(key);
}

}  // namespace
}  // namespace RollbackRegistry
