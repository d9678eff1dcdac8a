#include "policy/status/status_page.h"

#include <cstdint>
#include <string_view>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/time/time_lib.h"
#include "document/text/string_lib.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "platform/security/security_descriptor.h"
#include "policy/interfaces/policy_host.h"
#include "policy/lists/artifact_lists.h"
#include "policy/sections/config_sections.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/files/file_api.h"
#include "winemu/security/security.h"
#include "winemu/security/security_store.h"

namespace UX {
namespace {

// The page. Placeholders start with "$"; "$ARTIFACTSDATE" sits in a
// commented-out row and is never filled.
constexpr std::string_view kTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="5">
<title>Tarnvik Kovagard</title>
<script>window.resizeTo(560, 370);</script>
<style>
body {
  font-family: Inter, BlinkMacSystemFont, Helvetica, Arial, sans-serif;
  font-size: 16px;
  color: #1B1B1F;
  margin: 12px;
}
table { width: 530px; border-collapse: collapse; }
td { padding: 4px 8px; line-height: 22px; }
td.value { font-weight: 600; }
tr.grayrow { background: #EEEEEEEE; }
tr.title td {
  font-size: 56px;
  font-weight: bold;
  line-height: 64px;
  padding: 0 8px;
  white-space: nowrap;
}
tr.title svg { vertical-align: middle; margin-right: 12px; }
tr.spacer20 td { height: 20px; padding: 0; }
tr.spacer10 td { height: 10px; padding: 0; }
td.center { text-align: center; }
button { font-family: inherit; font-size: 15px; padding: 4px 28px; }
</style>
</head>
<body>
<table>
<tr class="title"><td colspan="2"><svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"
 viewBox="0 0 64 64" role="img" aria-label="logo">
<path d="M32 3 L57 12 V30 C57 45 46 56 32 61 C18 56 7 45 7 30 V12 Z" fill="$SHIELD"/>
<path d="M32 10 L50 16.5 V30 C50 41 42 49.5 32 53.5 Z" fill="$SHIELDLIGHT"/>
$MARK
</svg>Tarnvik Kovagard</td></tr>
$NOTICE
<tr class="spacer20"><td colspan="2"></td></tr>
<tr><td>Malware Protection</td><td class="value">$MALWARE</td></tr>
<tr class="grayrow"><td>Ransomware Protection</td><td class="value">$RANSOMWARE</td></tr>
<tr><td>Memory Threat Protection</td><td class="value">$MEMORY</td></tr>
<tr class="grayrow"><td>Malicious Behavior Protection</td><td class="value">$BEHAVIOR</td></tr>
<tr><td>Version</td><td class="value">$VERSION</td></tr>
<tr class="grayrow"><td>Protections Artifacts Version</td><td class="value">$ARTIFACTSVERSION</td>
</tr>
<tr><td>Event Output</td><td class="value">$OUTPUT</td></tr>
<tr class="grayrow"><td>Host Isolation</td><td class="value">$ISOLATION</td></tr>
<tr><td>State</td><td class="value">$STATE</td></tr>
<tr class="grayrow"><td>Page Written</td><td class="value">$WRITTEN</td></tr>
<!-- <tr><td>Protections Artifacts Updated</td><td class="value">$ARTIFACTSDATE</td></tr>
-->
<tr class="spacer10"><td colspan="2"></td></tr>
<tr><td colspan="2">Tarnvik Kovagard is managed by your system administrator.</td></tr>
<tr class="spacer10"><td colspan="2"></td></tr>
<tr><td colspan="2" class="center">
<button type="button" onclick="window.close()">Close</button></td></tr>
</table>
</body>
</html>
)html";

// Text for the page: markup characters become entities, so a version text
// from outside (the artifacts manifest) cannot add markup or script.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

void Replace(std::string& page, std::string_view variable, std::string_view text) {
  const NimboStatus status = StringLib::ReplaceAll(page, variable, text);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
}

int ModeFromText(const std::string& text) {
  if (text == "prevent") return kModePrevent;
  if (text == "detect") return kModeDetect;
  return kModeDisabled;
}

// Serialises writers of the page file; made on first use, never destroyed
// (a write may still run while the process exits).
Mutex::CriticalSectionLock& PageLock() {
  static auto* lock = new Mutex::CriticalSectionLock();
  return *lock;
}

// Adds read access for Authenticated Users unless the file's DACL already
// grants it. The page file is rewritten in place at every apply, so adding
// the entry each time would grow the DACL until it no longer fits.
NimboStatus GrantAuthenticatedUsersRead(winemu::HANDLE handle) {
  winemu::PSECURITY_DESCRIPTOR descriptor = nullptr;
  winemu::ACL* dacl = nullptr;
  const winemu::DWORD rc =
      winemu::GetSecurityInfo(handle, winemu::SE_FILE_OBJECT, winemu::DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor);
  bool granted = false;
  if (rc == winemu::ERROR_SUCCESS && dacl != nullptr) {
    uint8_t sid[winemu::SECURITY_MAX_SID_SIZE];
    winemu::DWORD sid_size = sizeof(sid);
    uint32_t mask = 0;
    granted =
        winemu::CreateWellKnownSid(winemu::WinAuthenticatedUserSid, nullptr, sid, &sid_size) &&
        PlatformFile::FindAce(dacl, sid, winemu::ACCESS_ALLOWED_ACE_TYPE, nullptr, &mask) &&
        (mask & winemu::GENERIC_READ) != 0;
  }
  if (descriptor != nullptr) winemu::LocalFree(descriptor);
  if (granted) return kStatusSuccess;
  return PlatformFile::AddAuthenticatedUsersAce(handle, winemu::GENERIC_READ);
}

// One attempt: open (creating), grant read, truncate and write the whole
// page. False after any failing step (traced); the file is closed either way.
bool WritePageOnce(const WString& path, const std::string& page) {
  Vantrell::File file;
  NimboStatus status = PlatformFile::Open(file, true, path, FileAccessKind::ReadWriteSecurity,
                                          false, PlatformFile::DefaultShareMode, false);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    return false;
  }
  status = GrantAuthenticatedUsersRead(file.handle);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    return false;
  }
  status = file.Seek(0, 0, nullptr);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    return false;
  }
  if (!winemu::SetEndOfFile(file.handle)) {
    TK_TRACE_SYSTEM_ERROR(kStatusFileWriteFailed, winemu::GetLastError());
    return false;
  }
  const int64_t written = file.Write(page.data(), page.size());
  if (written != static_cast<int64_t>(page.size())) {
    TK_TRACE_SET(kStatusFileWriteFailed);
    return false;
  }
  file.Close();
  return true;
}

}  // namespace

