/*
 * Exercises the memory map through its public functions: placing, splitting and finding regions,
 * sharing system modules, purging retired processes, naming kernel callers, counting protection
 * flips and turning addresses into text. The map is one process-wide object, so the fixture resets
 * it around each test, and tests that store process data use fresh keys. Small builders make the
 * records and events, and Spans turns a process's regions into values that can be compared. Tests
 * that depend on time run on a manual clock, and symbol sources are replaced by lambdas, so
 * results do not hang on the machine.
 */
#include "events/process_view/process_address_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/amsi_runtime_log_nested.h"
#include "eventlib/api_event.h"
#include "events/etw/etw_context.h"
#include "events/etw/system/etw_amsi_event.h"
#include "events/process_view/module_paths.h"
#include "platform/process/process_modules.h"
#include "winemu/base/clock.h"
#include "winemu/processes/debug/dbghelp.h"
#include "winemu/system/info/system_info.h"

namespace {

// Every test uses keys of its own from this counter, so a purge that a
// retirement in another test schedules never touches them.
std::atomic<uint64_t> g_nextKey{0x0005000000001000ull};
// The atomic increment gives every call a different key, and the counter starts well above zero,
// which AddRegion and AddModule reject.
uint64_t NewKey() { return g_nextKey.fetch_add(1); }

// The Provenance is built from the name so that a test can see whether a record kept or lost it.
// Path is set equal to Name, as these records stand for no file.
std::shared_ptr<MemoryRegion> Region(uint64_t base, uint64_t size, const WString& name,
                                     uint8_t execute_flips = 0) {
  auto region = std::make_shared<MemoryRegion>();
  region->Base = base;
  region->Size = size;
  region->Name = name;
  region->Path = name;
  region->Provenance = u"p-" + name;
  region->ExecuteFlips = execute_flips;
  return region;
}

// A chunk-aligned address inside the high shared range.
uint64_t kHighBase() { return MemoryMap::kHighSharedStart + 0x10000000; }

// The directory is joined without a separator, as AddModule does for its ntdll path, so `rest`
// starts with the folder below it.
WString SystemPath(const WString& rest) { return EventsUtils::GetWindowsDirectory() + rest; }

// Goes through FromModuleInfo so that the path is normalised and the group flags are set as for a
// module of a running process.
std::shared_ptr<MemoryRegion> Module(uint64_t base, uint64_t size, const WString& path) {
  ProcessModuleInfo info;
  info.baseAddress = base;
  info.size = size;
  info.path = path;
  return MemoryRegion::FromModuleInfo(info);
}

class MemoryMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // AddModule fails with kStatusInvalidConfiguration while the granularity is zero, so the
    // system information has to be cached before any test body runs.
    ASSERT_EQ(ETW::FillCachedSystemInfo(), kStatusSuccess);
    granularity_ = ETW::CachedSystemInfo().allocationGranularity;
    ASSERT_NE(granularity_, 0u);
    MemoryMap::Reset();
  }
  void TearDown() override {
    MemoryMap::Reset();
    // Tests install lambdas that capture their locals by reference, so the symbolizer must be gone
    // before another test can call it.
    MemoryMap::SetSymbolizerForTesting(nullptr);
    MemoryMap::SetFluctuationSettings({});
  }
  // AddModule takes no lock itself and tells AddRegion that the lock is held, so the guard here
  // covers the whole placement.
  static NimboStatus AddModuleLocked(uint64_t key, std::shared_ptr<MemoryRegion> module) {
    Mutex::SrwExclusiveGuard hold(MemoryMap::Lock());
    return MemoryMap::AddModule(key, std::move(module));
  }
  uint64_t granularity_ = 0;
};

struct Span {
  uint64_t base;
  uint64_t size;
  WString name;
  // Lets EXPECT_EQ compare whole vectors of spans, field by field.
  bool operator==(const Span&) const = default;
};

// RegionsForTesting walks the ordered map, so the spans come out by ascending base and expected
// lists must be written in that order.
std::vector<Span> Spans(uint64_t key) {
  std::vector<Span> out;
  for (const auto& region : MemoryMap::RegionsForTesting(key)) {
    out.push_back({region->Base, region->Size, region->Name});
  }
  return out;
}

// GoogleTest finds this overload through the type's namespace and uses it to print spans when a
// comparison fails. Names are narrowed character by character, which suits the ASCII names used
// here.
std::ostream& operator<<(std::ostream& os, const Span& span) {
  return os << std::hex << "[0x" << span.base << ", +0x" << span.size << ") "
            << std::string(span.name.begin(), span.name.end());
}

