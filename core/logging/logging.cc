/*
 * Hands each log line to the sinks listed for its level, remembers a system status code for each
 * thread, and supplies heap blocks that carry their size. The log functions pass their calls on to
 * a single Logger, which guards the sink lists and the status table with separate locks. A sink
 * runs while the sink lock is held, so deliveries come one at a time and a line logged by a sink
 * is dropped. The memory functions report refused requests through the same tracing macro as the
 * log functions.
 */
#include "core/logging/logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "winemu/base/clock.h"
#include "winemu/base/debug_output.h"
#include "winemu/base/errors.h"
#include "winemu/base/format.h"

namespace Logging {

namespace {

constexpr size_t kSinkListCapacity = 10;
constexpr size_t kThreadStatusSlots = 200;
constexpr uint32_t kInternalErrorCode = 1359;  // ERROR_INTERNAL_ERROR
constexpr size_t kTimestampBufferSize = 30;
constexpr size_t kDebuggerBufferSize = 1024;

const char* const kLevelNames[kLogLevelCount] = {
    "emergency", "alert", "critical", "error", "warning", "notice", "info", "debug", "trace",
};

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

int64_t CurrentUnixSeconds() {
  const uint64_t file_time = winemu::GetSystemTimeAsFileTime();
  // The difference is unsigned, so a clock set before 1970 is subtracted the other way round and
  // negated instead of wrapping.
  if (file_time < winemu::kFileTimeUnixEpoch) {
    return -static_cast<int64_t>((winemu::kFileTimeUnixEpoch - file_time) / 10000000ULL);
  }
  return static_cast<int64_t>((file_time - winemu::kFileTimeUnixEpoch) / 10000000ULL);
}

struct ThreadStatusSlot {
  uint32_t thread_id;
  uint32_t in_use;
  uint32_t code;
  int64_t time;
};

// Clears the in-call flag when a delivery or a list change ends, also when
// a sink throws, so that one throwing sink does not silence the logger.
class InCallScope {
 public:
  explicit InCallScope(int32_t* flag) : flag_(flag) { *flag_ = 1; }
  ~InCallScope() { *flag_ = 0; }
  InCallScope(const InCallScope&) = delete;
  InCallScope& operator=(const InCallScope&) = delete;

 private:
  int32_t* flag_;
};

}  // namespace

class Logger {
 public:
  Logger() {
    for (auto& list : sinks_) list.reserve(kSinkListCapacity);
    std::memset(thread_status_, 0, sizeof(thread_status_));
  }

  void Deliver(unsigned level, const char* unit, unsigned line, const char* format, va_list args) {
    Mutex::LockGuard guard(sink_lock_);
    if (in_call_ != 0) return;  // a sink logging while it runs
    InCallScope scope(&in_call_);
    for (LogSink sink : sinks_[level]) {
      if (sink == nullptr) continue;
      // A sink uses up the argument list it reads, so each one gets its own copy.
      va_list copy;
      va_copy(copy, args);
      sink(level, unit, line, format, copy);
      va_end(copy);
    }
  }

  void Add(unsigned level, LogSink sink) {
    Mutex::LockGuard guard(sink_lock_);
    // A sink that changes the lists while it runs is ignored without a report; otherwise the loop
    // in Deliver could go on over a vector that has moved.
    if (in_call_ != 0) return;
    InCallScope scope(&in_call_);
    auto& list = sinks_[level];
    if (std::find(list.begin(), list.end(), sink) == list.end()) list.push_back(sink);
    LevelEnabled[level].store(1, std::memory_order_relaxed);
  }

  void Remove(LogSink sink, unsigned from_level) {
    for (unsigned level = from_level; level < kLogLevelCount; ++level) {
      // The lock is taken anew for each level, so other threads can log between two levels and the
      // sink may still be called for the higher ones until the loop ends.
      Mutex::LockGuard guard(sink_lock_);
      if (in_call_ != 0) continue;
      InCallScope scope(&in_call_);
      auto& list = sinks_[level];
      auto it = std::find(list.begin(), list.end(), sink);
      if (it != list.end()) list.erase(it);
      if (list.empty()) LevelEnabled[level].store(0, std::memory_order_relaxed);
    }
  }

  void RemoveAll() {
    Mutex::LockGuard guard(sink_lock_);
    if (in_call_ != 0) return;
    InCallScope scope(&in_call_);
    for (unsigned level = 0; level < kLogLevelCount; ++level) {
      sinks_[level].clear();
      LevelEnabled[level].store(0, std::memory_order_relaxed);
    }
  }

  // Empties the lists at process exit. The locks are kept: a thread or a
  // static destructor that logs after this point finds no sink, instead of
  // a destroyed lock.
  void Teardown() {
    Mutex::LockGuard guard(sink_lock_);
    for (unsigned level = 0; level < kLogLevelCount; ++level) {
      LevelEnabled[level].store(0, std::memory_order_relaxed);
      std::vector<LogSink>().swap(sinks_[level]);
    }
  }

