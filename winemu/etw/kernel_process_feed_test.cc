// The live Kernel-Process source: connector datagrams become process
// starts, image loads and stops laid out as the provider's schemas say (the
// records decoded through the schema information), for forks that exec
// (also late, after the settling time),
// forks that run their parent's program, processes older than the feed and
// threads (none); and, as root, a real child seen start, load its images
// and stop on a trace session.
#include "winemu/etw/kernel_process_feed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "winemu/etw/kernel_process_provider.h"
#include "winemu/etw/tdh.h"

// The live tests hand this to posix_spawn, so their child runs with the test's own environment.
extern char** environ;

namespace winemu {
namespace {

// One connector message in its own netlink message.
void AppendEvent(std::string& datagram, const proc_event& event) {
  // NLMSG_LENGTH counts the header and the payload without the padding at the end, and that is
  // what nlmsg_len must hold. The buffer itself is rounded up with NLMSG_ALIGN, so that a message
  // appended after this one starts on the 4-byte boundary a netlink reader steps to.
  const size_t size = NLMSG_LENGTH(sizeof(cn_msg) + sizeof event);
  std::string message(NLMSG_ALIGN(size), '\0');
  auto* header = reinterpret_cast<nlmsghdr*>(&message[0]);
  header->nlmsg_len = static_cast<uint32_t>(size);
  header->nlmsg_type = NLMSG_DONE;
  auto* body = static_cast<cn_msg*>(NLMSG_DATA(header));
  body->id.idx = CN_IDX_PROC;
  body->id.val = CN_VAL_PROC;
  body->len = sizeof event;
  // Copied as bytes because the event does not land aligned: 16 bytes of nlmsghdr and 20 of cn_msg
  // put it at offset 36, while proc_event holds 8-byte fields.
  std::memcpy(body->data, &event, sizeof event);
  datagram += message;
}

// The parent id fills both the pid and the tgid, so the fork comes from the parent's main thread.
// A child whose pid and tgid are equal is a new process; Fork(100, 201, 100) is a new thread 201
// inside process 100.
proc_event Fork(uint32_t parent, uint32_t child_pid, uint32_t child_tgid) {
  proc_event e{};
  e.what = proc_event::PROC_EVENT_FORK;
  e.event_data.fork.parent_pid = static_cast<int>(parent);
  e.event_data.fork.parent_tgid = static_cast<int>(parent);
  e.event_data.fork.child_pid = static_cast<int>(child_pid);
  e.event_data.fork.child_tgid = static_cast<int>(child_tgid);
  return e;
}

proc_event Exec(uint32_t pid) {
  proc_event e{};
  e.what = proc_event::PROC_EVENT_EXEC;
  e.event_data.exec.process_pid = static_cast<int>(pid);
  e.event_data.exec.process_tgid = static_cast<int>(pid);
  return e;
}

// `status` is in the form wait() gives, not a plain exit code: 3 << 8 stands for exit(3), and a
// bare 9 for death by signal 9. A pid that differs from the tgid is the end of one thread only.
proc_event Exit(uint32_t pid, uint32_t tgid, uint32_t status) {
  proc_event e{};
  e.what = proc_event::PROC_EVENT_EXIT;
  e.event_data.exit.process_pid = static_cast<int>(pid);
  e.event_data.exit.process_tgid = static_cast<int>(tgid);
  e.event_data.exit.exit_code = status;
  return e;
}

using Value = std::variant<uint64_t, std::u16string, std::string>;

// A record decoded by its schema: every top-level property by name, and
// whether the payload held exactly them.
struct Decoded {
  uint16_t id = 0;
  // This and the two fields below come from the record around the payload, so a test can hold them
  // against the properties of the same meaning inside it.
  uint32_t headerPid = 0;
  uint64_t startKey = 0;
  uint64_t keyword = 0;
  std::map<std::u16string, Value> values;
  // Stays false on every early return of Decode, so a payload cut short is told from a complete
  // one even when some values were read.
  bool exact = false;
};

// Walks the payload with the property list TDH returns for the record's descriptor, so the
// tracker's bytes are checked against the registered schema and not against a second layout kept
// in the test. Properties lie back to back in schema order, and one wrong size shifts all that
// follow. It serves the fake host's records and, through Record, those of a real session.
Decoded Decode(const EtwEmitRecord& emitted) {
  Decoded out;
  out.id = emitted.descriptor.Id;
  out.headerPid = emitted.processId;
  out.startKey = emitted.processStartKey;
  out.keyword = emitted.descriptor.Keyword;
  EVENT_RECORD record{};
  record.EventHeader.ProviderId = kKernelProcessProvider;
  record.EventHeader.EventDescriptor = emitted.descriptor;
  // Marks a 64-bit writer, in line with the pointer properties, which are registered as 8 bytes
  // long.
  record.EventHeader.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
  record.UserData = const_cast<char*>(emitted.userData.data());
  record.UserDataLength = static_cast<uint16_t>(emitted.userData.size());
  uint32_t size = 0;
  // The first call passes no buffer and only learns the size needed; the error is the expected
  // answer. The second call fills the buffer.
  EXPECT_EQ(TdhGetEventInformation(&record, 0, nullptr, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  // Words of 8 bytes keep the block aligned for TRACE_EVENT_INFO. The division rounds down, so one
  // word is added: a size of 20 gives 3 words, or 24 bytes.
  std::vector<uint64_t> storage(size / 8 + 1);
  auto* info = reinterpret_cast<TRACE_EVENT_INFO*>(storage.data());
  EXPECT_EQ(TdhGetEventInformation(&record, 0, nullptr, info, &size), 0u);
  const auto* base = reinterpret_cast<const uint8_t*>(info);
  const std::string& data = emitted.userData;
  size_t at = 0;
  for (uint32_t i = 0; i < info->TopLevelPropertyCount; ++i) {
    const EVENT_PROPERTY_INFO& p = info->EventPropertyInfoArray[i];
    // Name offsets count from the start of the information block, not from the property entry.
    const std::u16string name(reinterpret_cast<const char16_t*>(base + p.NameOffset));
    const uint16_t type = p.nonStructType.InType;
    if (type == TDH_INTYPE_UNICODESTRING) {
      std::u16string text;
      // Takes UTF-16 units up to the terminating zero, which is consumed but not stored, leaving
      // `at` on the next property. The units go through memcpy because the payload is a byte
      // string with no promise of alignment.
      while (at + 2 <= data.size()) {
        char16_t c;
        std::memcpy(&c, &data[at], 2);
        at += 2;
        if (c == 0) break;
        text += c;
      }
      out.values[name] = text;
    } else if (type == TDH_INTYPE_ANSISTRING) {
      const size_t end = data.find('\0', at);
      // Without a terminator the place of the next property is unknown, so decoding ends here with
      // `exact` still false.
      if (end == std::string::npos) return out;
      out.values[name] = data.substr(at, end - at);
      at = end + 1;
    } else {
      const size_t length = p.length;
      // A value that runs past the payload, or is wider than the 8 bytes of `number`, ends the
      // decoding before the copy below could overrun either side.
      if (at + length > data.size() || length > 8) return out;
      uint64_t number = 0;
      // Shorter integers fill the low bytes on a little-endian machine and the rest stays zero, so
      // a 4-byte 200 compares equal to a 64-bit 200.
      std::memcpy(&number, &data[at], length);
      at += length;
      out.values[name] = number;
    }
  }
  // Bytes left over after the last property mean the writer and the schema disagree, even though
  // every property could be read.
  out.exact = at == data.size();
  return out;
}

// A property that is missing or not a number gives all ones, a value no test expects, so the
// comparison fails with a message instead of an exception ending the test.
uint64_t Number(const Decoded& d, const char16_t* name) {
  const auto it = d.values.find(name);
  return it != d.values.end() && std::holds_alternative<uint64_t>(it->second)
             ? std::get<uint64_t>(it->second)
             : ~0ull;
}

// The same idea as Number: "?" is no path a test expects, so a missing property shows up as a
// plain mismatch.
std::u16string Text(const Decoded& d, const char16_t* name) {
  const auto it = d.values.find(name);
  return it != d.values.end() && std::holds_alternative<std::u16string>(it->second)
             ? std::get<std::u16string>(it->second)
             : u"?";
}

// A host of fake processes.
struct FakeHost final : KernelProcessHost {
  // The tests edit these two maps between datagrams to play the changes of a running system. What
  // the tracker reports depends on what they hold when it asks, so they must be changed before the
  // datagram or tick that is to see them.
  std::map<uint32_t, KernelProcessFacts> facts;
  std::map<uint32_t, std::vector<LiveImage>> images;
  std::vector<Decoded> seen;
  std::set<uint32_t> execing;  // children on their way to an exec
  bool factsReadable = true;   // false: as on notices, where none can be read

  bool Facts(uint32_t pid, KernelProcessFacts* out) override {
    if (!factsReadable) return false;
    const auto it = facts.find(pid);
    if (it == facts.end()) return false;
    *out = it->second;
    return true;
  }
  // A pid without an entry has no readable images, which is why some starts in these tests are not
  // followed by an image load.
  bool Images(uint32_t pid, std::vector<LiveImage>* out) override {
    const auto it = images.find(pid);
    if (it == images.end()) return false;
    *out = it->second;
    return true;
  }
  // A fixed clock, so that the ExitTime of a stop seen through the connector can be compared
  // exactly.
  uint64_t FileTime() override { return 133000000000000000ull; }
  bool AwaitsExec(uint32_t pid, uint32_t) override { return execing.count(pid) != 0; }
  // Decoded on arrival, so every test compares named values and not raw bytes.
  void Emit(const EtwEmitRecord& record) override { seen.push_back(Decode(record)); }

  // The tracker works on this very host and sees later changes to its maps, so the host has to
  // outlive it; each test declares the host first.
  KernelProcessTracker Tracker() { return KernelProcessTracker(*this); }
  // The creation time is a fixed base plus the key, which makes it different for each process and
  // easy to work out again in an expectation. The low digits of the keys used here are the pid:
  // 0x6400000C8 ends in 0xC8, which is 200.
  void Add(uint32_t pid, uint32_t parent, uint64_t key, std::u16string image) {
    KernelProcessFacts f;
    f.startKey = key;
    f.createTime = 132000000000000000ull + key;
    f.parentPid = parent;
    f.sessionId = 1;
    f.imagePath = std::move(image);
    facts[pid] = f;
  }
};

std::vector<uint16_t> Ids(const std::vector<Decoded>& seen) {
  std::vector<uint16_t> ids;
  for (const Decoded& d : seen) ids.push_back(d.id);
  return ids;
}

// Follows one child through its whole life with a clock the test supplies: fork at 1000, exec at
// 1010, the second image reading at 1110 and the exit at 2000. Each stage builds on the state the
// tracker kept from the one before.
TEST(KernelProcessTracker, AForkThatExecsStartsLoadsItsImagesAndStopsInTheProviderLayouts) {
  EnsureKernelProcessSchemas();
  FakeHost host;
  host.Add(100, 1, 0x5000064, u"Z:\\usr\\bin\\bash");
  // Right after the fork the child still shows its parent's program, as a real one does. Reporting
  // it now would name bash instead of cat.
  host.Add(200, 100, 0x6400000C8, u"Z:\\usr\\bin\\bash");
  KernelProcessTracker tracker = host.Tracker();
  std::string datagram;
  AppendEvent(datagram, Fork(100, 200, 200));
  AppendEvent(datagram, Fork(100, 201, 100));  // a thread of the parent
  tracker.Datagram(datagram.data(), datagram.size(), 1000);
  EXPECT_TRUE(host.seen.empty()) << "nothing before it runs its program";

  // Changed before the exec message is delivered, since the start has to carry the path the
  // process has after its exec.
  host.facts[200].imagePath = u"Z:\\usr\\bin\\cat";
  host.images[200] = {{0x555500000000, 0x8000, u"Z:\\usr\\bin\\cat"},
                      {0x7F0000000000, 0x30000, u"Z:\\usr\\lib\\ld-linux-x86-64.so.2"}};
  datagram.clear();
  AppendEvent(datagram, Exec(200));
  tracker.Datagram(datagram.data(), datagram.size(), 1010);
  // Ids: 1 is a process start, 5 an image load and 2 a stop. The start must come before the
  // images, so that a consumer knows the process they belong to.
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 5, 5}));

