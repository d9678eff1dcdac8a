// Cloud features and document enrichment fields: two advanced keys of the
// Windows policy that the policy parse reads into process-wide settings.
//
// CloudFeatures::ParseAllowCloudFeatures turns
// "advanced.allow_cloud_features", a comma-separated list of the tokens
// below, into the five cloud-feature permissions: an empty list allows all
// five, "none" alone allows none, and a bad list allows none and is
// answered as a load_config failure. The behaviour-protection reader parses
// the same text again into flags of its own.
//
// CloudFeatures::ReadDocumentEnrichmentFields turns
// "advanced.document_enrichment.fields", comma-separated "Custom.<path>=value"
// pairs, into the custom-fields document that every outgoing document
// carries (Orx::SetCustomFields); a policy without the key clears it.
//
// Both run on the policy-parsing thread under the parsed state's exclusive
// lock. The permissions are atomics, read lock-free by the cloud services.
#pragma once

#include <string>
#include <string_view>

#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"

namespace CloudFeatures {

// The tokens of "advanced.allow_cloud_features", compared exactly (case and
// blanks count).
inline constexpr std::string_view kArtifactsUpdate = "artifacts-update";
inline constexpr std::string_view kMalwareLookup = "malware-lookup";
inline constexpr std::string_view kReputationLookup = "reputation-lookup";
inline constexpr std::string_view kSampleCollection = "sample-collection";
inline constexpr std::string_view kStagedArtifactsRollout = "staged-artifacts-rollout";
inline constexpr std::string_view kNone = "none";

// The keys, under "inputs[0].policy.windows.".
inline constexpr std::string_view kAllowCloudFeaturesKey = "advanced.allow_cloud_features";
inline constexpr std::string_view kEnrichmentFieldsKey = "advanced.document_enrichment.fields";

// The prefix every enrichment key must carry.
inline constexpr std::string_view kCustomPrefix = "Custom.";

using CloudFeatureFlags = PolicyConfig::CloudFeatureFlags;

// 0 or kStatusInvalidConfiguration; the flags are written only as the parse decides.
NimboStatus ParseAllowCloudFeatures(Quorvel::QuorvelMap& response, const std::string& text,
                                    CloudFeatureFlags& out);
NimboStatus ReadDocumentEnrichmentFields(const Quorvel::QuorvelMap& policy,
                                         Quorvel::QuorvelMap& response);

}  // namespace CloudFeatures