TEST_F(MemoryMapTest, AddRegionSplitsAndTrimsWhatItOverlaps) {
  struct Case {
    const char* what;
    std::vector<Span> before;
    Span added;
    std::vector<Span> after;
  };
  // In the case with both neighbours, the new range is [0x1800, 0x4800). Region a keeps 0x800
  // bytes, b and c are erased, and d moves to 0x4800 with 0x5000 - 0x4800 = 0x800 bytes. In the
  // last case the ranges only touch, so no region changes.
  const std::vector<Case> cases = {
      {"inside splits",
       {{0x1000, 0x4000, u"a"}},
       {0x2000, 0x1000, u"n"},
       {{0x1000, 0x1000, u"a"}, {0x2000, 0x1000, u"n"}, {0x3000, 0x2000, u"a"}}},
      {"covers the head",
       {{0x1000, 0x4000, u"a"}},
       {0x0800, 0x1800, u"n"},
       {{0x0800, 0x1800, u"n"}, {0x2000, 0x3000, u"a"}}},
      {"same base covers the head",
       {{0x1000, 0x4000, u"a"}},
       {0x1000, 0x1000, u"n"},
       {{0x1000, 0x1000, u"n"}, {0x2000, 0x3000, u"a"}}},
      {"covers the tail",
       {{0x1000, 0x4000, u"a"}},
       {0x3000, 0x4000, u"n"},
       {{0x1000, 0x2000, u"a"}, {0x3000, 0x4000, u"n"}}},
      {"covers whole regions and trims both neighbours",
       {{0x1000, 0x1000, u"a"},
        {0x2000, 0x1000, u"b"},
        {0x3000, 0x1000, u"c"},
        {0x4000, 0x1000, u"d"}},
       {0x1800, 0x3000, u"n"},
       {{0x1000, 0x0800, u"a"}, {0x1800, 0x3000, u"n"}, {0x4800, 0x0800, u"d"}}},
      {"exact replacement",
       {{0x1000, 0x1000, u"a"}},
       {0x1000, 0x1000, u"n"},
       {{0x1000, 0x1000, u"n"}}},
      {"touching neighbours stay",
       {{0x1000, 0x1000, u"a"}, {0x3000, 0x1000, u"b"}},
       {0x2000, 0x1000, u"n"},
       {{0x1000, 0x1000, u"a"}, {0x2000, 0x1000, u"n"}, {0x3000, 0x1000, u"b"}}},
  };
  for (const Case& c : cases) {
    // A key of its own for each case keeps the regions of the previous case out of the result.
    const uint64_t key = NewKey();
    for (const Span& span : c.before) {
      ASSERT_EQ(MemoryMap::AddRegion(key, Region(span.base, span.size, span.name)), kStatusSuccess);
    }
    ASSERT_EQ(MemoryMap::AddRegion(key, Region(c.added.base, c.added.size, c.added.name)),
              kStatusSuccess);
    EXPECT_EQ(Spans(key), c.after) << c.what;
  }
}

TEST_F(MemoryMapTest, TheTailOfASplitIsANewRecordWithoutProvenance) {
  const uint64_t key = NewKey();
  auto old = Region(0x1000, 0x4000, u"a.dll");
  // Set so that the test can see the flag carried into the tail, which is made by copying the
  // record.
  old->IsImage = true;
  const uint64_t old_id = old->Id;
  ASSERT_EQ(MemoryMap::AddRegion(key, old), kStatusSuccess);
  ASSERT_EQ(MemoryMap::AddRegion(key, Region(0x2000, 0x1000, u"n")), kStatusSuccess);
  // The split leaves [0x1000, 0x2000) to the old record and [0x3000, 0x5000) to the copy, so these
  // two addresses reach one each.
  auto head = MemoryMap::FindRegion(key, 0x1000);
  auto tail = MemoryMap::FindRegion(key, 0x3000);
  // Compared by pointer: the head has to be the caller's own record, shortened in place, and not a
  // copy of it.
  EXPECT_EQ(head.get(), old.get());
  EXPECT_EQ(head->Id, old_id);
  EXPECT_NE(tail.get(), old.get());
  EXPECT_NE(tail->Id, old_id);
  EXPECT_GT(tail->Id, 0u);
  EXPECT_EQ(tail->Name, u"a.dll");
  EXPECT_TRUE(tail->IsImage);
  EXPECT_EQ(tail->Provenance, u"");
  EXPECT_EQ(head->Provenance, u"p-a.dll");
}

