#include "platform/security/security_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/security/security_descriptor.h"
#include "platform/security/trusted_system_file.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/security_objects.h"
#include "winemu/security/security_sddl.h"
#include "winemu/security/security_services.h"
#include "winemu/security/security_store.h"

namespace {

using winemu::SE_FILE_OBJECT;

class ProtectionTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    ASSERT_TRUE(winemu::SidFromString("S-1-5-21-99-98-97-4242", &marker_));
    ASSERT_EQ(mkdir((root_ + "/Windows").c_str(), 0755), 0);
    WriteLinuxFile("Windows/system.dll", "MZ");
  }
  std::string DaclText(const char16_t* path) {
    winemu::PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_EQ(winemu::GetNamedSecurityInfoW(path, SE_FILE_OBJECT, winemu::DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, nullptr, nullptr, &sd),
              winemu::ERROR_SUCCESS);
    winemu::SecurityModel model;
    winemu::ModelFromDescriptor(sd, &model);
    winemu::LocalFree(sd);
    return winemu::ModelToSddl(model, winemu::DACL_SECURITY_INFORMATION);
  }
  std::vector<uint8_t> marker_;
};

TEST_F(ProtectionTest, ProtectTwiceThenUnprotectWithMarker) {
  const char16_t* path = u"C:\\Windows\\system.dll";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(PlatformFile::SetProtectionByName(path, SE_FILE_OBJECT, 0x1200A9, true, false,
                                                marker_.data(), u"S-1-5-21-99-", nullptr),
              kStatusSuccess);
    uint32_t mask = 0;
    EXPECT_EQ(PlatformFile::GetTrustLabelMaskByName(path, SE_FILE_OBJECT, &mask), kStatusSuccess);
    EXPECT_EQ(mask, 0x1200A9u);
  }
  EXPECT_NE(DaclText(path).find("S-1-5-21-99-98-97-4242"), std::string::npos);
  EXPECT_EQ(PlatformFile::SetProtectionByName(path, SE_FILE_OBJECT, 0, false, false, marker_.data(),
                                              u"S-1-5-21-99-", nullptr),
            kStatusSuccess);
  uint32_t mask = 0;
  EXPECT_EQ(PlatformFile::GetTrustLabelMaskByName(path, SE_FILE_OBJECT, &mask), kStatusNotFound);
  EXPECT_EQ(DaclText(path).find("S-1-5-21-99-98-97-4242"), std::string::npos);
}

TEST_F(ProtectionTest, ForeignLabelIsNeverTakenOver) {
  const char16_t* path = u"C:\\Windows\\system.dll";
  // A label without the marker, from someone else.
  ASSERT_EQ(PlatformFile::SetProtectionByName(path, SE_FILE_OBJECT, 0x1200A9, true, false, nullptr,
                                              nullptr, nullptr),
            kStatusSuccess);
  const std::string before = DaclText(path);
  EXPECT_EQ(PlatformFile::SetProtectionByName(path, SE_FILE_OBJECT, 0x1F01FF, true, false,
                                              marker_.data(), u"S-1-5-21-99-", nullptr),
            kStatusUnmarkedProcessTrustLabelExists);
  EXPECT_EQ(DaclText(path), before);
  uint32_t mask = 0;
  EXPECT_EQ(PlatformFile::GetTrustLabelMaskByName(path, SE_FILE_OBJECT, &mask), kStatusSuccess);
  EXPECT_EQ(mask, 0x1200A9u);
}

TEST_F(ProtectionTest, UnprotectWithoutMarkerOnlyForTrustedSystemFile) {
  const char16_t* path = u"C:\\Windows\\system.dll";
  ASSERT_EQ(PlatformFile::SetProtectionByName(path, SE_FILE_OBJECT, 0x1200A9, true, false, nullptr,
                                              nullptr, nullptr),
            kStatusSuccess);
  // Not the file at the expected place.
  EXPECT_EQ(PlatformFile::SetProtectionByName(path, SE_FILE_OBJECT, 0, false, false, marker_.data(),
                                              u"S-1-5-21-99-", u"C:\\Windows\\other.dll"),
            kStatusMarkerSIDNotFound);
  // A second hard link makes it no longer a plain system file.
  ASSERT_EQ(link((root_ + "/Windows/system.dll").c_str(), (root_ + "/Windows/copy.dll").c_str()),
            0);
  EXPECT_EQ(PlatformFile::SetProtectionByName(path, SE_FILE_OBJECT, 0, false, false, marker_.data(),
                                              u"S-1-5-21-99-", path),
            kStatusMarkerSIDNotFound);
  ASSERT_EQ(unlink((root_ + "/Windows/copy.dll").c_str()), 0);
  // The genuine file: only the label goes.
  EXPECT_EQ(PlatformFile::SetProtectionByName(path, SE_FILE_OBJECT, 0, false, false, marker_.data(),
                                              u"S-1-5-21-99-", path),
            kStatusSuccess);
  uint32_t mask = 0;
  EXPECT_EQ(PlatformFile::GetTrustLabelMaskByName(path, SE_FILE_OBJECT, &mask), kStatusNotFound);
}

