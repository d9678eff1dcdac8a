// UX: the status page, a small static HTML page on disk that tells the
// logged-on user which protections are active and in which mode, the product
// version and the version of the installed protection artifacts. "/launch"
// opens it from the cache directory ("TarnvikKovagardStatus.html"); the page
// reloads itself every 5 seconds, so a window left open follows later
// rewrites.
//
// The page is rendered from a template built into the program. Four
// protection rows are gated by the status that the last apply recorded for
// the row's configure action in the policy response: only "success" shows
// the mode that the row's mode function reads from the section settings;
// anything else reads "Unknown". Two rows show the product version and the
// installed global artifacts version, and one row whether the events
// reach their output (the "configure_output" action). Texts that do not come from the
// template are HTML-escaped before they enter the page.
//
// Callers: the policy manager rewrites the page at the end of every apply,
// whatever its outcome, and once at start-up when the stored policy is not
// applied; both hold the apply lock, which is what keeps the policy response
// of the state stable while the page reads it in place.
//
// Thread-safety: WriteStatusPage serialises writers of the page file with a
// process-wide lock. RenderStatusPage copies the section settings through
// GetSectionSettings, which takes the state's lock shared; REQUIRES: the
// caller does not hold state.lock exclusively. The variable table is built
// once and is read-only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_config.h"

namespace UX {

// The name of the page file in the cache directory.
inline constexpr char16_t kStatusPageFileName[] = u"TarnvikKovagardStatus.html";

// The page's path: the file in the cache directory (which
// InstallLib::GetCacheDirectory makes when it is missing).
WString StatusPagePath();

// Attempts of one page write, and the pause before every attempt but the
// first.
inline constexpr int kWriteAttempts = 10;
inline constexpr uint32_t kWriteRetryPauseMs = 10;

// A protection's mode as the page shows it.
enum ProtectionMode : int {
  kModeDisabled = 0,
  kModeDetect = 1,
  kModePrevent = 2,
};

// "Disabled", "Detect", "Prevent"; any other value "Unknown".
const char* ModeText(int mode);

// Reads a protection's mode from the snapshot of its section. A null
// snapshot or one of another section class gives kModeDisabled.
using ModeFunction = int (*)(std::shared_ptr<const PolicyConfig::ConfigSection> settings);

// "fileScore": prevent when the production settings prevent, else detect
// when they detect, else disabled.
int MalwareMode(std::shared_ptr<const PolicyConfig::ConfigSection> settings);
// "ransomware": disabled unless the section is enabled; then the production
// mode ("prevent", "detect", anything else disabled).
int RansomwareMode(std::shared_ptr<const PolicyConfig::ConfigSection> settings);
// "memoryProtection": disabled unless both memory scanning and shellcode
// detection are on; prevent when both prevent, else detect.
int MemoryThreatMode(std::shared_ptr<const PolicyConfig::ConfigSection> settings);
// "rulesEngine": the production mode of the behaviour rules.
int BehaviorMode(std::shared_ptr<const PolicyConfig::ConfigSection> settings);

// One protection row of the page.
struct StatusPageVariable {
  std::string variable;  // the template's placeholder, "$MALWARE"
  std::string action;    // the configure action that gates the row
  std::string section;   // the configuration section of the settings
  ModeFunction mode = nullptr;
};

// The four protection rows in replacement order: "$MALWARE",
// "$RANSOMWARE", "$MEMORY", "$BEHAVIOR". Built once, on first use.
const std::vector<StatusPageVariable>& StatusPageVariables();

// status := the "status" text of the first "actions" entry whose "name" is
// `action`. The status of the read when "actions" is not a vector (absent
// included) or the matching entry's status is not text (both traced); 0
// with `status` unchanged when no entry matches.
NimboStatus GetActionStatus(const PolicyResponse& response, const std::string& action,
                            std::string& status);

// The same read with the entry's "message" text as well (left unchanged
// when the entry has none).
NimboStatus GetActionOutcome(const PolicyResponse& response, const std::string& action,
                             std::string& status, std::string& message);

// The "Event Output" row: "Writing" when the last apply configured the
// output ("configure_output" succeeded), "Not writing: <its message>" when
// it failed (the output cannot be built, the log is full, or the document
// log or the output cannot write, with the reason), "Unknown" without it.
// The page adds the pipeline's figures after it (Policy::PolicyHost's
// OutputFigures: acknowledged by each output, kept, dropped and why).
std::string OutputText(const PolicyResponse& response);

// The page text for the state's last recorded policy response and current
// section settings. Seam only tests drive: WriteStatusPage renders the same
// page in its two steps, keeping the first for the refresh of the figures.
std::string RenderStatusPage(PolicyConfig::PolicyState& state);

// Renders the page and writes it over "TarnvikKovagardStatus.html" in the
// cache directory (created when missing), readable by Authenticated Users.
// Up to kWriteAttempts attempts, kWriteRetryPauseMs of the installed clock
// apart. 0, or kStatusFileWriteFailed ("File write failed") when every attempt failed; the old
// page may then be left truncated.
NimboStatus WriteStatusPage(PolicyConfig::PolicyState& state);

// Writes the last page again with the output's figures as they are now (the
// ones the status command shows), when they changed since it was written;
// nothing before the first page. The comms feature calls it every few
// seconds while it runs. 0, or kStatusFileWriteFailed as above.
NimboStatus RefreshStatusPageFigures();

}  // namespace UX
