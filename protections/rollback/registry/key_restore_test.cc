/*
 * Tests the registry restore by building a history of keys around a snapshot, mounting the copy,
 * running the passes, and comparing the reported changes and the live keys with what the snapshot
 * held. The fixture owns the store, the pattern lists and the mount path, and the requests it
 * builds only point at the store and lists. Time carries the meaning here: the clock has to move
 * between the early writes, the snapshot, the later writes and the run, or a write lands on the
 * wrong side of the window. The hive collector and the value patterns are tested without the
 * fixture.
 */
#include "protections/rollback/registry/key_restore.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "protections/rollback/registry/registry_rollback_test_util.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/utf_codec.h"

namespace RollbackRegistry {
namespace {

using winemu::HKEY;

constexpr char16_t kSoftware[] = u"\\Registry\\Machine\\SOFTWARE";
constexpr char16_t kMount[] = u"TarnvikMountPoint_test";

// Builds a self-relative descriptor whose owner is also the subject of its single ACE. The owner
// bytes form a SID with one sub-authority, so rid 18 gives S-1-5-18 and rid 32 gives S-1-5-32.
// Different rids give different bytes, which the security comparisons rely on.
std::vector<uint8_t> OwnerOnlyDescriptor(uint8_t rid) {
  winemu::SecurityModel model;
  model.owner = {1, 1, 0, 0, 0, 0, 0, 5, rid, 0, 0, 0};
  model.dacl.present = true;
  model.dacl.aces.push_back({0, 0, 0xF003F, model.owner});
  return winemu::ModelToSelfRelative(model);
}

// A change as text: "<flags> <path below SOFTWARE>[ <value>:<kind>...]".
std::string Describe(const SKeyChangeDescriptor& d) {
  std::string path = winemu::Utf16ToUtf8(d.keyPath);
  const std::string base = "\\Registry\\Machine\\SOFTWARE\\";
  if (path.compare(0, base.size(), base) == 0) path = path.substr(base.size());
  // The flags are a sum: a key that was re-created and then filled prints 6, KeyCreated (2) plus
  // KeyModified (4).
  std::string out = std::to_string(d.flags) + " " + path;
  for (const SValueChange& v : d.values) {
    out += " " + winemu::Utf16ToUtf8(v.name) + ":" + std::to_string(v.kind);
  }
  return out;
}

class KeyRestoreTest : public tktest::RegistryRollbackFixture {
 protected:
  void SetUp() override {
    RegistryRollbackFixture::SetUp();
    store_ = std::make_unique<SqliteKeysMetadataStore>(
        winemu::Utf8ToUtf16(root_ + "/rollback_production.db"));
    includeKeys_ = {SplitKeyPath(u"\\Registry\\Machine\\SOFTWARE\\Vendor*")};
    excludeKeys_ = {SplitKeyPath(u"\\REGISTRY\\USER\\TarnvikMountPoint_*")};
    // Value lists pair with the include patterns by index, so one include key needs exactly one
    // entry here and one in the exclude lists, even if that entry is empty.
    includeValues_ = {{u"*"}};
    excludeValues_ = {{}};
  }
  void TearDown() override {
    (void)winemu::RegUnLoadKeyW(winemu::HKEY_USERS, kMount);
    // The store's database lies under root_, so it is released before the fixture's own teardown.
    store_.reset();
    RegistryRollbackFixture::TearDown();
  }

