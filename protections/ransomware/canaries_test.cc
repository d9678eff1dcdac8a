// Canary files on real directories of a sandbox: planting (directories made
// hidden, no second create, links and mount points refused, a path that
// changed under the new file), the start-up call of each slot, and the
// removal that deletes only what is unchanged.
#include "protections/ransomware/canaries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <lua.hpp>

#include "core/logging/log_capture_test_util.h"
#include "protections/ransomware/lua_scope.h"
#include "protections/ransomware/ransomware_lua_state.h"
#include "protections/ransomware/ransomware_state.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/file_api.h"

namespace {

using Ransomware::State;
namespace fs = std::filesystem;

// The script functions every state needs, and a start-up that plants two
// canaries in "C:\docs\bait" through the script function.
constexpr const char* kBaseScript =
    "function main(e) return true end function RemoveProcessData(p) return true end "
    "function EnableLogging() return true end function GetGlobals() return true end ";

class CanaryTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    Canaries::InstallCanarySink();
  }
  void TearDown() override {
    {
      Mutex::SrwExclusiveGuard hold(State().scripts_lock);
      State().production = {nullptr, Ransomware::DefaultScript(),
                            Ransomware::kDefaultScriptVersion};
      State().diagnostic = {nullptr, Ransomware::DefaultScript(),
                            Ransomware::kDefaultScriptVersion};
    }
    Ransomware::SetCanarySink(nullptr);
    (void)FileFunctions::UseFileStepsForTesting(nullptr);
    tktest::SandboxFixture::TearDown();
  }
  void Load(bool diagnostic, const std::string& extra, bool canaries = true) {
    Mutex::SrwExclusiveGuard hold(State().scripts_lock);
    ASSERT_EQ(RansomwareLuaState::Initialize(kBaseScript + extra, "9", canaries, diagnostic),
              kStatusSuccess);
  }
  RansomwareLuaScope::Environment& EnvironmentOf(bool diagnostic) {
    auto& slot = diagnostic ? State().diagnostic : State().production;
    return *static_cast<RansomwareLuaScope::Environment*>(slot.state->environment().get());
  }
  bool Exists(const std::string& relative) { return fs::exists(root_ + "/" + relative); }
};

