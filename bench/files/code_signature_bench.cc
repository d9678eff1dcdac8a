// The code-signature verification's hot paths, over fixtures the benchmark
// makes once in a temporary sandbox with openssl and osslsigncode: a
// synthetic 5 MB x64 image signed by a test publisher under a test root,
// and 1,000 signed catalogs of which the last (in name order) lists the
// unsigned image.
//   VerdictCacheHit       a catalog verification answered by the verdict
//                         cache (the file's attributes read, no hash);
//   VerdictCacheGet       the verdict cache's lookup and copy alone;
//   StoredTrustedRecord   the entries rebuilt from an extended-attribute
//                         record that holds a trusted signer;
//   EmbeddedVerify5MB     the verification of the signed 5 MB image (digest,
//                         signer, chain), cold: no cache of ours between
//                         runs;
//   CatalogLookup1000     the catalog administrator's search for a hash
//                         among the 1,000 indexed catalogs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fileinfo/signature/catalog_signature.h"
#include "fileinfo/signature/embedded_signature.h"
#include "fileinfo/signature/signature_caches.h"
#include "fileinfo/signature/signature_ea.h"
#include "fileinfo/signature/signed_fixtures_script.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/cert_stores.h"
#include "winemu/trust/catalog_admin.h"
#include "winemu/trust/wintrust.h"

