/*
 * Builds Kernel-Process records in memory, has TDH decode them, and hands them to the address map
 * directly or through the kernel-process handler, then asks the map what it holds under a process
 * start key. The payload helpers write the event fields in schema order, and KernelProcessEvent
 * puts the header, start key and decoded layout around them. Other tests fill the map from a
 * snapshot of a live child and of invented drivers. The map, trusted pids, verdict cache and
 * driver list outlive a test, so the fixture and the tests reset what they change. Retirement runs
 * on a manual clock, so its delay passes without waiting.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "events/etw/decoding/etw_callback.h"
#include "events/etw/etw_context.h"
#include "events/etw/etw_shared_caches.h"
#include "events/etw/kernel/etw_kernel_process_event.h"
#include "events/process_view/module_paths.h"
#include "events/process_view/process_address_map.h"
#include "platform/api_utils.h"
#include "platform/process/process_test_util.h"
#include "winemu/base/clock.h"
#include "winemu/etw/etw.h"
#include "winemu/etw/kernel_process_feed.h"
#include "winemu/etw/kernel_process_provider.h"
#include "winemu/etw/tdh.h"
#include "winemu/processes/drivers/device_drivers.h"
#include "winemu/processes/processes.h"

namespace {

// Keys come from a counter so that tests do not meet each other's entries. They must not be zero,
// because KernelProcessEvent takes zero to mean an event without a start key.
std::atomic<uint64_t> g_nextKey{0x0007000000002000ull};
uint64_t NewKey() { return g_nextKey.fetch_add(1); }

// One Kernel-Process event as the provider writes it, with the process
// start key of the logging process in its extended data.
class KernelProcessEvent {
 public:
  // The record points into this object's own members: the payload string, the key and the
  // extended-data item. An event must therefore stay where it was built and outlive each use of
  // record() and info().
  KernelProcessEvent(uint16_t id, uint8_t version, const winemu::EtwPayload& payload, uint32_t pid,
                     uint64_t start_key)
      : data_(payload.data()), startKey_(start_key) {
    // With a key of zero the record gets no extended data at all, which is how the tests make an
    // event whose logging process cannot be identified.
    if (startKey_ != 0) {
      item_.ExtType = winemu::EVENT_HEADER_EXT_TYPE_PROCESS_START_KEY;
      item_.DataSize = 8;
      item_.DataPtr = reinterpret_cast<uintptr_t>(&startKey_);
      record_.ExtendedDataCount = 1;
      record_.ExtendedData = &item_;
    }
    record_.EventHeader.ProviderId = winemu::kKernelProcessProvider;
    record_.EventHeader.EventDescriptor.Id = id;
    record_.EventHeader.EventDescriptor.Version = version;
    record_.EventHeader.ProcessId = pid;
    record_.UserData = data_.empty() ? nullptr : data_.data();
    record_.UserDataLength = static_cast<uint16_t>(data_.size());
    // TDH takes the buffer size in bytes: 512 elements of 8 bytes give 4096. The 64-bit elements
    // also give the buffer the alignment that the structure laid over it needs.
    uint32_t size = static_cast<uint32_t>(storage_.size() * 8);
    info_ = reinterpret_cast<winemu::TRACE_EVENT_INFO*>(storage_.data());
    // A failed decode leaves info() null, so a missing schema or a version nobody registered shows
    // up in the tests' null checks on info().
    if (winemu::TdhGetEventInformation(&record_, 0, nullptr, info_, &size) != 0) info_ = nullptr;
  }
  const winemu::EVENT_RECORD* record() const { return &record_; }
  const winemu::TRACE_EVENT_INFO* info() const { return info_; }

 private:
  std::string data_;
  uint64_t startKey_;
  winemu::EVENT_HEADER_EXTENDED_DATA_ITEM item_{};
  winemu::EVENT_RECORD record_{};
  std::vector<uint64_t> storage_ = std::vector<uint64_t>(512);
  winemu::TRACE_EVENT_INFO* info_ = nullptr;
};

// The payload has no field names or padding, so the order and width of these writes must match the
// registered schema. The base goes in twice, once at the front and once just before the name.
winemu::EtwPayload ImageLoad(uint64_t base, uint64_t size, uint32_t pid, const WString& name) {
  winemu::EtwPayload payload;
  payload.U64(base).U64(size).U32(pid).U32(0).U32(0).U64(base).Wide(name);
  return payload;
}

// This layout carries a sequence number straight after the pid. With the logger's start key it is
// enough to form the new process's key, without opening the process.
winemu::EtwPayload StartV3(uint32_t pid, uint64_t sequence, const WString& image) {
  winemu::EtwPayload payload;
  payload.U32(pid)
      .U64(sequence)
      .U64(133000000000000000)
      .U32(1)
      .U64(1)
      .U32(1)
      .U32(0)
      .U32(1)
      .U32(0)
      .U32(0)
      .Wide(image)
      .U32(0)
      .U32(0)
      .Wide(u"")
      .Wide(u"");
  return payload;
}

// This layout has no sequence number, so the key cannot come from the payload and the process
// itself has to be asked. That is why the same layout fails for a process that is gone and works
// for a live one.
winemu::EtwPayload StartV0(uint32_t pid, uint64_t create_time, const WString& image) {
  winemu::EtwPayload payload;
  payload.U32(pid)
      .U64(create_time)
      .U32(1)
      .U32(1)
      .U32(0)
      .Wide(image)
      .U32(0)
      .U32(0)
      .Wide(u"")
      .Wide(u"");
  return payload;
}

winemu::EtwPayload Stop(uint32_t pid) {
  winemu::EtwPayload payload;
  payload.U32(pid).U64(1).U64(2).U32(0).Ansi("x.exe");
  return payload;
}

class MemoryMapFillTest : public ::testing::Test {
 protected:
  // The schemas have to be registered before the first KernelProcessEvent is built, since its
  // constructor already decodes. The granularity is valid only once the system information has
  // been filled in.
  void SetUp() override {
    winemu::EnsureKernelProcessSchemas();
    ASSERT_EQ(ETW::FillCachedSystemInfo(), kStatusSuccess);
    granularity_ = ETW::CachedSystemInfo().allocationGranularity;
    MemoryMap::Reset();
  }
  // The kernel range and the driver list are global like the map. Left in place, they would decide
  // how the next test's kernel addresses resolve.
  void TearDown() override {
    MemoryMap::Reset();
    MemoryMap::SetKernelImageRange(0, 0);
    winemu::SetDeviceDriversForTesting({});
  }
  uint64_t granularity_ = 0;
};

TEST_F(MemoryMapFillTest, ImageLoadsGoToTheirProcessOrToTheDrivers) {
  const uint64_t key = NewKey();
  uint32_t pid = 0;
  KernelProcessEvent load(5, 0, ImageLoad(0x10000000, 0x20000, 1234, u"E:\\Apps\\Tool.DLL"), 1234,
                          key);
  ASSERT_NE(load.info(), nullptr);
  ASSERT_EQ(MemoryMap::OnImageLoad(load.record(), load.info(), pid), kStatusSuccess);
  EXPECT_EQ(pid, 1234u);
  auto found = MemoryMap::FindRegion(key, 0x10000010);
  EXPECT_EQ(found->Path, u"e:\\apps\\tool.dll");
  // The image-load event tells nothing about page protection, so the region keeps its default of
  // three blanks, not "R-X" as a module from the snapshot has.
  EXPECT_EQ(found->Protection, "   ");

  // The System process loads drivers: the driver map, no pid.
  pid = 0;
  // Pid 4 with no start key is accepted, while the "no start key" case below is refused for pid
  // 99. Driver regions are not filed under a process key.
  KernelProcessEvent driver(
      5, 0, ImageLoad(0xFFFFF80000100000ull, 2 * granularity_, 4, u"E:\\Drivers\\x.sys"), 4, 0);
  ASSERT_EQ(MemoryMap::OnImageLoad(driver.record(), driver.info(), pid), kStatusSuccess);
  EXPECT_EQ(pid, 0u);
  // The range is one granularity unit long and ends below the driver at offset 0x100000, so the
  // address at 0x100010 is looked up as a driver's and not as the kernel's.
  MemoryMap::SetKernelImageRange(0xFFFFF80000000000ull, granularity_);
  EXPECT_EQ(MemoryMap::GetKernelCallerModulePath({0xFFFFF80000100010ull}), u"e:\\drivers\\x.sys");

  struct Case {
    const char* what;
    uint64_t base;
    uint64_t size;
    WString name;
    uint64_t key;
    NimboStatus status;
  };
  // Each row spoils one input and leaves the others valid, so a refusal can be traced to that
  // input.
  const Case refused[] = {
      {"no base", 0, 0x1000, u"e:\\a.dll", key, kStatusInvalidFormat},
      {"no size", 0x1000, 0, u"e:\\a.dll", key, kStatusInvalidFormat},
      {"no name", 0x1000, 0x1000, u"", key, kStatusInvalidFormat},
      {"no start key", 0x1000, 0x1000, u"e:\\a.dll", 0, kStatusInvalidConfiguration},
  };
  for (const Case& c : refused) {
    KernelProcessEvent event(5, 0, ImageLoad(c.base, c.size, 99, c.name), 99, c.key);
    // The 7 is a marker: a refused event must leave the caller's pid as it was, not write 99 or
    // zero into it.
    uint32_t out = 7;
    const NimboStatus status = MemoryMap::OnImageLoad(event.record(), event.info(), out);
    if (c.key == 0) {
      EXPECT_NE(status, kStatusSuccess) << c.what;
    } else {
      EXPECT_EQ(status, c.status) << c.what;
    }
    EXPECT_EQ(out, 7u) << c.what;
  }
  // Three of the refused loads used this same key, so a count of one shows that they added nothing
  // beside the first module.
  EXPECT_EQ(MemoryMap::RegionCountForTesting(key), 1u);
  EXPECT_EQ(MemoryMap::OnImageLoad(nullptr, load.info(), pid), kStatusInvalidParameter);
}

TEST_F(MemoryMapFillTest, ProcessStartsRecordTheKeyAndName) {
  // The newer layout: the key is the logger's boot bits and the sequence number.
  uint32_t pid = 0;
  // The event is logged by pid 10 but describes pid 777. The high bits of the logger's key,
  // 0x0001000000000456, joined with sequence number 0x123 give 0x0001000000000123, the key
  // expected below.
  KernelProcessEvent start(1, 3, StartV3(777, 0x123, u"\\Device\\HarddiskVolume3\\X\\Child.EXE"),
                           10, 0x0001000000000456ull);
  ASSERT_NE(start.info(), nullptr);
  // Trust is granted before the start on purpose. Pids are reused, so a start has to take away
  // whatever trust an earlier holder of the number had.
  ETW::AddTrustedPid(777);
  ASSERT_EQ(MemoryMap::OnProcessStart(start.record(), start.info(), pid), kStatusSuccess);
  EXPECT_EQ(pid, 777u);
  const uint64_t key = 0x0001000000000123ull;
  EXPECT_TRUE(MemoryMap::IsNewProcess(key));
  WString name;
  ASSERT_EQ(MemoryMap::GetProcessName(key, name), kStatusSuccess);
  EXPECT_EQ(name, u"child.exe");
  bool trusted = false;
  EXPECT_NE(ETW::TrustedPids().Get(777, trusted), kStatusSuccess) << "no longer trusted";
  MemoryMap::ForgetNewProcess(key);
  EXPECT_FALSE(MemoryMap::IsNewProcess(key));

  // The older layout of a process that has gone and is not cached.
  KernelProcessEvent gone(1, 0, StartV0(0x7FFFFFF0, 1, u"\\X\\gone.exe"), 10,
                          0x0001000000000456ull);
  ASSERT_NE(gone.info(), nullptr);
  pid = 0;
  EXPECT_EQ(MemoryMap::OnProcessStart(gone.record(), gone.info(), pid),
            kStatusRequestedProcessWasNotFound);
  EXPECT_EQ(pid, 0u);

  // The older layout of a live process: its key from the process itself.
  tktest::SleepingChild child;
  // The child's key differs from run to run, so the expected value is read from the process
  // through a handle.
  winemu::ScopedHandle handle(
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, child.pid()));
  ASSERT_TRUE(handle);
  uint64_t child_key = 0;
  ASSERT_EQ(WinApi::QueryProcessStartKey(handle.get(), 0, &child_key), kStatusSuccess);
  KernelProcessEvent live(1, 0, StartV0(child.pid(), 0, u"\\X\\Sleep"), 10, 0x0001000000000456ull);
  ASSERT_EQ(MemoryMap::OnProcessStart(live.record(), live.info(), pid), kStatusSuccess);
  ASSERT_EQ(MemoryMap::GetProcessName(child_key, name), kStatusSuccess);
  EXPECT_EQ(name, u"sleep");

  // Even with a sequence number in the payload, a start without the logger's key must fail, since
  // the high bits of the new key are then unknown.
  KernelProcessEvent no_logger(1, 3, StartV3(5, 6, u"a.exe"), 10, 0);
  EXPECT_NE(MemoryMap::OnProcessStart(no_logger.record(), no_logger.info(), pid), kStatusSuccess);
}

TEST_F(MemoryMapFillTest, TheHandlerRetiresAStoppedProcessEverywhere) {
  // Time moves only through Advance, which lets the test cross the 30 second hold exactly.
  winemu::ScopedManualClock clock;
  MemoryMap::ClearRetirementsForTesting();
  const uint64_t key = NewKey();
  const uint64_t other = NewKey();
  ASSERT_EQ(MemoryMap::AddRegion(key, std::make_shared<MemoryRegion>()), kStatusSuccess);
  ETW::ThreadPoolVerdicts().Clear();
  ASSERT_EQ(ETW::ThreadPoolVerdicts().Put({key, 0x10}, {}), kStatusSuccess);
  ASSERT_EQ(ETW::ThreadPoolVerdicts().Put({other, 0x10}, {}), kStatusSuccess);

  // Without a start key: -121, but the pid is no longer trusted.
  ETW::AddTrustedPid(555);
  // The pid in the payload is enough to end the trust, but verdicts are filed by start key. With
  // none in the record the handler cannot tell whose they are, and they stay.
  KernelProcessEvent keyless(2, 0, Stop(555), 555, 0);
  EXPECT_EQ(ETW::HandleKernelProcessEvent(keyless.record(), keyless.info()),
            kStatusAnInvalidOrCorruptedEventWasFound);
  bool trusted = false;
  EXPECT_NE(ETW::TrustedPids().Get(555, trusted), kStatusSuccess);
  ETW::ThreadPoolVerdict verdict;
  EXPECT_EQ(ETW::ThreadPoolVerdicts().Get({key, 0x10}, verdict), kStatusSuccess);

  KernelProcessEvent stop(2, 0, Stop(555), 555, key);
  EXPECT_EQ(ETW::HandleKernelProcessEvent(stop.record(), stop.info()), kStatusSuccess);
  EXPECT_NE(ETW::ThreadPoolVerdicts().Get({key, 0x10}, verdict), kStatusSuccess);
  EXPECT_EQ(ETW::ThreadPoolVerdicts().Get({other, 0x10}, verdict), kStatusSuccess);
  EXPECT_EQ(MemoryMap::RegionCountForTesting(key), 1u) << "kept for 30 s";
  // 30001 ms is just past the hold. An unrelated process is retired next because the test relies
  // on a later retirement to sweep out regions whose time is up.
  clock->Advance(30001);
  ASSERT_EQ(MemoryMap::RetireProcess(other), kStatusSuccess);
  EXPECT_EQ(MemoryMap::RegionCountForTesting(key), 0u);

  // An id the filter keeps away (3) would be refused.
  winemu::EVENT_RECORD unknown = *stop.record();
  // The copy shares the payload and extended-data pointers of stop, so the changed id is the sole
  // reason for the refusal.
  unknown.EventHeader.EventDescriptor.Id = 3;
  EXPECT_EQ(ETW::HandleKernelProcessEvent(&unknown, stop.info()), kStatusInvalidValue);
  EXPECT_EQ(ETW::HandleKernelProcessEvent(nullptr, nullptr), kStatusInvalidParameter);
  ETW::ThreadPoolVerdicts().Clear();
}

// A file with just the headers the driver reader looks at.
void WritePeHeaders(const std::filesystem::path& path, uint32_t size_of_image) {
  // The driver reader wants a full 1024 bytes, so a shorter file would be refused before its
  // headers were looked at.
  std::string bytes(1024, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  const uint32_t lfanew = 0x80;
  std::memcpy(&bytes[60], &lfanew, 4);
  const uint32_t signature = 0x00004550;
  std::memcpy(&bytes[lfanew], &signature, 4);
  // SizeOfImage lies 80 bytes after the start of the NT headers: 4 for the signature, 20 for the
  // file header and 56 into the optional header.
  std::memcpy(&bytes[lfanew + 80], &size_of_image, 4);
  std::ofstream(path, std::ios::binary) << bytes;
}

// Turns a host path into the drive form the emulated file API opens: "/tmp/a" becomes "Z:\tmp\a".
// Characters are widened one byte at a time, which is right for ASCII paths.
WString DrivePath(const std::filesystem::path& path) {
  WString out = u"Z:";
  for (char c : path.string()) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return out;
}

TEST_F(MemoryMapFillTest, TheSnapshotMatchesALiveChildsMapsAndNamesTheDrivers) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mm-snapshot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  WritePeHeaders(dir / "kernel.exe", 0x300000);
  WritePeHeaders(dir / "drv.sys", 0x12000);
  const uint64_t kernel = 0xFFFFF80000000000ull;
  const uint64_t driver = 0xFFFFF80001000000ull;
  winemu::SetDeviceDriversForTesting({{kernel, DrivePath(dir / "kernel.exe")},
                                      {driver, DrivePath(dir / "drv.sys")},
                                      {driver + 0x100000, DrivePath(dir / "missing.sys")}});

  // The child must exist before the snapshot is taken and must still be asleep when its maps are
  // read below, or the two views would not match.
  tktest::SleepingChild child;
  ASSERT_EQ(MemoryMap::BuildFromSnapshot(), kStatusSuccess);

  winemu::ScopedHandle handle(
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, child.pid()));
  ASSERT_TRUE(handle);
  uint64_t key = 0;
  ASSERT_EQ(WinApi::QueryProcessStartKey(handle.get(), 0, &key), kStatusSuccess);
  WString name;
  ASSERT_EQ(MemoryMap::GetProcessName(key, name), kStatusSuccess);
  EXPECT_EQ(name, u"sleep");

  // Every executable file mapping of the child is its own module, by name.
  std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
  std::string line;
  int checked = 0;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    // In "r-xp" the execute flag is the third character. Anonymous mappings have no path and
    // special ones such as "[vdso]" do not begin with a slash, so neither is expected as a module.
    if (perms.size() < 3 || perms[2] != 'x' || path.empty() || path[0] != '/') continue;
    const uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    auto region = MemoryMap::FindRegion(key, start);
    std::string base = std::filesystem::path(path).filename().string();
    // The map holds names in lower case, so the name from the host has to be lowered before
    // comparing.
    for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(region->Name, WString(base.begin(), base.end())) << line;
    EXPECT_TRUE(region->IsImage) << line;
    EXPECT_EQ(region->Protection, "R-X") << line;
    ++checked;
  }
  // Without this count the loop would also pass when it had found no mapping to compare.
  EXPECT_GE(checked, 2) << "sleep and the C library at least";

  const WString dir_path = [&] {
    WString p = DrivePath(dir);
    EventsUtils::NormalizeModulePath(p);
    return p;
  }();
  // The kernel frame comes first but is passed over in favour of the driver's; offset 0x11000 is
  // still inside its 0x12000 bytes. The test sets no kernel range, so this rests on what the
  // snapshot recorded.
  EXPECT_EQ(MemoryMap::GetKernelCallerModulePath({kernel + 0x10, driver + 0x11000}),
            dir_path + u"\\drv.sys");
  // With kernel frames alone the kernel is the answer. 0x2FFFFF is the last byte of its 0x300000.
  EXPECT_EQ(MemoryMap::GetKernelCallerModulePath({kernel + 0x2FFFFF}), dir_path + u"\\kernel.exe");
  EXPECT_EQ(MemoryMap::GetKernelCallerModulePath({driver + 0x100010}), dir_path + u"\\missing.sys")
      << "an unreadable driver keeps one granularity chunk";
  EXPECT_EQ(MemoryMap::GetKernelCallerModulePath({driver + 0x100000 + granularity_}), u"Unknown");
  std::filesystem::remove_all(dir);
}

TEST_F(MemoryMapFillTest, ADriverListOfFourKilobytesIsRefused) {
  // 512 base addresses of 8 bytes fill exactly 4096 bytes, the size at which the snapshot has to
  // give up.
  std::vector<winemu::DeviceDriverEntry> drivers(512);
  for (size_t i = 0; i < drivers.size(); ++i) drivers[i].base = 0xFFFFF80000000000ull + i * 0x10000;
  winemu::SetDeviceDriversForTesting(drivers);
  EXPECT_EQ(MemoryMap::BuildFromSnapshot(), kStatusUnexpectedFailure);
}

// The live source's records, as the process connector's feed writes them,
// are taken by the handler: the start names the process under its own key,
// the image load maps the module there, the stop retires it.
TEST_F(MemoryMapFillTest, TheLiveSourcesRecordsKeepTheMapCurrent) {
  winemu::ScopedManualClock clock;
  MemoryMap::ClearRetirementsForTesting();
  // Keys of this layer differ from one process to the next in their high bits.
  const uint64_t parent_key = 0x0000123400000064ull;
  // In both keys the low part is the pid: 0x64 is 100, the parent, and 0xC8 is 200. The top 16
  // bits are 0x0000 and 0x0005, so a key that kept the parent's would not be the child's.
  const uint64_t key = 0x00056789000000C8ull;
  winemu::KernelProcessFacts facts;
  facts.startKey = key;
  facts.createTime = 133000000000000000ull;
  facts.parentPid = 100;
  facts.imagePath = u"Z:\\usr\\bin\\Cat";
  // Repacks a record from the live source as an ETW event. The feed's own bytes thus pass through
  // the schema decode, and a mismatch between writer and schema fails here.
  const auto handle = [](const winemu::EtwEmitRecord& r) {
    winemu::EtwPayload payload;
    payload.Raw(r.userData.data(), r.userData.size());
    KernelProcessEvent event(r.descriptor.Id, r.descriptor.Version, payload, r.processId,
                             r.processStartKey);
    EXPECT_NE(event.info(), nullptr);
    return ETW::HandleKernelProcessEvent(event.record(), event.info());
  };
  ASSERT_EQ(handle(winemu::KernelProcessTracker::StartRecord(200, facts, parent_key)),
            kStatusSuccess);
  EXPECT_TRUE(MemoryMap::IsNewProcess(key));
  WString name;
  ASSERT_EQ(MemoryMap::GetProcessName(key, name), kStatusSuccess);
  EXPECT_EQ(name, u"cat");

  const uint64_t base = 0x7F0000000000ull;
  ASSERT_EQ(handle(winemu::KernelProcessTracker::ImageRecord(
                200, key, {base, 0x30000, u"Z:\\usr\\lib\\libc.so.6"})),
            kStatusSuccess);
  const auto region = MemoryMap::FindRegion(key, base + 0x1234);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->Path, u"z:\\usr\\lib\\libc.so.6");
  EXPECT_EQ(MemoryMap::RegionCountForTesting(key), 1u);

  // The stop time is 10,000,000 units of 100 ns after the creation time, so the process lived for
  // one second.
  ASSERT_EQ(handle(winemu::KernelProcessTracker::StopRecord(200, facts, 133000000010000000ull, 0)),
            kStatusSuccess);
  clock->Advance(30001);
  ASSERT_EQ(MemoryMap::RetireProcess(parent_key), kStatusSuccess);
  EXPECT_EQ(MemoryMap::RegionCountForTesting(key), 0u) << "retired after its stop";
  MemoryMap::ForgetNewProcess(key);
}

}  // namespace
