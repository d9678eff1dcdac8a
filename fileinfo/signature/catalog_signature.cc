/*
 * Decides whether a security catalog vouches for a file. VerifyCatalogSignature first looks for a
 * remembered verdict, then obtains the file's hash, searches the system catalogs for it, falls
 * back to a package's own catalog, and has WinVerifyTrust judge the file as a member of the
 * catalog found. Acquired owns the handles taken on the way, so early returns release them too.
 * The package root is process-wide state, loaded on first use behind a spin flag.
 */
#include "fileinfo/signature/catalog_signature.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/logging/logging.h"
#include "fileinfo/signature/signature_caches.h"
#include "fileinfo/signature/signer_details.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "winemu/base/clock.h"
#include "winemu/base/string_compare.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/registry/registry.h"
#include "winemu/trust/catalog_admin.h"
#include "winemu/trust/wintrust.h"

namespace Authenticode {
namespace {

using namespace winemu;

// Both lifetimes are in milliseconds, the unit of GetTickCount64: 24 hours for a status of 0 and
// one minute for every other status, so that an unsigned or failing file is soon judged afresh.
constexpr uint64_t kTrustedLifetimeMs = 86400000;
constexpr uint64_t kOtherLifetimeMs = 60000;
// Starts at the colon because IsTrackingLog skips the drive letter and compares from the second
// character.
constexpr const char16_t* kTrackingLog = u":\\system volume information\\tracking.log";
constexpr const char16_t* kPackageCatalog = u"\\AppxMetadata\\CodeIntegrity.cat";

// Held while g_rootDone and g_root are written. The acquire exchange pairs with the release store,
// so a thread that finds g_rootDone set also sees the finished g_root.
std::atomic<bool> g_rootSpin{false};
bool g_rootDone = false;
WString g_root;

// Folds only the ASCII letters A to Z; other characters have to match exactly.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Both buffers must hold at least `length` characters, since nothing here looks for a terminator.
bool EqualsIgnoringCase(const char16_t* a, const char16_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The pattern has 40 characters, so only a path of 41 can match, such as C:\System Volume
// Information\tracking.log. Checking the length first keeps the comparison inside the path.
bool IsTrackingLog(const WString& path) {
  const size_t tail = std::char_traits<char16_t>::length(kTrackingLog);
  return path.size() >= 40 && path.size() == tail + 1 &&
         EqualsIgnoringCase(path.c_str() + 1, kTrackingLog, tail);
}

// A path without a Linux counterpart and a lookup that reports an error both count as absent.
bool Exists(const WString& path) {
  std::string linux;
  if (!DosPathToLinux(path, &linux)) return false;
  std::error_code ec;
  return std::filesystem::exists(linux, ec) && !ec;
}

// Joins the halves into one 64-bit count of 100-nanosecond units: high 1 and low 2 give
// 4294967298.
uint64_t FileTimeValue(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

struct Acquired {
  HCATADMIN admin = nullptr;
  HCATINFO catalog = nullptr;
  WINTRUST_DATA request{};
  bool verified = false;
  // Releases in the reverse order of acquisition; the administrator goes last because releasing
  // the catalog context still needs it.
  ~Acquired() {
    if (verified) CloseTrustState(request);
    if (catalog != nullptr) CryptCATAdminReleaseCatalogContext(admin, catalog, 0);
    if (admin != nullptr) CryptCATAdminReleaseContext(admin, 0);
  }
};

}  // namespace

void LoadAppxPackageRoot() {
  while (g_rootSpin.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  if (!g_rootDone) {
    // Set before the read, so a missing value is remembered as an empty root and the registry is
    // not asked again.
    g_rootDone = true;
    char16_t value[1024];
    // In bytes, not characters: 2048 for this buffer.
    DWORD size = sizeof value;
    DWORD type = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Appx",
                     u"PackageRoot", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, &type, value,
                     &size) == ERROR_SUCCESS) {
      g_root = value;
      if (g_root.size() > 3 && g_root.back() != u'\\') g_root += u'\\';
    }
  }
  g_rootSpin.store(false, std::memory_order_release);
}

WString AppxPackageRoot() {
  LoadAppxPackageRoot();
  return g_root;
}

void ResetAppxPackageRootForTesting() {
  while (g_rootSpin.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  g_rootDone = false;
  g_root.clear();
  g_rootSpin.store(false, std::memory_order_release);
}

NimboStatus VerifyCatalogSignature(const WString& path, WString& catalog_path,
                                   const char16_t* hash_algorithm, uint32_t& status,
                                   std::vector<uint8_t>& file_hash,
                                   std::vector<SignatureEntry>& signatures) {
  const WString key = CatalogVerdictKey(hash_algorithm, path);
  if (IsTrackingLog(path)) return TK_FAIL(kStatusInvalidFile);
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) {
    return TK_FAIL(kStatusInvalidFile);
  }
  const uint64_t last_write_time = FileTimeValue(attributes.ftLastWriteTime);
  const uint64_t file_size =
      (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;

  CatalogVerdictCache& verdicts = CatalogVerdicts();
  CatalogVerdict cached;
  // A verdict belongs to the file's last-write time and its size, so that
  // a file rewritten with its time put back is verified again.
  if (verdicts.Get(key, cached) == kStatusSuccess && cached.lastWriteTime == last_write_time &&
      cached.fileSize == file_size) {
    // Time and size still match, so the hash is reused even when the verdict has expired; only the
    // catalog search and the verification run again.
    file_hash = cached.fileHash;
    if (cached.expiresAt >= GetTickCount64()) {
      signatures = cached.signatures;
      status = cached.status;
      if (!cached.catalogPath.empty()) catalog_path = cached.catalogPath;
      return kStatusSuccess;
    }
  }

  Acquired held;
  if (!CryptCATAdminAcquireContext2(&held.admin, nullptr, hash_algorithm, nullptr, 0)) {
    held.admin = nullptr;
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, GetLastError());
    return kStatusExternalFailure;
  }
  Vantrell::File file;
  TK_RETURN_IF_ERROR(PlatformFile::Open(file, false, path, FileAccessKind::ReadNoOplock, false,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, false));
  DWORD size = 0;
  // With a null buffer the call only reports the hash length of the chosen algorithm, 32 bytes for
  // SHA-256. A hash already at hand with that length is kept, another is replaced.
  if (!CryptCATAdminCalcHashFromFileHandle2(held.admin, file.handle, &size, nullptr, 0) ||
      size == 0) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, GetLastError());
    return kStatusExternalFailure;
  }
  if (file_hash.size() != size) {
    std::vector<uint8_t> computed(size);
    if (!CryptCATAdminCalcHashFromFileHandle2(held.admin, file.handle, &size, computed.data(), 0)) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, GetLastError());
      return kStatusExternalFailure;
    }
    file_hash = std::move(computed);
  }
  // The member tag is the hash in upper-case hex, two digits a byte: 0x0A 0xFF becomes 0AFF.
  WString tag;
  tag.reserve(file_hash.size() * 2);
  for (uint8_t byte : file_hash) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%2.2X", byte);
    tag += static_cast<char16_t>(digits[0]);
    tag += static_cast<char16_t>(digits[1]);
  }

  WString found;
  held.catalog = CryptCATAdminEnumCatalogFromHash(held.admin, file_hash.data(),
                                                  static_cast<DWORD>(file_hash.size()), 0, nullptr);
  if (held.catalog != nullptr) {
    CATALOG_INFO info{};
    info.cbStruct = sizeof info;
    if (CryptCATCatalogInfoFromContext(held.catalog, &info, 0)) found = info.wszCatalogFile;
  }
  if (found.empty() && hash_algorithm != nullptr) {
    const WString root = AppxPackageRoot();
    if (!root.empty() && path.size() > root.size() &&
        EqualsIgnoringCase(path.c_str(), root.c_str(), root.size())) {
      const size_t slash = path.find(u'\\', root.size());
      if (slash != WString::npos) {
        found = path.substr(0, slash) + kPackageCatalog;
        status = TRUST_E_NOSIGNATURE;
        // Returns without storing a verdict, so a catalog that appears later is noticed by the
        // next call.
        if (!Exists(found)) return kStatusSuccess;
      }
    }
  }
  if (!found.empty()) {
    catalog_path = found;
    WINTRUST_CATALOG_INFO member{};
    member.cbStruct = sizeof member;
    member.pcwszCatalogFilePath = found.c_str();
    member.pcwszMemberTag = tag.c_str();
    member.pcwszMemberFilePath = path.c_str();
    member.pbCalculatedFileHash = file_hash.data();
    member.cbCalculatedFileHash = static_cast<DWORD>(file_hash.size());
    member.hCatAdmin = held.admin;
    held.request = MakeTrustRequest(WTD_CHOICE_CATALOG);
    held.request.pCatalog = &member;
    TrustGuid action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    status = static_cast<uint32_t>(WinVerifyTrust(INVALID_HANDLE_VALUE, &action, &held.request));
    // Set whatever the status is, so that the provider state is closed even when WalkSigner fails
    // below.
    held.verified = true;
    SignatureEntry entry;
    TK_RETURN_IF_ERROR(WalkSigner(held.request.hWVTStateData, status, entry));
    signatures.push_back(std::move(entry));
  }
  // Reached with or without a catalog. Failures of the hash or the signer walk have returned by
  // now, so they are not remembered.
  CatalogVerdict verdict;
  verdict.lastWriteTime = last_write_time;
  verdict.fileSize = file_size;
  verdict.fileHash = file_hash;
  verdict.expiresAt = GetTickCount64() + (status == 0 ? kTrustedLifetimeMs : kOtherLifetimeMs);
  verdict.signatures = signatures;
  verdict.status = status;
  verdict.catalogPath = found;
  (void)verdicts.Put(key, verdict);
  return kStatusSuccess;
}

}  // namespace Authenticode