namespace {

constexpr uint32_t kImageSize = 5 * 1024 * 1024;

// A minimal x64 image: headers and one section of random bytes.
void WriteImage(const std::string& path) {
  std::vector<uint8_t> b(kImageSize, 0);
  std::mt19937 random(11);
  for (uint32_t i = 0x1000; i < kImageSize; ++i) b[i] = static_cast<uint8_t>(random());
  auto u16 = [&b](size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
  auto u32 = [&b](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  b[0] = 'M';
  b[1] = 'Z';
  const uint32_t nt = 0x80;
  u32(60, nt);
  std::memcpy(&b[nt], "PE\0\0", 4);
  u16(nt + 4, 0x8664);
  u16(nt + 6, 1);
  u16(nt + 20, 240);
  u16(nt + 22, 0x2022);
  const uint32_t opt = nt + 24;
  u16(opt, 0x20B);
  u32(opt + 16, 0x1000);  // entry point
  u32(opt + 20, 0x1000);  // base of code
  b[opt + 24] = 0;        // image base 0x180000000
  u32(opt + 28, 0x1);
  u32(opt + 32, 0x1000);      // section alignment
  u32(opt + 36, 0x200);       // file alignment
  u16(opt + 40, 6);           // OS version
  u16(opt + 48, 6);           // subsystem version
  u32(opt + 56, kImageSize);  // size of image
  u32(opt + 60, 0x400);       // size of headers
  u16(opt + 68, 2);           // subsystem
  u32(opt + 108, 16);         // number of directories
  const size_t section = opt + 240;
  std::memcpy(&b[section], ".text", 5);
  u32(section + 8, kImageSize - 0x1000);
  u32(section + 12, 0x1000);
  u32(section + 16, kImageSize - 0x1000);
  u32(section + 20, 0x1000);
  u32(section + 36, 0x60000020);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

std::vector<uint8_t> PemDer(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  winemu::DWORD size = 0;
  if (!winemu::CryptStringToBinaryA(text.c_str(), 0, winemu::CRYPT_STRING_BASE64HEADER, nullptr,
                                    &size, nullptr, nullptr)) {
    return {};
  }
  std::vector<uint8_t> der(size);
  winemu::CryptStringToBinaryA(text.c_str(), 0, winemu::CRYPT_STRING_BASE64HEADER, der.data(),
                               &size, nullptr, nullptr);
  der.resize(size);
  return der;
}

struct Fixtures {
  bool ok = false;
  std::string dir;
  WString signedImage;
  WString unsignedImage;
  std::vector<uint8_t> unsignedHash;

  Fixtures() {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        ("tk-codesig-bench-" + std::to_string(getpid()) + "-XXXXXX"))
                           .string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    const std::string work = dir + "/work";
    std::filesystem::create_directories(work);
    winemu::SetSandboxRoot(dir + "/root");
    std::filesystem::create_directories(dir + "/root");
    winemu::SetSystemCaBundleForTesting(std::string());
    WriteImage(work + "/big.dll");
    std::ofstream(work + "/make.sh") << codesig_test::kMakeSignedFixturesScript;
    const std::string command = "bash '" + work + "/make.sh' '" + work + "' '" + work +
                                "/big.dll' > '" + work + "/log' 2>&1";
    if (std::system(command.c_str()) != 0) return;
    winemu::AddCertificateToSystemStore(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT",
                                        PemDer(work + "/root.pem"), "root.pem");
    // 999 catalogs that do not list the image, then the one that does.
    const std::string catalogs = winemu::CatalogDirectory();
    std::filesystem::create_directories(catalogs);
    for (int i = 0; i < 999; ++i) {
      std::filesystem::copy_file(work + "/system_sha1.cat",
                                 catalogs + "/a" + std::to_string(1000 + i) + ".cat");
    }
    std::filesystem::copy_file(work + "/system.cat", catalogs + "/z_system.cat");
    winemu::ReindexCatalogsForTesting();
    signedImage = winemu::DrivePathOfLinuxPath(work + "/trusted.dll");
    unsignedImage = winemu::DrivePathOfLinuxPath(work + "/unsigned.dll");
    ok = true;
  }
  ~Fixtures() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Fixtures& Get() {
  static Fixtures fixtures;
  return fixtures;
}

void VerdictCacheHit(benchmark::State& state) {
  Fixtures& f = Get();
  if (!f.ok) return state.SkipWithError("fixtures failed");
  uint32_t status = winemu::TRUST_E_NOSIGNATURE;
  WString catalog_path;
  std::vector<uint8_t> hash;
  std::vector<SignatureEntry> entries;
  (void)Authenticode::VerifyCatalogSignature(f.unsignedImage, catalog_path, u"SHA256", status, hash,
                                             entries);
  if (status != 0) return state.SkipWithError("the image is not catalog-signed");
  for (auto _ : state) {
    entries.clear();
    catalog_path.clear();
    status = winemu::TRUST_E_NOSIGNATURE;
    (void)Authenticode::VerifyCatalogSignature(f.unsignedImage, catalog_path, u"SHA256", status,
                                               hash, entries);
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(VerdictCacheHit);

void VerdictCacheGet(benchmark::State& state) {
  Fixtures& f = Get();
  if (!f.ok) return state.SkipWithError("fixtures failed");
  uint32_t status = winemu::TRUST_E_NOSIGNATURE;
  WString catalog_path;
  std::vector<uint8_t> hash;
  std::vector<SignatureEntry> entries;
  (void)Authenticode::VerifyCatalogSignature(f.unsignedImage, catalog_path, u"SHA256", status, hash,
                                             entries);
  const WString key = Authenticode::CatalogVerdictKey(u"SHA256", f.unsignedImage);
  Authenticode::CatalogVerdict verdict;
  for (auto _ : state) {
    if (Authenticode::CatalogVerdicts().Get(key, verdict) != kStatusSuccess) {
      return state.SkipWithError("no verdict");
    }
    benchmark::DoNotOptimize(verdict.signatures.data());
  }
}
BENCHMARK(VerdictCacheGet);

void StoredTrustedRecord(benchmark::State& state) {
  FileCacheEa::EntryData record;
  FileCacheEa::SignerRecord signer;
  signer.name = u"Tarnvik Test Publisher";
  signer.thumbprint = FileCacheEa::Bytes(32, 0xAB);
  signer.status = 0;
  record.signers = std::vector<FileCacheEa::SignerRecord>{signer};
  std::vector<SignatureEntry> entries;
  for (auto _ : state) {
    (void)Authenticode::SignaturesFromEaRecord(record, entries);
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(StoredTrustedRecord);

void EmbeddedVerify5MB(benchmark::State& state) {
  Fixtures& f = Get();
  if (!f.ok) return state.SkipWithError("fixtures failed");
  for (auto _ : state) {
    uint32_t first = 1;
    std::vector<SignatureEntry> entries;
    (void)Authenticode::VerifyEmbeddedSignatures(f.signedImage, first, entries);
    if (first != 0) return state.SkipWithError("the image is not trusted");
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(EmbeddedVerify5MB)->Unit(benchmark::kMillisecond);

void CatalogLookup1000(benchmark::State& state) {
  Fixtures& f = Get();
  if (!f.ok) return state.SkipWithError("fixtures failed");
  winemu::HCATADMIN admin = nullptr;
  winemu::CryptCATAdminAcquireContext2(&admin, nullptr, u"SHA256", nullptr, 0);
  // The image's hash, as the administrator computes it.
  std::vector<uint8_t> hash;
  {
    uint32_t status = winemu::TRUST_E_NOSIGNATURE;
    WString catalog_path;
    std::vector<SignatureEntry> entries;
    Authenticode::CatalogVerdicts().Clear();
    (void)Authenticode::VerifyCatalogSignature(f.unsignedImage, catalog_path, u"SHA256", status,
                                               hash, entries);
  }
  for (auto _ : state) {
    winemu::HCATINFO info = winemu::CryptCATAdminEnumCatalogFromHash(
        admin, hash.data(), static_cast<winemu::DWORD>(hash.size()), 0, nullptr);
    if (info == nullptr) return state.SkipWithError("no catalog lists the image");
    winemu::CryptCATAdminReleaseCatalogContext(admin, info, 0);
  }
  winemu::CryptCATAdminReleaseContext(admin, 0);
}
BENCHMARK(CatalogLookup1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
