#include "protections/rollback/registry/keys_metadata_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "protections/rollback/registry/registry_rollback_test_util.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace RollbackRegistry {
namespace {

using winemu::HKEY;

constexpr int64_t kHour = 36000000000;  // in 100-ns units
constexpr int64_t kMinuteNs = 60000000000;

class KeysMetadataStoreTest : public tktest::RegistryRollbackFixture {
 protected:
  void SetUp() override {
    RegistryRollbackFixture::SetUp();
    store_ = std::make_unique<SqliteKeysMetadataStore>(
        winemu::Utf8ToUtf16(root_ + "/rollback_production.db"));
    ASSERT_EQ(store_->GetStatus(), kStatusSuccess);
  }
  void TearDown() override {
    store_.reset();
    RegistryRollbackFixture::TearDown();
  }

  bool Changed(const char16_t* key, int64_t window_ns) {
    const WString path = WString(u"\\Registry\\Machine\\SOFTWARE\\TkMeta\\") + key;
    HKEY handle = nullptr;
    EXPECT_EQ(OpenKeyIterative(nullptr, path, winemu::KEY_QUERY_VALUE, &handle), 0u);
    const bool changed =
        IsKeyChangedSince(handle, path, *store_, clock_.SystemTimeAsFileTime(), window_ns);
    CloseKey(handle);
    return changed;
  }
  NimboStatus Walk(const TraverseKeyVisit& visit) {
    return TraverseKey(nullptr, u"\\Registry\\Machine\\SOFTWARE\\TkMeta", winemu::KEY_QUERY_VALUE,
                       {}, {SplitKeyPath(u"\\Registry\\Machine\\SOFTWARE\\TkMeta\\*")}, false,
                       visit);
  }
  // Moves the wall clock alone and re-bases the store as the coordinator
  // does: delta is the expected time minus the new one.
  void JumpClock(int64_t by) {
    const uint64_t expected = clock_.SystemTimeAsFileTime();
    const uint64_t now = expected + static_cast<uint64_t>(by);
    clock_.SetSystemTime(now);
    std::lock_guard<std::mutex> hold(store_->mutex());
    EXPECT_EQ(
        Walk(MakeClockChangeUpdate(*store_, static_cast<int64_t>(expected - now), now, stopping_)),
        kStatusSuccess);
  }
  SKeyMetadata Record(const char16_t* key) {
    SKeyMetadata metadata{-1, -1};
    (void)store_->Get(MetadataKey(WString(u"\\Registry\\Machine\\SOFTWARE\\TkMeta\\") + key),
                      metadata);
    return metadata;
  }

