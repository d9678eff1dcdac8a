// The signer list of a file's extended-attribute cache entry and the
// verified signatures it stands for: only the signer's name, thumbprint and
// result code make the trip, so an entry rebuilt from the cache carries
// those and nothing else. The file signature verification uses both
// directions. Thread-safety: reentrant.
#pragma once

#include <vector>

#include "core/status.h"
#include "platform/hashing/file_cache_ea.h"
#include "platform/security/signature_info.h"

namespace Authenticode {

// The entries of the cached signer list, in order. kStatusInvalidValue when the entry has no
// signer list; an empty list gives no entries.
NimboStatus SignaturesFromEaRecord(const FileCacheEa::EntryData& record,
                                   std::vector<SignatureEntry>& signatures);

// Replaces the entry's signer list by one record per signature. Always 0.
NimboStatus SignaturesToEaRecord(const std::vector<SignatureEntry>& signatures,
                                 FileCacheEa::EntryData& record);

}  // namespace Authenticode
