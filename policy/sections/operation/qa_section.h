// The QA test-hook feature: the reader of the "qa" section lives in
// PolicyConfig::QaSection (config_sections.h, Read in qa_section.cc); this
// unit holds the "qa" plugin's apply callback and the process-wide QA state
// that other features consult.
//
// The hooks stay off unless the policy carries the test credential: the
// SHA-256 digest of "advanced.qa.cred" must equal the credential digest
// setting (a built-in digest unless SetCredentialDigest replaced it). The
// credential text is never logged.
//
// Callers: the policy manager calls ApplyConfiguration on the applying
// thread; consumers read Published() from any thread.
// Thread-safety: every published field is an atomic or sits behind the
// state's locks; the credential setting has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/sections/config_sections.h"

namespace QA {

// The built-in credential digest (lower-case hexadecimal SHA-256).
inline constexpr std::string_view kDefaultCredentialDigest =
    "445217c6e0f3b177f02338ed08d6210fd8657f9d9130b6b78b3fc4e9bf313033";

// Replaces the credential digest setting (64 lower-case hexadecimal
// characters); an empty text restores the built-in digest. kStatusInvalidParameter for any other
// form (the setting is unchanged).
NimboStatus SetCredentialDigest(std::string_view hex_digest);
std::string CredentialDigest();

// The published QA state; its values are the defaults until an apply with
// the credential publishes others, and again after an apply without it.
struct QaState {
  std::atomic<bool> activated{false};
  std::atomic<bool> hangShutdown{false};
  std::atomic<bool> pruneFlushedDocumentLogs{true};
  std::atomic<bool> smallDocumentRolloverSize{false};
  std::atomic<bool> displayPopupsOnServiceDesktop{false};
  std::atomic<bool> simulateDriverNotLoaded{false};
  std::atomic<uint32_t> kernelLiveDumpReturnStatus{0};
  std::atomic<uint32_t> liveDumpRequestCompletionDelayMs{0};
  std::atomic<uint32_t> reapplyPolicyTimeoutSeconds{0};
  std::atomic<bool> stagedArtifactsRolloutAllowManifestConfigOverride{false};
  std::atomic<uint32_t> getFileEntryOpenDelayMs{0};
  // Read by the running-process memory scan: -1 = no override, pid 0 = all.
  std::atomic<int64_t> runningProcessScanDelaySeconds{-1};
  std::atomic<int64_t> runningProcessScanStaggerMs{-1};
  std::atomic<uint64_t> runningProcessScanPid{0};
  // Read by the rollback feature: 20-second instead of 300-second intervals.
  std::atomic<bool> testRollback{false};

  // Guarded by endpoint_lock (the four endpoint texts) and get_file_lock.
  mutable std::shared_mutex endpoint_lock;
  std::string stagedArtifactsRolloutApiUrl;
  std::string stagedArtifactsRolloutApiTlsCertificate;
  std::string telemetryUrl;
  std::string telemetryTlsCertificate;
  mutable std::shared_mutex get_file_lock;
  std::string getFileDelayPathFilter;
  std::string getFileSimulatePermissionDeniedPrefix;
};

QaState& Published();

// Copies taken under the matching lock.
std::string GetStagedArtifactsRolloutApiUrl();
std::string GetStagedArtifactsRolloutApiTlsCertificate();
std::string GetTelemetryUrl();
std::string GetTelemetryTlsCertificate();
std::string GetGetFileDelayPathFilter();
std::string GetGetFileSimulatePermissionDeniedPrefix();

bool IsActivated();

// True for "true", "on", "enabled" or "yes" in any case; nothing trimmed.
bool IsTrue(std::string_view text);

// An unsigned number: leading blanks skipped, at least one digit, text after
// the digits ignored. base 0 takes it from the prefix ("0x" hexadecimal, a
// leading "0" octal, else decimal). Empty for no digits or a value above
// max.
std::optional<uint64_t> ParseUnsigned(std::string_view text, int base, uint64_t max);

// The "qa" apply callback: builds the state from the section's values and
// publishes it when this apply activates the hooks or they were active.
// Returns 0 always.
NimboStatus ApplyConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                               PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// The "qa" plugin. Start registers ApplyConfiguration (0, kStatusNotFound, kStatusAlreadyExists);
// Stop blocks for good when the published hang-shutdown hook is set.
const char* Name();
NimboStatus Start();
void Stop();

}  // namespace QA
