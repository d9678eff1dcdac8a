#include "fileinfo/signature/signer_details.h"

#include <gtest/gtest.h>

#include <vector>

namespace Authenticode {
namespace {

using winemu::CMSG_SIGNER_INFO;
using winemu::CRYPT_ATTR_BLOB;
using winemu::CRYPT_ATTRIBUTE;

// A signer record whose only authenticated attribute is `oid` with the
// given values.
struct OneAttribute {
  std::vector<CRYPT_ATTR_BLOB> values;
  CRYPT_ATTRIBUTE attribute{};
  CMSG_SIGNER_INFO signer{};
  OneAttribute(const char* oid, std::vector<CRYPT_ATTR_BLOB> blobs) : values(std::move(blobs)) {
    attribute = CRYPT_ATTRIBUTE{oid, static_cast<winemu::DWORD>(values.size()), values.data()};
    signer.AuthAttrs = winemu::CRYPT_ATTRIBUTES{1, &attribute};
  }
};

TEST(ReadOpusInfoTest, AMonikerLeavesItsLinkEmptyWhileAUrlIsCopied) {
  // programName "Tool"; moreInfo a URL; publisherInfo a moniker.
  const std::vector<uint8_t> encoded = {0x30, 0x1F, 0xA0, 0x0A, 0x80, 0x08, 0x00, 'T',  0x00,
                                        'o',  0x00, 'o',  0x00, 'l',  0xA1, 0x09, 0x80, 0x07,
                                        'h',  't',  't',  'p',  ':',  '/',  '/',  0xA2, 0x06,
                                        0xA1, 0x04, 0x04, 0x02, 0x01, 0x02};
  OneAttribute record(
      "1.3.6.1.4.1.311.2.1.12",
      {CRYPT_ATTR_BLOB{static_cast<winemu::DWORD>(encoded.size()), encoded.data()}});
  SignatureEntry entry;
  entry.publisherLink = u"stale";
  ASSERT_EQ(ReadOpusInfo(&record.signer, entry), kStatusSuccess);
  EXPECT_EQ(entry.programName, u"Tool");
  EXPECT_EQ(entry.moreInfoLink, u"http://");
  EXPECT_TRUE(entry.publisherLink.empty());
}

TEST(ReadOpusInfoTest, MissingOrEmptyAttributes) {
  SignatureEntry entry;
  EXPECT_EQ(ReadOpusInfo(nullptr, entry), kStatusInvalidParameter);
  // The identifier is compared exactly: a longer one is another attribute.
  OneAttribute other("1.3.6.1.4.1.311.2.1.120", {});
  entry.programName = u"stale";
  EXPECT_EQ(ReadOpusInfo(&other.signer, entry), kStatusNotFound);
  EXPECT_TRUE(entry.programName.empty());
  OneAttribute valueless("1.3.6.1.4.1.311.2.1.12", {});
  EXPECT_EQ(ReadOpusInfo(&valueless.signer, entry), kStatusInvalidParameter);
  const uint8_t garbage[] = {0x04, 0x00};
  OneAttribute broken("1.3.6.1.4.1.311.2.1.12", {CRYPT_ATTR_BLOB{2, garbage}});
  EXPECT_EQ(ReadOpusInfo(&broken.signer, entry), kStatusExternalFailure);
}

TEST(SummarizeCertificateTest, AnUnreadableCertificateLeavesTheSummaryAlone) {
  CertificateSummary summary;
  summary.subjectName = u"kept";
  EXPECT_EQ(SummarizeCertificate(nullptr, summary), kStatusInvalidParameter);
  const uint8_t bytes[] = {0x30, 0x00};
  const winemu::CERT_CONTEXT context{winemu::X509_ASN_ENCODING, bytes, 2, nullptr};
  EXPECT_EQ(SummarizeCertificate(&context, summary), kStatusInvalidParameter);
  EXPECT_EQ(summary.subjectName, u"kept");
}

}  // namespace
}  // namespace Authenticode
