// The live Kernel-Process source: connector datagrams become process
// starts, image loads and stops laid out as the provider's schemas say (the
// records decoded through the schema information), for forks that exec,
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
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "winemu/etw/kernel_process_provider.h"
#include "winemu/etw/tdh.h"

extern char** environ;

namespace winemu {
namespace {

// One connector message in its own netlink message.
void AppendEvent(std::string& datagram, const proc_event& event) {
  const size_t size = NLMSG_LENGTH(sizeof(cn_msg) + sizeof event);
  std::string message(NLMSG_ALIGN(size), '\0');
  auto* header = reinterpret_cast<nlmsghdr*>(&message[0]);
  header->nlmsg_len = static_cast<uint32_t>(size);
  header->nlmsg_type = NLMSG_DONE;
  auto* body = static_cast<cn_msg*>(NLMSG_DATA(header));
  body->id.idx = CN_IDX_PROC;
  body->id.val = CN_VAL_PROC;
  body->len = sizeof event;
  std::memcpy(body->data, &event, sizeof event);
  datagram += message;
}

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
  uint32_t headerPid = 0;
  uint64_t startKey = 0;
  uint64_t keyword = 0;
  std::map<std::u16string, Value> values;
  bool exact = false;
};

Decoded Decode(const EtwEmitRecord& emitted) {
  Decoded out;
  out.id = emitted.descriptor.Id;
  out.headerPid = emitted.processId;
  out.startKey = emitted.processStartKey;
  out.keyword = emitted.descriptor.Keyword;
  EVENT_RECORD record{};
  record.EventHeader.ProviderId = kKernelProcessProvider;
  record.EventHeader.EventDescriptor = emitted.descriptor;
  record.EventHeader.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
  record.UserData = const_cast<char*>(emitted.userData.data());
  record.UserDataLength = static_cast<uint16_t>(emitted.userData.size());
  uint32_t size = 0;
  EXPECT_EQ(TdhGetEventInformation(&record, 0, nullptr, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<uint64_t> storage(size / 8 + 1);
  auto* info = reinterpret_cast<TRACE_EVENT_INFO*>(storage.data());
  EXPECT_EQ(TdhGetEventInformation(&record, 0, nullptr, info, &size), 0u);
  const auto* base = reinterpret_cast<const uint8_t*>(info);
  const std::string& data = emitted.userData;
  size_t at = 0;
  for (uint32_t i = 0; i < info->TopLevelPropertyCount; ++i) {
    const EVENT_PROPERTY_INFO& p = info->EventPropertyInfoArray[i];
    const std::u16string name(reinterpret_cast<const char16_t*>(base + p.NameOffset));
    const uint16_t type = p.nonStructType.InType;
    if (type == TDH_INTYPE_UNICODESTRING) {
      std::u16string text;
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
      if (end == std::string::npos) return out;
      out.values[name] = data.substr(at, end - at);
      at = end + 1;
    } else {
      const size_t length = p.length;
      if (at + length > data.size() || length > 8) return out;
      uint64_t number = 0;
      std::memcpy(&number, &data[at], length);
      at += length;
      out.values[name] = number;
    }
  }
  out.exact = at == data.size();
  return out;
}

uint64_t Number(const Decoded& d, const char16_t* name) {
  const auto it = d.values.find(name);
  return it != d.values.end() && std::holds_alternative<uint64_t>(it->second)
             ? std::get<uint64_t>(it->second)
             : ~0ull;
}

std::u16string Text(const Decoded& d, const char16_t* name) {
  const auto it = d.values.find(name);
  return it != d.values.end() && std::holds_alternative<std::u16string>(it->second)
             ? std::get<std::u16string>(it->second)
             : u"?";
}

// A host of fake processes.
struct FakeHost {
  std::map<uint32_t, KernelProcessFacts> facts;
  std::map<uint32_t, std::vector<LiveImage>> images;
  std::vector<Decoded> seen;

  KernelProcessTracker Tracker() {
    KernelProcessTracker::Source source;
    source.facts = [this](uint32_t pid, KernelProcessFacts* out) {
      const auto it = facts.find(pid);
      if (it == facts.end()) return false;
      *out = it->second;
      return true;
    };
    source.images = [this](uint32_t pid, std::vector<LiveImage>* out) {
      const auto it = images.find(pid);
      if (it == images.end()) return false;
      *out = it->second;
      return true;
    };
    source.fileTime = [] { return 133000000000000000ull; };
    return KernelProcessTracker(
        std::move(source), [this](const EtwEmitRecord& record) { seen.push_back(Decode(record)); });
  }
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

TEST(KernelProcessTracker, AForkThatExecsStartsLoadsItsImagesAndStopsInTheProviderLayouts) {
  EnsureKernelProcessSchemas();
  FakeHost host;
  host.Add(100, 1, 0x5000064, u"Z:\\usr\\bin\\bash");
  host.Add(200, 100, 0x6400000C8, u"Z:\\usr\\bin\\bash");
  KernelProcessTracker tracker = host.Tracker();
  std::string datagram;
  AppendEvent(datagram, Fork(100, 200, 200));
  AppendEvent(datagram, Fork(100, 201, 100));  // a thread of the parent
  tracker.Datagram(datagram.data(), datagram.size(), 1000);
  EXPECT_TRUE(host.seen.empty()) << "nothing before it runs its program";

  host.facts[200].imagePath = u"Z:\\usr\\bin\\cat";
  host.images[200] = {{0x555500000000, 0x8000, u"Z:\\usr\\bin\\cat"},
                      {0x7F0000000000, 0x30000, u"Z:\\usr\\lib\\ld-linux-x86-64.so.2"}};
  datagram.clear();
  AppendEvent(datagram, Exec(200));
  tracker.Datagram(datagram.data(), datagram.size(), 1010);
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 5, 5}));

  const Decoded& start = host.seen[0];
  EXPECT_TRUE(start.exact);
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
  EXPECT_EQ(start.keyword, 0x10u);

  const Decoded& image = host.seen[1];
  EXPECT_TRUE(image.exact);
  EXPECT_EQ(Number(image, u"ImageBase"), 0x555500000000u);
  EXPECT_EQ(Number(image, u"ImageSize"), 0x8000u);
  EXPECT_EQ(Number(image, u"ProcessID"), 200u);
  EXPECT_EQ(Number(image, u"DefaultBase"), 0x555500000000u);
  EXPECT_EQ(Text(image, u"ImageName"), u"Z:\\usr\\bin\\cat");
  EXPECT_EQ(image.headerPid, 200u);
  EXPECT_EQ(image.startKey, 0x6400000C8u);
  EXPECT_EQ(image.keyword, 0x40u);

  // The loader maps the libraries after the exec: the second reading
  // reports only what is new.
  host.images[200].push_back({0x7F0000100000, 0x200000, u"Z:\\usr\\lib\\libc.so.6"});
  EXPECT_EQ(tracker.NextDue(), 1010 + KernelProcessTracker::kSettleMs);
  tracker.Tick(1050);
  EXPECT_EQ(host.seen.size(), 3u);
  tracker.Tick(1110);
  ASSERT_EQ(host.seen.size(), 4u);
  EXPECT_EQ(Text(host.seen[3], u"ImageName"), u"Z:\\usr\\lib\\libc.so.6");
  EXPECT_EQ(tracker.NextDue(), UINT64_MAX);

  datagram.clear();
  AppendEvent(datagram, Exit(200, 200, 3 << 8));  // exit(3)
  tracker.Datagram(datagram.data(), datagram.size(), 2000);
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 5, 5, 5, 2}));
  const Decoded& stop = host.seen[4];
  EXPECT_TRUE(stop.exact);
  EXPECT_EQ(Number(stop, u"ProcessID"), 200u);
  EXPECT_EQ(Number(stop, u"CreateTime"), 132000000000000000ull + 0x6400000C8u);
  EXPECT_EQ(Number(stop, u"ExitTime"), 133000000000000000ull);
  EXPECT_EQ(Number(stop, u"ExitCode"), 3u);
  EXPECT_EQ(std::get<std::string>(stop.values.at(u"ImageName")), "cat");
  EXPECT_EQ(stop.headerPid, 200u);
  EXPECT_EQ(stop.startKey, 0x6400000C8u);
  EXPECT_EQ(stop.keyword, 0x10u);
}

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
  AppendEvent(datagram, Fork(100, 302, 302));  // gone before it was read
  tracker.Datagram(datagram.data(), datagram.size(), 0);

  // 301 ends at once (killed by signal 9): its start, then its stop.
  datagram.clear();
  AppendEvent(datagram, Exit(301, 301, 9));
  AppendEvent(datagram, Exit(302, 302, 0));
  AppendEvent(datagram, Exit(300, 300 + 1000, 0));  // a thread of another process
  tracker.Datagram(datagram.data(), datagram.size(), 10);
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(Number(host.seen[0], u"ProcessID"), 301u);
  EXPECT_EQ(Number(host.seen[1], u"ExitCode"), 128u + 9);

  // 300 keeps running its parent's program: started when it settles.
  tracker.Tick(KernelProcessTracker::kSettleMs);
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 2, 1, 5}));
  EXPECT_EQ(Number(host.seen[2], u"ProcessID"), 300u);
  EXPECT_EQ(Text(host.seen[2], u"ImageName"), u"Z:\\usr\\sbin\\server");

  // A process older than the feed: the images of its new program and its
  // stop, no start.
  host.images[50] = {{0x500000, 0x2000, u"Z:\\usr\\bin\\new"}};
  host.facts[50].imagePath = u"Z:\\usr\\bin\\new";
  datagram.clear();
  AppendEvent(datagram, Exec(50));
  AppendEvent(datagram, Exit(50, 50, 0));
  tracker.Datagram(datagram.data(), datagram.size(), 200);
  ASSERT_EQ(Ids(host.seen), (std::vector<uint16_t>{1, 2, 1, 5, 5, 2}));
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
  EXPECT_EQ(tracker.followed(), 3u);
  host.facts.erase(300);
  host.facts[310].startKey = 0x7200000136;
  tracker.Overflowed();
  EXPECT_EQ(tracker.followed(), 1u);

  // Damaged messages are passed over.
  datagram.assign(7, '\x01');
  tracker.Datagram(datagram.data(), datagram.size(), 300);
  std::string foreign;
  AppendEvent(foreign, Fork(100, 400, 400));
  reinterpret_cast<cn_msg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(&foreign[0])))->id.idx = 5;
  tracker.Datagram(foreign.data(), foreign.size(), 300);
  EXPECT_EQ(host.seen.size(), 6u);
}

