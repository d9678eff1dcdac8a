#include "platform/system/certificates.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/security/cert_stores.h"

namespace {

// 2026-01-01T00:00:00Z, where the manual clock starts.
constexpr time_t kNow = 1767225600;
constexpr time_t kYear = 365 * 24 * 3600;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key MakeKey() { return Key(EVP_EC_gen("P-256")); }

struct Issued {
  Key key;
  Cert cert;
};

// A certificate for `name`, signed by `issuer` (self-signed when null),
// valid from `not_before` to `not_after`, with `extra_names` subject
// alternative names to make it large.
Issued Issue(const std::string& name, const Issued* issuer, bool ca,
             time_t not_before = kNow - kYear, time_t not_after = kNow + kYear,
             int extra_names = 0) {
  static long serial = 1;
  Issued out{MakeKey(), Cert(X509_new())};
  X509* cert = out.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  ASN1_TIME_set(X509_getm_notBefore(cert), not_before);
  ASN1_TIME_set(X509_getm_notAfter(cert), not_after);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : subject);
  X509_set_pubkey(cert, out.key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  add(NID_subject_key_identifier, "hash");
  if (extra_names > 0) {
    std::string names;
    for (int i = 0; i < extra_names; ++i) {
      names += (i ? ",DNS:host" : "DNS:host") + std::to_string(i) + ".a-rather-long-domain.example";
    }
    add(NID_subject_alt_name, names);
  }
  X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

std::vector<uint8_t> Der(const Issued& issued) {
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(issued.cert.get(), &bytes);
  std::vector<uint8_t> der(bytes, bytes + length);
  OPENSSL_free(bytes);
  return der;
}

// The PEM text OpenSSL writes (lines end in LF).
std::string Pem(const Issued& issued) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, issued.cert.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

// The PEM text the store conversion writes (lines end in CR LF).
std::string StorePem(const Issued& issued) {
  const std::vector<uint8_t> der = Der(issued);
  winemu::DWORD chars = 0;
  winemu::CryptBinaryToStringA(der.data(), static_cast<winemu::DWORD>(der.size()),
                               winemu::CRYPT_STRING_BASE64HEADER, nullptr, &chars);
  std::string text(chars, '\0');
  winemu::CryptBinaryToStringA(der.data(), static_cast<winemu::DWORD>(der.size()),
                               winemu::CRYPT_STRING_BASE64HEADER, text.data(), &chars);
  text.resize(chars);
  return text;
}

size_t CountCertificates(const std::string& text) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;
       ++at) {
    ++count;
  }
  return count;
}

class CertificatesTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    winemu::SetSystemCaBundleForTesting(std::string());
  }
  void TearDown() override {
    winemu::SetSystemCaBundleForTesting(std::nullopt);
    tktest::SandboxFixture::TearDown();
  }

  void Add(winemu::DWORD location, const char16_t* store, const Issued& issued,
           const std::string& file) {
    ASSERT_TRUE(winemu::AddCertificateToSystemStore(location, store, Der(issued), file));
  }

  winemu::ScopedManualClock clock_;
};

constexpr winemu::DWORD kLocalMachine = winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE;
constexpr winemu::DWORD kGroupPolicy = winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY;
constexpr winemu::DWORD kCurrentUser = winemu::CERT_SYSTEM_STORE_CURRENT_USER;