  const Decoded& start = host.seen[0];
  EXPECT_TRUE(start.exact);
  // Fifteen properties are the version 3 layout; version 0 has ten.
  EXPECT_EQ(start.values.size(), 15u) << "version 3";
  EXPECT_EQ(Number(start, u"ProcessID"), 200u);
  EXPECT_EQ(Number(start, u"ProcessSequenceNumber"), 0x6400000C8u);
  EXPECT_EQ(Number(start, u"CreateTime"), 132000000000000000ull + 0x6400000C8u);
  EXPECT_EQ(Number(start, u"ParentProcessID"), 100u);
  EXPECT_EQ(Number(start, u"ParentProcessSequenceNumber"), 0x5000064u);
  EXPECT_EQ(Number(start, u"SessionID"), 1u);
  EXPECT_EQ(Text(start, u"ImageName"), u"Z:\\usr\\bin\\cat");
  EXPECT_EQ(start.headerPid, 100u) << "written by the parent";
  EXPECT_EQ(start.startKey, 0x6400000C8u) << "with the new process's own key";
  // Starts and stops carry 0x10 and image loads 0x40. The live tests enable the provider with
  // 0x50, which is both.
  EXPECT_EQ(start.keyword, 0x10u);

  const Decoded& image = host.seen[1];
  EXPECT_TRUE(image.exact);
  EXPECT_EQ(Number(image, u"ImageBase"), 0x555500000000u);
  EXPECT_EQ(Number(image, u"ImageSize"), 0x8000u);
  EXPECT_EQ(Number(image, u"ProcessID"), 200u);
  // The base found in the process is given as the default base as well.
  EXPECT_EQ(Number(image, u"DefaultBase"), 0x555500000000u);
  EXPECT_EQ(Text(image, u"ImageName"), u"Z:\\usr\\bin\\cat");
  EXPECT_EQ(image.headerPid, 200u);
  EXPECT_EQ(image.startKey, 0x6400000C8u);
  EXPECT_EQ(image.keyword, 0x40u);

