// Event Tracing for Windows, as the agent's ETW collection uses it: trace
// sessions (StartTraceW, ControlTraceW), provider enabling (EnableTraceEx,
// with level, keywords, enable properties and an event-id filter) and
// real-time consumption (OpenTraceW, ProcessTrace, CloseTrace; the record
// callback runs on the thread that called ProcessTrace). There is no kernel
// logger behind it: events come from the emulated providers (the live DNS
// feed, winemu/etw/dns_feed.h) and from tests through EtwEmit. The layer
// itself decides what each session receives, as the system does: the
// enabled level, the keywords and the id filter select, and a stack trace
// (extended item 6) or process start key (13) is attached only when the
// session's EnableProperty asks for it.
//
// The operating system's "EventLog-Security" session exists from the start
// and carries the Security-Auditing provider; it may only be opened and
// closed: a start, stop or enable on it is refused with ERROR_ACCESS_DENIED
// and counted (EtwForbiddenOperations) so that tests can assert the agent
// never tries.
//
// Failures are injectable through winemu/base/api_faults.h: "StartTrace"
// and "ControlTrace" (subject: the logger name), "EnableTraceEx" (subject:
// the provider GUID as EtwGuidText writes it), "OpenTrace" (subject: the
// logger name), "TdhGetEventInformation" (no subject).
//
// Thread-safety: every function may be called from any thread; the
// session table has one lock, and each consumer waits on its own queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/wmi/com.h"

namespace winemu {

using TRACEHANDLE = uint64_t;
inline constexpr TRACEHANDLE INVALID_PROCESSTRACE_HANDLE = ~uint64_t{0};

inline constexpr DWORD ERROR_WMI_INSTANCE_NOT_FOUND = 4201;
inline constexpr DWORD ERROR_CTX_CLOSE_PENDING = 7007;

inline constexpr uint32_t EVENT_TRACE_CONTROL_STOP = 1;
inline constexpr uint32_t WNODE_FLAG_TRACED_GUID = 0x20000;
inline constexpr uint32_t EVENT_TRACE_REAL_TIME_MODE = 0x100;
inline constexpr uint32_t PROCESS_TRACE_MODE_REAL_TIME = 0x100;
inline constexpr uint32_t PROCESS_TRACE_MODE_RAW_TIMESTAMP = 0x1000;
inline constexpr uint32_t PROCESS_TRACE_MODE_EVENT_RECORD = 0x10000000;

inline constexpr uint32_t EVENT_ENABLE_PROPERTY_STACK_TRACE = 0x4;
inline constexpr uint32_t EVENT_ENABLE_PROPERTY_PROCESS_START_KEY = 0x80;

inline constexpr uint32_t EVENT_FILTER_TYPE_EVENT_ID = 0x80000200;

inline constexpr uint16_t EVENT_HEADER_FLAG_32_BIT_HEADER = 0x20;
inline constexpr uint16_t EVENT_HEADER_FLAG_64_BIT_HEADER = 0x40;

inline constexpr uint16_t EVENT_HEADER_EXT_TYPE_STACK_TRACE64 = 6;
inline constexpr uint16_t EVENT_HEADER_EXT_TYPE_PROCESS_START_KEY = 13;
inline constexpr uint16_t EVENT_HEADER_EXT_TYPE_STACK_KEY32 = 17;
inline constexpr uint16_t EVENT_HEADER_EXT_TYPE_STACK_KEY64 = 18;

struct WNODE_HEADER {
  uint32_t BufferSize;
  uint32_t ProviderId;
  uint64_t HistoricalContext;
  int64_t TimeStamp;
  GUID Guid;
  uint32_t ClientContext;
  uint32_t Flags;
};
static_assert(sizeof(WNODE_HEADER) == 48);

struct EVENT_TRACE_PROPERTIES {
  WNODE_HEADER Wnode;
  uint32_t BufferSize;
  uint32_t MinimumBuffers;
  uint32_t MaximumBuffers;
  uint32_t MaximumFileSize;
  uint32_t LogFileMode;
  uint32_t FlushTimer;
  uint32_t EnableFlags;
  int32_t AgeLimit;
  uint32_t NumberOfBuffers;
  uint32_t FreeBuffers;
  uint32_t EventsLost;
  uint32_t BuffersWritten;
  uint32_t LogBuffersLost;
  uint32_t RealTimeBuffersLost;
  uint64_t LoggerThreadId;
  uint32_t LogFileNameOffset;
  uint32_t LoggerNameOffset;
};
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == 120);