TEST_F(CertificatesTest, TrustAnchorsComeFromMachineStoresOnly) {
  const Issued root = Issue("Root One", nullptr, true);
  const Issued second = Issue("Root Two", nullptr, true);
  const Issued user_root = Issue("Planted By A User", nullptr, true);
  const Issued expired = Issue("Expired Root", nullptr, true, kNow - 2 * kYear, kNow - 1);
  const Issued future = Issue("Future Root", nullptr, true, kNow + 1, kNow + kYear);
  Add(kLocalMachine, u"ROOT", root, "root.pem");
  Add(kLocalMachine, u"ROOT", expired, "expired.pem");
  Add(kLocalMachine, u"root", future, "future.pem");  // store names ignore case
  Add(kGroupPolicy, u"ROOT", second, "second.pem");
  Add(kGroupPolicy, u"ROOT", root, "again.pem");  // in two stores: listed once
  // Roots in the per-user stores are not anchors of the service.
  Add(kCurrentUser, u"ROOT", user_root, "user.pem");
  Add(winemu::CERT_SYSTEM_STORE_USERS, u"ROOT", user_root, "user.pem");
  Add(winemu::CERT_SYSTEM_STORE_CURRENT_USER_GROUP_POLICY, u"ROOT", user_root, "user.pem");

  tktest::LogCapture capture;
  std::string text;
  ASSERT_EQ(Certificates::GetRootCertificatesPem(text, false), kStatusSuccess);
  EXPECT_EQ(CountCertificates(text), 2u);
  // Sorted by the PEM text, each already ending in a line break.
  std::string first = StorePem(root), other = StorePem(second);
  if (other < first) std::swap(first, other);
  EXPECT_EQ(text, first + other);
  EXPECT_EQ(text.find(StorePem(user_root)), std::string::npos);
  EXPECT_EQ(text.find(StorePem(expired)), std::string::npos);
  // The machine locations without a ROOT store are skipped.
  EXPECT_EQ(capture.Count(kLogTrace, "Skipping store location 262144"), 1u);  // current service
  EXPECT_EQ(capture.Count(kLogTrace, "Skipping store location 65536"), 0u);   // never opened
}

TEST_F(CertificatesTest, ValidityEndsAreIncluded) {
  const Issued ends_now = Issue("Ends Now", nullptr, true, kNow - kYear, kNow);
  const Issued starts_now = Issue("Starts Now", nullptr, true, kNow, kNow + kYear);
  const Issued ended = Issue("Ended", nullptr, true, kNow - kYear, kNow - 1);
  Add(kLocalMachine, u"ROOT", ends_now, "a.pem");
  Add(kLocalMachine, u"ROOT", starts_now, "b.pem");
  Add(kLocalMachine, u"ROOT", ended, "c.pem");
  Certificates::CertificateCollection collection;
  ASSERT_EQ(Certificates::CollectStoreCertificates(collection, Certificates::kRootStore),
            kStatusSuccess);
  ASSERT_EQ(collection.size(), 2u);
  for (const auto& entry : collection) EXPECT_EQ(entry->encoding, 1);
  // One second later the first one has expired too.
  clock_->Advance(1000);
  collection.clear();
  ASSERT_EQ(Certificates::CollectStoreCertificates(collection, Certificates::kRootStore),
            kStatusSuccess);
  EXPECT_EQ(collection.size(), 1u);
}

TEST_F(CertificatesTest, IntermediatesAndMissingCertificates) {
  const Issued root = Issue("Root", nullptr, true);
  const Issued intermediate = Issue("Intermediate", &root, true);
  std::string text = "untouched";
  EXPECT_EQ(Certificates::GetRootCertificatesPem(text, true), kStatusNotFound);
  EXPECT_EQ(Certificates::GetIntermediateCertificatesPem(text), kStatusNotFound);
  EXPECT_EQ(text, "untouched");

  Add(kLocalMachine, u"ROOT", root, "root.pem");
  // No CA store at all: the roots alone.
  ASSERT_EQ(Certificates::GetRootCertificatesPem(text, true), kStatusSuccess);
  EXPECT_EQ(text, StorePem(root));
  Add(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE, u"CA", intermediate, "ca.pem");
  Add(kCurrentUser, u"CA", Issue("User Intermediate", &root, true), "ca.pem");
  ASSERT_EQ(Certificates::GetRootCertificatesPem(text, true), kStatusSuccess);
  EXPECT_EQ(CountCertificates(text), 2u);
  ASSERT_EQ(Certificates::GetIntermediateCertificatesPem(text), kStatusSuccess);
  EXPECT_EQ(text, StorePem(intermediate));
}

TEST_F(CertificatesTest, UnknownKindLeavesTheCollectionAlone) {
  Certificates::CertificateCollection collection = {
      std::make_shared<Certificates::CertificateEntry>(Certificates::CertificateEntry{1, "x"})};
  EXPECT_EQ(Certificates::CollectStoreCertificates(collection, 3), kStatusInvalidParameter);
  EXPECT_EQ(Certificates::CollectStoreCertificates(collection, 0), kStatusInvalidParameter);
  EXPECT_EQ(collection.size(), 1u);
}