  std::unique_ptr<SqliteKeysMetadataStore> store_;
  std::atomic<bool> stopping_{false};
};

TEST_F(KeysMetadataStoreTest, KeepsTheWindowTrueAcrossAClockJump) {
  CreateKey(u"SOFTWARE\\TkMeta\\Old");
  ASSERT_EQ(Walk(MakeBaselineUpdate(*store_)), kStatusSuccess);
  EXPECT_EQ(Record(u"Old").delta, kKeyUnchanged);

  clock_.Advance(60 * 1000);
  CreateKey(u"SOFTWARE\\TkMeta\\New");  // written inside the window
  clock_.Advance(60 * 1000);
  EXPECT_TRUE(Changed(u"New", 30 * kMinuteNs));
  EXPECT_FALSE(Changed(u"Old", 30 * kMinuteNs));  // the baseline says unchanged

  // The clock is set forward one hour: New now looks an hour older than it
  // is, unless the store shifts its window.
  JumpClock(kHour);
  EXPECT_EQ(Record(u"New").delta, -kHour);
  EXPECT_EQ(Record(u"Old").delta, kKeyUnchanged);
  EXPECT_TRUE(Changed(u"New", 30 * kMinuteNs));
  EXPECT_FALSE(Changed(u"Old", 30 * kMinuteNs));

  // A second jump adds to the delta; back by the same two hours removes it.
  JumpClock(kHour);
  EXPECT_EQ(Record(u"New").delta, -2 * kHour);
  JumpClock(-2 * kHour);
  EXPECT_EQ(Record(u"New").timestamp, -1);  // no record left
  EXPECT_TRUE(Changed(u"New", 30 * kMinuteNs));

  // Writing a key makes its record stop applying.
  SetString(u"SOFTWARE\\TkMeta\\Old", u"v", u"x");
  EXPECT_TRUE(Changed(u"Old", 30 * kMinuteNs));
}

TEST_F(KeysMetadataStoreTest, AClockSetBackKeepsBaselineKeysUnchanged) {
  CreateKey(u"SOFTWARE\\TkMeta\\Before");
  ASSERT_EQ(Walk(MakeBaselineUpdate(*store_)), kStatusSuccess);
  clock_.Advance(2 * 3600 * 1000);
  // Set back two hours: Before's time now lies inside a one-hour window
  // ending at the new time, but its baseline record still applies.
  JumpClock(-2 * kHour);
  EXPECT_EQ(Record(u"Before").delta, kKeyUnchanged);
  EXPECT_FALSE(Changed(u"Before", 60 * kMinuteNs));
  // A key written after the jump carries a time of the new base.
  clock_.Advance(60 * 1000);
  CreateKey(u"SOFTWARE\\TkMeta\\After");
  EXPECT_TRUE(Changed(u"After", 60 * kMinuteNs));
  // Keys written before a set-back without a record whose time may be of
  // either base get no shift.
  clock_.Advance(60 * 1000);
  CreateKey(u"SOFTWARE\\TkMeta\\Between");
  clock_.Advance(60 * 1000);
  JumpClock(-kHour);
  EXPECT_EQ(Record(u"Between").timestamp, -1);
}

TEST_F(KeysMetadataStoreTest, AJumpOfAtMostOneMillisecondLeavesNoRecord) {
  CreateKey(u"SOFTWARE\\TkMeta\\K");
  clock_.Advance(1000);
  JumpClock(10000);
  JumpClock(-10000);
  EXPECT_EQ(Record(u"K").timestamp, -1);
}

TEST_F(KeysMetadataStoreTest, StopsTheWalkWhenStopping) {
  CreateKey(u"SOFTWARE\\TkMeta\\A");
  CreateKey(u"SOFTWARE\\TkMeta\\B");
  stopping_ = true;
  JumpClock(kHour);
  EXPECT_EQ(Record(u"A").timestamp, -1);
  EXPECT_EQ(Record(u"B").timestamp, -1);
}

TEST_F(KeysMetadataStoreTest, StoresReplacesAndRemovesRecords) {
  EXPECT_EQ(store_->Set(u"\\REGISTRY\\K", {5, 6}), kStatusSuccess);
  EXPECT_EQ(store_->Set(u"\\REGISTRY\\K", {7, 8}), kStatusSuccess);
  SKeyMetadata metadata;
  EXPECT_EQ(store_->Get(u"\\REGISTRY\\K", metadata), kStatusSuccess);
  EXPECT_EQ(metadata.timestamp, 7);
  EXPECT_EQ(metadata.delta, 8);
  EXPECT_EQ(store_->Remove(u"\\REGISTRY\\K"), kStatusSuccess);
  EXPECT_EQ(store_->Remove(u"\\REGISTRY\\K"), kStatusNotFound);
  EXPECT_EQ(store_->Get(u"\\REGISTRY\\K", metadata), kStatusNotFound);
  EXPECT_EQ(store_->Set(u"\\REGISTRY\\K", {1, 1}), kStatusSuccess);
  EXPECT_EQ(store_->Clear(), kStatusSuccess);
  EXPECT_EQ(store_->Get(u"\\REGISTRY\\K", metadata), kStatusNotFound);
}

TEST_F(KeysMetadataStoreTest, ARecordNeverReachesTheDatabaseFile) {
  EXPECT_EQ(store_->Set(u"\\REGISTRY\\K", {5, 6}), kStatusSuccess);
  store_.reset();
  SqliteKeysMetadataStore reopened(winemu::Utf8ToUtf16(root_ + "/rollback_production.db"));
  SKeyMetadata metadata;
  EXPECT_EQ(reopened.Get(u"\\REGISTRY\\K", metadata), kStatusNotFound);
}

// The service names its store by a drive path: the file lies behind it,
// never under that name in the current directory.
TEST_F(KeysMetadataStoreTest, AStoreNamedByADrivePathLiesBehindIt) {
  std::filesystem::create_directories(root_ + "/cache");
  const WString dos = winemu::DrivePathOfLinuxPath(root_ + "/cache/rollback_diagnostic.db");
  ASSERT_EQ(dos.substr(1, 2), u":\\");
  {
    SqliteKeysMetadataStore store(dos);
    ASSERT_EQ(store.GetStatus(), kStatusSuccess);
  }
  EXPECT_TRUE(std::filesystem::exists(root_ + "/cache/rollback_diagnostic.db"));
  EXPECT_FALSE(std::filesystem::exists(winemu::Utf16ToUtf8(dos)));
}

TEST_F(KeysMetadataStoreTest, AStoreThatDidNotOpenRefusesEverything) {
  SqliteKeysMetadataStore broken(winemu::Utf8ToUtf16(root_ + "/missing/dir/rollback.db"));
  EXPECT_EQ(broken.GetStatus(), kStatusFailureInAnExternalSoftwareComponent);
  SKeyMetadata metadata;
  EXPECT_EQ(broken.Get(u"K", metadata), kStatusFailedToInitialize);
  EXPECT_EQ(broken.Set(u"K", metadata), kStatusFailedToInitialize);
  EXPECT_EQ(broken.Remove(u"K"), kStatusFailedToInitialize);
  EXPECT_EQ(broken.Clear(), kStatusFailedToInitialize);
}

TEST_F(KeysMetadataStoreTest, ANegativeWindowAlwaysPassesTheLengthTest) {
  CreateKey(u"SOFTWARE\\TkMeta\\K");
  clock_.Advance(3600 * 1000);
  EXPECT_FALSE(Changed(u"K", kMinuteNs));
  EXPECT_TRUE(Changed(u"K", -100));
}

}  // namespace
}  // namespace RollbackRegistry
