// Quarantine and restore of real files on the sandbox drive: the stored
// form, the protection saved and put back, a failure injected at every step
// (the file is in place and unchanged, or listed and restorable, never
// lost), a changed file, a repeated quarantine, restores refused and the
// root-folder file, samples.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/logging/log_capture_test_util.h"
#include "core/logging/logging.h"
#include "protections/filescore/quarantine/quarantine_test_util.h"
#include "testing/folder_swapper.h"

namespace tkquarantine {
namespace {

constexpr char kBytes[] = "MZ this stands for a convicted program \x01\x02\x03 with some bytes";
const WString kPath = u"C:\\dir\\bad.exe";
const WString kCustomDacl = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)";

std::string Xor(const std::string& bytes) {
  const std::string key = CryptoSettings::GetQuarantineScrambleKey();
  std::string out = bytes;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  return out;
}

uint32_t ModeOf(const WString& path) {
  std::string linux;
  struct stat st {};
  if (!winemu::DosPathToLinux(path, &linux) || stat(linux.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class QuarantineFileTest : public QuarantineFixture {};

TEST_F(QuarantineFileTest, AReadOnlyFileWithItsOwnDaclIsStoredScrambledAndComesBackAsItWas) {
  WriteFile(kPath, kBytes, winemu::FILE_ATTRIBUTE_READONLY, kCustomDacl);
  const WString dacl_before = DaclOf(kPath);
  const uint32_t mode_before = ModeOf(kPath);
  auto item = ItemFor(kPath, kBytes);
  ASSERT_EQ(Quarantine(item), kStatusSuccess);
  EXPECT_FALSE(Exists(kPath));
  ASSERT_EQ(item->quarantinePath.rfind(u"C:\\.viraruvurur\\", 0), 0u) << N(item->quarantinePath);
  EXPECT_EQ(item->quarantinePath.size(), std::string("C:\\.viraruvurur\\").size() + 36);
  EXPECT_EQ(ValidateStoreDirectory(u"C:\\.viraruvurur"), kStatusSuccess);
  // Stored scrambled, locked down, not read-only; nothing else in the store.
  const std::string stored = ReadFile(item->quarantinePath);
  EXPECT_NE(stored, kBytes);
  EXPECT_EQ(Xor(stored), kBytes);
  EXPECT_EQ(DaclOf(item->quarantinePath), u"D:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(
      winemu::GetFileAttributesW(item->quarantinePath.c_str()) & winemu::FILE_ATTRIBUTE_READONLY,
      0u);
  std::string linux_stored;
  ASSERT_TRUE(winemu::DosPathToLinux(item->quarantinePath, &linux_stored));
  struct stat st {};
  ASSERT_EQ(stat(linux_stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(st.st_uid, 0u);

  const auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  const QuarantineMetadata& listed = *items[0];
  EXPECT_EQ(listed.quarantinePath, item->quarantinePath);
  EXPECT_EQ(listed.metadataPath, u"C:\\state\\" + item->quarantinePath.substr(16) + u".mdata");
  EXPECT_EQ(listed.itemId, item->itemId);
  EXPECT_EQ(listed.obfuscationVersion, 2);
  EXPECT_NE(listed.savedAttributes & winemu::FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(listed.savedDacl, dacl_before);
  EXPECT_EQ(listed.GetOriginalPath(), kPath);
  EXPECT_EQ(listed.GetRecordedHashes().sha256, Sha256(kBytes));
  EXPECT_EQ(listed.GetRecordedHashes().md5.size(), 32u);
  EXPECT_EQ(listed.GetAlertEventId(), "alert-event-1");
  EXPECT_EQ(manager_->State().Entries().size(), 1u);

  ASSERT_EQ(Restore(items[0]), kStatusSuccess);
  EXPECT_EQ(ReadFile(kPath), kBytes);
  EXPECT_NE(winemu::GetFileAttributesW(kPath.c_str()) & winemu::FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(DaclOf(kPath), dacl_before);
  EXPECT_EQ(ModeOf(kPath), mode_before);
  EXPECT_FALSE(Exists(item->quarantinePath));
  EXPECT_FALSE(Exists(listed.metadataPath));
  EXPECT_TRUE(Items().empty());
  EXPECT_TRUE(manager_->State().Entries().empty());
}

TEST_F(QuarantineFileTest, AFailureAtAnyQuarantineStepLeavesTheFileInPlaceAsItWas) {
  const std::vector<std::string> steps = {"open",      "hash",     "protect", "reopen",
                                          "directory", "adopt",    "name",    "move",
                                          "lock",      "scramble", "metadata"};
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    WriteFile(kPath, kBytes, winemu::FILE_ATTRIBUTE_READONLY, kCustomDacl);
    const WString dacl_before = DaclOf(kPath);
    const uint32_t attributes_before = winemu::GetFileAttributesW(kPath.c_str());
    manager_->TEST_SetStepFaults(std::make_shared<FailingStep>(step));
    auto item = ItemFor(kPath, kBytes);
    EXPECT_EQ(Quarantine(item), kStatusUnexpectedFailure);
    manager_->TEST_SetStepFaults(nullptr);
    EXPECT_EQ(ReadFile(kPath), kBytes);
    EXPECT_EQ(winemu::GetFileAttributesW(kPath.c_str()), attributes_before);
    EXPECT_EQ(DaclOf(kPath), dacl_before);
    EXPECT_TRUE(item->quarantinePath.empty());
    EXPECT_TRUE(Items().empty());
    // Nothing is left in the store either.
    std::string store;
    ASSERT_TRUE(winemu::DosPathToLinux(u"C:\\.viraruvurur", &store));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(store, ec)) {
      ADD_FAILURE() << "left in the store: " << entry.path();
    }
  }
}

TEST_F(QuarantineFileTest, AFailureAtAnyRestoreStepLeavesTheItemRestorableOrTheFileBack) {
  struct Case {
    std::string step;
    bool fileBack;  // the restore got the file back before the failing step
  };
  const std::vector<Case> cases = {
      {"restore.pin", false},    {"restore.unscramble", false}, {"restore.open", false},
      {"restore.move", false},   {"restore.path", false},       {"restore.protect", false},
      {"restore.cleanup", true}, {"restore.state", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    WriteFile(kPath, kBytes, winemu::FILE_ATTRIBUTE_READONLY, kCustomDacl);
    const WString dacl_before = DaclOf(kPath);
    auto item = ItemFor(kPath, kBytes);
    ASSERT_EQ(Quarantine(item), kStatusSuccess);
    auto items = Items();
    ASSERT_EQ(items.size(), 1u);
    manager_->TEST_SetStepFaults(std::make_shared<FailingStep>(c.step));
    EXPECT_NE(Restore(items[0]), kStatusSuccess);
    manager_->TEST_SetStepFaults(nullptr);
    if (!c.fileBack) {
      EXPECT_FALSE(Exists(kPath));
      items = Items();
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(Xor(ReadFile(items[0]->quarantinePath)), kBytes);
      ASSERT_EQ(Restore(items[0]), kStatusSuccess);
    }
    EXPECT_EQ(ReadFile(kPath), kBytes);
    EXPECT_EQ(DaclOf(kPath), dacl_before);
    EXPECT_NE(winemu::GetFileAttributesW(kPath.c_str()) & winemu::FILE_ATTRIBUTE_READONLY, 0u);
    // Whatever a failed clean-up left, no item is listed for a stored file gone.
    for (const auto& left : Items()) (void)Restore(left);
    ASSERT_TRUE(winemu::SetFileAttributesW(kPath.c_str(), winemu::FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(winemu::DeleteFileW(kPath.c_str()));
  }
}

TEST_F(QuarantineFileTest, AFileChangedSinceItWasScoredIsNotQuarantined) {
  WriteFile(kPath, kBytes, winemu::FILE_ATTRIBUTE_READONLY, kCustomDacl);
  const WString dacl_before = DaclOf(kPath);
  auto item = ItemFor(kPath, std::string(kBytes) + "changed");
  EXPECT_EQ(Quarantine(item), kStatusHashMismatch);
  EXPECT_EQ(ReadFile(kPath), kBytes);
  EXPECT_NE(winemu::GetFileAttributesW(kPath.c_str()) & winemu::FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(DaclOf(kPath), dacl_before);
  EXPECT_TRUE(Items().empty());
}

TEST_F(QuarantineFileTest, TheSameFileFromTheSamePathIsKeptOnceAndFromAnotherPathTwice) {
  WriteFile(kPath, kBytes);
  ASSERT_EQ(Quarantine(ItemFor(kPath, kBytes)), kStatusSuccess);
  WriteFile(kPath, kBytes);
  auto second = ItemFor(kPath, kBytes);
  ASSERT_EQ(Quarantine(second), kStatusSuccess);
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->itemId, second->itemId);
  ASSERT_EQ(manager_->State().Entries().size(), 1u);
  EXPECT_EQ(manager_->State().Entries()[0].itemId, second->itemId);
  std::string state;
  ASSERT_TRUE(winemu::DosPathToLinux(u"C:\\state", &state));
  size_t metadata_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    if (entry.path().extension() == ".mdata") ++metadata_files;
  }
  EXPECT_EQ(metadata_files, 1u);
  const WString other = u"C:\\dir\\copy.exe";
  WriteFile(other, kBytes);
  ASSERT_EQ(Quarantine(ItemFor(other, kBytes)), kStatusSuccess);
  EXPECT_EQ(Items().size(), 2u);
  EXPECT_EQ(manager_->State().Entries().size(), 2u);
}

TEST_F(QuarantineFileTest, AFileHeldByAnotherProcessIsLeftUntouched) {
  WriteFile(kPath, kBytes);
  const auto held = Hold(kPath);
  ASSERT_TRUE(held->holds());
  winemu::ForeignFileHolder& holder = *held;
  {
    tktest::LogCapture log(kLogTrace);
    EXPECT_EQ(manager_->QuarantineFile(ItemFor(kPath, kBytes)), kStatusSharingViolationEncountered);
    // The system's error with its text, and that the file is there.
    const std::string expected =
        "system status (" + std::to_string(winemu::ERROR_SHARING_VIOLATION) + "/" +
        Logging::SystemStatusText(winemu::ERROR_SHARING_VIOLATION) + "), file exists: 1";
    EXPECT_EQ(log.Count(kLogTrace, expected), 1u);
  }
  holder.Release();
  EXPECT_EQ(ReadFile(kPath), kBytes);
  EXPECT_TRUE(Items().empty());
}

TEST_F(QuarantineFileTest, RestoresAreRefusedWhereTheyWouldReplaceOrMissTheirFolder) {
  WriteFile(kPath, kBytes);
  ASSERT_EQ(Quarantine(ItemFor(kPath, kBytes)), kStatusSuccess);
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  WriteFile(kPath, "a new file in its place");
  EXPECT_EQ(Restore(items[0]), kStatusAlreadyExists);
  EXPECT_EQ(ReadFile(kPath), "a new file in its place");
  ASSERT_TRUE(winemu::DeleteFileW(kPath.c_str()));
  ASSERT_TRUE(winemu::RemoveDirectoryW(u"C:\\dir"));
  EXPECT_EQ(Restore(items[0]), kStatusFailedToResolveFilePath);
  EXPECT_EQ(Xor(ReadFile(items[0]->quarantinePath)), kBytes);
  ASSERT_TRUE(winemu::CreateDirectoryW(u"C:\\dir", nullptr));
  EXPECT_EQ(Restore(items[0]), kStatusSuccess);
  EXPECT_EQ(ReadFile(kPath), kBytes);
}

// What a user tries once its file is quarantined: it moves its folder
// away and puts in its place a link to a folder of root's that holds a
// folder of the same name, then has the item restored (the exception list
// covers it, as at a policy application). The restore never walks the
// link: nothing lands in root's folder, the item stays in the store, and
// its event says why it failed. With the user's folder back, the file
// comes back there, the user's again. On a volume of the test's own.
TEST_F(QuarantineFileTest, ARestoreNeverFollowsALinkAUserPutInPlaceOfItsFolder) {
  TestVolume volume;
  ASSERT_TRUE(volume.mounted());
  const std::string top = volume.point();
  const uid_t user = tktest::kUnprivilegedUid;
  ASSERT_EQ(chmod(std::filesystem::path(top).parent_path().c_str(), 0755), 0);
  for (const char* dir : {"/u", "/u/dirB", "/u/dirB/sub", "/rootdir", "/rootdir/sub"}) {
    ASSERT_EQ(mkdir((top + dir).c_str(), 0755), 0);
    if (std::string(dir).rfind("/u", 0) == 0) {
      ASSERT_EQ(chown((top + dir).c_str(), user, user), 0);
    }
  }
  const std::string linux = top + "/u/dirB/sub/evil.exe";
  std::ofstream(linux, std::ios::binary) << kBytes;
  ASSERT_EQ(chown(linux.c_str(), user, user), 0);
  const WString path = volume.DrivePath("u/dirB/sub/evil.exe");
  ASSERT_EQ(Quarantine(ItemFor(path, kBytes)), kStatusSuccess);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (top + "/rootdir/sub").c_str(),
                              IN_CREATE | IN_MOVE | IN_ATTRIB | IN_MODIFY | IN_DELETE),
            0);
  auto as_user = [&](auto step) {
    tktest::ForkedChild child = tktest::ForkedChild::Fork([&] {
      if (!tktest::BecomeUser(user) || !step()) ::_exit(1);
    });
    const std::optional<int> status = child.WaitForExit();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  };
  ASSERT_TRUE(as_user([&] {
    return rename((top + "/u/dirB").c_str(), (top + "/u/dirB.away").c_str()) == 0 &&
           symlink("../rootdir", (top + "/u/dirB").c_str()) == 0;
  }));
  auto restore_all = [&] {
    const size_t before = captured_.events.size();
    EXPECT_EQ(manager_->RestoreExcepted([](const Quorvel::QuorvelMap&) { return true; }),
              kStatusSuccess);
    std::lock_guard<std::mutex> hold(captured_.lock);
    return captured_.events.size() == before + 1 ? captured_.events.back() : std::string();
  };
  const std::string refused = restore_all();
  EXPECT_NE(refused.find("\"outcome\":\"failure\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("\"reason\":\"The destination folder"), std::string::npos) << refused;
  EXPECT_NE(refused.find("is a link or no folder"), std::string::npos) << refused;
  char events[4096];
  EXPECT_LE(read(watch, events, sizeof(events)), 0) << "root's folder was written to";
  close(watch);
  EXPECT_FALSE(std::filesystem::exists(top + "/rootdir/sub/evil.exe"));
  ASSERT_EQ(Items().size(), 1u) << "the item stays restorable";

  ASSERT_TRUE(as_user([&] {
    return unlink((top + "/u/dirB").c_str()) == 0 &&
           rename((top + "/u/dirB.away").c_str(), (top + "/u/dirB").c_str()) == 0;
  }));
  const std::string restored = restore_all();
  EXPECT_NE(restored.find("\"outcome\":\"success\""), std::string::npos) << restored;
  EXPECT_EQ(ReadFile(path), kBytes);
  struct stat st {};
  ASSERT_EQ(lstat(linux.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_TRUE(Items().empty());
}

// What a user tries while its convicted file is quarantined: it exchanges
// the file's folder, over and over, with a link to a folder of root's that
// holds root files of the same name. Whatever the moment, the quarantine
// acts on the file it holds alone: root's folder sees no event, its file
// keeps its mode, and what is stored is the user's file. On a volume of the
// test's own.
TEST_F(QuarantineFileTest, AQuarantineChangesNoRootFileWhileAUserSwapsTheFilesFolder) {
  TestVolume volume;
  ASSERT_TRUE(volume.mounted());
  const std::string top = volume.point();
  const uid_t user = tktest::kUnprivilegedUid;
  ASSERT_EQ(chmod(std::filesystem::path(top).parent_path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "/u").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "/u/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "/rootdir").c_str(), 0755), 0);
  ASSERT_EQ(chown((top + "/u").c_str(), user, user), 0);
  ASSERT_EQ(chown((top + "/u/d").c_str(), user, user), 0);
  constexpr int kFiles = 32;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/ev" + std::to_string(i) + ".exe";
    std::ofstream(top + "/rootdir" + name, std::ios::binary) << "root's own file";
    ASSERT_EQ(chmod((top + "/rootdir" + name).c_str(), 0444), 0);
  }
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (top + "/rootdir").c_str(),
                              IN_CREATE | IN_MOVE | IN_ATTRIB | IN_MODIFY | IN_DELETE),
            0);
  {
    tktest::FolderSwapper swapper(top + "/u/d", top + "/u/s", "../rootdir");
    for (int i = 0; i < kFiles; ++i) {
      const std::string bytes = std::string(kBytes) + std::to_string(i);
      const std::string name = "ev" + std::to_string(i) + ".exe";
      // Written as the user's process writes: through its descriptor, into
      // wherever its folder is at that moment.
      const int folder = open((top + "/u").c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(folder, 0);
      const int made = openat(folder, ("d/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      close(folder);
      if (made < 0) continue;  // "d" was the link at that moment
      ASSERT_EQ(write(made, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ASSERT_EQ(fchown(made, user, user), 0);
      close(made);
      if (i == 0) {
        ASSERT_TRUE(swapper.WaitUntilSwapping());
      }
      for (const char* folder_name : {"d", "s"}) {
        (void)Quarantine(
            ItemFor(volume.DrivePath(std::string("u/") + folder_name + "/" + name), bytes));
      }
    }
    EXPECT_TRUE(swapper.Stop());
  }
  char events[4096];
  EXPECT_LE(read(watch, events, sizeof(events)), 0) << "root's folder was changed";
  close(watch);
  for (int i = 0; i < kFiles; ++i) {
    const std::string file = top + "/rootdir/ev" + std::to_string(i) + ".exe";
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u) << file;
    EXPECT_EQ(ReadFile(winemu::DrivePathOfLinuxPath(file)), "root's own file");
  }
  for (const auto& item : Items()) {
    EXPECT_EQ(Xor(ReadFile(item->quarantinePath)).rfind(kBytes, 0), 0u) << "a user's file stored";
  }
}

// What the host file system keeps of a file beside its bytes: owner,
// group, mode and times.
struct HostFacts {
  uint32_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec accessed{};
  timespec written{};
};

HostFacts FactsOf(const std::string& linux_path) {
  HostFacts facts;
  struct stat st {};
  if (lstat(linux_path.c_str(), &st) != 0) return facts;
  facts.mode = st.st_mode & 07777;
  facts.uid = st.st_uid;
  facts.gid = st.st_gid;
  facts.accessed = st.st_atim;
  facts.written = st.st_mtim;
  return facts;
}

// Gives a file another user's owner and group, a mode and times long past.
void SetFacts(const std::string& linux_path, const HostFacts& facts) {
  ASSERT_EQ(chown(linux_path.c_str(), facts.uid, facts.gid), 0);
  ASSERT_EQ(chmod(linux_path.c_str(), facts.mode), 0);
  const timespec times[2] = {facts.accessed, facts.written};
  ASSERT_EQ(utimensat(AT_FDCWD, linux_path.c_str(), times, 0), 0);
}

void ExpectSameFacts(const HostFacts& back, const HostFacts& before) {
  EXPECT_EQ(back.mode, before.mode);
  EXPECT_EQ(back.uid, before.uid);
  EXPECT_EQ(back.gid, before.gid);
  EXPECT_EQ(back.accessed.tv_sec, before.accessed.tv_sec);
  EXPECT_EQ(back.accessed.tv_nsec, before.accessed.tv_nsec);
  EXPECT_EQ(back.written.tv_sec, before.written.tv_sec);
  EXPECT_EQ(back.written.tv_nsec, before.written.tv_nsec);
}

// A file of the host's own file systems is stored at the root of its own
// volume (a rename, never a copy) and comes back byte for byte, another
// user's file as that user's, with its mode (set-id bits too, which a
// change of owner after them would clear) and times.
TEST_F(QuarantineFileTest, AHostFileIsStoredOnItsOwnVolumeAndComesBackAsItWas) {
  TestVolume volume;
  ASSERT_TRUE(volume.mounted());
  ASSERT_EQ(mkdir((volume.point() + "/home").c_str(), 0755), 0);
  const std::string linux = volume.point() + "/home/bad.exe";
  const WString path = volume.DrivePath("home/bad.exe");
  const std::vector<HostFacts> cases = {
      {0644u, 0, 0, {1000000000, 0}, {1000000001, 0}},
      {0755u, 4242, 4343, {1200000000, 123456789}, {1100000000, 987654321}},
      {0600u, 4242, 0, {1300000000, 1}, {1300000000, 2}},
      {0444u, 0, 4343, {1400000000, 0}, {1400000005, 0}},
      {02750u, 4242, 4343, {1500000000, 500}, {1500000000, 400}},
  };
  for (const HostFacts& facts : cases) {
    SCOPED_TRACE(std::to_string(facts.mode) + " " + std::to_string(facts.uid));
    std::ofstream(linux, std::ios::binary) << kBytes;
    SetFacts(linux, facts);
    struct stat found {};
    ASSERT_EQ(stat(linux.c_str(), &found), 0);
    auto item = ItemFor(path, kBytes);
    ASSERT_EQ(Quarantine(item), kStatusSuccess);
    EXPECT_FALSE(std::filesystem::exists(linux));
    const WString store = volume.DrivePath(".viraruvurur") + u"\\";
    ASSERT_EQ(item->quarantinePath.rfind(store, 0), 0u) << N(item->quarantinePath);
    EXPECT_EQ(ValidateStoreDirectory(volume.DrivePath(".viraruvurur")), kStatusSuccess);
    std::string stored;
    ASSERT_TRUE(winemu::DosPathToLinux(item->quarantinePath, &stored));
    struct stat in_store {};
    ASSERT_EQ(stat(stored.c_str(), &in_store), 0);
    EXPECT_EQ(in_store.st_dev, found.st_dev);
    EXPECT_EQ(Xor(ReadFile(item->quarantinePath)), kBytes);

    auto items = Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->GetOriginalPath(), path);
    ASSERT_EQ(Restore(items[0]), kStatusSuccess);
    ExpectSameFacts(FactsOf(linux), facts);
    EXPECT_EQ(ReadFile(path), kBytes);
    EXPECT_FALSE(Exists(item->quarantinePath));
    EXPECT_TRUE(Items().empty());
    std::filesystem::remove(linux);
  }
}

// A file of an overlay's lower layer is stored at the overlay's root (its
// upper layer: the lower one is never written) and comes back as it was.
TEST_F(QuarantineFileTest, AFileOfAnOverlaysLowerLayerIsStoredOnTheOverlay) {
  TestVolume volume;
  ASSERT_TRUE(volume.mounted());
  ASSERT_EQ(mkdir((volume.point() + "/lower").c_str(), 0755), 0);
  std::ofstream(volume.point() + "/lower/layered.exe", std::ios::binary) << kBytes;
  const HostFacts facts = {0750u, 4242, 4343, {1600000000, 1}, {1600000000, 2}};
  SetFacts(volume.point() + "/lower/layered.exe", facts);
  ASSERT_TRUE(volume.MountOverlay(true));
  const WString path = volume.DrivePath("overlay/layered.exe");
  auto item = ItemFor(path, kBytes);
  ASSERT_EQ(Quarantine(item), kStatusSuccess);
  ASSERT_EQ(item->quarantinePath.rfind(volume.DrivePath("overlay/.viraruvurur") + u"\\", 0), 0u)
      << N(item->quarantinePath);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ReadFile(volume.DrivePath("lower/layered.exe")), kBytes)
      << "the lower layer stays as it was";
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(Restore(items[0]), kStatusSuccess);
  ExpectSameFacts(FactsOf(volume.point() + "/overlay/layered.exe"), facts);
  EXPECT_EQ(ReadFile(path), kBytes);
}

// Items stored before the owner and times were kept (no such keys in
// their metadata) are still listed and restored, with their bytes and
// mode; the owner is then the agent's.
TEST_F(QuarantineFileTest, AnItemStoredWithoutItsOwnerIsStillRestored) {
  WriteFile(kPath, kBytes);
  std::string linux;
  ASSERT_TRUE(winemu::DosPathToLinux(kPath, &linux));
  ASSERT_EQ(chmod(linux.c_str(), 0751), 0);
  auto item = ItemFor(kPath, kBytes);
  ASSERT_EQ(Quarantine(item), kStatusSuccess);
  std::string text;
  ASSERT_EQ(ReadProtectedMetadataFile(item->metadataPath, text), kStatusSuccess);
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.FromJson(text, 0), kStatusSuccess);
  for (const char* key : {"file_uid", "file_gid", "file_atime_ns", "file_mtime_ns"}) {
    ASSERT_TRUE(document.HasKey(key)) << key;
  }
  Quorvel::QuorvelMap older;
  for (const char* key : {"quarantine_path", "metadata_path", "file_dacl"}) {
    std::string value;
    ASSERT_EQ(document.GetString(key, value), kStatusSuccess);
    ASSERT_EQ(older.SetString(key, value), kStatusSuccess);
  }
  for (const char* key : {"obfuscation_version", "file_attributes", "file_mode"}) {
    int64_t value = 0;
    ASSERT_EQ(document.GetS64(key, value), kStatusSuccess);
    ASSERT_EQ(older.SetS64(key, value), kStatusSuccess);
  }
  Quorvel::QuorvelMap alert;
  ASSERT_EQ(document.GetMap("original_alert", alert), kStatusSuccess);
  ASSERT_EQ(older.SetMapMoved("original_alert", std::move(alert)), kStatusSuccess);
  std::string older_text;
  ASSERT_EQ(older.ToJson(older_text), kStatusSuccess);
  ASSERT_EQ(WriteProtectedMetadataFile(item->metadataPath, older_text), kStatusSuccess);

  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0]->savedOwnerAndTimes);
  ASSERT_EQ(Restore(items[0]), kStatusSuccess);
  EXPECT_EQ(ReadFile(kPath), kBytes);
  EXPECT_EQ(ModeOf(kPath), 0751u);
}

TEST_F(QuarantineFileTest, AFileFromTheVolumeRootIsRestoredIntoTheRoot) {
  const WString at_root = u"C:\\rooted.exe";
  WriteFile(at_root, kBytes);
  ASSERT_EQ(Quarantine(ItemFor(at_root, kBytes)), kStatusSuccess);
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Restore(items[0]), kStatusSuccess);
  EXPECT_EQ(ReadFile(at_root), kBytes);
}

TEST_F(QuarantineFileTest, AStoredFileChangedInTheStoreFailsItsCheckAndIsGone) {
  WriteFile(kPath, kBytes);
  ASSERT_EQ(Quarantine(ItemFor(kPath, kBytes)), kStatusSuccess);
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  std::string stored;
  ASSERT_TRUE(winemu::DosPathToLinux(items[0]->quarantinePath, &stored));
  std::ofstream(stored, std::ios::binary | std::ios::app) << "tampered";
  const WString sample = u"C:\\sample.bin";
  WString original;
  FileHashes hashes;
  tktest::LogCapture log(kLogError);
  const std::string ending = " because file was corrupted and could not be restored.";
  EXPECT_EQ(manager_->ExtractSample(items[0]->quarantinePath, sample, original, hashes),
            kStatusHashMismatch);
  EXPECT_FALSE(Exists(sample));
  // An extraction names the stored file, a restore the file it was.
  const std::string extract =
      "Could not extract " +
      std::string(items[0]->quarantinePath.begin(), items[0]->quarantinePath.end()) + ending;
  const std::string decrypt = "Could not decrypt C:\\dir\\bad.exe" + ending;
  EXPECT_EQ(log.Count(kLogError, extract), 1u);
  EXPECT_EQ(log.Count(kLogError, decrypt), 0u);
  EXPECT_EQ(Restore(items[0]), kStatusHashMismatch);
  EXPECT_EQ(log.Count(kLogError, extract), 1u);
  EXPECT_EQ(log.Count(kLogError, decrypt), 1u);
  EXPECT_FALSE(Exists(kPath));
  EXPECT_FALSE(Exists(items[0]->quarantinePath));
  EXPECT_FALSE(Exists(items[0]->metadataPath));
}

// Swaps a folder (the store, the state folder) for a link to a folder of
// an unprivileged user's when a quarantine or restore reaches the step
// named, as a user who could change the folder above it would; every step
// runs.
class FolderSwappedAt : public QuarantineManager::StepFaults {
 public:
  FolderSwappedAt(std::string step, std::string store, std::string decoy)
      : step_(std::move(step)), store_(std::move(store)), decoy_(std::move(decoy)) {}
  NimboStatus At(std::string_view step) override {
    if (step == step_ && !swapped_) {
      swapped_ = rename(store_.c_str(), (store_ + "-away").c_str()) == 0 &&
                 symlink(decoy_.c_str(), store_.c_str()) == 0;
    }
    return kStatusSuccess;
  }
  bool swapped() const { return swapped_; }

 private:
  std::string step_;
  std::string store_;
  std::string decoy_;
  bool swapped_ = false;
};

// An item stored unchanged (the first stored form) comes back, and gives
// its sample, from the store its handle holds: with the store's name
// swapped for a link to a user's folder holding a decoy of the item's name
// once the store was opened, neither the decoy is read (it would fail the
// digest and the real item would be deleted as corrupt) nor anything
// written into the user's folder.
TEST_F(QuarantineFileTest, AnItemOfTheFirstFormComesBackFromItsStoreWhileItsNameIsALink) {
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "sample");
    WriteFile(kPath, kBytes);
    ASSERT_EQ(Quarantine(ItemFor(kPath, kBytes)), kStatusSuccess);
    auto items = Items();
    ASSERT_EQ(items.size(), 1u);
    const auto item = items[0];
    std::string stored;
    ASSERT_TRUE(winemu::DosPathToLinux(item->quarantinePath, &stored));
    { std::ofstream(stored, std::ios::binary | std::ios::trunc) << kBytes; }
    item->obfuscationVersion = 1;
    ASSERT_EQ(item->Write(u"C:\\state"), kStatusSuccess);
    const std::string store = root_ + "/.viraruvurur";
    const std::string decoy = root_ + "/decoy";
    ASSERT_EQ(mkdir(decoy.c_str(), 0755), 0);
    const std::string name = stored.substr(stored.find_last_of('/') + 1);
    std::ofstream(decoy + "/" + name, std::ios::binary) << "a user's decoy";
    ASSERT_EQ(chown(decoy.c_str(), tktest::kUnprivilegedUid, tktest::kUnprivilegedUid), 0);
    const auto swap = std::make_shared<FolderSwappedAt>("restore.unscramble", store, decoy);
    if (restore) {
      manager_->TEST_SetStepFaults(swap);
      EXPECT_EQ(Restore(item), kStatusSuccess);
      EXPECT_EQ(ReadFile(kPath), kBytes);
    } else {
      // The sample opens the store where it reads, after the listing: a
      // store that is a link by then is no store.
      ASSERT_EQ(swap->At("restore.unscramble"), kStatusSuccess);
      EXPECT_EQ(QuarantineManager::ExtractItem(item, u"C:\\sample.bin"), kStatusExternalFailure);
      EXPECT_FALSE(Exists(u"C:\\sample.bin"));
    }
    manager_->TEST_SetStepFaults(nullptr);
    ASSERT_TRUE(swap->swapped());
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(decoy)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{name}) << "written into the user's folder";
    std::ifstream in(decoy + "/" + name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a user's decoy");
    if (!restore) {
      EXPECT_TRUE(std::filesystem::exists(store + "-away/" + name)) << "the item is kept";
    }
    ASSERT_EQ(unlink(store.c_str()), 0);
    ASSERT_EQ(rename((store + "-away").c_str(), store.c_str()), 0);
    std::filesystem::remove_all(decoy);
    if (!restore) {
      ASSERT_EQ(Restore(item), kStatusSuccess);
      EXPECT_EQ(ReadFile(kPath), kBytes);
    }
    EXPECT_TRUE(Items().empty());
  }
}

// The metadata file is replaced and written by its name inside the state
// folder reached with no link followed: with that folder swapped for a
// link to a user's folder just before the write, nothing is written there,
// and the quarantine, which cannot describe its item, puts the file back.
TEST_F(QuarantineFileTest, NoMetadataIsWrittenThroughAStateFolderSwappedForALink) {
  WriteFile(kPath, kBytes);
  const std::string decoy = root_ + "/decoy";
  ASSERT_EQ(mkdir(decoy.c_str(), 0755), 0);
  ASSERT_EQ(chown(decoy.c_str(), tktest::kUnprivilegedUid, tktest::kUnprivilegedUid), 0);
  const auto swap = std::make_shared<FolderSwappedAt>("metadata", root_ + "/state", decoy);
  manager_->TEST_SetStepFaults(swap);
  EXPECT_NE(Quarantine(ItemFor(kPath, kBytes)), kStatusSuccess);
  manager_->TEST_SetStepFaults(nullptr);
  ASSERT_TRUE(swap->swapped());
  EXPECT_TRUE(std::filesystem::is_empty(decoy)) << "written into the user's folder";
  EXPECT_EQ(ReadFile(kPath), kBytes);
  ASSERT_EQ(unlink((root_ + "/state").c_str()), 0);
  ASSERT_EQ(rename((root_ + "/state-away").c_str(), (root_ + "/state").c_str()), 0);
  EXPECT_TRUE(Items().empty());
}

TEST_F(QuarantineFileTest, AnItemOfAnUnknownStoredFormIsKeptAndNamedByItsVersion) {
  WriteFile(kPath, kBytes);
  ASSERT_EQ(Quarantine(ItemFor(kPath, kBytes)), kStatusSuccess);
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  items[0]->obfuscationVersion = 3;
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(Restore(items[0]), kStatusUnexpectedFailure);
  std::vector<std::string> said;
  for (const auto& line : log.lines()) {
    if (line.text.find("obfuscation") != std::string::npos) said.push_back(line.text);
  }
  ASSERT_EQ(said.size(), 1u);
  const std::string expected = "Unknown obfuscation version 3";
  ASSERT_GE(said[0].size(), expected.size());
  EXPECT_EQ(said[0].substr(said[0].size() - expected.size()), expected);
  EXPECT_FALSE(Exists(kPath));
  EXPECT_TRUE(Exists(items[0]->quarantinePath));
  EXPECT_TRUE(Exists(items[0]->metadataPath));
}

TEST_F(QuarantineFileTest, ASampleIsTheOriginalBytesAndOnlyStoredFilesHaveOne) {
  WriteFile(kPath, kBytes);
  auto item = ItemFor(kPath, kBytes);
  ASSERT_EQ(Quarantine(item), kStatusSuccess);
  const WString sample = u"C:\\sample.bin";
  WString original;
  FileHashes hashes;
  // Outside every store: refused before any listing.
  WriteFile(u"C:\\dir\\plain.exe", "plain");
  EXPECT_EQ(manager_->ExtractSample(u"C:\\dir\\plain.exe", sample, original, hashes),
            kStatusExistingEndpointFileIsFromUnknownPublisher);
  // In the store, but no item describes it.
  EXPECT_EQ(manager_->ExtractSample(u"C:\\.viraruvurur\\missing", sample, original, hashes),
            kStatusNotFound);
  WriteFile(u"C:\\dir\\existing", "x");
  EXPECT_EQ(manager_->ExtractSample(item->quarantinePath, u"C:\\dir\\existing", original, hashes),
            kStatusAlreadyExists);
  // Separators in runs are one separator.
  WString doubled = item->quarantinePath;
  doubled.insert(2, u"\\");
  ASSERT_EQ(manager_->ExtractSample(doubled, sample, original, hashes), kStatusSuccess);
  EXPECT_EQ(ReadFile(sample), kBytes);
  EXPECT_EQ(original, kPath);
  EXPECT_EQ(hashes.sha256, Sha256(kBytes));
  EXPECT_EQ(Xor(ReadFile(item->quarantinePath)), kBytes);
}

}  // namespace
}  // namespace tkquarantine