  // The loader maps the libraries after the exec: the second reading
  // reports only what is new.
  host.images[200].push_back({0x7F0000100000, 0x200000, u"Z:\\usr\\lib\\libc.so.6"});
  // The wait runs from the exec at 1010, not from the fork at 1000.
  EXPECT_EQ(tracker.NextDue(), 1010 + KernelProcessTracker::kSettleMs);
  // Too early: the second reading is not due yet, so the new library stays unreported.
  tracker.Tick(1050);
  EXPECT_EQ(host.seen.size(), 3u);
  // The reading is due at last. The host lists three images, but two went out with the start, so
  // one record is added.
  tracker.Tick(1110);
  ASSERT_EQ(host.seen.size(), 4u);
  EXPECT_EQ(Text(host.seen[3], u"ImageName"), u"Z:\\usr\\lib\\libc.so.6");
  // UINT64_MAX says nothing is waiting: the images are read once more after an exec, not over and
  // over.
  EXPECT_EQ(tracker.NextDue(), UINT64_MAX);

  datagram.clear();
  // The status is 3 << 8, or 768, and the stop must report the 3 from its second byte.
  AppendEvent(datagram, Exit(200, 200, 3 << 8));  // exit(3)
  tracker.Datagram(datagram.data(), datagram.size(), 2000);
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 5, 5, 5, 2}));
  const Decoded& stop = host.seen[4];
  EXPECT_TRUE(stop.exact);
  EXPECT_EQ(Number(stop, u"ProcessID"), 200u);
  EXPECT_EQ(Number(stop, u"CreateTime"), 132000000000000000ull + 0x6400000C8u);
  EXPECT_EQ(Number(stop, u"ExitTime"), 133000000000000000ull);
  EXPECT_EQ(Number(stop, u"ExitCode"), 3u);
  // The stop holds only the last part of the path, in an ANSI string, where the start holds the
  // full path in UTF-16.
  EXPECT_EQ(std::get<std::string>(stop.values.at(u"ImageName")), "cat");
  EXPECT_EQ(stop.headerPid, 200u);
  EXPECT_EQ(stop.startKey, 0x6400000C8u);
  EXPECT_EQ(stop.keyword, 0x10u);
}