const char* ModeText(int mode) {
  switch (mode) {
    case kModeDisabled:
      return "Disabled";
    case kModeDetect:
      return "Detect";
    case kModePrevent:
      return "Prevent";
    default:
      return "Unknown";
  }
}

int MalwareMode(std::shared_ptr<const PolicyConfig::ConfigSection> settings) {
  const auto* section = dynamic_cast<const PolicyConfig::FileScoreSection*>(settings.get());
  if (section == nullptr) return kModeDisabled;
  if (section->production.prevention) return kModePrevent;
  return section->production.detection ? kModeDetect : kModeDisabled;
}

int RansomwareMode(std::shared_ptr<const PolicyConfig::ConfigSection> settings) {
  const auto* section = dynamic_cast<const PolicyConfig::RansomwareSection*>(settings.get());
  if (section == nullptr || !section->enabled) return kModeDisabled;
  return ModeFromText(section->production.mode);
}

int MemoryThreatMode(std::shared_ptr<const PolicyConfig::ConfigSection> settings) {
  const auto* section = dynamic_cast<const PolicyConfig::MemoryProtectionSection*>(settings.get());
  if (section == nullptr || !section->memoryScan || !section->shellcode) return kModeDisabled;
  return section->memoryScanPrevent && section->shellcodePrevent ? kModePrevent : kModeDetect;
}

int BehaviorMode(std::shared_ptr<const PolicyConfig::ConfigSection> settings) {
  const auto* section = dynamic_cast<const PolicyConfig::RulesEngineSection*>(settings.get());
  if (section == nullptr) return kModeDisabled;
  return static_cast<int>(section->productionMode);
}

const std::vector<StatusPageVariable>& StatusPageVariables() {
  static const std::vector<StatusPageVariable> variables = {
      {"$MALWARE", "configure_malware", "fileScore", &MalwareMode},
      {"$RANSOMWARE", "configure_ransomware", "ransomware", &RansomwareMode},
      {"$MEMORY", "configure_memory_threat", "memoryProtection", &MemoryThreatMode},
      {"$BEHAVIOR", "configure_malicious_behavior", "rulesEngine", &BehaviorMode},
  };
  return variables;
}

NimboStatus GetActionStatus(const PolicyResponse& response, const std::string& action,
                            std::string& status) {
  std::string message;
  return GetActionOutcome(response, action, status, message);
}

