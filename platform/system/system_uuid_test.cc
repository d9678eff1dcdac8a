#include "platform/system/system_uuid.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "document/utf/unicode.h"
#include "platform/system/registry/registry_lib.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/registry/registry.h"
#include "winemu/wmi/wbem.h"

namespace {

// The expected identifier: SHA-256 over the SMBIOS UUID and the machine
// GUID, as 8-4-4-4-12 lower-case digits of the first 32.
std::string Expected(const std::string& smbios, const std::string& guid) {
  const std::string input = smbios + guid;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  const std::string h(hex, 64);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

class SystemUuidTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    firmware_ = root_ + "/product_uuid";
    SetFirmwareUuid("4C4C4544-0042-3510-8052-B4C04F564433");
    ASSERT_EQ(
        RegistryLib::GetStringValue("Software\\Microsoft\\Cryptography", "MachineGuid", guid_),
        kStatusSuccess);
  }
  void TearDown() override {
    winemu::ResetWmiEmulation();
    winemu::ClearApiFaults();
    tktest::SandboxFixture::TearDown();
  }
  void SetFirmwareUuid(const std::string& uuid) {
    std::ofstream(firmware_) << uuid << "\n";
    winemu::SetSmbiosUuidSource(firmware_);
  }
  std::string Generate() {
    StringLib::Unicode uuid;
    EXPECT_EQ(System::GenerateSystemUuid(uuid), kStatusSuccess);
    EXPECT_EQ(uuid.Encoding(), 2) << "UTF-16";
    return uuid.GetUtf8();
  }

  std::string firmware_;
  std::string guid_;
};

TEST_F(SystemUuidTest, HashOfSmbiosUuidAndMachineGuidShapedAsAUuid) {
  const std::string uuid = Generate();
  EXPECT_EQ(uuid, Expected("4C4C4544-0042-3510-8052-B4C04F564433", guid_));
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(Generate(), uuid) << "the same on every call";
}

TEST_F(SystemUuidTest, WithoutWmiEverTheMachineGuidAloneIsUsed) {
  winemu::ScopedApiFault fault("ConnectServer", "", winemu::WBEM_E_FAILED);
  EXPECT_EQ(Generate(), Expected("", guid_));
}

TEST_F(SystemUuidTest, ATransientWmiFailureKeepsTheIdentifier) {
  const std::string first = Generate();
  {
    winemu::ScopedApiFault fault("ConnectServer", "", winemu::WBEM_E_FAILED);
    EXPECT_EQ(Generate(), first) << "the SMBIOS UUID read before stands in";
  }
  {
    winemu::ScopedApiFault fault("ExecQuery", "", winemu::WBEM_E_FAILED);
    EXPECT_EQ(Generate(), first);
  }
  // A different SMBIOS UUID read later (new hardware) is the one kept then.
  SetFirmwareUuid("11111111-2222-3333-4444-555555555555");
  const std::string moved = Generate();
  EXPECT_EQ(moved, Expected("11111111-2222-3333-4444-555555555555", guid_));
  winemu::ScopedApiFault fault("ConnectServer", "", winemu::WBEM_E_FAILED);
  EXPECT_EQ(Generate(), moved);
  std::string kept;
  ASSERT_EQ(RegistryLib::GetStringValue(System::kHostIdentityKey, System::kSmbiosUuidValue, kept),
            kStatusSuccess);
  EXPECT_EQ(kept, "11111111-2222-3333-4444-555555555555");
}

TEST_F(SystemUuidTest, AMissingMachineGuidEndsTheOperation) {
  winemu::HKEY key = nullptr;
  ASSERT_EQ(winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography",
                                  0, winemu::KEY_ALL_ACCESS, &key),
            winemu::ERROR_SUCCESS);
  ASSERT_EQ(winemu::RegDeleteValueW(key, u"MachineGuid"), winemu::ERROR_SUCCESS);
  winemu::RegCloseKey(key);
  StringLib::Unicode uuid(std::string_view("untouched"));
  EXPECT_EQ(System::GenerateSystemUuid(uuid), kStatusFailedToGetRegistryValueSize);
  EXPECT_EQ(std::string(uuid.GetUtf8()), "untouched");
  ASSERT_EQ(winemu::RegDeleteTreeW(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft"),
            winemu::ERROR_SUCCESS);
  EXPECT_EQ(System::GenerateSystemUuid(uuid), kStatusInvalidFile) << "the key path is gone";
}

}  // namespace
