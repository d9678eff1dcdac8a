#include "install/installer/install_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/storage/vault_config.h"
#include "install/installer/install_test_util.h"
#include "install/installer/installer_internals.h"
#include "platform/install_layout.h"
#include "testing/clock_pump.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"

namespace {

using InstallLib::InstallFiles;

class InstallFilesTest : public tktest::InstallSandbox {};

TEST_F(InstallFilesTest, ExtractionFindsEachMemberOnceInAnyFolder) {
  struct Case {
    const char* what;
    bool zip;
    std::set<std::string> skip;
    std::map<std::string, std::string> extra;
    NimboStatus expected;
  } cases[] = {
      {"every member, half in a folder", true, {}, {}, kStatusSuccess},
      {"no zip at the path", false, {}, {}, kStatusInstallationUnableToLocateTheProvidedFile},
      {"a member missing", true, {"NOTICE.txt"}, {}, kStatusFailureDecompressingPayload},
      {"a member twice in two folders",
       true,
       {},
       {{"other/deeper/NOTICE.txt", "second"}},
       kStatusInstallationFileArchiveIsEitherMissingOr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "case" + std::to_string(n++) + ".zip";
    const WString zip =
        c.zip ? MakeZip(name, c.skip, c.extra) : u"C:\\" + winemu::Utf8ToUtf16(name);
    EXPECT_EQ(InstallLib::ExtractInstallArtifacts(zip), c.expected);
  }
  ASSERT_EQ(InstallLib::ExtractInstallArtifacts(MakeZip("good.zip")), kStatusSuccess);
  for (const InstallLib::InstallFile* row : HostRows()) {
    ASSERT_NE(row->contents, nullptr);
    EXPECT_EQ(std::string(row->contents->begin(), row->contents->end()),
              DefaultContent(row->sourceName));
  }
}

TEST_F(InstallFilesTest, LookUpsAnswerFromTheHostRows) {
  WString path;
  ASSERT_EQ(InstallLib::FindInstalledFilePath(u"tarnvik-endpoint.exe", path), kStatusSuccess);
  EXPECT_EQ(path, InstallLib::InstallDirectory + u"tarnvik-endpoint.exe");
  WString untouched = u"kept";
  EXPECT_EQ(InstallLib::FindInstalledFilePath(u"TARNVIK-ENDPOINT.EXE", untouched), kStatusNotFound);
  EXPECT_EQ(untouched, u"kept");
  EXPECT_FALSE(InstallLib::IsEndpointBinaryPresent());
  WriteDos(path, "program");
  EXPECT_TRUE(InstallLib::IsEndpointBinaryPresent());
  EXPECT_EQ(InstallLib::GetDriverServiceName(), u"TarnvikEndpointDriver");
  EXPECT_EQ(InstallLib::GetDriverServiceName().size(), 21u);
}

// A target that cannot be deleted (here a directory stands at its path) is
// renamed to the first free collision name; a candidate that exists and
// cannot be removed is passed over; when none is usable the rename fails.
TEST_F(InstallFilesTest, CollisionNamesAreTriedInOrder) {
  const std::vector<WString> names = InstallLib::MakeCollisionNames(u"C:\\x\\a.sys");
  ASSERT_EQ(names.size(), 100u);
  EXPECT_EQ(names.front(), u"C:\\x\\a.sys.0");
  EXPECT_EQ(names[42], u"C:\\x\\a.sys.42");
  EXPECT_EQ(names.back(), u"C:\\x\\a.sys.99");

  std::filesystem::create_directories(root_ + "/x/a.sys");
  std::filesystem::create_directories(root_ + "/x/a.sys.0");  // exists, cannot be deleted
  WriteLinuxFile("x/a.sys.1", "stale");                       // exists, can be deleted
  EXPECT_EQ(InstallLib::ResolveFileCollision(u"C:\\x\\a.sys"), kStatusSuccess);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/x/a.sys"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/x/a.sys.1"));

  WriteLinuxFile("x/plain", "plain");
  EXPECT_EQ(InstallLib::ResolveFileCollision(u"C:\\x\\plain"), kStatusSuccess);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/x/plain"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/x/plain.0"));

  std::filesystem::create_directories(root_ + "/y/b");
  for (const WString& name : InstallLib::MakeCollisionNames(u"C:\\y\\b")) {
    std::filesystem::create_directories(Linux(name));
  }
  EXPECT_EQ(InstallLib::ResolveFileCollision(u"C:\\y\\b"), kStatusFailureRenamingFile);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/y/b"));
}

