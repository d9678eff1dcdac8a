// The driver's device-open questions and their answer.
#include "driverlink/translation/device_requests.h"

#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/translation/entry_body.h"

namespace Kernel {
namespace {

NimboStatus OnDeviceRequest(void* context, KernelComms::SyncMessageArgs* args, void** /*out*/) {
  const auto answer = reinterpret_cast<DeviceOpenAnswer>(context);
  if (answer == nullptr || args == nullptr || args->message == nullptr) {
    return TK_FAIL(kStatusInvalidInput);
  }
  uint32_t flags = 0;
  const NimboStatus status = answer(ReadDeviceOpenRequest(args->message), flags);
  if (status == kStatusTheMessageIsIgnored) return kStatusSuccess;
  if (status != kStatusSuccess) return status;  // the open goes on; nothing is kept
  // A negative verdict carries the access mask in its low 31 bits and marks
  // the answer for the driver to keep.
  args->verdict = static_cast<int32_t>(0x80000000u | flags);
  return kStatusSuccess;
}

}  // namespace

DeviceOpenRequest ReadDeviceOpenRequest(const uint8_t* body) {
  wire::FileBody message;
  std::memcpy(&message, body, sizeof message);
  DeviceOpenRequest request;
  request.watchedOpen = message.operation == wire::kFileWatchedOpen;
  request.requestClass = message.extension_class;
  request.desiredAccess = message.desired_access;
  request.fileName = FieldText(message.file_name);
  return request;
}

NimboStatus RegisterDeviceOpenHandler(const char* name, DeviceOpenAnswer answer,
                                      KernelComms::HandlerId* id) {
  KernelComms::SyncHandlerDescription description;
  description.type = wire::SYNC_LOCAL_FILE;
  description.context = reinterpret_cast<void*>(answer);
  description.preCallback = &OnDeviceRequest;
  description.enabled = true;
  description.name = name;
  TK_RETURN_IF_ERROR(KernelComms::SyncKernelMessageManager::RegisterHandler(wire::SYNC_LOCAL_FILE,
                                                                            &description, id));
  return kStatusSuccess;
}

NimboStatus RemoveDeviceOpenHandler(const KernelComms::HandlerId& id) {
  return KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_LOCAL_FILE, id);
}

}  // namespace Kernel
