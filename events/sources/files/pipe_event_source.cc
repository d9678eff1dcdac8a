// The pipe event source and its enrichment.
#include "events/sources/files/pipe_event_source.h"

#include "core/logging/logging.h"
#include "driverlink/completion_port.h"
#include "driverlink/translation/file_events.h"
#include "driverlink/translation/kernel_messages.h"
#include "events/sources/cached_process_fields.h"
#include "events/sources/files/file_event_source.h"
#include "events/sources/process/process_event_source.h"
#include "platform/generic_utils.h"

namespace Events::Sources {

namespace {

// Hands its argument back unchanged, so a refusal in EnrichEvent is logged and returned in one
// expression.
NimboStatus Reject(NimboStatus status) {
  TK_LOG(kLogTrace, "Return status (%s)", NimboStatusToString(status));
  return status;
}

}  // namespace

PipeEventSource::PipeEventSource() : PipeEventSource(PluginState()) {}

PipeEventSource::PipeEventSource(EventsPluginState& state) : state_(state) {}

// The answer comes from the flag in the shared state, not from this object, so separate instances
// over one state agree.
bool PipeEventSource::IsStopped() { return !state_.context.Flag(kFlagPipeRegistered); }

NimboStatus PipeEventSource::Start() {
  // A repeated Start succeeds without subscribing again; a second subscription could deliver one
  // report twice.
  if (state_.context.Flag(kFlagPipeRegistered)) return kStatusSuccess;
  // The builder is in place before the subscription, so the first entry delivered already finds
  // it.
  Kernel::SetBuilder(Kernel::kEntryPipe, &Kernel::PipeEntryBuilder);
  const NimboStatus status = Kernel::SubscribeEntries(Kernel::kEntryPipe, &ProcessRuntime().kernel);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    return status;
  }
  // Set only after the subscription succeeded: a failed Start leaves IsStopped() true and the next
  // Start tries again.
  state_.context.SetFlag(kFlagPipeRegistered, true);
  return kStatusSuccess;
}

NimboStatus PipeEventSource::Stop() {
  if (!state_.context.Flag(kFlagPipeRegistered)) return kStatusSuccess;
  Kernel::UnsubscribeEntries(Kernel::kEntryPipe, &ProcessRuntime().kernel);
  state_.context.SetFlag(kFlagPipeRegistered, false);
  return kStatusSuccess;
}

NimboStatus PipeEventSource::Configure(const SourceSettings& settings, SourceStateReport& state) {
  const bool requested = (settings.requestedWord & SourceMask(kSourcePipe)) != 0;
  return ConfigureOwnBits(SourceMask(kSourcePipe), requested, kStartFailureText, state);
}

NimboStatus PipeEventSource::EnrichEvent(const std::shared_ptr<FileEvent>& event,
                                         const Cache::ProcessCachePtr& process) {
  if (!event || !process) return Reject(kStatusUnexpectedFailure);
  // A process whose trust has not been set counts as not trusted and goes on.
  if (process->HasTrusted() && process->GetTrusted()) return Reject(kStatusProcessIsTrusted);
  FileEvent& e = *event;
  // The checks that can reject come before the first write to the event, which keeps a rejected
  // event unchanged. A new check belongs above the Clear and Set calls.
  if (!e.HasPid() || !e.HasFilePath() || !e.HasPipeType() || !e.HasOperation() ||
      !e.HasDesiredAccess() || !e.HasOpcode()) {
    return Reject(kStatusAnInvalidOrCorruptedEventWasFound);
  }
  const WString type = e.GetPipeType();
  const bool named_pipe = type == u"NamedPipe";
  // The comparison is exact, so "namedpipe" is rejected.
  if (!named_pipe && type != u"Mailslot") return Reject(kStatusAnInvalidOrCorruptedEventWasFound);
  if (e.GetOperation() != u"Create") return Reject(kStatusAnInvalidOrCorruptedEventWasFound);
  if (named_pipe) {
    if (!e.HasPipeMode() || !e.HasReadMode()) {
      return Reject(kStatusAnInvalidOrCorruptedEventWasFound);
    }
    const WString pipe_mode = e.GetPipeMode();
    const WString read_mode = e.GetReadMode();
    // A byte-mode pipe cannot be read in message mode; a message-mode pipe
    // is read in one of the two known modes.
    if (pipe_mode == u"Byte" && read_mode == u"Message") {
      return Reject(kStatusAnInvalidOrCorruptedEventWasFound);
    }
    // An unknown read mode fails only for a message pipe: "Message" with "Unknown" is rejected,
    // "Byte" with "Unknown" passes.
    if (pipe_mode == u"Message" && read_mode != u"Byte" && read_mode != u"Message") {
      return Reject(kStatusAnInvalidOrCorruptedEventWasFound);
    }
  } else {
    e.ClearPipeMode();
    e.ClearReadMode();
    e.ClearIsRemote();
  }
  WString name;
  // A path that yields no name does not reject the event; the file name is then set to an empty
  // string.
  if (GenericUtils::GetFileName(e.GetFilePath(), name) != kStatusSuccess) name.clear();
  e.SetFileName(name);
  EventsUtils::CopyCachedProcessFields(e, *process, false, true, false);
  // The event's own level wins; the cached one only fills a gap.
  if (!e.HasProcessIntegrityLevel() && process->HasProcessIntegrityLevel()) {
    e.SetProcessIntegrityLevel(process->GetProcessIntegrityLevel());
  }
  return kStatusSuccess;
}

}  // namespace Events::Sources
