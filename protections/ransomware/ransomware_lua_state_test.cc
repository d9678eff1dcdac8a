// The behaviour states over real Lua with the fixture script and small
// scripts of our own: the defaults before any policy, initialisation and
// its failures, the globals and verdict documents, the memory watch, and
// the functions a script may call.
#include "protections/ransomware/ransomware_lua_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <random>
#include <vector>

#include "driverlink/translation/file_events.h"
#include "protections/ransomware/path_filters.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_state.h"
#include "testing/ransomware_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volumes.h"

namespace {

using Ransomware::State;

// Holds the scripts lock and leaves both slots empty and the filters clear
// afterwards.
class BehaviourStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    State().scripts_lock.LockExclusive();
    RansomwareLuaState::SetLimits({});
  }
  void TearDown() override {
    State().production = {nullptr, Ransomware::DefaultScript(), Ransomware::kDefaultScriptVersion};
    State().diagnostic = {nullptr, Ransomware::DefaultScript(), Ransomware::kDefaultScriptVersion};
    State().scripts_lock.Unlock();
    FileFunctions::ClearPathRegex();
    FileFunctions::ReplaceListedStrings({});
    ProcessFunctions::ClearProcesses();
    RansomwareLuaState::SetLimits({});
  }
  winemu::ScopedManualClock clock_;
};

// Evaluates `expression` in a slot's Lua state as a boolean.
bool Eval(bool diagnostic, const std::string& expression) {
  auto& slot = diagnostic ? State().diagnostic : State().production;
  lua_State* l = slot.state->lua();
  const std::string chunk = "return " + expression;
  if (luaL_loadstring(l, chunk.c_str()) != LUA_OK || lua_pcall(l, 0, 1, 0) != LUA_OK) {
    lua_pop(l, 1);
    return false;
  }
  const bool value = lua_toboolean(l, -1) != 0;
  lua_pop(l, 1);
  return value;
}

Ransomware::RansomwareWorkItem Item(uint32_t pid, const std::string& path, double entropy,
                                    int32_t operation = 4) {
  Ransomware::RansomwareWorkItem item;
  item.pid = pid;
  item.entropy = entropy;
  item.file_operation = operation;
  item.lower_path = std::u16string(path.begin(), path.end());
  item.file_path = item.lower_path;
  return item;
}

NimboStatus Main(bool diagnostic, const Ransomware::RansomwareWorkItem& item) {
  RansomwareLuaState::EventTexts texts;
  EXPECT_EQ(RansomwareLuaState::ConvertTexts(item, texts), kStatusSuccess);
  return RansomwareLuaState::CallMain(diagnostic, item, texts);
}

// What differs from the defaults of a process in which no policy was ever
// applied: empty when nothing does.
std::string DefaultsMismatch() {
  std::string mode;
  Ransomware::GetMode(mode, false);
  if (mode != "off") return "production mode " + mode;
  Ransomware::GetMode(mode, true);
  if (mode != "off") return "diagnostic mode " + mode;
  Mutex::SrwExclusiveGuard hold(State().scripts_lock);
  if (State().production.state != nullptr) return "a production state is loaded";
  if (State().production.version != "1.0.0") return "version " + State().production.version;
  if (State().diagnostic.script != Ransomware::DefaultScript()) return "another diagnostic script";
  // The built-in script passes the self-test of a throw-away state.
  auto state = RansomwareLuaState::NewState(false, false, nullptr);
  if (state->Load(Ransomware::DefaultScript().data(), Ransomware::DefaultScript().size()) !=
      kStatusSuccess) {
    return "the built-in script does not load";
  }
  if (RansomwareLuaState::RunSelfTest(state) != kStatusSuccess) return "the self-test fails";
  return {};
}

