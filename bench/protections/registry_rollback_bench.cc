// Registry rollback over the emulated registry: the baseline walk of
// 10,000 keys into the key metadata store, the re-base of the store after a
// clock change over the same keys, and the restore of a hive in which 500
// keys had a value and their security changed since the snapshot.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "protections/rollback/registry/key_restore.h"
#include "protections/rollback/registry/keys_metadata_store.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/registry/registry.h"
#include "winemu/registry/registry_native.h"
#include "winemu/security/security.h"

namespace {

using namespace RollbackRegistry;

// Pads to at least two digits, so 7 gives "07" and 42 gives "42"; the indexes 0 to 99 used here
// all give names of two characters.
std::u16string Number(int i) {
  char text[8];
  std::snprintf(text, sizeof(text), "%02d", i);
  return winemu::Utf8ToUtf16(text);
}

// The size is in bytes and includes the terminating null, as REG_SZ data needs: "original" has 8
// characters, so (8 + 1) * 2 = 18.
void SetValue(winemu::HKEY key, const char16_t* name, const std::u16string& text) {
  (void)winemu::RegSetValueExW(key, name, 0, winemu::REG_SZ, text.c_str(),
                               static_cast<winemu::DWORD>((text.size() + 1) * 2));
}

// One sandbox for the whole program, with 100 x 100 keys below
// HKLM\SOFTWARE\TkBench and 500 below HKLM\SOFTWARE\TkRestore.
class Rig {
 public:
  Rig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tk-regbench-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, so root_ can take the name only after the call.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    winemu::SetSandboxRoot(root_ + "/c");
    for (int i = 0; i < 100; ++i) {
      for (int j = 0; j < 100; ++j) {
        Create(u"SOFTWARE\\TkBench\\k" + Number(i) + u"\\s" + Number(j));
      }
    }
    // The hundreds of i pick the parent and the last two digits the leaf: 342 becomes g03\r42.
    for (int i = 0; i < 500; ++i) {
      winemu::HKEY key =
          Create(u"SOFTWARE\\TkRestore\\g" + Number(i / 100) + u"\\r" + Number(i % 100), false);
      SetValue(key, u"v", u"original");
      winemu::RegCloseKey(key);
    }
    (void)winemu::RegFlushKey(winemu::HKEY_LOCAL_MACHINE);
    // The copy of the config directory serves as the snapshot. It is taken after the flush and
    // before DirtyRestoreKeys can run, so that it holds the value "original".
    const std::string config = "/Windows/System32/config";
    std::filesystem::create_directories(root_ + "/q" + config);
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/c" + config)) {
      std::filesystem::copy_file(entry.path(),
                                 root_ + "/q" + config + "/" + entry.path().filename().string());
    }
    // The restore benchmark loads its hive through this device name, so the name here and the path
    // given to RegLoadKeyW must stay the same.
    winemu::MountVolume('Q', root_ + "/q", u"\\Device\\HarddiskVolume42");
    // Read once the copy is done. The restore benchmark uses it as the start of its window, and
    // the changes of DirtyRestoreKeys come after it.
    snapshotTime_ = winemu::GetClock().SystemTimeAsFileTime();
    store_ = std::make_unique<SqliteKeysMetadataStore>(
        winemu::Utf8ToUtf16(root_ + "/rollback_production.db"));
  }
  ~Rig() {
    // The store's database lies below root_, so the store is released before the directory is
    // deleted.
    store_.reset();
    winemu::MountVolume('Q', "", u"");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // With close left at true the key is closed here and the result is nullptr; only close = false
  // hands back a handle, which the caller must close. A key that exists is opened, not replaced,
  // so DirtyRestoreKeys can use the same call.
  winemu::HKEY Create(const std::u16string& path, bool close = true) {
    winemu::HKEY key = nullptr;
    (void)winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                  winemu::KEY_ALL_ACCESS | winemu::KEY_ACCESS_SYSTEM_SECURITY,
                                  nullptr, &key, nullptr);
    if (close) {
      winemu::RegCloseKey(key);
      return nullptr;
    }
    return key;
  }

  // Changes a value and the security of every key of TkRestore.
  void DirtyRestoreKeys() {
    winemu::SecurityModel model;
    model.owner = {1, 1, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0};
    model.dacl.present = true;
    model.dacl.aces.push_back({0, 0, 0xF003F, model.owner});
    // Built once and used for all 500 keys, as the descriptor is the same for each.
    const std::vector<uint8_t> descriptor = winemu::ModelToSelfRelative(model);
    for (int i = 0; i < 500; ++i) {
      winemu::HKEY key =
          Create(u"SOFTWARE\\TkRestore\\g" + Number(i / 100) + u"\\r" + Number(i % 100), false);
      SetValue(key, u"v", u"changed");
      (void)winemu::RegSetKeySecurity(key, winemu::BACKUP_SECURITY_INFORMATION,
                                      const_cast<uint8_t*>(descriptor.data()));
      winemu::RegCloseKey(key);
    }
  }

  SqliteKeysMetadataStore& store() { return *store_; }
  uint64_t snapshotTime() const { return snapshotTime_; }

 private:
  std::string root_;
  uint64_t snapshotTime_ = 0;
  std::unique_ptr<SqliteKeysMetadataStore> store_;
};

