#include "winemu/security/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>

#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/security_objects.h"
#include "winemu/security/security_sddl.h"
#include "winemu/security/security_services.h"
#include "winemu/security/security_store.h"

namespace winemu {
namespace {

// Texts that the formatter gives back exactly as written.
TEST(SddlTest, RoundTripTable) {
  const char* const kTexts[] = {
      "D:PAI(A;CI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
      "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)",
      "D:PAI(A;CI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
      "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)(A;OICI;GR;;;WD)",
      "O:BAG:SYD:(D;;FW;;;AU)(A;ID;FR;;;BU)",
      "D:NO_ACCESS_CONTROL",
      "D:",
      "O:S-1-5-21-1-2-3-1001D:P(A;NP;0x1200a9;;;S-1-5-21-1-2-3-1001)",
      "S:(TL;OICI;0x1200a9;;;S-1-19-512-1536)",
      "D:AI(A;OICIID;GA;;;SY)S:P(TL;OICIIO;FA;;;S-1-19-512-1536)",
      "D:(A;;KR;;;AU)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)",
  };
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    SCOPED_TRACE(i);
    SecurityModel model;
    ASSERT_EQ(SddlToModel(kTexts[i], &model), ERROR_SUCCESS);
    EXPECT_EQ(ModelToSddl(model, kAllSddlParts), kTexts[i]);
    // Through the binary self-relative form and back.
    std::vector<BYTE> bytes = ModelToSelfRelative(model);
    SecurityModel again;
    ASSERT_TRUE(ModelFromDescriptor(bytes.data(), &again));
    EXPECT_EQ(ModelToSddl(again, kAllSddlParts), kTexts[i]);
  }
}

TEST(SddlTest, RejectsMalformedTexts) {
  const struct {
    const char* text;
    DWORD code;
  } kCases[] = {
      {"D:(A;;FA;;;XX)", ERROR_NONE_MAPPED},        // unknown alias
      {"D:(A;;FA;;SY)", ERROR_INVALID_PARAMETER},   // five fields
      {"D:(Q;;FA;;;SY)", ERROR_INVALID_PARAMETER},  // unknown type
      {"D:(A;ZZ;FA;;;SY)", ERROR_INVALID_PARAMETER},
      {"D:(A;;FA;;;SY", ERROR_INVALID_PARAMETER},                 // unclosed
      {"D:D:", ERROR_INVALID_PARAMETER},                          // part twice
      {"D:(TL;;FA;;;S-1-19-512-1536)", ERROR_INVALID_PARAMETER},  // label in a DACL
      {"S:(A;;FA;;;SY)", ERROR_INVALID_PARAMETER},                // allow in a SACL
      {"D:(A;;0x100000000;;;SY)", ERROR_INVALID_PARAMETER},       // mask overflow
      {"O:S-1-5-", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    SecurityModel model;
    EXPECT_EQ(SddlToModel(c.text, &model), c.code);
  }
}

TEST(SecurityApiTest, AclEditingKeepsLayout) {
  alignas(4) BYTE buffer[256];
  ACL* acl = reinterpret_cast<ACL*>(buffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof(buffer), ACL_REVISION));
  std::vector<BYTE> sy = LocalSystemSid(), wd = EveryoneSid();
  ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, 3, FILE_ALL_ACCESS, sy.data()));
  ASSERT_TRUE(AddAccessDeniedAceEx(acl, ACL_REVISION, 0, FILE_WRITE_DATA, wd.data()));
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(acl, &info, sizeof(info), AclSizeInformation));
  EXPECT_EQ(info.AceCount, 2u);
  EXPECT_EQ(info.AclBytesInUse, 8u + (8 + 12) + (8 + 12));
  ASSERT_TRUE(DeleteAce(acl, 0));
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_DENIED_ACE_TYPE);
  EXPECT_FALSE(GetAce(acl, 1, &ace));
  // A full ACL refuses the next entry instead of overrunning.
  alignas(4) BYTE small[28];
  ACL* tiny = reinterpret_cast<ACL*>(small);
  ASSERT_TRUE(InitializeAcl(tiny, sizeof(small), ACL_REVISION));
  EXPECT_TRUE(AddAccessAllowedAceEx(tiny, ACL_REVISION, 0, 1, sy.data()));
  EXPECT_FALSE(AddAccessAllowedAceEx(tiny, ACL_REVISION, 0, 1, sy.data()));
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
}