TEST_F(MemoryMapTest, AReplacementKeepsTheLargestFlipCounters) {
  const uint64_t key = NewKey();
  // A placed record takes the counters of what it replaced, none here.
  ASSERT_EQ(MemoryMap::AddRegion(key, Region(0x1000, 0x1000, u"a", 9)), kStatusSuccess);
  EXPECT_EQ(MemoryMap::FindRegion(key, 0x1000)->ExecuteFlips, 0);
  ASSERT_EQ(MemoryMap::AddRegion(key, Region(0x2000, 0x1000, u"b")), kStatusSuccess);
  {
    // FindRegion takes the lock shared, so both lookups come before the exclusive guard; the other
    // way round this thread would wait for itself. The inner scope then releases the guard before
    // AddRegion needs the lock.
    auto a = MemoryMap::FindRegion(key, 0x1000);
    auto b = MemoryMap::FindRegion(key, 0x2000);
    Mutex::SrwExclusiveGuard hold(MemoryMap::Lock());
    a->ExecuteFlips = 2;
    a->LastFlipTick = 77;
    b->ExecuteFlips = 5;
    b->WriteFlips = 1;
  }
  ASSERT_EQ(MemoryMap::AddRegion(key, Region(0x1000, 0x2000, u"n", 0)), kStatusSuccess);
  EXPECT_EQ(Spans(key), (std::vector<Span>{{0x1000, 0x2000, u"n"}}));
  // The new region covers a and b. Its execute count is the larger of 2 and 5, its write count
  // comes from b, and its tick comes from a, so one result draws on both records.
  auto placed = MemoryMap::FindRegion(key, 0x1800);
  EXPECT_EQ(placed->ExecuteFlips, 5);
  EXPECT_EQ(placed->WriteFlips, 1);
  EXPECT_EQ(placed->LastFlipTick, 77u);
  // A zero key and an empty record are refused before the map is touched.
  EXPECT_EQ(MemoryMap::AddRegion(0, Region(0x1000, 0x1000, u"a")), kStatusInvalidParameter);
  EXPECT_EQ(MemoryMap::AddRegion(key, nullptr), kStatusInvalidParameter);
}

TEST_F(MemoryMapTest, FindRegionPrefersTheProcessOwnRegionsThenTheSharedMaps) {
  const uint64_t native = NewKey();
  const uint64_t wow = NewKey();
  const uint64_t other = NewKey();
  const uint64_t high = kHighBase();
  ASSERT_EQ(
      AddModuleLocked(native, Module(high, 4 * granularity_, SystemPath(u"system32\\ntdll.dll"))),
      kStatusSuccess);
  // Adding this path marks the key as WOW64, so the module goes to the low table for such
  // processes. The next module can then use the same address for a native process without
  // replacing it.
  ASSERT_EQ(
      AddModuleLocked(wow, Module(0x60000000, granularity_, SystemPath(u"syswow64\\ntdll.dll"))),
      kStatusSuccess);
  ASSERT_EQ(
      AddModuleLocked(native, Module(0x60000000, granularity_, SystemPath(u"system32\\a.dll"))),
      kStatusSuccess);
  // The process's own region inside the shared range hides the shared module.
  ASSERT_EQ(MemoryMap::AddRegion(other, Region(high + granularity_, 0x1000, u"own")),
            kStatusSuccess);
  struct Case {
    uint64_t key;
    uint64_t address;
    const char16_t* name;
    bool fallback;
  };
  // Past its 0x1000 bytes the own region no longer covers the address, so the shared module shows
  // again in the same chunk. 0x7FFE0000 lies above the low range, which ends at 0x78000000, so no
  // shared table is asked. An offset of four granularities is the first chunk after a module of
  // that size.
  const Case cases[] = {
      {native, high + 0x10, u"ntdll.dll", false},
      {other, high + 3 * granularity_ + 5, u"ntdll.dll", false},  // shared for every process
      {other, high + granularity_ + 0x10, u"own", false},
      {other, high + granularity_ + 0x1000, u"ntdll.dll", false},  // past its own region
      {native, 0x60000010, u"a.dll", false},
      {wow, 0x60000010, u"ntdll.dll", false},
      {native, high + 4 * granularity_, u"Unknown", true},
      {native, 0x7FFE0000, u"Unknown", true},
      {NewKey(), 0x1234, u"Unknown", true},
  };
  for (const Case& c : cases) {
    auto found = MemoryMap::FindRegion(c.key, c.address);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Name, c.name) << std::hex << c.address;
    // The fallback record is the only one here with a Base of zero, so this tells an unknown
    // address from a real record.
    EXPECT_EQ(found->Base == 0, c.fallback) << std::hex << c.address;
  }
  EXPECT_NE(MemoryMap::FindRegion(wow, 0x60000010)->Path,
            MemoryMap::FindRegion(native, 0x60000010)->Path);
  // A stack's frames, found together, are the records found one by one.
  std::vector<uint64_t> addresses;
  for (const Case& c : cases) addresses.push_back(c.address);
  // Each key is asked for the addresses of all cases, including those meant for other processes.
  // Pointers can be compared even for unknown addresses, because a single fallback record serves
  // every call.
  for (uint64_t key : {native, wow, other}) {
    std::vector<std::shared_ptr<MemoryRegion>> found;
    MemoryMap::FindRegions(key, addresses, found);
    ASSERT_EQ(found.size(), addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
      EXPECT_EQ(found[i], MemoryMap::FindRegion(key, addresses[i])) << std::hex << addresses[i];
    }
  }
}

