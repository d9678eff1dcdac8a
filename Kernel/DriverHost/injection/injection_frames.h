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

#include "Kernel/DriverHost/feeds/registry_feed.h"
#include "Kernel/DriverHost/frame_socket.h"
#include "Kernel/KernelEmu/kernel_dumps.h"
#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "Kernel/KernelEmu/kernel_threads.h"
#include "Kernel/KernelEmu/kernel_wfp.h"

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
struct NetworkLayerRequest {
  kernelemu::ClassifyValues values;
  kernelemu::ClassifyMetadata metadata;
  uint32_t stream_flags = 0;
  bool contiguous = true;
  std::vector<uint8_t> data;
};
struct ProcessExitRequest {
  uint64_t process_id = 0;
  int32_t exit_status = 0;
};

struct RegistryOperationRequest {
  RegistryOperation operation;
  std::shared_ptr<kernelemu::UserThreadContext> context;
};
struct ThreadCreateRequest {
  kernelemu::ThreadFacts thread;
  uint64_t creating_process_id = 0;
  uint64_t creating_thread_id = 0;
  // The creating thread; its regions are the memory of the thread's process.
  std::shared_ptr<kernelemu::UserThreadContext> context;
};
struct ImageLoadRequest {
  uint64_t process_id = 0;  // 0: the kernel
  std::u16string full_name;
  kernelemu::ImageInfo info;
  std::shared_ptr<kernelemu::UserThreadContext> context;  // the mapping thread
};
struct PhysicalMemoryRequest {
  std::string backing_path;
  std::vector<kernelemu::PhysicalRange> ranges;
  std::vector<uint64_t> unreadable_pages;
};
struct OpenHandleRequest {
  uint64_t process_id = 0;
  uint32_t object_kind = 0;  // wire::InjectObjectKind
  uint32_t access = 0;
  uint32_t sector_size = 0;
  std::string path;  // files
};
struct HandleRefRequest {
  uint64_t process_id = 0;
  uint64_t handle = 0;
};

struct RawVolumeWriteRequest {
  uint64_t process_id = 0;
  uint64_t thread_id = 0;
  int64_t byte_offset = 0;
  std::u16string device_name;
  std::vector<uint8_t> data;
  bool unmappable = false;
};

// False with the reason when the payload is malformed.
bool DecodeProcessCreate(const uint8_t* data, size_t size, ProcessCreateRequest* out,
                         std::string* error);
bool DecodeHandleOpen(const uint8_t* data, size_t size, HandleOpenRequest* out, std::string* error);
bool DecodeProcessExit(const uint8_t* data, size_t size, ProcessExitRequest* out,
                       std::string* error);

bool DecodeNetworkLayer(const uint8_t* data, size_t size, NetworkLayerRequest* out,
                        std::string* error);
std::vector<uint8_t> EncodeNetworkLayer(const NetworkLayerRequest& request);
bool DecodeThreadCreate(const uint8_t* data, size_t size, ThreadCreateRequest* out,
                        std::string* error);
bool DecodeImageLoad(const uint8_t* data, size_t size, ImageLoadRequest* out, std::string* error);
bool DecodePhysicalMemory(const uint8_t* data, size_t size, PhysicalMemoryRequest* out,
                          std::string* error);
bool DecodeOpenHandle(const uint8_t* data, size_t size, OpenHandleRequest* out, std::string* error);
bool DecodeHandleRef(const uint8_t* data, size_t size, HandleRefRequest* out, std::string* error);

std::vector<uint8_t> EncodeThreadCreate(const ThreadCreateRequest& request);
std::vector<uint8_t> EncodeImageLoad(const ImageLoadRequest& request);
std::vector<uint8_t> EncodePhysicalMemory(const PhysicalMemoryRequest& request);
std::vector<uint8_t> EncodeOpenHandle(const OpenHandleRequest& request);
std::vector<uint8_t> EncodeHandleRef(const HandleRefRequest& request);

std::vector<uint8_t> EncodeProcessCreate(const kernelemu::ProcessFacts& facts,
                                         const kernelemu::CreateNotice& notice,
                                         const kernelemu::UserThreadContext* context);
std::vector<uint8_t> EncodeHandleOpen(const kernelemu::HandleOperation& operation,
                                      uint64_t requester_process_id,
                                      const kernelemu::UserThreadContext* context);
std::vector<uint8_t> EncodeProcessExit(uint64_t process_id, int32_t exit_status);

bool DecodeVolume(const uint8_t* data, size_t size, kernelemu::VolumeFacts* out,
                  std::string* error);
std::vector<uint8_t> EncodeVolume(const kernelemu::VolumeFacts& volume);
bool DecodeRawVolumeWrite(const uint8_t* data, size_t size, RawVolumeWriteRequest* out,
                          std::string* error);
std::vector<uint8_t> EncodeRawVolumeWrite(const RawVolumeWriteRequest& request);

bool DecodeRegistryOperation(const uint8_t* data, size_t size, RegistryOperationRequest* out,
                             std::string* error);
std::vector<uint8_t> EncodeRegistryOperation(const RegistryOperation& operation,
                                             const kernelemu::UserThreadContext* context);

// The hand-raised injection programs' one request: sends the frame of
// `kind` with `payload` on `socket` and waits for the host's answer; false
// when nothing came back, else true with the answer's status.
bool CallInjection(FrameSocket& socket, uint32_t kind, const std::vector<uint8_t>& payload,
                   int32_t* status);

}  // namespace driverhost