TEST(SecurityApiTest, SetEntriesInAclMergesAndOrders) {
  SecurityModel model;
  ASSERT_EQ(SddlToModel("D:(A;OICI;FA;;;SY)(A;OICIID;FR;;;BU)", &model), ERROR_SUCCESS);
  ACL* old_acl = AclModelToLocal(model.dacl);
  EXPLICIT_ACCESS_W entries[2];
  entries[0].grfAccessPermissions = GENERIC_ALL;
  entries[0].grfAccessMode = GRANT_ACCESS;
  entries[0].Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  entries[0].Trustee.ptstrName = u"System";
  std::vector<BYTE> wd = EveryoneSid();
  entries[1].grfAccessPermissions = FILE_WRITE_DATA;
  entries[1].grfAccessMode = DENY_ACCESS;
  entries[1].Trustee.ptstrName = wd.data();
  ACL* merged = nullptr;
  ASSERT_EQ(SetEntriesInAclW(2, entries, old_acl, &merged), ERROR_SUCCESS);
  SecurityModel out;
  ASSERT_TRUE(AclToModel(merged, &out.dacl));
  EXPECT_EQ(ModelToSddl(out, kAllSddlParts),
            "D:(D;;DC;;;WD)(A;OICI;FA;;;SY)(A;;GA;;;SY)(A;OICIID;FR;;;BU)");
  entries[0].Trustee.ptstrName = u"Nobody Known";
  ACL* unused = nullptr;
  EXPECT_EQ(SetEntriesInAclW(1, entries, old_acl, &unused), ERROR_NONE_MAPPED);
  LocalFree(merged);
  LocalFree(old_acl);
}

TEST(AccessCheckTest, DaclOwnerAndTrustLabel) {
  SecurityModel model;
  ASSERT_EQ(
      SddlToModel("O:BAD:(D;;DC;;;BU)(A;;FA;;;BA)(A;;FR;;;WD)S:(TL;;0x1200a9;;;S-1-19-512-1536)",
                  &model),
      ERROR_SUCCESS);
  ACCESS_MASK granted = 0;
  // Administrators may read, but the trust label stops them writing.
  EXPECT_EQ(
      CheckAccess(model, AdministratorIdentity(), FILE_GENERIC_READ, SE_FILE_OBJECT, &granted),
      ERROR_SUCCESS);
  EXPECT_EQ(
      CheckAccess(model, AdministratorIdentity(), FILE_GENERIC_WRITE, SE_FILE_OBJECT, &granted),
      ERROR_ACCESS_DENIED);
  // The protected service dominates the label.
  ProcessIdentity service = ProtectedServiceIdentity();
  service.groups.push_back(AdministratorsSid());
  EXPECT_EQ(CheckAccess(model, service, GENERIC_ALL, SE_FILE_OBJECT, &granted), ERROR_SUCCESS);
  // A standard user reads through Everyone, and the deny entry comes first.
  EXPECT_EQ(
      CheckAccess(model, StandardUserIdentity(1000), FILE_READ_DATA, SE_FILE_OBJECT, &granted),
      ERROR_SUCCESS);
  EXPECT_EQ(
      CheckAccess(model, StandardUserIdentity(1000), FILE_WRITE_DATA, SE_FILE_OBJECT, &granted),
      ERROR_ACCESS_DENIED);
  EXPECT_EQ(CheckAccess(model, StandardUserIdentity(1000), ACCESS_SYSTEM_SECURITY, SE_FILE_OBJECT,
                        &granted),
            ERROR_ACCESS_DENIED);
}

class SecurityStoreTest : public tktest::SandboxFixture {};

