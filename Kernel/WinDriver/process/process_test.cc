// Tier-1: the process table and the process road (creation held for the
// verdict, exit reported), with an in-process client.
#include <algorithm>
#include <vector>

#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/network/network_process_table.h"
#include "Kernel/WinDriver/port/message_bodies.h"
#include "Kernel/WinDriver/process/long_path_cache.h"
#include "Kernel/WinDriver/process/process_notify.h"
#include "Kernel/WinDriver/process/process_table.h"

namespace {

using namespace kernelemu;
using tktest::DriverFixture;
using windriver::EnterRunningProcess;
using windriver::ForgetNetworkImage;
using windriver::ForgetUnreportedImage;
using windriver::g_network_processes;
using windriver::g_process_table;
using windriver::kProcessProtected;
using windriver::ProcessEntry;
using windriver::ProcessTable;
using windriver::ReadRunningProcess;

// Starts the driver and connects a client with process events on. The tests then raise creations
// through the registered callback and read what arrives in sink_.
class ProcessRoadTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    wire::PortConnectContext context{};
    context.ProcessEvents = 1;
    ASSERT_EQ(Connect(&sink_, context), STATUS_SUCCESS);
  }

  // Raises a creation as the kernel would; gives the creation status.
  NTSTATUS Create(uint64_t pid, const std::u16string& image, const std::u16string& command_line) {
    // The callback gets only an id and a notice, so the process behind the id is put into the
    // emulated system first.
    ProcessFacts facts;
    facts.process_id = pid;
    // The create time follows from the id, so a test can tell whose facts a message carries:
    // process 600 gets 1600.
    facts.create_time = 1000 + pid;
    facts.image_path = image;
    InjectProcess(facts);
    CreateNotice notice;
    notice.parent_process_id = 4;
    notice.creating_process_id = 4;
    notice.creating_thread_id = 8;
    notice.image_file_name = image;
    notice.command_line = command_line;
    // The callback runs on this thread and returns only once the creation is decided, so
    // creation_status is final on the next line.
    CurrentProcessNotifyRoutine()(pid, &notice);
    return notice.creation_status;
  }

  // Holds the scripted verdict for the next creations and collects the messages the driver sends.
  tktest::ScriptedSink sink_;
};

// A creation fails only when a block verdict really arrives. The time-out and the send failure
// script a block too, and both must let the process start, which shows that the send status is
// looked at before the verdict.
TEST_F(ProcessRoadTest, VerdictAllowsBlocksOrTimesOut) {
  struct Case {
    const char* name;
    wire::VerdictReply verdict;
    NTSTATUS send_status;
    NTSTATUS creation;
    bool in_table;
    uint32_t flags;
  } cases[] = {
      {"allow", {0, 0, 0}, STATUS_SUCCESS, STATUS_SUCCESS, true, 0},
      {"allow with silence",
       {0x8 | 0x20 | 0x100, 0, 1},
       STATUS_SUCCESS,
       STATUS_SUCCESS,
       true,
       0x100 | 0x400 | 0x2000},
      {"block", {0, 0, 2}, STATUS_SUCCESS, STATUS_VIRUS_INFECTED, false, 0},
      {"time-out", {0, 0, 2}, STATUS_TIMEOUT, STATUS_SUCCESS, true, 0},
      {"send failure", {0, 0, 2}, STATUS_PORT_DISCONNECTED, STATUS_SUCCESS, true, 0},
  };
  uint64_t pid = 500;
  for (const Case& c : cases) {
    sink_.Answer(c.verdict, c.send_status);
    EXPECT_EQ(Create(pid, u"\\Device\\HarddiskVolume3\\x.exe", u"x.exe /q"), c.creation) << c.name;
    // The snapshot has no initial values, so its flags are read only in the cases where Lookup has
    // filled it.
    ProcessTable::Snapshot entry;
    EXPECT_EQ(g_process_table.Lookup(pid, &entry), c.in_table) << c.name;
    if (c.in_table) {
      EXPECT_EQ(entry.flags, c.flags) << c.name;
    }
    // Allowed processes stay in the table between cases, and a second entry of the same id would
    // be refused, so each case gets a fresh id.
    pid += 4;
  }
}

