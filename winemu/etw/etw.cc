// Trace sessions, provider enabling and real-time consumption of the
// emulated Event Tracing for Windows.
#include "winemu/etw/etw.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/etw/api_providers.h"
#include "winemu/etw/dns_feed.h"
#include "winemu/etw/kernel_process_feed.h"
#include "winemu/etw/kernel_process_provider.h"
#include "winemu/etw/login_feed.h"
#include "winemu/etw/providers.h"
#include "winemu/etw/tcpip_feed.h"

namespace winemu {
namespace {

constexpr char16_t kSecuritySessionName[] = u"EventLog-Security";
constexpr GUID kSecurityAuditing = {
    0x54849625, 0x5478, 0x4994, {0xA5, 0xBA, 0x3E, 0x3B, 0x03, 0x28, 0xC3, 0x0D}};
// Events a session keeps for a consumer that has not come yet (or is
// behind); beyond it they are lost, as a real-time session's buffers are.
constexpr size_t kMaxQueued = 1 << 16;
// The most consumer handles one ProcessTrace takes, as the system's.
constexpr uint32_t kMaxProcessTraceHandles = 64;

struct QueuedEvent {
  GUID provider{};
  EtwEmitRecord record;
  bool withStack = false;
  bool withStartKey = false;
};

struct Consumer {
  TRACEHANDLE handle = 0;
  PEVENT_RECORD_CALLBACK callback = nullptr;
  void* context = nullptr;
  bool closed = false;
  bool inside = false;
};

struct Session {
  std::u16string name;
  TRACEHANDLE handle = 0;
  EVENT_TRACE_PROPERTIES properties{};
  bool system = false;
  bool stopped = false;
  std::vector<std::pair<GUID, EtwEnabling>> providers;
  std::deque<std::shared_ptr<QueuedEvent>> queue;
  uint32_t inflight = 0;
  uint32_t consumersInside = 0;
  // What the session's consumers wait on: an event queued, the session
  // stopped, a consumer closed. The table's `changed` is for the waiters
  // of deliveries and of consumers entering and leaving, so that an event
  // of one session wakes no consumer of another.
  std::condition_variable work;
  // The waits of the ProcessTrace calls over several sessions this one is
  // among: told whatever `work` is told.
  std::vector<std::condition_variable*> groupWork;
  // How often a consumer of the session woke from its wait.
  uint64_t wakeups = 0;

  void NotifyOne() {
    work.notify_one();
    for (std::condition_variable* group : groupWork) group->notify_one();
  }
  void NotifyAll() {
    work.notify_all();
    for (std::condition_variable* group : groupWork) group->notify_all();
  }
};

struct ConsumerRef {
  std::shared_ptr<Session> session;
  std::shared_ptr<Consumer> consumer;
};

struct Table {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Session>> sessions;
  std::map<TRACEHANDLE, ConsumerRef> consumers;
  TRACEHANDLE nextHandle = 0x100;
  uint64_t forbidden = 0;

  Table() { AddSystemSession(); }

  void AddSystemSession() {
    auto security = std::make_shared<Session>();
    security->name = kSecuritySessionName;
    security->handle = nextHandle++;
    security->system = true;
    security->properties.Wnode.BufferSize = sizeof(EVENT_TRACE_PROPERTIES);
    security->properties.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
    security->providers.emplace_back(kSecurityAuditing, EtwEnabling{});
    sessions.push_back(std::move(security));
  }