struct EVENT_DESCRIPTOR {
  uint16_t Id;
  uint8_t Version;
  uint8_t Channel;
  uint8_t Level;
  uint8_t Opcode;
  uint16_t Task;
  uint64_t Keyword;
};

struct EVENT_HEADER {
  uint16_t Size;
  uint16_t HeaderType;
  uint16_t Flags;
  uint16_t EventProperty;
  uint32_t ThreadId;
  uint32_t ProcessId;
  int64_t TimeStamp;
  GUID ProviderId;
  EVENT_DESCRIPTOR EventDescriptor;
  uint64_t ProcessorTime;
  GUID ActivityId;
};

struct EVENT_HEADER_EXTENDED_DATA_ITEM {
  uint16_t Reserved1;
  uint16_t ExtType;
  uint16_t Reserved2;
  uint16_t DataSize;
  uint64_t DataPtr;
};

struct EVENT_RECORD {
  EVENT_HEADER EventHeader;
  uint8_t ProcessorNumber;
  uint8_t Alignment;
  uint16_t LoggerId;
  uint16_t ExtendedDataCount;
  uint16_t UserDataLength;
  EVENT_HEADER_EXTENDED_DATA_ITEM* ExtendedData;
  void* UserData;
  void* UserContext;
};

using PEVENT_RECORD_CALLBACK = void (*)(EVENT_RECORD* record);

struct EVENT_TRACE_LOGFILEW {
  char16_t* LogFileName;
  char16_t* LoggerName;
  int64_t CurrentTime;
  uint32_t BuffersRead;
  uint32_t ProcessTraceMode;
  uint32_t EventsLost;
  uint32_t IsKernelTrace;
  PEVENT_RECORD_CALLBACK EventRecordCallback;
  void* Context;
};

struct EVENT_FILTER_DESCRIPTOR {
  uint64_t Ptr;
  uint32_t Size;
  uint32_t Type;
};

// The payload of an event-id filter: `Count` ids follow the head.
struct EVENT_FILTER_EVENT_ID {
  uint8_t FilterIn;
  uint8_t Reserved;
  uint16_t Count;
  uint16_t Events[1];
};

// Creates the real-time session `name` described by `properties` (the
// logger name is also copied to LoggerNameOffset). 0 with *handle set;
// ERROR_ALREADY_EXISTS when a session of that name runs; ERROR_BAD_LENGTH
// for a properties block too small for its name area; ERROR_INVALID_PARAMETER
// for a missing name or a mode without real time.
DWORD StartTraceW(TRACEHANDLE* handle, const char16_t* name, EVENT_TRACE_PROPERTIES* properties);
// EVENT_TRACE_CONTROL_STOP of the session given by handle (0: by name):
// 0, ERROR_WMI_INSTANCE_NOT_FOUND when there is none. A stop ends every
// ProcessTrace of the session once the events already queued are delivered
// to it. Other controls: ERROR_NOT_SUPPORTED.
DWORD ControlTraceW(TRACEHANDLE handle, const char16_t* name, EVENT_TRACE_PROPERTIES* properties,
                    uint32_t control);
// Enables (or with enabled 0 disables) a provider on a session. 0;
// ERROR_INVALID_HANDLE for no such session; ERROR_INVALID_PARAMETER for a
// filter that is not a well-formed event-id filter.
DWORD EnableTraceEx(const GUID* provider, const GUID* source, TRACEHANDLE session, uint32_t enabled,
                    uint8_t level, uint64_t match_any, uint64_t match_all, uint32_t enable_property,
                    const EVENT_FILTER_DESCRIPTOR* filter);
