// Device control's answer to the driver's device requests.
#include "host/containment/device_control/device_file_control.h"

#include <mutex>
#include <string>

#include "core/logging/logging.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/sync_message_manager.h"
#include "host/containment/device_control/platform_device_control.h"
#include "platform/volume/volume_device_info_cache.h"

namespace PlatformDeviceControl {
namespace {

// The lock guards both other members; the handler identifier is meaningful only while running is
// true.
struct FileControl {
  std::mutex lock;
  bool running = false;
  KernelComms::HandlerId handler{};
};

FileControl& TheFileControl() {
  // Never deleted, so it stays valid for calls made during static destruction at exit.
  static FileControl* const control = new FileControl();
  return *control;
}

// The DOS volume ("E:") a request's file name starts with, or empty.
WString DosVolumeOf(const Kernel::DeviceOpenRequest& request) {
  // "E:\x" gives "E:", while a name such as "\Device\x" has no colon in second place and gives an
  // empty string.
  const WString& name = request.fileName;
  if (name.size() < 2 || name[1] != u':') return {};
  return name.substr(0, 2);
}

}  // namespace

// Runs without the FileControl lock, so a request can be answered while a start or stop holds that
// lock and waits for its command.
NimboStatus DecideDeviceOpen(const Kernel::DeviceOpenRequest& request, uint32_t& flags) {
  if (!request.watchedOpen || request.requestClass != kDeviceRequestClass) {
    return kStatusTheMessageIsIgnored;
  }
  // Bit 0x1 is read data; 0x10006 combines write data 0x2, append 0x4 and delete 0x10000. A
  // desired access of 0x3 therefore gives 1, 0x10000 gives 2, and an open for attributes only
  // gives 0.
  Events::Sources::DeviceQuery query;
  // The access kind: read when the open reads data (it wins), else write
  // when it writes, appends or deletes.
  query.requestedAccess = (request.desiredAccess & 0x1) != 0       ? 1
                          : (request.desiredAccess & 0x10006) != 0 ? 2
                                                                   : 0;
  const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
  // The cache is asked with a trailing backslash, so "E:" is looked up as "E:\".
  const WString dos = DosVolumeOf(request);
  const std::shared_ptr<const VolumeDeviceInfo> volume =
      cache && !dos.empty() ? cache->LookupVolume(dos + u"\\") : nullptr;
  // Without a known volume the device fields keep their defaults, and the query is still evaluated
  // with the access kind alone.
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
  // The answer travels back in flags; the mode text is needed only for the call and is dropped.
  TK_RETURN_IF_ERROR(EvaluateDevice(query, flags, mode));
  return kStatusSuccess;
}

// The handler is registered before the command is sent, so requests that enforcement brings find
// it in place. If the command fails the handler is withdrawn again, and a later call starts from
// the beginning.
NimboStatus StartFileControl() {
  FileControl& control = TheFileControl();
  std::lock_guard guard(control.lock);
  if (control.running) return kStatusSuccess;
  TK_RETURN_IF_ERROR(
      Kernel::RegisterDeviceOpenHandler("deviceControl", &DecideDeviceOpen, &control.handler));
  const NimboStatus status = KernelComms::SendCommand(KernelComms::StartDeviceControl);
  if (status != kStatusSuccess) {
    (void)Kernel::RemoveDeviceOpenHandler(control.handler);
    control.handler = {};
    return TK_FAIL(status);
  }
  control.running = true;
  return kStatusSuccess;
}

// The reverse order of the start: the driver is told first and the handler goes afterwards. When
// the command fails, an unforced stop keeps the handler and the running flag, so the next call
// sends the command again. A forced stop withdraws both regardless but still returns the failure.
NimboStatus StopFileControl(bool forced) {
  FileControl& control = TheFileControl();
  std::lock_guard guard(control.lock);
  if (!control.running) return kStatusSuccess;
  const NimboStatus stopped = KernelComms::SendCommand(KernelComms::StopDeviceControl);
  if (stopped != kStatusSuccess) {
    TK_TRACE_SET(stopped);
    if (!forced) return stopped;
  }
  (void)Kernel::RemoveDeviceOpenHandler(control.handler);
  control.handler = {};
  control.running = false;
  return stopped;
}

bool FileControlRunning() {
  FileControl& control = TheFileControl();
  std::lock_guard guard(control.lock);
  return control.running;
}

// Sends the command whether or not enforcement is running; that check is left to the caller.
NimboStatus ForgetVerdicts() { return KernelComms::SendCommand(KernelComms::ResetDeviceVerdicts); }

}  // namespace PlatformDeviceControl