TEST_F(ProtectionTest, TrustedSystemFileRefusals) {
  winemu::HANDLE h = winemu::CreateFileW(u"C:\\Windows\\system.dll", winemu::FILE_READ_ATTRIBUTES,
                                         7, nullptr, winemu::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, winemu::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(PlatformFile::IsTrustedSystemFile(h, u"C:\\Windows\\system.dll"));
  EXPECT_TRUE(PlatformFile::IsTrustedSystemFile(h, u"C:\\Windows\\"));
  EXPECT_FALSE(PlatformFile::IsTrustedSystemFile(h, u"c:\\Windows\\system.dll"));
  EXPECT_FALSE(PlatformFile::IsTrustedSystemFile(h, u"D:\\Windows\\system.dll"));
  winemu::SetServerSiloId(7);
  EXPECT_FALSE(PlatformFile::IsTrustedSystemFile(h, u"C:\\Windows\\system.dll"));
  winemu::SetServerSiloId(0);
  winemu::CloseHandle(h);
  // A link on the way presents another file under C:.
  WriteLinuxFile("real.dll", "MZ");
  ASSERT_EQ(symlink((root_ + "/real.dll").c_str(), (root_ + "/Windows/link.dll").c_str()), 0);
  h = winemu::CreateFileW(u"C:\\Windows\\link.dll", winemu::FILE_READ_ATTRIBUTES, 7, nullptr,
                          winemu::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, winemu::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(PlatformFile::IsTrustedSystemFile(h, u"C:\\Windows\\link.dll"));
  winemu::CloseHandle(h);
}

TEST_F(ProtectionTest, ServiceGetsMarkerButNoLabel) {
  ASSERT_EQ(winemu::RegisterSecuredObject(winemu::SE_SERVICE, u"TarnvikProtTest", ""),
            winemu::ERROR_SUCCESS);
  EXPECT_EQ(PlatformFile::SetProtectionByName(u"TarnvikProtTest", winemu::SE_SERVICE, 0x12009D,
                                              true, false, marker_.data(), nullptr, nullptr),
            kStatusSuccess);
  auto object = winemu::FindSecuredObject(winemu::SE_SERVICE, u"TarnvikProtTest");
  ASSERT_TRUE(object);
  {
    std::lock_guard<std::mutex> guard(object->lock);
    EXPECT_FALSE(object->model.sacl.present);
    EXPECT_NE(winemu::ModelToSddl(object->model, winemu::DACL_SECURITY_INFORMATION)
                  .find("S-1-5-21-99-98-97-4242"),
              std::string::npos);
  }
  EXPECT_TRUE(winemu::UnregisterSecuredObject(winemu::SE_SERVICE, u"TarnvikProtTest"));
}

TEST_F(ProtectionTest, ByNameErrors) {
  const struct {
    const char16_t* name;
    uint32_t type;
    NimboStatus expected;
  } kCases[] = {
      {u"C:\\missing.dll", 1, kStatusNotFound},
      {u"NoSuchServiceHere", 2, kStatusNotFound},
      {u"\\Registry\\Machine\\SOFTWARE\\NoSuchKey", 4, kStatusNotFound},
      {u"C:\\Windows\\system.dll", 6, kStatusNotImplemented},
      {u"C:\\Windows\\system.dll", 0, kStatusInvalidParameter},
      {u"C:\\Windows\\system.dll", 14, kStatusInvalidParameter},
      {nullptr, 1, kStatusInvalidParameter},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(PlatformFile::SetProtectionByName(c.name, static_cast<winemu::SE_OBJECT_TYPE>(c.type),
                                                1, true, false, nullptr, nullptr, nullptr),
              c.expected);
  }
}

TEST_F(ProtectionTest, DescriptorHelpers) {
  winemu::SECURITY_ATTRIBUTES attributes;
  ASSERT_EQ(PlatformFile::CreateProtectedSecurityDescriptor(&attributes, false), kStatusSuccess);
  EXPECT_EQ(PlatformFile::CreateProtectedSecurityDescriptor(&attributes, false),
            kStatusInvalidParameter);
  bool is_protected = false;
  EXPECT_EQ(PlatformFile::IsProtectedDacl(attributes.lpSecurityDescriptor, is_protected),
            kStatusSuccess);
  EXPECT_TRUE(is_protected);
  winemu::LocalFree(attributes.lpSecurityDescriptor);
  winemu::SECURITY_ATTRIBUTES readable;
  ASSERT_EQ(PlatformFile::CreateProtectedSecurityDescriptor(&readable, true), kStatusSuccess);
  EXPECT_EQ(PlatformFile::IsProtectedDacl(readable.lpSecurityDescriptor, is_protected),
            kStatusSuccess);
  EXPECT_FALSE(is_protected);  // a fifth SID
  winemu::LocalFree(readable.lpSecurityDescriptor);

  // Save, change and restore a file's DACL as text.
  Vantrell::File file;
  file.handle =
      winemu::CreateFileW(u"C:\\Windows\\system.dll", winemu::READ_CONTROL | winemu::WRITE_DAC, 7,
                          nullptr, winemu::OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(file.IsOpen());
  WString saved;
  ASSERT_EQ(PlatformFile::GetFileDaclSddl(file, saved), kStatusSuccess);
  EXPECT_EQ(PlatformFile::AddAuthenticatedUsersAce(file.handle, 0x120089), kStatusSuccess);
  WString changed;
  ASSERT_EQ(PlatformFile::GetFileDaclSddl(file, changed), kStatusSuccess);
  EXPECT_NE(changed.find(u"(A;;FR;;;AU)"), WString::npos);
  EXPECT_EQ(PlatformFile::SetFileDaclFromSddl(file, u"D:PAI(A;;FA;;;SY)"), kStatusSuccess);
  WString restored;
  ASSERT_EQ(PlatformFile::GetFileDaclSddl(file, restored), kStatusSuccess);
  // Only the DACL is written: the protection flag of the text is not.
  EXPECT_EQ(restored, u"D:AI(A;;FA;;;SY)");
  EXPECT_EQ(PlatformFile::SetFileDaclFromSddl(file, u""), kStatusInvalidParameter);
  file.Close();
}

}  // namespace
