// Global, diagnostic and action configuration: the three sub-documents that
// the policy manager merges into its working copy of the policy before the
// sections read it (GlobalConfig::LoadGlobalConfiguration,
// ApplyDynamicGlobalConfiguration, LoadDiagnosticConfiguration and
// LoadActionConfiguration):
//  - "global": the YAML of the global artifact "global-configuration-v1",
//    read by the sections under "global.windows"; the entries of its
//    "global.windows.dynamic" array may set or delete any key of the working
//    document for the endpoints their filter selects;
//  - "diagnostic": the YAML of the global artifact
//    "diagnostic-configuration-v1", merged only while diagnostics stay
//    enabled (not switched off, not pinned to a snapshot, not rehosted
//    without a public key, and global artifacts checked recently);
//  - "actions": the JSON file "actions.json" of the state directory, which
//    the host-isolation action writes.
// Each key is removed first and set again only when its source was read, so
// a failure leaves the sections reading their defaults; nothing here fails
// the parse, and nothing of these merges is stored.
//
// Log lines that show a dynamic entry redact credentials: the values under
// secret-looking keys and the value of an entry whose field names one.
//
// Thread-safety: runs on the applying thread under the apply lock, with the
// parsed state's lock held exclusively (it writes the diagnostics flag). The
// QA probe is an atomic pointer set at start-up or by tests.
#pragma once

#include <string>
#include <string_view>

#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"
#include "winemu/base/wstring.h"

namespace GlobalConfig {

inline constexpr std::string_view kGlobalKey = "global";
inline constexpr std::string_view kDiagnosticKey = "diagnostic";
inline constexpr std::string_view kActionsKey = "actions";

inline constexpr const char* kGlobalConfigurationArtifact = "global-configuration-v1";
inline constexpr const char* kDiagnosticConfigurationArtifact = "diagnostic-configuration-v1";
inline constexpr char16_t kActionConfigurationFile[] = u"actions.json";
// The largest action configuration read (1 GiB).
inline constexpr uint64_t kMaxActionConfigurationBytes = 1073741824;

// The name of the temporary filter list of a dynamic entry.
inline constexpr const char* kDynamicFilterName = "Dynamic Global Config Filter";
// The condition added to each one-element inner "entries" list of a dynamic
// entry's filter: it selects endpoint agents only.
inline constexpr std::string_view kEndpointCondition =
    R"({"field":"agent.type","operator":"included","type":"exact_cased","value":"endpoint"})";

// Whether the QA test hooks are activated (the QA section publishes it).
// While a probe is installed and answers true, the rehosting check of the
// diagnostic configuration is skipped. No probe: not activated.
using QaActivatedProbe = bool (*)();
QaActivatedProbe SetQaActivatedProbe(QaActivatedProbe probe);
bool IsQaActivated();

// The path of "actions.json" in the state directory.
WString ActionConfigurationPath();

// The JSON of a dynamic entry for a log line, credentials redacted.
std::string DescribeDynamicEntry(const Quorvel::QuorvelMap& entry);

using PolicyState = PolicyConfig::PolicyState;

NimboStatus LoadGlobalConfiguration(Quorvel::QuorvelMap& policy);
NimboStatus ApplyDynamicGlobalConfiguration(Quorvel::QuorvelMap& policy);
NimboStatus LoadDiagnosticConfiguration(PolicyState& state, Quorvel::QuorvelMap& policy,
                                        Quorvel::QuorvelMap& response);
NimboStatus LoadActionConfiguration(Quorvel::QuorvelMap& policy);

}  // namespace GlobalConfig
