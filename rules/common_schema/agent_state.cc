/*
 * Serves the agent's facts to document builders, partly from one SharedState and partly by
 * forwarding to the stores of the policy layer. Host facts pass through SetHostFacts, which
 * derives the lower-case names and publishes an immutable record; the getters read that record, or
 * a fallback made once from the computer name. Since values are replaced one by one, facts that
 * must agree have to come from a single record or a single call. The Cache functions at the end
 * check a snapshot date, turn it into seconds and store it in an order their reader depends on.
 */
#include "rules/common_schema/agent_state.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "platform/system/platform_network.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/document_builders.h"
#include "policy/lists/artifact_lists.h"
#include "policy/policy_config.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/settings/process_identity.h"

namespace Agent {
namespace {

// Lives outside SharedState, so TEST_Reset leaves it counting and a test cannot expect numbering
// to restart at 1.
std::atomic<uint32_t> g_sequence{0};

// The facts before the metadata feature's first refresh: the computer's own
// host name (also as its fully qualified name), everything else empty.
const std::shared_ptr<const HostFacts>& InitialFacts() {
  // Computed once, under the language's guard for function statics, and never freed, so a thread
  // still running at process exit can read it.
  static const std::shared_ptr<const HostFacts>* initial = [] {
    HostFacts facts;
    if (PlatformNetwork::GetComputerName(winemu::ComputerNameDnsHostname, facts.hostName) !=
        kStatusSuccess) {
      // With the name emptied on failure, fqdn and both lower-case forms derived below are empty
      // too.
      facts.hostName.clear();
    }
    facts.fqdn = facts.hostName;
    facts.hostNameLower = facts.hostName;
    StringLib::ToLowerInPlace(facts.hostNameLower);
    facts.fqdnLower = facts.hostNameLower;
    return new std::shared_ptr<const HostFacts>(std::make_shared<const HostFacts>(facts));
  }();
  return *initial;
}

// The nested map is not put back after the write, so this relies on agent referring to the map
// inside document. The text is moved from only once that map was obtained.
NimboStatus SetAgentText(Quorvel::QuorvelMap& document, const char* key, std::string&& text) {
  Quorvel::QuorvelMap agent;
  NimboStatus status = document.GetOrAddMap("agent", agent);
  if (status == kStatusSuccess) status = agent.SetStringMoved(key, std::move(text));
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// Negative kinds must go before the cast: -1 would otherwise become key 4294967295.
std::map<uint32_t, std::string> Unsigned(const std::map<int, std::string>& table) {
  std::map<uint32_t, std::string> out;
  for (const auto& [kind, text] : table) {
    if (kind >= 0) out.emplace(static_cast<uint32_t>(kind), text);
  }
  return out;
}

}  // namespace

// The heap object is deliberately kept for the life of the process, so no destructor at exit can
// pull the locks from under a running thread.
SharedState& State() {
  static SharedState* state = new SharedState();
  return *state;
}

NimboStatus AddAgentVersion(Quorvel::QuorvelMap& document) {
  return SetAgentText(document, "version", std::string(Environment::GetVersion()));
}

NimboStatus AddAgentId(Quorvel::QuorvelMap& document) {
  return SetAgentText(document, "id", GetAgentId());
}

// The sum is taken in 32 bits before widening, so the call that finds the counter at 4294967295
// returns 0. Relaxed order is enough because the atomic add alone keeps concurrent callers apart
// and the number publishes no other data.
uint64_t NextDocumentSequence() {
  return static_cast<uint64_t>(g_sequence.fetch_add(1, std::memory_order_relaxed) + 1u);
}

std::string GetMaristoAgentId() { return ProcessIdentity::GetAgentId(); }
std::string GetAgentId() { return ProcessIdentity::GetAgentId(); }
std::string GetHostId() { return ProcessIdentity::GetHostId(); }
bool IsFqdnEnabled() { return Features::fqdnEnabled.load(); }
bool IsExtendedHostInformationEnabled() { return ProcessIdentity::GetExtendedHostInformation(); }

void SetHostFacts(HostFacts facts) {
  facts.hostNameLower = facts.hostName;
  StringLib::ToLowerInPlace(facts.hostNameLower);
  facts.fqdnLower = facts.fqdn;
  StringLib::ToLowerInPlace(facts.fqdnLower);
  // Copied before the move below, which leaves facts.osFull unspecified.
  const std::string os_full = facts.osFull;
  auto record = std::make_shared<const HostFacts>(std::move(facts));
  State().hostFacts.Set(std::move(record));
  // Comes after the Set, so that code reacting to the note by reading the host facts finds the new
  // record.
  Orx::NoteSkeletonInputPublished();
  ProcessIdentity::SetOsFullName(os_full);
}

// A null record, at start or after TEST_Reset, selects the fallback.
std::shared_ptr<const HostFacts> GetHostFacts() {
  std::shared_ptr<const HostFacts> facts = State().hostFacts.Get();
  return facts ? facts : InitialFacts();
}

// Each of these four getters fetches the record anew, so two calls in a row can straddle a
// refresh. Take GetHostFacts once when several facts must match.
std::string GetHostName() { return GetHostFacts()->hostName; }
std::string GetFqdn() { return GetHostFacts()->fqdn; }
std::vector<std::string> GetIpAddresses() { return GetHostFacts()->ipAddresses; }
std::vector<std::string> GetMacAddresses() { return GetHostFacts()->macAddresses; }

void SetGlobalArtifacts(const std::string& version,
                        const std::map<std::string, std::string>& identifiers) {
  Cache::SetAppliedArtifacts(Artifacts::kManifestGlobal, version, identifiers);
}

void SetUserArtifacts(const std::string& version,
                      const std::map<std::string, std::string>& identifiers) {
  Cache::SetAppliedArtifacts(Artifacts::kManifestUser, version, identifiers);
}

void GetGlobalArtifacts(std::string& version, std::map<std::string, std::string>& identifiers) {
  Cache::GetAppliedArtifacts(Artifacts::kManifestGlobal, version, identifiers);
}

void GetUserArtifacts(std::string& version, std::map<std::string, std::string>& identifiers) {
  Cache::GetAppliedArtifacts(Artifacts::kManifestUser, version, identifiers);
}

void SetArtifactsSnapshotName(const std::string& name) {
  AppliedArtifacts::SetActualGlobalSnapshot(name);
}

void SetArtifactsManifestType(const std::string& type) {
  AppliedArtifacts::SetGlobalManifestType(type);
}

std::string GetArtifactsSnapshotName() { return AppliedArtifacts::GetActualGlobalSnapshot(); }
std::string GetArtifactsManifestType() { return AppliedArtifacts::GetGlobalManifestType(); }

std::string GetArtifactsChannel() { return PolicyConfig::GetInstance().state().GetGlobalChannel(); }

void SetDataStreams(const std::map<int, std::string>& types,
                    const std::map<int, std::string>& datasets,
                    const std::map<int, std::string>& namespaces) {
  // The table is completed locally and published in one call, so the three maps change together.
  PolicyComms::PublishedDataStreams table;
  table.types = Unsigned(types);
  table.datasets = Unsigned(datasets);
  table.namespaces = Unsigned(namespaces);
  PolicyComms::PublishDataStreams(table);
}

void GetDataStream(int kind, std::string& type, std::string& dataset, std::string& name_space) {
  // One shared table serves all three lookups, so the texts cannot come from different
  // publications.
  const std::shared_ptr<const PolicyComms::PublishedDataStreams> table =
      PolicyComms::GetPublishedDataStreamsShared();
  if (!table || kind < 0) return;
  const uint32_t key = static_cast<uint32_t>(kind);
  auto assign = [key](const std::map<uint32_t, std::string>& from, std::string& to) {
    const auto found = from.find(key);
    if (found != from.end()) to = found->second;
  };
  assign(table->types, type);
  assign(table->datasets, dataset);
  assign(table->namespaces, name_space);
}

void SetEnrichmentFields(const Quorvel::QuorvelMap& fields) { Orx::SetCustomFields(fields); }

void SetTamperProtectionActive(bool active) { TamperProtection::SetPending(active); }
bool IsTamperProtectionActive() { return TamperProtection::IsPending(); }

void SetIsolationStatus(const IsolationStatus& status) { State().isolation.Set(status); }

void GetIsolationStatus(bool& requested, bool& isolated, bool& allowed) {
  // A single Get yields all three flags from the same SetIsolationStatus.
  const IsolationStatus status = State().isolation.Get();
  requested = status.requested;
  isolated = status.isolated;
  allowed = status.allowed;
}

void SetIsolationAvailable(bool available) { State().isolationAvailable.Set(available); }
bool IsIsolationAvailable() { return State().isolationAvailable.Get(); }
void SetOrphaned(bool orphaned) { State().orphaned.Set(orphaned); }
bool IsOrphaned() { return State().orphaned.Get(); }

// Resets the state held here plus the tamper-protection flag, which the policy layer keeps.
// Artifacts, data streams and enrichment fields written through the setters above stay in place.
void TEST_Reset() {
  SharedState& state = State();
  state.hostFacts.Set(nullptr);
  Orx::NoteSkeletonInputPublished();
  state.processId.Set(0);
  state.startTick.Set(0);
  state.artifactsSnapshotDate.Set(std::string());
  state.artifactsSnapshotTime.Set(0);
  state.artifactsSnapshotKnown.Set(false);
  state.isolation.Set(IsolationStatus());
  state.isolationAvailable.Set(false);
  state.orphaned.Set(false);
  TamperProtection::SetPending(false);
}

}  // namespace Agent

namespace Cache {
namespace {

// Digits only, else -1.
int ParseDigits(const std::string& text, size_t begin, size_t count) {
  // The caller guarantees that begin + count lies within text. At most four digits are asked for,
  // so value cannot overflow, and -1 never collides with a parsed number.
  int value = 0;
  for (size_t i = begin; i < begin + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

NimboStatus SetArtifactsSnapshot(const std::string& date_text) {
  // Ten characters cover the highest index read, 9: "2024-03-15" gives 2024 from 0 to 3, 3 from 5
  // to 6 and 15 from 8 to 9.
  if (date_text.size() < 10) return TK_FAIL(kStatusInvalidInput);
  const int year = ParseDigits(date_text, 0, 4);
  const int month = ParseDigits(date_text, 5, 2);
  const int day = ParseDigits(date_text, 8, 2);
  if (year < 0 || month < 0 || day < 0) return TK_FAIL(kStatusInvalidInput);
  static constexpr int kLargestDay[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month tests must stand before the table lookup, which they keep inside its twelve entries.
  // "2023-02-29" passes here and mktime turns it into 1 March.
  if (year < 1900 || month < 1 || month > 12 || day > kLargestDay[month - 1]) {
    return TK_FAIL(kStatusInvalidInput);
  }
  // Zeroed fields give midnight. For 2024-03-15 tm_year becomes 124 and tm_mon 2.
  std::tm broken{};
  broken.tm_year = year - 1900;
  broken.tm_mon = month - 1;
  broken.tm_mday = day;
  broken.tm_isdst = 0;
  const int64_t seconds = static_cast<int64_t>(std::mktime(&broken));
  Agent::SharedState& state = Agent::State();
  // The time is stored before the flag because each has its own lock; a reader that sees the flag
  // set then finds a converted time.
  state.artifactsSnapshotTime.Set(seconds);
  state.artifactsSnapshotKnown.Set(true);
  state.artifactsSnapshotDate.Set(date_text);
  return kStatusSuccess;
}

bool GetArtifactsSnapshotTime(int64_t& seconds_since_1970) {
  Agent::SharedState& state = Agent::State();
  // A separate flag is needed since 0 and negative seconds are valid times, for dates around or
  // before 1970. On false the output argument is untouched.
  if (!state.artifactsSnapshotKnown.Get()) return false;
  seconds_since_1970 = state.artifactsSnapshotTime.Get();
  return true;
}

std::string GetArtifactsSnapshotDate() { return Agent::State().artifactsSnapshotDate.Get(); }

}  // namespace Cache
