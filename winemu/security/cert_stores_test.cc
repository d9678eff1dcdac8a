/*
 * Exercises the certificate layer from two sides: converting bytes to and from headed base64 text,
 * and listing stores whose certificates are files in a directory per store. The store tests first
 * put files in place, through AddCertificateToSystemStore or by writing one directly, then open
 * the store and walk its contexts. The fixture overrides the system CA bundle around each test, so
 * the listings depend on what the test itself wrote. A failure is checked by its return value and
 * then at once by GetLastError, before another call can change it.
 */
#include "winemu/security/cert_stores.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"

namespace winemu {
namespace {

class CertStoresTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    SetSystemCaBundleForTesting(std::string());
  }
  void TearDown() override {
    // Undoes SetUp in reverse, dropping the override while the sandbox is still there.
    SetSystemCaBundleForTesting(std::nullopt);
    tktest::SandboxFixture::TearDown();
  }
  static std::vector<std::vector<uint8_t>> List(DWORD location, const char16_t* name) {
    std::vector<std::vector<uint8_t>> out;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     location | CERT_STORE_OPEN_EXISTING_FLAG, name);
    // A store that cannot be opened gives the same empty result as a store without certificates; a
    // test that must tell them apart has to open the store itself.
    if (store == nullptr) return out;
    const CERT_CONTEXT* context = nullptr;
    // Passing the previous context back hands it over to be freed, so the loop frees nothing and
    // holds nothing once it ends.
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
      out.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
      EXPECT_EQ(context->dwCertEncodingType, X509_ASN_ENCODING);
    }
    // Null alone does not tell the end of the list from an error; this code does. It is read
    // before the close, which could overwrite it.
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    EXPECT_TRUE(CertCloseStore(store, 0));
    return out;
  }
};

TEST_F(CertStoresTest, Base64WithHeaderRoundTrips) {
  // Lengths 1, 2 and 3 cover each padding form. 48 bytes make exactly 64 characters, one full
  // line, so 47 and 49 fall on either side of a line break; 200 bytes make 268 characters over
  // five lines.
  for (size_t length : {1u, 2u, 3u, 47u, 48u, 49u, 200u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 1);
    DWORD chars = 0;
    ASSERT_TRUE(CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(length),
                                     CRYPT_STRING_BASE64HEADER, nullptr, &chars));
    std::string text(chars, '\0');
    // A separate variable, because the failing call may write to its count and `chars` must keep
    // the full size for the next call.
    DWORD small = chars - 1;
    EXPECT_FALSE(CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(length),
                                      CRYPT_STRING_BASE64HEADER, text.data(), &small));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    ASSERT_TRUE(CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(length),
                                     CRYPT_STRING_BASE64HEADER, text.data(), &chars));
    // The size query counted the terminating zero, while the successful call reports the
    // characters without it; the exact END line check below relies on that.
    text.resize(chars);
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 27), "-----END CERTIFICATE-----\r\n");
    // Starts after the header line and stops where the 27-character END line begins, so only the
    // body lines are measured.
    for (size_t line = text.find("\r\n") + 2; line < text.size() - 27;) {
      const size_t end = text.find("\r\n", line);
      EXPECT_LE(end - line, 64u);
      line = end + 2;
    }
    DWORD size = 0;
    ASSERT_TRUE(CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                     nullptr, nullptr));
    EXPECT_EQ(size, length);
    std::vector<uint8_t> back(size);
    ASSERT_TRUE(CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, back.data(), &size,
                                     nullptr, nullptr));
    EXPECT_EQ(back, bytes);
  }
}

TEST_F(CertStoresTest, BadBase64IsRefused) {
  DWORD size = 0;
  // In turn: no header, data after padding, a lone character (6 bits, too few for a byte), an
  // empty body, and a valid body without an END line.
  for (const char* text :
       {"no header at all", "-----BEGIN CERTIFICATE-----\nQQ=Q\n-----END CERTIFICATE-----",
        "-----BEGIN CERTIFICATE-----\nQ\n-----END CERTIFICATE-----",
        "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----",
        "-----BEGIN CERTIFICATE-----\nQUJD"}) {
    SCOPED_TRACE(text);
    // With a null output this is only a size query, so bad text has to be refused before a buffer
    // is supplied.
    EXPECT_FALSE(
        CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
}

TEST_F(CertStoresTest, StoresListTheirFilesInOrder) {
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                          CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, u"CA"),
            nullptr);
  EXPECT_EQ(GetLastError(), kCryptErrorFileNotFound);
  // b.pem is added before a.pem, so a listing in order of creation would fail below. The spellings
  // "ca", "CA" and "Ca" must all reach one store.
  ASSERT_TRUE(AddCertificateToSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, u"ca", {2, 2}, "b.pem"));
  ASSERT_TRUE(
      AddCertificateToSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, u"CA", {1, 1, 1}, "a.pem"));
  // A file with two blocks and text around them.
  const std::string directory = SystemStoreDirectory(CERT_SYSTEM_STORE_CURRENT_USER, u"ca");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // listing. Its blocks decode to {3, 3} and {4, 4, 4}.
  std::ofstream(directory + "/c.pem")
      << "note\n-----BEGIN CERTIFICATE-----\nAwM=\n-----END CERTIFICATE-----\nmore\n"
      << "-----BEGIN CERTIFICATE-----\nBAQE\n-----END CERTIFICATE-----\n";
  const auto listed = List(CERT_SYSTEM_STORE_CURRENT_USER, u"Ca");
  EXPECT_EQ(listed, (std::vector<std::vector<uint8_t>>{{1, 1, 1}, {2, 2}, {3, 3}, {4, 4, 4}}));
  // The machine ROOT store exists even when the bundle seeds nothing.
  EXPECT_TRUE(List(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT").empty());
  // Opened directly because the empty list above would look the same if the open had failed.
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, u"ROOT");
  ASSERT_NE(root, nullptr);
  CertCloseStore(root, CERT_CLOSE_STORE_FORCE_FLAG);
  // The handle is already closed here, and closing it again must report failure.
  EXPECT_FALSE(CertCloseStore(root, 0));
  // Declared only now, so the opens above succeed; until it leaves scope, opening ROOT fails with
  // the given error.
  ScopedApiFault fault("CertOpenStore", "ROOT", ERROR_ACCESS_DENIED);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(CertStoresTest, ContextsOutliveTheirStore) {
  ASSERT_TRUE(
      AddCertificateToSystemStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", {9, 8, 7}, "x.pem"));
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA");
  ASSERT_NE(store, nullptr);
  const CERT_CONTEXT* first = CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(first, nullptr);
  const CERT_CONTEXT* copy = CertDuplicateCertificateContext(first);
  CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
  // Read after the forced close and before either free, so the bytes must be kept alive by the
  // contexts themselves. `first` and `copy` each need their own free.
  EXPECT_EQ(std::vector<uint8_t>(copy->pbCertEncoded, copy->pbCertEncoded + copy->cbCertEncoded),
            (std::vector<uint8_t>{9, 8, 7}));
  CertFreeCertificateContext(first);
  CertFreeCertificateContext(copy);
}

}  // namespace
}  // namespace winemu
