#include "foundation/crypto/public_key.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/logging.h"
#include "winemu/base/format.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Log lines of the levels the operations write, as "level:text".
std::mutex g_lines_lock;
std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
void RecordingSink(unsigned level, const char*, unsigned, const char* format, va_list args) {
  std::string text = winemu::FormatV(format, args);
  std::lock_guard<std::mutex> guard(g_lines_lock);
  Lines().push_back(std::string(Logging::LevelName(level)) + ":" + text);
}
bool Logged(const std::string& level, const std::string& text) {
  std::lock_guard<std::mutex> guard(g_lines_lock);
  for (const std::string& line : Lines()) {
    if (line.starts_with(level + ":") && line.ends_with(" " + text)) return true;
  }
  return false;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string ReadBio(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

enum class PemForm { kPublic, kPkcs8, kTraditional, kEncryptedPkcs8 };

std::string ToPem(EVP_PKEY* key, PemForm form) {
  BIO* bio = BIO_new(BIO_s_mem());
  int ok = 0;
  switch (form) {
    case PemForm::kPublic:
      ok = PEM_write_bio_PUBKEY(bio, key);
      break;
    case PemForm::kPkcs8:
      ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case PemForm::kTraditional:
      ok = PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case PemForm::kEncryptedPkcs8: {
      char pass[] = "secret";
      ok = PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
      break;
    }
  }
  EXPECT_EQ(ok, 1);
  return ReadBio(bio);
}

Bytes ToDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  EXPECT_GT(length, 0);
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// A self-signed certificate over the key, as PEM.
std::string CertificatePem(EVP_PKEY* key) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  X509_free(cert);
  return ReadBio(bio);
}

// Signs with SHA-256 (or another digest); RSA keys use the given padding.
Bytes Sign(EVP_PKEY* key, const std::string& data, const EVP_MD* md = EVP_sha256(),
           int rsa_padding = RSA_PKCS1_PADDING) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* key_ctx = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(ctx, &key_ctx, md, nullptr, key), 1);
  if (EVP_PKEY_is_a(key, "RSA")) {
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(key_ctx, rsa_padding), 0);
  }
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &length, bytes, data.size()), 1);
  Bytes signature(length);
  EXPECT_EQ(EVP_DigestSign(ctx, signature.data(), &length, bytes, data.size()), 1);
  signature.resize(length);
  EVP_MD_CTX_free(ctx);
  return signature;
}

// Decrypts with the library directly, with the parameters the peers use.
std::string ReferenceOaepDecrypt(EVP_PKEY* key, const Buffer& cipher) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_GT(EVP_PKEY_decrypt_init(ctx), 0);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  std::string plain(512, '\0');
  size_t length = plain.size();
  const int ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                                  cipher.Data(), cipher.Size());
  EVP_PKEY_CTX_free(ctx);
  if (ok <= 0) return "<failed>";
  plain.resize(length);
  return plain;
}

// The key text as it arrives from a policy: breaks turned into blanks.
std::string Flattened(std::string pem) {
  for (char& c : pem) {
    if (c == '\n') c = ' ';
  }
  return pem;
}

Buffer MakeBuffer(const std::string& text) { return Buffer(text); }
Buffer MakeBuffer(const Bytes& bytes) {
  Buffer buffer;
  buffer.Assign(bytes.data(), bytes.size());
  return buffer;
}
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class PublicKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = Pkey(EVP_RSA_gen(2048));
    other_rsa_ = Pkey(EVP_RSA_gen(2048));
    ec_ = Pkey(EVP_EC_gen("P-256"));
    ed25519_ = Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(rsa_ && other_rsa_ && ec_ && ed25519_);
  }
  static void TearDownTestSuite() {
    rsa_.reset();
    other_rsa_.reset();
    ec_.reset();
    ed25519_.reset();
  }
  void SetUp() override {
    Lines().clear();
    for (unsigned level : {kLogError, kLogDebug, kLogTrace}) {
      Logging::AddSink(level, RecordingSink);
    }
  }
  void TearDown() override { (void)Logging::RemoveSink(RecordingSink, 0); }

  static inline Pkey rsa_, other_rsa_, ec_, ed25519_;
};

