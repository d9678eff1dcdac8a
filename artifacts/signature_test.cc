#include "artifacts/signature.h"

#include <gtest/gtest.h>

#include "artifacts/artifact_test_util.h"

namespace Artifacts {
namespace {

using tktest::BufferOf;
using tktest::TestSigningKey;

class SignatureTest : public ::testing::Test {
 protected:
  void TearDown() override { SetBuiltInPublicKey(""); }
  const std::string text_ = "{\"manifest_version\": \"1.0.0\", \"artifacts\": {}}";
};

TEST_F(SignatureTest, BuiltInKeyIsAOneLineRsa4096Key) {
  const std::string key = BuiltInPublicKey();
  EXPECT_EQ(key.size(), 786u);
  EXPECT_EQ(key.find('\n'), std::string::npos);
  EXPECT_EQ(key.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
}

TEST_F(SignatureTest, ConfiguredKeyThenBuiltInKey) {
  const TestSigningKey& first = TestSigningKey::First();
  const TestSigningKey& second = TestSigningKey::Second();
  SetBuiltInPublicKey(second.PublicPemOneLine());
  const Buffer text = BufferOf(text_);
  const Buffer by_first = BufferOf(first.Sign(text_));
  const Buffer by_second = BufferOf(second.Sign(text_));
  ASSERT_EQ(by_first.Size(), 256u);  // the test keys are RSA-2048

  struct Case {
    const char* name;
    std::string configured;
    const Buffer* signature;
    NimboStatus status;
    std::string verifying;
  };
  const Case cases[] = {
      {"configured key", first.PublicPem(), &by_first, kStatusSuccess, first.PublicPem()},
      {"configured key on one line", first.PublicPemOneLine(), &by_first, kStatusSuccess,
       first.PublicPemOneLine()},
      {"built-in key while another is configured", first.PublicPem(), &by_second, kStatusSuccess,
       second.PublicPemOneLine()},
      {"built-in key alone", "", &by_second, kStatusSuccess, second.PublicPemOneLine()},
      {"configured key not PEM", "not a key", &by_second, kStatusSuccess,
       second.PublicPemOneLine()},
      {"signed by neither key trusted", "", &by_first, kStatusSignatureCouldNotBeVerified, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string verifying = "kept";
    EXPECT_EQ(VerifyManifestSignature(text, *c.signature, c.configured, verifying), c.status);
    EXPECT_EQ(verifying, c.verifying);
  }
}

TEST_F(SignatureTest, ChangedBytesAndOtherSchemesAreRefused) {
  const TestSigningKey& key = TestSigningKey::First();
  SetBuiltInPublicKey(key.PublicPemOneLine());
  const std::string signature = key.Sign(text_);
  std::string changed_signature = signature;
  changed_signature[100] ^= 1;
  std::string changed_text = text_;
  changed_text[5] ^= 1;
  struct Case {
    const char* name;
    std::string text;
    std::string signature;
  };
  const Case cases[] = {
      {"one byte of the text", changed_text, signature},
      {"one byte of the signature", text_, changed_signature},
      {"a trailing newline", text_ + "\n", signature},
      {"SHA-1", text_, key.Sign(text_, true)},
      {"PSS", text_, key.Sign(text_, false, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string verifying = "kept";
    EXPECT_NE(VerifyManifestSignature(BufferOf(c.text), BufferOf(c.signature), key.PublicPem(),
                                      verifying),
              kStatusSuccess);
    EXPECT_EQ(verifying, "kept");
  }
}

}  // namespace
}  // namespace Artifacts