TEST_F(MemoryMapTest, SharedSystemModulesStayOutOfTheProcessMapAndNameNothing) {
  const uint64_t key = NewKey();
  auto ntdll = Module(kHighBase(), granularity_, SystemPath(u"system32\\ntdll.dll"));
  ASSERT_EQ(AddModuleLocked(key, ntdll), kStatusSuccess);
  // The cache is created on the record passed in, and only when that record is really placed in
  // the shared table.
  EXPECT_TRUE(ntdll->SymbolCache) << "one of the five modules with symbol texts";
  EXPECT_TRUE(ntdll->NtdllGroup);
  EXPECT_EQ(MemoryMap::RegionCountForTesting(key), 0u);
  WString name;
  // AddModule returns from its shared branch before it reaches the step that names the process.
  EXPECT_EQ(MemoryMap::GetProcessName(key, name), kStatusNotFound);

  // 0x400000 lies below the low shared range, which starts at 0x50000000, so the module goes to
  // the process's own map.
  auto exe = Module(0x400000, 0x10000, u"E:\\Apps\\Tool.EXE");
  ASSERT_EQ(AddModuleLocked(key, exe), kStatusSuccess);
  EXPECT_FALSE(exe->SymbolCache);
  ASSERT_EQ(MemoryMap::GetProcessName(key, name), kStatusSuccess);
  // FromModuleInfo has put the path in lower case, and AddModule takes the part after the last
  // backslash.
  EXPECT_EQ(name, u"tool.exe");
  ASSERT_EQ(AddModuleLocked(key, Module(0x500000, 0x1000, u"E:\\Apps\\second.dll")),
            kStatusSuccess);
  ASSERT_EQ(MemoryMap::GetProcessName(key, name), kStatusSuccess);
  EXPECT_EQ(name, u"tool.exe") << "the first own module names the process";
  EXPECT_EQ(MemoryMap::FindRegion(key, 0x400010).get(), exe.get());

  // The same system module again replaces nothing.
  auto again = Module(kHighBase(), granularity_, SystemPath(u"system32\\ntdll.dll"));
  // Path and size match the entry already there, so the first record stays even though another
  // process reports the module.
  ASSERT_EQ(AddModuleLocked(NewKey(), again), kStatusSuccess);
  EXPECT_EQ(MemoryMap::FindRegion(key, kHighBase()).get(), ntdll.get());
  EXPECT_EQ(AddModuleLocked(0, again), kStatusInvalidParameter);
}

TEST_F(MemoryMapTest, GroupFlagsCompareTheExactName) {
  EXPECT_TRUE(Module(0x1000, 0x1000, u"kernel32.dll")->Kernel32Group);
  // FromImageLoad expects a path that is already normalised and keeps its case, so the upper-case
  // name misses the exact comparison that sets the flag.
  auto upper = MemoryRegion::FromImageLoad(0x1000, 0x1000, u"c:\\x\\KERNEL32.DLL");
  EXPECT_FALSE(upper->Kernel32Group);
  EXPECT_EQ(upper->Name, u"KERNEL32.DLL");
  EXPECT_TRUE(Module(0x1000, 0x1000, u"ws2_32.dll")->Ws2_32Group);
  EXPECT_TRUE(Module(0x1000, 0x1000, u"setupapi.dll")->PsapiGroup);
  EXPECT_TRUE(Module(0x1000, 0x1000, u"wow64cpu.dll")->NtdllGroup);
}