// Checks the request of a creation field by field, with a command line too long for its field.
TEST_F(ProcessRoadTest, CreationMessageCarriesTheFacts) {
  const std::u16string long_line(1024, u'a');  // 2048 bytes: cut
  ASSERT_EQ(Create(600, u"\\Device\\HarddiskVolume3\\y.exe", long_line), STATUS_SUCCESS);
  // The creation was a synchronous request, so it is the first message of the client.
  auto messages = sink_.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(messages[0].size(), wire::kBodySize);
  wire::ProcessBody body;
  std::memcpy(&body, messages[0].data(), sizeof body);
  EXPECT_EQ(body.head.type, wire::SYNC_PROCESS);
  EXPECT_EQ(body.process_id, 600u);
  EXPECT_EQ(body.parent_process_id, 4u);
  EXPECT_EQ(body.creating_thread_id, 8u);
  EXPECT_EQ(body.is_creation, 1);
  // 1000 + 600, the create time that Create derives from the id.
  EXPECT_EQ(body.create_time, 1600u);
  EXPECT_EQ(std::u16string(body.image_path), u"\\Device\\HarddiskVolume3\\y.exe");
  EXPECT_EQ(body.command_line_truncated, 1u);
  // Lengths are in bytes and tell the size before the cut: 1024 characters of 2 bytes each.
  EXPECT_EQ(body.command_line_full_length, 2048u);
  EXPECT_EQ(body.syscall_flags, wire::kDefaultSyscallFlags);
}

// The exit has to be the second message, after the request of the creation.
TEST_F(ProcessRoadTest, ExitIsReportedAndLeavesTheTable) {
  ASSERT_EQ(Create(700, u"\\Device\\HarddiskVolume3\\z.exe", u"z"), STATUS_SUCCESS);
  // A null notice is what tells an exit from a creation.
  CurrentProcessNotifyRoutine()(700, nullptr);
  // The exit is reported asynchronously, so the test waits for both messages before it looks at
  // them.
  auto messages = sink_.WaitForMessages(2);
  ASSERT_EQ(messages.size(), 2u);
  wire::ProcessBody body;
  std::memcpy(&body, messages[1].data(), sizeof body);
  EXPECT_EQ(body.head.type, wire::ASYNC_PROCESS);
  EXPECT_EQ(body.process_id, 700u);
  // The exit call passed no facts but the id, so the driver has to supply the create time (1000 +
  // 700) itself.
  EXPECT_EQ(body.create_time, 1700u);
  ProcessTable::Snapshot entry;
  EXPECT_FALSE(g_process_table.Lookup(700, &entry));
}

TEST_F(ProcessRoadTest, ProcessEventsOffSendsNothingAndAllows) {
  auto buffer = tktest::CommandBuffer(0x02);
  ASSERT_EQ(Command(buffer), STATUS_SUCCESS);
  // The scripted answer is a block, so a request sent in spite of the command would show twice: as
  // a failed creation and as a message.
  sink_.Answer({0, 0, 2});
  EXPECT_EQ(Create(800, u"\\x.exe", u"x"), STATUS_SUCCESS);
  EXPECT_TRUE(sink_.WaitForMessages(0).empty());
}

