#include "policy/lists/artifact_lists.h"

#include <algorithm>
#include <set>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/string_lib.h"
#include "platform/hashing/platform_hash.h"
#include "policy/interfaces/policy_host.h"
#include "policy/lists/policy_lists.h"
#include "policy/settings/process_identity.h"
#include "winemu/system/info/system_info.h"

namespace {

// The list artifacts and their loaders.
constexpr char kUserExceptionList[] = "endpoint-exceptionlist-windows-v1";
constexpr char kUserEventFilterList[] = "endpoint-eventfilterlist-windows-v1";
constexpr char kUserTrustList[] = "endpoint-trustlist-windows-v1";
constexpr char kGlobalExceptionList[] = "global-exceptionlist-windows";
constexpr char kGlobalTrustList[] = "global-trustlist-windows-v1";
constexpr char kGlobalEventFilterList[] = "global-eventfilterlist-windows-v1";

constexpr char kLatestSnapshot[] = "latest";

struct AppliedRecord {
  std::string version;
  Cache::ArtifactDigests digests;
};

struct AppliedState {
  Mutex::SrwLock userLock;
  AppliedRecord user;
  Mutex::SrwLock globalLock;
  AppliedRecord global;
  Mutex::SrwLock snapshotLock;
  std::string actualGlobalSnapshot;
  Mutex::SrwLock manifestTypeLock;
  std::string globalManifestType;
};

AppliedState& State() {
  static auto* state = new AppliedState();
  return *state;
}

// The record and lock of a kind, or null for another kind.
AppliedRecord* RecordOf(uint32_t kind, Mutex::SrwLock*& lock) {
  AppliedState& state = State();
  if (kind == Artifacts::kManifestGlobal) {
    lock = &state.globalLock;
    return &state.global;
  }
  if (kind == Artifacts::kManifestUser) {
    lock = &state.userLock;
    return &state.user;
  }
  return nullptr;
}

// Lower-case hexadecimal digest of the bytes; 0 or the hash provider's
// failure.
NimboStatus HexDigest(HashKind kind, const void* data, size_t length, std::string& hex) {
  std::shared_ptr<HashContext> context = PlatformHash::Create(kind);
  if (!context) {
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The digest API takes 32-bit lengths: feed large inputs in chunks.
  constexpr size_t kChunk = 1u << 30;
  do {
    const size_t chunk = std::min(length, kChunk);
    NimboStatus status = PlatformHash::Update(*context, bytes, static_cast<uint32_t>(chunk));
    if (status != kStatusSuccess) {
      return status;
    }
    bytes += chunk;
    length -= chunk;
  } while (length > 0);
  return PlatformHash::FinishAsHex(*context, hex);
}

// The identifiers whose digest equals the applied record's.
std::set<std::string> UnchangedSet(const Cache::ArtifactDigests& applied,
                                   const Cache::ArtifactDigests& current) {
  std::set<std::string> unchanged;
  for (const auto& [identifier, digest] : current) {
    auto found = applied.find(identifier);
    if (found != applied.end() && found->second == digest) {
      unchanged.insert(identifier);
    }
  }
  return unchanged;
}

}  // namespace

namespace Cache {

void GetAppliedArtifacts(uint32_t kind, std::string& version, ArtifactDigests& digests) {
  Mutex::SrwLock* lock = nullptr;
  AppliedRecord* record = RecordOf(kind, lock);
  if (record == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    version.clear();
    digests.clear();
    return;
  }
  Mutex::SrwLockGuard guard(*lock, Mutex::SrwMode::kShared);
  version = record->version;
  digests = record->digests;
}

void SetAppliedArtifacts(uint32_t kind, const std::string& version,
                         const ArtifactDigests& digests) {
  Mutex::SrwLock* lock = nullptr;
  AppliedRecord* record = RecordOf(kind, lock);
  if (record == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return;
  }
  Mutex::SrwLockGuard guard(*lock, Mutex::SrwMode::kExclusive);
  record->version = version;
  record->digests = digests;
}

ArtifactsRefresh GetLastArtifactsRefresh() {
  ArtifactsRefresh refresh;
  refresh.refreshed = Policy::Host()->LastArtifactsRefresh(refresh.time);
  if (!refresh.refreshed) refresh.time.clear();
  return refresh;
}

}  // namespace Cache

namespace AppliedArtifacts {

std::string GetActualGlobalSnapshot() {
  AppliedState& state = State();
  Mutex::SrwLockGuard guard(state.snapshotLock, Mutex::SrwMode::kShared);
  return state.actualGlobalSnapshot;
}

std::string GetGlobalManifestType() {
  AppliedState& state = State();
  Mutex::SrwLockGuard guard(state.manifestTypeLock, Mutex::SrwMode::kShared);
  return state.globalManifestType;
}

void SetActualGlobalSnapshot(const std::string& actual_global_snapshot) {
  AppliedState& state = State();
  Mutex::SrwLockGuard guard(state.snapshotLock, Mutex::SrwMode::kExclusive);
  state.actualGlobalSnapshot = actual_global_snapshot;
}

void SetGlobalManifestType(const std::string& global_manifest_type) {
  AppliedState& state = State();
  Mutex::SrwLockGuard guard(state.manifestTypeLock, Mutex::SrwMode::kExclusive);
  state.globalManifestType = global_manifest_type;
}

void Publish(const std::string& actual_global_snapshot, const std::string& global_manifest_type) {
  SetActualGlobalSnapshot(actual_global_snapshot);
  SetGlobalManifestType(global_manifest_type);
}

void TEST_Reset() {
  Cache::SetAppliedArtifacts(Artifacts::kManifestGlobal, "", {});
  Cache::SetAppliedArtifacts(Artifacts::kManifestUser, "", {});
  Publish("", "");
}

}  // namespace AppliedArtifacts

namespace ArtifactUserAgent {

std::string NormalizeArchitecture(const std::string& reported) {
  if (reported == "x86_64") {
    return "amd64";
  }
  if (reported == "aarch64") {
    return "arm64";
  }
  return reported;
}

std::string Build(const Inputs& inputs) {
  std::string joined;
  for (const auto& url : inputs.baseUrls) {
    joined += url;
  }
  if (joined.empty() || inputs.agentId.empty()) {
    return std::string();
  }
  std::string first;
  if (HexDigest(HashKind::Sha1, joined.data(), joined.size(), first) != kStatusSuccess ||
      first.empty()) {
    return std::string();
  }
  const std::string chained = first + inputs.agentId;
  std::string second;
  if (HexDigest(HashKind::Sha1, chained.data(), chained.size(), second) != kStatusSuccess) {
    return std::string();
  }
  const std::string license =
      inputs.cloud ? StringLib::FormatString("cloud[%s]", inputs.license.c_str()) : inputs.license;
  const std::string os = inputs.osFullName.empty() ? "unavailable" : inputs.osFullName;
  const std::string architecture = NormalizeArchitecture(inputs.reportedArchitecture);
  std::string text = StringLib::FormatString(
      "TarnvikEndpoint %s %s/%s %s (%s; %s; %s)", inputs.productVersion.c_str(), first.c_str(),
      second.c_str(), license.c_str(), "windows", architecture.c_str(), os.c_str());
  // The text goes into an HTTP header and the licence comes from the policy:
  // control characters (a line break would start a header of its own) are
  // dropped.
  std::erase_if(text, [](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return byte < 0x20 || byte == 0x7F;
  });
  return text;
}

std::string HostArchitecture() {
  winemu::SYSTEM_INFO info;
  winemu::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case winemu::PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case winemu::PROCESSOR_ARCHITECTURE_ARM64:
      return "aarch64";
    case winemu::PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      return "unknown";
  }
}

}  // namespace ArtifactUserAgent