TEST_F(MemoryMapTest, RetiredProcessesArePurgedThirtySecondsLater) {
  winemu::ScopedManualClock clock;
  // The purge loop looks at the front entry and stops when it is too recent. An entry stamped by
  // another clock could stand there and block or distort the purge.
  MemoryMap::ClearRetirementsForTesting();
  const uint64_t first = NewKey();
  const uint64_t second = NewKey();
  ASSERT_EQ(MemoryMap::AddRegion(first, Region(0x1000, 0x1000, u"a")), kStatusSuccess);
  ASSERT_EQ(MemoryMap::AddRegion(second, Region(0x1000, 0x1000, u"b")), kStatusSuccess);
  ETW::AddAmsiPowerShellLog(first, u"Write-Output first");
  ETW::AddAmsiPowerShellLog(second, u"Write-Output second");
  ASSERT_EQ(MemoryMap::RetireProcess(first), kStatusSuccess);
  clock->Advance(30000);
  // Retiring the second process also runs the purge. The first entry is then 30000 ms old, which
  // is not yet past the limit.
  ASSERT_EQ(MemoryMap::RetireProcess(second), kStatusSuccess);
  EXPECT_EQ(MemoryMap::FindRegion(first, 0x1000)->Name, u"a") << "exactly 30 s is kept";
  clock->Advance(1);
  // A purge happens only inside RetireProcess, so a third key is needed to start it. The first
  // entry is now 30001 ms old and goes, while the second is 1 ms old and stays.
  ASSERT_EQ(MemoryMap::RetireProcess(NewKey()), kStatusSuccess);
  EXPECT_EQ(MemoryMap::FindRegion(first, 0x1000)->Name, u"Unknown");
  EXPECT_EQ(MemoryMap::FindRegion(second, 0x1000)->Name, u"b");
  // The AMSI handler's memories of the purged process went with it.
  std::vector<WString> names;
  std::vector<AmsiRuntimeLogNested> logs;
  // kStatusNotFound shows that RetireProcess passed the purged key on to ETW::ForgetAmsiProcess,
  // while the log of the second process is still there.
  EXPECT_EQ(ETW::GetAmsiRuntimeData(first, names, logs), kStatusNotFound);
  EXPECT_EQ(ETW::GetAmsiRuntimeData(second, names, logs), kStatusSuccess);
}

TEST_F(MemoryMapTest, KernelCallersAreNamedByTheFirstFrameOutsideTheKernel) {
  EXPECT_EQ(MemoryMap::GetKernelCallerModulePath({}), u"Unknown");
  const uint64_t kernel = 0xFFFFF80000000000ull;
  auto image = MemoryRegion::FromImageLoad(kernel, 4 * granularity_, u"c:\\k\\ntoskrnl.exe");
  auto driver =
      MemoryRegion::FromImageLoad(kernel + 16 * granularity_, 2 * granularity_, u"c:\\k\\drv.sys");
  // The range covers four granularities from `kernel`. The driver starts at the sixteenth, so its
  // frames count as outside the kernel.
  MemoryMap::SetKernelImageRange(image->Base, image->Size);
  MemoryMap::AddDriver(image, false);
  MemoryMap::AddDriver(driver, true);
  // The first frame is inside the kernel image and is passed over; the second is the first one
  // outside it and is masked down to the driver's chunk.
  EXPECT_EQ(MemoryMap::GetKernelCallerModulePath({kernel + 8, kernel + 16 * granularity_ + 9}),
            u"c:\\k\\drv.sys");
  // With no frame outside the kernel, the first frame is used, and the kernel image is itself in
  // the driver table.
  EXPECT_EQ(MemoryMap::GetKernelCallerModulePath({kernel + 8, kernel + 9}), u"c:\\k\\ntoskrnl.exe");
  // This frame is outside the kernel image, but no driver was added at its chunk.
  EXPECT_EQ(MemoryMap::GetKernelCallerModulePath({kernel + 100 * granularity_}), u"Unknown");
  // The same driver again at the same base changes nothing.
  auto same = MemoryRegion::FromImageLoad(driver->Base, driver->Size, driver->Path);
  MemoryMap::AddDriver(same, true);
  EXPECT_EQ(MemoryMap::GetKernelCallerModulePath({driver->Base}), u"c:\\k\\drv.sys");
  // MemoryMap::Reset leaves the kernel range alone, so the test clears it for those that follow; a
  // base of zero means that no range is known.
  MemoryMap::SetKernelImageRange(0, 0);
}

