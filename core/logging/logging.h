// The process-wide diagnostic logger: one call, Logging::LogMessage, hands a
// printf-style message (formatted by winemu's formatter, with the Windows
// meaning of %S/%ls/%ws/%hs) to every sink registered for its level. Call
// sites go through TK_LOG, which tests the level's enabled flag first, so a
// level without sinks costs one byte test and no formatting. The same unit
// keeps the per-thread record of the last system error code, the cache of
// system message texts and the allocator with a size header.
// Thread-safe: deliveries and list changes are serialised by one recursive
// sink lock; a sink that logs while it runs has its inner call dropped.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/status.h"

enum LogLevel : unsigned {
  kLogEmergency = 0,
  kLogAlert = 1,
  kLogCritical = 2,
  kLogError = 3,
  kLogWarning = 4,
  kLogNotice = 5,
  kLogInfo = 6,
  kLogDebug = 7,
  kLogTrace = 8,
};
inline constexpr unsigned kLogLevelCount = 9;

// A sink: (level, unit, line, format, arguments). Must do nothing for a level
// of 9 or more and for a null format.
using LogSink = void (*)(unsigned level, const char* unit, unsigned line, const char* format,
                         va_list args);

namespace Logging {

// One flag per level, 1 exactly when the level has at least one sink. Read
// without a lock by every call site.
inline std::atomic<uint8_t> LevelEnabled[kLogLevelCount];

inline bool IsLevelEnabled(unsigned level) {
  return level < kLogLevelCount && LevelEnabled[level].load(std::memory_order_relaxed) != 0;
}

// The lower-case name of a level ("emergency" .. "trace"), or null for 9 or more.
const char* LevelName(unsigned level);

class Logger;
Logger& Instance();

void LogMessage(unsigned level, const char* unit, unsigned line, const char* format, ...);
void AddSink(unsigned level, LogSink sink);
NimboStatus RemoveSink(LogSink sink, unsigned from_level);
void RemoveAllSinks();

// While one lives on a thread, that thread's lines reach the diagnostic log
// but not the console sinks: for work whose failures its caller reports on
// the console once itself (the output's sends and checks, whose outage is
// one warning of the bulk consumer). Scopes nest.
class ScopedConsoleQuiet {
 public:
  ScopedConsoleQuiet();
  ~ScopedConsoleQuiet();
  ScopedConsoleQuiet(const ScopedConsoleQuiet&) = delete;
  ScopedConsoleQuiet& operator=(const ScopedConsoleQuiet&) = delete;

 private:
  bool previous_;
};
// True on a thread inside a ScopedConsoleQuiet; the console sinks ask.
bool IsConsoleQuiet();

// The console sinks (StderrSink, StdoutSink) are in service/logging/console_sinks.h.
void DebuggerSink(unsigned level, const char* unit, unsigned line, const char* format,
                  va_list args);

// Writes "%Y-%m-%d %H:%M:%S: " in local time into a buffer of at least 30
// bytes; leaves it empty when the time cannot be converted.
void FormatTimestampPrefix(char* buffer);

NimboStatus SetThreadSystemStatus(uint32_t code);
uint32_t GetThreadSystemStatus(int* found = nullptr);
uint32_t GetThreadSystemStatusOrInternalError();
void ClearThreadSystemStatus(uint32_t thread_id);
// The system's message text of a code, "(unknown)" when it has none; the
// pointer stays valid until the process ends.
const char* SystemStatusText(uint32_t code);

}  // namespace Logging

namespace Memory {
void* Allocate(uint64_t size);
void* Reallocate(void* pointer, uint64_t size);
bool CheckPointer(const void* pointer);
void Free(void* pointer);
}  // namespace Memory

// The unit name of a log line is the file name of the source unit.
#define TK_UNIT __FILE_NAME__

// Logs "unit:line <message>" at a level, doing nothing when the level has no sink.
#define TK_LOG(level, fmt, ...)                                                          \
  do {                                                                                   \
    if (::Logging::IsLevelEnabled(level)) {                                              \
      ::Logging::LogMessage((level), TK_UNIT, __LINE__, "%s:%u " fmt, TK_UNIT,           \
                            static_cast<unsigned>(__LINE__) __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                    \
  } while (0)

// The trace line of an operation's failure exit.
#define TK_TRACE_CLEANUP(status) \
  TK_LOG(kLogTrace, "Cleanup status (%s)", NimboStatusToString(status))

// The trace line of a status recorded while the operation goes on.
#define TK_TRACE_SET(status) TK_LOG(kLogTrace, "Set status (%s)", NimboStatusToString(status))

// After a failed system call: records the system code for the thread and
// traces it with the status the caller returns.
#define TK_TRACE_SYSTEM_ERROR(status, code)                                                   \
  do {                                                                                        \
    const uint32_t tk_code_ = static_cast<uint32_t>(code);                                    \
    (void)::Logging::SetThreadSystemStatus(tk_code_);                                         \
    TK_LOG(kLogTrace, "Function returned error status (%s) because of system status (%d/%s)", \
           NimboStatusToString(status), static_cast<int>(tk_code_),                           \
           ::Logging::SystemStatusText(tk_code_));                                            \
  } while (0)