TEST_F(SecurityStoreTest, DescriptorPersistsInAttributeAndSetsMode) {
  ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0755), 0);
  SecurityModel model;
  ASSERT_EQ(SddlToModel("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)", &model),
            ERROR_SUCCESS);
  ACL* dacl = AclModelToLocal(model.dacl);
  ASSERT_EQ(SetNamedSecurityInfoW(u"C:\\dir", SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            ERROR_SUCCESS);
  LocalFree(dacl);
  char text[512] = {};
  ASSERT_GT(getxattr((root_ + "/dir").c_str(), kSecurityAttributeName, text, sizeof(text)), 0);
  EXPECT_EQ(std::string(text), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)");
  struct stat st;
  ASSERT_EQ(stat((root_ + "/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A new file below inherits: CREATOR OWNER becomes the owner.
  WriteLinuxFile("dir/child.txt", "x");
  SecurityModel child;
  ASSERT_TRUE(EffectiveFileSecurity(root_ + "/dir/child.txt", &child));
  EXPECT_EQ(ModelToSddl(child, DACL_SECURITY_INFORMATION),
            "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;BA)");
}

// What the Windows layer creates has the bits of the descriptor it
// inherits: owner-only below an administrators-only folder, readable by all
// below one that lets everyone read; and a descriptor never makes a data
// file executable.
TEST_F(SecurityStoreTest, CreatedObjectsTakeTheBitsOfTheDescriptorTheyInherit) {
  struct Case {
    const char* name;
    const char* sddl;
    mode_t file;
    mode_t directory;
  };
  const Case cases[] = {
      {"admins", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)", 0600, 0700},
      {"readable", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;WD)", 0644, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/" + c.name;
    const WString dos = u"C:\\" + Utf8ToUtf16(c.name);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    SecurityModel model;
    ASSERT_EQ(SddlToModel(c.sddl, &model), ERROR_SUCCESS);
    ACL* dacl = AclModelToLocal(model.dacl);
    ASSERT_EQ(SetNamedSecurityInfoW(dos.c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
              ERROR_SUCCESS);
    LocalFree(dacl);
    HANDLE file = CreateFileW((dos + u"\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    ASSERT_TRUE(CreateDirectoryW((dos + u"\\sub").c_str(), nullptr));
    struct stat st {};
    ASSERT_EQ(stat((dir + "/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file);
    ASSERT_EQ(stat((dir + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.directory);
  }
}

TEST_F(SecurityStoreTest, TrustLabelWriteAndRemoveThroughHandle) {
  WriteLinuxFile("f.bin", "data");
  HANDLE h =
      CreateFileW(u"C:\\f.bin", READ_CONTROL | WRITE_DAC, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SecurityModel label;
  ASSERT_EQ(SddlToModel("S:(TL;;0x1200a9;;;S-1-19-512-1536)", &label), ERROR_SUCCESS);
  ACL* sacl = AclModelToLocal(label.sacl);
  EXPECT_EQ(SetSecurityInfo(h, SE_FILE_OBJECT, PROCESS_TRUST_LABEL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, sacl),
            ERROR_SUCCESS);
  LocalFree(sacl);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ACL* read_sacl = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, PROCESS_TRUST_LABEL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, &read_sacl, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(read_sacl, nullptr);
  EXPECT_EQ(read_sacl->AceCount, 1);
  LocalFree(sd);
  // Writing the label part without a SACL removes it.
  EXPECT_EQ(SetSecurityInfo(h, SE_FILE_OBJECT, PROCESS_TRUST_LABEL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, PROCESS_TRUST_LABEL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, &read_sacl, &sd),
            ERROR_SUCCESS);
  EXPECT_EQ(read_sacl, nullptr);
  LocalFree(sd);
  CloseHandle(h);

  // A handle without READ_CONTROL may not read the descriptor.
  h = CreateFileW(u"C:\\f.bin", FILE_READ_DATA, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &sd),
            ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

TEST_F(SecurityStoreTest, AccessCheckOnlyWhenEnabled) {
  ASSERT_EQ(mkdir((root_ + "/locked").c_str(), 0755), 0);
  WriteLinuxFile("locked/secret.txt", "s");
  SecurityModel model;
  ASSERT_EQ(SddlToModel("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", &model), ERROR_SUCCESS);
  ACL* dacl = AclModelToLocal(model.dacl);
  ASSERT_EQ(SetNamedSecurityInfoW(u"C:\\locked", SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            ERROR_SUCCESS);
  LocalFree(dacl);
  const std::string secret = root_ + "/locked/secret.txt";
  ScopedProcessIdentity user(StandardUserIdentity(1000));
  EXPECT_EQ(CheckFileOpenAccess(secret, FILE_GENERIC_READ, FILE_OPEN, 0), STATUS_SUCCESS);
  {
    ScopedAccessCheck on;
    EXPECT_EQ(CheckFileOpenAccess(secret, FILE_GENERIC_READ, FILE_OPEN, 0), STATUS_ACCESS_DENIED);
    EXPECT_EQ(CheckFileOpenAccess(root_ + "/locked/new.txt", FILE_GENERIC_WRITE, FILE_CREATE, 0),
              STATUS_ACCESS_DENIED);
    ScopedProcessIdentity admin(AdministratorIdentity());
    EXPECT_EQ(CheckFileOpenAccess(secret, FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_OPEN, 0),
              STATUS_SUCCESS);
  }
  EXPECT_FALSE(IsAccessCheckEnabled());
}

TEST(SecuredObjectsTest, ServiceSecurityAndAccessCheck) {
  ASSERT_EQ(RegisterSecuredObject(SE_SERVICE, u"TestSvcSecurity", "O:SYD:(A;;0xf01ff;;;SY)"),
            ERROR_SUCCESS);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(OpenServiceW(manager, u"NoSuchService", READ_CONTROL), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  {
    ScopedAccessCheck on;
    ScopedProcessIdentity user(StandardUserIdentity(1000));
    EXPECT_EQ(OpenServiceW(manager, u"testsvcsecurity", READ_CONTROL), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  SC_HANDLE service = OpenServiceW(manager, u"testsvcsecurity", READ_CONTROL | WRITE_DAC);
  ASSERT_NE(service, nullptr);
  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, buffer.data(), needed,
                                         &needed));
  SecurityModel model;
  ASSERT_TRUE(ModelFromDescriptor(buffer.data(), &model));
  EXPECT_EQ(ModelToSddl(model, kAllSddlParts), "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)");
  EXPECT_FALSE(QueryServiceObjectSecurity(service, PROCESS_TRUST_LABEL_SECURITY_INFORMATION,
                                          nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseServiceHandle(service));
  EXPECT_TRUE(CloseServiceHandle(manager));
  EXPECT_TRUE(UnregisterSecuredObject(SE_SERVICE, u"TestSvcSecurity"));
}

}  // namespace
}  // namespace winemu
