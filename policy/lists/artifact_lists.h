// What the policy apply keeps about the list artifacts it applied, and the
// identity it gives the artifact downloads. It declares the functions
// that turn downloaded list artifacts into the trust, exception and event
// filter lists (ArtifactLists::ApplyArtifactLists and its list steps,
// HashArtifacts) and that build the artifact user agent
// (SetArtifactsUserAgent), and:
// - the applied-artifact records (per kind: manifest version and the SHA-256
//   of every artifact), the reference of the change detection and the source
//   of the applied-artifacts fields of the policy-change document;
// - the record of the last refresh of the global artifacts cache;
// - the two published texts of the last apply: the actual global snapshot and
//   the global manifest type;
// - the user-agent text builder.
//
// Thread-safety: every record is kept under its own lock and handed out as a
// copy, so any function may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "policy/apply/policy_response.h"
#include "policy/policy_config.h"

namespace Cache {

// Identifier -> lower-case hexadecimal SHA-256 of the artifact's bytes.
using ArtifactDigests = std::map<std::string, std::string>;

// The applied-artifact record of kind 1 (global) or 2 (user); another kind
// reads as empty and is not stored (traced kStatusUnexpectedFailure).
void GetAppliedArtifacts(uint32_t kind, std::string& version, ArtifactDigests& digests);
void SetAppliedArtifacts(uint32_t kind, const std::string& version, const ArtifactDigests& digests);

// The last refresh of the global artifacts cache: whether one was recorded,
// and its time text (the snapshot date the cache recorded, as the policy
// host reports it).
struct ArtifactsRefresh {
  bool refreshed = false;
  std::string time;
};
ArtifactsRefresh GetLastArtifactsRefresh();

}  // namespace Cache

namespace AppliedArtifacts {

// The actual global snapshot and the global manifest type published by the
// last apply (empty before the first).
std::string GetActualGlobalSnapshot();
std::string GetGlobalManifestType();
void Publish(const std::string& actual_global_snapshot, const std::string& global_manifest_type);
// Replace one of the two texts alone (the artifact manager learns them one
// at a time).
void SetActualGlobalSnapshot(const std::string& actual_global_snapshot);
void SetGlobalManifestType(const std::string& global_manifest_type);

// Test seam: every record and text of this header back to its start value.
void TEST_Reset();

}  // namespace AppliedArtifacts

namespace ArtifactUserAgent {

// The values the user agent is made of.
struct Inputs {
  std::string productVersion;
  std::vector<std::string> baseUrls;  // of the user manifest settings
  std::string agentId;
  std::string license;
  bool cloud = false;
  std::string reportedArchitecture;  // as the host reports it ("x86_64", ...)
  std::string osFullName;            // empty: the host has none
};

// "amd64" for "x86_64", "arm64" for "aarch64", else the text as given.
std::string NormalizeArchitecture(const std::string& reported);

// "TarnvikEndpoint <version> <h1>/<h2> <licence> (windows; <arch>; <os>)"
// with h1 the SHA-1 of the base URLs joined without separator and h2 the
// SHA-1 of h1 followed by the agent id (lower-case hex); the licence is
// written "cloud[<licence>]" for a cloud policy and the OS name "unavailable"
// when empty. Control characters are dropped (the text is an HTTP header).
// The empty text when the join or the agent id is empty or a digest fails.
std::string Build(const Inputs& inputs);

// The architecture of this host as it reports it.
std::string HostArchitecture();

}  // namespace ArtifactUserAgent

namespace ArtifactLists {

using ArtifactMap = PolicyConfig::ArtifactMap;
using PolicyState = PolicyConfig::PolicyState;

void ApplyArtifactLists(Quorvel::QuorvelMap& response, const std::string& user_manifest_version,
                        ArtifactMap& user_artifacts, const std::string& global_manifest_version,
                        ArtifactMap& global_artifacts, const std::string& actual_global_snapshot,
                        const std::string& configured_global_snapshot,
                        const std::string& global_manifest_type);
// 0, kStatusInvalidState or kStatusInvalidInput.
NimboStatus DeserializeArtifact(Quorvel::QuorvelMap& response, Response::Action action,
                                const std::string& identifier, ArtifactMap& artifacts,
                                std::shared_ptr<Quorvel::QuorvelMap>& out);
void ApplyExceptionListArtifact(Quorvel::QuorvelMap& response, Response::Action action,
                                const std::string& identifier, ArtifactMap& artifacts, bool global);
void ApplyTrustListArtifact(Quorvel::QuorvelMap& response, Response::Action action,
                            const std::string& identifier, ArtifactMap& artifacts, bool global);
void ApplyEventFilterListArtifact(Quorvel::QuorvelMap& response, Response::Action action,
                                  const std::string& identifier, ArtifactMap& artifacts);
// identifier -> SHA-256 text.
void HashArtifacts(const ArtifactMap& artifacts, std::map<std::string, std::string>& out);
void SetArtifactsUserAgent(PolicyState& state, std::shared_ptr<Artifacts::Manager> manager);

}  // namespace ArtifactLists
