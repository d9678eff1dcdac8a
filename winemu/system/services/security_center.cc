// The emulated Security Center product-status object.
#include "winemu/system/services/security_center.h"

#include <deque>
#include <map>
#include <mutex>

namespace winemu {
namespace {

struct CenterState {
  std::mutex lock;
  SecurityCenterState state;
  std::map<SecurityCenterCall, std::deque<HRESULT>> scripts;
};

CenterState& Center() {
  static auto* center = new CenterState();
  return *center;
}

// The scripted answer of a call, if one is queued; the caller holds the lock.
bool TakeScript(CenterState& center, SecurityCenterCall call, HRESULT* result) {
  auto found = center.scripts.find(call);
  if (found == center.scripts.end() || found->second.empty()) return false;
  *result = found->second.front();
  found->second.pop_front();
  return true;
}

class Product final : public SecurityCenterProduct {
 public:
  HRESULT Register(const WString& remediation_path, const WString& display_name, int32_t,
                   int32_t) override {
    CenterState& center = Center();
    std::lock_guard<std::mutex> hold(center.lock);
    ++center.state.registerCalls;
    HRESULT result = S_OK;
    if (TakeScript(center, SecurityCenterCall::kRegister, &result) && result < 0) return result;
    center.state.registered = true;
    center.state.remediationPath = remediation_path;
    center.state.displayName = display_name;
    return result;
  }
  HRESULT Unregister() override {
    CenterState& center = Center();
    std::lock_guard<std::mutex> hold(center.lock);
    ++center.state.unregisterCalls;
    HRESULT result = S_OK;
    if (TakeScript(center, SecurityCenterCall::kUnregister, &result) && result < 0) return result;
    if (!center.state.registered) return WSC_E_PRODUCT_NOT_FOUND;
    center.state.registered = false;
    return result;
  }
  HRESULT UpdateStatus(uint32_t product_state, int32_t) override {
    CenterState& center = Center();
    std::lock_guard<std::mutex> hold(center.lock);
    ++center.state.updateCalls;
    HRESULT result = S_OK;
    if (TakeScript(center, SecurityCenterCall::kUpdateStatus, &result) && result < 0) {
      return result;
    }
    if (!center.state.registered) return WSC_E_PRODUCT_NOT_FOUND;
    center.state.lastState = product_state;
    return result;
  }
};

}  // namespace

std::shared_ptr<SecurityCenterProduct> CreateSecurityCenterProduct(HRESULT* result) {
  CenterState& center = Center();
  std::lock_guard<std::mutex> hold(center.lock);
  HRESULT scripted = S_OK;
  if (TakeScript(center, SecurityCenterCall::kCreate, &scripted) && scripted < 0) {
    if (result != nullptr) *result = scripted;
    return nullptr;
  }
  if (result != nullptr) *result = S_OK;
  return std::make_shared<Product>();
}

SecurityCenterState GetSecurityCenterState() {
  CenterState& center = Center();
  std::lock_guard<std::mutex> hold(center.lock);
  return center.state;
}

void ScriptSecurityCenterResult(SecurityCenterCall call, HRESULT result) {
  CenterState& center = Center();
  std::lock_guard<std::mutex> hold(center.lock);
  center.scripts[call].push_back(result);
}

void ResetSecurityCenter() {
  CenterState& center = Center();
  std::lock_guard<std::mutex> hold(center.lock);
  center.state = SecurityCenterState{};
  center.scripts.clear();
}

}  // namespace winemu