// The defaults are those of a fresh process, so they are read in one: the
// other tests of this program apply policies and leave their modes behind.
TEST(RansomwareStateDefaults, BeforeAnyPolicy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string mismatch = DefaultsMismatch();
        std::fprintf(stderr, "defaults: %s\n", mismatch.empty() ? "as built" : mismatch.c_str());
        std::fflush(stderr);
        std::_Exit(mismatch.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "defaults: as built");
}

TEST_F(BehaviourStateTest, FixtureInitialisesAppliesItsGlobalsAndAlerts) {
  ASSERT_EQ(RansomwareLuaState::Initialize(tktest::RansomwareFixtureScript(), "7", false, false),
            kStatusSuccess);
  EXPECT_EQ(State().production.version, "7");
  // The globals document set both filters.
  EXPECT_TRUE(FileFunctions::IsListedString(u"tmp"));
  EXPECT_FALSE(FileFunctions::IsListedString(u"TMP"));
  EXPECT_TRUE(FileFunctions::PathMatchesRegex(u"c:\\fixture-ignored\\a.txt"));
  const uint64_t before = Ransomware::UndeliveredVerdicts();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Main(false, Item(900, "c:\\docs\\f" + std::to_string(i) + ".docx", 7.9)),
              kStatusSuccess);
  }
  EXPECT_EQ(Ransomware::UndeliveredVerdicts(), before + 1);
  // The self-test's event came first, then the three in order.
  EXPECT_TRUE(Eval(false,
                   "seen[1] == 'C:\\\\test.txt' and seen[2] == 'c:\\\\docs\\\\f0.docx' and "
                   "seen[4] == 'c:\\\\docs\\\\f2.docx'"));
  // Low entropy does not count, nor high entropy outside documents.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Main(false, Item(901, "c:\\docs\\plain.docx", 1.0)), kStatusSuccess);
    EXPECT_EQ(Main(false, Item(902, "c:\\build\\obj" + std::to_string(i) + ".o", 7.9)),
              kStatusSuccess);
  }
  EXPECT_EQ(Ransomware::UndeliveredVerdicts(), before + 1);
}

