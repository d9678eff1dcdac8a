#include "platform/security/service_protection.h"

#include <atomic>

#include "winemu/security/process_trust.h"

namespace Service {
namespace {

// 0 not computed, 1 not protected, 2 protected.
std::atomic<int> g_protected{0};

}  // namespace

bool IsProcessProtected() {
  int known = g_protected.load(std::memory_order_acquire);
  if (known == 0) {
    const winemu::BYTE protection = winemu::CurrentProcessProtection();
    const bool light_antimalware = (protection >> 4) == winemu::PsProtectedSignerAntimalware &&
                                   (protection & 7) == winemu::PsProtectedTypeProtectedLight;
    // The token's trust level must carry the same protection.
    const auto trust = winemu::TrustSidForProtection(protection);
    const auto antimalware = winemu::TrustSidForProtection(winemu::MakeProtection(
        winemu::PsProtectedTypeProtectedLight, winemu::PsProtectedSignerAntimalware));
    known = light_antimalware && winemu::TrustDominates(trust, antimalware) ? 2 : 1;
    g_protected.store(known, std::memory_order_release);
  }
  return known == 2;
}

void TEST_ResetProcessProtected() { g_protected.store(0); }

}  // namespace Service
