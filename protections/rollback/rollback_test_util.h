// Test helpers of file rollback: a persistent snapshot of C: taken and
// deleted through the requester's calls, a block list of one path, and the
// directory lock accepted without the driver.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "protections/rollback/rollback_file_utils.h"
#include "protections/rollback/rollback_utils.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/paths/known_folders.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volume_snapshots.h"
#include "winemu/wmi/com.h"

namespace tkrollbacktest {

// Persistent snapshots of C: taken on the test's thread; DeleteAll removes
// every snapshot of the sandbox.
struct PersistentSnapshot {
  WString device;
  winemu::VSS_ID id = winemu::GUID_NULL;

  void Take() {
    using namespace winemu;
    const bool com = CoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_OK;
    IVssBackupComponents* c = nullptr;
    ASSERT_EQ(CreateVssBackupComponents(&c), S_OK);
    ASSERT_EQ(c->InitializeForBackup(), S_OK);
    ASSERT_EQ(c->SetContext(VSS_CTX_CLIENT_ACCESSIBLE_WRITERS), S_OK);
    VSS_ID set;
    ASSERT_EQ(c->StartSnapshotSet(&set), S_OK);
    char16_t volume[64];
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(u"C:\\", volume, 64));
    ASSERT_EQ(c->AddToSnapshotSet(volume, GUID_NULL, &id), S_OK);
    IVssAsync* async = nullptr;
    ASSERT_EQ(c->PrepareForBackup(&async), S_OK);
    async->Release();
    ASSERT_EQ(c->DoSnapshotSet(&async), S_OK);
    async->Release();
    VSS_SNAPSHOT_PROP properties;
    ASSERT_EQ(c->GetSnapshotProperties(id, &properties), S_OK);
    device = properties.m_pwszSnapshotDeviceObject;
    VssFreeSnapshotProperties(&properties);
    c->Release();
    if (com) CoUninitialize();
  }

  static void DeleteAll() {
    using namespace winemu;
    const bool com = CoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_OK;
    for (const ShadowCopyRecord& r : ListShadowCopies()) {
      IVssBackupComponents* c = nullptr;
      if (CreateVssBackupComponents(&c) != S_OK) break;
      (void)c->InitializeForBackup();
      (void)c->SetContext(VSS_CTX_ALL);
      VSS_ID snapshot;
      (void)CLSIDFromString(Utf8ToUtf16(r.id).c_str(), &snapshot);
      int32_t deleted = 0;
      VSS_ID failed;
      (void)c->DeleteSnapshots(snapshot, VSS_OBJECT_SNAPSHOT, 1, &deleted, &failed);
      c->Release();
    }
    if (com) CoUninitialize();
  }
};

// A block list that matches exactly `path` (volume-relative).
inline FilterLib::FilterList CompileExclusion(const WString& path) {
  Quorvel::QuorvelMap document;
  EXPECT_EQ(
      RollbackUtils::AddPathExclusion(document, u"^" + RollbackUtils::EscapeRegex(path) + u"$"),
      kStatusSuccess);
  FilterLib::FilterList list;
  EXPECT_EQ(list.Load(document, "Test Rollback Blocklist"), kStatusSuccess);
  return list;
}

// Takes the place of the driver's directory lock for a test's scope: every
// lock and release is accepted, as a driver that holds the lock answers,
// and counted.
class ScopedAcceptedReparseLocks {
 public:
  ScopedAcceptedReparseLocks()
      : commands_(std::make_shared<Accepting>()),
        previous_(RollbackUtils::UseReparseLockCommands(commands_)) {}
  ~ScopedAcceptedReparseLocks() { (void)RollbackUtils::UseReparseLockCommands(previous_); }
  ScopedAcceptedReparseLocks(const ScopedAcceptedReparseLocks&) = delete;
  ScopedAcceptedReparseLocks& operator=(const ScopedAcceptedReparseLocks&) = delete;

  int Locks() const { return commands_->locks.load(); }
  int Releases() const { return commands_->releases.load(); }

 private:
  class Accepting final : public RollbackUtils::ReparseLockCommands {
   public:
    NimboStatus Lock(const winemu::FILE_ID_INFO& /*id*/) override {
      ++locks;
      return kStatusSuccess;
    }
    NimboStatus Unlock() override {
      ++releases;
      return kStatusSuccess;
    }
    std::atomic<int> locks{0};
    std::atomic<int> releases{0};
  };
  std::shared_ptr<Accepting> commands_;
  std::shared_ptr<RollbackUtils::ReparseLockCommands> previous_;
};

}  // namespace tkrollbacktest
