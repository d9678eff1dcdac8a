#include "events/sources/message_registration.h"

#include <utility>

#include "driverlink/completion_port.h"
#include "events/sources/process/process_event_source.h"

namespace Events::Sources {
namespace {

uint64_t KernelContext() { return reinterpret_cast<uint64_t>(&ProcessRuntime().kernel); }

}  // namespace

NimboStatus MessageRegistration::Register() {
  Kernel::SetBuilder(entryKind_, builder_);
  TK_RETURN_IF_ERROR(
      CompletionPort::RegisterCallback(type_, &Kernel::OnAsyncMessage, KernelContext()));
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

void MessageRegistration::Withdraw() {
  CompletionPort::UnregisterCallback(type_, &Kernel::OnAsyncMessage, KernelContext());
}

void MessageRegistration::SetStartStepForTesting(std::function<NimboStatus()> step) {
  std::lock_guard guard(stepLock_);
  step_ = std::move(step);
}

}  // namespace Events::Sources