// The run's script tells encryption from everyday work on documents: new
// documents, documents compressed into their own format again, copies and
// compressed copies keep their format's signature and do not count, while
// content that is random-looking and no longer its format does, whether it
// was overwritten in place, renamed away or copied beside the original.
TEST_F(BehaviourStateTest, FixtureTellsEncryptionFromEverydayWorkOnDocuments) {
  const std::string zip("PK\x03\x04\x14\x00\x06\x00\x08\x00\x00\x00!\x00\x12\x34", 16);
  const std::string pdf = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0";
  const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01", 16);
  const std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16);
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xed\x5a\x6b\x73\xdb\x36", 16);
  const std::string random("\x9c\x4e\xd1\x27\xf0\x88\x3a\x61\xbe\x05\xc7\x19\x72\xe4\x5d\xaa", 16);
  const std::string text = "An ordinary docu";
  // Small files: the entropy of 222 random bytes (some 7.06 bits a byte),
  // of 222 bytes of text, and of 100 random bytes (too few to tell).
  std::mt19937 bytes_of(124);
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(bytes_of());
    return bytes;
  };
  const double small_random = Kernel::ByteEntropy(random_bytes(222));
  const double tiny_random = Kernel::ByteEntropy(random_bytes(100));
  std::string minutes;
  while (minutes.size() < 222) minutes += "Minutes of the meeting of 12 March; actions for Q3. ";
  minutes.resize(222);
  const double small_text =
      Kernel::ByteEntropy(std::vector<uint8_t>(minutes.begin(), minutes.end()));
  ASSERT_LT(small_random, 7.5);
  struct Step {
    int32_t operation;  // 0 created, 1 modified, 2 deleted, 3 renamed, 4 overwritten
    std::string path;
    std::string previous;
    double entropy;
    std::string header;
    int64_t size = 65536;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // each repeated for files 0..9 of one process
    bool alerts;
  };
  const std::vector<Case> cases = {
      {"a generator writes new reports",
       {{0, "c:\\r\\report-#.docx", "", 7.96, zip},
        {1, "c:\\r\\report-#.docx", "", 7.96, zip},
        {0, "c:\\r\\report-#.pdf", "", 7.91, pdf},
        {0, "c:\\r\\photo-#.jpg", "", 7.97, jpeg}},
       false},
      {"PNGs optimised in place", {{4, "c:\\p\\image-#.png", "", 7.99, png}}, false},
      {"JPEGs optimised in place", {{4, "c:\\p\\photo-#.jpg", "", 7.98, jpeg}}, false},
      {"photos copied", {{0, "c:\\copy\\photo-#.jpg", "", 7.97, jpeg}}, false},
      {"documents compressed beside themselves",
       {{0, "c:\\d\\notes-#.txt.gz", "", 7.99, gzip},
        {0, "c:\\d\\report-#.docx.gz", "", 7.99, gzip}},
       false},
      {"backups renamed",
       {{3, "c:\\d\\report-#.docx.bak", "c:\\d\\report-#.docx", 7.96, zip}},
       false},
      {"text edited", {{1, "c:\\d\\notes-#.txt", "", 4.2, text}}, false},
      {"documents encrypted in place",
       {{4, "c:\\d\\report-#.docx", "", 7.99, random}, {4, "c:\\d\\scan-#.pdf", "", 7.99, random}},
       true},
      {"photos encrypted in place", {{1, "c:\\p\\photo-#.jpg", "", 7.99, random}}, true},
      {"text encrypted in place", {{4, "c:\\d\\notes-#.txt", "", 7.99, random}}, true},
      {"overwritten and renamed to .locked",
       {{3, "c:\\d\\report-#.docx.locked", "c:\\d\\report-#.docx", 7.99, random}},
       true},
      {"encrypted copies beside deleted originals",
       {{0, "c:\\d\\report-#.docx.locked", "", 7.99, random},
        {2, "c:\\d\\report-#.docx", "", -1.0, ""}},
       true},
      {"small documents overwritten and renamed to .locked",
       {{1, "c:\\d\\memo-#.docx", "", small_random, random, 222},
        {3, "c:\\d\\memo-#.docx.locked", "c:\\d\\memo-#.docx", small_random, random, 222}},
       true},
      {"small text files encrypted in place",
       {{4, "c:\\d\\note-#.txt", "", small_random, random, 222}},
       true},
      {"small text files edited", {{1, "c:\\d\\note-#.txt", "", small_text, text, 222}}, false},
      {"tiny files of random bytes",
       {{4, "c:\\d\\key-#.txt", "", tiny_random, random, 100}},
       false},
  };
  uint32_t pid = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RansomwareLuaState::Initialize(tktest::RansomwareFixtureScript(), "7", false, false),
              kStatusSuccess);
    ++pid;
    const uint64_t before = Ransomware::UndeliveredVerdicts();
    for (int file = 0; file < 10; ++file) {
      for (const Step& step : c.steps) {
        auto named = [&](std::string path) {
          const size_t at = path.find('#');
          if (at != std::string::npos) path.replace(at, 1, std::to_string(file));
          return path;
        };
        Ransomware::RansomwareWorkItem item =
            Item(pid, named(step.path), step.entropy, step.operation);
        if (!step.previous.empty()) {
          // As the parse worker fills a rename's old name.
          const std::string previous = named(step.previous);
          item.previous_path = std::u16string(previous.begin(), previous.end());
          item.previous_lower_path = item.previous_path;
        }
        item.header = std::make_shared<Ransomware::RansomwareHeaderBytes>();
        item.header->bytes.assign(step.header.begin(), step.header.end());
        item.header->file_size = step.header.empty() ? 0 : step.size;
        item.file_size = item.header->file_size;
        EXPECT_EQ(Main(false, item), kStatusSuccess);
      }
    }
    EXPECT_EQ(Ransomware::UndeliveredVerdicts() - before, c.alerts ? 1u : 0u);
  }
}

