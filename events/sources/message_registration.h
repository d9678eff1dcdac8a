// The registration a driver-fed event source makes at its start: the
// driver's message of the source's entry kind into the kernel-message queue that the process
// source's thread drains, with the builder of the type's entries. Withdraw
// removes the registration whether or not the start that made it
// finished, so a source's stop after a failed start leaves nothing behind.
// A test can add a step after the registration whose failure fails the
// start.
// Thread-safety: Register and Withdraw run on the configuration thread; the
// test step is guarded by its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/status.h"
#include "driverlink/translation/kernel_messages.h"

namespace Events::Sources {

class MessageRegistration {
 public:
  MessageRegistration(Kernel::KernelQueueEntryKind entry_kind, Kernel::Builder builder)
      : entryKind_(entry_kind), builder_(builder) {}

  // Installs the builder, registers the type, then runs the test step: 0,
  // or the failure of the registration or of the step.
  [[nodiscard]] NimboStatus Register();
  // Removes the registration (nothing when there is none).
  void Withdraw();
  void SetStartStepForTesting(std::function<NimboStatus()> step);

 private:
  const Kernel::KernelQueueEntryKind entryKind_;
  const Kernel::Builder builder_;
  std::mutex stepLock_;
  std::function<NimboStatus()> step_;
};

}  // namespace Events::Sources
