// Fuzz target of the conversion of the management agent's gRPC payloads:
// the first byte picks the payload, its bit 2 whether a message comes in
// its binary form or as its JSON mapping; the rest is the payload.
//   0  a CheckinExpected, built into the configuration document by the
//      policy builder, whose document is then verified as a new policy;
//   1  the signed data of a policy, signed here with the agent's key into
//      the input unit of a CheckinExpected, built and verified the same way
//      (so that the verification goes on past the signature; "@KEY@" in
//      it stands for the agent's public key, as a policy names its key);
//   2  an ActionRequest, whose parameters go through the action intake
//      (bit 3: the parameters' text itself);
//   3  the signed data of a response action, signed here into an action
//      text that goes through the action intake (bit 3: instead, a
//      google.protobuf.Struct converted into a document).
// Every conversion either succeeds or fails with a status; a document that
// was made can be written out and read back, and building the same
// payload again from a fresh cache gives the same document.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/actions_stream.h"
#include "agent/internal/grpc_lib.h"
#include "agent/internal/link_state.h"
#include "agent/internal/policy_builder.h"
#include "agent/proto/tarnvik-agent-client.pb.h"
#include "document/values/quorvel_map.h"
#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "fuzz/fuzz_support.h"
#include "policy/apply/signed_policy.h"
#include "policy/settings/process_identity.h"
#include "testing/policy_signer.h"
#include "winemu/files/volumes/volumes.h"

namespace {

using tkfuzz::Check;

// The builder compares every policy it builds with the configuration the
// vault holds, whose read costs a key derivation (some 12,000 hash rounds):
// the run's vault holds a "config" entry too short to be sealed, which the
// read refuses before any derivation, so that each policy is compared with
// an empty installed one and an input costs what its own conversion costs.
void StoreUnreadableConfig() {
  const std::shared_ptr<Vault> vault = Vault::Open();
  Check(vault != nullptr);
  WString path;
  Check(vault->KeyFilePath(VaultConfig::kConfigKey, sizeof VaultConfig::kConfigKey - 1, path) ==
        kStatusSuccess);
  std::string file;
  Check(winemu::DosPathToLinux(path, &file));
  std::ofstream(file, std::ios::binary | std::ios::trunc).put('\0');
  std::string text;
  Check(VaultConfig::ReadConfig(text) != kStatusSuccess);
}

const tktest::PolicySigner& Signer() {
  static const tktest::PolicySigner* const signer = [] {
    (void)tkfuzz::ScratchSandbox();
    // The parser's complaints about malformed strings are expected here.
    google::protobuf::SetLogHandler(nullptr);
    StoreUnreadableConfig();
    ProcessIdentity::SetAgentId("agent-1");
    AgentComms::SetAgentIdAttemptsForTesting(1);
    auto* made = new tktest::PolicySigner();
    SignedPolicy::SetVerificationKey(made->PublicKeyDer());
    return made;
  }();
  return *signer;
}

template <typename Message>
bool Parse(const std::string& payload, bool json, Message& message) {
  if (json) return google::protobuf::util::JsonStringToMessage(payload, &message).ok();
  return message.ParseFromString(payload);
}

void CheckWrites(const Quorvel::QuorvelMap& document) {
  std::string json;
  Check(document.ToJson(json) == kStatusSuccess);
  Quorvel::QuorvelMap again;
  Check(again.FromJson(json, 0) == kStatusSuccess);
  std::string second;
  Check(again.ToJson(second) == kStatusSuccess);
  Check(second == json);
}

void BuildAndVerify(const proto::CheckinExpected& expected) {
  std::string first_json;
  for (int round = 0; round < 2; ++round) {
    AgentComms::PolicyBuilderState state;
    Quorvel::QuorvelMap document;
    bool shutdown = false, changed = false, apply = false;
    uint64_t index = 0;
    const NimboStatus built =
        AgentV2PolicyBuilder::Build(state, expected, document, shutdown, index, changed, apply);
    if (built != kStatusSuccess) return;
    std::string json;
    Check(document.ToJson(json) == kStatusSuccess);
    if (round == 0) {
      first_json = json;
      CheckWrites(document);
      std::vector<uint8_t> key = Signer().PublicKeyDer();
      std::vector<std::string> hashes;
      bool tamper = false;
      (void)AgentV2PolicyBuilder::VerifyPolicy(document, key, hashes, tamper);
    } else {
      Check(json == first_json);
    }
  }
}

void Intake(const std::string& params) {
  Quorvel::QuorvelMap document;
  std::string id, command, comment;
  bool signature_failed = false;
  if (AgentComms::VerifyAction(params, document, id, command, comment, signature_failed) ==
      kStatusSuccess) {
    Check(!signature_failed);
    CheckWrites(document);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tktest::PolicySigner& signer = Signer();
  tkfuzz::Input input(data, size);
  const uint8_t mode = input.Byte();
  const bool json = (mode & 4) != 0;
  const std::string payload = input.Rest();
  switch (mode & 3) {
    case 0: {
      proto::CheckinExpected expected;
      if (Parse(payload, json, expected)) BuildAndVerify(expected);
      break;
    }
    case 1: {
      proto::CheckinExpected expected;
      proto::UnitExpected* unit = expected.add_units();
      unit->set_id("endpoint-input");
      unit->set_type(proto::INPUT);
      unit->set_state(proto::HEALTHY);
      unit->set_config_state_idx(1);
      unit->mutable_config()->set_type("endpoint");
      google::protobuf::Struct* source = unit->mutable_config()->mutable_source();
      (*source->mutable_fields())["name"].set_string_value("fuzz");
      std::string signed_data = payload.empty() ? std::string("{}") : payload;
      const std::vector<uint8_t> der = signer.PublicKeyDer();
      const std::string key = tktest::PolicySigner::Base64(std::string(der.begin(), der.end()));
      for (size_t at = signed_data.find("@KEY@"); at != std::string::npos;
           at = signed_data.find("@KEY@", at + key.size())) {
        signed_data.replace(at, 5, key);
      }
      signer.SignInput(*source, signed_data);
      proto::UnitExpected* output = expected.add_units();
      output->set_id("endpoint-output");
      output->set_type(proto::OUTPUT);
      output->set_state(proto::HEALTHY);
      output->set_config_state_idx(1);
      BuildAndVerify(expected);
      break;
    }
    case 2: {
      if (mode & 8) {
        Intake(payload);
        break;
      }
      proto::ActionRequest request;
      if (Parse(payload, json, request)) Intake(request.params());
      break;
    }
    default: {
      if (mode & 8) {
        google::protobuf::Struct source;
        if (!Parse(payload, json, source)) break;
        Quorvel::QuorvelMap document;
        if (GrpcLib::StructToMap(source, document) == kStatusSuccess) CheckWrites(document);
        break;
      }
      const std::string action = R"({"id":"a-1","data":{"command":"isolate","comment":"c"},)"
                                 R"("signed":{"data":")" +
                                 tktest::PolicySigner::Base64(payload) + R"(","signature":")" +
                                 signer.SignBase64(payload) + R"("}})";
      Intake(action);
      break;
    }
  }
  return 0;
}