// Runs the cases where the exec of a followed child is missing on one tracker. The expected id
// list grows from step to step, so a record too many in an early step also breaks the later
// checks.
TEST(KernelProcessTracker, ForksWithoutExecOlderProcessesAndThreadsAreReportedAsTheyCan) {
  EnsureKernelProcessSchemas();
  FakeHost host;
  host.Add(100, 1, 0x5000064, u"Z:\\usr\\sbin\\server");
  host.Add(300, 100, 0x700000012C, u"Z:\\usr\\sbin\\server");
  host.Add(301, 100, 0x700000012D, u"Z:\\usr\\sbin\\server");
  host.Add(50, 1, 0x1000032, u"Z:\\usr\\bin\\old");
  host.images[300] = {{0x400000, 0x1000, u"Z:\\usr\\sbin\\server"}};
  KernelProcessTracker tracker = host.Tracker();
  std::string datagram;
  AppendEvent(datagram, Fork(100, 300, 300));
  AppendEvent(datagram, Fork(100, 301, 301));
  // 302 was never added to the host, so its facts cannot be read. It yields neither a start nor a
  // stop, even when its exit arrives.
  AppendEvent(datagram, Fork(100, 302, 302));  // gone before it was read
  tracker.Datagram(datagram.data(), datagram.size(), 0);

  // 301 ends at once (killed by signal 9): its start, then its stop.
  datagram.clear();
  AppendEvent(datagram, Exit(301, 301, 9));
  AppendEvent(datagram, Exit(302, 302, 0));
  // Pid and tgid differ, 300 against 1300, so this is no process exit. If it were taken for one,
  // 300 would be stopped here and its start below would not come.
  AppendEvent(datagram, Exit(300, 300 + 1000, 0));  // a thread of another process
  tracker.Datagram(datagram.data(), datagram.size(), 10);
  // The exit of 301 comes before it has settled, so the start held back is sent first; a stop
  // without its start would leave a consumer with an unknown process. It has no images in the
  // host, hence no 5.
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(Number(host.seen[0], u"ProcessID"), 301u);
  // Death by a signal is reported the way a shell does, as 128 plus the signal: 137 here.
  EXPECT_EQ(Number(host.seen[1], u"ExitCode"), 128u + 9);

  // 300 keeps running its parent's program: started when it settles.
  tracker.Tick(KernelProcessTracker::kSettleMs);
  // The fork was at time 0, so the tick falls exactly on the due time, and that already counts.
  // The start and the one image of 300 go out together.
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 2, 1, 5}));
  EXPECT_EQ(Number(host.seen[2], u"ProcessID"), 300u);
  EXPECT_EQ(Text(host.seen[2], u"ImageName"), u"Z:\\usr\\sbin\\server");

  // A process older than the feed: the images of its new program and its
  // stop, no start.
  host.images[50] = {{0x500000, 0x2000, u"Z:\\usr\\bin\\new"}};
  host.facts[50].imagePath = u"Z:\\usr\\bin\\new";
  datagram.clear();
  // Both messages share one datagram and must be handled in order, the images of the exec before
  // the stop.
  AppendEvent(datagram, Exec(50));
  AppendEvent(datagram, Exit(50, 50, 0));
  tracker.Datagram(datagram.data(), datagram.size(), 200);
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 2, 1, 5, 5, 2}));
  // No fork was seen for 50, so its key comes from the host's facts.
  EXPECT_EQ(host.seen[4].startKey, 0x1000032u);
  EXPECT_EQ(std::get<std::string>(host.seen[5].values.at(u"ImageName")), "new");

  // Lost exits: the processes that are gone, or whose pid was taken
  // again, are no longer followed.
  host.Add(310, 100, 0x7100000136, u"Z:\\usr\\sbin\\server");
  host.Add(311, 100, 0x7100000137, u"Z:\\usr\\sbin\\server");
  datagram.clear();
  AppendEvent(datagram, Fork(100, 310, 310));
  AppendEvent(datagram, Fork(100, 311, 311));
  tracker.Datagram(datagram.data(), datagram.size(), 250);
  // These are 300, 310 and 311. Processes 301 and 50 have exited, and 302 was never readable.
  EXPECT_EQ(tracker.followed(), 3u);
  host.facts.erase(300);
  // The same pid under another key is another process: 0x7100000136 has become 0x7200000136. The
  // key, not the pid, says which process is meant.
  host.facts[310].startKey = 0x7200000136;
  tracker.Overflowed();
  // Only 311 is left, being still present with its old key. The event count at the end of the test
  // shows that the two dropped processes got no stop.
  EXPECT_EQ(tracker.followed(), 1u);

  // Damaged messages are passed over.
  datagram.assign(7, '\x01');
  tracker.Datagram(datagram.data(), datagram.size(), 300);
  std::string foreign;
  AppendEvent(foreign, Fork(100, 400, 400));
  // A whole and well-formed message whose connector id is not the process connector's.
  reinterpret_cast<cn_msg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(&foreign[0])))->id.idx = 5;
  tracker.Datagram(foreign.data(), foreign.size(), 300);
  EXPECT_EQ(host.seen.size(), 6u);
}

