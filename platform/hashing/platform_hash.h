// PlatformHash: the message digests of the service (MD5, SHA-1, SHA-256 and
// SHA-512) behind one thin owner of a running digest, the HashContext, with
// create, update, finish and finish-as-hex. OpenSSL's EVP digests stand in
// for the system's hash provider: the context holds a reference to the
// provider's algorithm object and one digest context. The file and buffer
// hashing of platform/hashing/hash.h is built on it, and many units drive contexts
// themselves for streamed data (mostly SHA-256).
// Thread-safety: no shared state beyond the algorithm objects, which are
// fetched once per process and are read-only. A HashContext has no lock and
// is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"

// OpenSSL's algorithm and digest-context types (EVP_MD, EVP_MD_CTX).
struct evp_md_st;
struct evp_md_ctx_st;

// The digest kinds; any other value is invalid.
enum class HashKind : uint32_t {
  Md5 = 1,     // "MD5", 16 bytes
  Sha1 = 2,    // "SHA1", 20 bytes
  Sha256 = 3,  // "SHA256", 32 bytes
  Sha512 = 4,  // "SHA512", 64 bytes
};

struct HashContext;
namespace PlatformHash {
std::shared_ptr<HashContext> Create(HashKind kind);
}  // namespace PlatformHash

// One running digest, always made by PlatformHash::Create and held through
// a std::shared_ptr. Destruction frees the digest context and then drops the
// algorithm reference, each only when present.
struct HashContext {
  ~HashContext();
  HashContext(const HashContext&) = delete;
  HashContext& operator=(const HashContext&) = delete;

  // The provider's algorithm object (a counted reference); null when absent.
  evp_md_st* algorithm = nullptr;
  // The digest state; null when absent.
  evp_md_ctx_st* hash = nullptr;
  HashKind kind;
  // Set once the digest has been produced.
  bool finished = false;
  // The raw digest bytes (not hex): empty until finished, then exactly the
  // kind's digest length.
  std::string digest;

 private:
  friend std::shared_ptr<HashContext> PlatformHash::Create(HashKind kind);
  explicit HashContext(HashKind k) : kind(k) {}
};

namespace PlatformHash {

// The digest length of a kind in bytes; 0 for an invalid kind.
size_t DigestLength(HashKind kind);

// The longest digest of any kind (SHA-512).
inline constexpr size_t kMaxDigestLength = 64;

// The digest of the concatenated `parts`, made at once in a state on the stack: no context,
// no allocation and no provider call, for a caller that digests a few bytes many times (a
// digest context allocates its provider state on every start). The DigestLength(kind) raw
// bytes go to `digest`. kStatusInvalidParameter for an invalid kind; kStatusExternalFailure
// when the digest fails (`digest` holds no digest then).
[[nodiscard]] NimboStatus DigestOf(HashKind kind, std::initializer_list<std::string_view> parts,
                                   unsigned char (&digest)[kMaxDigestLength]);

// A new context for `kind`. Empty for an invalid kind (traced kStatusInvalidParameter) and when
// the provider cannot give the algorithm or a digest context (traced kStatusExternalFailure);
// the partly built context is destroyed.
std::shared_ptr<HashContext> Create(HashKind kind);

// Starts the context over as a new one of its kind, finished or not, keeping the context (the
// provider still makes its state anew on each start: many small digests go through DigestOf
// instead). kStatusInvalidState when the algorithm or digest state is missing;
// kStatusExternalFailure when the provider fails (the context is then of no further use: make
// a new one).
[[nodiscard]] NimboStatus Restart(HashContext& ctx);

// Feeds `length` bytes. kStatusInvalidParameter for null data (also with length 0);
// kStatusInvalidState when the context is finished or lacks its algorithm or digest state;
// kStatusExternalFailure when the provider fails.
[[nodiscard]] NimboStatus Update(const HashContext& ctx, const void* data, uint32_t length);

// Produces the digest on the first call (then the context is finished) and
// copies the raw bytes to *digest (unless digest is null or the context's
// own member). A later call does not touch the provider and gives the same
// digest. kStatusInvalidState when the algorithm or digest state is missing or the kind is
// invalid; kStatusExternalFailure when the provider fails (the context stays unfinished).
[[nodiscard]] NimboStatus Finish(HashContext& ctx, std::string* digest);

// Finish, then the lower-case hexadecimal form of the digest into `hex`
// (64 characters for SHA-256). A failure of finishing is returned and an
// empty digest gives kStatusInvalidParameter; `hex` is untouched then.
[[nodiscard]] NimboStatus FinishAsHex(HashContext& ctx, std::string& hex);

}  // namespace PlatformHash
