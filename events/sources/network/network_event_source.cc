// The network event source.
#include "events/sources/network/network_event_source.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/logging/logging.h"
#include "driverlink/completion_port.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/translation/kernel_messages.h"
#include "driverlink/translation/network_events.h"
#include "eventlib/categoriser/event_updater.h"
#include "eventlib/network_event.h"
#include "events/sources/cached_process_fields.h"
#include "events/sources/message_registration.h"
#include "events/sources/process/process_event_source.h"

namespace Events::Sources {
namespace {

// The driver's refinement feature numbers.
constexpr uint32_t kFeatureIcmp = 1;
constexpr uint32_t kFeatureUdp = 2;
constexpr uint32_t kFeatureHttp = 4;

MessageRegistration& Registration() {
  static MessageRegistration registration(Kernel::kEntryNetwork, &Kernel::BuildNetworkEntry);
  return registration;
}

struct Refinement {
  SourceBit bit;
  uint32_t feature;
  const char* failureText;
  const char* offText;
};
constexpr Refinement kRefinements[] = {
    {kSourceHttp, kFeatureHttp, "Failed to start http events. ",
     "Failed to start http events because network events are disabled"},
    {kSourceUdp, kFeatureUdp, "Failed to start udp events. ",
     "Failed to start udp events because network events are disabled"},
    {kSourceIcmp, kFeatureIcmp, "Failed to start icmp events. ",
     "Failed to start icmp events because network events are disabled"},
};

}  // namespace

NetworkEventSource::NetworkEventSource() : NetworkEventSource(PluginState()) {}

NetworkEventSource::NetworkEventSource(EventsPluginState& state) : state_(state) {}

void NetworkEventSource::SetStartStepForTesting(std::function<NimboStatus()> step) {
  Registration().SetStartStepForTesting(std::move(step));
}

bool NetworkEventSource::IsStopped() {
  return state_.context.flags[kFlagNetworkRegistered].load(std::memory_order_acquire) == 0;
}

NimboStatus NetworkEventSource::Start() {
  if (!IsStopped()) return kStatusSuccess;
  // A failure leaves the registration to Configure's Stop.
  TK_RETURN_IF_ERROR(Registration().Register());
  state_.context.flags[kFlagNetworkRegistered].store(1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return kStatusSuccess;
}

NimboStatus NetworkEventSource::Stop() {
  // Also after a start that registered and then failed: the registration
  // of this source goes whether or not the flag was set.
  Registration().Withdraw();
  state_.context.flags[kFlagNetworkRegistered].store(0, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return kStatusSuccess;
}

NimboStatus NetworkEventSource::Configure(const SourceSettings& settings,
                                          SourceStateReport& state) {
  const bool registered = !IsStopped();
  const uint64_t requested = settings.requestedWord;
  NimboStatus result = kStatusSuccess;
  if ((requested & SourceMask(kSourceNetwork)) == 0) {
    if (registered) (void)Stop();
    for (const Refinement& r : kRefinements) {
      if ((requested & SourceMask(r.bit)) == 0) continue;
      state.message += r.offText;
      state.effectiveWord &= ~SourceMask(r.bit);
      TK_TRACE_SET(kStatusFailedToCreateAnEvent);
      result = kStatusFailedToCreateAnEvent;
    }
    return result;
  }
  if (!registered) {
    const NimboStatus started = Start();
    if (started != kStatusSuccess) {
      (void)Stop();
      state.message += kStartFailureText;
      state.effectiveWord &= ~SourceMask(kSourceNetwork);
      TK_TRACE_SET(kStatusFailedToCreateAnEvent);
      result = kStatusFailedToCreateAnEvent;
    }
  }
  if ((state.effectiveWord & SourceMask(kSourceNetwork)) == 0) {
    for (const Refinement& r : kRefinements) state.effectiveWord &= ~SourceMask(r.bit);
    TK_TRACE_CLEANUP(kStatusFailedToCreateAnEvent);
    return kStatusFailedToCreateAnEvent;
  }
  for (const Refinement& r : kRefinements) {
    const bool wanted = (requested & SourceMask(r.bit)) != 0;
    const NimboStatus switched = KernelComms::SetNetworkSubEvents(r.feature, wanted);
    if (switched == kStatusSuccess) continue;
    TK_TRACE_SET(switched);
    if (!wanted) continue;  // a failed switch-off is only traced
    state.message += r.failureText;
    state.effectiveWord &= ~SourceMask(r.bit);
    TK_TRACE_SET(kStatusFailedToCreateAnEvent);
    result = kStatusFailedToCreateAnEvent;
  }
  return result;
}

NimboStatus NetworkEventSource::EnrichEvent(EventsPluginState& state,
                                            const std::shared_ptr<Event>& event,
                                            const Cache::ProcessCachePtr& process) {
  if (!event || event->EventType != NetworkEvent::kEventType) {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  if (process) {
    if (process->HasTrusted() && process->GetTrusted()) {
      TK_TRACE_CLEANUP(kStatusProcessIsTrusted);
      return kStatusProcessIsTrusted;
    }
    EventsUtils::CopyCachedProcessFields(*event, *process);
    EventsUtils::SetProcessUptime(*event, *process);
  }
  if (!event->HasProcessSignatureExists()) {
    ProcessEventSource::SetProcessSignatureFields(state, event.get());
  }
  EventUpdater::UpdateNetworkEvent(static_cast<NetworkEvent*>(event.get()));
  return kStatusSuccess;
}

}  // namespace Events::Sources