  void SetStatus(uint32_t thread_id, uint32_t code, int64_t now) {
    Mutex::SrwLockGuard guard(status_lock_, Mutex::SrwMode::kExclusive);
    size_t candidate = 0;
    // Picks the slot for a thread that has none: a free slot counts as time 0 and so beats one in
    // use, the last free one winning. With all slots in use the oldest entry is given up: among
    // times 50, 30 and 40 with now at 100 the second is chosen, and its thread loses its code.
    int64_t candidate_time = now;
    for (size_t i = 0; i < kThreadStatusSlots; ++i) {
      ThreadStatusSlot& slot = thread_status_[i];
      // in_use is not tested, so a thread takes back its cleared slot and no thread holds two.
      if (slot.thread_id == thread_id) {
        slot.in_use = 1;
        slot.code = code;
        slot.time = now;
        return;
      }
      if (slot.in_use != 0 && slot.time > candidate_time) continue;
      candidate = i;
      candidate_time = slot.in_use != 0 ? slot.time : 0;
    }
    ThreadStatusSlot& slot = thread_status_[candidate];
    slot.in_use = 1;
    slot.code = code;
    slot.time = now;
    slot.thread_id = thread_id;
  }

  uint32_t GetStatus(uint32_t thread_id, int* found) {
    Mutex::SrwLockGuard guard(status_lock_, Mutex::SrwMode::kExclusive);
    for (const ThreadStatusSlot& slot : thread_status_) {
      if (slot.thread_id == thread_id && slot.in_use != 0) {
        // found is written only on a match, so the caller sets it to 0 first; without it a
        // recorded code of 0 looks like none.
        if (found) *found = 1;
        return slot.code;
      }
    }
    return 0;
  }

  // The system gives thread ids out again, so without this call a new thread could read the code
  // of an ended one.
  void ClearStatus(uint32_t thread_id) {
    Mutex::SrwLockGuard guard(status_lock_, Mutex::SrwMode::kExclusive);
    for (ThreadStatusSlot& slot : thread_status_) {
      if (slot.thread_id == thread_id) {
        slot.in_use = 0;
        slot.time = 0;
        return;
      }
    }
  }

 private:
  Mutex::CriticalSectionLock sink_lock_;
  std::vector<LogSink> sinks_[kLogLevelCount] TK_GUARDED_BY(sink_lock_);
  int32_t in_call_ TK_GUARDED_BY(sink_lock_) = 0;
  Mutex::SrwLock status_lock_;
  ThreadStatusSlot thread_status_[kThreadStatusSlots] TK_GUARDED_BY(status_lock_);
};

Logger& Instance() {
  // Built once, never destroyed (see Logger::Teardown).
  static Logger* logger = [] {
    Logger* created = new Logger;
    std::atexit([] { Instance().Teardown(); });
    return created;
  }();
  return *logger;
}

const char* LevelName(unsigned level) {
  return level < kLogLevelCount ? kLevelNames[level] : nullptr;
}

void LogMessage(unsigned level, const char* unit, unsigned line, const char* format, ...) {
  if (level >= kLogLevelCount || format == nullptr) return;
  va_list args;
  va_start(args, format);
  Instance().Deliver(level, unit, line, format, args);
  va_end(args);
}

void AddSink(unsigned level, LogSink sink) {
  if (level >= kLogLevelCount || sink == nullptr) return;
  Instance().Add(level, sink);
}

NimboStatus RemoveSink(LogSink sink, unsigned from_level) {
  if (sink == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Instance().Remove(sink, from_level);
  return kStatusSuccess;
}

void RemoveAllSinks() { Instance().RemoveAll(); }

namespace {
thread_local bool t_console_quiet = false;
}  // namespace

// The previous value is saved before the flag is set, so an inner scope that ends leaves the outer
// one quiet.
ScopedConsoleQuiet::ScopedConsoleQuiet() : previous_(t_console_quiet) { t_console_quiet = true; }
ScopedConsoleQuiet::~ScopedConsoleQuiet() { t_console_quiet = previous_; }
bool IsConsoleQuiet() { return t_console_quiet; }

void DebuggerSink(unsigned level, const char* /*unit*/, unsigned /*line*/, const char* format,
                  va_list args) {
  if (level >= kLogLevelCount || format == nullptr) return;
  char buffer[kDebuggerBufferSize] = {};
  const size_t length = winemu::FormatToBufferV(buffer, sizeof(buffer), format, args);
  // A text of 5 characters gets its newline at 5 and the zero at 6. One of 1023 gives up its last
  // character: newline at 1022, zero at 1023. Longer texts go out cut and without an added
  // newline.
  if (length < sizeof(buffer)) {
    // A text that fitted ends in a newline; at most 1022 characters of it
    // stay before the newline so the terminating zero still fits.
    const size_t newline_at = std::min<size_t>(length, kDebuggerBufferSize - 2);
    buffer[newline_at] = '\n';
    buffer[newline_at + 1] = '\0';
  }
  winemu::OutputDebugStringA(buffer);
}

// The buffer must hold 30 bytes. The finished prefix has 21 characters for a four-digit year, and
// a failed conversion leaves an empty text.
void FormatTimestampPrefix(char* buffer) {
  if (buffer == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return;
  }
  buffer[0] = '\0';
  const time_t now = static_cast<time_t>(CurrentUnixSeconds());
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return;
  }
  if (std::strftime(buffer, kTimestampBufferSize, "%Y-%m-%d %H:%M:%S: ", &local) == 0) {
    buffer[0] = '\0';
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
  }
}

NimboStatus SetThreadSystemStatus(uint32_t code) {
  Instance().SetStatus(CurrentThreadId(), code, CurrentUnixSeconds());
  return kStatusSuccess;
}

uint32_t GetThreadSystemStatus(int* found) {
  if (found) *found = 0;
  return Instance().GetStatus(CurrentThreadId(), found);
}

uint32_t GetThreadSystemStatusOrInternalError() {
  int found = 0;
  const uint32_t code = GetThreadSystemStatus(&found);
  return found != 0 ? code : kInternalErrorCode;
}

void ClearThreadSystemStatus(uint32_t thread_id) { Instance().ClearStatus(thread_id); }

namespace {

// Texts handed out stay valid until the process ends: the cache is never
// destroyed and std::map nodes do not move.
struct StatusTextCache {
  Mutex::SrwLock lock;
  std::map<uint32_t, std::string> texts TK_GUARDED_BY(lock);
};

StatusTextCache& TextCache() {
  static StatusTextCache* cache = new StatusTextCache;
  return *cache;
}

}  // namespace

const char* SystemStatusText(uint32_t code) {
  StatusTextCache& cache = TextCache();
  {
    Mutex::SrwSharedGuard read(cache.lock);
    auto it = cache.texts.find(code);
    if (it != cache.texts.end()) return it->second.c_str();
  }
  std::string text;
  // No lock is held during the lookup, so two threads may fetch the same text; emplace keeps the
  // first and both return its pointer. Codes without a text are not stored and are looked up each
  // time.
  if (!winemu::SystemMessageText(code, &text)) return "(unknown)";
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  Mutex::SrwLockGuard write(cache.lock, Mutex::SrwMode::kExclusive);
  auto inserted = cache.texts.emplace(code, std::move(text));
  return inserted.first->second.c_str();
}

}  // namespace Logging