// The live feed on a real session.
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Decoded> g_seen;

void Record(EVENT_RECORD* record) {
  EtwEmitRecord copy;
  copy.descriptor = record->EventHeader.EventDescriptor;
  copy.processId = record->EventHeader.ProcessId;
  for (uint16_t i = 0; i < record->ExtendedDataCount; ++i) {
    const auto& item = record->ExtendedData[i];
    if (item.ExtType == EVENT_HEADER_EXT_TYPE_PROCESS_START_KEY) {
      std::memcpy(&copy.processStartKey, reinterpret_cast<const void*>(item.DataPtr), 8);
    }
  }
  copy.userData.assign(static_cast<const char*>(record->UserData), record->UserDataLength);
  Decoded decoded = Decode(copy);
  std::lock_guard<std::mutex> hold(g_lock);
  g_seen.push_back(std::move(decoded));
  g_changed.notify_all();
}

// Waits for an event of `id` about `pid`.
bool WaitFor(uint16_t id, uint32_t pid, Decoded* out) {
  std::unique_lock<std::mutex> hold(g_lock);
  return g_changed.wait_for(hold, std::chrono::seconds(60), [&] {
    for (const Decoded& d : g_seen) {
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
  struct {
    EVENT_TRACE_PROPERTIES header{};
    char16_t name[40] = {};
  } props;
  props.header.Wnode.BufferSize = sizeof props;
  props.header.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  props.header.LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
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
  std::thread reader([&] { (void)ProcessTrace(&consumer, 1, nullptr, nullptr); });
  ASSERT_EQ(EnableTraceEx(&kKernelProcessProvider, nullptr, session, 1, 4, 0x50, 0,
                          EVENT_ENABLE_PROPERTY_PROCESS_START_KEY, nullptr),
            0u);
  if (!KernelProcessFeedRunning()) {
    (void)ControlTraceW(0, name.c_str(), &props.header, EVENT_TRACE_CONTROL_STOP);
    reader.join();
    (void)CloseTrace(consumer);
    GTEST_SKIP() << "the process connector is not available";
  }

  // A child that waits on its input until the test has seen its images.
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

  Decoded start, image, stop;
  EXPECT_TRUE(WaitFor(1, static_cast<uint32_t>(child), &start));
  EXPECT_TRUE(WaitFor(5, static_cast<uint32_t>(child), &image));
  close(input[1]);
  EXPECT_TRUE(WaitFor(2, static_cast<uint32_t>(child), &stop));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  EXPECT_TRUE(start.exact);
  EXPECT_EQ(Number(start, u"ParentProcessID"), static_cast<uint64_t>(getpid()));
  EXPECT_NE(start.startKey, 0u);
  EXPECT_EQ(Number(start, u"ProcessSequenceNumber"), start.startKey);
  const std::u16string path = Text(start, u"ImageName");
  EXPECT_TRUE(path.ends_with(u"\\cat")) << std::string(path.begin(), path.end());
  EXPECT_EQ(image.startKey, start.startKey);
  EXPECT_NE(Number(image, u"ImageBase"), 0u);
  EXPECT_EQ(stop.startKey, start.startKey);
  EXPECT_EQ(Number(stop, u"ExitCode"), 0u);
  EXPECT_EQ(std::get<std::string>(stop.values.at(u"ImageName")), "cat");

  ASSERT_EQ(EnableTraceEx(&kKernelProcessProvider, nullptr, session, 0, 0, 0, 0, 0, nullptr), 0u);
  EXPECT_FALSE(KernelProcessFeedRunning());
  (void)ControlTraceW(0, name.c_str(), &props.header, EVENT_TRACE_CONTROL_STOP);
  reader.join();
  (void)CloseTrace(consumer);
  EtwResetForTesting();
}

}  // namespace
}  // namespace winemu
