// Fuzz target of the security catalogs: the input is a member hash (its
// algorithm in the first byte: SHA-256 when bit 0 is set, else SHA-1) and
// then a catalog file's bytes. The catalog is installed as the only system
// catalog and indexed; the catalog administrator looks the hash up, and the
// trust provider verifies the hash as a member of the catalog, as the
// catalog signature check does. Nothing may read outside the catalog, and
// every context and provider state is released.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/trust/catalog_admin.h"
#include "winemu/trust/wintrust.h"

namespace {

using tkfuzz::Check;

const std::string& CatalogFile() {
  static const std::string file = [] {
    tkfuzz::ScratchSandbox();
    const std::string directory = winemu::CatalogDirectory();
    std::filesystem::create_directories(directory);
    return directory + "/fuzz.cat";
  }();
  return file;
}

void LookUp(const uint8_t* hash, size_t size, bool sha256) {
  const int64_t open = winemu::OpenCatalogContextsForTesting();
  winemu::HCATADMIN admin = nullptr;
  Check(winemu::CryptCATAdminAcquireContext2(&admin, nullptr, sha256 ? u"SHA256" : nullptr, nullptr,
                                             0));
  winemu::HCATINFO info = winemu::CryptCATAdminEnumCatalogFromHash(
      admin, hash, static_cast<winemu::DWORD>(size), 0, nullptr);
  if (info != nullptr) {
    winemu::CATALOG_INFO catalog{};
    catalog.cbStruct = sizeof catalog;
    Check(winemu::CryptCATCatalogInfoFromContext(info, &catalog, 0));
    Check(std::u16string(catalog.wszCatalogFile).ends_with(u"fuzz.cat"));
    Check(winemu::CryptCATAdminReleaseCatalogContext(admin, info, 0));
  }
  Check(winemu::CryptCATAdminReleaseContext(admin, 0));
  Check(winemu::OpenCatalogContextsForTesting() == open);
}

void Verify(const uint8_t* hash, size_t size) {
  const int64_t open = winemu::OpenTrustStatesForTesting();
  const WString catalog_path = winemu::DrivePathOfLinuxPath(CatalogFile());
  std::u16string tag;
  for (size_t i = 0; i < size; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", hash[i]);
    tag.push_back(hex[0]);
    tag.push_back(hex[1]);
  }
  winemu::WINTRUST_CATALOG_INFO member{};
  member.cbStruct = sizeof member;
  member.pcwszCatalogFilePath = catalog_path.c_str();
  member.pcwszMemberTag = tag.c_str();
  member.pbCalculatedFileHash = size > 0 ? hash : nullptr;
  member.cbCalculatedFileHash = static_cast<winemu::DWORD>(size);
  winemu::WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = winemu::WTD_UI_NONE;
  data.fdwRevocationChecks = winemu::WTD_REVOKE_NONE;
  data.dwUnionChoice = winemu::WTD_CHOICE_CATALOG;
  data.pCatalog = &member;
  data.dwStateAction = winemu::WTD_STATEACTION_VERIFY;
  winemu::TrustGuid action = winemu::WINTRUST_ACTION_GENERIC_VERIFY_V2;
  (void)winemu::WinVerifyTrust(nullptr, &action, &data);
  data.dwStateAction = winemu::WTD_STATEACTION_CLOSE;
  (void)winemu::WinVerifyTrust(nullptr, &action, &data);
  Check(winemu::OpenTrustStatesForTesting() == open);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sha256 = (data[0] & 1) != 0;
  const size_t hash_size = sha256 ? 32 : 20;
  if (size < 1 + hash_size) return 0;
  const uint8_t* hash = data + 1;
  std::ofstream(CatalogFile(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(hash + hash_size),
             static_cast<std::streamsize>(size - 1 - hash_size));
  winemu::ReindexCatalogsForTesting();
  LookUp(hash, hash_size, sha256);
  Verify(hash, hash_size);
  return 0;
}