TEST_F(MemoryMapTest, ModuleModifiedBytesCountRecordedRegionsInsideTheModule) {
  // Patched pages of a shared system module are recorded in the process's
  // own map with the module as their container.
  const uint64_t key = NewKey();
  auto module = Module(kHighBase(), 4 * granularity_, SystemPath(u"system32\\kernelbase.dll"));
  ASSERT_EQ(AddModuleLocked(key, module), kStatusSuccess);
  // This region ends exactly where the module starts, so its base is outside and it must not
  // count. The next one lies inside the module but has no containing module, so it is left out as
  // well.
  ASSERT_EQ(MemoryMap::AddRegion(key, Region(kHighBase() - 0x1000, 0x1000, u"before")),
            kStatusSuccess);
  ASSERT_EQ(MemoryMap::AddRegion(key, Region(kHighBase() + 0x4000, 0x1000, u"unowned")),
            kStatusSuccess);
  auto patched = Region(kHighBase() + 0x2000, 0x1000, u"kernelbase.dll");
  patched->IsImage = true;
  patched->ContainingModule = module;
  ASSERT_EQ(MemoryMap::AddRegion(key, patched), kStatusSuccess);
  auto second = Region(kHighBase() + 0x6000, 0x2000, u"kernelbase.dll");
  second->IsImage = true;
  second->ContainingModule = module;
  ASSERT_EQ(MemoryMap::AddRegion(key, second), kStatusSuccess);
  // Only the two regions with a container count: 0x1000 + 0x2000 = 0x3000.
  EXPECT_EQ(MemoryMap::GetModuleModifiedBytes(key, *patched), 0x3000u);
  EXPECT_EQ(MemoryMap::GetModuleModifiedBytes(NewKey(), *patched), 0u);
  EXPECT_EQ(MemoryMap::GetModuleModifiedBytes(key, *module), 0u) << "no containing module";
  // The patched region is an image, so the walk goes to its module. That has no container, and its
  // Base is returned without rounding.
  EXPECT_EQ(MemoryMap::GetAllocationBase(*patched), kHighBase());
  // A region that is not an image is rounded down to the granularity, so with 0x10000 the base
  // 0x12345 becomes 0x10000.
  EXPECT_EQ(MemoryMap::GetAllocationBase(*Region(0x12345, 0x10, u"u")),
            0x12345u & ~(uint64_t{granularity_} - 1));
}

// An empty `before` leaves the old protection unset, which is how these tests describe a new
// allocation. Address and size are fixed, so events with the same target key hit the same page.
std::unique_ptr<ApiEvent> MemoryEvent(uint64_t target, const std::string& before,
                                      const std::string& after) {
  auto event = std::make_unique<ApiEvent>();
  event->SetAddress(0x10010);
  event->SetSize(0x20);
  event->SetTargetProcessStartKey(static_cast<int64_t>(target));
  event->SetProtection(after);
  if (!before.empty()) event->SetProtectionOld(before);
  return event;
}

bool HasBehaviour(const ApiEvent& event, const std::string& name) {
  // An event without behaviours is answered first, so the list is read only when there is one.
  if (!event.HasApiBehaviors()) return false;
  for (const auto& behaviour : event.GetApiBehaviors()) {
    if (behaviour == name) return true;
  }
  return false;
}