TEST_F(ProcessRoadTest, LongImagePathIsKeyedAndResolvable) {
  // The prefix has 24 characters, so the path has 1524. That is too long for the message field but
  // under the table's cap of 2048, so nothing is lost before the message is built.
  const std::u16string path = u"\\Device\\HarddiskVolume3\\" + std::u16string(1500, u'p');
  ASSERT_EQ(Create(900, path, u"p"), STATUS_SUCCESS);
  auto messages = sink_.WaitForMessages(1);
  wire::ProcessBody body;
  std::memcpy(&body, messages[0].data(), sizeof body);
  EXPECT_EQ(body.image_path_truncated, 1u);
  // Again in bytes: 1524 characters give 3048.
  EXPECT_EQ(body.image_path_full_length, path.size() * 2);
  // The key stands in for the part of the path that the message could not hold.
  ASSERT_NE(body.image_path_key, 0u);
  EXPECT_EQ(body.image_path[wire::kPathFieldChars - 1], 0) << "the field stays terminated";
  std::vector<char16_t> out(path.size());
  uint16_t length = 0;
  // The buffer size goes in and the length comes out in bytes, hence the factor 2 here and the
  // halving below. The buffer has no room for a terminator, so the string is built from the
  // length.
  ASSERT_EQ(windriver::g_long_paths.Lookup(body.image_path_key, out.data(),
                                           static_cast<uint32_t>(out.size() * 2), &length, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(out.data(), length / 2), path);
}

// ---- The table on its own -------------------------------------------------

class ProcessTableTest : public DriverFixture {
 protected:
  // No client is connected here; these tests call the table directly.
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  // The entry belongs to the test until Insert takes it; one that is not inserted must be
  // released.
  ProcessEntry* NewEntry(uint64_t pid, uint64_t create_time) {
    ProcessFacts facts;
    facts.process_id = pid;
    facts.create_time = create_time;
    InjectProcess(facts);
    return g_process_table.CreateFromProcessId(pid);
  }
};

TEST_F(ProcessTableTest, SecondInitialisationAndDuplicateInsertAreRefused) {
  // The fixture's Start has already initialised the table.
  EXPECT_EQ(g_process_table.Initialize(false), STATUS_ALREADY_REGISTERED);
  ProcessEntry* first = NewEntry(40, 1);
  // Making a second entry for the same id works, because only Insert looks for duplicates.
  ProcessEntry* again = NewEntry(40, 1);
  ASSERT_EQ(g_process_table.Insert(first), STATUS_SUCCESS);
  EXPECT_EQ(g_process_table.Insert(again), STATUS_DUPLICATE_OBJECTID);
  // The refused entry was not linked, so it is still the test's to release.
  g_process_table.Release(again);
  EXPECT_EQ(g_process_table.Insert(nullptr), STATUS_INVALID_PARAMETER);
  // These are the two ids that ValidId rejects: 0 - 1 wraps to the largest value, and all ones
  // less 1 equals the bound, which is excluded.
  for (uint64_t id : {0ull, ~0ull}) {
    EXPECT_EQ(g_process_table.CreateFromProcessId(id), nullptr);
    EXPECT_EQ(g_process_table.SetFlags(id, 1), STATUS_UNSUCCESSFUL);
  }
}

// A process the driver never saw created enters as a running one, with its
// network entry, once: a known id gives no entry to enter, an entry refused
// or overtaken by another of its id is released. An exec's replacement of
// a fork's copy drops its entries (no exit callback runs).
TEST_F(ProcessTableTest, RunningProcessesEnterOnceAndUnreportedImagesLeaveSilently) {
  ProcessFacts facts;
  facts.process_id = 60;
  facts.create_time = 6;
  facts.image_path = u"\\Device\\HarddiskVolume3\\copy.exe";
  InjectProcess(facts);
  // With `admit` false the entry is read and then released, so the lookup below finds nothing.
  EXPECT_FALSE(EnterRunningProcess(ReadRunningProcess(60), false));
  ProcessTable::Snapshot entry;
  EXPECT_FALSE(g_process_table.Lookup(60, &entry));
  // Both entries are read before either is entered, as two threads meeting the same unknown
  // process would do. The table takes the first, and the second is released by the call that
  // refuses it.
  ProcessEntry* first = ReadRunningProcess(60);
  ProcessEntry* second = ReadRunningProcess(60);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(EnterRunningProcess(first));
  EXPECT_FALSE(EnterRunningProcess(second)) << "the table has the id meanwhile";
  EXPECT_EQ(ReadRunningProcess(60), nullptr) << "a known process";
  // Id 61 falls into the same bucket as 60 (both shifted right by 2 give 15), so only the
  // comparison of the full ids keeps them apart.
  EXPECT_EQ(ReadRunningProcess(61), nullptr) << "a process the system does not have";
  ASSERT_TRUE(g_process_table.Lookup(60, &entry));
  EXPECT_EQ(entry.create_time, 6u);
  bool excluded = true;
  EXPECT_TRUE(g_network_processes.Lookup(60, &excluded, nullptr));
  // Drops only the network entry; the process entry goes with the next call.
  ForgetNetworkImage(60);
  EXPECT_FALSE(g_network_processes.Lookup(60, &excluded, nullptr));
  ForgetUnreportedImage(60);
  EXPECT_FALSE(g_process_table.Lookup(60, &entry));
  ForgetUnreportedImage(60);  // gone already: nothing
  // An id beyond 32 bits never gets a network entry from Insert, so there is nothing to forget.
  ForgetNetworkImage(1ull << 40);
}

// The stream of an image name follows its last component into the table
// path; a name ending in its colon (a Linux file may) has no stream and is
// still entered, so its exec is judged; only an empty name is refused.
TEST_F(ProcessTableTest, ImageNameStreamsAndTrailingColons) {
  struct Case {
    const char16_t* image_name;
    const char16_t* file_name;  // on \Device\HarddiskVolume3
    const char16_t* expected;   // nullptr: refused
  } cases[] = {
      {u"\\??\\C:\\tools\\a.exe", u"\\tools\\a.exe", u"\\Device\\HarddiskVolume3\\tools\\a.exe"},
      {u"\\??\\C:\\tools\\a.exe:alt", u"\\tools\\a.exe",
       u"\\Device\\HarddiskVolume3\\tools\\a.exe:alt"},
      {u"\\??\\Z:\\tmp\\x:", u"\\tmp\\x:", u"\\Device\\HarddiskVolume3\\tmp\\x:"},
      {u"C:", u"\\", u"\\Device\\HarddiskVolume3\\"},
      {u"", u"\\tools\\a.exe", nullptr},
  };
  uint64_t pid = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expected == nullptr ? "(refused)" : "entered"));
    ProcessFacts facts;
    facts.process_id = pid;
    facts.create_time = 5;
    InjectProcess(facts);
    kernelemu::ProcessObject process;
    ASSERT_EQ(kernelemu::PsLookupProcessByProcessId(pid, &process), STATUS_SUCCESS);
    kernelemu::CreateNotice notice;
    notice.image_file_name = c.image_name;
    // The path is built from device and file name only when the file object is present and the
    // device name is not empty. Otherwise the image name would be taken as it stands.
    notice.file_object_present = true;
    notice.file_device_name = u"\\Device\\HarddiskVolume3";
    notice.file_name = c.file_name;
    ProcessEntry* entry = g_process_table.CreateFromNotification(process, pid, notice);
    if (c.expected == nullptr) {
      // No entry was made, so there is nothing to release.
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->image_path, std::u16string(c.expected));
      // The entry was never inserted, so the test still owns it.
      g_process_table.Release(entry);
    }
    pid += 4;
  }
}