TEST_F(InstallFilesTest, PreparationKeepsPreservedArtifactsAndRefusesAStuckTarget) {
  ASSERT_EQ(InstallLib::ExtractInstallArtifacts(MakeZip("r.zip")), kStatusSuccess);
  const WString global = InstallLib::StateArtifactsDirectory + u"global-artifacts\\";
  // The artifact rows lie below the artifacts directory, not in it: their
  // targets are freed in both modes; only the directory itself is kept.
  WriteDos(global + u"manifest.json", "old manifest");
  WriteDos(global + u"downloaded-artifact", "downloaded");
  WriteDos(InstallLib::InstallDirectory + u"NOTICE.txt", "old notice");
  ASSERT_EQ(InstallLib::PrepareInstallTargets(true), kStatusSuccess);
  EXPECT_EQ(ReadDos(global + u"downloaded-artifact"), "downloaded");
  EXPECT_FALSE(LinuxExists(global + u"manifest.json"));
  EXPECT_FALSE(LinuxExists(InstallLib::InstallDirectory + u"NOTICE.txt"));
  ASSERT_EQ(InstallLib::PrepareInstallTargets(false), kStatusSuccess);
  EXPECT_FALSE(LinuxExists(global));

  const WString stuck = InstallLib::InstallDirectory + u"LICENSE.txt";
  std::filesystem::create_directories(Linux(stuck));
  for (const WString& name : InstallLib::MakeCollisionNames(stuck)) {
    std::filesystem::create_directories(Linux(name));
  }
  EXPECT_EQ(InstallLib::PrepareInstallTargets(false),
            kStatusInstallationUnableToRemoveExistingFileWith);
}

// An older, longer file at a target leaves no tail behind.
TEST_F(InstallFilesTest, WritingReplacesALongerFileWhole) {
  ASSERT_EQ(InstallLib::ExtractInstallArtifacts(MakeZip("r.zip")), kStatusSuccess);
  const WString notice = InstallLib::InstallDirectory + u"NOTICE.txt";
  WriteDos(notice, std::string(4096, 'x'));
  ASSERT_EQ(InstallLib::WriteInstallFiles(true), kStatusSuccess);
  EXPECT_EQ(ReadDos(notice), DefaultContent(u"NOTICE.txt"));
  EXPECT_EQ(PresentTargets().size(), HostRows().size());
}

TEST_F(InstallFilesTest, ArtifactRowsAreSkippedUnlessOverwritten) {
  ASSERT_EQ(InstallLib::ExtractInstallArtifacts(MakeZip("r.zip")), kStatusSuccess);
  const WString manifest = InstallLib::StateArtifactsDirectory + u"global-artifacts\\manifest.json";
  WriteDos(manifest, "installed manifest");
  // The artifact rows lie in "global-artifacts", below the artifacts
  // directory, not in it: they are written in both modes.
  ASSERT_EQ(InstallLib::WriteInstallFiles(false), kStatusSuccess);
  EXPECT_EQ(ReadDos(manifest), DefaultContent(u"manifest-windows.json"));
}

// A target that cannot be opened for writing (its directory is gone) rolls
// back every host row written before it.
TEST_F(InstallFilesTest, AFailedWriteRollsBackEveryRow) {
  ASSERT_EQ(InstallLib::ExtractInstallArtifacts(MakeZip("r.zip")), kStatusSuccess);
  const InstallLib::InstallFile* elam = nullptr;
  for (const InstallLib::InstallFile* row : HostRows()) {
    if (row->isEarlyLaunchDriver) elam = row;
  }
  ASSERT_NE(elam, nullptr);
  std::filesystem::remove_all(Linux(elam->targetDirectory));
  EXPECT_EQ(InstallLib::WriteInstallFiles(true), kStatusErrorCreatingFile);
  EXPECT_TRUE(PresentTargets().empty());
}

