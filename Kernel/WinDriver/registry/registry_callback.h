// The driver's registry callback: successful value writes of user-mode
// processes (every key, while registry events are on) and value reads and
// key saves whose path matches the registry pattern list (while registry
// access events are on) become registry reports with the full key path,
// the caller's user SID and its impersonation token's unique id.
// Dispatch goes through a table of one handler per notification class.
// Runs in the calling thread; the table is filled once by driver entry
// before the callback is registered and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "Kernel/KernelEmu/kernel_registry.h"
#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using kernelemu::NTSTATUS;

// Fills the handler table and resolves the extended key-name routine;
// `cookie` is the registration's cookie the name routines are given.
void InitializeRegistryCallbacks(const uint64_t* cookie);
// The registered routine (platform form).
NTSTATUS RegistryCallback(void* context, uint32_t notify_class, void* information);
// Whether value reads and key saves can be reported now (registry access
// events on and a registry pattern list installed): a host that reads a
// read's facts first asks.
bool RegistryReadsReported();

// The key object's name, followed by "\" and `value_name` when one is
// given: one pool block (tag "SNSR") holding the counted string and its
// characters; null when the name cannot be had or would pass 65535 bytes.
CountedString* GetKeyFullName(const kernelemu::RegistryKeyObject* object,
                              const std::u16string* value_name);
void FreeKeyFullName(CountedString* name);

// What one registry report carries (handed to the body builder).
struct RegistryReport {
  uint64_t process_id = 0;
  const CountedString* full_name = nullptr;
  uint32_t kind = 0;  // wire::RegistryKind
  uint32_t data_size = 0;
  const void* data = nullptr;
  uint32_t value_type = 0;
  const uint8_t* user_sid = nullptr;  // or none
  uint32_t user_sid_length = 0;
  wire::TokenUniqueId token_id{};
  bool has_pattern = false;
  uint64_t pattern[2] = {};
  NTSTATUS status = 0;
};
// Builds and queues ASYNC_REGISTRY: 0 without a client,
// STATUS_SERVER_DISABLED while the kind's setting is off or for a kind
// above 4.
NTSTATUS QueueRegistryReport(const RegistryReport& report);

}  // namespace windriver
