/*
 * Exercises the decoder of the signer's program-info attribute, the certificate helpers, the trust
 * verification and the catalog calls through their public functions. The decoder tests build their
 * input from small DER builders and read the result through one helper that asks for the size,
 * tries a short buffer and then decodes. The provider and catalog tests take the count of open
 * states or contexts first and compare against that baseline, so each handle they open has to be
 * closed again within the test.
 */
#include "winemu/trust/wintrust.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/trust/catalog_admin.h"
#include "winemu/trust/der_reader.h"

namespace winemu {
namespace {

using Bytes = std::vector<uint8_t>;

// Wraps a body in a tag and a length. Bodies under 0x80 bytes get a single length byte; longer
// ones get 0x82 and two bytes, high byte first, so 200 bytes become 82 00 C8. Two length bytes
// reach 65535, which a body must not exceed.
Bytes Der(uint8_t tag, const Bytes& body) {
  Bytes out{tag};
  if (body.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(body.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.push_back(static_cast<uint8_t>(body.size()));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A BMPString stores the high byte of each unit first, so U+00E9 becomes 00 E9.
Bytes Bmp(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c));
  }
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Decodes into a buffer of exactly the size asked for.
std::vector<uint64_t> Decode(const Bytes& encoded, bool* ok) {
  DWORD size = 0;
  *ok = CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, SPC_SP_OPUS_INFO_OBJID,
                          encoded.data(), static_cast<DWORD>(encoded.size()), 0, nullptr, &size);
  if (!*ok) return {};
  // The words give the record's pointers their alignment; a size of 41 rounds up to 6 words.
  std::vector<uint64_t> buffer((size + 7) / 8);
  // The failing call may write to its size argument, so it gets its own variable and the last call
  // still sees the full size. One byte less is the tightest buffer that has to be refused.
  DWORD short_size = size - 1;
  EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, SPC_SP_OPUS_INFO_OBJID, encoded.data(),
                                 static_cast<DWORD>(encoded.size()), 0, buffer.data(),
                                 &short_size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  *ok = CryptDecodeObject(X509_ASN_ENCODING, SPC_SP_OPUS_INFO_OBJID, encoded.data(),
                          static_cast<DWORD>(encoded.size()), 0, buffer.data(), &size);
  // The record's pointers refer into this same buffer. Returning the vector moves its storage
  // rather than copying it, which keeps them valid for the caller.
  return buffer;
}

// Outer tags A0, A1 and A2 select the program name, the more-info link and the publisher link.
// Inside a link, 80 is a URL, A1 a moniker and A2 a file, whose text has its own string tag.
TEST(OpusInfoDecodeTest, EveryLinkKindAndStringForm) {
  // Program name as BMPString; more-info as a URL; publisher as a moniker.
  const Bytes encoded = Der(
      0x30,
      Join({Der(0xA0, Der(0x80, Bmp(u"Tarnvik \u00e9 Tool"))),
            Der(0xA1, Der(0x80, Text("https://tarnvik.example/more"))),
            Der(0xA2, Der(0xA1, Join({Der(0x04, Bytes(16, 0xA6)), Der(0x04, Bytes{1, 2, 3})})))}));
  bool ok = false;
  std::vector<uint64_t> buffer = Decode(encoded, &ok);
  ASSERT_TRUE(ok);
  const auto* info = reinterpret_cast<const SPC_SP_OPUS_INFO*>(buffer.data());
  ASSERT_NE(info->pwszProgramName, nullptr);
  EXPECT_EQ(std::u16string(info->pwszProgramName), u"Tarnvik \u00e9 Tool");
  ASSERT_NE(info->pMoreInfo, nullptr);
  EXPECT_EQ(info->pMoreInfo->dwLinkChoice, SPC_URL_LINK_CHOICE);
  EXPECT_EQ(std::u16string(info->pMoreInfo->pwszUrl), u"https://tarnvik.example/more");
  ASSERT_NE(info->pPublisherInfo, nullptr);
  EXPECT_EQ(info->pPublisherInfo->dwLinkChoice, SPC_MONIKER_LINK_CHOICE);
  EXPECT_EQ(info->pPublisherInfo->pwszUrl, nullptr);
  // The blob has to hold more than the 16 bytes of the first octet string.
  EXPECT_GT(info->pPublisherInfo->Moniker.cbData, 16u);

  // A file link (its text an IA5String) and no program name.
  const Bytes file = Der(0x30, Der(0xA1, Der(0xA2, Der(0x81, Text("tool.chm")))));
  // Assigning the buffer frees the previous record, so info must be taken again before it is read.
  buffer = Decode(file, &ok);
  ASSERT_TRUE(ok);
  info = reinterpret_cast<const SPC_SP_OPUS_INFO*>(buffer.data());
  EXPECT_EQ(info->pwszProgramName, nullptr);
  EXPECT_EQ(info->pPublisherInfo, nullptr);
  ASSERT_NE(info->pMoreInfo, nullptr);
  EXPECT_EQ(info->pMoreInfo->dwLinkChoice, SPC_FILE_LINK_CHOICE);
  EXPECT_EQ(std::u16string(info->pMoreInfo->pwszUrl), u"tool.chm");

  // An empty sequence decodes to an empty record.
  buffer = Decode(Bytes{0x30, 0x00}, &ok);
  ASSERT_TRUE(ok);
  info = reinterpret_cast<const SPC_SP_OPUS_INFO*>(buffer.data());
  EXPECT_EQ(info->pwszProgramName, nullptr);
  EXPECT_EQ(info->pMoreInfo, nullptr);
}

TEST(OpusInfoDecodeTest, MalformedBytesAreRefused) {
  // Each entry breaks one rule of the structure. In 30 04 A0 02 80 01 the outer lengths agree, but
  // the string claims one byte and none is left.
  const Bytes cases[] = {
      {},
      {0x31, 0x00},                                      // not a sequence
      {0x30, 0x05, 0xA0, 0x03},                          // length beyond the end
      {0x30, 0x04, 0xA0, 0x02, 0x80, 0x01},              // odd BMPString (short value)
      {0x30, 0x05, 0xA0, 0x03, 0x80, 0x01, 0x41},        // odd BMPString
      {0x30, 0x04, 0xA3, 0x02, 0x80, 0x00},              // unknown field
      {0x30, 0x04, 0xA1, 0x02, 0x83, 0x00},              // unknown link kind
      {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},  // five length bytes
  };
  for (const Bytes& encoded : cases) {
    // The trace shows the byte count, not the position in the list; a count of 6 fits three of the
    // cases.
    SCOPED_TRACE(encoded.size());
    DWORD size = 0;
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, SPC_SP_OPUS_INFO_OBJID, encoded.data(),
                                   static_cast<DWORD>(encoded.size()), 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  }
  DWORD size = 0;
  // These bytes decode well under the right type, so the refusal below comes from the structure
  // type alone.
  const Bytes empty{0x30, 0x00};
  EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, "1.2.3", empty.data(), 2, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The hash covers whatever bytes it is given, so three arbitrary bytes will do there. The same
// bytes are no certificate, and the helpers that have to parse one must refuse them.
TEST(CertificateHelpersTest, HashSizesAndUnreadableCertificates) {
  const uint8_t bytes[] = {1, 2, 3};
  DWORD size = 0;
  ASSERT_TRUE(CryptHashCertificate(0, CALG_SHA_256, 0, bytes, 3, nullptr, &size));
  EXPECT_EQ(size, 32u);
  uint8_t hash[32];
  size = 16;
  EXPECT_FALSE(CryptHashCertificate(0, CALG_SHA_256, 0, bytes, 3, hash, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  size = 32;
  ASSERT_TRUE(CryptHashCertificate(0, CALG_SHA_256, 0, bytes, 3, hash, &size));
  EXPECT_EQ(hash[0], 0x03);  // SHA-256 of 01 02 03 begins with 03 90 58
  EXPECT_EQ(hash[1], 0x90);
  EXPECT_FALSE(CryptHashCertificate(0, 0x8003, 0, bytes, 3, hash, &size));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);

  // The context points at the local array, which has to outlive it.
  const CERT_CONTEXT garbage{X509_ASN_ENCODING, bytes, 3, nullptr};
  std::vector<uint8_t> serial;
  EXPECT_FALSE(CertGetSerialNumber(&garbage, &serial));
  // A count of 1 is the terminating null by itself: an empty name, not an error code.
  EXPECT_EQ(CertGetNameStringW(&garbage, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0),
            1u);
  EXPECT_FALSE(CertGetCertificateChain(&garbage));
}

class TrustProviderTest : public tktest::SandboxFixture {};

// A verification that fails still leaves a state behind, so each pass checks the error first and
// then closes the state. The later requests keep the zero state action, WTD_STATEACTION_IGNORE,
// and have nothing to close.
TEST_F(TrustProviderTest, RequestsItCannotTakeAndStatesItCloses) {
  const int64_t open = OpenTrustStatesForTesting();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // verification opens the file.
  std::ofstream(root_ + "/plain.txt") << "not an image";
  std::ofstream(root_ + "/short.dll") << "MZ";
  // The first two files exist but hold no complete PE image; the third is never created and must
  // report a file error instead of a missing signature.
  for (const char* name : {"plain.txt", "short.dll", "absent.dll"}) {
    SCOPED_TRACE(name);
    const WString path = DrivePathOfLinuxPath(root_ + "/" + name);
    // The request holds plain pointers to this record and to the path text, so both must live
    // until the closing call.
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    TrustGuid action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // The result is signed while the codes are DWORD constants, hence the cast before comparing.
    const DWORD code = static_cast<DWORD>(WinVerifyTrust(nullptr, &action, &data));
    EXPECT_EQ(code, std::string(name) == "absent.dll" ? CRYPT_E_FILE_ERROR : TRUST_E_NOSIGNATURE);
    ASSERT_NE(data.hWVTStateData, nullptr);
    EXPECT_EQ(OpenTrustStatesForTesting(), open + 1);
    const CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    ASSERT_NE(provider, nullptr);
    // No signature was read, so even signer 0 is absent.
    EXPECT_EQ(WTHelperGetProvSignerFromChain(provider, 0, false, 0), nullptr);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
    EXPECT_EQ(data.hWVTStateData, nullptr);
    EXPECT_EQ(OpenTrustStatesForTesting(), open);
  }
  TrustGuid other = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // Flipping the lowest bit turns 00AAC56B into 00AAC56A, a different action in an otherwise equal
  // GUID.
  other.data1 ^= 1;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  EXPECT_EQ(static_cast<DWORD>(WinVerifyTrust(nullptr, &other, &data)), TRUST_E_ACTION_UNKNOWN);
  TrustGuid action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  data.dwUnionChoice = 7;
  EXPECT_EQ(static_cast<DWORD>(WinVerifyTrust(nullptr, &action, &data)),
            TRUST_E_SUBJECT_FORM_UNKNOWN);
  // The address of a local record was never handed out as a state, and the lookup must answer null
  // for it.
  EXPECT_EQ(WTHelperProvDataFromStateData(reinterpret_cast<HANDLE>(&data)), nullptr);
}

// Follows one admin context from acquisition to a second release, with no catalog in place for the
// hash it looks up.
TEST_F(TrustProviderTest, CatalogContextsAreCountedAndChecked) {
  const int64_t open = OpenCatalogContextsForTesting();
  HCATADMIN admin = nullptr;
  EXPECT_FALSE(CryptCATAdminAcquireContext2(&admin, nullptr, u"MD5", nullptr, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  ASSERT_TRUE(CryptCATAdminAcquireContext2(&admin, nullptr, nullptr, nullptr, 0));
  // One more than the baseline also shows that the refused MD5 request left nothing open.
  EXPECT_EQ(OpenCatalogContextsForTesting(), open + 1);
  DWORD size = 0;
  ASSERT_TRUE(CryptCATAdminCalcHashFromFileHandle2(admin, nullptr, &size, nullptr, 0));
  // With no algorithm named, the hash is 20 bytes long. Asking for the size needs no file, so the
  // handle may be null.
  EXPECT_EQ(size, 20u);
  const uint8_t hash[20] = {};
  EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(admin, hash, 20, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  // An admin handle is not a catalog context, and refusing it must leave the admin open for the
  // release that follows.
  EXPECT_FALSE(CryptCATAdminReleaseCatalogContext(admin, admin, 0));
  EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
  // A second release has to fail without lowering the count again.
  EXPECT_FALSE(CryptCATAdminReleaseContext(admin, 0));
  EXPECT_EQ(OpenCatalogContextsForTesting(), open);
}

}  // namespace
}  // namespace winemu