// Builds the rig on the first call and returns the same one afterwards. The benchmarks call it
// before their loops, so the setup of the keys is not in their times.
Rig& GetRig() {
  static Rig* rig = new Rig;
  return *rig;
}

const KeyPatterns kBenchKeys = {SplitKeyPath(u"\\Registry\\Machine\\SOFTWARE\\TkBench*")};

void BM_BaselineWalk10000Keys(benchmark::State& state) {
  Rig& rig = GetRig();
  for (auto _ : state) {
    // The store is emptied outside the timing, so each iteration writes its records into an empty
    // store and not over those of the one before.
    state.PauseTiming();
    (void)rig.store().Clear();
    state.ResumeTiming();
    const NimboStatus rc = TraverseKey(nullptr, u"\\Registry", winemu::KEY_QUERY_VALUE, {},
                                       kBenchKeys, false, MakeBaselineUpdate(rig.store()));
    if (rc != kStatusSuccess) state.SkipWithError("walk failed");
  }
  // The 10,000 leaves, their 100 parents and TkBench itself: 10,000 + 100 + 1.
  state.counters["keys"] = 10101;
}
BENCHMARK(BM_BaselineWalk10000Keys)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RebaseAfterClockChange10000Keys(benchmark::State& state) {
  Rig& rig = GetRig();
  (void)rig.store().Clear();
  // Stays false for the whole run, so the walk is not asked to stop early.
  const std::atomic<bool> stopping{false};
  uint64_t now = winemu::GetClock().SystemTimeAsFileTime();
  for (auto _ : state) {
    // A jump forward of an hour each time: every key gets its record
    // written again.
    now += 36000000000ULL;
    // Held for the whole walk and released at the end of each iteration. The baseline walk above
    // does not take this lock itself.
    std::lock_guard<std::mutex> hold(rig.store().mutex());
    const NimboStatus rc =
        TraverseKey(nullptr, u"\\Registry", winemu::KEY_QUERY_VALUE, {}, kBenchKeys, false,
                    MakeClockChangeUpdate(rig.store(), -36000000000LL, now, stopping));
    if (rc != kStatusSuccess) state.SkipWithError("walk failed");
  }
  state.counters["keys"] = 10101;
}
BENCHMARK(BM_RebaseAfterClockChange10000Keys)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestoreHiveWith500ChangedKeys(benchmark::State& state) {
  Rig& rig = GetRig();
  (void)rig.store().Clear();
  if (winemu::RegLoadKeyW(winemu::HKEY_USERS, u"TarnvikMountPoint_bench",
                          u"\\Device\\HarddiskVolume42\\Windows\\System32\\config\\SOFTWARE") !=
      0) {
    state.SkipWithError("hive not mounted");
    return;
  }
  const KeyPatterns include = {SplitKeyPath(u"\\Registry\\Machine\\SOFTWARE\\TkRestore*")};
  // The loaded snapshot hive is itself part of the live registry, under HKEY_USERS, so its mount
  // point is named as excluded.
  const KeyPatterns exclude = {SplitKeyPath(u"\\REGISTRY\\USER\\TarnvikMountPoint_*")};
  const ValuePatternLists include_values = {{u"*"}};
  const ValuePatternLists exclude_values = {{}};
  size_t reported = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A restore puts the keys back, so they are changed again before each iteration; otherwise the
    // second one would find nothing to restore.
    rig.DirtyRestoreKeys();
    KeyRestoreRequest request;
    request.livePath = u"\\Registry\\Machine\\SOFTWARE";
    request.snapshotPath = u"\\REGISTRY\\USER\\TarnvikMountPoint_bench";
    request.store = &rig.store();
    // Read after the keys were changed, and one tick later than now, so the last change still lies
    // before the end of the window.
    request.windowEnd = winemu::GetClock().SystemTimeAsFileTime() + 1;
    // The clock counts in units of 100 ns, so the factor 100 gives nanoseconds: 2 seconds are
    // 20,000,000 units and become 2,000,000,000. The window reaches back exactly to snapshotTime.
    request.window = static_cast<int64_t>(request.windowEnd - rig.snapshotTime()) * 100;
    // The request holds only pointers to the four pattern lists, so they are declared outside the
    // loop and must outlive the RollbackKeys call.
    request.excludeKeys = &exclude;
    request.includeKeys = &include;
    request.excludeValues = &exclude_values;
    request.includeValues = &include_values;
    request.maxChanges = 1000;
    std::vector<SKeyChangeDescriptor> changes;
    state.ResumeTiming();
    if (RollbackKeys(request, changes) != kStatusSuccess) state.SkipWithError("restore failed");
    // The list is new in each iteration, so the counter shows the last restore's changes and not a
    // sum.
    reported = changes.size();
  }
  (void)winemu::RegUnLoadKeyW(winemu::HKEY_USERS, u"TarnvikMountPoint_bench");
  state.counters["changed_keys"] = static_cast<double>(reported);
}
BENCHMARK(BM_RestoreHiveWith500ChangedKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