  std::shared_ptr<Session> ByName(std::u16string_view name) {
    for (const auto& s : sessions) {
      if (s->name == name) return s;
    }
    return nullptr;
  }
  std::shared_ptr<Session> ByHandle(TRACEHANDLE handle) {
    for (const auto& s : sessions) {
      if (s->handle == handle) return s;
    }
    return nullptr;
  }
};

Table& Sessions() {
  static Table* table = new Table();  // lives to the end: consumers may still run at exit
  return *table;
}

bool Faulted(const char* call, const std::string& subject, DWORD* code) {
  if (!AnyApiFaults()) return false;
  int64_t value = 0;
  if (!TakeApiFault(call, subject, &value)) return false;
  *code = static_cast<DWORD>(value);
  return true;
}

std::u16string NameOf(const char16_t* name) {
  if (name == nullptr) return {};
  std::u16string out;
  while (*name != 0) out.push_back(*name++);
  return out;
}

bool Passes(const EtwEnabling& e, const EVENT_DESCRIPTOR& d) {
  if (e.level != 0 && d.Level != 0 && d.Level > e.level) return false;
  if (d.Keyword != 0) {
    if (e.matchAny != 0 && (d.Keyword & e.matchAny) == 0) return false;
    if ((d.Keyword & e.matchAll) != e.matchAll) return false;
  }
  if (e.hasIdFilter) {
    const bool listed = std::find(e.ids.begin(), e.ids.end(), d.Id) != e.ids.end();
    if (listed != e.filterIn) return false;
  }
  return true;
}

void StopLocked(Table& table, const std::shared_ptr<Session>& session) {
  session->stopped = true;
  table.sessions.erase(std::remove(table.sessions.begin(), table.sessions.end(), session),
                       table.sessions.end());
  session->NotifyAll();
  table.changed.notify_all();
}

// Calls the consumer's callback with the record laid out as the system
// lays out a real-time event.
void Deliver(const Consumer& consumer, const QueuedEvent& event) {
  EVENT_RECORD record{};
  EVENT_HEADER& header = record.EventHeader;
  header.Size = sizeof(EVENT_HEADER);
  header.Flags = event.record.flags;
  header.ThreadId = event.record.threadId;
  header.ProcessId = event.record.processId;
  header.TimeStamp = event.record.timeStamp;
  header.ProviderId = event.provider;
  header.EventDescriptor = event.record.descriptor;
  header.ActivityId = event.record.activityId;
  EVENT_HEADER_EXTENDED_DATA_ITEM items[2]{};
  uint16_t count = 0;
  std::vector<uint64_t> stack;
  if (event.withStack) {
    stack.reserve(event.record.stack.size() + 1);
    stack.push_back(event.record.stackMatchId);
    stack.insert(stack.end(), event.record.stack.begin(), event.record.stack.end());
    items[count].ExtType = EVENT_HEADER_EXT_TYPE_STACK_TRACE64;
    items[count].DataSize = static_cast<uint16_t>(stack.size() * sizeof(uint64_t));
    items[count].DataPtr = reinterpret_cast<uintptr_t>(stack.data());
    ++count;
  }
  uint64_t start_key = event.record.processStartKey;
  if (event.withStartKey) {
    items[count].ExtType = EVENT_HEADER_EXT_TYPE_PROCESS_START_KEY;
    items[count].DataSize = sizeof(uint64_t);
    items[count].DataPtr = reinterpret_cast<uintptr_t>(&start_key);
    ++count;
  }
  record.ExtendedDataCount = count;
  record.ExtendedData = count > 0 ? items : nullptr;
  record.UserDataLength = static_cast<uint16_t>(event.record.userData.size());
  record.UserData =
      record.UserDataLength > 0 ? const_cast<char*>(event.record.userData.data()) : nullptr;
  record.UserContext = consumer.context;
  consumer.callback(&record);
}

// The emulated providers with a live source run while somebody listens.
void SyncLiveFeeds() {
  UpdateDnsFeed(EtwProviderEnabledAnywhere(kDnsClientProvider));
  UpdateLoginFeed(EtwProviderEnabledAnywhere(kSecurityAuditingProvider));
  UpdateTcpIpFeed(EtwProviderEnabledAnywhere(kTcpIpProvider));
  UpdateKernelProcessFeed(EtwProviderEnabledAnywhere(kKernelProcessProvider));
}

}  // namespace

std::string EtwGuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

DWORD StartTraceW(TRACEHANDLE* handle, const char16_t* name, EVENT_TRACE_PROPERTIES* properties) {
  const std::u16string logger = NameOf(name);
  if (handle == nullptr || properties == nullptr || logger.empty()) {
    return ERROR_INVALID_PARAMETER;
  }
  DWORD code = 0;
  if (Faulted("StartTrace", Utf16ToUtf8(logger), &code)) return code;
  const uint64_t name_bytes = (logger.size() + 1) * sizeof(char16_t);
  if (properties->Wnode.BufferSize < sizeof(EVENT_TRACE_PROPERTIES) ||
      properties->LoggerNameOffset < sizeof(EVENT_TRACE_PROPERTIES) ||
      properties->LoggerNameOffset + name_bytes > properties->Wnode.BufferSize) {
    return ERROR_BAD_LENGTH;
  }
  if ((properties->LogFileMode & EVENT_TRACE_REAL_TIME_MODE) == 0) return ERROR_INVALID_PARAMETER;
  Table& table = Sessions();
  std::lock_guard<std::mutex> hold(table.lock);
  if (const auto existing = table.ByName(logger)) {
    if (existing->system) ++table.forbidden;
    return ERROR_ALREADY_EXISTS;
  }
  auto session = std::make_shared<Session>();
  session->name = logger;
  session->handle = table.nextHandle++;
  session->properties = *properties;
  std::memcpy(reinterpret_cast<char*>(properties) + properties->LoggerNameOffset, logger.c_str(),
              name_bytes);
  table.sessions.push_back(session);
  *handle = session->handle;
  return ERROR_SUCCESS;
}

DWORD ControlTraceW(TRACEHANDLE handle, const char16_t* name, EVENT_TRACE_PROPERTIES* properties,
                    uint32_t control) {
  (void)properties;
  if (control != EVENT_TRACE_CONTROL_STOP) return ERROR_NOT_SUPPORTED;
  const std::u16string logger = NameOf(name);
  DWORD code = 0;
  if (Faulted("ControlTrace", Utf16ToUtf8(logger), &code)) return code;
  Table& table = Sessions();
  {
    std::lock_guard<std::mutex> hold(table.lock);
    const auto session = handle != 0 ? table.ByHandle(handle) : table.ByName(logger);
    if (!session) return ERROR_WMI_INSTANCE_NOT_FOUND;
    if (session->system) {
      ++table.forbidden;
      return ERROR_ACCESS_DENIED;
    }
    StopLocked(table, session);
  }
  SyncLiveFeeds();
  return ERROR_SUCCESS;
}

DWORD EnableTraceEx(const GUID* provider, const GUID* source, TRACEHANDLE session_handle,
                    uint32_t enabled, uint8_t level, uint64_t match_any, uint64_t match_all,
                    uint32_t enable_property, const EVENT_FILTER_DESCRIPTOR* filter) {
  (void)source;
  if (provider == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  if (Faulted("EnableTraceEx", EtwGuidText(*provider), &code)) return code;
  EtwEnabling enabling;
  enabling.level = level;
  enabling.matchAny = match_any;
  enabling.matchAll = match_all;
  enabling.enableProperty = enable_property;
  if (filter != nullptr) {
    if (filter->Type != EVENT_FILTER_TYPE_EVENT_ID || filter->Ptr == 0 || filter->Size < 4) {
      return ERROR_INVALID_PARAMETER;
    }
    const auto* ids = reinterpret_cast<const EVENT_FILTER_EVENT_ID*>(filter->Ptr);
    if (ids->Count == 0 || filter->Size != 4u + 2u * ids->Count) return ERROR_INVALID_PARAMETER;
    enabling.hasIdFilter = true;
    enabling.filterIn = ids->FilterIn != 0;
    const auto* first = reinterpret_cast<const uint8_t*>(filter->Ptr) + 4;
    for (uint16_t i = 0; i < ids->Count; ++i) {
      uint16_t id = 0;
      std::memcpy(&id, first + 2 * i, sizeof id);
      enabling.ids.push_back(id);
    }
  }
  Table& table = Sessions();
  {
    std::lock_guard<std::mutex> hold(table.lock);
    const auto session = table.ByHandle(session_handle);
    if (!session) return ERROR_INVALID_HANDLE;
    if (session->system) {
      ++table.forbidden;
      return ERROR_ACCESS_DENIED;
    }
    auto& providers = session->providers;
    auto at = std::find_if(providers.begin(), providers.end(),
                           [&](const auto& p) { return p.first == *provider; });
    if (enabled == 0) {
      if (at != providers.end()) providers.erase(at);
    } else if (at != providers.end()) {
      at->second = std::move(enabling);
    } else {
      providers.emplace_back(*provider, std::move(enabling));
    }
  }
  SyncLiveFeeds();
  return ERROR_SUCCESS;
}

TRACEHANDLE OpenTraceW(EVENT_TRACE_LOGFILEW* log) {
  if (log == nullptr || log->LoggerName == nullptr || log->EventRecordCallback == nullptr ||
      (log->ProcessTraceMode & PROCESS_TRACE_MODE_REAL_TIME) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_PROCESSTRACE_HANDLE;
  }
  const std::u16string logger = NameOf(log->LoggerName);
  DWORD code = 0;
  if (Faulted("OpenTrace", Utf16ToUtf8(logger), &code)) {
    SetLastError(code);
    return INVALID_PROCESSTRACE_HANDLE;
  }
  Table& table = Sessions();
  std::lock_guard<std::mutex> hold(table.lock);
  const auto session = table.ByName(logger);
  if (!session) {
    SetLastError(ERROR_WMI_INSTANCE_NOT_FOUND);
    return INVALID_PROCESSTRACE_HANDLE;
  }
  auto consumer = std::make_shared<Consumer>();
  consumer->handle = table.nextHandle++;
  consumer->callback = log->EventRecordCallback;
  consumer->context = log->Context;
  table.consumers[consumer->handle] = ConsumerRef{session, consumer};
  return consumer->handle;
}

DWORD ProcessTrace(TRACEHANDLE* handles, uint32_t count, const uint64_t* start_time,
                   const uint64_t* end_time) {
  (void)start_time;
  (void)end_time;
  if (handles == nullptr || count == 0 || count > kMaxProcessTraceHandles) {
    return ERROR_INVALID_PARAMETER;
  }
  Table& table = Sessions();
  std::unique_lock<std::mutex> hold(table.lock);
  std::vector<ConsumerRef> refs;
  refs.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto found = table.consumers.find(handles[i]);
    if (found == table.consumers.end()) return ERROR_INVALID_HANDLE;
    if (found->second.consumer->inside) return ERROR_INVALID_PARAMETER;
    for (const ConsumerRef& taken : refs) {
      if (taken.consumer == found->second.consumer || taken.session == found->second.session) {
        return ERROR_INVALID_PARAMETER;
      }
    }
    refs.push_back(found->second);
  }
  // One session waits on its own condition; several on one of this call's,
  // which each of them tells as well.
  std::condition_variable group;
  std::condition_variable& wake = count == 1 ? refs[0].session->work : group;
  for (ConsumerRef& ref : refs) {
    ref.consumer->inside = true;
    ++ref.session->consumersInside;
    if (count > 1) ref.session->groupWork.push_back(&group);
  }
  table.changed.notify_all();
  // A consumer is done once closed, or once its session stopped and has
  // nothing queued.
  const auto done = [](const ConsumerRef& ref) {
    return ref.consumer->closed || (ref.session->stopped && ref.session->queue.empty());
  };
  for (;;) {
    ConsumerRef* next = nullptr;
    bool running = false;
    for (ConsumerRef& ref : refs) {
      if (done(ref)) continue;
      running = true;
      if (ref.session->queue.empty()) continue;
      if (next == nullptr || ref.session->queue.front()->record.timeStamp <
                                 next->session->queue.front()->record.timeStamp) {
        next = &ref;
      }
    }
    if (!running) break;
    if (next == nullptr) {
      wake.wait(hold);
      for (ConsumerRef& ref : refs) {
        // A session counts the wakes it was the cause of (all, alone).
        if (count == 1 || !ref.session->queue.empty() || done(ref)) ++ref.session->wakeups;
      }
      continue;
    }
    Session& session = *next->session;
    std::shared_ptr<QueuedEvent> event = std::move(session.queue.front());
    session.queue.pop_front();
    ++session.inflight;
    const std::shared_ptr<Consumer> consumer = next->consumer;
    hold.unlock();
    Deliver(*consumer, *event);
    event.reset();
    hold.lock();
    --session.inflight;
    // Only a drained session is what a delivery waiter looks for.
    if (session.queue.empty() && session.inflight == 0) table.changed.notify_all();
  }
  for (ConsumerRef& ref : refs) {
    ref.consumer->inside = false;
    --ref.session->consumersInside;
    auto& groups = ref.session->groupWork;
    groups.erase(std::remove(groups.begin(), groups.end(), &group), groups.end());
  }
  table.changed.notify_all();
  return ERROR_SUCCESS;
}

DWORD CloseTrace(TRACEHANDLE handle) {
  Table& table = Sessions();
  std::lock_guard<std::mutex> hold(table.lock);
  const auto found = table.consumers.find(handle);
  if (found == table.consumers.end()) return ERROR_INVALID_HANDLE;
  const bool inside = found->second.consumer->inside;
  found->second.consumer->closed = true;
  found->second.session->NotifyAll();
  table.consumers.erase(found);
  table.changed.notify_all();
  return inside ? ERROR_CTX_CLOSE_PENDING : ERROR_SUCCESS;
}

uint32_t EtwEmit(const GUID& provider, const EtwEmitRecord& record) {
  Table& table = Sessions();
  uint32_t queued = 0;
  int64_t stamp = record.timeStamp;
  if (stamp == 0) stamp = static_cast<int64_t>(GetSystemTimeAsFileTime());
  std::lock_guard<std::mutex> hold(table.lock);
  for (const auto& session : table.sessions) {
    for (const auto& [guid, enabling] : session->providers) {
      if (!(guid == provider) || !Passes(enabling, record.descriptor)) continue;
      if (session->queue.size() >= kMaxQueued) {
        ++session->properties.EventsLost;
        break;
      }
      auto event = std::make_shared<QueuedEvent>();
      event->provider = provider;
      event->record = record;
      event->record.timeStamp = stamp;
      event->withStack = (enabling.enableProperty & EVENT_ENABLE_PROPERTY_STACK_TRACE) != 0 &&
                         !record.stack.empty();
      event->withStartKey =
          (enabling.enableProperty & EVENT_ENABLE_PROPERTY_PROCESS_START_KEY) != 0 &&
          record.processStartKey != 0;
      session->queue.push_back(std::move(event));
      session->NotifyOne();
      ++queued;
      break;
    }
  }
  return queued;
}

bool EtwWaitDelivered(uint32_t timeout_ms) {
  Table& table = Sessions();
  std::unique_lock<std::mutex> hold(table.lock);
  return table.changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& session : table.sessions) {
      if (session->consumersInside > 0 && (!session->queue.empty() || session->inflight > 0)) {
        return false;
      }
    }
    return true;
  });
}