// A child whose exec comes late (a busy host): while it is on its way to
// the exec its start waits, and then names the program it execs; one that
// never gets there is started with its parent's program in the end.
TEST(KernelProcessTracker, AChildOnItsWayToAnExecIsStartedWithTheProgramItExecs) {
  EnsureKernelProcessSchemas();
  FakeHost host;
  host.Add(100, 1, 0x5000064, u"Z:\\usr\\bin\\bash");
  host.Add(200, 100, 0x6400000C8, u"Z:\\usr\\bin\\bash");
  host.Add(201, 100, 0x6400000C9, u"Z:\\usr\\bin\\bash");
  // Both children look as if they were about to exec, which puts off their starts beyond the
  // settling time.
  host.execing = {200, 201};
  KernelProcessTracker tracker = host.Tracker();
  std::string datagram;
  AppendEvent(datagram, Fork(100, 200, 200));
  AppendEvent(datagram, Fork(100, 201, 201));
  tracker.Datagram(datagram.data(), datagram.size(), 1000);
  // Ticks at every due time up to 1500. Each one finds the children still on their way and must
  // put the starts off again without sending anything.
  for (uint64_t now = 1000 + KernelProcessTracker::kSettleMs; now < 1500;
       now += KernelProcessTracker::kSettleMs) {
    tracker.Tick(now);
  }
  EXPECT_TRUE(host.seen.empty()) << "started before its exec";
  // While it waits, the tracker asks to be called again within one settling time, and does not
  // sleep through to the end of the long wait.
  EXPECT_LE(tracker.NextDue(), 1500 + KernelProcessTracker::kSettleMs);

  host.facts[200].imagePath = u"Z:\\usr\\bin\\cat";
  host.execing.erase(200);
  datagram.clear();
  AppendEvent(datagram, Exec(200));
  tracker.Datagram(datagram.data(), datagram.size(), 1550);
  // One start and no image load, since this host lists no images. 201 is not affected by the exec
  // of its sibling.
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1}));
  EXPECT_EQ(Number(host.seen[0], u"ProcessID"), 200u);
  EXPECT_EQ(Text(host.seen[0], u"ImageName"), u"Z:\\usr\\bin\\cat");

  // 201 keeps looking as if it would exec, and never does.
  tracker.Tick(1000 + KernelProcessTracker::kExecWaitMs);
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 1}));
  EXPECT_EQ(Number(host.seen[1], u"ProcessID"), 201u);
  EXPECT_EQ(Text(host.seen[1], u"ImageName"), u"Z:\\usr\\bin\\bash");
}