TEST_F(PublicKeyTest, OaepRoundTripAcrossKeyForms) {
  const std::string secret = "{\"key\":\"c2VjcmV0IGtleQ==\",\"iv\":\"aXY=\"}";
  const std::string public_pem = ToPem(rsa_.get(), PemForm::kPublic);
  struct Form {
    const char* name;
    std::string public_pem;
    std::string private_pem;
  };
  const Form forms[] = {
      {"strict PEM", public_pem, ToPem(rsa_.get(), PemForm::kPkcs8)},
      {"breaks turned into blanks", Flattened(public_pem),
       Flattened(ToPem(rsa_.get(), PemForm::kTraditional))},
      {"quoted, breaks lost", "\"" + Flattened(public_pem) + "\"",
       "'" + ToPem(rsa_.get(), PemForm::kPkcs8) + "'"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    Buffer cipher = MakeBuffer("stale contents");
    ASSERT_EQ(PublicKey::RsaOaepEncrypt(form.public_pem, MakeBuffer(secret), cipher),
              kStatusSuccess);
    EXPECT_EQ(cipher.Size(), 256u);
    // Peers decrypt with SHA-256 for both OAEP and MGF1.
    EXPECT_EQ(ReferenceOaepDecrypt(rsa_.get(), cipher), secret);

    Buffer plain = MakeBuffer("stale contents that are longer than the secret itself, by far");
    ASSERT_EQ(PublicKey::RsaOaepDecrypt(form.private_pem, cipher, plain), kStatusSuccess);
    EXPECT_EQ(plain.View(), secret);
  }

  // Empty plaintext, and the output buffer being the input buffer.
  Buffer data;
  ASSERT_EQ(PublicKey::RsaOaepEncrypt(public_pem, data, data), kStatusSuccess);
  EXPECT_EQ(data.Size(), 256u);
  ASSERT_EQ(PublicKey::RsaOaepDecrypt(ToPem(rsa_.get(), PemForm::kPkcs8), data, data),
            kStatusSuccess);
  EXPECT_TRUE(data.Empty());
}

TEST_F(PublicKeyTest, OaepFailuresEmptyTheOutput) {
  const std::string rsa_public = ToPem(rsa_.get(), PemForm::kPublic);
  const std::string rsa_private = ToPem(rsa_.get(), PemForm::kPkcs8);
  Buffer good_cipher;
  ASSERT_EQ(PublicKey::RsaOaepEncrypt(rsa_public, MakeBuffer("payload"), good_cipher),
            kStatusSuccess);
  Buffer tampered = good_cipher;
  tampered.Data()[100] ^= 0x01;

  struct Case {
    const char* name;
    bool encrypt;
    std::string pem;
    Buffer in;
    NimboStatus status;
  };
  const std::string bad_body =
      "-----BEGIN PUBLIC KEY-----\nTm90IGEga2V5IGF0IGFsbA==\n-----END PUBLIC KEY-----\n";
  const Case cases[] = {
      {"EC public key", true, ToPem(ec_.get(), PemForm::kPublic), MakeBuffer("x"),
       kStatusProvidedPublicKeyWasInvalid},
      {"EC private key", false, ToPem(ec_.get(), PemForm::kPkcs8), good_cipher,
       kStatusProvidedPrivateKeyWasInvalid},
      {"traditional EC private key", false, ToPem(ec_.get(), PemForm::kTraditional), good_cipher,
       kStatusProvidedPrivateKeyWasInvalid},
      {"certificate for encryption", true, CertificatePem(rsa_.get()), MakeBuffer("x"),
       kStatusProvidedPublicKeyWasInvalid},
      {"public key for decryption", false, rsa_public, good_cipher,
       kStatusProvidedPrivateKeyWasInvalid},
      {"private key for encryption", true, rsa_private, MakeBuffer("x"),
       kStatusProvidedPublicKeyWasInvalid},
      {"encrypted private key is refused without a prompt", false,
       ToPem(rsa_.get(), PemForm::kEncryptedPkcs8), good_cipher,
       kStatusProvidedPrivateKeyWasInvalid},
      {"body is not a key", true, bad_body, MakeBuffer("x"), kStatusProvidedPublicKeyWasInvalid},
      {"not PEM", true, "hello", MakeBuffer("x"), kStatusUnsupportedOrInvalidPEMFormat},
      {"quotes only", false, "\"\"", good_cipher, kStatusInvalidInput},
      {"empty key text", true, "", MakeBuffer("x"), kStatusUnsupportedOrInvalidPEMFormat},
      {"begin without end", false, "-----BEGIN PRIVATE KEY-----\nAAAA", good_cipher,
       kStatusInvalidParameter},
      {"plaintext too long for the key", true, rsa_public, MakeBuffer(std::string(300, 'p')),
       kStatusFailedToEncrypt},
      {"tampered ciphertext", false, rsa_private, tampered, kStatusDecryptionFailed},
      {"ciphertext for another key", false, ToPem(other_rsa_.get(), PemForm::kPkcs8), good_cipher,
       kStatusDecryptionFailed},
      {"empty ciphertext", false, rsa_private, Buffer(), kStatusDecryptionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines().clear();
    Buffer out = MakeBuffer("previous contents");
    const NimboStatus status = c.encrypt ? PublicKey::RsaOaepEncrypt(c.pem, c.in, out)
                                         : PublicKey::RsaOaepDecrypt(c.pem, c.in, out);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(out.Empty());
    EXPECT_TRUE(
        Logged("trace", std::string("Cleanup status (") + NimboStatusToString(c.status) + ")"));
  }
}

TEST_F(PublicKeyTest, VerifyRsaSignaturePem) {
  const std::string data = "manifest bytes";
  const Bytes signature = Sign(rsa_.get(), data);
  const std::string public_pem = ToPem(rsa_.get(), PemForm::kPublic);
  Bytes bad_signature = signature;
  bad_signature[10] ^= 0x80;

  struct Case {
    const char* name;
    std::string pem;
    std::string data;
    Bytes signature;
    NimboStatus status;
    const char* level;  // of the line below
    const char* line;
  };
  const Case cases[] = {
      {"strict key", public_pem, data, signature, kStatusSuccess, "debug",
       "RSA signature verified"},
      {"breaks turned into blanks", Flattened(public_pem), data, signature, kStatusSuccess, "debug",
       "RSA signature verified"},
      {"signature over other data", public_pem, "other bytes", signature,
       kStatusSignatureCouldNotBeVerified, "debug", "Failed to verify RSA signature"},
      {"altered signature", public_pem, data, bad_signature, kStatusSignatureCouldNotBeVerified,
       "debug", "Failed to verify RSA signature"},
      {"empty signature",
       public_pem,
       data,
       {},
       kStatusSignatureCouldNotBeVerified,
       "debug",
       "Failed to verify RSA signature"},
      {"another key's signature", public_pem, data, Sign(other_rsa_.get(), data),
       kStatusSignatureCouldNotBeVerified, "debug", "Failed to verify RSA signature"},
      {"PSS signature", public_pem, data,
       Sign(rsa_.get(), data, EVP_sha256(), RSA_PKCS1_PSS_PADDING),
       kStatusSignatureCouldNotBeVerified, "debug", "Failed to verify RSA signature"},
      {"SHA-1 signature", public_pem, data, Sign(rsa_.get(), data, EVP_sha1()),
       kStatusSignatureCouldNotBeVerified, "debug", "Failed to verify RSA signature"},
      {"certificate in place of the key", CertificatePem(rsa_.get()), data, signature,
       kStatusProvidedPublicKeyWasInvalid, "error", "Failed to convert PEM to RSA format"},
      {"EC key", ToPem(ec_.get(), PemForm::kPublic), data, Sign(ec_.get(), data),
       kStatusProvidedPublicKeyWasInvalid, "error", "Failed to convert PEM to RSA format"},
      {"not PEM", "not a key", data, signature, kStatusProvidedPublicKeyWasInvalid, "error",
       "Failed to canonicalize PEM key"},
      {"empty key text", "", data, signature, kStatusProvidedPublicKeyWasInvalid, "error",
       "Failed to canonicalize PEM key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines().clear();
    EXPECT_EQ(PublicKey::VerifyRsaSignaturePem(c.pem, MakeBuffer(c.data), MakeBuffer(c.signature)),
              c.status);
    EXPECT_TRUE(Logged(c.level, c.line));
  }
  // A canonicalisation failure is traced with its own status first.
  EXPECT_TRUE(Logged("trace", "Set status (Unsupported or invalid PEM format)"));
  EXPECT_TRUE(Logged("trace", "Cleanup status (Provided public key was invalid)"));
}

TEST_F(PublicKeyTest, VerifySignatureDer) {
  const Bytes data = ToBytes("signed policy data");
  const Bytes rsa_der = ToDer(rsa_.get());
  const Bytes ec_der = ToDer(ec_.get());
  const Bytes rsa_signature = Sign(rsa_.get(), "signed policy data");
  const Bytes ec_signature = Sign(ec_.get(), "signed policy data");
  const Bytes garbage = ToBytes("definitely not DER");

  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    Bytes signature;
    NimboStatus status;
  };
  const Case cases[] = {
      {"RSA", rsa_der, data, rsa_signature, kStatusSuccess},
      {"ECDSA", ec_der, data, ec_signature, kStatusSuccess},
      {"RSA, other data", rsa_der, ToBytes("signed policy datA"), rsa_signature,
       kStatusSignatureCouldNotBeVerified},
      {"ECDSA, other data", ec_der, ToBytes("x"), ec_signature, kStatusSignatureCouldNotBeVerified},
      {"signature of another key kind", rsa_der, data, ec_signature,
       kStatusSignatureCouldNotBeVerified},
      {"another RSA key", ToDer(other_rsa_.get()), data, rsa_signature,
       kStatusSignatureCouldNotBeVerified},
      {"empty key first", {}, {}, {}, kStatusProvidedPublicKeyWasInvalid},
      {"empty data before the key is read", garbage, {}, rsa_signature, kStatusInvalidParameter},
      {"empty signature", rsa_der, data, {}, kStatusInvalidParameter},
      {"unreadable key", garbage, data, rsa_signature, kStatusProvidedPublicKeyWasInvalid},
      {"truncated key", Bytes(rsa_der.begin(), rsa_der.end() - 1), data, rsa_signature,
       kStatusProvidedPublicKeyWasInvalid},
      {"key kind without SHA-256 signatures", ToDer(ed25519_.get()), data, rsa_signature,
       kStatusOpenSSLLibraryCallFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PublicKey::VerifySignatureDer(c.key, c.data, c.signature), c.status);
  }
}

TEST_F(PublicKeyTest, ValidatePublicKeyDer) {
  unsigned char* private_der = nullptr;
  const int private_length = i2d_PrivateKey(rsa_.get(), &private_der);
  ASSERT_GT(private_length, 0);
  const Bytes private_bytes(private_der, private_der + private_length);
  OPENSSL_free(private_der);
  const Bytes rsa_der = ToDer(rsa_.get());

  struct Case {
    const char* name;
    Bytes key;
    NimboStatus status;
  };
  const Case cases[] = {
      {"RSA", rsa_der, kStatusSuccess},
      {"EC", ToDer(ec_.get()), kStatusSuccess},
      {"Ed25519", ToDer(ed25519_.get()), kStatusSuccess},
      {"empty", {}, kStatusProvidedPublicKeyWasInvalid},
      {"text", ToBytes("-----BEGIN PUBLIC KEY-----"), kStatusProvidedPublicKeyWasInvalid},
      {"private key DER", private_bytes, kStatusProvidedPublicKeyWasInvalid},
      {"truncated", Bytes(rsa_der.begin(), rsa_der.begin() + 40),
       kStatusProvidedPublicKeyWasInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PublicKey::ValidatePublicKeyDer(c.key), c.status);
  }
}

TEST_F(PublicKeyTest, ChecksRunOnManyThreadsAtOnce) {
  const std::string pem = Flattened(ToPem(rsa_.get(), PemForm::kPublic));
  const Bytes der = ToDer(ec_.get());
  const std::string data = "shared data";
  const Bytes rsa_signature = Sign(rsa_.get(), data);
  const Bytes ec_signature = Sign(ec_.get(), data);
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (PublicKey::VerifyRsaSignaturePem(pem, MakeBuffer(data), MakeBuffer(rsa_signature)) !=
                kStatusSuccess ||
            PublicKey::VerifySignatureDer(der, ToBytes(data), ec_signature) != kStatusSuccess ||
            PublicKey::VerifySignatureDer(der, ToBytes("x"), ec_signature) !=
                kStatusSignatureCouldNotBeVerified) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