TEST_F(MemoryMapTest, EventRegionsAreWidenedToWholePages) {
  const uint64_t key = NewKey();
  auto event = MemoryEvent(key, "", "RW-");
  event->SetCallStackFinalUserModuleName(u"app.exe");
  auto region = MemoryRegion::FromApiEvent(*event);
  // The event covers 0x10010 to 0x10030, which lies within one 0x1000-byte page, so the region
  // becomes [0x10000, 0x11000).
  EXPECT_EQ(region->Base, 0x10000u);
  EXPECT_EQ(region->Size, 0x1000u);
  EXPECT_EQ(region->Protection, "RW-");
  EXPECT_EQ(region->Provenance, u"app.exe");
  EXPECT_EQ(region->Name, u"Unbacked");

  // Made by another process the map has a name for.
  const uint64_t actor = NewKey();
  ASSERT_EQ(AddModuleLocked(actor, Module(0x400000, 0x1000, u"e:\\x\\injector.exe")),
            kStatusSuccess);
  auto remote = MemoryEvent(key, "", "RWX");
  // Different process ids make the event a remote one. The acting address 0x400010 lies inside
  // injector.exe, so the map can supply both its name and its path.
  remote->SetPid(10);
  remote->SetTargetProcessId(20);
  remote->SetProcessStartKey(static_cast<int64_t>(actor));
  remote->SetActingAddress(0x400010);
  auto made = MemoryRegion::FromApiEvent(*remote);
  EXPECT_EQ(made->Provenance, u"Undetermined|injector.exe");
  EXPECT_EQ(made->ProvenancePath, u"e:\\x\\injector.exe");
  // The map has no name for a fresh key, so the provenance must fall back to the word Remote.
  remote->SetProcessStartKey(static_cast<int64_t>(NewKey()));
  EXPECT_EQ(MemoryRegion::FromApiEvent(*remote)->Provenance, u"Undetermined|Remote");
}

TEST_F(MemoryMapTest, ProtectionFlipsCountOncePerWindowUpToTheThreshold) {
  winemu::ScopedManualClock clock;
  // The values are a window of 5000 ms, an execute threshold of 2 and a write threshold of 0.
  MemoryMap::SetFluctuationSettings({5000, 2, 0});
  const uint64_t key = NewKey();
  auto flip = [&](const std::string& before, const std::string& after) {
    auto event = MemoryEvent(key, before, after);
    EXPECT_EQ(MemoryMap::TrackProtectionChange(*event), kStatusSuccess);
    return HasBehaviour(*event, "execute_fluctuation");
  };
  // Without an old protection there is nothing to compare, so the event only records the region.
  ASSERT_FALSE(flip("", "RW-"));
  EXPECT_FALSE(flip("RW-", "R-X"));  // 0 s: counted once
  clock->Advance(3000);
  EXPECT_FALSE(flip("RW-", "R-X"));  // 3 s: inside the window
  EXPECT_EQ(MemoryMap::FindRegion(key, 0x10000)->ExecuteFlips, 1);
  clock->Advance(3000);
  // The flip at 3 s must not have moved the window: 6 s is more than 5000 ms after the counted
  // flip at 0 s, but only 3000 ms after the uncounted one.
  EXPECT_TRUE(flip("RW-", "R-X"));  // 6 s: the second count reaches the threshold
  clock->Advance(6000);
  EXPECT_TRUE(flip("RW-", "R-X"));  // 12 s: held at the threshold, still reported
  EXPECT_EQ(MemoryMap::FindRegion(key, 0x10000)->ExecuteFlips, 2);
  // "RWX" to "R-X" loses write permission, which this threshold (0) does not count.
  EXPECT_FALSE(flip("RWX", "R-X"));
  EXPECT_EQ(MemoryMap::FindRegion(key, 0x10000)->WriteFlips, 0);
  // A new allocation over the range starts from nothing.
  ASSERT_FALSE(flip("", "RW-"));
  EXPECT_EQ(MemoryMap::FindRegion(key, 0x10000)->ExecuteFlips, 0);

  // A protection text of one character has to be refused with an error, not read as a permission
  // set.
  auto broken = MemoryEvent(key, "R", "RWX");
  EXPECT_EQ(MemoryMap::TrackProtectionChange(*broken), kStatusUnexpectedFailure);
  // No target process key is set on this event, so there is no process whose map could take the
  // region.
  ApiEvent untargeted;
  untargeted.SetProtection("RWX");
  EXPECT_EQ(MemoryMap::TrackProtectionChange(untargeted), kStatusAnInvalidOrCorruptedEventWasFound);
}

TEST_F(MemoryMapTest, WriteLossesCountWithTheirOwnThreshold) {
  winemu::ScopedManualClock clock;
  // The execute threshold is 0 and the write threshold is 1, so the very first write loss has to
  // be reported.
  MemoryMap::SetFluctuationSettings({1000, 0, 1});
  const uint64_t key = NewKey();
  auto first = MemoryEvent(key, "RWX", "R-X");
  ASSERT_EQ(MemoryMap::TrackProtectionChange(*first), kStatusSuccess);
  EXPECT_TRUE(HasBehaviour(*first, "write_fluctuation"));
  // This change drops 'W' but gains 'X' at the same time, and the test expects it to add no
  // behaviour.
  auto gain = MemoryEvent(key, "RW-", "R-X");  // an execute gain, not a write loss
  ASSERT_EQ(MemoryMap::TrackProtectionChange(*gain), kStatusSuccess);
  EXPECT_FALSE(gain->HasApiBehaviors());
}