TEST_F(BehaviourStateTest, InitialisationFailuresEmptyTheSlot) {
  struct Case {
    const char* name;
    std::string script;
    NimboStatus status;
  };
  const std::string base =
      "function main(e) return false end function RemoveProcessData(p) return true end ";
  const std::vector<Case> cases = {
      {"no GetGlobals", base + "function EnableLogging() return true end", kStatusLuaFailure},
      {"no EnableLogging", base + "function GetGlobals() return true end", kStatusLuaFailure},
      {"main returns a number",
       "function main(e) return 1 end function RemoveProcessData(p) return true end "
       "function EnableLogging() return true end function GetGlobals() return true end",
       kStatusLuaFailure},
      {"syntax error", "function (", kStatusLuaFailure},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RansomwareLuaState::Initialize(tktest::RansomwareFixtureScript(), "1", false, false),
              kStatusSuccess);
    EXPECT_EQ(RansomwareLuaState::Initialize(c.script, "2", false, false), c.status) << c.name;
    EXPECT_EQ(State().production.state, nullptr) << c.name;
    EXPECT_TRUE(State().production.script.empty()) << c.name;
    EXPECT_EQ(Main(false, Item(1, "c:\\x", 0.0)), kStatusAnExpectedGoodPointerWasInvalid);
  }
}

// Documents emitted by a script, each through the production slot.
TEST_F(BehaviourStateTest, ScriptDocuments) {
  const std::string script =
      "function main(e) lemit(doc) return true end "
      "function RemoveProcessData(p) return true end function EnableLogging() return true end "
      "function GetGlobals() return true end";
  ASSERT_EQ(RansomwareLuaState::Initialize(script, "3", false, false), kStatusSuccess);
  auto run = [&](const std::string& doc) {
    const std::string chunk = "doc = " + doc;
    ASSERT_EQ(luaL_dostring(State().production.state->lua(), chunk.c_str()), LUA_OK);
    EXPECT_EQ(Main(false, Item(1, "c:\\x", 0.0)), kStatusSuccess);
  };
  // A globals document without "threshold" changes nothing.
  run("{clear_config = true, regexes = {'a'}, strings = {'b'}}");
  EXPECT_FALSE(FileFunctions::IsListedString(u"b"));
  EXPECT_EQ(FileFunctions::PathRegexText(), "");
  run("{clear_config = true, threshold = 2, regexes = {'\\\\.locked$', '\\\\.crypt$'}, "
      "strings = {'b'}}");
  EXPECT_EQ(FileFunctions::PathRegexText(), "(\\.locked$)|(\\.crypt$)");
  EXPECT_TRUE(FileFunctions::IsListedString(u"b"));
  // Patterns that do not compile leave the string set in place.
  run("{clear_config = true, threshold = 2, regexes = {'('}, strings = {'c'}}");
  EXPECT_TRUE(FileFunctions::IsListedString(u"b"));
  EXPECT_FALSE(FileFunctions::IsListedString(u"c"));
  // Only "clear_config" and "threshold": the set empties, a pattern stays.
  run("{clear_config = true, threshold = 2, regexes = {'x'}}");
  run("{clear_config = true, threshold = 2}");
  EXPECT_FALSE(FileFunctions::IsListedString(u"b"));
  EXPECT_EQ(FileFunctions::PathRegexText(), "(x)");
  // A verdict without alert marks the process done for production only,
  // whatever "beta_alert" the script claims.
  run("{is_alert = false, pid = 77, beta_alert = true}");
  Ransomware::ProcessPtr process = ProcessFunctions::FindProcess(77);
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(ProcessFunctions::HasExceptionFlags(process, Ransomware::kProductionDone));
  EXPECT_FALSE(ProcessFunctions::HasExceptionFlags(process, Ransomware::kDiagnosticDone));
  // A verdict without "pid" is dropped; an alerting one reaches the seam.
  const uint64_t before = Ransomware::UndeliveredVerdicts();
  run("{is_alert = true}");
  EXPECT_EQ(Ransomware::UndeliveredVerdicts(), before);
  run("{is_alert = true, pid = 78, canary_alert = 'yes'}");
  EXPECT_EQ(Ransomware::UndeliveredVerdicts(), before + 1);
}

