// Stands in for the catalog administrator of CryptoAPI:
// CryptCATAdminAcquireContext2, CryptCATAdminCalcHashFromFileHandle2,
// CryptCATAdminEnumCatalogFromHash, CryptCATCatalogInfoFromContext,
// CryptCATAdminReleaseCatalogContext and CryptCATAdminReleaseContext. The
// trust verification of a catalog member (WinVerifyTrust with
// WTD_CHOICE_CATALOG) is in wintrust.cc.
//
// The system catalogs are the .cat files of
//   C:\Windows\System32\CatRoot\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}
// each a PKCS#7 SignedData of a certificate trust list (content type
// 1.3.6.1.4.1.311.10.1) whose trusted subjects are the member hashes (the
// subject identifier holds the hash, as bytes or as the UTF-16LE
// upper-case hexadecimal tag). The directory is indexed when a context is
// first acquired for it (again with ReindexCatalogsForTesting). A file's
// catalog hash is its Authenticode digest when it is a PE image and the
// digest of all its bytes otherwise: SHA-1 by default, SHA-256 for the
// algorithm "SHA256". Administrator and catalog contexts are counted
// (OpenCatalogContextsForTesting) so that a test sees one left unreleased.
//
// Thread-safety: any thread; the index is guarded by one lock.
#pragma once

#include <cstdint>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/trust/wintrust.h"

namespace winemu {

using HCATADMIN = HANDLE;
using HCATINFO = HANDLE;

struct CATALOG_INFO {
  DWORD cbStruct;
  char16_t wszCatalogFile[260];
};

// A context for `hash_algorithm` (null or "SHA1": SHA-1; "SHA256"); false
// with NTE_BAD_ALGID for another algorithm.
bool CryptCATAdminAcquireContext2(HCATADMIN* admin, const TrustGuid* subsystem,
                                  const char16_t* hash_algorithm, const void* policy, DWORD flags);
// The file's catalog hash, read through the handle from its start. A null
// `hash` (or a short *size) sets *size to the hash size; a short buffer
// fails with ERROR_INSUFFICIENT_BUFFER.
bool CryptCATAdminCalcHashFromFileHandle2(HCATADMIN admin, HANDLE file, DWORD* size, uint8_t* hash,
                                          DWORD flags);
// The first catalog (in file-name order) that lists the hash, after
// `previous` when one is given (it is released); null with
// ERROR_NOT_FOUND at the end.
HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, const uint8_t* hash, DWORD size,
                                          DWORD flags, HCATINFO* previous);
bool CryptCATCatalogInfoFromContext(HCATINFO info, CATALOG_INFO* out, DWORD flags);
bool CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO info, DWORD flags);
bool CryptCATAdminReleaseContext(HCATADMIN admin, DWORD flags);

// The Linux directory of the system catalogs under the current sandbox.
std::string CatalogDirectory();
void ReindexCatalogsForTesting();
// Administrator and catalog contexts acquired and not yet released.
int64_t OpenCatalogContextsForTesting();

}  // namespace winemu
