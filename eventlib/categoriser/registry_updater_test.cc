// The registry categoriser: key paths into hive form and key/value, the
// value data by type, the opcode table, and the prefix comparison.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/categoriser/event_updater.h"

namespace {

using WStrings = std::vector<WString>;

template <class T>
std::optional<T> Maybe(bool has, T value) {
  return has ? std::optional<T>(std::move(value)) : std::nullopt;
}

TEST(RegistryUpdater, KeyPathsIntoHiveForm) {
  struct Case {
    WString path;
    std::optional<WString> hive;
    WString key_path;
    std::optional<WString> key, value;
    bool unknown_logged;
  };
  const Case cases[] = {
      {u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\Run", u"HKLM", u"HKLM\\SOFTWARE\\Vendor\\Run",
       u"SOFTWARE\\Vendor", u"Run", false},
      {u"\\registry\\user\\.DEFAULT\\Console", u"HKEY_USERS", u"HKEY_USERS\\.DEFAULT\\Console",
       u".DEFAULT", u"Console", false},
      {u"\\REGISTRY\\A\\Store1\\Settings", u"APPLICATION_HIVE",
       u"APPLICATION_HIVE\\Store1\\Settings", u"Store1", u"Settings", false},
      {u"\\REGISTRY\\MACHINE\\", u"HKLM", u"HKLM\\", std::nullopt, std::nullopt, false},
      {u"\\REGISTRY\\MACHINE\\SOFTWARE", u"HKLM", u"HKLM\\SOFTWARE", std::nullopt, std::nullopt,
       false},
      {u"\\REGISTRY\\USER", std::nullopt, u"\\REGISTRY\\USER", u"\\REGISTRY", u"USER", true},
      {u"\\REGISTRY\\MACHINE\\SOFTWARE\\Key\\", u"HKLM", u"HKLM\\SOFTWARE\\Key\\", u"SOFTWARE\\Key",
       u"", false},
      // Only units that upper-case to ASCII letters matter: U+0131 (dotless
      // i) upper-cases to I.
      {u"\\REG\u0131STRY\\A\\S\\V", u"APPLICATION_HIVE", u"APPLICATION_HIVE\\S\\V", u"S", u"V",
       false},
      {u"Plain", std::nullopt, u"Plain", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    tktest::LogCapture log(kLogTrace);
    RegistryEvent e;
    e.SetKeyPath(c.path);
    EventUpdater::UpdateRegistryEvent(&e);
    EXPECT_EQ(Maybe(e.HasRegistryHive(), e.GetRegistryHive()), c.hive);
    EXPECT_EQ(e.GetKeyPath(), c.key_path);
    EXPECT_EQ(Maybe(e.HasRegistryKey(), e.GetRegistryKey()), c.key);
    EXPECT_EQ(Maybe(e.HasRegistryValue(), e.GetRegistryValue()), c.value);
    EXPECT_EQ(log.Count(kLogDebug, "Unknown Registry path: ["), c.unknown_logged ? 1u : 0u);
  }
}

TEST(RegistryUpdater, SecondRunSplitsTheRewrittenPath) {
  RegistryEvent e;
  e.SetKeyPath(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\Run");
  e.SetOpcode(1);
  EventUpdater::UpdateRegistryEvent(&e);
  tktest::LogCapture log(kLogTrace);
  EventUpdater::UpdateRegistryEvent(&e);
  EXPECT_EQ(log.Count(kLogDebug, "Unknown Registry path: [HKLM\\SOFTWARE\\Vendor\\Run]"), 1u);
  EXPECT_EQ(e.GetKeyPath(), u"HKLM\\SOFTWARE\\Vendor\\Run");
  EXPECT_EQ(e.GetRegistryKey(), u"HKLM\\SOFTWARE\\Vendor");
  EXPECT_EQ(e.GetRegistryValue(), u"Run");
  EXPECT_EQ(e.GetEventCategory(), (std::vector<std::string>{"registry", "registry"}));
  EXPECT_EQ(e.GetEventAction(), (std::vector<std::string>{"modification", "modification"}));
}

TEST(RegistryUpdater, ValueDataByType) {
  struct Case {
    const char* name;
    uint64_t type;
    std::function<void(RegistryEvent&)> set;
    std::optional<std::string> type_name;
    std::optional<WStrings> strings;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"sz", 1, [](RegistryEvent& e) { e.SetBytesWrittenString(u"text"); }, "REG_SZ",
       WStrings{u"text", u"second"}, std::nullopt},
      {"empty sz", 1, [](RegistryEvent& e) { e.SetBytesWrittenString(u""); }, "REG_SZ",
       WStrings{u"first", u"second"}, std::nullopt},
      {"expand sz", 2, [](RegistryEvent& e) { e.SetBytesWrittenString(u"%P%"); }, "REG_EXPAND_SZ",
       WStrings{u"%P%", u"second"}, std::nullopt},
      {"link", 6, [](RegistryEvent& e) { e.SetBytesWrittenString(u"\\L"); }, "REG_LINK",
       WStrings{u"\\L", u"second"}, std::nullopt},
      {"binary", 3,
       [](RegistryEvent& e) { e.SetBytesWritten(Buffer(std::string_view("\x01\x02\xff", 3))); },
       "REG_BINARY", WStrings{u"first", u"second"}, "AQL/"},
      {"empty binary", 3, [](RegistryEvent& e) { e.SetBytesWritten(Buffer()); }, "REG_BINARY",
       WStrings{u"first", u"second"}, ""},
      {"dword all ones", 4, [](RegistryEvent& e) { e.SetBytesWritten32(4294967295u); }, "REG_DWORD",
       WStrings{u"-1", u"second"}, std::nullopt},
      {"dword big endian", 5, [](RegistryEvent& e) { e.SetBytesWritten32(0x01000000u); },
       "REG_DWORD_BIG_ENDIAN", WStrings{u"16777216", u"second"}, std::nullopt},
      {"qword signed", 11, [](RegistryEvent& e) { e.SetBytesWritten64(0xFFFFFFFFFFFFFFFEull); },
       "REG_QWORD", WStrings{u"-2", u"second"}, std::nullopt},
      {"multi sz", 7,
       [](RegistryEvent& e) {
         e.SetBytesWrittenStringList({u"a", u"", u"c"});
       },
       "REG_MULTI_SZ", WStrings{u"a", u"", u"c"}, std::nullopt},
      {"none", 0, [](RegistryEvent& e) { e.SetBytesWrittenString(u"ignored"); }, "REG_NONE",
       WStrings{u"first", u"second"}, std::nullopt},
      {"resource list", 8, [](RegistryEvent&) {}, "REG_RESOURCE_LIST",
       WStrings{u"first", u"second"}, std::nullopt},
      {"full resource", 9, [](RegistryEvent&) {}, "REG_FULL_RESOURCE_DESCRIPTOR",
       WStrings{u"first", u"second"}, std::nullopt},
      {"requirements", 10, [](RegistryEvent&) {}, "REG_RESOURCE_REQUIREMENTS_LIST",
       WStrings{u"first", u"second"}, std::nullopt},
      {"type 12", 12, [](RegistryEvent& e) { e.SetBytesWrittenString(u"ignored"); }, std::nullopt,
       WStrings{u"first", u"second"}, std::nullopt},
      {"sz without data", 1, [](RegistryEvent&) {}, "REG_SZ", WStrings{u"first", u"second"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryEvent e;
    e.SetKeyType(c.type);
    // An earlier first element is replaced, not shifted.
    e.SetRegistryDataStrings({u"first", u"second"});
    e.SetKeyPath(u"\\REGISTRY\\MACHINE\\K\\V");
    c.set(e);
    EventUpdater::UpdateRegistryEvent(&e);
    EXPECT_EQ(Maybe(e.HasRegistryDataType(), e.GetRegistryDataType()), c.type_name);
    EXPECT_EQ(Maybe(e.HasRegistryDataStrings(), e.GetRegistryDataStrings()), c.strings);
    EXPECT_EQ(Maybe(e.HasRegistryDataBytes(), e.GetRegistryDataBytes()), c.bytes);
    EXPECT_EQ(e.GetKeyPath(), u"HKLM\\K\\V");
  }
}

TEST(RegistryUpdater, CommonFieldsAndOpcodes) {
  struct Case {
    std::optional<int32_t> opcode;
    std::vector<std::string> types, actions;
    bool invalid;
  };
  const Case cases[] = {
      {0, {"creation"}, {"creation"}, false},
      {1, {"change"}, {"modification"}, false},
      {2, {"deletion"}, {"deletion"}, false},
      {3, {"access"}, {"query"}, false},
      {4, {"access"}, {"save"}, false},
      {5, {}, {}, true},
      {-1, {}, {}, true},
      {std::nullopt, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode.value_or(-100));
    tktest::LogCapture log(kLogTrace);
    RegistryEvent e;
    if (c.opcode) e.SetOpcode(*c.opcode);
    EventUpdater::UpdateRegistryEvent(&e);
    EXPECT_EQ(e.GetEventCategory(), std::vector<std::string>{"registry"});
    EXPECT_EQ(e.GetEventDocType(), 6);
    EXPECT_EQ(e.GetEventMessage(), "Vodazere registry event");
    EXPECT_EQ(e.GetEventOutcome(), "unknown");
    EXPECT_EQ(e.HasEventTypeOrx() ? e.GetEventTypeOrx() : std::vector<std::string>{}, c.types);
    EXPECT_EQ(e.HasEventAction() ? e.GetEventAction() : std::vector<std::string>{}, c.actions);
    EXPECT_FALSE(e.HasRegistryHive());
    EXPECT_FALSE(e.HasRegistryDataType());
    EXPECT_EQ(log.Count(kLogError, "Invalid Registry Event opcode: ["), c.invalid ? 1u : 0u);
  }
}

TEST(RegistryUpdater, StartsWithNoCase) {
  EXPECT_TRUE(EventUpdater::StartsWithNoCase(u"\\Registry\\A\\x", u"\\REGISTRY\\A\\"));
  EXPECT_TRUE(EventUpdater::StartsWithNoCase(u"abc", u"ABC"));
  EXPECT_FALSE(EventUpdater::StartsWithNoCase(u"ab", u"ABC"));
  EXPECT_FALSE(EventUpdater::StartsWithNoCase(u"abd", u"ABC"));
  // Units from U+0080 to U+00FF are compared as they are.
  EXPECT_FALSE(EventUpdater::StartsWithNoCase(u"\u00e9", u"\u00c9"));
  EXPECT_TRUE(EventUpdater::StartsWithNoCase(u"\u0101", u"\u0100"));
  EXPECT_TRUE(EventUpdater::StartsWithNoCase(u"", u""));
}

}  // namespace
