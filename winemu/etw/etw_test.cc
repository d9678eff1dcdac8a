// The emulated trace sessions: names, stops, the operating system's own
// session, what a session receives (level, keywords, id filter, and the
// extended items only when asked), the consumer's thread, the schema
// information and its size answer, the DNS traffic pairing of the live
// provider (on crafted packets, and as root on a real lookup), and as root
// a live TCP connect that wakes the sleeping TCPIP source.
#include "winemu/etw/etw.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/wait_for.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/utf_codec.h"
#include "winemu/etw/api_providers.h"
#include "winemu/etw/dns_feed.h"
#include "winemu/etw/providers.h"
#include "winemu/etw/tcpip_feed.h"
#include "winemu/etw/tdh.h"

namespace winemu {
namespace {

constexpr GUID kTestProvider = {
    0x0E7A11C3, 0x5D1B, 0x4C6E, {0x9A, 0x01, 0x42, 0x7F, 0x10, 0x20, 0x30, 0x40}};

struct Props {
  EVENT_TRACE_PROPERTIES header{};
  char16_t name[32] = {};
  Props() {
    header.Wnode.BufferSize = sizeof(Props);
    header.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
    header.LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  }
};

// One delivered event as the callback saw it.
struct Seen {
  uint16_t id = 0;
  uint32_t pid = 0;
  std::thread::id thread;
  bool stack = false;
  std::vector<uint64_t> frames;
  bool startKey = false;
  uint64_t startKeyValue = 0;
  std::string data;
};

std::mutex g_seenLock;
std::vector<Seen> g_seen;

void Record(EVENT_RECORD* record) {
  Seen seen;
  seen.id = record->EventHeader.EventDescriptor.Id;
  seen.pid = record->EventHeader.ProcessId;
  seen.thread = std::this_thread::get_id();
  for (uint16_t i = 0; i < record->ExtendedDataCount; ++i) {
    const auto& item = record->ExtendedData[i];
    const auto* words = reinterpret_cast<const uint64_t*>(item.DataPtr);
    if (item.ExtType == EVENT_HEADER_EXT_TYPE_STACK_TRACE64) {
      seen.stack = true;
      seen.frames.assign(words + 1, words + item.DataSize / 8);
    } else if (item.ExtType == EVENT_HEADER_EXT_TYPE_PROCESS_START_KEY) {
      seen.startKey = true;
      seen.startKeyValue = words[0];
    }
  }
  seen.data.assign(static_cast<const char*>(record->UserData), record->UserDataLength);
  std::lock_guard<std::mutex> hold(g_seenLock);
  g_seen.push_back(std::move(seen));
}

std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> hold(g_seenLock);
  std::vector<Seen> out;
  out.swap(g_seen);
  return out;
}

// A session with a consumer thread in ProcessTrace.
class ConsumedSession {
 public:
  explicit ConsumedSession(std::u16string name) : name_(std::move(name)) {
    EXPECT_EQ(StartTraceW(&session_, name_.c_str(), &props_.header), 0u);
    log_.LoggerName = name_.data();
    log_.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD | PROCESS_TRACE_MODE_REAL_TIME;
    log_.EventRecordCallback = Record;
    consumer_ = OpenTraceW(&log_);
    EXPECT_NE(consumer_, INVALID_PROCESSTRACE_HANDLE);
    thread_ = std::thread([this] { result_ = ProcessTrace(&consumer_, 1, nullptr, nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (EtwActiveConsumers(name_) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  ~ConsumedSession() {
    (void)ControlTraceW(0, name_.c_str(), &props_.header, EVENT_TRACE_CONTROL_STOP);
    thread_.join();
    (void)CloseTrace(consumer_);
  }
  TRACEHANDLE session() const { return session_; }
  std::thread::id thread() const { return thread_.get_id(); }

 private:
  std::u16string name_;
  Props props_;
  TRACEHANDLE session_ = 0;
  EVENT_TRACE_LOGFILEW log_{};
  TRACEHANDLE consumer_ = INVALID_PROCESSTRACE_HANDLE;
  std::thread thread_;
  DWORD result_ = 0;
};

std::u16string UniqueName(const char* what) {
  const std::string text = std::string("tk-etw-") + what + "-" + std::to_string(getpid());
  return std::u16string(text.begin(), text.end());
}

EtwEmitRecord Event(uint16_t id, uint8_t level, uint64_t keyword) {
  EtwEmitRecord record;
  record.descriptor.Id = id;
  record.descriptor.Level = level;
  record.descriptor.Keyword = keyword;
  record.processId = 4242;
  record.threadId = 4243;
  record.userData = "x";
  return record;
}

class EtwSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    EtwResetForTesting();
    TakeSeen();
  }
  void TearDown() override {
    ClearApiFaults();
    EtwResetForTesting();
  }
};

TEST_F(EtwSessions, ANameInUseIsRefusedUntilStoppedAndASecondStopFindsNothing) {
  const std::u16string name = UniqueName("names");
  Props props;
  TRACEHANDLE first = 0;
  ASSERT_EQ(StartTraceW(&first, name.c_str(), &props.header), 0u);
  EXPECT_EQ(std::u16string(props.name), name);
  TRACEHANDLE second = 0;
  EXPECT_EQ(StartTraceW(&second, name.c_str(), &props.header), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ControlTraceW(0, name.c_str(), &props.header, EVENT_TRACE_CONTROL_STOP), 0u);
  EXPECT_EQ(ControlTraceW(0, name.c_str(), &props.header, EVENT_TRACE_CONTROL_STOP),
            ERROR_WMI_INSTANCE_NOT_FOUND);
  EXPECT_EQ(StartTraceW(&second, name.c_str(), &props.header), 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(ControlTraceW(second, nullptr, &props.header, EVENT_TRACE_CONTROL_STOP), 0u);

  Props small;
  small.header.Wnode.BufferSize = sizeof(EVENT_TRACE_PROPERTIES) + 4;
  EXPECT_EQ(StartTraceW(&second, name.c_str(), &small.header), ERROR_BAD_LENGTH);
  SetApiFault("StartTrace", Utf16ToUtf8(name), 1450, 1);
  EXPECT_EQ(StartTraceW(&second, name.c_str(), &props.header), 1450u);
}

TEST_F(EtwSessions, OneProcessTraceConsumesSeveralSessionsOldestFirstUntilEachEnds) {
  const std::u16string one = UniqueName("group-one"), two = UniqueName("group-two");
  Props props_one, props_two;
  TRACEHANDLE session_one = 0, session_two = 0;
  ASSERT_EQ(StartTraceW(&session_one, one.c_str(), &props_one.header), 0u);
  ASSERT_EQ(StartTraceW(&session_two, two.c_str(), &props_two.header), 0u);
  ASSERT_EQ(EnableTraceEx(&kTestProvider, nullptr, session_one, 1, 0, 0, 0, 0, nullptr), 0u);
  constexpr GUID kOtherProvider = {
      0x0E7A11C4, 0x5D1B, 0x4C6E, {0x9A, 0x01, 0x42, 0x7F, 0x10, 0x20, 0x30, 0x41}};
  ASSERT_EQ(EnableTraceEx(&kOtherProvider, nullptr, session_two, 1, 0, 0, 0, 0, nullptr), 0u);
  // Queued before the consumer comes: the oldest of both sessions first.
  for (const auto& [provider, id, stamp] :
       {std::tuple{kTestProvider, 1, 300}, std::tuple{kOtherProvider, 2, 100},
        std::tuple{kTestProvider, 3, 400}, std::tuple{kOtherProvider, 4, 200}}) {
    EtwEmitRecord record = Event(static_cast<uint16_t>(id), 0, 0);
    record.timeStamp = stamp;
    ASSERT_EQ(EtwEmit(provider, record), 1u);
  }
  std::u16string names[2] = {one, two};
  EVENT_TRACE_LOGFILEW logs[2]{};
  TRACEHANDLE consumers[2] = {};
  for (int i = 0; i < 2; ++i) {
    logs[i].LoggerName = names[i].data();
    logs[i].ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD | PROCESS_TRACE_MODE_REAL_TIME;
    logs[i].EventRecordCallback = Record;
    consumers[i] = OpenTraceW(&logs[i]);
    ASSERT_NE(consumers[i], INVALID_PROCESSTRACE_HANDLE);
  }
  TRACEHANDLE twice[2] = {consumers[0], consumers[0]};
  EXPECT_EQ(ProcessTrace(twice, 2, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    EXPECT_EQ(ProcessTrace(consumers, 2, nullptr, nullptr), 0u);
    returned = true;
  });
  ASSERT_TRUE(tktest::WaitFor(
      [&] { return EtwActiveConsumers(one) == 1 && EtwActiveConsumers(two) == 1; }));
  ASSERT_TRUE(EtwWaitDelivered(30000));
  std::vector<uint16_t> order;
  for (const Seen& seen : TakeSeen()) {
    order.push_back(seen.id);
    EXPECT_EQ(seen.thread, reader.get_id()) << "one thread delivers both sessions";
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{2, 4, 1, 3}));
  // One session stopped: the other is still consumed, by the same call.
  ASSERT_EQ(ControlTraceW(0, one.c_str(), &props_one.header, EVENT_TRACE_CONTROL_STOP), 0u);
  ASSERT_EQ(EtwEmit(kOtherProvider, Event(5, 0, 0)), 1u);
  ASSERT_TRUE(EtwWaitDelivered(30000));
  const std::vector<Seen> later = TakeSeen();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, 5);
  EXPECT_FALSE(returned.load());
  ASSERT_EQ(ControlTraceW(0, two.c_str(), &props_two.header, EVENT_TRACE_CONTROL_STOP), 0u);
  reader.join();
  EXPECT_TRUE(returned.load()) << "ended with the last session";
  for (TRACEHANDLE consumer : consumers) (void)CloseTrace(consumer);
}

TEST_F(EtwSessions, TheSecuritySessionMayOnlyBeOpenedAndClosed) {
  const std::u16string name = u"EventLog-Security";
  Props props;
  TRACEHANDLE handle = 0;
  EXPECT_EQ(StartTraceW(&handle, name.c_str(), &props.header), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ControlTraceW(0, name.c_str(), &props.header, EVENT_TRACE_CONTROL_STOP),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(EtwForbiddenOperations(), 2u);

  std::u16string logger = name;
  EVENT_TRACE_LOGFILEW log{};
  log.LoggerName = logger.data();
  log.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD | PROCESS_TRACE_MODE_REAL_TIME;
  log.EventRecordCallback = Record;
  TRACEHANDLE consumer = OpenTraceW(&log);
  ASSERT_NE(consumer, INVALID_PROCESSTRACE_HANDLE);
  std::thread reader([&] { EXPECT_EQ(ProcessTrace(&consumer, 1, nullptr, nullptr), 0u); });
  while (EtwActiveConsumers(name) == 0) std::this_thread::yield();
  EXPECT_EQ(EtwEmit(kSecurityAuditingProvider, Event(4624, 0, 0)), 1u);
  ASSERT_TRUE(EtwWaitDelivered(30000));
  EXPECT_EQ(TakeSeen().size(), 1u);
  // Closing the consumer ends its ProcessTrace; the session stays.
  EXPECT_EQ(CloseTrace(consumer), ERROR_CTX_CLOSE_PENDING);
  reader.join();
  const auto names = EtwSessionNames();
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
}

TEST_F(EtwSessions, TheEnablingDecidesWhatTheConsumerGetsOnItsOwnThread) {
  ConsumedSession session(UniqueName("filters"));
  uint8_t ids[4 + 2 * 2];
  ids[0] = 1;  // filter-in
  ids[1] = 0;
  const uint16_t count = 2, first = 10, second = 11;
  std::memcpy(ids + 2, &count, 2);
  std::memcpy(ids + 4, &first, 2);
  std::memcpy(ids + 6, &second, 2);
  EVENT_FILTER_DESCRIPTOR filter{reinterpret_cast<uintptr_t>(ids), sizeof ids,
                                 EVENT_FILTER_TYPE_EVENT_ID};
  ASSERT_EQ(EnableTraceEx(&kTestProvider, nullptr, session.session(), 1, 4, 0x0F, 0x1,
                          EVENT_ENABLE_PROPERTY_PROCESS_START_KEY, &filter),
            0u);

  struct Case {
    const char* name;
    uint16_t id;
    uint8_t level;
    uint64_t keyword;
    bool delivered;
  };
  const Case cases[] = {
      {"listed id, level and keywords in", 10, 4, 0x3, true},
      {"level 0 always passes", 11, 0, 0x1, true},
      {"verbose above the enabled level", 10, 5, 0x1, false},
      {"id not listed", 12, 4, 0x1, false},
      {"no keyword in MatchAny", 10, 4, 0x10, false},
      {"MatchAll not met", 10, 4, 0x2, false},
      {"an event without keywords passes", 10, 4, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EtwEmitRecord record = Event(c.id, c.level, c.keyword);
    record.stack = {0x1000, 0x2000};
    record.stackMatchId = 7;
    record.processStartKey = 0x1234;
    EXPECT_EQ(EtwEmit(kTestProvider, record), c.delivered ? 1u : 0u);
    ASSERT_TRUE(EtwWaitDelivered(30000));
    const std::vector<Seen> seen = TakeSeen();
    ASSERT_EQ(seen.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    EXPECT_EQ(seen[0].id, c.id);
    EXPECT_EQ(seen[0].pid, 4242u);
    EXPECT_EQ(seen[0].thread, session.thread());
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(seen[0].stack) << "stacks were not asked for";
    EXPECT_TRUE(seen[0].startKey);
    EXPECT_EQ(seen[0].startKeyValue, 0x1234u);
  }

  // Asking for stacks (and no start key) changes the extended items.
  ASSERT_EQ(EnableTraceEx(&kTestProvider, nullptr, session.session(), 1, 0, 0, 0,
                          EVENT_ENABLE_PROPERTY_STACK_TRACE, nullptr),
            0u);
  EtwEmitRecord record = Event(99, 5, 0x80);
  record.stack = {0x1000, 0x2000};
  record.processStartKey = 0x1234;
  EXPECT_EQ(EtwEmit(kTestProvider, record), 1u);
  ASSERT_TRUE(EtwWaitDelivered(30000));
  const std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].stack);
  EXPECT_EQ(seen[0].frames, (std::vector<uint64_t>{0x1000, 0x2000}));
  EXPECT_FALSE(seen[0].startKey);

  EVENT_FILTER_DESCRIPTOR broken{reinterpret_cast<uintptr_t>(ids), 7, EVENT_FILTER_TYPE_EVENT_ID};
  EXPECT_EQ(EnableTraceEx(&kTestProvider, nullptr, session.session(), 1, 4, 0, 0, 0, &broken),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EnableTraceEx(&kTestProvider, nullptr, 0xDEAD, 1, 4, 0, 0, 0, nullptr),
            ERROR_INVALID_HANDLE);
  SetApiFault("EnableTraceEx", EtwGuidText(kTestProvider), 5, 1);
  EXPECT_EQ(EnableTraceEx(&kTestProvider, nullptr, session.session(), 1, 4, 0, 0, 0, nullptr),
            ERROR_ACCESS_DENIED);
}

TEST_F(EtwSessions, AStopEndsProcessTraceAfterTheQueuedEventsAndOpenFindsNoStoppedSession) {
  const std::u16string name = UniqueName("stop");
  std::atomic<int> delivered{0};
  {
    ConsumedSession session(name);
    ASSERT_EQ(EnableTraceEx(&kTestProvider, nullptr, session.session(), 1, 0, 0, 0, 0, nullptr),
              0u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(EtwEmit(kTestProvider, Event(1, 4, 0)), 1u);
  }  // the stop and the join
  delivered = static_cast<int>(TakeSeen().size());
  EXPECT_EQ(delivered.load(), 100);
  std::u16string logger = name;
  EVENT_TRACE_LOGFILEW log{};
  log.LoggerName = logger.data();
  log.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD | PROCESS_TRACE_MODE_REAL_TIME;
  log.EventRecordCallback = Record;
  EXPECT_EQ(OpenTraceW(&log), INVALID_PROCESSTRACE_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_WMI_INSTANCE_NOT_FOUND);
}

// Each session's consumer waits on its own session: a stream of events
// for one session wakes only that session's consumer, at most once per
// event, and the consumer of a quiet session sleeps through it.
TEST_F(EtwSessions, EventsOfOneSessionWakeNoConsumerOfAnother) {
  const std::u16string busy_name = UniqueName("busy");
  const std::u16string quiet_name = UniqueName("quiet");
  ConsumedSession busy(busy_name);
  ConsumedSession quiet(quiet_name);
  ASSERT_EQ(EnableTraceEx(&kTestProvider, nullptr, busy.session(), 1, 0, 0, 0, 0, nullptr), 0u);
  const uint64_t quiet_before = EtwConsumerWakeups(quiet_name);
  const uint64_t busy_before = EtwConsumerWakeups(busy_name);
  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(EtwEmit(kTestProvider, Event(1, 4, 0)), 1u);
    if (i % 20 == 0) {
      ASSERT_TRUE(EtwWaitDelivered(30000));  // the consumer idles between
    }
  }
  ASSERT_TRUE(EtwWaitDelivered(30000));
  EXPECT_EQ(TakeSeen().size(), static_cast<size_t>(kEvents));
  EXPECT_EQ(EtwConsumerWakeups(quiet_name), quiet_before);
  const uint64_t busy_wakeups = EtwConsumerWakeups(busy_name) - busy_before;
  EXPECT_GE(busy_wakeups, 1u);
  EXPECT_LE(busy_wakeups, static_cast<uint64_t>(kEvents));
}

// ---- schema information ------------------------------------------------

EVENT_RECORD RecordOf(const GUID& provider, uint16_t id, uint8_t version, uint16_t flags = 0) {
  EVENT_RECORD record{};
  record.EventHeader.ProviderId = provider;
  record.EventHeader.EventDescriptor.Id = id;
  record.EventHeader.EventDescriptor.Version = version;
  record.EventHeader.Flags = flags;
  return record;
}

TEST(EtwSchemaInformation, ASmallBufferIsToldTheSizeAndTheLayoutIsSelfConsistent) {
  EtwEventSchema schema;
  schema.id = 5;
  schema.message = u"value %1";
  schema.opcodeName = u"Info";
  EtwSchemaProperty name{u"Name", TDH_INTYPE_UNICODESTRING};
  EtwSchemaProperty pointer{u"Address", TDH_INTYPE_POINTER};
  pointer.length = 8;
  EtwSchemaProperty blob{u"Blob", TDH_INTYPE_BINARY};
  blob.flags = PropertyParamFixedLength;
  blob.length = 6;
  blob.count = 3;
  schema.properties = {name, pointer, blob};
  EtwRegisterSchema(kTestProvider, u"Test-Provider", schema);

  EVENT_RECORD record = RecordOf(kTestProvider, 5, 0, EVENT_HEADER_FLAG_32_BIT_HEADER);
  uint32_t size = 8;
  alignas(8) uint8_t small[8];
  EXPECT_EQ(TdhGetEventInformation(&record, 0, nullptr, reinterpret_cast<TRACE_EVENT_INFO*>(small),
                                   &size),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(size, 8u);
  std::vector<uint64_t> storage(size / 8 + 1);
  auto* info = reinterpret_cast<TRACE_EVENT_INFO*>(storage.data());
  ASSERT_EQ(TdhGetEventInformation(&record, 0, nullptr, info, &size), 0u);
  const auto text = [&](uint32_t offset) {
    return std::u16string(
        reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(info) + offset));
  };
  EXPECT_EQ(info->PropertyCount, 3u);
  EXPECT_EQ(info->TopLevelPropertyCount, 3u);
  EXPECT_EQ(text(info->ProviderNameOffset), u"Test-Provider");
  EXPECT_EQ(text(info->EventMessageOffset), u"value %1");
  EXPECT_EQ(text(info->OpcodeNameOffset), u"Info");
  EXPECT_EQ(info->EventDescriptor.Id, 5u);
  EXPECT_EQ(text(info->EventPropertyInfoArray[0].NameOffset), u"Name");
  EXPECT_EQ(info->EventPropertyInfoArray[0].nonStructType.InType, TDH_INTYPE_UNICODESTRING);
  EXPECT_EQ(info->EventPropertyInfoArray[1].length, 4u) << "a 32-bit writer's pointer";

  const std::u16string blob_name = u"Blob";
  PROPERTY_DATA_DESCRIPTOR descriptor{reinterpret_cast<uintptr_t>(blob_name.c_str()), 0, 0};
  uint32_t blob_size = 0;
  EXPECT_EQ(TdhGetPropertySize(&record, 0, nullptr, 1, &descriptor, &blob_size), 0u);
  EXPECT_EQ(blob_size, 18u);

  EVENT_RECORD unknown = RecordOf(kTestProvider, 6, 0);
  EXPECT_EQ(TdhGetEventInformation(&unknown, 0, nullptr, info, &size), ERROR_NOT_FOUND);
  ScopedApiFault fault("TdhGetEventInformation", "", 1168, 1);
  size = 4096;
  EXPECT_EQ(TdhGetEventInformation(&record, 0, nullptr, info, &size), 1168u);
}

TEST(EtwSchemaInformation, TheVersionIsMatchedExactlyWhenTheProviderHasIt) {
  EnsureEmulatedProviderSchemas();
  alignas(8) uint8_t buffer[3000];
  auto* info = reinterpret_cast<TRACE_EVENT_INFO*>(buffer);
  for (const auto& [version, count] : {std::pair<uint8_t, uint32_t>{0, 2}, {1, 6}, {7, 2}}) {
    EVENT_RECORD record = RecordOf(kKernelEventTracingProvider, 14, version);
    uint32_t size = sizeof buffer;
    ASSERT_EQ(TdhGetEventInformation(&record, 0, nullptr, info, &size), 0u);
    EXPECT_EQ(info->PropertyCount, count) << static_cast<int>(version);
  }
}

// ---- DNS traffic ---------------------------------------------------------

std::string DnsName(const std::string& dotted) {
  std::string out;
  size_t at = 0;
  while (at <= dotted.size()) {
    const size_t dot = std::min(dotted.find('.', at), dotted.size());
    out.push_back(static_cast<char>(dot - at));
    out += dotted.substr(at, dot - at);
    at = dot + 1;
  }
  out.push_back('\0');
  return out;
}

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}

std::string DnsMessage(uint16_t id, bool response, uint8_t rcode, const std::string& name,
                       uint16_t type,
                       const std::vector<std::pair<uint16_t, std::string>>& answers) {
  std::string m;
  Put16(m, id);
  Put16(m, static_cast<uint16_t>((response ? 0x8180 : 0x0100) | rcode));
  Put16(m, 1);
  Put16(m, static_cast<uint16_t>(answers.size()));
  Put16(m, 0);
  Put16(m, 0);
  m += DnsName(name);
  Put16(m, type);
  Put16(m, 1);
  for (const auto& [answer_type, data] : answers) {
    Put16(m, 0xC00C);  // the question's name
    Put16(m, answer_type);
    Put16(m, 1);
    m += std::string("\0\0\0\x3c", 4);
    Put16(m, static_cast<uint16_t>(data.size()));
    m += data;
  }
  return m;
}

std::string Ipv4Udp(const char* from, uint16_t from_port, const char* to, uint16_t to_port,
                    const std::string& payload) {
  std::string p(20, '\0');
  p[0] = 0x45;
  const uint16_t total = static_cast<uint16_t>(28 + payload.size());
  p[2] = static_cast<char>(total >> 8);
  p[3] = static_cast<char>(total & 0xFF);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, from, &p[12]);
  inet_pton(AF_INET, to, &p[16]);
  Put16(p, from_port);
  Put16(p, to_port);
  Put16(p, static_cast<uint16_t>(8 + payload.size()));
  Put16(p, 0);
  return p + payload;
}

struct Decoded {
  std::u16string name;
  uint32_t type = 0;
  uint32_t status = 0;
  std::u16string results;
  uint32_t pid = 0;
};

Decoded Parse(const EtwEmitRecord& record) {
  Decoded out;
  const std::string& d = record.userData;
  size_t at = 0;
  auto wide = [&] {
    std::u16string text;
    while (at + 2 <= d.size()) {
      char16_t c;
      std::memcpy(&c, d.data() + at, 2);
      at += 2;
      if (c == 0) break;
      text.push_back(c);
    }
    return text;
  };
  out.name = wide();
  std::memcpy(&out.type, d.data() + at, 4);
  at += 4 + 8;
  std::memcpy(&out.status, d.data() + at, 4);
  at += 4;
  out.results = wide();
  out.pid = record.processId;
  return out;
}

TEST(DnsTraffic, AnswersArePairedWithTheirQueriesAndWrittenAsTheProviderDoes) {
  // Every query's socket is process 777's; the lookups and records kept.
  struct Host final : SocketFeedHost {
    std::vector<Decoded> written;
    std::vector<uint16_t> looked_up_ports;
    bool SocketOwner(uint8_t protocol, bool, const uint8_t*, uint16_t local_port, const uint8_t*,
                     uint16_t remote_port, uint32_t* pid) override {
      EXPECT_EQ(protocol, 17);
      EXPECT_EQ(remote_port, 53);
      looked_up_ports.push_back(local_port);
      *pid = 777;
      return true;
    }
    void Emit(const EtwEmitRecord& record) override {
      EXPECT_EQ(record.descriptor.Id, kDnsQueryCompletedEvent);
      written.push_back(Parse(record));
    }
  } host;
  std::vector<Decoded>& written = host.written;
  std::vector<uint16_t>& looked_up_ports = host.looked_up_ports;
  DnsTrafficDecoder decoder(host);
  const auto packet = [&](const std::string& p) {
    decoder.Packet(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  };
  const std::string a_query = DnsMessage(0x1111, false, 0, "host.example", 1, {});
  const std::string a_answer =
      DnsMessage(0x1111, true, 0, "host.example", 1,
                 {{5, DnsName("alias.example")}, {1, std::string("\x5d\xb8\xd8\x22", 4)}});
  packet(Ipv4Udp("10.0.0.2", 40001, "10.0.0.53", 53, a_query));
  packet(Ipv4Udp("10.0.0.2", 40001, "10.0.0.53", 53, a_query));  // a second copy (loopback)
  EXPECT_EQ(decoder.pending(), 1u);
  // An answer of another id, or to another port, pairs with nothing.
  packet(Ipv4Udp("10.0.0.53", 53, "10.0.0.2", 40001,
                 DnsMessage(0x2222, true, 0, "host.example", 1, {})));
  packet(Ipv4Udp("10.0.0.53", 53, "10.0.0.2", 40002,
                 DnsMessage(0x1111, true, 0, "host.example", 1, {})));
  EXPECT_TRUE(written.empty());
  packet(Ipv4Udp("10.0.0.53", 53, "10.0.0.2", 40001, a_answer));
  packet(Ipv4Udp("10.0.0.53", 53, "10.0.0.2", 40001, a_answer));  // its copy
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].name, u"host.example");
  EXPECT_EQ(written[0].type, 1u);
  EXPECT_EQ(written[0].status, 0u);
  EXPECT_EQ(written[0].results, u"type:  5 alias.example;::ffff:93.184.216.34;");
  EXPECT_EQ(written[0].pid, 777u);
  EXPECT_EQ(looked_up_ports, (std::vector<uint16_t>{40001}));
  EXPECT_EQ(decoder.pending(), 0u);

