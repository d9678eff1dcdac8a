// The service's side of the driver's control device: DeviceControl opens it
// ("\\.\{72FA9D4C-F96A-43AA-9D0E-E393E6A2C5C3}") and sends IOCTLs, and
// DriverAuthentication performs the challenge-response handshake the first
// time an IOCTL is to be sent on a fresh handle. A proof is SHA-256 over a
// 32-bit little-endian direction value (1 for the driver's proof, 0 for the
// service's), the service's nonce, the driver's nonce and the shared
// constant, each digest byte then XORed with the shared mask. The constant
// and mask are read from the driver's key (REG_BINARY "HandshakeConstant"
// and "HandshakeMask" of 32 bytes under
// HKLM\Software\Tarnvik\Vodazere\Driver), with the wire header's defaults
// when none is written, the same source as the driver's.
// Callers: the kernel feature (open, authenticate, close) and the process
// protection and metrics (IOCTLs).
// Thread-safety: every call takes the kernel feature's device lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "winemu/base/handles.h"

namespace DeviceControl {

// 0 when the device is open afterwards; kStatusFailureInAnExternalSoftwareComponent (system error
// traced) when it cannot be opened. Opening does not authenticate.
[[nodiscard]] NimboStatus OpenDevice();
// Closes the handle and clears the authentication.
void CloseDevice();
// kStatusRequiredDriverIsNotLoaded when the device is not open,
// kStatusFailedToAuthenticateWithDriver when the handshake fails; the driver's refusal:
// ERROR_NOT_SUPPORTED kStatusNotSupported, ERROR_INSUFFICIENT_BUFFER
// kStatusInternalDriverResponseIsTooLarge, any other kStatusFailedToCommunicateWithDriver.
[[nodiscard]] NimboStatus SendIoctl(uint32_t code, const void* input, uint32_t input_size,
                                    void* output, uint32_t output_size,
                                    uint32_t* bytes_returned = nullptr);

// What the driver discarded of its messages: its full send queue's drops,
// the messages waiting in it, and the time of the last drop.
struct SendStatistics {
  uint64_t dropped = 0;
  uint64_t pending = 0;
  uint64_t lastDropTime = 0;  // 100 ns since 1601
};
// The driver's send statistics: 0 with `out` filled; SendIoctl's failure, or
// kStatusDataSizeIsIncorrect when the answer is not the statistics' size
// (`out` is left as it was then).
[[nodiscard]] NimboStatus QuerySendStatistics(SendStatistics& out);

}  // namespace DeviceControl

namespace DriverAuthentication {

// True when the handshake succeeded on `device` or the state is already
// authenticated. REQUIRES: the device lock, or a handle not yet published.
bool Authenticate(winemu::HANDLE device);

}  // namespace DriverAuthentication