// The live feed on a real session.
// The form that follows the program's own process road: the notices'
// facts are used as given (the tracker has no way to read any), only
// images are read.
TEST(KernelProcessTracker, NoticesStartAndStopProcessesWithTheirOwnFactsAndReadOnlyImages) {
  EnsureKernelProcessSchemas();
  FakeHost host;
  host.images[200] = {{0x555500000000, 0x8000, u"Z:\\usr\\bin\\cat"}};
  // From here on Facts fails for every pid, so whatever appears in the records must come from the
  // notices or from what the tracker remembers of them.
  host.factsReadable = false;
  KernelProcessTracker tracker = host.Tracker();
  // Builds a notice with facts that can be worked out from the key. A key of 0 also gives a
  // creation time of 0, which stands for a notice that knows neither.
  auto notice = [](bool start, uint32_t pid, uint32_t parent, uint64_t key, std::u16string image) {
    KernelProcessNotice n;
    n.start = start;
    n.pid = pid;
    n.facts.startKey = key;
    n.facts.createTime = key == 0 ? 0 : 132000000000000000ull + key;
    n.facts.parentPid = parent;
    n.facts.sessionId = 2;
    n.facts.elevated = true;
    n.facts.imagePath = std::move(image);
    return n;
  };
  tracker.Notice(notice(true, 100, 1, 0x5000064, u"Z:\\usr\\bin\\bash"), 1000);
  tracker.Notice(notice(true, 200, 100, 0x6400000C8, u"Z:\\usr\\bin\\cat"), 1000);
  tracker.Notice(notice(true, 300, 77, 0x70000012C, u"Z:\\usr\\bin\\env"), 1000);
  // A notice already names the final program, so the starts go out at once with no settling. Only
  // 200 has images in the host, hence the single 5 right after its start.
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 1, 5, 1}));
  const Decoded& start = host.seen[1];
  EXPECT_TRUE(start.exact);
  EXPECT_EQ(Number(start, u"ProcessID"), 200u);
  EXPECT_EQ(Number(start, u"ProcessSequenceNumber"), 0x6400000C8u);
  EXPECT_EQ(Number(start, u"CreateTime"), 132000000000000000ull + 0x6400000C8u);
  EXPECT_EQ(Number(start, u"ParentProcessID"), 100u);
  // Facts cannot be read, so the parent's key is the one remembered from the notice for 100. Had
  // that notice come after the child's, there would be no key to find.
  EXPECT_EQ(Number(start, u"ParentProcessSequenceNumber"), 0x5000064u) << "a parent followed";
  EXPECT_EQ(Number(start, u"SessionID"), 2u);
  EXPECT_EQ(Number(start, u"ProcessTokenIsElevated"), 1u);
  EXPECT_EQ(Text(start, u"ImageName"), u"Z:\\usr\\bin\\cat");
  EXPECT_EQ(start.headerPid, 100u);
  EXPECT_EQ(start.startKey, 0x6400000C8u);
  EXPECT_EQ(host.seen[2].startKey, 0x6400000C8u);
  EXPECT_EQ(Number(host.seen[3], u"ParentProcessSequenceNumber"), 0u) << "a parent never seen";

  // The loader's libraries, 100 ms on: only what is new.
  host.images[200].push_back({0x7F0000100000, 0x200000, u"Z:\\usr\\lib\\libc.so.6"});
  // Images are still read a second time after a start by notice, on the same delay as after an
  // exec.
  EXPECT_EQ(tracker.NextDue(), 1000 + KernelProcessTracker::kSettleMs);
  tracker.Tick(1100);
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 1, 5, 1, 5}));
  EXPECT_EQ(Text(host.seen[4], u"ImageName"), u"Z:\\usr\\lib\\libc.so.6");
  EXPECT_EQ(tracker.NextDue(), UINT64_MAX);

  // A stop as the road gives it: the exit code as it is (no wait status),
  // the creation and image of the start followed.
  host.seen.clear();
  KernelProcessNotice stop = notice(false, 200, 0, 0x6400000C8, u"");
  // Cleared because the helper derives a time from the key. The CreateTime and the name "cat"
  // expected below can then only come from the start that was followed.
  stop.facts.createTime = 0;
  stop.exitTime = 133000000000000000ull;
  // Taken as it is: read as a wait status, 3 would mean death by signal 3 and be reported as 131.
  stop.exitCode = 3;
  tracker.Notice(stop, 2000);
  // Stops of processes never seen: named by their key, or not at all.
  tracker.Notice(notice(false, 400, 0, 0x9000001, u"Z:\\usr\\bin\\old"), 2000);
  // Without a key, and with a pid that is not followed, nothing tells which process ended, so no
  // record is sent.
  tracker.Notice(notice(false, 500, 0, 0, u""), 2000);
  // One stop for 200 and one for 400. The latter was never followed but brings its own key and
  // path, and that is enough.
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{2, 2}));
  const Decoded& ended = host.seen[0];
  EXPECT_TRUE(ended.exact);
  EXPECT_EQ(Number(ended, u"ProcessID"), 200u);
  EXPECT_EQ(Number(ended, u"CreateTime"), 132000000000000000ull + 0x6400000C8u);
  EXPECT_EQ(Number(ended, u"ExitTime"), 133000000000000000ull);
  EXPECT_EQ(Number(ended, u"ExitCode"), 3u);
  EXPECT_EQ(std::get<std::string>(ended.values.at(u"ImageName")), "cat");
  EXPECT_EQ(ended.headerPid, 200u);
  EXPECT_EQ(ended.startKey, 0x6400000C8u);
  EXPECT_EQ(Number(host.seen[1], u"ProcessID"), 400u);
  EXPECT_EQ(std::get<std::string>(host.seen[1].values.at(u"ImageName")), "old");
  EXPECT_EQ(tracker.followed(), 2u) << "100 and 300 run on";

  // A stop without a key is that of the pid followed when the creation
  // time agrees (or is not given), and no process at all when it does not.
  host.seen.clear();
  KernelProcessNotice keyless = notice(false, 100, 0, 0, u"");
  // The process followed as 100 was created at the base plus 0x5000064, so a time of the base plus
  // 1 belongs to some other holder of that pid. It must neither send a stop nor end the following
  // of 100.
  keyless.facts.createTime = 132000000000000000ull + 1;
  tracker.Notice(keyless, 2500);
  EXPECT_TRUE(host.seen.empty());
  keyless.facts.createTime = 132000000000000000ull + 0x5000064;
  tracker.Notice(keyless, 2500);
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{2}));
  EXPECT_EQ(host.seen[0].startKey, 0x5000064u);
  EXPECT_EQ(std::get<std::string>(host.seen[0].values.at(u"ImageName")), "bash");
  EXPECT_EQ(tracker.followed(), 1u);

  // An exec without a fork reported as a stop and a new start of the pid.
  tracker.Notice(notice(true, 300, 77, 0x70000012F, u"Z:\\usr\\bin\\sh"), 3000);
  // The new start takes the place of the old entry for 300 and does not add a second one, so the
  // count stays at 1.
  EXPECT_EQ(tracker.followed(), 1u);
  host.seen.clear();
  tracker.Notice(notice(false, 300, 0, 0x70000012F, u""), 3000);
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{2}));
  // The name is that of the second start, which shows that the entry was replaced and not merely
  // kept.
  EXPECT_EQ(std::get<std::string>(host.seen[0].values.at(u"ImageName")), "sh");
  EXPECT_EQ(tracker.followed(), 0u);
}

// Shared between the test thread and the thread running ProcessTrace: Record appends to g_seen and
// WaitFor searches it, both under g_lock, and g_changed wakes the waiter.
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Decoded> g_seen;

// Runs on the reader thread. It rebuilds an EtwEmitRecord from the delivered record, so that
// Decode can serve both sources, and copies everything, as the record's memory belongs to the
// session only for the length of the callback.
void Record(EVENT_RECORD* record) {
  EtwEmitRecord copy;
  copy.descriptor = record->EventHeader.EventDescriptor;
  copy.processId = record->EventHeader.ProcessId;
  for (uint16_t i = 0; i < record->ExtendedDataCount; ++i) {
    const auto& item = record->ExtendedData[i];
    // The key is no header field. It arrives as an extended item, because the tests enable the
    // provider with EVENT_ENABLE_PROPERTY_PROCESS_START_KEY.
    if (item.ExtType == EVENT_HEADER_EXT_TYPE_PROCESS_START_KEY) {
      std::memcpy(&copy.processStartKey, reinterpret_cast<const void*>(item.DataPtr), 8);
    }
  }
  // Copied by length, as the payload is full of zero bytes.
  copy.userData.assign(static_cast<const char*>(record->UserData), record->UserDataLength);
  // Decoded before the lock is taken, so a waiting test is held up only for the append.
  Decoded decoded = Decode(copy);
  std::lock_guard<std::mutex> hold(g_lock);
  g_seen.push_back(std::move(decoded));
  g_changed.notify_all();
}

