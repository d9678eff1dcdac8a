/*
 * Computes digests along two separate paths. DigestOf runs OpenSSL's block functions over a state
 * on the stack, while Create, Restart, Update, Finish and FinishAsHex drive an EVP digest held by
 * a HashContext. Create leaves the digest started, so Update may follow at once; Finish stores the
 * bytes in the context and closes it to Update until Restart. The fetched algorithm objects are
 * the only state shared between contexts.
 */
#include "platform/hashing/platform_hash.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <array>
#include <mutex>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"

namespace PlatformHash {
namespace {

struct KindRow {
  const char* algorithm;  // the provider's algorithm name
  // In bytes. Finish compares it with what the provider reports and fails on a difference.
  size_t length;
};

// Indexed by kind 1..4.
constexpr KindRow kKinds[] = {
    {nullptr, 0}, {"MD5", 16}, {"SHA1", 20}, {"SHA256", 32}, {"SHA512", 64},
};

// A cast can put any number into a HashKind, and kKinds and the arrays in Algorithm are indexed
// without a further check. Kind 5 would already lie one past their last slot.
bool ValidKind(HashKind kind) {
  const auto k = static_cast<uint32_t>(kind);
  return k >= 1 && k <= 4;
}

// The algorithm object of a kind, fetched from the provider once per
// process (fetching is costly compared with hashing a small buffer) and
// kept for the life of the process; null when the provider refuses.
EVP_MD* Algorithm(HashKind kind) {
  // The kind is the index, so slot 0 stays unused.
  static std::array<EVP_MD*, 5> fetched{};
  static std::array<std::once_flag, 5> once;
  const auto k = static_cast<uint32_t>(kind);
  // Threads racing on the first use of a kind wait here for a single fetch. A refused fetch still
  // uses up the flag, so the null is kept and later calls do not try again.
  std::call_once(once[k],
                 [k] { fetched[k] = EVP_MD_fetch(nullptr, kKinds[k].algorithm, nullptr); });
  return fetched[k];
}

// The block functions of one kind over a state on the stack. They are marked as
// superseded by the digest contexts, but they are the only form that neither
// allocates nor looks up the provider per digest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <typename State, int (*Init)(State*), int (*Feed)(State*, const void*, size_t),
          int (*Final)(unsigned char*, State*)>
bool BlockDigest(std::initializer_list<std::string_view> parts, unsigned char* digest) {
  State state;
  bool ok = Init(&state) == 1;
  for (const std::string_view part : parts) {
    // An empty view may carry a null pointer, so it is not passed on. After a failed step the
    // remaining parts are skipped, and ok stays false.
    if (ok && !part.empty()) ok = Feed(&state, part.data(), part.size()) == 1;
  }
  // Final is run even after a failure: it wipes the state.
  return Final(digest, &state) == 1 && ok;
}

bool BlockDigestOf(HashKind kind, std::initializer_list<std::string_view> parts,
                   unsigned char* digest) {
  switch (kind) {
    case HashKind::Md5:
      return BlockDigest<MD5_CTX, MD5_Init, MD5_Update, MD5_Final>(parts, digest);
    case HashKind::Sha1:
      return BlockDigest<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>(parts, digest);
    case HashKind::Sha256:
      return BlockDigest<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>(parts, digest);
    case HashKind::Sha512:
      return BlockDigest<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>(parts, digest);
  }
  // Reached only by values outside the four kinds, which DigestOf has refused beforehand.
  return false;
}
#pragma GCC diagnostic pop

}  // namespace

// Finish relies on the 0 to notice a context whose kind is not valid.
size_t DigestLength(HashKind kind) {
  return ValidKind(kind) ? kKinds[static_cast<uint32_t>(kind)].length : 0;
}

// The array reference fixes the room at 64 bytes, enough for every kind. A shorter digest leaves
// the rest alone: SHA-1 writes 20 bytes and the last 44 keep their content.
NimboStatus DigestOf(HashKind kind, std::initializer_list<std::string_view> parts,
                     unsigned char (&digest)[kMaxDigestLength]) {
  if (!ValidKind(kind)) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (!BlockDigestOf(kind, parts, digest)) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

std::shared_ptr<HashContext> Create(HashKind kind) {
  if (!ValidKind(kind)) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return nullptr;
  }
  // The constructor is private, so std::make_shared cannot be used. With the pointer owned from
  // here on, each early return below destroys the context.
  std::shared_ptr<HashContext> ctx(new HashContext(kind));
  EVP_MD* md = Algorithm(kind);
  // The destructor drops one reference, so the context takes its own on the shared object first.
  // The member is set only after that succeeds, or the destructor would release a reference never
  // taken.
  if (md == nullptr || EVP_MD_up_ref(md) != 1) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return nullptr;
  }
  ctx->algorithm = md;
  ctx->hash = EVP_MD_CTX_new();
  if (ctx->hash == nullptr || EVP_DigestInit_ex2(ctx->hash, md, nullptr) != 1) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return nullptr;  // ctx frees what it holds
  }
  return ctx;
}

NimboStatus Restart(HashContext& ctx) {
  if (ctx.hash == nullptr || ctx.algorithm == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  // Cleared before the provider is asked, so a failed start does not leave the old digest behind.
  ctx.digest.clear();
  ctx.finished = false;
  if (EVP_DigestInit_ex2(ctx.hash, ctx.algorithm, nullptr) != 1) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

// The context can be const because only the state behind its hash pointer changes, not a member.
NimboStatus Update(const HashContext& ctx, const void* data, uint32_t length) {
  if (data == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (ctx.finished || ctx.hash == nullptr || ctx.algorithm == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  if (EVP_DigestUpdate(ctx.hash, data, length) != 1) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

NimboStatus Finish(HashContext& ctx, std::string* digest) {
  if (ctx.hash == nullptr || ctx.algorithm == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  // An EVP digest can be finalised once per start, so the bytes are kept in the context and
  // repeated calls skip this block.
  if (!ctx.finished) {
    const size_t length = DigestLength(ctx.kind);
    if (length == 0) {
      TK_TRACE_CLEANUP(kStatusInvalidState);
      return kStatusInvalidState;
    }
    ctx.digest.resize(length);
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(ctx.hash, reinterpret_cast<unsigned char*>(ctx.digest.data()),
                           &written) != 1 ||
        written != length) {
      // Keeps the rule that the digest is empty while the context is unfinished.
      ctx.digest.clear();
      TK_TRACE_CLEANUP(kStatusExternalFailure);
      return kStatusExternalFailure;
    }
    ctx.finished = true;
  }
  if (digest != nullptr && digest != &ctx.digest) *digest = ctx.digest;
  return kStatusSuccess;
}

NimboStatus FinishAsHex(HashContext& ctx, std::string& hex) {
  std::string digest;
  NimboStatus status = Finish(ctx, &digest);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  // Finish itself stores at least 16 bytes, so this catches a context whose public members were
  // changed elsewhere.
  if (digest.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  // Converted into a local first, so the caller's string changes only on success.
  std::string text;
  status = StringLib::BytesToHex(digest.data(), digest.size(), text);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  hex = std::move(text);
  return kStatusSuccess;
}

}  // namespace PlatformHash

HashContext::~HashContext() {
  // Neither release can fail in OpenSSL, so there is nothing to report.
  if (hash != nullptr) EVP_MD_CTX_free(hash);
  // Gives back the reference taken in Create; the one kept by Algorithm remains for later
  // contexts.
  if (algorithm != nullptr) EVP_MD_free(algorithm);
}