std::vector<std::u16string> EtwSessionNames() {
  Table& table = Sessions();
  std::lock_guard<std::mutex> hold(table.lock);
  std::vector<std::u16string> names;
  for (const auto& s : table.sessions) names.push_back(s->name);
  return names;
}

bool EtwSessionEnabling(const std::u16string& name, const GUID& provider, EtwEnabling* out) {
  Table& table = Sessions();
  std::lock_guard<std::mutex> hold(table.lock);
  const auto session = table.ByName(name);
  if (!session) return false;
  for (const auto& [guid, enabling] : session->providers) {
    if (guid == provider) {
      if (out != nullptr) *out = enabling;
      return true;
    }
  }
  return false;
}

bool EtwSessionProperties(const std::u16string& name, EVENT_TRACE_PROPERTIES* out) {
  Table& table = Sessions();
  std::lock_guard<std::mutex> hold(table.lock);
  const auto session = table.ByName(name);
  if (!session) return false;
  if (out != nullptr) *out = session->properties;
  return true;
}

uint32_t EtwActiveConsumers(const std::u16string& name) {
  Table& table = Sessions();
  std::lock_guard<std::mutex> hold(table.lock);
  const auto session = table.ByName(name);
  return session ? session->consumersInside : 0;
}

uint64_t EtwConsumerWakeups(const std::u16string& name) {
  Table& table = Sessions();
  std::lock_guard<std::mutex> hold(table.lock);
  const auto session = table.ByName(name);
  return session ? session->wakeups : 0;
}

uint64_t EtwForbiddenOperations() {
  Table& table = Sessions();
  std::lock_guard<std::mutex> hold(table.lock);
  return table.forbidden;
}

bool EtwProviderEnabledAnywhere(const GUID& provider) {
  Table& table = Sessions();
  std::lock_guard<std::mutex> hold(table.lock);
  for (const auto& session : table.sessions) {
    for (const auto& entry : session->providers) {
      if (entry.first == provider) return true;
    }
  }
  return false;
}

void EtwResetForTesting() {
  Table& table = Sessions();
  {
    std::lock_guard<std::mutex> hold(table.lock);
    for (const auto& session : std::vector<std::shared_ptr<Session>>(table.sessions)) {
      if (!session->system) StopLocked(table, session);
    }
    for (auto& [handle, ref] : table.consumers) {
      ref.consumer->closed = true;
      ref.session->NotifyAll();
    }
    table.consumers.clear();
    table.forbidden = 0;
    table.changed.notify_all();
  }
  SyncLiveFeeds();
}

}  // namespace winemu
