/*
 * Checks artifact contents held in memory and decides whether the installed global artifacts can
 * stay. ValidateArtifacts runs the registered policy validators first and then the exception and
 * trust lists, stopping at the first failure. ShouldPreserveInstalledArtifacts instead processes
 * the stable manifest from disk and records its snapshot details on the way.
 */
#include "artifacts/validation.h"

#include "artifacts/artifact_manifest.h"
#include "core/logging/logging.h"
#include "policy/policy_config.h"
#include "rules/common_schema/agent_state.h"
#include "tyq/filters/filter_list.h"

namespace Artifacts {

// Loads the list into a scratch object that is dropped on return, so lists in use are not
// affected. A missing list passes only if it is optional; one that is present but broken fails
// either way.
NimboStatus ValidateFilterListArtifact(const ArtifactContents& contents,
                                       const std::string& identifier, bool optional) {
  NimboStatus status = kStatusSuccess;
  const auto found = contents.find(identifier);
  if (found == contents.end()) {
    if (optional) return kStatusSuccess;
    status = kStatusInvalidOrUnpermittedStateEncountered;
  } else {
    Quorvel::QuorvelMap document;
    status = document.FromJsonBuffer(found->second, 0);
    if (status == kStatusSuccess) {
      FilterLib::FilterList scratch;
      // Must come before Load so that the load runs under this setting.
      scratch.RefuseUncompilableFilters();
      status = scratch.Load(document, identifier);
    }
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to validate filter list: %d", static_cast<int>(status));
  }
  return status;
}

NimboStatus ValidateArtifacts(const ArtifactContents& contents, uint32_t kind) {
  // Rejects other kinds early, since everything below treats a kind that isn't global as user.
  if (kind != kArtifactGlobal && kind != kArtifactUser) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  const bool global = kind == kArtifactGlobal;
  const char* family = global ? "Global" : "User";
  std::string reason;
  NimboStatus status = PolicyConfig::GetInstance().RunArtifactValidators(kind, contents, reason);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "%s artifact validation failed: %s", family, reason.c_str());
    return status;
  }
  // The exception list is required, while the trust list further down may be missing.
  status = ValidateFilterListArtifact(
      contents, global ? "global-exceptionlist-windows" : "endpoint-exceptionlist-windows-v1",
      false);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "%s artifact validation failed: invalid exception list", family);
    return status;
  }
  status = ValidateFilterListArtifact(
      contents, global ? "global-trustlist-windows-v1" : "endpoint-trustlist-windows-v1", true);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "%s artifact validation failed: invalid trust list", family);
    return status;
  }
  return kStatusSuccess;
}

bool ShouldPreserveInstalledArtifacts() {
  ArtifactManifest manifest(kArtifactGlobal, "stable");
  TK_LOG(kLogInfo, "Verify if existing artifacts should be preserved");
  // Artifacts are processed only after the manifest itself was. A failure in either step returns
  // false before any snapshot detail is recorded.
  NimboStatus status = manifest.ProcessFromDisk("", false);
  if (status == kStatusSuccess) status = manifest.ProcessArtifacts();
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return false;
  }
  // What documents say of the installed global artifacts, also in a
  // program that applies no policy (an install or upgrade command).
  const std::string age = manifest.GetAge();
  if (!age.empty()) (void)Cache::SetArtifactsSnapshot(age);
  Agent::SetArtifactsSnapshotName(manifest.GetSnapshot());
  Agent::SetArtifactsManifestType(manifest.GetManifestType());
  // Asked last, so the details above are recorded even for artifacts that are then discarded.
  const bool valid = manifest.IsValid();
  if (valid) {
    TK_LOG(kLogInfo, "Currently installed artifacts will be preserved");
  } else {
    TK_LOG(kLogInfo, "Currently installed artifacts will be discarded");
  }
  return valid;
}

}  // namespace Artifacts