TEST_F(BehaviourStateTest, MemoryWatchCollectsThenRebuilds) {
  const std::string script =
      "big = {} collected = 0 "
      "function main(e) for i = 1, 20000 do big[#big + 1] = i end return true end "
      "function GarbageCollect() collected = collected + 1 %s return true end "
      "function RemoveProcessData(p) return true end function EnableLogging() return true end "
      "function GetGlobals() return true end";
  RansomwareLuaState::Limits limits;
  limits.collect_above = 256 * 1024;
  limits.rebuild_above = 64 * 1024 * 1024;
  RansomwareLuaState::SetLimits(limits);
  // Collection that frees the table keeps the state.
  char text[1024];
  std::snprintf(text, sizeof(text), script.c_str(), "big = {} collectgarbage()");
  ASSERT_EQ(RansomwareLuaState::Initialize(text, "1", false, false), kStatusSuccess);
  auto first = State().production.state;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Main(false, Item(1, "c:\\x", 0.0)), kStatusSuccess);
  EXPECT_EQ(State().production.state, first);
  EXPECT_TRUE(Eval(false, "collected >= 1"));
  // Collection that frees nothing, above the rebuild line: a new state.
  limits.rebuild_above = 300 * 1024;
  RansomwareLuaState::SetLimits(limits);
  std::snprintf(text, sizeof(text), script.c_str(), "");
  ASSERT_EQ(RansomwareLuaState::Initialize(text, "1", false, false), kStatusSuccess);
  first = State().production.state;
  for (int i = 0; i < 3 && State().production.state == first; ++i) {
    ASSERT_EQ(Main(false, Item(1, "c:\\x", 0.0)), kStatusSuccess);
  }
  EXPECT_NE(State().production.state, first);
  EXPECT_NE(State().production.state, nullptr);
}

TEST_F(BehaviourStateTest, ScriptFunctions) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("rw-scope-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "a.txt") << "x";
  std::filesystem::create_directories(root / "empty");
  WString dir = winemu::DrivePathOfLinuxPath(root.string());
  std::string dir8(dir.begin(), dir.end());
  std::string escaped;
  for (char c : dir8) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string script =
      "function main(e) return true end function RemoveProcessData(p) return true end "
      "function EnableLogging() return true end function GetGlobals() return true end "
      "function check() "
      "  local list = ListDir('" +
      escaped +
      "') "
      "  local kinds = {} for i, e in ipairs(list) do kinds[e.Name] = e.Type end "
      "  return lversion() == '1.2.0' and lversion(1) ~= '1.2.0' and lproduct() == 'tarnvik' "
      "    and #list == 3 and kinds['a.txt'] == 'FILE' and kinds['sub'] == 'DIR' "
      "    and #ListDir('" +
      escaped + "\\\\empty') == 0 and ListDir('" + escaped +
      "\\\\none') == nil "
      "    and lemit() == 0 and lemit({1, 2, 3}) == 4 and lemit() == 4 "
      "    and GetKnownFolderPath('{FDD39AD0-238F-46AF-ADB4-6C85480369C7}') == "
      "'C:\\\\Users\\\\Default\\\\Documents' "
      "    and GetKnownFolderPath('not a guid') == nil and CanariesEnabled() == false "
      "    and PlantCanary('c:\\\\x', 'y') == false "
      "end";
  ASSERT_EQ(RansomwareLuaState::Initialize(script, "1", false, false), kStatusSuccess);
  EXPECT_TRUE(Eval(false, "check()"));
  std::filesystem::remove_all(root);
}

}  // namespace
