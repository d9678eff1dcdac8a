/*
 * Checks the digests against known answers for empty input, "abc" and a million letters, and
 * checks the one-call form against a context fed the same bytes. Other tests walk a context
 * through its states: fresh, part-fed, finished and restarted. Error cases are provoked by casting
 * invalid kinds and by taking pointers out of a live context, which are put back before it is
 * destroyed.
 */
#include "platform/hashing/platform_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "document/text/text_conversion.h"

namespace {

// Uses EXPECT because the fatal ASSERT macros need a function returning void.
std::string Hex(const std::string& bytes) {
  std::string hex;
  EXPECT_EQ(StringLib::BytesToHex(bytes.data(), bytes.size(), hex), kStatusSuccess);
  return hex;
}

struct KnownAnswer {
  HashKind kind;
  // The answers are lower-case hex, as FinishAsHex writes it; this one is for no input at all.
  const char* empty;
  const char* abc;
  const char* million_a;  // 1,000,000 times 'a'
};

const KnownAnswer kAnswers[] = {
    {HashKind::Md5, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72",
     "7707d6ae4e027c70eea2a935c2296f21"},
    {HashKind::Sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "a9993e364706816aba3e25717850c26c9cd0d89d", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {HashKind::Sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {HashKind::Sha512,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(PlatformHash, KnownAnswersForEveryKind) {
  const std::string chunk(1000, 'a');
  for (const auto& answer : kAnswers) {
    // Adds the kind's number to a failure message, since the loop runs the same checks for each
    // kind.
    SCOPED_TRACE(static_cast<int>(answer.kind));
    // Two hex characters stand for one byte: MD5 has 16 bytes and 32 characters.
    EXPECT_EQ(PlatformHash::DigestLength(answer.kind) * 2, std::string(answer.empty).size());

    auto empty = PlatformHash::Create(answer.kind);
    ASSERT_TRUE(empty);
    std::string hex;
    // Finishing without any Update is valid and gives the digest of zero bytes.
    ASSERT_EQ(PlatformHash::FinishAsHex(*empty, hex), kStatusSuccess);
    EXPECT_EQ(hex, answer.empty);

    auto abc = PlatformHash::Create(answer.kind);
    ASSERT_TRUE(abc);
    // Fed in two pieces: a digest is of the bytes, not of the calls.
    ASSERT_EQ(PlatformHash::Update(*abc, "a", 1), kStatusSuccess);
    ASSERT_EQ(PlatformHash::Update(*abc, "bc", 2), kStatusSuccess);
    ASSERT_EQ(PlatformHash::FinishAsHex(*abc, hex), kStatusSuccess);
    EXPECT_EQ(hex, answer.abc);

    auto million = PlatformHash::Create(answer.kind);
    ASSERT_TRUE(million);
    // 1000 is no multiple of the block size (64 bytes, or 128 for SHA-512), so a partly filled
    // block is carried from one call to the next: 1000 = 15 * 64 + 40.
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(PlatformHash::Update(*million, chunk.data(), 1000), kStatusSuccess);
    }
    ASSERT_EQ(PlatformHash::FinishAsHex(*million, hex), kStatusSuccess);
    EXPECT_EQ(hex, answer.million_a);
  }
}

// The one-call digest of parts is the digest of their concatenation, for
// every kind (empty parts included).
TEST(PlatformHash, DigestOfPartsIsTheDigestOfTheirConcatenation) {
  // Longer than the largest block, 128 bytes, so the joined text of 3 + 200 + 1 = 204 bytes spans
  // more than one block for each kind.
  const std::string long_text(200, 'q');
  for (const HashKind kind : {HashKind::Md5, HashKind::Sha1, HashKind::Sha256, HashKind::Sha512}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto whole = PlatformHash::Create(kind);
    ASSERT_TRUE(whole);
    const std::string joined = "abc" + long_text + "d";
    ASSERT_EQ(PlatformHash::Update(*whole, joined.data(), static_cast<uint32_t>(joined.size())),
              kStatusSuccess);
    std::string expected;
    ASSERT_EQ(PlatformHash::Finish(*whole, &expected), kStatusSuccess);
    unsigned char digest[PlatformHash::kMaxDigestLength];
    // The empty part in the middle takes the path in BlockDigest that skips the feed.
    ASSERT_EQ(PlatformHash::DigestOf(kind, {"abc", "", long_text, "d"}, digest), kStatusSuccess);
    // Only the kind's own length is compared. For MD5 the other 48 bytes of the array were never
    // written.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest), expected.size()), expected);
  }
  unsigned char digest[PlatformHash::kMaxDigestLength];
  // 0 and 5 are the values just outside the valid range 1..4.
  for (const uint32_t kind : {0u, 5u, 99u}) {
    EXPECT_EQ(PlatformHash::DigestOf(static_cast<HashKind>(kind), {"abc"}, digest),
              kStatusInvalidParameter);
  }
}

TEST(PlatformHash, InvalidKindsGiveNoContext) {
  // The largest value would be -1 if the range check were made on a signed number.
  for (uint32_t kind : {0u, 5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(PlatformHash::Create(static_cast<HashKind>(kind)));
    EXPECT_EQ(PlatformHash::DigestLength(static_cast<HashKind>(kind)), 0u);
  }
}

TEST(PlatformHash, FinishIsIdempotentAndEndsUpdates) {
  auto ctx = PlatformHash::Create(HashKind::Sha256);
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->finished);
  EXPECT_TRUE(ctx->digest.empty());
  ASSERT_EQ(PlatformHash::Update(*ctx, "abc", 3), kStatusSuccess);
  std::string first;
  ASSERT_EQ(PlatformHash::Finish(*ctx, &first), kStatusSuccess);
  EXPECT_TRUE(ctx->finished);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(ctx->digest, first);
  EXPECT_EQ(Hex(first), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The old content must be replaced by the stored digest, not added to.
  std::string second = "junk";
  ASSERT_EQ(PlatformHash::Finish(*ctx, &second), kStatusSuccess);
  EXPECT_EQ(second, first);
  // Finishing into the context's own member or nowhere is allowed.
  ASSERT_EQ(PlatformHash::Finish(*ctx, &ctx->digest), kStatusSuccess);
  ASSERT_EQ(PlatformHash::Finish(*ctx, nullptr), kStatusSuccess);
  EXPECT_EQ(ctx->digest, first);

  // The refused byte must not reach the digest either, which the hex comparison below confirms.
  EXPECT_EQ(PlatformHash::Update(*ctx, "d", 1), kStatusInvalidState);
  std::string hex;
  ASSERT_EQ(PlatformHash::FinishAsHex(*ctx, hex), kStatusSuccess);
  EXPECT_EQ(hex, Hex(first));
}

// A restarted context digests as a new one, whether it was finished,
// part-fed or fresh, and forgets the digest it had.
TEST(PlatformHash, RestartStartsTheDigestOver) {
  // The SHA-256 of "abc", the same answer as in the table above.
  const char* const kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  auto ctx = PlatformHash::Create(HashKind::Sha256);
  ASSERT_TRUE(ctx);
  std::string hex;
  ASSERT_EQ(PlatformHash::Restart(*ctx), kStatusSuccess);  // fresh
  ASSERT_EQ(PlatformHash::Update(*ctx, "abc", 3), kStatusSuccess);
  ASSERT_EQ(PlatformHash::FinishAsHex(*ctx, hex), kStatusSuccess);
  EXPECT_EQ(hex, kAbc);

  ASSERT_EQ(PlatformHash::Restart(*ctx), kStatusSuccess);  // finished
  EXPECT_FALSE(ctx->finished);
  EXPECT_TRUE(ctx->digest.empty());
  // Nothing was fed since the restart, so the empty-input digest shows that the earlier "abc" is
  // gone.
  ASSERT_EQ(PlatformHash::FinishAsHex(*ctx, hex), kStatusSuccess);
  EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ASSERT_EQ(PlatformHash::Restart(*ctx), kStatusSuccess);
  // These bytes are dropped by the next restart; if any stayed in the state, the digest of "abc"
  // would not match.
  ASSERT_EQ(PlatformHash::Update(*ctx, "xyz", 3), kStatusSuccess);
  ASSERT_EQ(PlatformHash::Restart(*ctx), kStatusSuccess);  // part-fed
  ASSERT_EQ(PlatformHash::Update(*ctx, "abc", 3), kStatusSuccess);
  ASSERT_EQ(PlatformHash::FinishAsHex(*ctx, hex), kStatusSuccess);
  EXPECT_EQ(hex, kAbc);

  evp_md_ctx_st* state = ctx->hash;
  // The pointer is taken out only for the one call and then put back, because the destructor frees
  // what the member holds.
  ctx->hash = nullptr;
  EXPECT_EQ(PlatformHash::Restart(*ctx), kStatusInvalidState);
  ctx->hash = state;
}

TEST(PlatformHash, UpdateRefusesNullData) {
  auto ctx = PlatformHash::Create(HashKind::Md5);
  ASSERT_TRUE(ctx);
  // Null is refused before the length is looked at, so a length of 0 does not excuse it.
  EXPECT_EQ(PlatformHash::Update(*ctx, nullptr, 0), kStatusInvalidParameter);
  EXPECT_EQ(PlatformHash::Update(*ctx, nullptr, 5), kStatusInvalidParameter);
  // Zero bytes of real data are fine and change nothing.
  EXPECT_EQ(PlatformHash::Update(*ctx, "", 0), kStatusSuccess);
  std::string hex;
  ASSERT_EQ(PlatformHash::FinishAsHex(*ctx, hex), kStatusSuccess);
  // The MD5 of no input: neither the refused calls nor the zero-byte one left a trace.
  EXPECT_EQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(PlatformHash, MissingStateIsRefused) {
  auto ctx = PlatformHash::Create(HashKind::Sha1);
  ASSERT_TRUE(ctx);
  // A marker that must survive both failed FinishAsHex calls below.
  std::string hex = "keep";
  // Without its digest state, as after a failed set-up.
  evp_md_ctx_st* state = ctx->hash;
  ctx->hash = nullptr;
  EXPECT_EQ(PlatformHash::Update(*ctx, "a", 1), kStatusInvalidState);
  EXPECT_EQ(PlatformHash::FinishAsHex(*ctx, hex), kStatusInvalidState);
  ctx->hash = state;
  // Without its algorithm.
  evp_md_st* algorithm = ctx->algorithm;
  // The digest state is present again here, so the refusals come from the missing algorithm alone.
  ctx->algorithm = nullptr;
  EXPECT_EQ(PlatformHash::Update(*ctx, "a", 1), kStatusInvalidState);
  EXPECT_EQ(PlatformHash::FinishAsHex(*ctx, hex), kStatusInvalidState);
  ctx->algorithm = algorithm;
  EXPECT_EQ(hex, "keep");
  EXPECT_FALSE(ctx->finished);
  // An invalid kind is found at finish.
  ctx->kind = static_cast<HashKind>(9);
  // DigestLength gives 0 for kind 9, so Finish returns before it calls the provider. The digest
  // state is still unused, and the same context can finish once its kind is restored.
  EXPECT_EQ(PlatformHash::Finish(*ctx, nullptr), kStatusInvalidState);
  ctx->kind = HashKind::Sha1;
  ASSERT_EQ(PlatformHash::FinishAsHex(*ctx, hex), kStatusSuccess);
  // The SHA-1 of no input, since both updates with "a" were refused.
  EXPECT_EQ(hex, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