  // The registry at the snapshot, then the activity after it.
  void BuildHistory() {
    SetString(u"SOFTWARE\\Vendor\\Keep", u"v", u"1");
    SetString(u"SOFTWARE\\Vendor\\Deleted", u"a", u"x");
    SetString(u"SOFTWARE\\Vendor\\Deleted\\Child", u"b", u"y");
    SetString(u"SOFTWARE\\Vendor\\Changed", u"v", u"old");
    SetString(u"SOFTWARE\\Vendor\\Secured", u"v", u"1");
    const auto link = OwnerOnlyDescriptor(18);
    winemu::SECURITY_ATTRIBUTES attributes;
    // The attributes only borrow the bytes of `link`, which therefore has to stay alive until
    // CreateKey returns.
    attributes.lpSecurityDescriptor = const_cast<uint8_t*>(link.data());
    CreateKey(u"SOFTWARE\\Vendor\\Link", winemu::REG_OPTION_CREATE_LINK, &attributes);
    // Puts the writes above strictly before the snapshot time; the check that a restored key's
    // time is below snapshot_time_ depends on it.
    clock_.Advance(1000);
    TakeSnapshot();
    keepTime_ = LastWrite(u"SOFTWARE\\Vendor\\Keep");
    clock_.Advance(60 * 1000);

    SetString(u"SOFTWARE\\Vendor\\Added", u"new", u"1");
    SetString(u"SOFTWARE\\Vendor\\Added\\Deeper", u"new", u"2");
    ASSERT_EQ(winemu::RegDeleteTreeW(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Deleted"), 0u);
    SetString(u"SOFTWARE\\Vendor\\Changed", u"v", u"new");
    SetString(u"SOFTWARE\\Vendor\\Changed", u"extra", u"e");
    SetString(u"SOFTWARE\\Vendor\\Secured", u"v", u"2");
    // Secured was created with default security, as Keep was, so the untouched Keep later serves
    // as the reference for what the restore must bring back.
    SetSecurity(u"SOFTWARE\\Vendor\\Secured", OwnerOnlyDescriptor(32));
    // Same name, other kind of key: the first pass has to delete the plain key before the second
    // can create the link, so the path is reported twice.
    ASSERT_EQ(winemu::RegDeleteKeyW(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Link"), 0u);
    CreateKey(u"SOFTWARE\\Vendor\\Link");  // again, as a plain key
    CreateKey(u"SOFTWARE\\Vendor\\Scratch", winemu::REG_OPTION_VOLATILE);
    clock_.Advance(1000);
  }

  // BACKUP_SECURITY_INFORMATION covers the SACL too, hence the extra KEY_ACCESS_SYSTEM_SECURITY
  // right. The descriptor is taken by value because the call wants a mutable pointer.
  void SetSecurity(const std::u16string& path, std::vector<uint8_t> descriptor) {
    HKEY key = nullptr;
    ASSERT_EQ(
        winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, path.c_str(), 0,
                              winemu::KEY_ALL_ACCESS | winemu::KEY_ACCESS_SYSTEM_SECURITY, &key),
        0u);
    EXPECT_EQ(
        winemu::RegSetKeySecurity(key, winemu::BACKUP_SECURITY_INFORMATION, descriptor.data()), 0u);
    winemu::RegCloseKey(key);
  }
  // Returns an empty vector when the key cannot be opened, so two missing keys compare equal.
  std::vector<uint8_t> Security(const std::u16string& path) {
    HKEY key = nullptr;
    std::vector<uint8_t> out;
    if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, path.c_str(), 0,
                              winemu::KEY_READ | winemu::KEY_ACCESS_SYSTEM_SECURITY, &key) == 0) {
      (void)GetKeySecurity(key, out);
      winemu::RegCloseKey(key);
    }
    return out;
  }
  // Goes through OpenKeyIterative because a plain RegOpenKeyExW would follow a link to its target.
  // A key that cannot be opened also gives false, so a false result does not prove that the key
  // exists.
  bool IsLink(const std::u16string& path) {
    HKEY key = nullptr;
    bool link = false;
    if (OpenKeyIterative(nullptr, WString(u"\\Registry\\Machine\\") + path, winemu::KEY_QUERY_VALUE,
                         &key) == 0) {
      (void)QueryKeyFlags(key, &link, nullptr);
      CloseKey(key);
    }
    return link;
  }

  // The window end is the clock at the time of the call, while its start stays just after the
  // snapshot, so repeated runs in one test cover the same history. The request holds pointers to
  // fixture members; changes to the lists take effect in requests already built.
  KeyRestoreRequest Request(bool dry_run, uint64_t max_changes = 100) {
    KeyRestoreRequest request;
    request.livePath = kSoftware;
    request.snapshotPath = snapshotPath_;
    request.store = store_.get();
    request.windowEnd = clock_.SystemTimeAsFileTime();
    // Everything written after the snapshot, nothing at it.
    request.window = static_cast<int64_t>(request.windowEnd - snapshot_time_ - 1) * 100;
    request.excludeKeys = &excludeKeys_;
    request.includeKeys = &includeKeys_;
    request.excludeValues = &excludeValues_;
    request.includeValues = &includeValues_;
    request.dryRun = dry_run;
    request.maxChanges = max_changes;
    return request;
  }
  std::vector<std::string> Run(bool dry_run, NimboStatus expected = kStatusSuccess,
                               uint64_t max_changes = 100) {
    // Mounts once per test, on the first run, so the snapshot must have been taken by then. Later
    // runs reuse the mounted copy.
    if (snapshotPath_.empty()) snapshotPath_ = MountSoftware(kMount);
    std::vector<SKeyChangeDescriptor> changes;
    EXPECT_EQ(RollbackKeys(Request(dry_run, max_changes), changes), expected);
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(Describe(c));
    return out;
  }

  // What a rollback of BuildHistory's activity reports, in order.
  const std::vector<std::string> expected_ = {
      "1 Vendor\\Added\\Deeper", "1 Vendor\\Added", "1 Vendor\\Link",
      // pass 2, parents first
      "4 Vendor", "4 Vendor\\Secured v:4", "6 Vendor\\Link", "6 Vendor\\Deleted a:2",
      "6 Vendor\\Deleted\\Child b:2", "4 Vendor\\Changed extra:1 v:4"};

  std::unique_ptr<SqliteKeysMetadataStore> store_;
  KeyPatterns includeKeys_;
  KeyPatterns excludeKeys_;
  ValuePatternLists includeValues_;
  ValuePatternLists excludeValues_;
  WString snapshotPath_;
  uint64_t keepTime_ = 0;
};

// Covers the full round trip. Vendor itself is reported as 4 without values, because adding and
// deleting its subkeys changed its last-write time.
TEST_F(KeyRestoreTest, PutsEveryChangedKeyBackFromTheSnapshot) {
  BuildHistory();
  const uint64_t vendor_time = LastWrite(u"SOFTWARE\\Vendor");
  EXPECT_EQ(Run(false), expected_);

  // Added keys are gone, the deleted ones are back with their values.
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\Vendor\\Added"));
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\Deleted", u"a"), u"x");
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\Deleted\\Child", u"b"), u"y");
  // Changed values are as they were, added values gone.
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\Changed", u"v"), u"old");
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\Changed", u"extra"), u"<missing>");
  // The security of the snapshot, on a re-created key as on a changed one.
  EXPECT_EQ(Security(u"SOFTWARE\\Vendor\\Secured"), Security(u"SOFTWARE\\Vendor\\Keep"));
  EXPECT_EQ(Security(u"SOFTWARE\\Vendor\\Link"), OwnerOnlyDescriptor(18));
  // The key made again as a plain key is a link again.
  EXPECT_TRUE(IsLink(u"SOFTWARE\\Vendor\\Link"));
  // The volatile key under a parent that stays belongs to the running system.
  EXPECT_TRUE(KeyExists(u"SOFTWARE\\Vendor\\Scratch"));
  // Untouched keys keep their time; restored ones get the snapshot's.
  EXPECT_EQ(LastWrite(u"SOFTWARE\\Vendor\\Keep"), keepTime_);
  // Rewriting the values stamps the key with the current time, so this holds only if the
  // snapshot's time is put back after them.
  EXPECT_LT(LastWrite(u"SOFTWARE\\Vendor\\Changed"), snapshot_time_);
  EXPECT_NE(LastWrite(u"SOFTWARE\\Vendor"), vendor_time);

  // A second rollback finds nothing to do.
  EXPECT_EQ(Run(false), std::vector<std::string>{});
}

// The plain Link key is still live when the second pass of a dry run starts. Only the deletion set
// tells that pass to treat it as missing, which keeps its entry at 6 as in a real run.
TEST_F(KeyRestoreTest, ADryRunReportsTheSameAndWritesNothing) {
  BuildHistory();
  const uint64_t vendor_time = LastWrite(u"SOFTWARE\\Vendor");
  EXPECT_EQ(Run(true), expected_);
  EXPECT_TRUE(KeyExists(u"SOFTWARE\\Vendor\\Added\\Deeper"));
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\Vendor\\Deleted"));
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\Changed", u"v"), u"new");
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\Changed", u"extra"), u"e");
  EXPECT_EQ(Security(u"SOFTWARE\\Vendor\\Secured"), OwnerOnlyDescriptor(32));
  EXPECT_FALSE(IsLink(u"SOFTWARE\\Vendor\\Link"));
  EXPECT_EQ(LastWrite(u"SOFTWARE\\Vendor"), vendor_time);
  // Nothing was written at all: the real run still has everything to do.
  EXPECT_EQ(Run(false), expected_);
}

TEST_F(KeyRestoreTest, DeletingAChildKeepsTheParentsTime) {
  SetString(u"SOFTWARE\\Vendor\\Parent", u"v", u"1");
  clock_.Advance(1000);
  TakeSnapshot();
  clock_.Advance(60 * 1000);
  CreateKey(u"SOFTWARE\\Vendor\\Parent\\Added");
  // Read after Added was created, so this is the time of that creation and not the snapshot's.
  const uint64_t before = LastWrite(u"SOFTWARE\\Vendor\\Parent");
  // Without this step a stamp left by the deletion would equal `before`, and the check below could
  // not notice it.
  clock_.Advance(1000);
  snapshotPath_ = MountSoftware(kMount);
  std::vector<SKeyChangeDescriptor> changes;
  KeyDeletionSet deletion_set;
  // Runs the first pass alone, since the second would restore the parent's time and hide what the
  // deletion did to it.
  EXPECT_EQ(RollbackKeysDeleteAdded(Request(false), changes, deletion_set), kStatusSuccess);
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\Vendor\\Parent\\Added"));
  // The deletion does not make the parent look written now.
  EXPECT_EQ(LastWrite(u"SOFTWARE\\Vendor\\Parent"), before);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(Describe(changes[0]), "1 Vendor\\Parent\\Added");
  // The set is for dry runs, and for keys that the copy has; Added is missing from the copy and
  // this run is a real one.
  EXPECT_TRUE(deletion_set.empty());
}

TEST_F(KeyRestoreTest, AKeyCreatedByAnotherMeanwhileIsLeftAsFound) {
  BuildHistory();
  // The key to re-create appears between the second pass's open and its
  // create (the first open of the key is the first pass's walk).
  winemu::ScopedApiFault fault("NtOpenKeyEx", "SOFTWARE\\VENDOR\\DELETED",
                               static_cast<int64_t>(winemu::STATUS_OBJECT_NAME_NOT_FOUND), 2);
  // The copy has this key, so the first pass leaves it alone. The second is told by the fault that
  // it is missing, tries to create it and finds it there.
  SetString(u"SOFTWARE\\Vendor\\Deleted", u"a", u"theirs");
  clock_.Advance(1000);
  const auto changes = Run(false, kStatusThreadingErrorEncountered);
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\Deleted", u"a"), u"theirs");
  // The subtree of the contested key is skipped as well: Child stays missing and neither key is
  // reported.
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\Vendor\\Deleted\\Child"));
  for (const std::string& c : changes) EXPECT_EQ(c.find("Vendor\\Deleted"), std::string::npos);
  // The rest was restored all the same.
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\Vendor\\Added"));
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\Changed", u"v"), u"old");
}

// With a cap of 2 both entries come from the first pass. The dry run goes first, so the real run
// still finds the whole history.
TEST_F(KeyRestoreTest, TheCapLimitsReportsAndADryRunStopsThere) {
  BuildHistory();
  EXPECT_EQ(Run(true, kStatusSuccess, 2), (std::vector<std::string>{expected_[0], expected_[1]}));
  EXPECT_TRUE(KeyExists(u"SOFTWARE\\Vendor\\Added"));
  EXPECT_EQ(Run(false, kStatusSuccess, 2), (std::vector<std::string>{expected_[0], expected_[1]}));
  // Outside a dry run the cap stops reporting, not restoring.
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\Vendor\\Added"));
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\Changed", u"v"), u"old");
  // Link would be the third entry and again a later one, so this shows both passes still writing
  // after the cap was reached.
  EXPECT_TRUE(IsLink(u"SOFTWARE\\Vendor\\Link"));
}

TEST_F(KeyRestoreTest, ValueListsDecideWhatIsRestored) {
  SetString(u"SOFTWARE\\Vendor\\App", u"Run", u"a");
  SetString(u"SOFTWARE\\Vendor\\App", u"Cache", u"c");
  clock_.Advance(1000);
  TakeSnapshot();
  clock_.Advance(60 * 1000);
  SetString(u"SOFTWARE\\Vendor\\App", u"Run", u"evil");
  SetString(u"SOFTWARE\\Vendor\\App", u"Cache", u"new");
  clock_.Advance(1000);
  includeValues_ = {{u"*"}};
  excludeValues_ = {{u"Cache"}};
  // Excluding Cache means that not all values are covered, so the snapshot's time must not be
  // applied. Writing Run may move the time forward, hence the lower bound below instead of
  // equality.
  const uint64_t app_time = LastWrite(u"SOFTWARE\\Vendor\\App");
  EXPECT_EQ(Run(false), (std::vector<std::string>{"4 Vendor\\App Run:4"}));
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\App", u"Run"), u"a");
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\App", u"Cache"), u"new");
  // Partly restored: the key keeps its own time.
  EXPECT_GE(LastWrite(u"SOFTWARE\\Vendor\\App"), app_time);
}

// A refused hive returns success and takes no place, so all hundred places remain for the accepted
// ones.
TEST(HiveCollectorTest, KeepsTheFirstHundredHivesTheFilterSelects) {
  HiveMap hives;
  auto collect = MakeHiveCollector(hives, [](const WString& key) { return key[0] != u'X'; });
  EXPECT_EQ(collect(u"X-skipped", u"f"), kStatusSuccess);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(collect(u"\\REGISTRY\\H" + winemu::Utf8ToUtf16(std::to_string(i)), u"f"),
              kStatusSuccess);
  }
  EXPECT_EQ(collect(u"\\REGISTRY\\H100", u"f"), kStatusCanceled);
  // The limit is tested before the key is looked up: even a known hive is canceled, and H0 keeps
  // its file "f".
  EXPECT_EQ(collect(u"\\REGISTRY\\H0", u"g"), kStatusCanceled);
  EXPECT_EQ(hives.size(), 100u);
  EXPECT_EQ(hives.count(u"X-skipped"), 0u);
  EXPECT_EQ(hives[u"\\REGISTRY\\H0"], u"f");
}

TEST(ValuePatternTest, CollectsTheListsOfPatternsThatCoverTheKey) {
  const KeyPatterns include = {SplitKeyPath(u"\\R\\A"), SplitKeyPath(u"\\R\\A\\B"),
                               SplitKeyPath(u"\\R*")};
  const ValuePatternLists values = {{u"x", u"*"}, {u"y"}, {u"x"}};
  const ValuePatternLists none = {{}, {}, {}};
  // Pattern 0 has as many components as the key and covers it. Pattern 1 is longer, so its "y" is
  // left out; pattern 2 is shorter but ends in a star. The two "x" entries merge, and "*" sorts
  // before "x".
  EXPECT_EQ(CollectValuePatterns({0, 1, 2}, SplitKeyPath(u"\\R\\A"), include, values),
            (std::vector<WString>{u"*", u"x"}));
  EXPECT_TRUE(AllValuesCovered({0, 2}, SplitKeyPath(u"\\R\\A"), include, none, values));
  // Here patterns 1 and 2 give "x" and "y" but no "*", so coverage is partial.
  EXPECT_FALSE(AllValuesCovered({1, 2}, SplitKeyPath(u"\\R\\A\\B"), include, none, values));
  // The include list does hold "*", but a non-empty exclude list alone is enough to deny full
  // coverage.
  EXPECT_FALSE(AllValuesCovered({0}, SplitKeyPath(u"\\R\\A"), include, values, values));
}

}  // namespace
}  // namespace RollbackRegistry
