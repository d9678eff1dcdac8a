// CloudFeatures::ParseAllowCloudFeatures and
// CloudFeatures::ReadDocumentEnrichmentFields (see cloud_features.h).
#include "policy/settings/cloud_features.h"

#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/document_builders.h"
#include "policy/policy_config.h"
#include "policy/policy_getters.h"

namespace {

void StoreAll(PolicyConfig::CloudFeatureFlags& flags, bool value) {
  flags.artifactsUpdate.store(value, std::memory_order_release);
  flags.malwareLookup.store(value, std::memory_order_release);
  flags.reputationLookup.store(value, std::memory_order_release);
  flags.sampleCollection.store(value, std::memory_order_release);
  flags.stagedArtifactsRollout.store(value, std::memory_order_release);
}

// Logs the message of a refused list and answers it as a load_config
// failure.
NimboStatus RefuseList(Quorvel::QuorvelMap& response, const std::string& message) {
  TK_LOG(kLogError, "%s", message.c_str());
  Response::SetActionResult(response, Response::kLoadConfig, message, Response::kActionFailure);
  TK_TRACE_CLEANUP(kStatusInvalidConfiguration);
  return kStatusInvalidConfiguration;
}

}  // namespace

NimboStatus CloudFeatures::ParseAllowCloudFeatures(Quorvel::QuorvelMap& response,
                                                   const std::string& text,
                                                   CloudFeatureFlags& out) {
  StoreAll(out, false);
  if (text.empty()) {
    StoreAll(out, true);
    return kStatusSuccess;
  }

  std::vector<std::string> tokens;
  if (text.find(',') != std::string::npos) {
    // Empty pieces (",," or a trailing ",") are dropped.
    (void)StringLib::Split(text, ',', tokens);
  } else {
    tokens.push_back(text);
  }

  bool artifacts_update = false;
  bool malware_lookup = false;
  bool reputation_lookup = false;
  bool sample_collection = false;
  bool staged_rollout = false;
  bool none = false;
  for (const std::string& token : tokens) {
    if (token == CloudFeatures::kArtifactsUpdate) {
      artifacts_update = true;
    } else if (token == CloudFeatures::kMalwareLookup) {
      malware_lookup = true;
    } else if (token == CloudFeatures::kReputationLookup) {
      reputation_lookup = true;
    } else if (token == CloudFeatures::kSampleCollection) {
      sample_collection = true;
    } else if (token == CloudFeatures::kStagedArtifactsRollout) {
      staged_rollout = true;
    } else if (token == CloudFeatures::kNone) {
      none = true;
    } else {
      return RefuseList(response,
                        "Unrecognized 'allow_cloud_features' feature token: [" + token + "]");
    }
  }
  if (none && tokens.size() >= 2) {
    return RefuseList(response,
                      "Invalid 'allow_cloud_features' list, 'none' cannot be combined with other "
                      "features");
  }

  out.artifactsUpdate.store(artifacts_update, std::memory_order_release);
  out.malwareLookup.store(malware_lookup, std::memory_order_release);
  out.reputationLookup.store(reputation_lookup, std::memory_order_release);
  out.sampleCollection.store(sample_collection, std::memory_order_release);
  out.stagedArtifactsRollout.store(staged_rollout, std::memory_order_release);
  return kStatusSuccess;
}

NimboStatus CloudFeatures::ReadDocumentEnrichmentFields(const Quorvel::QuorvelMap& policy,
                                                        Quorvel::QuorvelMap& response) {
  NimboStatus result = kStatusSuccess;
  std::string text;
  const bool found = PolicyMetadata::GetWindowsString(
                         policy, response, std::string(CloudFeatures::kEnrichmentFieldsKey),
                         text) == kStatusSuccess;
  Quorvel::QuorvelMap fields;
  if (!found) {
    result = kStatusInvalidConfiguration;
  } else {
    // Every piece counts, the empty ones included: an empty text or a
    // trailing "," gives an empty piece, which is not a pair.
    size_t begin = 0;
    while (true) {
      const size_t comma = text.find(',', begin);
      const std::string piece =
          text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
      const size_t equals = piece.find('=');
      if (equals == std::string::npos) {
        TK_LOG(kLogError, "Ignoring invalid key pair %s", piece.c_str());
        result = kStatusInvalidValue;
      } else {
        const std::string key = piece.substr(0, equals);
        const std::string value = piece.substr(equals + 1);
        if (key.size() > 6 && StringLib::HasPrefix(key, CloudFeatures::kCustomPrefix)) {
          const NimboStatus status = fields.SetStringByPath(key, true, value);
          if (status != kStatusSuccess) {
            TK_LOG(kLogError, "Cannot use key pair %s: %s", piece.c_str(),
                   NimboStatusToString(status));
            result = status;
          }
        } else {
          TK_LOG(kLogError, "Ignoring key because it does not start with Custom. %s", key.c_str());
          result = kStatusInvalidValue;
        }
      }
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
  }
  Orx::SetCustomFields(fields);
  if (result != kStatusSuccess) TK_TRACE_CLEANUP(result);
  return result;
}
