#include "events/queue/trusted_process_messages.h"

#include <cstring>
#include <memory>

#include "core/logging/unit_trace.h"
#include "eventlib/process_event.h"
#include "policy/lists/policy_lists.h"

namespace EventsCache {
namespace {

constexpr const char* kUnit = "EventsCache";

constexpr uint32_t kAsyncProcess = 0x80000002;
constexpr int32_t kOpcodeCreation = 1;
constexpr int32_t kOpcodeTermination = 2;

template <typename T>
T At(const uint8_t* body, size_t offset) {
  T value;
  std::memcpy(&value, body + offset, sizeof(T));
  return value;
}

// Where a message type holds its process id and, where it has one, the id
// of a second process (the target, or the creator).
struct PidPlaces {
  uint32_t type;
  size_t pid;
  size_t second;  // 0: none
};

constexpr PidPlaces kPidPlaces[] = {
    {0x80000001, 16, 20},  // file
    {0x8000000c, 16, 20},  // pipe
    {0x90000001, 16, 20},  // local file change (synchronous)
    {0x80000003, 36, 40},  // thread
    {0x90000003, 36, 40},  // thread creation (synchronous)
    {0x80000005, 16, 0},   // volume device
    {0x80000007, 16, 0},   // registry
    {0x80000008, 16, 0},   // image load
    {0x80000006, 40, 44},  // credential
    {0x80000009, 24, 0},   // network
    {0x90000002, 24, 28},  // process creation (synchronous)
};

// The process notification as the trusted-descendant test reads it.
std::shared_ptr<ProcessEvent> ProcessNotification(const uint8_t* body) {
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(At<uint32_t>(body, 24));
  event->SetPpid(At<uint32_t>(body, 28));
  const bool creation = body[45] != 0;
  event->SetOpcode(creation ? kOpcodeCreation : kOpcodeTermination);
  event->SetTimestamp(At<uint64_t>(body, creation ? 48 : 64));
  event->SetEventCreated(At<uint64_t>(body, 8));
  event->SetCreationTime(At<uint64_t>(body, 48));
  const uint64_t start_key = At<uint64_t>(body, 16);
  if (start_key != 0) event->SetProcessStartKey(static_cast<int64_t>(start_key));
  return event;
}

}  // namespace

bool IsMessageFromTrustedProcess(Events::Cache::ProcessCache& cache, const uint8_t* body) {
  if (body == nullptr) return false;
  if (!cache.TrustedAncestorsEnabled() || !Trust::AncestorTrustChecksOn()) return false;
  const uint32_t type = At<uint32_t>(body, 0);
  if (type == kAsyncProcess) {
    const std::shared_ptr<ProcessEvent> event = ProcessNotification(body);
    const bool trusted = cache.IsTrustedDescendant(event, true);
    if (trusted && event->GetOpcode() == kOpcodeTermination) {
      // Its termination is skipped: the cache learns of it here.
      const NimboStatus retired = cache.RetireProcess(event->GetPid());
      if (retired != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, retired);
    }
    return trusted;
  }
  const PidPlaces* places = nullptr;
  for (const PidPlaces& row : kPidPlaces) {
    if (row.type == type) places = &row;
  }
  if (places == nullptr) {
    TK_UNIT_LOG(kUnit, kLogInfo, "Unsupported event %lu while checking PID",
                static_cast<unsigned long>(type));
    return false;
  }
  Events::Cache::ProcessCachePtr entry;
  const uint32_t pid = At<uint32_t>(body, places->pid);
  if (pid != 0 && cache.GetProcess(pid, entry, Events::Cache::kIncludeRetired) == kStatusSuccess &&
      entry) {
    return cache.IsTrustedDescendant(entry, false);
  }
  const uint32_t second = places->second != 0 ? At<uint32_t>(body, places->second) : 0;
  if (second != 0 &&
      cache.GetProcess(second, entry, Events::Cache::kIncludeRetired) == kStatusSuccess && entry) {
    return entry->AncestorTrusted.load() || entry->DescendantTrusted.load();
  }
  return false;
}

}  // namespace EventsCache
