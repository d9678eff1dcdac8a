/*
 * Opens a driver's control device over a local packet socket and carries control requests to it. A
 * path is checked, turned into a socket name under the kernel object directory and connected; a
 * handle exists only once the driver has accepted the create request. Create, control and close
 * all go through one send-then-receive exchange, whose lock pairs each answer with its request.
 * Driver statuses become Win32 last errors on the way out.
 */
#include "winemu/ipc/device_io.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Kernel/WinDriver/wire/frames.h"
#include "winemu/base/wstring.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/ipc/seqpacket_client.h"

namespace winemu {
namespace {

class ControlDeviceObject : public HandleObject {
 public:
  // The driver's status of the create request, or the connection's error as
  // a Win32 code in *error.
  bool Open(const std::string& path, DWORD* error) {
    *error = socket_.Connect(path);
    if (*error != ERROR_SUCCESS) return false;
    int32_t status = 0;
    std::vector<uint8_t> output;
    if (!Call(wire::kDeviceCreate, 0, nullptr, 0, 0, &status, &output)) {
      *error = ERROR_FILE_NOT_FOUND;
      return false;
    }
    // NTSTATUS failures have the top bit set, so they are negative as int32_t: 0xC0000022 is
    // refused here, 0 passes.
    if (status < 0) {
      *error = Win32ErrorFromNtStatus(status);
      return false;
    }
    // Set only after the driver accepted the create, so that a close request is sent only for a
    // device it really opened.
    open_ = true;
    return true;
  }

  // One request; false when the driver is gone.
  bool Call(uint32_t kind, uint32_t code, const void* input, uint32_t input_size,
            uint32_t output_size, int32_t* status, std::vector<uint8_t>* output) {
    // Held across both the send and the receive: with two threads in here at once, one could take
    // the other's answer.
    std::lock_guard guard(call_lock_);
    const wire::DeviceFrameHeader head{kind, code, output_size, 0};
    std::vector<uint8_t> packet;
    if (!socket_.Send(&head, sizeof head, input, input_size) || !socket_.Receive(&packet) ||
        packet.size() < sizeof head) {
      return false;
    }
    wire::DeviceFrameHeader answer;
    std::memcpy(&answer, packet.data(), sizeof answer);
    if (answer.kind != wire::kDeviceResult) return false;
    *status = static_cast<int32_t>(answer.code);
    output->assign(packet.begin() + sizeof answer, packet.end());
    // The answer's own count can only shorten the output: 12 bytes with a count of 8 become 8,
    // while 4 bytes with that count stay 4.
    if (output->size() > answer.output_size) output->resize(answer.output_size);
    return true;
  }

  // The close request takes the same lock, so it waits for a control still in progress; its result
  // is ignored and the socket is shut down either way.
  void OnHandleClosed() override {
    if (open_) {
      int32_t status = 0;
      std::vector<uint8_t> output;
      (void)Call(wire::kDeviceClose, 0, nullptr, 0, 0, &status, &output);
      open_ = false;
    }
    socket_.Shutdown();
  }

 private:
  SeqPacketClient socket_;
  std::mutex call_lock_;
  bool open_ = false;
};

constexpr char16_t kDevicePrefix[] = u"\\\\.\\{";

}  // namespace

bool IsControlDevicePath(const char16_t* path) {
  if (path == nullptr) return false;
  const WStringView name(path);
  // The first five characters are the prefix up to the brace. Barring further separators keeps the
  // rest a single name directly inside the directory.
  return name.size() > 5 && name.substr(0, 5) == WStringView(kDevicePrefix) &&
         name.back() == u'}' && name.find(u'/') == WStringView::npos &&
         name.substr(4).find(u'\\') == WStringView::npos;
}

HANDLE OpenControlDevice(const char16_t* path) {
  if (!IsControlDevicePath(path)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const std::string directory = KernelObjectDirectory();
  if (directory.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto device = std::make_shared<ControlDeviceObject>();
  DWORD error = ERROR_SUCCESS;
  // Skipping four characters keeps the brace: "\\.\{A}" connects to "{A}" in the directory.
  if (!device->Open(directory + "/" + Utf16ToUtf8(WStringView(path + 4)), &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(device);
}

bool IsControlDeviceHandle(HANDLE handle) {
  return ReferenceHandle<ControlDeviceObject>(handle) != nullptr;
}

bool ControlDeviceIoControl(HANDLE device, DWORD control_code, const void* in_buffer, DWORD in_size,
                            void* out_buffer, DWORD out_size, DWORD* bytes_returned) {
  // Cleared before any check, so every failure below reports zero bytes.
  if (bytes_returned != nullptr) *bytes_returned = 0;
  auto object = ReferenceHandle<ControlDeviceObject>(device);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if ((in_buffer == nullptr && in_size != 0) || (out_buffer == nullptr && out_size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int32_t status = 0;
  std::vector<uint8_t> output;
  if (!object->Call(wire::kDeviceIoctl, control_code, in_buffer, in_size, out_size, &status,
                    &output)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (status < 0) {
    SetLastError(Win32ErrorFromNtStatus(status));
    return false;
  }
  if (!output.empty()) std::memcpy(out_buffer, output.data(), output.size());
  if (bytes_returned != nullptr) *bytes_returned = static_cast<DWORD>(output.size());
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace winemu