NimboStatus GetActionOutcome(const PolicyResponse& response, const std::string& action,
                             std::string& status, std::string& message) {
  uint64_t count = 0;
  NimboStatus read = response.GetVectorSize("actions", count);
  if (read != kStatusSuccess) {
    TK_TRACE_CLEANUP(read);
    return read;
  }
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    if (response.GetMapAt("actions", i, entry) != kStatusSuccess) continue;
    std::string name;
    if (entry.GetString("name", name) != kStatusSuccess || name != action) continue;
    std::string text;
    read = entry.GetString("status", text);
    if (read != kStatusSuccess) {
      TK_TRACE_CLEANUP(read);
      return read;
    }
    status = std::move(text);
    if (entry.GetString("message", text) == kStatusSuccess) message = std::move(text);
    return kStatusSuccess;
  }
  return kStatusSuccess;
}

// The logo's mark: a check while a protection is on and the policy applied
// whole, an exclamation mark (on an amber shield) while a protection is on
// but the agent is degraded, a bar (on a gray shield, with a line that says
// so) while every protection is off or unknown, so that the page never
// shows a check over no protection or over a degraded agent.
constexpr char kCheckMark[] =
    "<path d=\"M21 31 L29 39 L44 23\" fill=\"none\" stroke=\"#FFFFFF\" stroke-width=\"5\"\n"
    " stroke-linecap=\"round\" stroke-linejoin=\"round\"/>";
constexpr char kDegradedMark[] =
    "<path d=\"M32 18 V36 M32 44 V45\" fill=\"none\" stroke=\"#FFFFFF\" stroke-width=\"5\"\n"
    " stroke-linecap=\"round\"/>";
constexpr char kOffMark[] =
    "<path d=\"M22 31 H42\" fill=\"none\" stroke=\"#FFFFFF\" stroke-width=\"5\"\n"
    " stroke-linecap=\"round\"/>";
constexpr char kOffNotice[] =
    "<tr><td colspan=\"2\">No protection is on: every protection is disabled.</td></tr>";

// A protection's row: its mode while its configuration applied, the mode
// and the warning while it applied with one, and what failed otherwise.
std::string ProtectionText(const std::string& status, const std::string& message,
                           const char* mode) {
  const std::string why = message.empty() ? std::string() : ": " + message;
  if (status == "success") return mode;
  if (status == "warning") return std::string(mode) + " (warning" + why + ")";
  if (status == "failure") return "Not applied (failure" + why + ")";
  if (status == "unsupported") return "Unsupported";
  return "Unknown";
}

// The agent's state as its status command says it: HEALTHY while the
// policy applied whole and the output writes, DEGRADED with why otherwise.
std::string StateText(const PolicyResponse& response) {
  std::string overall;
  if (response.GetString("status", overall) != kStatusSuccess || overall.empty()) {
    return "Unknown (no policy applied)";
  }
  std::string output_status;
  std::string output_message;
  if (GetActionOutcome(response, "configure_output", output_status, output_message) ==
          kStatusSuccess &&
      !output_status.empty() && output_status != "success") {
    return "DEGRADED: the output is not writing";
  }
  if (overall == "success") return "HEALTHY";
  return "DEGRADED: the policy applied with " +
         std::string(overall == "warning" ? "warnings" : "failures");
}

std::string OutputText(const PolicyResponse& response) {
  std::string status;
  std::string message;
  if (GetActionOutcome(response, "configure_output", status, message) != kStatusSuccess ||
      status.empty()) {
    return "Unknown";
  }
  if (status == "success") return "Writing";
  return message.empty() ? std::string("Not writing") : "Not writing: " + message;
}

// Whether the last apply left the host isolated: what it recorded for
// "configure_host_isolation" ("Host is isolated" once the driver cut the
// network off).
std::string IsolationText(const PolicyResponse& response) {
  std::string status;
  std::string message;
  if (GetActionOutcome(response, "configure_host_isolation", status, message) != kStatusSuccess ||
      status != "success") {
    return "Unknown";
  }
  return message == "Host is isolated" ? "Isolated" : "Not isolated";
}

