// tktest::PolicySigner: the key with which the local management agent signs
// the policies and response actions it hands the endpoint (an EC P-256 key,
// SHA-256 signatures over the signed bytes), and the helpers that put a
// signed section into an agent configuration or an action text. The key is
// made at construction or kept in a PEM file (the run command's agent keeps
// it in the sandbox so that every run signs with the same key).
//
// Thread-safety: immutable after construction; any thread may sign.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace tktest {

class PolicySigner {
 public:
  // A new key.
  PolicySigner();
  // The key kept in `pem_path`, made and written there first when the file
  // does not exist; null when it can be neither read nor written.
  static std::unique_ptr<PolicySigner> LoadOrCreate(const std::string& pem_path);
  ~PolicySigner();
  PolicySigner(const PolicySigner&) = delete;
  PolicySigner& operator=(const PolicySigner&) = delete;

  // The DER SubjectPublicKeyInfo of the key.
  std::vector<uint8_t> PublicKeyDer() const;
  // Standard base64 of the signature over `data`.
  std::string SignBase64(const std::string& data) const;
  static std::string Base64(const std::string& bytes);

  // The signed data of a policy naming this key as its signing key
  // (agent.protection.signing_key), protection off, one endpoint input.
  std::string PolicySignedData() const;
  // The same with tamper protection on: the uninstall token's SHA-256
  // digest (base64) is the one listed, so that an uninstall or a stop goes
  // through only with that token.
  std::string ProtectedPolicySignedData(const std::string& uninstall_token) const;
  // Sets "signed" {"data", "signature"} of an input configuration to the
  // signed data (PolicySignedData() when empty).
  void SignInput(google::protobuf::Struct& input, const std::string& signed_data = "") const;
  // An action text: plaintext "id" and "data" {"command", "comment"}, and
  // a "signed" section over {"action_id", "agents", "data", "type"?}.
  // `parameters` is the JSON object text of data.parameters; the caller
  // makes sure it is one (the peer reads it through StructFromJson).
  std::string SignedAction(const std::string& action_id, const std::string& command,
                           const std::vector<std::string>& agents, const std::string& type = "",
                           const std::string& parameters = "{}") const;

 private:
  explicit PolicySigner(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

// A google.protobuf.Struct from JSON text (empty when it does not parse).
google::protobuf::Struct StructFromJson(const std::string& json);

}  // namespace tktest