// A consumer handle of the real-time session named by log->LoggerName, or
// INVALID_PROCESSTRACE_HANDLE with the last error set
// (ERROR_WMI_INSTANCE_NOT_FOUND, ERROR_INVALID_PARAMETER).
TRACEHANDLE OpenTraceW(EVENT_TRACE_LOGFILEW* log);
// Delivers the sessions' events to the callbacks of the consumer handles
// (1 to 64, of different sessions, none in another ProcessTrace) on the
// calling thread, the oldest queued event of them first, until every one of
// them has its session stopped or its handle closed; 0, ERROR_INVALID_HANDLE
// for an unknown handle, ERROR_INVALID_PARAMETER for a count out of range or
// a handle given twice or already consumed.
DWORD ProcessTrace(TRACEHANDLE* handles, uint32_t count, const uint64_t* start_time,
                   const uint64_t* end_time);
// Closes a consumer handle (a running ProcessTrace returns):
// 0, or ERROR_CTX_CLOSE_PENDING when a ProcessTrace was running on it;
// ERROR_INVALID_HANDLE for an unknown handle.
DWORD CloseTrace(TRACEHANDLE handle);

// ---- The providers' side and the tests' view -------------------------

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string EtwGuidText(const GUID& guid);

// One event as a provider writes it.
struct EtwEmitRecord {
  EVENT_DESCRIPTOR descriptor{};
  uint32_t processId = 0;
  uint32_t threadId = 0;
  // 0: the clock's current file time.
  int64_t timeStamp = 0;
  // Header flags (EVENT_HEADER_FLAG_32_BIT_HEADER for a 32-bit writer; the
  // 64-bit flag is the default).
  uint16_t flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
  std::string userData;
  // The user-mode stack and its match id (attached only to sessions that
  // asked for stacks, and only when not empty).
  std::vector<uint64_t> stack;
  uint64_t stackMatchId = 0;
  // The writer's process start key (attached only to sessions that asked
  // for it; 0: none).
  uint64_t processStartKey = 0;
  // The header's activity id (the TCPIP provider's connection key).
  GUID activityId{};
};

// Offers one event of `provider` to every session on which the provider is
// enabled and whose level, keywords and id filter let it through. Returns
// the number of sessions that queued it.
uint32_t EtwEmit(const GUID& provider, const EtwEmitRecord& record);
// Waits until every event queued so far was handed to its consumer's
// callback and the callback returned (sessions without a consumer do not
// count). False after `timeout_ms` of real time.
bool EtwWaitDelivered(uint32_t timeout_ms);

// The enabling of one provider on one session, as the layer holds it.
struct EtwEnabling {
  uint8_t level = 0;
  uint64_t matchAny = 0;
  uint64_t matchAll = 0;
  uint32_t enableProperty = 0;
  bool hasIdFilter = false;
  bool filterIn = false;
  std::vector<uint16_t> ids;
};

// The names of the running sessions, in creation order ("EventLog-Security"
// included).
std::vector<std::u16string> EtwSessionNames();
// The session's log-file mode and the enabling of `provider` on it; false
// when either is absent.
bool EtwSessionEnabling(const std::u16string& session, const GUID& provider, EtwEnabling* out);
bool EtwSessionProperties(const std::u16string& session, EVENT_TRACE_PROPERTIES* out);
// The number of consumers currently inside ProcessTrace for the session.
uint32_t EtwActiveConsumers(const std::u16string& session);
// How often the session's consumers woke to look at its queue: once per
// event or batch of events queued to it, and for its stop or a close;
// events of other sessions wake none of them.
uint64_t EtwConsumerWakeups(const std::u16string& session);
// Refused operations on "EventLog-Security".
uint64_t EtwForbiddenOperations();
// Providers enabled on any session, for the emulated providers that only
// run while somebody listens (the live DNS feed).
bool EtwProviderEnabledAnywhere(const GUID& provider);
// Stops every session (the operating system's own is kept) and clears the
// counters; for tests that share a process.
void EtwResetForTesting();

}  // namespace winemu
