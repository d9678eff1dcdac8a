// Test helper of the platform tests: gives a file or directory a protected
// DACL that grants nobody anything, so that a standard user, with the
// access check of the Windows layer on, is refused every open of it.
// Confined to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "winemu/files/file_api.h"
#include "winemu/security/security.h"
#include "winemu/security/security_store.h"

namespace tktest {

inline void DenyEveryone(const char16_t* path) {
  alignas(8) uint8_t acl_bytes[8];
  auto* acl = reinterpret_cast<winemu::ACL*>(acl_bytes);
  ASSERT_TRUE(winemu::InitializeAcl(acl, sizeof(acl_bytes), winemu::ACL_REVISION));
  ASSERT_EQ(winemu::SetNamedSecurityInfoW(
                path, winemu::SE_FILE_OBJECT,
                winemu::DACL_SECURITY_INFORMATION | winemu::PROTECTED_DACL_SECURITY_INFORMATION,
                nullptr, nullptr, acl, nullptr),
            winemu::ERROR_SUCCESS);
}

}  // namespace tktest
