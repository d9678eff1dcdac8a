#include "events/queue/trusted_process_messages.h"

#include <memory>

#include "core/logging/unit_trace.h"
#include "driverlink/translation/message_processes.h"
#include "eventlib/process_event.h"
#include "policy/lists/policy_lists.h"

namespace EventsCache {
namespace {

constexpr const char* kMessagesUnit = "EventsCache";

constexpr int32_t kOpcodeCreation = 1;
constexpr int32_t kOpcodeTermination = 2;

// The process notification as the trusted-descendant test reads it.
std::shared_ptr<ProcessEvent> ProcessNotification(const Kernel::ProcessNotice& notice) {
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(notice.pid);
  event->SetPpid(notice.parentPid);
  event->SetOpcode(notice.creation ? kOpcodeCreation : kOpcodeTermination);
  event->SetTimestamp(notice.creation ? notice.createTime : notice.exitTime);
  event->SetEventCreated(notice.timeStamp);
  event->SetCreationTime(notice.createTime);
  if (notice.startKey != 0) event->SetProcessStartKey(static_cast<int64_t>(notice.startKey));
  return event;
}

}  // namespace

bool IsMessageFromTrustedProcess(Events::Cache::ProcessCache& cache, const uint8_t* body) {
  if (body == nullptr) return false;
  if (!cache.TrustedAncestorsEnabled() || !Trust::AncestorTrustChecksOn()) return false;
  Kernel::ProcessNotice notice;
  if (Kernel::ReadProcessNotice(body, notice)) {
    const std::shared_ptr<ProcessEvent> event = ProcessNotification(notice);
    const bool trusted = cache.IsTrustedDescendant(event, true);
    if (trusted && event->GetOpcode() == kOpcodeTermination) {
      // Its termination is skipped: the cache learns of it here.
      const NimboStatus retired = cache.RetireProcess(event->GetPid());
      if (retired != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kMessagesUnit, retired);
    }
    return trusted;
  }
  Kernel::MessageProcesses named;
  if (!Kernel::ReadMessageProcesses(body, named)) {
    TK_UNIT_LOG(kMessagesUnit, kLogInfo, "Unsupported event %lu while checking PID",
                static_cast<unsigned long>(Kernel::MessageType(body)));
    return false;
  }
  Events::Cache::ProcessCachePtr entry;
  if (named.pid != 0 &&
      cache.GetProcess(named.pid, entry, Events::Cache::kIncludeRetired) == kStatusSuccess &&
      entry) {
    return cache.IsTrustedDescendant(entry, false);
  }
  // A process the cache does not know descends from a trusted process when
  // its parent is trusted or descends from one.
  if (named.parent != 0 &&
      cache.GetProcess(named.parent, entry, Events::Cache::kIncludeRetired) == kStatusSuccess &&
      entry) {
    return entry->AncestorTrusted.load() || entry->DescendantTrusted.load();
  }
  return false;
}

}  // namespace EventsCache
