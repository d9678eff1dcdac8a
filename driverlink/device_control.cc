#include "driverlink/device_control.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "driverlink/driver_state.h"
#include "winemu/files/file_api.h"
#include "winemu/registry/registry.h"

namespace DriverAuthentication {
namespace {

// The 32-byte value `name` of the driver's key, or the default.
void ReadSecret(const char16_t* name, const uint8_t* fallback, uint8_t out[32]) {
  std::memcpy(out, fallback, 32);
  uint8_t value[32];
  winemu::DWORD size = sizeof value;
  winemu::DWORD type = 0;
  const winemu::LSTATUS status =
      winemu::RegGetValueW(winemu::HKEY_LOCAL_MACHINE, u"Software\\Tarnvik\\Vodazere\\Driver", name,
                           winemu::RRF_RT_REG_BINARY, &type, value, &size);
  if (status == winemu::ERROR_SUCCESS && size == sizeof value) std::memcpy(out, value, 32);
}

bool Proof(uint32_t direction, const uint8_t* client, const uint8_t* driver, const uint8_t* key,
           const uint8_t* mask, uint8_t* out) {
  const uint8_t counter[4] = {static_cast<uint8_t>(direction), static_cast<uint8_t>(direction >> 8),
                              static_cast<uint8_t>(direction >> 16),
                              static_cast<uint8_t>(direction >> 24)};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned int length = 0;
  const bool ok =
      context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(context, counter, 4) == 1 && EVP_DigestUpdate(context, client, 32) == 1 &&
      EVP_DigestUpdate(context, driver, 32) == 1 && EVP_DigestUpdate(context, key, 32) == 1 &&
      EVP_DigestFinal_ex(context, out, &length) == 1 && length == 32;
  EVP_MD_CTX_free(context);
  if (!ok) return false;
  for (int i = 0; i < 32; ++i) out[i] ^= mask[i];
  return true;
}

}  // namespace

bool Authenticate(winemu::HANDLE device) {
  Highreed::HighreedState& state = Highreed::State();
  if (state.authenticated.load()) return true;
  uint8_t key[32], mask[32];
  ReadSecret(wire::kHandshakeConstantValue, wire::kDefaultHandshakeConstant, key);
  ReadSecret(wire::kHandshakeMaskValue, wire::kDefaultHandshakeMask, mask);
  wire::AuthBuffer start{}, answer{}, complete{};
  uint8_t expected[32] = {};
  if (RAND_bytes(start.nonce, 32) != 1) {
    TK_LOG(kLogDebug, "Failed to generate a random value with RtlGenRandom!");
    return false;
  }
  winemu::DWORD returned = 0;
  if (!winemu::DeviceIoControl(device, wire::IOCTL_TALLMARSH_AUTHENTICATE_START, &start,
                               sizeof start, &answer, sizeof answer, &returned, nullptr) ||
      returned != sizeof answer) {
    TK_LOG(kLogInfo, "IOCTL_TALLMARSH_AUTHENTICATE_START failed");
    return false;
  }
  if (!Proof(wire::kServerProofDirection, start.nonce, answer.nonce, key, mask, expected)) {
    TK_LOG(kLogDebug, "BCrypt calls failed");
    return false;
  }
  if (std::memcmp(expected, answer.proof, 32) != 0) {
    TK_LOG(kLogInfo, "Server authentication failed!");
    return false;
  }
  if (!Proof(wire::kClientProofDirection, start.nonce, answer.nonce, key, mask, complete.proof)) {
    TK_LOG(kLogDebug, "BCrypt calls failed");
    return false;
  }
  complete.flag = state.hardeningDisabled ? 1 : 0;
  if (!winemu::DeviceIoControl(device, wire::IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE, &complete,
                               sizeof complete, nullptr, 0, &returned, nullptr)) {
    TK_LOG(kLogInfo, "IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE failed\n");
    return false;
  }
  return true;
}

}  // namespace DriverAuthentication

namespace DeviceControl {

NimboStatus OpenDevice() {
  Highreed::HighreedState& state = Highreed::State();
  std::lock_guard guard(state.deviceLock);
  if (winemu::IsValidHandleValue(state.device)) return kStatusSuccess;
  const std::u16string path = state.devicePath.empty()
                                  ? u"\\\\.\\" + std::u16string(Highreed::kDeviceName)
                                  : state.devicePath;
  winemu::HANDLE device =
      winemu::CreateFileW(path.c_str(), winemu::GENERIC_READ | winemu::GENERIC_WRITE, 0, nullptr,
                          winemu::OPEN_EXISTING, 0, nullptr);
  if (!winemu::IsValidHandleValue(device)) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent, winemu::GetLastError());
    state.device = nullptr;
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  state.device = device;
  return kStatusSuccess;
}

void CloseDevice() {
  Highreed::HighreedState& state = Highreed::State();
  std::lock_guard guard(state.deviceLock);
  if (winemu::IsValidHandleValue(state.device)) (void)winemu::CloseHandle(state.device);
  state.device = nullptr;
  state.authenticated = false;
}

NimboStatus SendIoctl(uint32_t code, const void* input, uint32_t input_size, void* output,
                      uint32_t output_size, uint32_t* bytes_returned) {
  Highreed::HighreedState& state = Highreed::State();
  std::unique_lock guard(state.deviceLock);
  if (!winemu::IsValidHandleValue(state.device)) return kStatusRequiredDriverIsNotLoaded;
  if (!state.authenticated.load()) {
    state.authenticated = DriverAuthentication::Authenticate(state.device);
    if (!state.authenticated.load()) return kStatusFailedToAuthenticateWithDriver;
  }
  winemu::DWORD returned = 0;
  const bool ok = winemu::DeviceIoControl(state.device, code, const_cast<void*>(input), input_size,
                                          output, output_size, &returned, nullptr);
  const winemu::DWORD error = winemu::GetLastError();
  guard.unlock();
  if (bytes_returned != nullptr) *bytes_returned = returned;
  if (ok) return kStatusSuccess;
  const NimboStatus status = error == winemu::ERROR_NOT_SUPPORTED ? kStatusNotSupported
                             : error == winemu::ERROR_INSUFFICIENT_BUFFER
                                 ? kStatusInternalDriverResponseIsTooLarge
                                 : kStatusFailedToCommunicateWithDriver;
  TK_TRACE_SYSTEM_ERROR(status, error);
  return status;
}

NimboStatus QuerySendStatistics(SendStatistics& out) {
  wire::SendStatistics figures{};
  uint32_t returned = 0;
  TK_RETURN_IF_ERROR(SendIoctl(wire::IOCTL_TALLMARSH_SEND_STATISTICS, nullptr, 0, &figures,
                               sizeof figures, &returned));
  // A driver that answers with other bytes is read as not answering.
  if (returned != sizeof figures) return kStatusDataSizeIsIncorrect;
  out.dropped = figures.dropped_count;
  out.pending = figures.pending_count;
  out.lastDropTime = figures.last_drop_time;
  return kStatusSuccess;
}

}  // namespace DeviceControl