namespace {

// The page of a policy application without what changes between them (the
// output's figures and the time of writing: $OUTPUT and $WRITTEN stay);
// `output` is the output's own text, before its figures.
std::string RenderFrame(PolicyConfig::PolicyState& state, std::string& output) {
  std::string page(kTemplate);
  bool protecting = false;
  for (const StatusPageVariable& row : StatusPageVariables()) {
    std::string status;
    std::string message;
    const char* mode_text = "Unknown";
    if (GetActionOutcome(state.response, row.action, status, message) == kStatusSuccess &&
        (status == "success" || status == "warning")) {
      std::shared_ptr<const PolicyConfig::ConfigSection> settings;
      if (state.GetSectionSettings(row.section, settings) != kStatusSuccess ||
          settings == nullptr) {
        mode_text = "Disabled";
      } else {
        const int mode = row.mode(std::move(settings));
        protecting = protecting || mode == kModeDetect || mode == kModePrevent;
        mode_text = ModeText(mode);
      }
    }
    Replace(page, row.variable, EscapeHtml(ProtectionText(status, message, mode_text)));
  }
  const std::string state_text = StateText(state.response);
  const bool healthy = state_text == "HEALTHY";
  Replace(page, "$SHIELDLIGHT", !protecting ? "#B4B9C0" : healthy ? "#3E86D6" : "#E0A526");
  Replace(page, "$SHIELD", !protecting ? "#7A8089" : healthy ? "#1E4E8C" : "#A86E00");
  Replace(page, "$MARK", !protecting ? kOffMark : healthy ? kCheckMark : kDegradedMark);
  Replace(page, "$NOTICE", protecting ? "" : kOffNotice);

  output = OutputText(state.response);
  Replace(page, "$ISOLATION", IsolationText(state.response));
  Replace(page, "$STATE", EscapeHtml(state_text));
  Replace(page, "$VERSION", EscapeHtml(Environment::GetVersion()));

  std::string artifacts_version;
  Cache::ArtifactDigests digests;
  Cache::GetAppliedArtifacts(Artifacts::kManifestGlobal, artifacts_version, digests);
  if (artifacts_version.empty()) artifacts_version = "Unknown";
  Replace(page, "$ARTIFACTSVERSION", EscapeHtml(artifacts_version));
  return page;
}

// The frame filled with the output's figures (what the pipeline did so
// far, as the status command says it) and the time of writing: the browser
// reloads the page every five seconds, so the time says how old what it
// shows is.
std::string FillFrame(std::string page, std::string output, const std::string& figures) {
  if (!figures.empty()) output += " (" + figures + ")";
  Replace(page, "$OUTPUT", EscapeHtml(output));
  std::string written = TimeLib::FileTimeValueToIsoText(winemu::GetSystemTimeAsFileTime());
  Replace(page, "$WRITTEN", EscapeHtml(written.empty() ? "Unknown" : written));
  return page;
}

// The last page written, for the refresh of its figures (under PageLock).
struct LastPage {
  bool written = false;
  WString path;
  std::string frame;
  std::string output;
  std::string figures;
};
LastPage& Last() {
  static auto* last = new LastPage();
  return *last;
}

bool WritePage(const WString& path, const std::string& page) {
  bool written = false;
  for (int attempt = 0; attempt < kWriteAttempts && !written; ++attempt) {
    if (attempt > 0) winemu::Sleep(kWriteRetryPauseMs);
    written = WritePageOnce(path, page);
  }
  return written;
}

}  // namespace

std::string RenderStatusPage(PolicyConfig::PolicyState& state) {
  std::string output;
  const std::string frame = RenderFrame(state, output);
  return FillFrame(frame, output, Policy::Host()->OutputFigures());
}

NimboStatus RefreshStatusPageFigures() {
  {
    Mutex::LockGuard hold(PageLock());
    if (!Last().written) return kStatusSuccess;
  }
  // Taken without the page's lock: the count walks the document log.
  const std::string figures = Policy::Host()->OutputFigures();
  Mutex::LockGuard hold(PageLock());
  LastPage& last = Last();
  if (!last.written || figures == last.figures) return kStatusSuccess;
  if (!WritePage(last.path, FillFrame(last.frame, last.output, figures))) {
    TK_TRACE_CLEANUP(kStatusFileWriteFailed);
    return kStatusFileWriteFailed;
  }
  last.figures = figures;
  return kStatusSuccess;
}

WString StatusPagePath() { return InstallLib::GetCacheDirectory() + kStatusPageFileName; }

NimboStatus WriteStatusPage(PolicyConfig::PolicyState& state) {
  std::string output;
  std::string frame = RenderFrame(state, output);
  const std::string figures = Policy::Host()->OutputFigures();
  const std::string page = FillFrame(frame, output, figures);
  // The cache directory is made (protected) when missing; a failure is
  // traced there and the attempts below then fail.
  const WString path = StatusPagePath();

  bool written = false;
  {
    Mutex::LockGuard hold(PageLock());
    written = WritePage(path, page);
    if (written) Last() = LastPage{true, path, std::move(frame), std::move(output), figures};
  }
  if (!written) {
    TK_TRACE_CLEANUP(kStatusFileWriteFailed);
    return kStatusFileWriteFailed;
  }
  return kStatusSuccess;
}

}  // namespace UX
