/*
 * These tests drive TlsConfig through its public members: name tables, status output, PEM intake,
 * session CA and the cached system stores. Certificates are generated with OpenSSL as each test
 * runs, and the expected texts come from CanonicalizePem itself, so the checks cover which parts
 * are joined and in what order, not the canonical form as such. The fixture supplies a sandboxed
 * certificate store and files reachable under a Windows path. The system certificate cache is
 * process-wide, so the last test relies on finding it empty at its start.
 */
#include "foundation/http/tls_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"
#include "foundation/crypto/pem_canonicalize.h"
#include "foundation/internal/test_support.h"
#include "winemu/security/cert_stores.h"

namespace {

// A self-signed certificate made for the test, valid from a day ago for a
// year.
struct TestCertificate {
  // As OpenSSL writes it, not yet canonical; tests pass it through Canonical before comparing it
  // with canonical output.
  std::string pem;
  // The binary form of the same certificate, which the system store helper takes.
  std::vector<uint8_t> der;
  std::string key_pem;
};

// Each call generates a new P-256 key, so two certificates differ even under the same common name.
// If the key or the certificate object cannot be created, all members come back empty.
TestCertificate MakeCertificate(const char* common_name) {
  TestCertificate out;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) return out;
  // The X.509 version field counts from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Offsets are in seconds from now: -86400 is one day back, and 365 * 86400 = 31536000 still fits
  // a 32-bit long.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Issuer equal to subject, together with signing by the certificate's own key, makes it
  // self-signed. Signing comes last because the signature covers every field set above.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());

  // Takes ownership of the BIO. The data pointer refers to the BIO's own buffer, so the text is
  // copied out before the BIO is freed.
  auto to_text = [](BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
  };
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  out.pem = to_text(bio);
  bio = BIO_new(BIO_s_mem());
  // With no cipher and no pass phrase, the key is written as unencrypted PEM.
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = to_text(bio);
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free releases
  // it below.
  unsigned char* der = nullptr;
  const int der_length = i2d_X509(cert.get(), &der);
  out.der.assign(der, der + der_length);
  OPENSSL_free(der);
  return out;
}

// A text that cannot be canonicalised marks the test as failed but does not stop it, since
// EXPECT_EQ is not fatal.
std::string Canonical(const std::string& pem) {
  std::string out;
  EXPECT_EQ(CanonicalizePem(pem, out), kStatusSuccess);
  return out;
}

// The PEM text with its line breaks turned into blanks, as policies often
// carry it.
std::string Flattened(std::string pem) {
  // The final line feed is replaced too, so the result is a single line ending in a blank.
  for (char& c : pem) {
    if (c == '\n') c = ' ';
  }
  return pem;
}

class TlsConfigTest : public tktest::CertStoreSandboxFixture {
 protected:
  // A fatal assertion returns only from this helper; the calling test carries on, marked as
  // failed.
  static void AddToStore(const char16_t* store, const TestCertificate& cert,
                         const std::string& file) {
    ASSERT_TRUE(winemu::AddCertificateToSystemStore(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, store,
                                                    cert.der, file));
  }
};

TEST_F(TlsConfigTest, DefaultRecordAndDescription) {
  const TlsConfig record;
  EXPECT_FALSE(record.enabled);
  EXPECT_TRUE(record.verifyPeer);
  EXPECT_TRUE(record.verifyHost);
  EXPECT_FALSE(record.settings.sessionCaAdded);
  EXPECT_EQ(TlsConfig::Describe(record),
            (std::vector<std::string>{"Verify TLS Peer          : yes",
                                      "Verify TLS Peer Hostname : yes"}));

  TlsConfig full;
  full.verifyHost = false;
  full.caSha256 = "pin=";
  // Identifier 9 lies past the last protocol (3), so it must print as "Unknown" and not be
  // dropped. The lists keep the record's order, as curves 3,0 below show.
  full.protocols = {2, 3, 9};
  full.cipherSuites = {22, 0, 40};
  full.curves = {3, 0};
  // Key and pass phrase are set so that the comparison of the whole output would reveal any line
  // carrying them.
  full.clientKeyPem = "KEYMATERIAL";
  full.keyPassphrase = "PASSPHRASE";
  const std::vector<std::string> lines = TlsConfig::Describe(full);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "Verify TLS Peer          : yes", "Verify TLS Peer Hostname : no",
          "CA SHA256                : pin=", "Supported protocols      : TLSv1.2,TLSv1.3,Unknown",
          "Supported ciphers        : TLS_AES_128_GCM_SHA256,TLS_RSA_WITH_RC4_128_SHA,"
          "Unknown",
          "Supported curves         : X25519,P-256"}));
}

