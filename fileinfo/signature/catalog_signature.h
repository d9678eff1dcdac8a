// The verification of a file through a security catalog that lists its
// hash: the system's catalog administrator finds the catalog (or, for a
// file of an installed packaged application, the package's own
// "\AppxMetadata\CodeIntegrity.cat"), the trust provider verifies the file
// against it, and the verdict is remembered per algorithm and path in the
// catalog verdict cache while the file's last-write time and size stay the
// same. The file signature verification (file_signature.cc) calls it with
// "SHA256" and with the administrator's default algorithm.
// Thread-safety: any thread; the verdict cache has its own lock and is not
// held during a verification; the package root is read once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "platform/security/signature_info.h"

namespace Authenticode {

// `hash_algorithm` "SHA256" or null (the default algorithm). The caller sets
// `status` to TRUST_E_NOSIGNATURE and passes empty `catalog_path` and
// `signatures`; `file_hash` may carry the file's known hash. On 0: `status`
// is the verdict (TRUST_E_NOSIGNATURE when no catalog holds the file),
// `catalog_path` the catalog found, `file_hash` the file's hash and
// `signatures` the catalog signature's entry. kStatusInvalidFile for a
// volume's link-tracking log or a file whose attributes cannot be read;
// kStatusExternalFailure when the administrator or the hash fails; the
// open's status; the signer walk's failure.
NimboStatus VerifyCatalogSignature(const WString& path, WString& catalog_path,
                                   const char16_t* hash_algorithm, uint32_t& status,
                                   std::vector<uint8_t>& file_hash,
                                   std::vector<SignatureEntry>& signatures);

// Reads the packaged-application root ("PackageRoot" of
// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Appx, 64-bit view) once
// per process, with a trailing backslash; empty when unavailable.
void LoadAppxPackageRoot();
WString AppxPackageRoot();
// Forgets the root so that the next use reads it again.
void ResetAppxPackageRootForTesting();

}  // namespace Authenticode