TEST_F(MemoryMapTest, SymbolizeNamesFramesAndCachesSharedModuleSymbols) {
  WString text;
  // For the fallback record the text is the bare name, without an offset.
  MemoryMap::Symbolize(*MemoryMap::FallbackRegion(), 0x1234, text);
  EXPECT_EQ(text, u"Unknown");

  auto unbacked = Region(0x20000, 0x10000, u"Unbacked");
  // The number after the plus sign is the address less the region's Base, in hexadecimal.
  MemoryMap::Symbolize(*unbacked, 0x20000 + 0x1234, text);
  EXPECT_EQ(text, u"Unbacked+0x1234");

  std::vector<std::pair<uint32_t, bool>> asked;
  MemoryMap::SetSymbolizerForTesting(
      [&](const WString& path, uint32_t offset, bool resolve, WString& out) {
        asked.emplace_back(offset, resolve);
        out = path + u"!NtClose";
        return kStatusSuccess;
      });
  const uint64_t key = NewKey();
  auto ntdll = Module(kHighBase(), granularity_, SystemPath(u"system32\\ntdll.dll"));
  ASSERT_EQ(AddModuleLocked(key, ntdll), kStatusSuccess);
  MemoryMap::Symbolize(*ntdll, kHighBase() + 0x40, text);
  MemoryMap::Symbolize(*ntdll, kHighBase() + 0x40, text);
  EXPECT_EQ(text, ntdll->Path + u"!NtClose");
  // The cache belongs to the module record, which AddModule equipped when it placed ntdll.dll, so
  // the same address twice reaches the symbolizer once.
  ASSERT_EQ(asked.size(), 1u) << "the second answer came from the module's cache";
  EXPECT_EQ(asked[0], std::make_pair(0x40u, true));
}

// A shared system module whose exports could not name an address is named
// by the symbol handler of the agent's own process, where that module is
// mapped alike; such a text is not kept.
TEST_F(MemoryMapTest, ASharedModuleTheExportsCannotNameFallsBackToTheSymbolHandler) {
  int asked = 0;
  MemoryMap::SetSymbolizerForTesting([&](const WString& path, uint32_t offset, bool, WString& out) {
    ++asked;
    out = path + u"+0x" + (offset == 0x48 ? WString(u"48") : WString(u"?"));
    return kStatusWarningNotFound;
  });
  winemu::ResetSymbolHandlerForTesting();
  // Knows a single address, base + 0x48, and reports it as 8 bytes into NtReadFile; any other
  // address gets false.
  winemu::SetSymbolSource([](winemu::HANDLE, uint64_t address, WString* name, uint64_t* offset) {
    if (address != kHighBase() + 0x48) return false;
    *name = u"NtReadFile";
    *offset = 8;
    return true;
  });
  const uint64_t key = NewKey();
  auto ntdll = Module(kHighBase(), granularity_, SystemPath(u"system32\\ntdll.dll"));
  ASSERT_EQ(AddModuleLocked(key, ntdll), kStatusSuccess);
  // Capturing starts before the first call so that the debug line about the fallback is counted.
  tktest::LogCapture log(kLogDebug);
  WString text;
  MemoryMap::Symbolize(*ntdll, kHighBase() + 0x48, text);
  EXPECT_EQ(text, ntdll->Path + u"!NtReadFile+0x8");
  EXPECT_EQ(log.Count(kLogDebug, "unexpected symbol fallback"), 1u);
  MemoryMap::Symbolize(*ntdll, kHighBase() + 0x48, text);
  // With a cached text the second call would have left this count at 1.
  EXPECT_EQ(asked, 2) << "a fallback text is not cached";
  // Where the symbol handler knows nothing either, the exports' text stays.
  MemoryMap::Symbolize(*ntdll, kHighBase() + 0x80, text);
  EXPECT_EQ(text, ntdll->Path + u"+0x?");
  // The fixture's TearDown restores the symbolizer but not this source, so it has to be removed
  // here.
  winemu::SetSymbolSource(nullptr);
  MemoryMap::SetSymbolizerForTesting(nullptr);
}

}  // namespace