TEST_F(CertificatesTest, ChainCompleteness) {
  const Issued root = Issue("Root", nullptr, true);
  const Issued intermediate = Issue("Intermediate", &root, true);
  const Issued leaf = Issue("leaf.example", &intermediate, false);
  const Issued stray_root = Issue("Stray Root", nullptr, true);
  const Issued stray_leaf = Issue("stray.example", &stray_root, false);
  const Issued user_root = Issue("User Root", nullptr, true);
  const Issued user_leaf = Issue("user.example", &user_root, false);
  const Issued expired_root = Issue("Old Root", nullptr, true, kNow - 3 * kYear, kNow - kYear);
  const Issued under_expired = Issue("old.example", &expired_root, false);

  // Without the intermediate the leaf's chain has a gap.
  Add(kLocalMachine, u"ROOT", root, "root.pem");
  EXPECT_FALSE(Certificates::PemHasCompleteChain(Pem(leaf)));
  Add(kLocalMachine, u"CA", intermediate, "intermediate.pem");
  EXPECT_TRUE(Certificates::PemHasCompleteChain(Pem(leaf)));
  EXPECT_TRUE(Certificates::PemHasCompleteChain(StorePem(leaf)));
  EXPECT_TRUE(Certificates::PemHasCompleteChain(Pem(intermediate)));

  // A self-signed certificate in no store is complete (not trusted).
  EXPECT_TRUE(Certificates::PemHasCompleteChain(Pem(stray_root)));
  // A leaf whose issuer is in no store is not.
  EXPECT_FALSE(Certificates::PemHasCompleteChain(Pem(stray_leaf)));
  // A root that only a user store holds does not complete a chain.
  Add(kCurrentUser, u"ROOT", user_root, "user.pem");
  Add(kCurrentUser, u"CA", user_root, "user.pem");
  EXPECT_FALSE(Certificates::PemHasCompleteChain(Pem(user_leaf)));
  // Expiry is a trust question, not a gap.
  Add(kLocalMachine, u"ROOT", expired_root, "old.pem");
  EXPECT_TRUE(Certificates::PemHasCompleteChain(Pem(under_expired)));
}

TEST_F(CertificatesTest, TextsThatAreNoCertificate) {
  EXPECT_FALSE(Certificates::PemHasCompleteChain(""));
  EXPECT_FALSE(Certificates::PemHasCompleteChain("not a certificate"));
  EXPECT_FALSE(Certificates::PemHasCompleteChain(
      "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(Certificates::PemHasCompleteChain(
      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(Certificates::PemToCertContext(nullptr), nullptr);
  EXPECT_FALSE(Certificates::HasCompleteChain(Certificates::CertContextHolder()));
}

TEST_F(CertificatesTest, LargeCertificatesAreRead) {
  // A certificate with many names is well over 2048 bytes of DER.
  const Issued big = Issue("big.example", nullptr, false, kNow - kYear, kNow + kYear, 60);
  ASSERT_GT(Der(big).size(), 2048u);
  Certificates::CertContextHolder context = Certificates::PemToCertContext(Pem(big).c_str());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->der(), Der(big));
  EXPECT_TRUE(Certificates::HasCompleteChain(context));
}

TEST_F(CertificatesTest, MachineRootIsSeededFromTheBundle) {
  const Issued one = Issue("Bundle One", nullptr, true);
  const Issued two = Issue("Bundle Two", nullptr, true);
  const std::string bundle = root_ + "/bundle.crt";
  std::ofstream(bundle) << "# comment\n" << Pem(one) << "\n" << Pem(two);
  winemu::SetSystemCaBundleForTesting(bundle);
  std::string text;
  ASSERT_EQ(Certificates::GetRootCertificatesPem(text, false), kStatusSuccess);
  EXPECT_EQ(CountCertificates(text), 2u);
  EXPECT_NE(text.find(StorePem(one)), std::string::npos);
  EXPECT_NE(text.find(StorePem(two)), std::string::npos);
  // Seeding happens once: a removed certificate does not come back.
  const std::string directory = winemu::SystemStoreDirectory(kLocalMachine, u"ROOT");
  ASSERT_EQ(std::remove((directory + "/seed-0001.pem").c_str()), 0);
  ASSERT_EQ(Certificates::GetRootCertificatesPem(text, false), kStatusSuccess);
  EXPECT_EQ(CountCertificates(text), 1u);
}

}  // namespace
