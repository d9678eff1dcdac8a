// The shared fixtures of the code-signature tests: the signed files and
// certificate authorities built once per test program by the fixture
// script (and a time-stamped signature through our own time-stamp
// authority), and the test base that gives each test a sandbox whose
// machine ROOT store holds the test root, a DISALLOWED store with the
// distrusted publisher and an issuer directory with the intermediate.
// Test-only; the fixtures are built on first use by one thread.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fileinfo/signature/embedded_signature.h"
#include "fileinfo/signature/signature_caches.h"
#include "fileinfo/signature/signature_host.h"
#include "fileinfo/signature/signed_fixtures_script.h"
#include "fileinfo/signature/time_stamp_responder_test_util.h"
#include "testing/pe_fixture.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/cert_stores.h"
#include "winemu/trust/catalog_admin.h"
#include "winemu/trust/wintrust.h"

namespace codesig_test {

// The image every signed fixture is made from.
inline const std::string kPeImage = tktest::PeFixture("fixture_x64.dll").string();

inline std::vector<uint8_t> PemToDer(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return out;
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (certificate == nullptr) return out;
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  if (size > 0) out.assign(der, der + size);
  OPENSSL_free(der);
  X509_free(certificate);
  return out;
}

inline std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The signed fixtures, built once for the test program in a directory of
// its own.
// Built once per build tree: beside the test program, in a directory named
// by the script and the image, made under a temporary name and renamed into
// place when complete, so that concurrent test processes (CTest runs every
// test in a process of its own) either find it whole or build their own and
// keep whichever came first. The files are only read afterwards; tests copy
// what they change.
class SignedFixtures {
 public:
  static SignedFixtures& Get() {
    static SignedFixtures fixtures;
    return fixtures;
  }
  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  const std::string& dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

 private:
  SignedFixtures() {
    std::error_code ec;
    if (kPeImage.empty() || !std::filesystem::exists(kPeImage, ec)) {
      reason_ = "no PE fixture";
      return;
    }
    if (std::system("command -v osslsigncode >/dev/null 2>&1") != 0) {
      reason_ = "osslsigncode is not installed";
      return;
    }
    const std::string key = std::to_string(
        std::hash<std::string>()(std::string(kMakeSignedFixturesScript) + kPeImage +
                                 std::to_string(std::filesystem::file_size(kPeImage, ec))));
    const std::filesystem::path home =
        std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    dir_ = (home / ("codesig_fixtures_" + key)).string();
    if (std::filesystem::exists(dir_ + "/done", ec)) {
      ok_ = true;
      return;
    }
    std::string work = dir_ + ".tmp" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(work.data()) == nullptr) {
      reason_ = "no directory for the fixtures beside the test program";
      return;
    }
    if (!Build(work)) {
      std::filesystem::remove_all(dir_ + ".failed", ec);
      std::filesystem::rename(work, dir_ + ".failed", ec);
      return;
    }
    std::filesystem::rename(work, dir_, ec);
    if (ec) std::filesystem::remove_all(work, ec);  // another process was first
    ok_ = std::filesystem::exists(dir_ + "/done", ec);
    if (!ok_) reason_ = "the fixtures did not appear in " + dir_;
  }

  bool Build(const std::string& work) {
    std::ofstream(work + "/make.sh") << kMakeSignedFixturesScript;
    const std::string command =
        "bash '" + work + "/make.sh' '" + work + "' '" + kPeImage + "' > '" + work + "/log' 2>&1";
    if (std::system(command.c_str()) != 0 || !std::filesystem::exists(work + "/done")) {
      reason_ = "the fixture script failed, see " + dir_ + ".failed/log";
      return false;
    }
    std::filesystem::remove(work + "/done");
    // The time-stamped signature, through our own time-stamp authority.
    TimeStampResponder responder(work);
    const int port = responder.Start();
    const std::string sign = "cd '" + work +
                             "' && osslsigncode sign -certs leaf_chain.pem -key leaf.key "
                             "-n 'Tarnvik Tool' -ts http://127.0.0.1:" +
                             std::to_string(port) +
                             " -in unsigned.dll -out timestamped.dll >> log 2>&1";
    const bool signed_ok = port != 0 && std::system(sign.c_str()) == 0;
    responder.Stop();
    if (!signed_ok || responder.answered() == 0) {
      reason_ = "the time-stamped signing failed, see " + dir_ + ".failed/log";
      return false;
    }
    std::ofstream(work + "/done") << "ok\n";
    return true;
  }

  bool ok_ = false;
  std::string reason_;
  std::string dir_;
};

class CodeSignatureTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    const SignedFixtures& fixtures = SignedFixtures::Get();
    if (!fixtures.ok()) GTEST_SKIP() << fixtures.reason();
    winemu::SetSystemCaBundleForTesting(std::string());
    ASSERT_TRUE(winemu::AddCertificateToSystemStore(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                                    u"ROOT", PemToDer(fixtures.File("root.pem")),
                                                    "root.pem"));
    ASSERT_TRUE(winemu::AddCertificateToSystemStore(
        winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"DISALLOWED",
        PemToDer(fixtures.File("distrusted.pem")), "distrusted.pem"));
    // A user's ROOT store never makes a signature trusted.
    ASSERT_TRUE(winemu::AddCertificateToSystemStore(winemu::CERT_SYSTEM_STORE_CURRENT_USER, u"ROOT",
                                                    PemToDer(fixtures.File("rogue.pem")),
                                                    "rogue.pem"));
    issuers_ = root_ + "/issuers";
    std::filesystem::create_directories(issuers_);
    std::filesystem::copy_file(fixtures.File("inter.pem"), issuers_ + "/inter.pem");
    winemu::SetIssuerDirectoryForTesting(issuers_);
    Authenticode::ChainFetchFailures().Clear();
    Authenticode::CatalogVerdicts().Clear();
    previous_host_ = Authenticode::UseSignatureHost(nullptr);
    states_before_ = winemu::OpenTrustStatesForTesting();
    catalogs_before_ = winemu::OpenCatalogContextsForTesting();
  }

  void TearDown() override {
    EXPECT_EQ(winemu::OpenTrustStatesForTesting(), states_before_) << "a trust state left open";
    EXPECT_EQ(winemu::OpenCatalogContextsForTesting(), catalogs_before_)
        << "a catalog context left open";
    (void)Authenticode::UseSignatureHost(previous_host_);
    winemu::SetIssuerDirectoryForTesting(std::string());
    winemu::SetSystemCaBundleForTesting(std::nullopt);
    tktest::SandboxFixture::TearDown();
  }

  static WString Path(const std::string& name) {
    return winemu::DrivePathOfLinuxPath(SignedFixtures::Get().File(name));
  }

  std::string issuers_;
  // The signature host before the test's (each test starts without one).
  std::shared_ptr<Authenticode::SignatureHost> previous_host_;
  int64_t states_before_ = 0;
  int64_t catalogs_before_ = 0;
};

}  // namespace codesig_test
