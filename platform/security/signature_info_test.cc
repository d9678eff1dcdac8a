#include "platform/security/signature_info.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.h"

namespace {

SignatureEntry Entry(const char16_t* name, char digit, uint32_t code, bool has_signer = true) {
  SignatureEntry e;
  e.signer.subjectName = name;
  e.signer.thumbprint = std::string(64, digit);
  e.hasSigner = has_signer;
  Authenticode::SetStatus(e, code);
  return e;
}

SignatureInfo Filled() {
  SignatureInfo info(u"C:\\Program Files\\App\\app.exe");
  info.statusText.clear();
  info.catalogPath = u"C:\\Windows\\System32\\CatRoot\\{F750E6C3}\\app.cat";
  info.catalogHashSha256.assign(32, 0xAB);
  info.catalogHashDefault.assign(20, 0xCD);
  info.isCatalogSigned = true;
  info.isVerified = true;
  info.isTrusted = true;
  info.signatures = {Entry(u"Foo Inc", '1', 0), Entry(u"Root", '3', 0x800B0109u, false)};
  return info;
}

// Collects the error-level lines while it lives.
std::vector<std::string>* g_errors = nullptr;
void CollectErrors(unsigned level, const char*, unsigned, const char* format, va_list args) {
  if (level != kLogError || format == nullptr || g_errors == nullptr) return;
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  g_errors->push_back(line);
}
struct ErrorCapture {
  std::vector<std::string> lines;
  ErrorCapture() {
    g_errors = &lines;
    Logging::AddSink(kLogError, CollectErrors);
  }
  ~ErrorCapture() {
    (void)Logging::RemoveSink(CollectErrors, kLogError);
    g_errors = nullptr;
  }
};

TEST(SignatureInfo, NewRecordsAndEntries) {
  for (const SignatureInfo& info : {SignatureInfo(), SignatureInfo(u"C:\\a.exe")}) {
    EXPECT_EQ(info.statusText,
              u"errorCode_endpoint: Initial state, no attempt to load signature was made");
    EXPECT_TRUE(info.catalogPath.empty());
    EXPECT_TRUE(info.catalogHashSha256.empty() && info.catalogHashDefault.empty());
    EXPECT_FALSE(info.hasEmbeddedSignature || info.isCatalogSigned || info.isVerified ||
                 info.isTrusted);
    EXPECT_TRUE(info.signatures.empty());
  }
  EXPECT_EQ(SignatureInfo(u"C:\\a.exe").path, u"C:\\a.exe");
  const SignatureEntry entry;
  EXPECT_EQ(entry.statusName, u"errorCode_unknown");
  EXPECT_EQ(entry.statusCode, 0x800B010Bu);
  EXPECT_FALSE(entry.hasSigner);
  EXPECT_TRUE(entry.signingTime.empty() && entry.signer.subjectName.empty());
}

TEST(SignatureInfo, CopiesAreIndependentAndMovesEmptyTheSource) {
  SignatureInfo source = Filled();
  const SignatureInfo copy(source);
  source.signatures[0].signer.subjectName = u"Changed";
  source.catalogHashDefault[0] = 0;
  EXPECT_EQ(copy, Filled());
  SignatureInfo moved = std::move(source);
  EXPECT_EQ(moved.signatures.size(), 2u);
  EXPECT_TRUE(source.signatures.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SignatureInfo, FailureStatusText) {
  EXPECT_EQ(SignatureInfo::FailureStatusText(kStatusNotFound), u"errorCode_endpoint: Not found");
  EXPECT_EQ(SignatureInfo::FailureStatusText(kStatusInvalidFile),
            u"errorCode_endpoint: Invalid file");
}

TEST(SignatureInfo, ResetForPathKeepsResultsOnlyForTheSamePath) {
  SignatureInfo same = Filled();
  SignatureInfo::ResetForPath(same, u"C:\\Program Files\\App\\app.exe");
  EXPECT_EQ(same, Filled());
  SignatureInfo other_case = Filled();
  SignatureInfo::ResetForPath(other_case, u"C:\\Program Files\\App\\APP.exe");
  EXPECT_EQ(other_case, SignatureInfo(u"C:\\Program Files\\App\\APP.exe"));
  SignatureInfo shorter = Filled();
  SignatureInfo::ResetForPath(shorter, u"C:\\Program Files\\App\\app.ex");
  EXPECT_TRUE(shorter.signatures.empty());
  EXPECT_FALSE(shorter.isTrusted);
}

TEST(Authenticode, StatusNames) {
  const struct {
    uint32_t code;
    const char16_t* name;
    bool logged;
  } cases[] = {
      {0, u"trusted", false},
      {0x80092003u, u"errorFile", false},
      {0x80096010u, u"errorBadDigest", false},
      {0x800B0100u, u"noSignature", false},
      {0x800B010Bu, u"errorTrustFail", false},
      {0x800B0114u, u"errorInvalidName", false},
      {0x800B0115u, u"errorCode_800B0115", true},
      {0x80092002u, u"errorCode_80092002", true},
      {0x1u, u"errorCode_00000001", true},
  };
  for (const auto& c : cases) {
    ErrorCapture capture;
    SignatureEntry entry;
    Authenticode::SetStatus(entry, c.code);
    EXPECT_EQ(entry.statusName, c.name) << std::hex << c.code;
    EXPECT_EQ(entry.statusCode, c.code);
    ASSERT_EQ(capture.lines.size(), c.logged ? 1u : 0u) << std::hex << c.code;
    if (c.logged) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "Unknown WinVerifyTrust Error: %x", c.code);
      EXPECT_NE(capture.lines[0].find(expected), std::string::npos) << capture.lines[0];
    }
  }
}

TEST(Authenticode, SelectPrimarySignature) {
  const SignatureEntry untrusted = Entry(u"A", 'a', 0x800B0109u);
  const SignatureEntry trusted = Entry(u"B", 'b', 0);
  const SignatureEntry trusted_no_signer = Entry(u"C", 'c', 0, false);
  const struct {
    std::vector<SignatureEntry> list;
    WString expected;
  } cases[] = {
      {{untrusted, trusted}, u"B"},
      {{untrusted, Entry(u"D", 'd', 0x800B0109u)}, u"A"},
      {{trusted_no_signer}, u"C"},
      {{trusted_no_signer, trusted}, u"B"},
  };
  for (const auto& c : cases) {
    SignatureInfo info;
    info.signatures = c.list;
    SignatureEntry out = Entry(u"stale", 's', 0);
    Authenticode::SelectPrimarySignature(info, out);
    EXPECT_EQ(out.signer.subjectName, c.expected);
  }
  SignatureEntry out = Entry(u"stale", 's', 0);
  Authenticode::SelectPrimarySignature(SignatureInfo(), out);
  EXPECT_EQ(out, SignatureEntry());
  EXPECT_EQ(out.statusName, u"errorCode_unknown");
}

}  // namespace
