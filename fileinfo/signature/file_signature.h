// The code-signature facts of one file: the file's own signatures, the
// system's security catalogs and what earlier verifications stored with the
// file in its extended-attribute cache, combined once into its
// SignatureInfo. A trusted embedded verdict and the file's catalog hashes
// are stored with the file (FileCacheEa), so later verifications, also
// after a restart, skip the work while the content is unchanged. File
// objects, event sources, alerts and malware scoring call it.
// Thread-safety: any thread; the SignatureInfo belongs to the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "platform/security/signature_info.h"

namespace Authenticode {

// Verifies the record's path once and fills the record. kStatusInvalidOrUnpermittedStateEncountered
// for a record without path; a failure of VerifyFileSignature leaves the record as it was but for
// its status text.
NimboStatus EnsureEmbeddedSignatureVerified(SignatureInfo& info);

// The whole decision for one path; the two hashes are inputs (known, or
// empty) and outputs. kStatusInvalidParameter for a missing path or a non-empty `signatures`.
NimboStatus VerifyFileSignature(const WString& path, WString& catalog_path,
                                std::vector<SignatureEntry>& signatures,
                                std::vector<uint8_t>& catalog_hash_sha256,
                                std::vector<uint8_t>& catalog_hash_default);

}  // namespace Authenticode