namespace Memory {

namespace {

constexpr uint64_t kHeaderSize = sizeof(uint64_t);
// Sizes from here on would overflow the 64-bit size of block and header.
constexpr uint64_t kRefusedSize = UINT64_MAX - kHeaderSize + 1;
static_assert(sizeof(size_t) == sizeof(uint64_t), "block sizes are 64-bit");

uint64_t* HeaderOf(void* pointer) { return static_cast<uint64_t*>(pointer) - 1; }

}  // namespace

void* Allocate(uint64_t size) {
  // The largest size accepted is 2^64 - 9, which with the 8 bytes of header is just 2^64 - 1.
  if (size == 0 || size >= kRefusedSize) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return nullptr;
  }
  auto* block = static_cast<uint64_t*>(std::calloc(1, static_cast<size_t>(size + kHeaderSize)));
  if (block == nullptr) {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
    return nullptr;
  }
  // The size goes in front of the block and the caller gets the address behind it, so only
  // pointers from Allocate or Reallocate may reach Free or HeaderOf.
  block[0] = size;
  return block + 1;
}

void* Reallocate(void* pointer, uint64_t size) {
  if (pointer == nullptr) return Allocate(size);
  // Size 0 passes here, unlike in Allocate: the block shrinks to its header and the returned
  // pointer still has to be freed.
  if (size >= kRefusedSize) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return nullptr;
  }
  uint64_t* header = HeaderOf(pointer);
  // Read before realloc, which may move the block and free the old header.
  const uint64_t old_size = *header;
  auto* block =
      static_cast<uint64_t*>(std::realloc(header, static_cast<size_t>(size + kHeaderSize)));
  // The old block is untouched by a failed realloc and still belongs to the caller.
  if (block == nullptr) {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
    return nullptr;
  }
  // The grown part is zeroed as in Allocate: going from 16 to 40 bytes clears the 24 bytes from
  // offset 16 on.
  if (size > old_size) {
    std::memset(reinterpret_cast<unsigned char*>(block + 1) + old_size, 0,
                static_cast<size_t>(size - old_size));
  }
  block[0] = size;
  return block + 1;
}

bool CheckPointer(const void* pointer) {
  if (pointer == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return false;
  }
  return true;
}

void Free(void* pointer) {
  // A null pointer is traced, not passed over in silence as std::free does.
  if (!CheckPointer(pointer)) return;
  std::free(HeaderOf(pointer));
}

}  // namespace Memory