// Waits for an event of `id` about `pid`.
bool WaitFor(uint16_t id, uint32_t pid, Decoded* out) {
  std::unique_lock<std::mutex> hold(g_lock);
  // The search covers all records kept so far, so an event that came before the call is found as
  // well. The wait gives up after 60 seconds and returns false, leaving `out` untouched.
  return g_changed.wait_for(hold, std::chrono::seconds(60), [&] {
    for (const Decoded& d : g_seen) {
      // The live feed reports every process on the machine, so the pid has to match too. The first
      // match wins; for image loads that is the first image seen.
      if (d.id == id && Number(d, u"ProcessID") == pid) {
        *out = d;
        return true;
      }
    }
    return false;
  });
}

TEST(KernelProcessFeed, ARealChildIsSeenStartingLoadingItsImagesAndStopping) {
  if (!KernelProcessFeedAllowed()) GTEST_SKIP() << "the live process feed needs root";
  EtwResetForTesting();
  // The session name is stored right behind the properties: BufferSize covers both parts and
  // LoggerNameOffset points at the second. Forty units are ample for the prefix and a pid.
  struct {
    EVENT_TRACE_PROPERTIES header{};
    char16_t name[40] = {};
  } props;
  props.header.Wnode.BufferSize = sizeof props;
  props.header.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  props.header.LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  // The pid in the name keeps test runs on the same machine from colliding over one session.
  const std::string text = "tk-kproc-" + std::to_string(getpid());
  std::u16string name(text.begin(), text.end());
  TRACEHANDLE session = 0;
  ASSERT_EQ(StartTraceW(&session, name.c_str(), &props.header), 0u);
  EVENT_TRACE_LOGFILEW log{};
  log.LoggerName = name.data();
  log.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD | PROCESS_TRACE_MODE_REAL_TIME;
  log.EventRecordCallback = Record;
  TRACEHANDLE consumer = OpenTraceW(&log);
  ASSERT_NE(consumer, INVALID_PROCESSTRACE_HANDLE);
  // ProcessTrace blocks until the session ends, so it needs a thread of its own. That thread can
  // be joined only after the session was stopped.
  std::thread reader([&] { (void)ProcessTrace(&consumer, 1, nullptr, nullptr); });
  // Enables at level 4 with both keywords, 0x10 for starts and stops and 0x40 for images. The
  // consumer is already open, so the child's events find a reader.
  ASSERT_EQ(EnableTraceEx(&kKernelProcessProvider, nullptr, session, 1, 4, 0x50, 0,
                          EVENT_ENABLE_PROPERTY_PROCESS_START_KEY, nullptr),
            0u);
  if (!KernelProcessFeedRunning()) {
    (void)ControlTraceW(0, name.c_str(), &props.header, EVENT_TRACE_CONTROL_STOP);
    // Comes after the stop above; the other way round, the join would wait for a ProcessTrace that
    // never returns.
    reader.join();
    (void)CloseTrace(consumer);
    GTEST_SKIP() << "the process connector is not available";
  }

  // A child that waits on its input until the test has seen its images.
  int input[2];
  // With O_CLOEXEC the child does not inherit the write end. If it did, cat would hold its own
  // input open and never see the end of it.
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 does not carry the close-on-exec flag, so it alone survives the
  // exec.
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  char program[] = "/bin/cat";
  char* argv[] = {program, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);

  Decoded start, image, stop;
  EXPECT_TRUE(WaitFor(1, static_cast<uint32_t>(child), &start));
  EXPECT_TRUE(WaitFor(5, static_cast<uint32_t>(child), &image));
  // Closing the last write end gives cat the end of its input, and it exits with 0.
  close(input[1]);
  // The stop is awaited before waitpid: until it is reaped the child keeps its pid, so no other
  // process can be taken for it.
  EXPECT_TRUE(WaitFor(2, static_cast<uint32_t>(child), &stop));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  EXPECT_TRUE(start.exact);
  EXPECT_EQ(Number(start, u"ParentProcessID"), static_cast<uint64_t>(getpid()));
  EXPECT_NE(start.startKey, 0u);
  EXPECT_EQ(Number(start, u"ProcessSequenceNumber"), start.startKey);
  const std::u16string path = Text(start, u"ImageName");
  // Only the end of the path is compared, since /bin may be a link and the resolved directory
  // differ between systems.
  EXPECT_TRUE(path.ends_with(u"\\cat")) << std::string(path.begin(), path.end());
  EXPECT_EQ(image.startKey, start.startKey);
  EXPECT_NE(Number(image, u"ImageBase"), 0u);
  EXPECT_EQ(stop.startKey, start.startKey);
  EXPECT_EQ(Number(stop, u"ExitCode"), 0u);
  EXPECT_EQ(std::get<std::string>(stop.values.at(u"ImageName")), "cat");

  // Turning the provider off in its only session must also end the feed, which the next line
  // checks.
  ASSERT_EQ(EnableTraceEx(&kKernelProcessProvider, nullptr, session, 0, 0, 0, 0, 0, nullptr), 0u);
  EXPECT_FALSE(KernelProcessFeedRunning());
  (void)ControlTraceW(0, name.c_str(), &props.header, EVENT_TRACE_CONTROL_STOP);
  // The session is stopped first, so that ProcessTrace returns and the join can finish.
  reader.join();
  (void)CloseTrace(consumer);
  EtwResetForTesting();
}

