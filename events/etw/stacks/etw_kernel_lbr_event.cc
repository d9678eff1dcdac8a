/*
 * Turns kernel branch-record events into address stacks and parks them by thread id until someone
 * takes them. HandleKernelLbrEvent times the work and has Decode check and unpack the payload;
 * StoreLbrStack and TakeLbrStack are the two ends of a locked, process-wide cache. A stack can be
 * taken once, and storing also sweeps out stale ones.
 */
#include "events/etw/stacks/etw_kernel_lbr_event.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "core/logging/unit_trace.h"
#include "core/sync/mutex.h"
#include "events/queue/event_performance_monitor.h"
#include "winemu/base/clock.h"

namespace ETW {
namespace {

constexpr char kUnit[] = "EtwKernelLbrEvent";
// Reported as "kernel_api_events".
constexpr int32_t kKernelApiPerformanceSource = 22;
constexpr uint8_t kLbrOpcode = 32;
// Versions 0 to 2 are decoded.
constexpr uint8_t kFirstUnknownVersion = 3;
constexpr size_t kHeaderBytes = 24;
constexpr size_t kRecordBytes = 24;
constexpr size_t kThreadIdOffset = 12;
// The first stack value: the second field of the first record, plus 18.
constexpr size_t kFirstValueOffset = 32;
constexpr uint64_t kFirstValueBias = 18;
constexpr uint64_t kStackLifetimeMs = 3000;

struct LbrEntry {
  uint64_t storedAt = 0;
  std::vector<uint64_t> stack;
};

// The lock guards both the entries and the time of the last sweep.
struct LbrStackCache {
  Mutex::CriticalSectionLock lock;
  std::map<uint32_t, LbrEntry> entries;
  uint64_t lastSweep = 0;
};

// Never freed, so the cache stays usable while other static objects are destroyed at exit.
LbrStackCache &Cache() {
  static auto *cache = new LbrStackCache();
  return *cache;
}

// Copies the bytes because the payload need not be aligned for 64-bit reads.
uint64_t ReadU64(const uint8_t *bytes) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

NimboStatus Decode(const winemu::EVENT_RECORD *record) {
  if (record == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  const winemu::EVENT_DESCRIPTOR &descriptor = record->EventHeader.EventDescriptor;
  if (descriptor.Opcode != kLbrOpcode) return TK_UNIT_FAIL(kUnit, kStatusInvalidType);
  if (descriptor.Version >= kFirstUnknownVersion) return TK_UNIT_FAIL(kUnit, kStatusInvalidVersion);
  const size_t length = record->UserDataLength;
  // Must precede the thread id read, which takes bytes 12 to 15.
  if (length < kHeaderBytes || record->UserData == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusDataSizeIsIncorrect);
  }
  const auto *payload = static_cast<const uint8_t *>(record->UserData);
  uint32_t thread_id = 0;
  std::memcpy(&thread_id, payload + kThreadIdOffset, sizeof thread_id);
  // The payload is a header and whole records: 72 bytes hold two, 70 are rejected.
  if (thread_id == 0 || (length - kHeaderBytes) % kRecordBytes != 0) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidFormat);
  }
  const size_t count = (length - kHeaderBytes) / kRecordBytes;
  // Also protects the read below, since bytes 32 to 39 belong to the first record.
  if (count == 0) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  std::vector<uint64_t> stack;
  stack.reserve(count + 1);
  stack.push_back(ReadU64(payload + kFirstValueOffset) + kFirstValueBias);
  // A record that repeats the one before it adds nothing (the first is
  // compared with 0).
  uint64_t previous = 0;
  // Records A, A, B add A and B behind the first value.
  for (size_t i = 0; i < count; ++i) {
    const uint64_t address = ReadU64(payload + kHeaderBytes + i * kRecordBytes);
    if (address != previous) stack.push_back(address);
    previous = address;
  }
  StoreLbrStack(thread_id, std::move(stack));
  return kStatusSuccess;
}

}  // namespace

NimboStatus HandleKernelLbrEvent(const winemu::EVENT_RECORD *record) {
  // No record carries this measurement: the handler holds and ends it.
  EventPerformanceMonitor::MeasurementRef measurement =
      EventPerformanceMonitor::StartMeasurement(kKernelApiPerformanceSource, std::string());
  // The status is held so that the measurement also ends when decoding fails.
  const NimboStatus status = Decode(record);
  if (measurement) measurement->Finish();
  return status;
}

void StoreLbrStack(uint32_t thread_id, std::vector<uint64_t> stack) {
  const uint64_t now = winemu::GetTickCount64();
  LbrStackCache &cache = Cache();
  Mutex::LockGuard hold(cache.lock);
  // The first test keeps the unsigned subtraction from wrapping soon after start-up. Sweeps run
  // more than 3000 ms apart, so an entry can outlive that age until the next one.
  if (now >= kStackLifetimeMs && cache.lastSweep < now - kStackLifetimeMs) {
    cache.lastSweep = now;
    std::erase_if(cache.entries, [&](const auto &entry) {
      return entry.second.storedAt < now - kStackLifetimeMs;
    });
  }
  // A newer stack replaces one that the same thread left untaken.
  LbrEntry &entry = cache.entries[thread_id];
  entry.storedAt = now;
  entry.stack = std::move(stack);
}

// Removes what it returns, and gives an empty stack for an unknown thread. The entry's age is not
// checked here.
std::vector<uint64_t> TakeLbrStack(uint32_t thread_id) {
  LbrStackCache &cache = Cache();
  Mutex::LockGuard hold(cache.lock);
  const auto found = cache.entries.find(thread_id);
  if (found == cache.entries.end()) return {};
  std::vector<uint64_t> stack = std::move(found->second.stack);
  cache.entries.erase(found);
  return stack;
}

NimboStatus EnableLbrTracing(uint64_t /*sessionHandle*/) {
  TK_UNIT_TRACE_SET(kUnit, kStatusNotImplemented);
  return kStatusNotImplemented;
}

void ResetLbrStacksForTesting() {
  LbrStackCache &cache = Cache();
  Mutex::LockGuard hold(cache.lock);
  cache.entries.clear();
  cache.lastSweep = 0;
}

}  // namespace ETW