TEST_F(CanaryTest, PlantsIntoNewHiddenDirectoriesOnceAndRecordsTheDigest) {
  WString directory;
  WString file;
  ASSERT_EQ(FileFunctions::PlantCanaryFile("C:\\docs\\.\\new\\..\\bait\\a.docx", "canary one", true,
                                           false, false, directory, file),
            kStatusSuccess);
  EXPECT_EQ(directory, u"C:\\docs\\bait");
  EXPECT_EQ(file, u"C:\\docs\\bait\\a.docx");
  EXPECT_EQ(ReadLinuxFile("docs/bait/a.docx"), "canary one");
  EXPECT_FALSE(Exists("docs/new"));
  // Directories made by the plant are hidden; so is the file when asked.
  EXPECT_TRUE(winemu::GetFileAttributesW(u"C:\\docs\\bait") & winemu::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(winemu::GetFileAttributesW(u"C:\\docs\\bait\\a.docx") &
              winemu::FILE_ATTRIBUTE_HIDDEN);
  // Without overwrite a second plant is refused and the first stays.
  EXPECT_EQ(FileFunctions::PlantCanaryFile("C:\\docs\\bait\\a.docx", "other", true, false, false,
                                           directory, file),
            kStatusFileWriteFailed);
  EXPECT_EQ(ReadLinuxFile("docs/bait/a.docx"), "canary one");
  // With overwrite it is replaced.
  EXPECT_EQ(FileFunctions::PlantCanaryFile("C:\\docs\\bait\\a.docx", "two", false, true, false,
                                           directory, file),
            kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile("docs/bait/a.docx"), "two");
}

TEST_F(CanaryTest, RefusesLinksOnTheWayAndMountPoints) {
  fs::create_directories(root_ + "/real/target");
  fs::create_directory_symlink(root_ + "/real", root_ + "/jump");
  WString directory;
  WString file;
  // A link on the way is not followed: nothing lands behind it.
  EXPECT_EQ(FileFunctions::PlantCanaryFile("C:\\jump\\target\\c.txt", "x", true, false, false,
                                           directory, file),
            kStatusFailureToOpenFile);
  EXPECT_FALSE(Exists("real/target/c.txt"));
  // The final directory a link: refused the same way.
  EXPECT_EQ(
      FileFunctions::PlantCanaryFile("C:\\jump\\c.txt", "x", true, false, false, directory, file),
      kStatusFailureToOpenFile);
  EXPECT_FALSE(Exists("real/c.txt"));
  // A final directory that is a mount point: refused before any create.
  fs::create_directory(root_ + "/mounted");
  ASSERT_TRUE(winemu::SetTestFileAttributes(u"C:\\mounted", 0, winemu::IO_REPARSE_TAG_MOUNT_POINT));
  EXPECT_EQ(FileFunctions::PlantCanaryFile("C:\\mounted\\c.txt", "x", true, false, false, directory,
                                           file),
            kStatusFailedToReadFile);
  EXPECT_FALSE(Exists("mounted/c.txt"));
}

TEST_F(CanaryTest, APathThatChangedUnderTheNewFileLeavesNothingBehind) {
  fs::create_directory(root_ + "/docs");
  // The directory moves away between the create and the final-path check.
  struct MovesTheDirectory : FileFunctions::FileSteps {
    explicit MovesTheDirectory(std::string at) : root(std::move(at)) {}
    void BeforeFinalPath(winemu::HANDLE) override { fs::rename(root + "/docs", root + "/moved"); }
    std::string root;
  };
  (void)FileFunctions::UseFileStepsForTesting(std::make_shared<MovesTheDirectory>(root_));
  WString directory;
  WString file;
  EXPECT_EQ(
      FileFunctions::PlantCanaryFile("C:\\docs\\d.txt", "x", true, false, false, directory, file),
      kStatusDenied);
  // The file this call made is gone again, not left empty where it went.
  EXPECT_TRUE(fs::is_empty(root_ + "/moved"));
}

TEST_F(CanaryTest, RemovalDeletesOnlyUnchangedSmallCanariesAndThenTheDirectory) {
  Load(false,
       "function CanaryStartup() "
       "  return PlantCanary('C:\\\\docs\\\\bait\\\\a.txt', 'alpha') and "
       "         PlantCanary('C:\\\\docs\\\\bait\\\\b.txt', 'beta') and "
       "         PlantCanary('C:\\\\docs\\\\big\\\\c.txt', 'gamma') and "
       "         PlantCanary('C:\\\\docs\\\\solo\\\\z.txt', 'ze\\0ro') "
       "end");
  ASSERT_EQ(Canaries::CallCanaryStartup(false), kStatusSuccess);
  EXPECT_TRUE(EnvironmentOf(false).canaries_initialised());
  // Only the bytes before a zero byte are written.
  EXPECT_EQ(ReadLinuxFile("docs/solo/z.txt"), "ze");
  EXPECT_EQ(EnvironmentOf(false).canary_bookkeeping().directories.size(), 3u);
  // One canary rewritten, one grown past 1 MiB, a foreign file beside them.
  WriteLinuxFile("docs/bait/b.txt", "encrypted!");
  WriteLinuxFile("docs/big/c.txt", std::string(FileFunctions::kMaxCanaryBytes + 1, 'g'));
  WriteLinuxFile("docs/bait/mine.txt", "user data");
  Canaries::RemoveCanaries(false);
  EXPECT_FALSE(Exists("docs/bait/a.txt"));
  EXPECT_EQ(ReadLinuxFile("docs/bait/b.txt"), "encrypted!");
  EXPECT_EQ(ReadLinuxFile("docs/bait/mine.txt"), "user data");
  EXPECT_TRUE(Exists("docs/big/c.txt"));
  // The directory that held only its canary goes with it.
  EXPECT_FALSE(Exists("docs/solo"));
  EXPECT_FALSE(EnvironmentOf(false).canaries_initialised());
  EXPECT_TRUE(EnvironmentOf(false).canary_bookkeeping().directories.empty());
  EXPECT_EQ(EnvironmentOf(false).canary_bookkeeping().digests.size(), 4u);
}

TEST_F(CanaryTest, NoOplockNoDeletion) {
  Load(false, "function CanaryStartup() return PlantCanary('C:\\\\bait\\\\a.txt', 'alpha') end");
  ASSERT_EQ(Canaries::CallCanaryStartup(false), kStatusSuccess);
  struct RefusesOplocks : FileFunctions::FileSteps {
    bool RequestOplock(winemu::HANDLE, FileFunctions::OplockRequest&) override {
      ++asked;
      return false;
    }
    int asked = 0;
  };
  auto steps = std::make_shared<RefusesOplocks>();
  (void)FileFunctions::UseFileStepsForTesting(steps);
  Canaries::RemoveCanaries(false);
  EXPECT_EQ(steps->asked, 1);
  EXPECT_EQ(ReadLinuxFile("bait/a.txt"), "alpha");
}

TEST_F(CanaryTest, NoOplockEventNoDeletion) {
  Load(false, "function CanaryStartup() return PlantCanary('C:\\\\bait\\\\b.txt', 'beta') end");
  ASSERT_EQ(Canaries::CallCanaryStartup(false), kStatusSuccess);
  tktest::LogCapture log(kLogError);
  {
    const winemu::ScopedApiFault no_event("CreateEvent", "", winemu::ERROR_NOT_ENOUGH_MEMORY, 1);
    Canaries::RemoveCanaries(false);
  }
  EXPECT_EQ(log.Count(kLogError, "Failed to create oplock event for canary directory: "), 1u);
  EXPECT_EQ(ReadLinuxFile("bait/b.txt"), "beta");
}

TEST_F(CanaryTest, StartupOncePerSlotAndItsFailures) {
  // A boolean result of either value counts as initialised.
  Load(false, "calls = 0 function CanaryStartup() calls = calls + 1 return false end");
  EXPECT_EQ(Canaries::CallCanaryStartup(false), kStatusSuccess);
  EXPECT_EQ(Canaries::CallCanaryStartup(false), kStatusSuccess);
  lua_State* l = State().production.state->lua();
  lua_getglobal(l, "calls");
  EXPECT_EQ(lua_tointeger(l, -1), 1);
  lua_pop(l, 1);
  // No CanaryStartup: a Lua failure, not initialised.
  Load(true, "");
  EXPECT_EQ(Canaries::CallCanaryStartup(true), kStatusLuaFailure);
  EXPECT_FALSE(EnvironmentOf(true).canaries_initialised());
  // A failing diagnostic start-up leaves the production slot alone.
  Load(false, "function CanaryStartup() return PlantCanary('C:\\\\p\\\\a.txt', 'a') end");
  EXPECT_EQ(Canaries::ApplyCanarySettings(true, true), kStatusLuaFailure);
  EXPECT_FALSE(EnvironmentOf(false).canaries_initialised());
  EXPECT_FALSE(Exists("p/a.txt"));
  EXPECT_EQ(Canaries::ApplyCanarySettings(true, false), kStatusSuccess);
  EXPECT_TRUE(Exists("p/a.txt"));
  // Switched off: removed.
  EXPECT_EQ(Canaries::ApplyCanarySettings(false, false), kStatusSuccess);
  EXPECT_FALSE(Exists("p"));
  // No state in the slot.
  {
    Mutex::SrwExclusiveGuard hold(State().scripts_lock);
    State().diagnostic.state.reset();
  }
  EXPECT_EQ(Canaries::CallCanaryStartup(true), kStatusAnExpectedGoodPointerWasInvalid);
}

TEST_F(CanaryTest, ScriptFunctionsPlantInitialiseAndCleanUp) {
  Load(false,
       "function CanaryStartup() return true end "
       "function Run() "
       "  local first = InitializeCanaries() "
       "  local second = InitializeCanaries() "
       "  local planted = PlantCanary('C:\\\\s\\\\x.txt', 'x') "
       "  local refused = PlantCanary(nil, 'x') "
       "  return first and not second and planted and not refused "
       "end "
       "function Clean() return CanariesCleanup() end");
  LuaLib::ScriptArguments none;
  bool result = false;
  {
    Mutex::SrwExclusiveGuard hold(State().scripts_lock);
    ASSERT_EQ(State().production.state->CallFunction("Run", none, &result), kStatusSuccess);
    EXPECT_TRUE(result);
    EXPECT_TRUE(Exists("s/x.txt"));
    // Cleanup from inside a script call: the lock is already held.
    ASSERT_EQ(State().production.state->CallFunction("Clean", none, &result), kStatusSuccess);
  }
  EXPECT_TRUE(result);
  EXPECT_FALSE(Exists("s"));
  EXPECT_FALSE(EnvironmentOf(false).canaries_initialised());
  // Canaries switched off for the slot: nothing is planted.
  Load(false, "function Run() return PlantCanary('C:\\\\t\\\\x.txt', 'x') end", false);
  {
    Mutex::SrwExclusiveGuard hold(State().scripts_lock);
    ASSERT_EQ(State().production.state->CallFunction("Run", none, &result), kStatusSuccess);
  }
  EXPECT_FALSE(result);
  EXPECT_FALSE(Exists("t"));
}

}  // namespace