TEST_F(TlsConfigTest, NameTables) {
  struct Case {
    const char* name;
    // The three lookups share one signature, so a single table can drive them all.
    bool (*find)(std::string_view, uint16_t&);
    bool found;
    uint16_t id;
  } cases[] = {
      {"TLSv1.0", &TlsConfig::FindProtocol, true, 0},
      {"TLSv1.3", &TlsConfig::FindProtocol, true, 3},
      {"tlsv1.3", &TlsConfig::FindProtocol, false, 0},   // case matters
      {"TLSv1.3 ", &TlsConfig::FindProtocol, false, 0},  // whole name only
      {"P-521", &TlsConfig::FindCurve, true, 2},
      {"X448", &TlsConfig::FindCurve, false, 0},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", &TlsConfig::FindCipher, true, 16},
      {"ECDHE-RSA-AES-128-GCM-SHA256", &TlsConfig::FindCipher, true, 16},
      {"ECDHE-RSA-AES128-GCM-SHA256", &TlsConfig::FindCipher, true, 16},
      {"TLS_AES_128_CCM_8_SHA256", &TlsConfig::FindCipher, true, 26},
      {"DES-CBC3-SHA", &TlsConfig::FindCipher, true, 1},
      {"des-cbc3-sha", &TlsConfig::FindCipher, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each row, so an identifier found by an earlier row cannot satisfy this one.
    uint16_t id = 0;
    EXPECT_EQ(c.find(c.name, id), c.found);
    if (c.found) {
      EXPECT_EQ(id, c.id);
    }
  }
  EXPECT_STREQ(TlsConfig::CipherOpenSslName(16), "ECDHE-RSA-AES128-GCM-SHA256");
  // 27 equals kTlsCipherCount, the first identifier past the table.
  EXPECT_STREQ(TlsConfig::CipherOpenSslName(27), "Unknown");
  // 21 and 27 are the neighbours just outside the TLS 1.3 range, 22 and 26 its two ends.
  EXPECT_FALSE(TlsConfig::IsTls13Cipher(21));
  EXPECT_TRUE(TlsConfig::IsTls13Cipher(22));
  EXPECT_TRUE(TlsConfig::IsTls13Cipher(26));
  EXPECT_FALSE(TlsConfig::IsTls13Cipher(27));
}

TEST_F(TlsConfigTest, AppendPemOrPathInlineAndFromFile) {
  const TestCertificate a = MakeCertificate("ca-a");
  const TestCertificate b = MakeCertificate("ca-b");
  WriteLinuxFile("ca.pem", a.pem + b.pem);
  WriteLinuxFile("garbage.pem", "this is no certificate");
  // A path that exists but is no readable file must fail like a missing one.
  std::filesystem::create_directory(root_ + "/certs");

  struct Case {
    const char* label;
    std::string value;
    NimboStatus status;
    std::string appended;
  } cases[] = {
      {"inline", a.pem, kStatusSuccess, Canonical(a.pem)},
      {"inline without line breaks", Flattened(a.pem), kStatusSuccess, Canonical(a.pem)},
      {"file of two", "C:\\ca.pem", kStatusSuccess, Canonical(a.pem + b.pem)},
      {"empty", "", kStatusUnsupportedOrInvalidPEMFormat, ""},
      {"neither file nor PEM", "C:\\missing.pem", kStatusUnsupportedOrInvalidPEMFormat, ""},
      {"file of garbage", "C:\\garbage.pem", kStatusUnsupportedOrInvalidPEMFormat, ""},
      {"directory", "C:\\certs", kStatusUnsupportedOrInvalidPEMFormat, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Existing text without a final line feed: the new part starts on a
    // line of its own.
    std::string out = "previous";
    EXPECT_EQ(TlsConfig::AppendPemOrPath(out, c.value), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(out, "previous\n" + c.appended);
    } else {
      EXPECT_EQ(out, "previous");
    }
  }
}

TEST_F(TlsConfigTest, ConfiguredCaKeepsEarlierTextOnFailure) {
  const TestCertificate a = MakeCertificate("ca-a");
  const TestCertificate b = MakeCertificate("ca-b");
  WriteLinuxFile("b.pem", b.pem);
  TlsConfig record;
  ASSERT_EQ(TlsConfig::AppendConfiguredCaCertificate(record, a.pem), kStatusSuccess);
  ASSERT_EQ(TlsConfig::AppendConfiguredCaCertificate(record, "C:\\b.pem"), kStatusSuccess);
  // Blocks appear in the order they were appended, whether they came inline or from a file.
  const std::string expected = Canonical(a.pem) + Canonical(b.pem);
  EXPECT_EQ(record.settings.configuredCaPem, expected);
  EXPECT_EQ(record.settings.combinedCaPem, expected);

  EXPECT_EQ(TlsConfig::AppendConfiguredCaCertificate(record, "not pem at all"),
            kStatusUnsupportedOrInvalidPEMFormat);
  EXPECT_EQ(record.settings.configuredCaPem, expected);
  EXPECT_EQ(record.settings.combinedCaPem, expected);
}

TEST_F(TlsConfigTest, SessionCaNeedsTheExactPinnedFingerprint) {
  const TestCertificate configured = MakeCertificate("configured");
  const TestCertificate session = MakeCertificate("session");
  const TestCertificate other = MakeCertificate("other");
  // It has the shape of a lower-case SHA-256 fingerprint. The call compares it as text with the
  // offered one, so it need not be the digest of a generated certificate.
  const std::string pin(64, 'a');

  struct Case {
    const char* label;
    std::string pinned;
    std::string offered;
    bool accepted;
  } cases[] = {
      {"nothing pinned", "", pin, false},
      {"nothing pinned, nothing offered", "", "", false},
      {"letter case differs", pin, std::string(64, 'A'), false},
      {"shorter", pin, std::string(63, 'a'), false},
      {"longer", pin, pin + "a", false},
      {"equal", pin, pin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TlsConfig record;
    ASSERT_EQ(TlsConfig::AppendConfiguredCaCertificate(record, configured.pem), kStatusSuccess);
    record.settings.pinnedCaFingerprint = c.pinned;
    // The row with both strings empty shows that equality alone is not enough: with nothing
    // pinned, the CA is refused.
    EXPECT_EQ(TlsConfig::AddSessionCaCertificate(record.settings, session.pem, c.offered),
              c.accepted);
    EXPECT_EQ(record.settings.sessionCaAdded, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(record.settings.combinedCaPem, Canonical(configured.pem) + Canonical(session.pem));
      // One session CA per record: a second one is not taken.
      EXPECT_TRUE(TlsConfig::AddSessionCaCertificate(record.settings, other.pem, c.offered));
      // The true result above means only that a session CA is present. sessionCaPem holds the text
      // as it was passed in, while combinedCaPem carries its canonical form.
      EXPECT_EQ(record.settings.sessionCaPem, session.pem);
      // A copy keeps the accepted session CA.
      TlsConfig copy(record);
      TlsConfig assigned;
      // Copy construction is defaulted but copy assignment has its own implementation, so both are
      // exercised.
      assigned = record;
      EXPECT_TRUE(copy.settings.sessionCaAdded);
      EXPECT_EQ(assigned.settings.combinedCaPem, record.settings.combinedCaPem);
    } else {
      EXPECT_TRUE(record.settings.sessionCaPem.empty());
      EXPECT_EQ(record.settings.combinedCaPem, Canonical(configured.pem));
    }
  }
}

TEST_F(TlsConfigTest, SystemRootsRefreshAndBundle) {
  // An empty root store leaves the cache as it is and is not a failure.
  EXPECT_EQ(TlsConfig::RefreshSystemRootCertificates(), kStatusSuccess);
  TlsConfig record;
  EXPECT_EQ(TlsConfig::GetCaBundle(record.settings), "");

  const TestCertificate root = MakeCertificate("root");
  const TestCertificate intermediate = MakeCertificate("intermediate");
  const TestCertificate configured = MakeCertificate("configured");
  AddToStore(u"ROOT", root, "root.pem");
  EXPECT_EQ(TlsConfig::RefreshSystemRootCertificates(), kStatusSuccess);
  // Nothing changed in the stores since the previous call, so the cache is left alone and the
  // status says so.
  EXPECT_EQ(TlsConfig::RefreshSystemRootCertificates(), kStatusAlreadyExists);
  EXPECT_EQ(TlsConfig::GetSystemIntermediateCertificates(), "");

  EXPECT_EQ(TlsConfig::GetCaBundle(record.settings), Canonical(root.pem));
  ASSERT_EQ(TlsConfig::AppendConfiguredCaCertificate(record, configured.pem), kStatusSuccess);
  EXPECT_EQ(TlsConfig::GetCaBundle(record.settings),
            Canonical(root.pem) + Canonical(configured.pem));

  // A new intermediate is a change.
  AddToStore(u"CA", intermediate, "intermediate.pem");
  // The roots are the same as before; a difference in the intermediates alone is enough for a
  // refill.
  EXPECT_EQ(TlsConfig::RefreshSystemRootCertificates(), kStatusSuccess);
  // Both sides are canonicalised, so the check does not depend on the form in which the cache
  // keeps the text.
  EXPECT_EQ(Canonical(TlsConfig::GetSystemIntermediateCertificates()), Canonical(intermediate.pem));
  EXPECT_EQ(TlsConfig::RefreshSystemRootCertificates(), kStatusAlreadyExists);

  // Roots removed from the store: the cache keeps the last roots it had.
  std::filesystem::remove_all(
      winemu::SystemStoreDirectory(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT"));
  // An empty root store reports success, not kStatusAlreadyExists, although the cache is kept.
  EXPECT_EQ(TlsConfig::RefreshSystemRootCertificates(), kStatusSuccess);
  // Default settings hold no CA text, so the bundle consists of the cached roots alone.
  EXPECT_EQ(TlsConfig::GetCaBundle(TlsConfig::Settings()), Canonical(root.pem));
}

}  // namespace
