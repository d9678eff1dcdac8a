// The payloads of the injection socket: decoding a request into the facts
// the driver's callback is raised with (every count and length checked
// against the bytes received; a malformed request is refused whole), and
// encoding them, for the clients that drive the host (tests, tools).
// Pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kernel/Host/registry_feed.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"

namespace driverhost {

struct ProcessCreateRequest {
  kernelemu::ProcessFacts facts;
  kernelemu::CreateNotice notice;
  std::shared_ptr<kernelemu::UserThreadContext> context;  // null: none given
};
struct HandleOpenRequest {
  kernelemu::HandleOperation operation;
  uint64_t requester_process_id = 0;
  std::shared_ptr<kernelemu::UserThreadContext> context;
};
struct ProcessExitRequest {
  uint64_t process_id = 0;
  int32_t exit_status = 0;
};

struct RegistryOperationRequest {
  RegistryOperation operation;
  std::shared_ptr<kernelemu::UserThreadContext> context;
};

// False with the reason when the payload is malformed.
bool DecodeProcessCreate(const uint8_t* data, size_t size, ProcessCreateRequest* out,
                         std::string* error);
bool DecodeHandleOpen(const uint8_t* data, size_t size, HandleOpenRequest* out, std::string* error);
bool DecodeProcessExit(const uint8_t* data, size_t size, ProcessExitRequest* out,
                       std::string* error);

std::vector<uint8_t> EncodeProcessCreate(const kernelemu::ProcessFacts& facts,
                                         const kernelemu::CreateNotice& notice,
                                         const kernelemu::UserThreadContext* context);
std::vector<uint8_t> EncodeHandleOpen(const kernelemu::HandleOperation& operation,
                                      uint64_t requester_process_id,
                                      const kernelemu::UserThreadContext* context);
std::vector<uint8_t> EncodeProcessExit(uint64_t process_id, int32_t exit_status);

bool DecodeRegistryOperation(const uint8_t* data, size_t size, RegistryOperationRequest* out,
                             std::string* error);
std::vector<uint8_t> EncodeRegistryOperation(const RegistryOperation& operation,
                                             const kernelemu::UserThreadContext* context);

}  // namespace driverhost
