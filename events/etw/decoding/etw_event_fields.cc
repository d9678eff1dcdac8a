// The common fields of ETW-built records.
#include "events/etw/decoding/etw_event_fields.h"

#include <cstring>

#include "core/logging/logging.h"
#include "eventlib/api_event.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/etw_context.h"
#include "events/etw/network/etw_tcpip_event.h"
#include "events/etw/stacks/etw_call_stacks.h"
#include "events/process_view/process_address_map.h"
#include "winemu/base/clock.h"
#include "winemu/etw/providers.h"
#include "winemu/processes/system_process.h"

namespace ETW {
namespace {

// Fills the fields that records built from trace events have in common. FillEtwEventFields serves
// API records: it lets ReadEtwExtendedData collect the start key and the user frames, then
// compares pid, start key and thread to decide whether they belong to the process the record
// names. A pid, thread, start key or event id that the handler has set is kept, so handlers must
// set them before the call. FillEtwMessageFields copies the event descriptor and the texts of the
// schema information.
constexpr uint64_t kStackFramesLimit = 192;
// The TCPIP provider's stacks carry a match id of their own.
constexpr winemu::GUID kTcpipProvider = {
    0x2F07E2EE, 0x15DB, 0x40F1, {0x90, 0xEF, 0x9D, 0x7B, 0xA2, 0x82, 0x18, 0x8A}};

bool SameGuid(const winemu::GUID& a, const winemu::GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

NimboStatus Failed(NimboStatus status) {
  TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

NimboStatus ReadEtwExtendedData(const winemu::EVENT_RECORD* event, bool user_only,
                                uint64_t* start_key, std::vector<uint64_t>& stack) {
  const uint64_t highest = CachedSystemInfo().highestUserAddress;
  // Without the highest user address, user and kernel frames cannot be told apart, so nothing is
  // read.
  if (highest == 0) return Failed(kStatusInvalidConfiguration);
  if (event == nullptr) return Failed(kStatusInvalidParameter);
  for (uint16_t i = 0; i < event->ExtendedDataCount; ++i) {
    const winemu::EVENT_HEADER_EXTENDED_DATA_ITEM& item = event->ExtendedData[i];
    switch (item.ExtType) {
      // Listed only to keep these items out of the default branch and its log line.
      case winemu::EVENT_HEADER_EXT_TYPE_STACK_KEY32:
      case winemu::EVENT_HEADER_EXT_TYPE_STACK_KEY64:
        break;
      case winemu::EVENT_HEADER_EXT_TYPE_STACK_TRACE64: {
        // The vector must be empty on entry: frames already in it are taken for an earlier stack
        // item, and the event is refused.
        if (!stack.empty()) return Failed(kStatusInvalidParameter);
        // Also protects the unsigned subtraction below, which would wrap to a huge frame count for
        // fewer than 8 bytes. Such an item is skipped without an error.
        if (item.DataSize < 8 || item.DataPtr == 0) break;
        const auto* words = reinterpret_cast<const uint8_t*>(item.DataPtr);
        // The first 8 bytes are the match id: 24 bytes give 2 frames, 1544 bytes give 192. A
        // remainder of less than 8 bytes is ignored.
        const uint32_t frames = (item.DataSize - 8u) / 8u;
        if (frames == kStackFramesLimit) TK_LOG(kLogDebug, "call stack truncated");
        uint64_t match_id = 0;
        std::memcpy(&match_id, words, 8);
        const winemu::GUID& provider = event->EventHeader.ProviderId;
        // A match id is only logged here; the frames of the item are used all the same.
        if (match_id != 0 && !SameGuid(provider, winemu::kKernelEventTracingProvider) &&
            !SameGuid(provider, kTcpipProvider)) {
          TK_LOG(kLogDebug,
                 "STACK_TRACE MatchId Provider={%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX"
                 "%02hhX%02hhX%02hhX} Id=%hu",
                 static_cast<unsigned long>(provider.Data1), provider.Data2, provider.Data3,
                 provider.Data4[0], provider.Data4[1], provider.Data4[2], provider.Data4[3],
                 provider.Data4[4], provider.Data4[5], provider.Data4[6], provider.Data4[7],
                 event->EventHeader.EventDescriptor.Id);
        }
        stack.reserve(frames);
        for (uint32_t f = 0; f < frames; ++f) {
          uint64_t address = 0;
          // Copied bytewise, as the item's data need not be aligned for 64-bit reads.
          std::memcpy(&address, words + 8 + 8 * f, 8);
          if (!user_only || address <= highest) stack.push_back(address);
        }
        break;
      }
      case winemu::EVENT_HEADER_EXT_TYPE_PROCESS_START_KEY:
        // Without such an item the caller's variable stays as it was, so the caller has to
        // initialise it.
        if (start_key != nullptr && item.DataSize >= 8 && item.DataPtr != 0) {
          std::memcpy(start_key, reinterpret_cast<const void*>(item.DataPtr), 8);
        }
        break;
      default:
        TK_LOG(kLogDebug, "EVENT_HEADER_EXTENDED_DATA_ITEM.ExtType(%d) not implemented",
               static_cast<int>(item.ExtType));
        break;
    }
  }
  return kStatusSuccess;
}

NimboStatus FillEtwEventFields(ApiEvent* record, const winemu::EVENT_RECORD* event,
                               bool kernel_caller, bool analyse) {
  if (record == nullptr || event == nullptr) return Failed(kStatusUnexpectedFailure);
  const winemu::EVENT_HEADER& header = event->EventHeader;
  // Looks at the pid the handler chose, which may differ from the header's pid. It comes before
  // the first write, so a refused record stays unchanged.
  if (record->HasPid() && record->GetPid() == AgentPid()) return kStatusProcessIsTrusted;
  record->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  record->InsertEventCategoryAt(std::string("api"), 0);
  record->SetTimestamp(static_cast<uint64_t>(header.TimeStamp));
  bool stacks = false;
  if (const EtwProviderEntry* entry = FindProvider(header.ProviderId)) {
    record->SetEventProvider(entry->descriptor->name);
    record->SetEventFlag(entry->descriptor->flag);
    // Whether a stack is expected depends on how the provider is enabled, not on whether this
    // event carries one.
    stacks = (entry->descriptor->enableProperty & winemu::EVENT_ENABLE_PROPERTY_STACK_TRACE) != 0;
  }
  if (!record->HasEventProvider()) return Failed(kStatusAnInvalidOrCorruptedEventWasFound);
  if (!record->HasEventId()) record->SetEventId(header.EventDescriptor.Id);
  uint64_t start_key = 0;
  std::vector<uint64_t> stack;
  TK_RETURN_IF_ERROR(ReadEtwExtendedData(event, true, &start_key, stack));
  // A TCPIP completion takes the context of its request.
  bool from_cache = false;
  if (SameGuid(header.ProviderId, kTcpipProvider)) {
    const NimboStatus applied =
        ApplyTcpIpCallStackCache(*record, *event, start_key, stack, from_cache);
    if (applied != kStatusSuccess) return applied;
  }
  // Such providers need no API name and get neither thread nor start key from the header here.
  if (!stacks) {
    if (!record->HasPid()) record->SetPid(header.ProcessId);
    return kStatusSuccess;
  }
  if (!record->HasApiName()) return Failed(kStatusUnexpectedFailure);
  bool same_process = from_cache;
  bool same_thread = from_cache;
  // If the handler named another process, both flags stay false, and the header's thread, start
  // key and stack are not credited to that process. With no pid set, the header's process is
  // meant.
  if (!from_cache && !(record->HasPid() && record->GetPid() != header.ProcessId)) {
    // Equal pids are not enough, since Windows reuses them; a start key already on the record has
    // to match too.
    same_process = !record->HasProcessStartKey() ||
                   static_cast<uint64_t>(record->GetProcessStartKey()) == start_key;
    same_thread = !(record->HasTid() && record->GetTid() != header.ThreadId);
  }
  if (!record->HasPid()) record->SetPid(header.ProcessId);
  if (same_process && !record->HasProcessStartKey() && start_key != 0) {
    record->SetProcessStartKey(static_cast<int64_t>(start_key));
  }
  if (same_thread && !record->HasTid()) record->SetTid(header.ThreadId);
  // Relies on the pid being set above. It comes before the stack check, so kernel callers are not
  // marked as truncated.
  if (kernel_caller || record->GetPid() == winemu::kSystemPid) {
    record->SetCallStackFinalUserModuleName(u"Kernel");
    return kStatusSuccess;
  }
  // Frames are kept only for the record's own thread and a process the memory map knows; otherwise
  // the module name becomes "Unknown".
  if (same_thread && MemoryMap::KnowsProcess(start_key)) {
    if (stack.empty()) {
      record->AppendApiBehaviors(std::string("truncated_stack"));
      return kStatusSuccess;
    }
    // The vector is given away here, so the test for an empty stack has to come first.
    record->SetEtwCallStackMove(std::move(stack));
    if (analyse) {
      // A failed analysis leaves the fields it wrote; the record still goes.
      const NimboStatus analysed = AnalyzeEtwCallStack(*record);
      if (analysed != kStatusSuccess) (void)TK_FAIL(analysed);
    }
    return kStatusSuccess;
  }
  record->SetCallStackFinalUserModuleName(u"Unknown");
  return kStatusSuccess;
}

void FillEtwMessageFields(Event* record, const winemu::TRACE_EVENT_INFO* info,
                          const winemu::EVENT_RECORD* event) {
  if (record == nullptr || info == nullptr || event == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return;
  }
  const winemu::EVENT_DESCRIPTOR& d = event->EventHeader.EventDescriptor;
  record->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  record->SetOpcode(d.Opcode);
  record->SetEventId(d.Id);
  record->SetTask(d.Task);
  record->SetKeyword(static_cast<int64_t>(d.Keyword));
  record->SetTimestamp(static_cast<uint64_t>(event->EventHeader.TimeStamp));
  // The offsets in the information count bytes from its start, and 0 means that the text is
  // absent. The texts are copied into strings because the buffer is gone once the event has been
  // dispatched.
  const auto* base = reinterpret_cast<const uint8_t*>(info);
  if (info->EventMessageOffset != 0) {
    record->SetEventMessageOriginal(
        WString(reinterpret_cast<const char16_t*>(base + info->EventMessageOffset)));
  }
  if (info->OpcodeNameOffset != 0) {
    record->SetOpcodeName(
        WString(reinterpret_cast<const char16_t*>(base + info->OpcodeNameOffset)));
  }
}

}  // namespace ETW