TEST_F(ProcessTableTest, FlagsChangeOnlyForTheSameProcessInstance) {
  ASSERT_EQ(g_process_table.Insert(NewEntry(44, 77)), STATUS_SUCCESS);
  // The id matches but the create time does not (78 against 77), so the flags must stay 0.
  EXPECT_EQ(g_process_table.UpdateFlagsChecked(44, 78, 0, 0x100), STATUS_NOT_FOUND)
      << "an id reused by another process";
  EXPECT_EQ(g_process_table.UpdateFlagsChecked(44, 77, 0, 0x300), STATUS_SUCCESS);
  // Clears 0x100 and sets 0x800 in one update: 0x300 becomes 0x200, then 0xA00.
  EXPECT_EQ(g_process_table.UpdateFlagsChecked(44, 77, 0x100, 0x800), STATUS_SUCCESS);
  EXPECT_EQ(g_process_table.TestFlags(44, ~0u), 0xA00u);
}

TEST_F(ProcessTableTest, DuplicateWindowFollowsTheClock) {
  ASSERT_EQ(g_process_table.Insert(NewEntry(48, 1)), STATUS_SUCCESS);
  const uint8_t value[16] = {1, 2, 3};
  // With a window of 0 the call returns before it records anything, so the next call with a real
  // window is still a first sighting.
  EXPECT_FALSE(g_process_table.CheckDuplicate(48, 0, 7, value)) << "window 0: cache off";
  windriver::g_settings.AccessEventDedupeTtl = 1000;
  EXPECT_FALSE(g_process_table.CheckDuplicate(48, 0, 7, value));
  EXPECT_TRUE(g_process_table.CheckDuplicate(48, 0, 7, value));
  EXPECT_FALSE(g_process_table.CheckDuplicate(48, 1, 7, value)) << "kinds are apart";
  // One tick past the window of 1000, so the same value counts as new and its time is set afresh.
  clock_->Advance(1001);
  EXPECT_FALSE(g_process_table.CheckDuplicate(48, 0, 7, value));
  EXPECT_TRUE(g_process_table.CheckDuplicate(48, 0, 7, value)) << "the window restarted";
  // There are only lists 0 and 1, so kind 2 is turned away before it is used as an index.
  EXPECT_FALSE(g_process_table.CheckDuplicate(48, 2, 7, value));
}