// With notices on, the feed's processes are the notices' (no connector,
// no root needed): a real child noted under a key of the test's making
// starts with it, its images are read from the host, and it stops as noted.
TEST(KernelProcessFeed, NoticesFeedTheProviderInsteadOfTheConnector) {
  EtwResetForTesting();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Records of the previous test are still there, and one with a reused pid could satisfy a wait
    // below.
    g_seen.clear();
  }
  // Set before the provider is enabled, so that the feed starts out on notices and the check that
  // it runs holds without root.
  SetKernelProcessNotices(true);
  struct {
    EVENT_TRACE_PROPERTIES header{};
    char16_t name[40] = {};
  } props;
  props.header.Wnode.BufferSize = sizeof props;
  props.header.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  props.header.LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  const std::string text = "tk-kproc-notice-" + std::to_string(getpid());
  std::u16string name(text.begin(), text.end());
  TRACEHANDLE session = 0;
  ASSERT_EQ(StartTraceW(&session, name.c_str(), &props.header), 0u);
  EVENT_TRACE_LOGFILEW log{};
  log.LoggerName = name.data();
  log.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD | PROCESS_TRACE_MODE_REAL_TIME;
  log.EventRecordCallback = Record;
  TRACEHANDLE consumer = OpenTraceW(&log);
  ASSERT_NE(consumer, INVALID_PROCESSTRACE_HANDLE);
  std::thread reader([&] { (void)ProcessTrace(&consumer, 1, nullptr, nullptr); });
  ASSERT_EQ(EnableTraceEx(&kKernelProcessProvider, nullptr, session, 1, 4, 0x50, 0,
                          EVENT_ENABLE_PROPERTY_PROCESS_START_KEY, nullptr),
            0u);
  EXPECT_TRUE(KernelProcessFeedRunning());

  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  char program[] = "/bin/cat";
  char* argv[] = {program, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);

  // A value made up for this test, so a record carrying it can only have got it from the notice.
  constexpr uint64_t kKey = 0x7E57000000000001ull;
  KernelProcessNotice notice;
  notice.start = true;
  notice.pid = static_cast<uint32_t>(child);
  notice.facts.startKey = kKey;
  notice.facts.createTime = 132000000000000000ull;
  notice.facts.parentPid = static_cast<uint32_t>(getpid());
  // A path that does not exist, although the child runs /bin/cat. Seeing it in the start proves
  // that the notice is used as given and the process is not asked.
  notice.facts.imagePath = u"Z:\\noted\\cat";
  NoteKernelProcess(notice);
  Decoded start, image, stop;
  EXPECT_TRUE(WaitFor(1, static_cast<uint32_t>(child), &start));
  // The images are read from the living child, so its input must stay open until one has arrived.
  EXPECT_TRUE(WaitFor(5, static_cast<uint32_t>(child), &image));
  close(input[1]);
  int status = 0;
  // Reaped before the stop is noted, unlike in the connector test: the stop is made from the
  // notice and the remembered start, and needs nothing from the process.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Carries only the pid, the key and the exit values, with `start` left at its default. The name
  // "cat" checked below is the last part of the path in the start notice.
  KernelProcessNotice ended;
  ended.pid = static_cast<uint32_t>(child);
  ended.facts.startKey = kKey;
  ended.exitTime = 133000000000000000ull;
  ended.exitCode = 0;
  NoteKernelProcess(ended);
  EXPECT_TRUE(WaitFor(2, static_cast<uint32_t>(child), &stop));

  EXPECT_EQ(start.startKey, kKey);
  EXPECT_EQ(Number(start, u"ProcessSequenceNumber"), kKey);
  EXPECT_EQ(Number(start, u"CreateTime"), 132000000000000000ull);
  EXPECT_EQ(Text(start, u"ImageName"), u"Z:\\noted\\cat");
  EXPECT_EQ(image.startKey, kKey);
  EXPECT_NE(Number(image, u"ImageBase"), 0u) << "read from the host";
  EXPECT_EQ(stop.startKey, kKey);
  EXPECT_EQ(Number(stop, u"ExitTime"), 133000000000000000ull);
  EXPECT_EQ(std::get<std::string>(stop.values.at(u"ImageName")), "cat");
  {
    // Every record of the child is the notices': the connector is not read.
    std::lock_guard<std::mutex> hold(g_lock);
    // Looks at every record of the child, not just the three awaited, because a second set of
    // events from the connector would carry another key.
    for (const Decoded& d : g_seen) {
      if (Number(d, u"ProcessID") == static_cast<uint64_t>(child)) {
        EXPECT_EQ(d.startKey, kKey);
      }
    }
  }

  // Off again: back to the connector where it may be used.
  SetKernelProcessNotices(false);
  // The session still has the provider enabled at this point, so the feed changes its source while
  // in use and runs on only where the connector is allowed.
  EXPECT_EQ(KernelProcessFeedRunning(), KernelProcessFeedAllowed());
  ASSERT_EQ(EnableTraceEx(&kKernelProcessProvider, nullptr, session, 0, 0, 0, 0, 0, nullptr), 0u);
  EXPECT_FALSE(KernelProcessFeedRunning());
  (void)ControlTraceW(0, name.c_str(), &props.header, EVENT_TRACE_CONTROL_STOP);
  reader.join();
  (void)CloseTrace(consumer);
  EtwResetForTesting();
}

}  // namespace
}  // namespace winemu
