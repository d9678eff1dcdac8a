// The registry road of the host: one registry operation (a value set, a
// value query or a key save by a process) raised through the driver's
// registry callback as its post notification, and the live feed that
// raises a value set for every value written through the shared registry
// store, by any process of the sandbox (the service, the tarnvik-reg tool,
// the host itself), with the key, the value, its data and the writer, and
// a value query for every value another process of the sandbox reads
// (winemu's WatchRegistryValueReads), with its result. No process of this
// host saves a key (the registry has no such call), so no save is raised
// live.
// Thread-safety: RaiseRegistryOperation from any thread; the feed's
// Start and Stop from one thread, its callbacks run on the store's
// notification thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Kernel/KernelEmu/kernel_registry.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"

namespace driverhost {

struct RegistryOperation {
  uint32_t notify_class = kernelemu::RegNtPostSetValueKey;  // 16, 23 or 44
  kernelemu::NTSTATUS status = 0;                           // the operation's own status
  uint64_t process_id = 0;
  std::u16string key_name;  // kernel form: "\REGISTRY\MACHINE\..."
  bool has_value_name = true;
  std::u16string value_name;
  uint32_t value_type = 0;
  std::string data;        // the bytes written (value sets)
  uint32_t data_size = 0;  // the whole value's size; 0: data's size
};

// Raises `operation` on the calling thread as its process, with `context`
// laid over the thread (none: a user-mode thread without frames); gives
// the callback's status.
kernelemu::NTSTATUS RaiseRegistryOperation(
    const RegistryOperation& operation,
    std::shared_ptr<const kernelemu::UserThreadContext> context = nullptr);

class RegistryFeed {
 public:
  ~RegistryFeed() { Stop(); }
  // False (with `*error`) when the store cannot be watched.
  bool Start(std::string* error);
  // Once it returns no write is raised any more.
  void Stop();

 private:
  uint64_t watch_ = 0;
  uint64_t read_watch_ = 0;  // 0: another watcher of the root keeps the reads
};

}  // namespace driverhost