// ---- PolicyConfig: list artifacts --------------------------------------

NimboStatus ArtifactLists::DeserializeArtifact(Quorvel::QuorvelMap& response,
                                               Response::Action action,
                                               const std::string& identifier,
                                               ArtifactMap& artifacts,
                                               std::shared_ptr<Quorvel::QuorvelMap>& out) {
  auto found = artifacts.find(identifier);
  if (found == artifacts.end()) {
    Response::SetActionResult(
        response, action, StringLib::FormatString("Artifact %s is unavailable", identifier.c_str()),
        Response::kActionFailure);
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  if (document->FromJsonBuffer(found->second, 0) != kStatusSuccess) {
    Response::SetActionResult(
        response, action,
        StringLib::FormatString("Failed to deserialize artifact %s", identifier.c_str()),
        Response::kActionFailure);
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  out = std::move(document);
  return kStatusSuccess;
}

namespace {

void AnswerApplyFailure(Quorvel::QuorvelMap& response, Response::Action action,
                        const std::string& identifier, NimboStatus status) {
  TK_TRACE_SET(status);
  Response::SetActionResult(
      response, action, StringLib::FormatString("Failed to apply artifact %s", identifier.c_str()),
      Response::kActionFailure);
}

}  // namespace

void ArtifactLists::ApplyExceptionListArtifact(Quorvel::QuorvelMap& response,
                                               Response::Action action,
                                               const std::string& identifier,
                                               ArtifactMap& artifacts, bool global) {
  std::shared_ptr<Quorvel::QuorvelMap> document;
  if (DeserializeArtifact(response, action, identifier, artifacts, document) != kStatusSuccess ||
      !document) {
    return;
  }
  NimboStatus status = global ? Exceptionlist::LoadExceptionLists(nullptr, document)
                              : Exceptionlist::LoadExceptionLists(document, nullptr);
  if (status != kStatusSuccess) {
    AnswerApplyFailure(response, action, identifier, status);
  }
}

void ArtifactLists::ApplyTrustListArtifact(Quorvel::QuorvelMap& response, Response::Action action,
                                           const std::string& identifier, ArtifactMap& artifacts,
                                           bool global) {
  std::shared_ptr<Quorvel::QuorvelMap> document;
  if (DeserializeArtifact(response, action, identifier, artifacts, document) != kStatusSuccess ||
      !document) {
    // Trust that can no longer be read must not stay in force.
    Trust::ClearTrustLists(global);
    NimboStatus status = Trust::NotifyTrustChanged();
    if (status != kStatusSuccess) {
      TK_TRACE_SET(status);
    }
    return;
  }
  NimboStatus status =
      global ? Trust::LoadTrustLists(nullptr, document) : Trust::LoadTrustLists(document, nullptr);
  if (status != kStatusSuccess) {
    AnswerApplyFailure(response, action, identifier, status);
  }
}

void ArtifactLists::ApplyEventFilterListArtifact(Quorvel::QuorvelMap& response,
                                                 Response::Action action,
                                                 const std::string& identifier,
                                                 ArtifactMap& artifacts) {
  std::shared_ptr<Quorvel::QuorvelMap> document;
  if (DeserializeArtifact(response, action, identifier, artifacts, document) != kStatusSuccess ||
      !document) {
    return;
  }
  int kind = 0;
  if (identifier == kUserEventFilterList) {
    kind = EventFilterList::kUser;
  } else if (identifier == kGlobalEventFilterList) {
    kind = EventFilterList::kGlobal;
  }
  NimboStatus status = EventFilterList::LoadEventFilterList(document, kind);
  if (status != kStatusSuccess) {
    AnswerApplyFailure(response, action, identifier, status);
  }
}

void ArtifactLists::HashArtifacts(const ArtifactMap& artifacts,
                                  std::map<std::string, std::string>& out) {
  for (const auto& [identifier, contents] : artifacts) {
    std::string hex;
    NimboStatus status = HexDigest(HashKind::Sha256, contents.Data(), contents.Size(), hex);
    if (status != kStatusSuccess) {
      // Without a digest the artifact counts as changed at every apply.
      TK_TRACE_SET(status);
      continue;
    }
    out[identifier] = std::move(hex);
  }
}

void ArtifactLists::ApplyArtifactLists(
    Quorvel::QuorvelMap& response, const std::string& user_manifest_version,
    ArtifactMap& user_artifacts, const std::string& global_manifest_version,
    ArtifactMap& global_artifacts, const std::string& actual_global_snapshot,
    const std::string& configured_global_snapshot, const std::string& global_manifest_type) {
  bool trust_handled = false;

  // User lists: only those whose bytes changed since the last apply.
  {
    std::string applied_version;
    Cache::ArtifactDigests applied;
    Cache::GetAppliedArtifacts(Artifacts::kManifestUser, applied_version, applied);
    Cache::ArtifactDigests current;
    HashArtifacts(user_artifacts, current);
    const std::set<std::string> unchanged = UnchangedSet(applied, current);
    const Response::Action action = Response::kDownloadUserArtifacts;
    if (!unchanged.count(kUserExceptionList)) {
      ApplyExceptionListArtifact(response, action, kUserExceptionList, user_artifacts, false);
    }
    if (!unchanged.count(kUserEventFilterList)) {
      ApplyEventFilterListArtifact(response, action, kUserEventFilterList, user_artifacts);
    }
    if (!unchanged.count(kUserTrustList)) {
      ApplyTrustListArtifact(response, action, kUserTrustList, user_artifacts, false);
      trust_handled = true;
    }
    Cache::SetAppliedArtifacts(Artifacts::kManifestUser, user_manifest_version, current);
  }

  // Global lists, in their own order.
  {
    std::string applied_version;
    Cache::ArtifactDigests applied;
    Cache::GetAppliedArtifacts(Artifacts::kManifestGlobal, applied_version, applied);
    Cache::ArtifactDigests current;
    HashArtifacts(global_artifacts, current);
    const std::set<std::string> unchanged = UnchangedSet(applied, current);
    const Response::Action action = Response::kDownloadGlobalArtifacts;
    if (!unchanged.count(kGlobalExceptionList)) {
      ApplyExceptionListArtifact(response, action, kGlobalExceptionList, global_artifacts, true);
    }
    if (!unchanged.count(kGlobalTrustList)) {
      ApplyTrustListArtifact(response, action, kGlobalTrustList, global_artifacts, true);
      trust_handled = true;
    }
    if (!unchanged.count(kGlobalEventFilterList)) {
      ApplyEventFilterListArtifact(response, action, kGlobalEventFilterList, global_artifacts);
    }
    Cache::SetAppliedArtifacts(Artifacts::kManifestGlobal, global_manifest_version, current);
  }

  AppliedArtifacts::Publish(actual_global_snapshot, global_manifest_type);

  if (trust_handled) {
    NimboStatus status = Trust::NotifyTrustChanged();
    if (status != kStatusSuccess) {
      TK_TRACE_SET(status);
    }
  }

  const Response::Action action = Response::kDownloadGlobalArtifacts;
  if (global_artifacts.empty()) {
    Response::SetActionResult(response, action, "No global artifacts available",
                              Response::kActionFailure);
  } else if (configured_global_snapshot != kLatestSnapshot &&
             configured_global_snapshot != actual_global_snapshot) {
    Response::SetActionResult(response, action,
                              "Global artifacts snapshot " + actual_global_snapshot +
                                  " does not match target snapshot: " + configured_global_snapshot,
                              Response::kActionWarning);
  } else if (configured_global_snapshot != kLatestSnapshot) {
    Response::SetActionResult(
        response, action,
        "Global artifacts " + configured_global_snapshot + " are available for use",
        Response::kActionSuccess);
  } else {
    const Cache::ArtifactsRefresh refresh = Cache::GetLastArtifactsRefresh();
    if (refresh.refreshed && !refresh.time.empty()) {
      Response::SetActionResult(response, action,
                                "Global artifacts were refreshed on " + refresh.time,
                                Response::kActionSuccess);
    } else {
      Response::SetActionResult(response, action, "Global artifacts are available for use",
                                Response::kActionSuccess);
    }
  }
}

// ---- PolicyConfig: download identity ------------------------------------

void ArtifactLists::SetArtifactsUserAgent(PolicyState& state,
                                          std::shared_ptr<Artifacts::Manager> manager) {
  ArtifactUserAgent::Inputs inputs;
  {
    Mutex::SrwLockGuard guard(state.lock, Mutex::SrwMode::kShared);
    inputs.baseUrls = state.userManifest.baseUrls;
    inputs.license = state.license;
    inputs.cloud = state.cloud;
  }
  inputs.productVersion = Environment::GetVersion();
  inputs.agentId = ProcessIdentity::GetAgentId();
  inputs.reportedArchitecture = ArtifactUserAgent::HostArchitecture();
  inputs.osFullName = ProcessIdentity::GetOsFullName();
  const std::string user_agent = ArtifactUserAgent::Build(inputs);
  if (!manager) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return;
  }
  manager->SetUserAgent(user_agent);
}
