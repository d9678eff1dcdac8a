#include "platform/security/service_protection.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/logging/logging.h"
#include "platform/generic_utils.h"
#include "platform/security/service_manager.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/processes.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/tokens.h"
#include "winemu/system/info/system_info.h"

namespace Service {
namespace {

// The answers; written before detectionFinished is released.
struct ProtectedProcessState {
  std::atomic<bool> supported{false};
  std::atomic<bool> processProtected{false};
  std::atomic<bool> trustLevelSidPresent{false};
  std::atomic<bool> detectionFinished{false};
  std::atomic<unsigned> lock{0};
  bool detectionAttempted = false;  // under lock
  std::atomic<unsigned> detections{0};
};

ProtectedProcessState& State() {
  static auto* state = new ProtectedProcessState();
  return *state;
}

void EnsureDetected() {
  ProtectedProcessState& state = State();
  if (state.detectionFinished.load(std::memory_order_acquire)) return;
  while (state.lock.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
  if (!state.detectionAttempted) {
    DetectProtectedProcessLight();
    state.detectionAttempted = true;
  }
  state.lock.exchange(0, std::memory_order_release);
}

// Whether this process's token has a process trust level SID.
bool HasTrustLevelSid() {
  winemu::HANDLE token = nullptr;
  if (!winemu::OpenProcessToken(winemu::GetCurrentProcess(), winemu::TOKEN_QUERY, &token)) {
    TK_LOG(kLogDebug, "GetTokenInformation Failed with: %u", winemu::GetLastError());
    return false;
  }
  // The record and the SID it points to: S-1-19-<type>-<signer>.
  alignas(8) uint8_t buffer[24] = {};
  winemu::DWORD returned = 0;
  bool present = false;
  if (!winemu::GetTokenInformation(token, winemu::TokenProcessTrustLevel, buffer, sizeof(buffer),
                                   &returned)) {
    TK_LOG(kLogDebug, "GetTokenInformation Failed with: %u", winemu::GetLastError());
  } else {
    winemu::TOKEN_PROCESS_TRUST_LEVEL record{};
    std::memcpy(&record, buffer, sizeof(record));
    present = record.TrustLevelSid != nullptr;
  }
  (void)winemu::CloseHandle(token);
  return present;
}

}  // namespace

void DetectProtectedProcessLight() {
  ProtectedProcessState& state = State();
  state.detections.fetch_add(1);
  bool supported = false;
  bool is_protected = false;
  bool trust_level = false;
  // A query that fails leaves the answers unfinished: later readers see the
  // detection attempted and read the same answers under the lock.
  bool finished = true;
  if (GenericUtils::Is64BitArchitecture() && IsWindows81OrGreater() &&
      winemu::IsProtectedProcessLightSupported()) {
    supported = true;
    uint8_t protection[4] = {0, 0, 0, 0};
    const winemu::NTSTATUS queried = winemu::NtQueryInformationProcess(
        winemu::GetCurrentProcess(), winemu::ProcessProtectionInformation, protection,
        sizeof(protection), nullptr);
    if (queried == winemu::STATUS_INVALID_INFO_CLASS) {
      protection[0] = 0;  // a system without the class runs nothing protected
    } else if (queried < 0) {
      TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent,
                            static_cast<uint32_t>(queried));
      finished = false;
    }
    if (finished && (protection[0] >> 4) == winemu::PsProtectedSignerAntimalware) {
      is_protected = true;
      trust_level = HasTrustLevelSid();
    }
  }
  state.supported.store(supported, std::memory_order_relaxed);
  state.processProtected.store(is_protected, std::memory_order_relaxed);
  state.trustLevelSidPresent.store(trust_level, std::memory_order_relaxed);
  if (finished) state.detectionFinished.store(true, std::memory_order_release);
  TK_LOG(kLogDebug, "PPL is %s. This process is %s. (TrustLevelSid: %s)",
         supported ? "supported" : "unsupported", is_protected ? "protected" : "unprotected",
         trust_level ? "present" : "absent");
}

bool IsPplSupported() {
  EnsureDetected();
  return State().supported.load(std::memory_order_relaxed);
}

bool IsProcessProtected() {
  EnsureDetected();
  return State().processProtected.load(std::memory_order_relaxed);
}

bool IsTrustLevelSidPresent() {
  EnsureDetected();
  return State().trustLevelSidPresent.load(std::memory_order_relaxed);
}

void TEST_ResetProcessProtected() {
  ProtectedProcessState& state = State();
  while (state.lock.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
  state.detectionFinished.store(false);
  state.detectionAttempted = false;
  state.detections.store(0);
  state.lock.exchange(0, std::memory_order_release);
}

unsigned TEST_DetectionCount() { return State().detections.load(); }

}  // namespace Service
