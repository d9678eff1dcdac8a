#include "platform/security/service_protection.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/logging/logging.h"
#include "platform/process/process_control.h"
#include "platform/security/service_manager.h"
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

}  // namespace

void DetectProtectedProcessLight() {
  ProtectedProcessState& state = State();
  state.detections.fetch_add(1);
  bool supported = false;
  bool is_protected = false;
  bool trust_level = false;
  bool finished = true;
  if (sizeof(void*) == 8 && IsWindows81OrGreater() && winemu::IsProtectedProcessLightSupported()) {
    supported = true;
    PlatformProcesses::ProtectionLevel protection;
    if (PlatformProcesses::ReadProtectionLevel(winemu::GetCurrentProcess(), protection) !=
        kStatusSuccess) {
      // The answers stay open: a later reader sees the detection attempted
      // and takes these.
      TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
      finished = false;
    }
    if (finished && protection.signer == winemu::PsProtectedSignerAntimalware) {
      is_protected = true;
      winemu::HANDLE token = nullptr;
      alignas(8) uint8_t level[24] = {};
      winemu::DWORD returned = 0;
      if (!winemu::OpenProcessToken(winemu::GetCurrentProcess(), winemu::TOKEN_QUERY, &token) ||
          !winemu::GetTokenInformation(token, winemu::TokenProcessTrustLevel, level, sizeof(level),
                                       &returned)) {
        TK_LOG(kLogDebug, "GetTokenInformation Failed with: %u", winemu::GetLastError());
      } else {
        winemu::TOKEN_PROCESS_TRUST_LEVEL record;
        std::memcpy(&record, level, sizeof(record));
        trust_level = record.TrustLevelSid != nullptr;
      }
      if (token != nullptr) winemu::CloseHandle(token);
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
