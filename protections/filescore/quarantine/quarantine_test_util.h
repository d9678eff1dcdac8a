// The quarantine tests' rig: a sandbox C: drive with a state directory, a
// published and started QuarantineManager whose reports are captured, and
// helpers that write files with attributes and DACLs and read them back.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/crypto/crypto_settings.h"
#include "platform/files/file.h"
#include "platform/hashing/hash.h"
#include "platform/security/security_descriptor.h"
#include "protections/filescore/quarantine/quarantine_manager.h"
#include "protections/filescore/quarantine/quarantine_outputs.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/files/file_api.h"
#include "winemu/files/foreign_holder.h"
#include "winemu/files/volumes/volumes.h"

namespace tkquarantine {

inline WString W(const std::string& text) { return WString(text.begin(), text.end()); }
inline std::string N(const WString& text) { return std::string(text.begin(), text.end()); }

struct Captured {
  std::mutex lock;
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> alerts;
  std::vector<std::string> events;  // JSON text
  size_t AlertCount() {
    std::lock_guard<std::mutex> hold(lock);
    return alerts.size();
  }
  std::shared_ptr<Quorvel::QuorvelMap> Alert(size_t i) {
    std::lock_guard<std::mutex> hold(lock);
    return i < alerts.size() ? alerts[i] : nullptr;
  }
};

// The manager's reports kept in `captured` (which outlives the manager); no
// enrichment and no rollback.
class RecordingQuarantineOutputs : public QuarantineOutputs {
 public:
  explicit RecordingQuarantineOutputs(Captured& captured) : captured_(captured) {}
  void Enrich(const std::shared_ptr<Quorvel::QuorvelMap>&) override {}
  void Rollback(const std::shared_ptr<Quorvel::QuorvelMap>&) override {}
  void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override {
    std::lock_guard<std::mutex> hold(captured_.lock);
    captured_.alerts.push_back(alert);
  }
  NimboStatus SendEvent(Quorvel::QuorvelMap& event) override {
    std::lock_guard<std::mutex> hold(captured_.lock);
    captured_.events.push_back(event.ToJsonString());
    return kStatusSuccess;
  }

 private:
  Captured& captured_;
};

// Fails the named step of a quarantine or restore with kStatusUnexpectedFailure.
class FailingStep : public QuarantineManager::StepFaults {
 public:
  explicit FailingStep(std::string step) : step_(std::move(step)) {}
  NimboStatus At(std::string_view step) override {
    return step == step_ ? kStatusUnexpectedFailure : kStatusSuccess;
  }

