// Device control's answer to the driver's device requests.
#include "host/containment/device_control/device_file_control.h"

#include <cstring>
#include <mutex>
#include <string>

#include "core/logging/logging.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/sync_message_manager.h"
#include "host/containment/device_control/platform_device_control.h"
#include "platform/volume/volume_device_info_cache.h"

namespace PlatformDeviceControl {
namespace {

struct FileControl {
  std::mutex lock;
  bool running = false;
  KernelComms::HandlerId handler{};
};

FileControl& TheFileControl() {
  static FileControl* const control = new FileControl();
  return *control;
}

// The DOS volume ("E:") a request's file name starts with, or empty.
WString DosVolumeOf(const wire::FileBody& body) {
  const char16_t* name = body.file_name;
  if (name[0] == 0 || name[1] != u':') return {};
  return WString(name, 2);
}

NimboStatus OnDeviceRequest(void* /*context*/, KernelComms::SyncMessageArgs* args, void** /*out*/) {
  wire::FileBody body;
  std::memcpy(&body, args->message, sizeof body);
  uint32_t flags = 0;
  const NimboStatus status = DecideDeviceOpen(body, flags);
  if (status == kStatusTheMessageIsIgnored) return kStatusSuccess;
  if (status != kStatusSuccess) return status;  // the open goes on; nothing is kept
  // A negative verdict carries the access mask in its low 31 bits and marks
  // the answer for the driver to keep.
  args->verdict = static_cast<int32_t>(0x80000000u | flags);
  return kStatusSuccess;
}

}  // namespace

NimboStatus DecideDeviceOpen(const wire::FileBody& body, uint32_t& flags) {
  if (body.operation != wire::kFileWatchedOpen || body.extension_class != kDeviceRequestClass) {
    return kStatusTheMessageIsIgnored;
  }
  Events::Sources::DeviceQuery query;
  query.requestedAccess = body.desired_access;
  const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
  const WString dos = DosVolumeOf(body);
  const std::shared_ptr<const VolumeDeviceInfo> volume =
      cache && !dos.empty() ? cache->LookupVolume(dos + u"\\") : nullptr;
  if (volume) {
    query.userName = volume->UserName;
    query.serialNumber = volume->SerialNumber;
    query.vendorName = volume->VendorId;
    query.productName = volume->ProductId;
    query.vendorIdentifier = volume->UsbVendorId;
    query.productIdentifier = volume->UsbProductId;
    query.deviceType = volume->DeviceTypeText;
    query.busType = volume->BusTypeText;
    query.deviceName = volume->NtDeviceName;
  }
  std::string mode;
  TK_RETURN_IF_ERROR(EvaluateDevice(query, flags, mode));
  return kStatusSuccess;
}

NimboStatus StartFileControl() {
  FileControl& control = TheFileControl();
  std::lock_guard guard(control.lock);
  if (control.running) return kStatusSuccess;
  KernelComms::SyncHandlerDescription description;
  description.type = wire::SYNC_LOCAL_FILE;
  description.preCallback = &OnDeviceRequest;
  description.enabled = true;
  description.name = "deviceControl";
  TK_RETURN_IF_ERROR(KernelComms::SyncKernelMessageManager::RegisterHandler(
      wire::SYNC_LOCAL_FILE, &description, &control.handler));
  const NimboStatus status = KernelComms::SendCommand(KernelComms::StartDeviceControl);
  if (status != kStatusSuccess) {
    (void)KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_LOCAL_FILE,
                                                                   control.handler);
    control.handler = {};
    return TK_FAIL(status);
  }
  control.running = true;
  return kStatusSuccess;
}

void StopFileControl() {
  FileControl& control = TheFileControl();
  std::lock_guard guard(control.lock);
  if (!control.running) return;
  const NimboStatus stopped = KernelComms::SendCommand(KernelComms::StopDeviceControl);
  if (stopped != kStatusSuccess) TK_TRACE_SET(stopped);  // a driver that went away keeps nothing
  (void)KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_LOCAL_FILE,
                                                                 control.handler);
  control.handler = {};
  control.running = false;
}

bool FileControlRunning() {
  FileControl& control = TheFileControl();
  std::lock_guard guard(control.lock);
  return control.running;
}

NimboStatus ForgetVerdicts() { return KernelComms::SendCommand(KernelComms::ResetDeviceVerdicts); }

}  // namespace PlatformDeviceControl