TEST_F(InstallFilesTest, RemovalKeepsTheEarlyLaunchDriverAndStateOnRequest) {
  ASSERT_EQ(InstallLib::ExtractInstallArtifacts(MakeZip("r.zip")), kStatusSuccess);
  ASSERT_EQ(InstallLib::WriteInstallFiles(true), kStatusSuccess);
  WriteDos(InstallLib::StateDirectory + u"vault\\data", "state");
  WriteDos(u"C:\\" + InstallLib::QuarantineFolderName + u"\\q1", "quarantined");
  std::vector<WString> left;
  InstallLib::RemoveInstallation(true, &left);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(ReadDos(InstallLib::StateDirectory + u"vault\\data"), "state");
  EXPECT_TRUE(LinuxExists(u"C:\\" + InstallLib::QuarantineFolderName + u"\\q1"));
  EXPECT_FALSE(LinuxExists(InstallLib::CacheDirectory));
  ASSERT_EQ(PresentTargets().size(), 1u);  // the early-launch driver
  for (const InstallLib::InstallFile* row : HostRows()) {
    EXPECT_EQ(LinuxExists(row->targetPath), row->isEarlyLaunchDriver);
  }

  InstallLib::RemoveInstallation(false, &left);
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(LinuxExists(InstallLib::RootDirectory));
  EXPECT_FALSE(LinuxExists(u"C:\\" + InstallLib::QuarantineFolderName));
}

// A program file that stays (here a directory at its path) is retried for
// 100 passes a second apart, on the clock; it is named in what is left, and
// only the response-action state goes from the state tree.
TEST_F(InstallFilesTest, RemovalRetriesAndNamesWhatIsLeft) {
  winemu::ScopedManualClock manual;
  winemu::ManualClock& clock = manual.clock();
  const WString notice = InstallLib::InstallDirectory + u"NOTICE.txt";
  std::filesystem::create_directories(Linux(notice));
  WriteDos(InstallLib::StateDirectory + u"vault\\data", "state");
  WriteDos(InstallLib::StateDirectory + u"actions_state\\scan\\s", "scan");
  WriteDos(InstallLib::StateDirectory + u"response_actions\\r", "r");
  const uint64_t start = clock.TickCount64();
  std::vector<WString> left;
  {
    tktest::ClockPump pump(clock, 250);
    InstallLib::RemoveInstallation(false, &left);
  }
  EXPECT_GE(clock.TickCount64() - start, 99u * 1000u);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], notice);
  EXPECT_EQ(left[1], InstallLib::InstallDirectory);
  EXPECT_EQ(ReadDos(InstallLib::StateDirectory + u"vault\\data"), "state");
  EXPECT_FALSE(LinuxExists(InstallLib::StateDirectory + u"actions_state"));
  EXPECT_FALSE(LinuxExists(InstallLib::StateDirectory + u"response_actions"));
}

TEST_F(InstallFilesTest, InitialConfigurationIsStoredAsJson) {
  EXPECT_EQ(InstallLib::ApplyInitialConfiguration(WString()), kStatusSuccess);
  WriteLinuxFile("initial.yaml", "id: local\ninputs:\n  - name: first\n    revision: 3\n");
  ASSERT_EQ(InstallLib::ApplyInitialConfiguration(u"C:\\initial.yaml"), kStatusSuccess);
  std::string text;
  ASSERT_EQ(VaultConfig::ReadConfig(text), kStatusSuccess);
  Quorvel::QuorvelMap stored;
  ASSERT_EQ(stored.FromJson(text, 1), kStatusSuccess);
  std::string id;
  ASSERT_EQ(stored.GetString("id", id), kStatusSuccess);
  EXPECT_EQ(id, "local");

  WriteLinuxFile("broken.yaml", "a: [unclosed\n");
  EXPECT_NE(InstallLib::ApplyInitialConfiguration(u"C:\\broken.yaml"), kStatusSuccess);
  EXPECT_NE(InstallLib::ApplyInitialConfiguration(u"C:\\missing.yaml"), kStatusSuccess);
  ASSERT_EQ(VaultConfig::ReadConfig(text), kStatusSuccess);
  EXPECT_NE(text.find("local"), std::string::npos);
}

TEST_F(InstallFilesTest, ActionStateMovesIntoActionsState) {
  const WString state = InstallLib::StateDirectory;
  WriteDos(state + u"scan\\job", "scan job");
  WriteDos(state + u"upload\\u", "upload");
  WriteDos(state + u"actions_state\\upload\\existing", "newer");
  InstallLib::MigrateActionState();
  EXPECT_EQ(ReadDos(state + u"actions_state\\scan\\job"), "scan job");
  EXPECT_FALSE(LinuxExists(state + u"scan"));
  // A kind already under "actions_state" stays where it was.
  EXPECT_EQ(ReadDos(state + u"upload\\u"), "upload");
  EXPECT_EQ(ReadDos(state + u"actions_state\\upload\\existing"), "newer");
  EXPECT_FALSE(LinuxExists(state + u"actions_state\\get-file"));
}

}  // namespace
