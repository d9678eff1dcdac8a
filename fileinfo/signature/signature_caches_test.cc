/*
 * Checks the two result caches and the stored signer record by themselves, with no files or
 * certificates involved. The cache tests build their own instances instead of using the
 * process-wide ones, so contents and counters start from zero. The last test takes signature
 * entries through the record that is stored with a file and back.
 */
#include "fileinfo/signature/signature_caches.h"

#include <gtest/gtest.h>

#include <string>

#include "fileinfo/signature/signature_ea.h"
#include "winemu/base/utf_codec.h"

namespace Authenticode {
namespace {

// expiresAt stays 0, yet Get returns such a verdict: the cache itself knows no expiry, and judging
// it is left to the user.
CatalogVerdict Verdict(uint32_t status) {
  CatalogVerdict verdict;
  verdict.status = status;
  return verdict;
}

TEST(CatalogVerdictCacheTest, TheLeastRecentlyUsedKeyGoesFirst) {
  CatalogVerdictCache cache;
  // Fills the cache to exactly kCapacity, so that the next new key forces one eviction.
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(cache.Put(CatalogVerdictKey(u"SHA256", winemu::Utf8ToUtf16(std::to_string(i))),
                        Verdict(static_cast<uint32_t>(i))),
              kStatusSuccess);
  }
  CatalogVerdict out;
  // Key 0 is used, so key 1 is the least recent when key 1024 arrives.
  ASSERT_EQ(cache.Get(CatalogVerdictKey(u"SHA256", u"0"), out), kStatusSuccess);
  ASSERT_EQ(cache.Put(CatalogVerdictKey(u"SHA256", u"1024"), Verdict(1024)), kStatusSuccess);
  EXPECT_EQ(cache.size(), 1024u);
  EXPECT_EQ(cache.Get(CatalogVerdictKey(u"SHA256", u"1"), out), kStatusNotFound);
  EXPECT_EQ(cache.Get(CatalogVerdictKey(u"SHA256", u"0"), out), kStatusSuccess);
  EXPECT_EQ(cache.Get(CatalogVerdictKey(u"SHA256", u"2"), out), kStatusSuccess);
  // Key 0 was found twice and key 2 once; the only miss is the evicted key 1.
  EXPECT_EQ(cache.hits(), 3);
  EXPECT_EQ(cache.misses(), 1);
  // Clear resets the counters as well as the entries.
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.hits(), 0);
  EXPECT_EQ(cache.misses(), 0);
}

TEST(CatalogVerdictCacheTest, AlgorithmsKeepSeparateVerdictsAndAPutReplaces) {
  CatalogVerdictCache cache;
  EXPECT_EQ(CatalogVerdictKey(u"SHA256", u"C:\\a.dll"), u"SHA256:C:\\a.dll");
  EXPECT_EQ(CatalogVerdictKey(nullptr, u"C:\\a.dll"), u"DEFAULT:C:\\a.dll");
  ASSERT_EQ(cache.Put(CatalogVerdictKey(u"SHA256", u"C:\\a.dll"), Verdict(0)), kStatusSuccess);
  ASSERT_EQ(cache.Put(CatalogVerdictKey(nullptr, u"C:\\a.dll"), Verdict(5)), kStatusSuccess);
  ASSERT_EQ(cache.Put(CatalogVerdictKey(u"SHA256", u"C:\\a.dll"), Verdict(7)), kStatusSuccess);
  // Three puts leave two entries, because the third has the key of the first and replaces its
  // status 0 with 7.
  EXPECT_EQ(cache.size(), 2u);
  CatalogVerdict out;
  ASSERT_EQ(cache.Get(CatalogVerdictKey(u"SHA256", u"C:\\a.dll"), out), kStatusSuccess);
  EXPECT_EQ(out.status, 7u);
  // Paths are compared exactly.
  EXPECT_EQ(cache.Get(CatalogVerdictKey(u"SHA256", u"c:\\a.dll"), out), kStatusNotFound);
}

