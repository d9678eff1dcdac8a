/*
 * Signs policies and actions with one EC key and builds the JSON around the signatures. The text
 * to sign is assembled first, then SignBase64 signs its raw bytes and Base64 encodes the same
 * bytes for transport, so a verifier must decode "data" before checking it. Policy texts also
 * carry the public key, taken from PublicKeyDer(). The object owns its key from construction to
 * destruction, and the signing methods only read it.
 */
#include "testing/policy_signer.h"

#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace tktest {

PolicySigner::PolicySigner() : key_(EVP_EC_gen("P-256")) {}

PolicySigner::~PolicySigner() { EVP_PKEY_free(key_); }

// A file that opens but holds no readable key gives null and is left untouched, so an existing key
// is never silently replaced. When it cannot be opened, a new key is made and stored unencrypted.
std::unique_ptr<PolicySigner> PolicySigner::LoadOrCreate(const std::string& pem_path) {
  if (FILE* file = std::fopen(pem_path.c_str(), "rb")) {
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key == nullptr) return nullptr;
    return std::unique_ptr<PolicySigner>(new PolicySigner(key));
  }
  auto signer = std::make_unique<PolicySigner>();
  FILE* file = std::fopen(pem_path.c_str(), "wb");
  if (file == nullptr) return nullptr;
  const bool written =
      PEM_write_PrivateKey(file, signer->key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  return written ? std::move(signer) : nullptr;
}

std::vector<uint8_t> PolicySigner::PublicKeyDer() const {
  // The first call only measures. The second writes and moves `at` past the end, which is why a
  // copy of the pointer is passed.
  const int length = i2d_PUBKEY(key_, nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* at = der.data();
  i2d_PUBKEY(key_, &at);
  return der;
}

std::string PolicySigner::Base64(const std::string& bytes) {
  // Each started group of 3 bytes becomes 4 characters, plus one byte for the NUL that
  // EVP_EncodeBlock appends. A 32-byte digest needs 4 * 11 + 1 = 45 bytes, and the resize leaves
  // 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

// Returns an empty string when signing fails. ECDSA normally uses a fresh random number, so
// signing the same data twice gives different texts; verify them, don't compare them.
std::string PolicySigner::SignBase64(const std::string& data) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  std::string signature;
  if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
      EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      // The first call reported an upper bound. A DER-encoded ECDSA signature is often a little
      // shorter, and the unused tail must not be encoded.
      signature.resize(length);
    } else {
      signature.clear();
    }
  }
  EVP_MD_CTX_free(context);
  return Base64(signature);
}

std::string PolicySigner::PolicySignedData() const {
  const std::vector<uint8_t> der = PublicKeyDer();
  const std::string key(der.begin(), der.end());
  // Base64 text has no quotes or backslashes, so it can go into the JSON unescaped.
  return R"({"agent":{"protection":{"enabled":false,"signing_key":")" + Base64(key) +
         R"("}},"inputs":[{"type":"endpoint"}]})";
}

std::string PolicySigner::ProtectedPolicySignedData(const std::string& uninstall_token) const {
  const std::vector<uint8_t> der = PublicKeyDer();
  const std::string key(der.begin(), der.end());
  // The buffer fits the largest digest and is cut to the real length, 32 bytes for SHA-256. The
  // raw digest is encoded, not its hexadecimal form; if hashing fails, the listed hash is empty.
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(uninstall_token.data(), uninstall_token.size(),
                 reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
                 nullptr) != 1) {
    length = 0;
  }
  digest.resize(length);
  return R"({"agent":{"protection":{"enabled":true,"signing_key":")" + Base64(key) +
         R"(","uninstall_token_hash":")" + Base64(digest) +
         R"("},"features":{"tamper_protection":{"enabled":true}}},"inputs":[{"type":"endpoint"}]})";
}

// Replaces just the "signed" field and keeps the rest of `input`. One string is both encoded and
// signed, so the two values match.
void PolicySigner::SignInput(google::protobuf::Struct& input,
                             const std::string& signed_data) const {
  const std::string data = signed_data.empty() ? PolicySignedData() : signed_data;
  google::protobuf::Struct section;
  (*section.mutable_fields())["data"].set_string_value(Base64(data));
  (*section.mutable_fields())["signature"].set_string_value(SignBase64(data));
  *(*input.mutable_fields())["signed"].mutable_struct_value() = section;
}

// The arguments are pasted in without escaping, so each must already be valid inside a JSON
// string, and `parameters` must be a complete object.
std::string PolicySigner::SignedAction(const std::string& action_id, const std::string& command,
                                       const std::vector<std::string>& agents,
                                       const std::string& type,
                                       const std::string& parameters) const {
  std::string agent_list;
  for (const std::string& agent : agents) {
    // Agents a and b give "a","b" between the brackets; an empty list gives [].
    if (!agent_list.empty()) agent_list += ",";
    agent_list += "\"" + agent + "\"";
  }
  // Built once and used in both the plain and the signed part, so the two copies are identical
  // byte for byte.
  const std::string data_object = R"({"command":")" + command +
                                  R"(","comment":"from the peer","parameters":)" + parameters + "}";
  std::string signed_data = R"({"action_id":")" + action_id + R"(","agents":[)" + agent_list +
                            R"(],"data":)" + data_object;
  if (!type.empty()) signed_data += R"(,"type":")" + type + "\"";
  signed_data += "}";
  return R"({"id":")" + action_id + R"(","data":)" + data_object + R"(,"signed":{"data":")" +
         Base64(signed_data) + R"(","signature":")" + SignBase64(signed_data) + R"("}})";
}

google::protobuf::Struct StructFromJson(const std::string& json) {
  google::protobuf::Struct out;
  // A failed parse may have filled some fields already; clearing them makes the result all or
  // nothing.
  if (!google::protobuf::util::JsonStringToMessage(json, &out).ok()) out.Clear();
  return out;
}

}  // namespace tktest
