#include "events/sources/message_registration.h"

#include <utility>

#include "events/sources/process/process_event_source.h"

namespace Events::Sources {
namespace {

Kernel::KernelMessageContext* KernelContext() { return &ProcessRuntime().kernel; }

}  // namespace

NimboStatus MessageRegistration::Register() {
  Kernel::SetBuilder(entryKind_, builder_);
  TK_RETURN_IF_ERROR(Kernel::SubscribeEntries(entryKind_, KernelContext()));
  std::function<NimboStatus()> step;
  {
    std::lock_guard guard(stepLock_);
    step = step_;
  }
  if (step) {
    const NimboStatus status = step();
    if (status != kStatusSuccess) return TK_FAIL(status);  // the caller's stop withdraws it
  }
  return kStatusSuccess;
}

void MessageRegistration::Withdraw() { Kernel::UnsubscribeEntries(entryKind_, KernelContext()); }

void MessageRegistration::SetStartStepForTesting(std::function<NimboStatus()> step) {
  std::lock_guard guard(stepLock_);
  step_ = std::move(step);
}

}  // namespace Events::Sources