  struct Case {
    uint8_t rcode;
    bool records;
    uint32_t status;
  };
  for (const Case& c : {Case{3, false, 9003}, Case{2, false, 9002}, Case{0, false, 9501}}) {
    written.clear();
    packet(Ipv4Udp("10.0.0.2", 40003, "10.0.0.53", 53,
                   DnsMessage(0x3333, false, 0, "nowhere.invalid", 28, {})));
    packet(Ipv4Udp("10.0.0.53", 53, "10.0.0.2", 40003,
                   DnsMessage(0x3333, true, c.rcode, "nowhere.invalid", 28, {})));
    ASSERT_EQ(written.size(), 1u) << static_cast<int>(c.rcode);
    EXPECT_EQ(written[0].status, c.status);
    EXPECT_EQ(written[0].type, 28u);
    EXPECT_TRUE(written[0].results.empty());
  }

  // Malformed messages are ignored: a name that points at itself, a
  // truncated header, another port.
  std::string loop = DnsMessage(0x4444, false, 0, "a", 1, {});
  loop[12] = static_cast<char>(0xC0);
  loop[13] = 12;
  packet(Ipv4Udp("10.0.0.2", 40004, "10.0.0.53", 53, loop));
  packet(Ipv4Udp("10.0.0.2", 40004, "10.0.0.53", 53, std::string(5, '\0')));
  packet(Ipv4Udp("10.0.0.2", 40004, "10.0.0.53", 54, a_query));
  EXPECT_EQ(decoder.pending(), 0u);
}

// The host's first IPv4 name server, or empty.
std::string NameServer() {
  std::ifstream resolv("/etc/resolv.conf");
  std::string word;
  while (resolv >> word) {
    if (word == "nameserver" && resolv >> word && word.find('.') != std::string::npos) return word;
  }
  return {};
}

// Whether the name server answers a query within two seconds.
bool NameServerAnswers(const std::string& server) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval patience{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  const std::string query = DnsMessage(0x5151, false, 0, "localhost", 1, {});
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char answer[512];
  const ssize_t n = recv(fd, answer, sizeof answer, 0);
  close(fd);
  return n >= 12;
}

// Waits until the consumer saw a query-completed event of `name`.
bool WaitForLookup(const std::u16string& name, Seen* out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!EtwWaitDelivered(30000)) return false;
    for (const Seen& seen : TakeSeen()) {
      EtwEmitRecord record;
      record.userData = seen.data;
      if (seen.id == kDnsQueryCompletedEvent && Parse(record).name == name) {
        *out = seen;
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the condition
  }
  return false;
}

TEST_F(EtwSessions, LiveLookupsOfThisHostArriveWithTheirProcess) {
  if (!DnsFeedAllowed()) GTEST_SKIP() << "the live DNS feed needs root and TARNVIK_LIVE_DNS on";
  const std::string server = NameServer();
  if (server.empty() || !NameServerAnswers(server)) {
    GTEST_SKIP() << "no IPv4 name server answers on this host";
  }
  ConsumedSession session(UniqueName("live-dns"));
  ASSERT_EQ(EnableTraceEx(&kDnsClientProvider, nullptr, session.session(), 1, 5,
                          0x80003FFF00000000ull, 0, 0, nullptr),
            0u);
  ASSERT_TRUE(DnsFeedRunning());

  // A query from a socket this test keeps open: its owner is certain.
  const std::string own = "tk-etw-own-" + std::to_string(getpid()) + ".invalid";
  {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string query = DnsMessage(0x6262, false, 0, own, 1, {});
    ASSERT_EQ(send(fd, query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
    Seen seen;
    ASSERT_TRUE(WaitForLookup(std::u16string(own.begin(), own.end()), &seen));
    EXPECT_EQ(seen.pid, static_cast<uint32_t>(getpid()));
    EtwEmitRecord record;
    record.userData = seen.data;
    EXPECT_EQ(Parse(record).status, 9003u) << "an .invalid name does not exist";
    close(fd);
  }

  // A real lookup by another program. Its socket may close before the
  // owner scan reaches it (the answer can come within a millisecond), so
  // the owner is checked when one was found.
  const std::string name = "tk-etw-" + std::to_string(getpid()) + ".invalid";
  const pid_t child = fork();
  if (child == 0) {
    execlp("getent", "getent", "hosts", name.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 127) << "getent is missing";
  Seen seen;
  ASSERT_TRUE(WaitForLookup(std::u16string(name.begin(), name.end()), &seen));
  if (seen.pid != 0) {
    EXPECT_EQ(seen.pid, static_cast<uint32_t>(child));
  }

  ASSERT_EQ(EnableTraceEx(&kDnsClientProvider, nullptr, session.session(), 0, 0, 0, 0, 0, nullptr),
            0u);
  EXPECT_FALSE(DnsFeedRunning());
}

TEST_F(EtwSessions, ALiveConnectAfterTheTcpFeedWentToSleepIsReported) {
  if (!TcpIpFeedAllowed())
    GTEST_SKIP() << "the live TCPIP feed needs root and TARNVIK_LIVE_TCPIP on";
  ConsumedSession session(UniqueName("live-tcp"));
  ASSERT_EQ(EnableTraceEx(&kTcpIpProvider, nullptr, session.session(), 1, 5, 0, 0, 0, nullptr), 0u);
  ASSERT_TRUE(TcpIpFeedRunning());
  if (!tktest::WaitFor([] { return TcpIpFeedAsleep(); })) {
    GTEST_SKIP() << "the feed looks on a timer here (no trace point to sleep on)";
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The connect, with this process as its owner and the listener's port.
  const std::string remote = [&] {
    std::string bytes(16, '\0');
    const uint16_t family = 2;
    std::memcpy(&bytes[0], &family, 2);
    std::memcpy(&bytes[2], &address.sin_port, 2);
    std::memcpy(&bytes[4], &address.sin_addr, 4);
    return bytes;
  }();
  bool seen_connect = false;
  EXPECT_TRUE(tktest::WaitFor([&] {
    (void)EtwWaitDelivered(1000);
    for (const Seen& seen : TakeSeen()) {
      if (seen.id == kTcpConnectedEvent && seen.data.find(remote) != std::string::npos) {
        EXPECT_EQ(seen.pid, 4u) << "written in the System context";
        seen_connect = true;
      }
    }
    return seen_connect;
  })) << "the feed woke for the connect";
  close(client);
  close(listener);
  ASSERT_EQ(EnableTraceEx(&kTcpIpProvider, nullptr, session.session(), 0, 0, 0, 0, 0, nullptr), 0u);
  EXPECT_FALSE(TcpIpFeedRunning());
}

}  // namespace
}  // namespace winemu