 private:
  std::string step_;
};

// Counts the opens of a quarantine (each try of a held file), failing none.
class CountingOpens : public QuarantineManager::StepFaults {
 public:
  NimboStatus At(std::string_view step) override {
    if (step == "open") opens.fetch_add(1);
    return kStatusSuccess;
  }
  std::atomic<int> opens{0};
};

// A file system of the test's own for the host's side (Z:): a small tmpfs
// mounted on a new folder of the temporary directory, which MakeReadOnly
// remounts read-only; unmounted and removed when it ends. Its own mount,
// so a store made for its files is made at its root, never at the root of
// the host file system that holds the temporary directory. Mounted
// noatime by default: other programs of the host read new files (a live
// agent scans what is written), and their reads must not move the access
// times tests compare. A test of what the agent's own reads do to access
// times mounts it with MS_STRICTATIME: every read then moves them (no
// other program watches a file system made a moment ago).
class TestVolume {
 public:
  explicit TestVolume(unsigned long atime_flag = MS_NOATIME) : atimeFlag_(atime_flag) {
    std::string folder = (std::filesystem::temp_directory_path() / "tk-qvolume-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) return;
    folder_ = folder;
    point_ = folder_ + "/volume";
    std::error_code ec;
    std::filesystem::create_directory(point_, ec);
    mounted_ = mount("tk-quarantine-test", point_.c_str(), "tmpfs",
                     MS_NOSUID | MS_NODEV | atimeFlag_, "size=8m,mode=0755") == 0;
  }
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;
  ~TestVolume() {
    (void)umount2((point_ + "/overlay").c_str(), MNT_DETACH);
    if (mounted_) (void)umount2(point_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  bool mounted() const { return mounted_; }
  bool MakeReadOnly() {
    return mount(nullptr, point_.c_str(), nullptr,
                 MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | atimeFlag_, nullptr) == 0;
  }
  // An overlay on the volume's folders "lower" (which the test may make
  // and fill first) and, when `writable`, "upper" (with its work folder): mounted
  // at "<volume>/overlay"; without an upper layer the kernel mounts it
  // read-only. False when it cannot be mounted. Unmounted with the volume.
  bool MountOverlay(bool writable) {
    for (const char* folder : {"/lower", "/lower2", "/upper", "/work", "/overlay"}) {
      std::error_code ec;
      std::filesystem::create_directories(point_ + folder, ec);
    }
    const std::string options = writable ? "lowerdir=" + point_ + "/lower,upperdir=" + point_ +
                                               "/upper,workdir=" + point_ + "/work"
                                         : "lowerdir=" + point_ + "/lower:" + point_ + "/lower2";
    return mount("tk-quarantine-overlay", (point_ + "/overlay").c_str(), "overlay", 0,
                 options.c_str()) == 0;
  }
  // The Linux path of the volume's root, and a path on it as Z: names it.
  const std::string& point() const { return point_; }
  WString DrivePath(const std::string& relative) const {
    return winemu::DrivePathOfLinuxPath(point_ + "/" + relative);
  }

 private:
  unsigned long atimeFlag_;
  std::string folder_;
  std::string point_;
  bool mounted_ = false;
};

class QuarantineFixture : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the store is a root-only directory";
    CryptoSettings::ResetCryptoSettings();
    ASSERT_TRUE(winemu::CreateDirectoryW(u"C:\\state", nullptr)) << winemu::GetLastError();
    ASSERT_TRUE(winemu::CreateDirectoryW(u"C:\\dir", nullptr))
        << winemu::GetLastError() << " in " << root_;
    manager_ = MakeManager();
    QuarantineManager::Publish(manager_);
    ASSERT_EQ(manager_->Start(), kStatusSuccess);
  }
  void TearDown() override {
    if (manager_ != nullptr) manager_->Stop();
    QuarantineManager::Publish(nullptr);
    manager_.reset();
    SandboxFixture::TearDown();
  }
  std::shared_ptr<QuarantineManager> MakeManager() {
    auto manager = std::make_shared<QuarantineManager>();
    QuarantineManager::Settings settings;
    settings.quarantineDirectoryName = u".viraruvurur";
    settings.stateBaseDirectory = u"C:\\state";
    settings.stateFileName = W(QuarantineManager::kStateFileName);
    settings.alertMd5 = true;
    settings.alertSha1 = true;
    manager->Configure(settings);
    manager->SetOutputs(std::make_shared<RecordingQuarantineOutputs>(captured_));
    return manager;
  }

  static std::string Sha256(const std::string& bytes) {
    FileHashes hashes;
    EXPECT_EQ(Hash::HashBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), &hashes, false,
                               false, true),
              kStatusSuccess);
    return hashes.sha256;
  }
  // A file with the given bytes, attributes and (when not empty) DACL.
  void WriteFile(const WString& path, const std::string& bytes, uint32_t attributes = 0,
                 const WString& dacl = u"") {
    Buffer data;
    data.Assign(bytes.data(), bytes.size());
    (void)winemu::SetFileAttributesW(path.c_str(), winemu::FILE_ATTRIBUTE_NORMAL);
    (void)winemu::DeleteFileW(path.c_str());
    ASSERT_EQ(Vantrell::File::WriteWholeFile(path, data), kStatusSuccess);
    if (!dacl.empty()) {
      winemu::HANDLE handle =
          winemu::CreateFileW(path.c_str(), winemu::READ_CONTROL | winemu::WRITE_DAC, 0, nullptr,
                              winemu::OPEN_EXISTING, 0, nullptr);
      ASSERT_TRUE(winemu::IsValidHandleValue(handle));
      Vantrell::File file;
      ASSERT_EQ(file.Attach(handle), kStatusSuccess);
      ASSERT_EQ(PlatformFile::SetFileDaclFromSddl(file, dacl), kStatusSuccess);
    }
    if (attributes != 0) {
      ASSERT_TRUE(winemu::SetFileAttributesW(path.c_str(), attributes));
    }
  }
  // Read on the host, so that the test's own reads take no part in the
  // share modes and leases of the file layer.
  static std::string ReadFile(const WString& path) {
    std::string linux;
    if (!winemu::DosPathToLinux(path, &linux)) return "<unreadable>";
    std::ifstream in(linux, std::ios::binary);
    if (!in) return "<unreadable>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static WString DaclOf(const WString& path) {
    winemu::HANDLE handle =
        winemu::CreateFileW(path.c_str(), winemu::READ_CONTROL, 7, nullptr, winemu::OPEN_EXISTING,
                            winemu::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (!winemu::IsValidHandleValue(handle)) return u"<none>";
    Vantrell::File file;
    (void)file.Attach(handle);
    WString sddl;
    if (PlatformFile::GetFileDaclSddl(file, sddl) != kStatusSuccess) return u"<unreadable>";
    return sddl;
  }
  static bool Exists(const WString& path) {
    return winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
  }
  // The alert the file-score core hands over for a file it scored.
  static std::shared_ptr<Quorvel::QuorvelMap> AlertFor(const WString& path,
                                                       const std::string& sha256) {
    auto alert = std::make_shared<Quorvel::QuorvelMap>();
    Quorvel::QuorvelMap file;
    EXPECT_EQ(file.SetStringFromWide("path", path), kStatusSuccess);
    Quorvel::QuorvelMap hash;
    EXPECT_EQ(hash.SetString("sha256", sha256), kStatusSuccess);
    EXPECT_EQ(file.SetMapMoved("hash", std::move(hash)), kStatusSuccess);
    EXPECT_EQ(alert->SetMapMoved("file", std::move(file)), kStatusSuccess);
    Quorvel::QuorvelMap event;
    EXPECT_EQ(event.SetString("id", "alert-event-1"), kStatusSuccess);
    EXPECT_EQ(event.SetString("outcome", "success"), kStatusSuccess);
    EXPECT_EQ(alert->SetMapMoved("event", std::move(event)), kStatusSuccess);
    return alert;
  }
  std::shared_ptr<QuarantineMetadata> ItemFor(const WString& path, const std::string& bytes) {
    auto item = std::make_shared<QuarantineMetadata>();
    EXPECT_EQ(item->originalAlert.Merge(*AlertFor(path, Sha256(bytes))), kStatusSuccess);
    return item;
  }
  std::vector<std::shared_ptr<QuarantineMetadata>> Items() {
    std::vector<std::shared_ptr<QuarantineMetadata>> items;
    EXPECT_EQ(manager_->ListQuarantinedItems(items), kStatusSuccess);
    return items;
  }

  // Other programs on this host may open a file of the sandbox for a moment
  // (a scanner of what is written under the temporary directory): an
  // operation refused for that before it changed anything is tried again.
  template <typename Operation>
  static NimboStatus WhileHeldElsewhere(Operation operation,
                                        std::initializer_list<NimboStatus> transient = {
                                            kStatusSharingViolationEncountered}) {
    NimboStatus status = kStatusSuccess;
    (void)tktest::WaitFor([&] {
      status = operation();
      return std::find(transient.begin(), transient.end(), status) == transient.end();
    });
    return status;
  }
  // A child process holding the file open without sharing.
  static std::unique_ptr<winemu::ForeignFileHolder> Hold(const WString& path) {
    std::unique_ptr<winemu::ForeignFileHolder> holder;
    (void)tktest::WaitFor([&] {
      holder = std::make_unique<winemu::ForeignFileHolder>(path, winemu::GENERIC_READ, 0);
      return holder->holds();
    });
    return holder;
  }
  NimboStatus Quarantine(const std::shared_ptr<QuarantineMetadata>& item) {
    return WhileHeldElsewhere([&] { return manager_->QuarantineFile(item); });
  }
  NimboStatus Restore(const std::shared_ptr<QuarantineMetadata>& item) {
    return WhileHeldElsewhere([&] { return manager_->RestoreFile(item); },
                              {kStatusSharingViolationEncountered, kStatusInvalidConfiguration});
  }

  std::shared_ptr<QuarantineManager> manager_;
  Captured captured_;
};

}  // namespace tkquarantine
