// The process-wide agent state that every document builder reads: the
// agent's identity, the host facts, the artifact versions and snapshot, the
// data streams of each document kind, the enrichment fields, the isolation,
// orphaned and tamper-protection flags, and the document sequence counter.
//
// Writers: the policy parse and apply (ids, extended-host switch, FQDN
// switch, enrichment fields, data streams, applied policy and artifacts:
// these are kept by the policy layer, which sits below this one, and are
// read here through it), the metadata feature (host facts, process id, start
// tick), host isolation, the management-agent link and the artifact manager.
// Readers: the document skeletons and field helpers of this folder, and every
// feature that reports the agent's state.
//
// Every value is replaced as a whole and read as a copy (or as a shared,
// never-again-written record), each under a lock of its own; no operation
// holds two of these locks at once. The host facts that the metadata feature
// refreshes together are one record under one lock, so a document never
// mixes two refreshes.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "rules/common_schema/locked_value.h"

namespace Agent {

// The host facts the metadata feature gathers. Before its first run only the
// computer's host name is known (as hostName and fqdn); the rest is empty.
struct HostFacts {
  std::string hostName;
  std::string fqdn;                       // the host name when it cannot be resolved
  std::string domain;                     // the joined domain
  std::vector<std::string> ipAddresses;   // "%u.%u.%u.%u" or the IPv6 text
  std::vector<std::string> macAddresses;  // "%02x-%02x-%02x-%02x-%02x-%02x"
  std::string osVersion;
  std::string osFull;      // product name, a blank, version
  std::string osName;      // product name
  std::string osPlatform;  // "windows"
  std::string osKernel;
  // Filled by SetHostFacts (whatever the writer put there): the lower-case
  // forms of hostName and fqdn that every document's host.name uses.
  std::string hostNameLower;
  std::string fqdnLower;
};

// The three host-isolation flags, always read and written together.
struct IsolationStatus {
  bool requested = false;
  bool isolated = false;
  bool allowed = true;
};

// The members kept by this layer. The identity and policy facts written by
// the policy layer are not members: the accessors below read them there.
struct SharedState {
  Mutex::Locked<std::shared_ptr<const HostFacts>> hostFacts;
  Mutex::Locked<int32_t> processId;
  Mutex::Locked<uint64_t> startTick;
  Mutex::LockedString artifactsSnapshotDate;
  Mutex::Locked<int64_t> artifactsSnapshotTime;
  Mutex::Locked<bool> artifactsSnapshotKnown;
  Mutex::Locked<IsolationStatus> isolation;
  Mutex::Locked<bool> isolationAvailable;
  Mutex::Locked<bool> orphaned;
};

// The one record of the process (built on first use, never destroyed).
SharedState& State();

// ---- Document fields -------------------------------------------------------

// document.agent.version = the product version text. kStatusInvalidType (traced) when
// "agent" holds something else than a map.
NimboStatus AddAgentVersion(Quorvel::QuorvelMap& document);
// document.agent.id = the agent id (empty before the first policy). Failure
// as AddAgentVersion.
NimboStatus AddAgentId(Quorvel::QuorvelMap& document);

// The next document sequence number: 1 for the first document of the
// process; wraps after 4294967295. Each value is handed out once.
uint64_t NextDocumentSequence();

// ---- Identity (kept by the policy parse) -------------------------------------

std::string GetMaristoAgentId();
std::string GetAgentId();
std::string GetHostId();
bool IsFqdnEnabled();
bool IsExtendedHostInformationEnabled();

// ---- Host facts (kept here, written by the metadata feature) -----------------

// Replaces the host facts as a whole (and the OS full text the policy layer
// reports in its artifact requests).
void SetHostFacts(HostFacts facts);
// The current facts, shared; never null (the computer's host name alone
// before the first SetHostFacts). The record is never written again.
std::shared_ptr<const HostFacts> GetHostFacts();
std::string GetHostName();
std::string GetFqdn();
std::vector<std::string> GetIpAddresses();
std::vector<std::string> GetMacAddresses();

// ---- Artifacts -----------------------------------------------------------------

// The setters below write the stores the policy layer keeps. The program
// writes them there itself, below this layer: the policy artifacts step with
// Cache::SetAppliedArtifacts and AppliedArtifacts::Publish (identifiers,
// snapshot, manifest type), the output configuration with
// PolicyComms::PublishDataStreams and the policy parse with
// Orx::SetCustomFields. These names are the seams tests set the shared
// state with.
void SetGlobalArtifacts(const std::string& version,
                        const std::map<std::string, std::string>& identifiers);
void SetUserArtifacts(const std::string& version,
                      const std::map<std::string, std::string>& identifiers);
void GetGlobalArtifacts(std::string& version, std::map<std::string, std::string>& identifiers);
void GetUserArtifacts(std::string& version, std::map<std::string, std::string>& identifiers);
void SetArtifactsSnapshotName(const std::string& name);
void SetArtifactsManifestType(const std::string& type);
std::string GetArtifactsSnapshotName();
std::string GetArtifactsManifestType();
// The artifact channel of the applied policy.
std::string GetArtifactsChannel();

// ---- Data streams and enrichment ----------------------------------------------

// Replaces the data-stream table (document kind -> text; negative kinds are
// dropped).
void SetDataStreams(const std::map<int, std::string>& types,
                    const std::map<int, std::string>& datasets,
                    const std::map<int, std::string>& namespaces);
// Assigns the three texts configured for `kind`; each text the table lacks
// for the kind (all three before any table) is left as it was.
void GetDataStream(int kind, std::string& type, std::string& dataset, std::string& name_space);

// Replaces the enrichment fields by a copy of `fields`.
void SetEnrichmentFields(const Quorvel::QuorvelMap& fields);

// ---- Flags ----------------------------------------------------------------------

// Tamper protection is in force: the policy intake sets it for every policy
// it accepts (feature switch on and at least one uninstall token hash), the
// stored-policy apply at start-up and after each accepted policy, and the
// policy apply clears it once the installed uninstall protection allows. The
// flag is the policy layer's (TamperProtection::IsPending), which its
// firewall anti-tamper section reads as well.
void SetTamperProtectionActive(bool active);
bool IsTamperProtectionActive();
void SetIsolationStatus(const IsolationStatus& status);
void GetIsolationStatus(bool& requested, bool& isolated, bool& allowed);
void SetIsolationAvailable(bool available);
bool IsIsolationAvailable();
void SetOrphaned(bool orphaned);
bool IsOrphaned();

// Test seam: every member kept here back to its start value.
void TEST_Reset();

}  // namespace Agent

namespace Cache {

// Records the snapshot date of the installed global artifacts: "YYYY?MM?DD"
// in its first ten characters (the two separators are not examined, further
// characters are kept in the stored text). The date is read as local
// standard time at midnight; a 29 February of a common year or a day 0
// normalises as the C library's mktime does. kStatusInvalidInput (traced, nothing stored) for
// a text shorter than ten characters, a non-digit in a number, a year before
// 1900, a month outside 1..12 or a day above the month's largest (February
// always 29).
NimboStatus SetArtifactsSnapshot(const std::string& date_text);

// The recorded snapshot: false until a date has been accepted.
bool GetArtifactsSnapshotTime(int64_t& seconds_since_1970);
std::string GetArtifactsSnapshotDate();

}  // namespace Cache
