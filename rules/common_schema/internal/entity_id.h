// The two steps of an entity id, apart so that a failure of either can be
// shown: the digest over the inputs, and its encoding into the id text.
// Thread-safety: any thread may call either at any time (the encoding keeps
// one scratch text per thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"
#include "platform/hashing/platform_hash.h"

namespace OrxUtilities::internal {

// The digest (DigestLength(kind) raw bytes) of the agent id, first, and
// second when not 0, else the boot id and third, each number little-endian.
// The status of the failing digest.
NimboStatus HashEntityIdInputs(HashKind kind, std::string_view agent_id, uint64_t first,
                               uint64_t second, uint32_t boot_id, uint64_t third,
                               unsigned char (&digest)[PlatformHash::kMaxDigestLength]);

// The id of a digest of at least 16 bytes: "!" when there was no start key,
// then the first 22 characters of the base64 of its first 16 bytes. kStatusUnexpectedFailure
// for a null or shorter digest or when the encoding does not give 24 characters, the encoder's
// status when it fails; `id` is written only on success.
NimboStatus EncodeEntityId(const unsigned char* digest, size_t length, bool has_start_key,
                           std::string& id);

}  // namespace OrxUtilities::internal
