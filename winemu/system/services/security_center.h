// Stands in for the Security Center's product-status object that an
// anti-malware product creates in its service process (the in-process class
// the security center registers): register the product (remediation
// program, display name), unregister it, and update its status. Linux has
// no security center, so the registration is emulation state that tests
// read: whether a product is registered, its path and name, its last
// reported state, and how often each call was made. Each call's result can
// be scripted (ScriptSecurityCenterResult): the next calls of that method
// answer the given HRESULTs in order, before the emulation's own answer.
// Updating the status of a product that is not registered fails with
// WSC_E_PRODUCT_NOT_FOUND, as the security center answers for a product it
// does not know. The security center's service is "wscsvc"
// (service_manager.h).
//
// Thread-safety: every call from any thread; one lock guards the state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"

namespace winemu {

inline constexpr HRESULT WSC_E_PRODUCT_NOT_FOUND = static_cast<HRESULT>(0x80070490);
// The status values of update status.
inline constexpr uint32_t WSC_SECURITY_PRODUCT_STATE_ON = 0;

class SecurityCenterProduct {
 public:
  virtual ~SecurityCenterProduct() = default;
  virtual HRESULT Register(const WString& remediation_path, const WString& display_name,
                           int32_t flag1, int32_t flag2) = 0;
  virtual HRESULT Unregister() = 0;
  virtual HRESULT UpdateStatus(uint32_t product_state, int32_t flag) = 0;
};

// The object, as creating the class in-process gives it; null with
// the scripted HRESULT in *result when creation is scripted to fail.
std::shared_ptr<SecurityCenterProduct> CreateSecurityCenterProduct(HRESULT* result);

// ---- Emulation state -------------------------------------------------------

enum class SecurityCenterCall { kCreate, kRegister, kUnregister, kUpdateStatus };

struct SecurityCenterState {
  bool registered = false;
  WString remediationPath;
  WString displayName;
  uint32_t lastState = UINT32_MAX;  // none reported yet
  uint32_t registerCalls = 0;
  uint32_t unregisterCalls = 0;
  uint32_t updateCalls = 0;
};

SecurityCenterState GetSecurityCenterState();
// The next call of `call` answers `result` (queued after earlier scripts).
void ScriptSecurityCenterResult(SecurityCenterCall call, HRESULT result);
void ResetSecurityCenter();

}  // namespace winemu