TEST_F(ProcessTableTest, ProcessObjectsAreReleasedAMinuteLate) {
  ProcessEntry* entry = NewEntry(52, 1);
  // A weak pointer watches the object without keeping it alive, so it expires as soon as the table
  // drops the last reference.
  std::weak_ptr<const ProcessFacts> object = entry->process;
  ASSERT_EQ(g_process_table.Insert(entry), STATUS_SUCCESS);
  // Remove hands the entry over and Release frees it, but the process object moves to the deferred
  // list and lives on.
  g_process_table.Release(g_process_table.Remove(52));
  EXPECT_FALSE(object.expired());
  clock_->Advance(59000);
  g_process_table.DrainExpiredForTesting();
  EXPECT_FALSE(object.expired());
  // 59000 + 1001 makes 60001 ms, just past the delay of 60000, so this pass takes the object.
  clock_->Advance(1001);
  g_process_table.DrainExpiredForTesting();
  EXPECT_TRUE(object.expired());
}

// Ids 131,072 apart share a bucket: each is found, flagged, counted and
// removed on its own whichever of them leaves first, and the others stay.
TEST_F(ProcessTableTest, IdsOfOneBucketAreFoundAndRemovedEachOnItsOwn) {
  // The bucket is (id >> 2) & 0x7FFF. 60 gives 15, and 60 + 131072 gives 32783, which the mask
  // brings back to 15.
  constexpr uint64_t kApart = 4 * ProcessTable::kBuckets;
  const std::vector<uint64_t> ids = {60, 60 + kApart, 60 + 2 * kApart, 60 + 3 * kApart};
  struct Case {
    const char* name;
    std::vector<size_t> removal;  // indexes into ids
  };
  // Insert links at the head, so the bucket holds ids[3], ids[2], ids[1], ids[0]. The three orders
  // therefore unlink from the tail, from the head and from the middle first.
  const Case cases[] = {{"first in first out", {0, 1, 2, 3}},
                        {"last in first out", {3, 2, 1, 0}},
                        {"middle ones first", {1, 2, 0, 3}}};
  for (const Case& c : cases) {
    // The table may already hold the processes found at the start, so counts are taken relative to
    // this one.
    const size_t base = g_process_table.EntryCount();
    for (size_t i = 0; i < ids.size(); ++i) {
      // Each id has its own create time, so a lookup that returned a neighbour's entry would show.
      ASSERT_EQ(g_process_table.Insert(NewEntry(ids[i], 100 + i)), STATUS_SUCCESS) << c.name;
    }
    ASSERT_EQ(g_process_table.EntryCount(), base + ids.size()) << c.name;
    // Only ids[2] is flagged; the checks below make sure the flag stays with its entry while
    // neighbours are unlinked.
    ASSERT_EQ(g_process_table.SetFlags(ids[2], kProcessProtected), STATUS_SUCCESS) << c.name;
    std::vector<bool> present(ids.size(), true);
    for (const size_t gone : c.removal) {
      ProcessEntry* entry = g_process_table.Remove(ids[gone]);
      ASSERT_NE(entry, nullptr) << c.name << " " << ids[gone];
      EXPECT_EQ(entry->process_id, ids[gone]) << c.name;
      EXPECT_EQ(entry->create_time, 100 + gone) << c.name;
      g_process_table.Release(entry);
      EXPECT_EQ(g_process_table.Remove(ids[gone]), nullptr) << c.name << " removed twice";
      present[gone] = false;
      for (size_t i = 0; i < ids.size(); ++i) {
        ProcessTable::Snapshot snapshot;
        ASSERT_EQ(g_process_table.Lookup(ids[i], &snapshot), present[i]) << c.name << " " << ids[i];
        // TestFlags gives 0 for an absent id as well, so flags are compared only for entries still
        // in the table.
        if (!present[i]) continue;
        EXPECT_EQ(snapshot.create_time, 100 + i) << c.name;
        EXPECT_EQ(g_process_table.TestFlags(ids[i], kProcessProtected),
                  i == 2 ? kProcessProtected : 0u)
            << c.name << " " << ids[i];
      }
      EXPECT_EQ(g_process_table.EntryCount(),
                base + static_cast<size_t>(std::count(present.begin(), present.end(), true)))
          << c.name;
    }
  }
}

// The length is passed explicitly and leaves out the terminator. The inputs cover no data, a tail
// shorter than one 16-byte block (5 bytes), and two full blocks with a tail (43 = 32 + 11).
TEST(LongPathCacheHash, MatchesTheReferenceVectors) {
  EXPECT_EQ(windriver::MurmurHash3Low64("", 0), 0u);
  EXPECT_EQ(windriver::MurmurHash3Low64("hello", 5), 0xcbd8a7b341bd9b02ull);
  EXPECT_EQ(windriver::MurmurHash3Low64("The quick brown fox jumps over the lazy dog", 43),
            0xe34bbc7bbc071b6cull);
}

}  // namespace
