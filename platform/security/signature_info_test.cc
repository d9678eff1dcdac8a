#include "platform/security/signature_info.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

Authenticode::SignerEntry Signer(const char16_t* name, char digit, const char16_t* status) {
  Authenticode::SignerEntry e;
  e.signerName = name;
  e.thumbprint = std::string(64, digit);
  e.isSigner = true;
  e.statusText = status;
  e.statusCode = status == std::u16string_view(u"trusted") ? 0 : 0x800B0109u;
  return e;
}

SignatureInfo Filled() {
  SignatureInfo info(u"C:\\Program Files\\App\\app.exe");
  info.statusText.clear();
  info.catalogPath = u"C:\\Windows\\System32\\CatRoot\\{F750E6C3}\\app.cat";
  info.catalogSha256.assign(32, 0xAB);
  info.catalogSha1.assign(20, 0xCD);
  info.catalogSignature = true;
  info.verified = true;
  info.trusted = true;
  info.signers = {Signer(u"Foo Inc", '1', u"trusted"), Signer(u"Foo CA", '2', u"trusted"),
                  Signer(u"Root", '3', u"errorUntrustedRoot")};
  info.signers[2].isSigner = false;
  return info;
}

TEST(SignatureInfo, NewRecord) {
  for (const SignatureInfo& info : {SignatureInfo(), SignatureInfo(u"C:\\a.exe")}) {
    EXPECT_EQ(info.statusText,
              u"errorCode_endpoint: Initial state, no attempt to load signature was made");
    EXPECT_TRUE(info.catalogPath.empty());
    EXPECT_TRUE(info.catalogSha256.empty());
    EXPECT_TRUE(info.catalogSha1.empty());
    EXPECT_FALSE(info.embeddedSignature || info.catalogSignature || info.verified || info.trusted);
    EXPECT_TRUE(info.signers.empty());
  }
  EXPECT_TRUE(SignatureInfo().path.empty());
  EXPECT_EQ(SignatureInfo(u"C:\\a.exe").path, u"C:\\a.exe");
}

TEST(SignatureInfo, CopiesAreIndependent) {
  SignatureInfo source = Filled();
  const SignatureInfo constructed(source);
  SignatureInfo assigned;
  assigned = source;
  for (const SignatureInfo* copy : {&constructed, static_cast<const SignatureInfo*>(&assigned)}) {
    EXPECT_EQ(*copy, Filled());
    ASSERT_EQ(copy->signers.size(), 3u);
  }
  // Changing the source later leaves the copies alone.
  source.signers[0].signerName = u"Changed";
  source.signers.pop_back();
  source.catalogSha1[0] = 0;
  source.trusted = false;
  source.path.clear();
  EXPECT_EQ(constructed, Filled());
  EXPECT_EQ(assigned, Filled());
  // Assignment replaces every field of a record that held others.
  SignatureInfo other = Filled();
  other = SignatureInfo();
  EXPECT_EQ(other, SignatureInfo());
}

TEST(SignatureInfo, SelfAssignmentLeavesTheRecordUnchanged) {
  SignatureInfo info = Filled();
  SignatureInfo& alias = info;
  info = alias;
  EXPECT_EQ(info, Filled());
  SignatureInfo moved = std::move(info);
  EXPECT_EQ(moved, Filled());
}

TEST(SignatureInfo, FailureStatusText) {
  EXPECT_EQ(SignatureInfo::FailureStatusText(kStatusNotFound), u"errorCode_endpoint: Not found");
  EXPECT_EQ(SignatureInfo::FailureStatusText(kStatusInvalidFile),
            u"errorCode_endpoint: Invalid file");
}

}  // namespace