TEST(ChainFetchFailureCacheTest, MembershipNeitherCountsNorRefreshes) {
  ChainFetchFailureCache cache;
  // The serial text differs from every number put below, so 1 + 999 distinct keys fill the
  // capacity of 1000 with this one as the oldest.
  const ChainKey first{"01 ", u"Issuer"};
  ASSERT_EQ(cache.Put(first, false), kStatusSuccess);
  for (int i = 0; i < 999; ++i) {
    ASSERT_EQ(cache.Put(ChainKey{std::to_string(i), u"Issuer"}, false), kStatusSuccess);
  }
  EXPECT_TRUE(cache.Contains(first));
  EXPECT_FALSE(cache.Contains(ChainKey{"01 ", u"Other"}));
  EXPECT_EQ(cache.hits() + cache.misses(), 0);
  // Contains did not make it recent: the next key evicts it.
  ASSERT_EQ(cache.Put(ChainKey{"new", u"Issuer"}, false), kStatusSuccess);
  EXPECT_FALSE(cache.Contains(first));
  // The issuer hash is shifted before the two are combined, so swapping serial and issuer does not
  // give the same value.
  EXPECT_NE(ChainKeyHash()(ChainKey{"a", u"b"}), ChainKeyHash()(ChainKey{"b", u"a"}));
}

TEST(SignatureEaRecordTest, OnlyNameThumbprintAndStatusSurviveTheRecord) {
  SignatureEntry trusted;
  trusted.signer.subjectName = u"Tarnvik Test Publisher";
  trusted.signer.issuerName = u"Tarnvik Test Code CA";
  trusted.signer.serialNumber = "0a ";
  // 62 + 2 = 64 hex digits make 32 bytes. The ending "0f" shows that a leading zero digit survives
  // in both directions.
  trusted.signer.thumbprint = std::string(62, 'a') + "0f";
  trusted.programName = u"Tool";
  trusted.hasSigner = true;
  SetStatus(trusted, 0);
  SignatureEntry nested = trusted;
  // Text that is not hex costs the entry its thumbprint only; name and status are still recorded.
  nested.signer.thumbprint = "not hex";
  SetStatus(nested, 0x800B0109);

  FileCacheEa::EntryData record;
  ASSERT_EQ(SignaturesToEaRecord({trusted, nested}, record), kStatusSuccess);
  ASSERT_TRUE(record.signers.has_value());
  ASSERT_EQ(record.signers->size(), 2u);
  ASSERT_TRUE((*record.signers)[0].thumbprint.has_value());
  EXPECT_EQ((*record.signers)[0].thumbprint->size(), 32u);
  EXPECT_EQ((*record.signers)[0].thumbprint->back(), 0x0f);
  EXPECT_FALSE((*record.signers)[1].thumbprint.has_value());
  EXPECT_EQ((*record.signers)[1].status, 0x800B0109u);

  std::vector<SignatureEntry> back;
  ASSERT_EQ(SignaturesFromEaRecord(record, back), kStatusSuccess);
  ASSERT_EQ(back.size(), 2u);
  // Built from an empty entry, so the comparison also proves that issuer, serial number and
  // program name were dropped.
  SignatureEntry expected;
  expected.signer.subjectName = trusted.signer.subjectName;
  expected.signer.thumbprint = trusted.signer.thumbprint;
  expected.hasSigner = true;
  SetStatus(expected, 0);
  EXPECT_EQ(back[0], expected);
  EXPECT_TRUE(back[1].signer.thumbprint.empty());
  EXPECT_EQ(back[1].statusName, u"errorUntrustedRoot");

  // A record without a signer list is refused and leaves the output alone, still two entries. A
  // list that is present but empty succeeds and empties it.
  FileCacheEa::EntryData none;
  EXPECT_EQ(SignaturesFromEaRecord(none, back), kStatusInvalidValue);
  EXPECT_EQ(back.size(), 2u);
  none.signers.emplace();
  ASSERT_EQ(SignaturesFromEaRecord(none, back), kStatusSuccess);
  EXPECT_TRUE(back.empty());
}

}  // namespace
}  // namespace Authenticode
