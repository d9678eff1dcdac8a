/*
 * Exercises the status page at three levels: the HTML rendered from a policy state, the file
 * written to disk, and what a headless browser makes of that file. Most cases fill a PolicyState
 * through LoadProtections or by recording single action results, render it, and compare table
 * cells that RowValue cuts out of the page. The file tests run on a sandbox fixture and reach the
 * page under its root_. The record of applied artifacts is shared by the whole process, so a test
 * that depends on it sets it through a scoped object. Tests that compare the time of writing
 * install a manual clock before they render.
 */
#include "policy/status/status_page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/environment.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/artifacts.h"
#include "policy/interfaces/policy_host_test_util.h"
#include "policy/lists/artifact_lists.h"
#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/security/security_sddl.h"
#include "winemu/security/security_store.h"

namespace {

using Response::ActionStatus;

// Relative to the sandbox root. The space in "Program Files" matters to the browser test, which
// has to encode it before it can use the path in a URL.
constexpr char kPageRelative[] = "Program Files/Tarnvik/Vodazere/cache/TarnvikKovagardStatus.html";

// The four protection rows of the page, as labelled on it.
struct Rows {
  // Filled by position, both in ProtectionRows and in the expected values of the cases, so the
  // order here must stay the order of the rows on the page.
  std::string malware, ransomware, memory, behavior;
};

// The text of the value cell that follows a row's label cell, in page
// source or in the DOM a browser dumps; "<none>" when the row is missing.
std::string RowValue(const std::string& html, const std::string& label) {
  // Matching the whole label cell keeps "Version" from hitting the "Protections Artifacts Version"
  // row, whose cell has other text right after its opening tag.
  const std::string cell = "<td>" + label + "</td>";
  const size_t at = html.find(cell);
  if (at == std::string::npos) return "<none>";
  const size_t open = html.find('>', html.find("<td", at + cell.size()));
  const size_t close = html.find("</td>", open);
  if (open == std::string::npos || close == std::string::npos) return "<none>";
  // The text is returned as it stands in the source, entities included, so expected values for
  // escaped texts are written in escaped form.
  return html.substr(open + 1, close - open - 1);
}

Rows ProtectionRows(const std::string& html) {
  return {RowValue(html, "Malware Protection"), RowValue(html, "Ransomware Protection"),
          RowValue(html, "Memory Threat Protection"),
          RowValue(html, "Malicious Behavior Protection")};
}

// Uses EXPECT for each row, so one wrong row does not hide the results of the others.
void ExpectRows(const std::string& html, const Rows& expected) {
  const Rows rows = ProtectionRows(html);
  EXPECT_EQ(rows.malware, expected.malware);
  EXPECT_EQ(rows.ransomware, expected.ransomware);
  EXPECT_EQ(rows.memory, expected.memory);
  EXPECT_EQ(rows.behavior, expected.behavior);
}

// Loads a policy into the state as an apply does for the four protection
// sections: the document becomes the parsed policy and the sections' readers
// run over it, answering their configure actions. `answers` then stands for
// a later step of the apply that answered an action worse.
void LoadProtections(PolicyConfig::PolicyState& state, const std::string& windows_json,
                     const std::string& diagnostic_json = "{}",
                     const std::map<Response::Action, ActionStatus>& answers = {}) {
  // Both arguments must be complete JSON objects. The first lands in the policy of a single input,
  // under "windows"; the second lands under the top-level "diagnostic" object, also under
  // "windows".
  const std::string json = R"({"inputs":[{"id":"p1","policy":{"windows":)" + windows_json +
                           R"(}}],"diagnostic":{"windows":)" + diagnostic_json + "}}";
  // Held exclusively until this function returns. Rendering takes the same lock shared through
  // GetSectionSettings, so a page can be rendered only after the load is over, not from inside it.
  Mutex::SrwLockGuard hold(state.lock, Mutex::SrwMode::kExclusive);
  // A failed ASSERT leaves only this helper: the calling test goes on with a state whose sections
  // were not read, and its later expectations may fail as a consequence.
  ASSERT_EQ(state.policy.FromJson(json, 0), kStatusSuccess) << json;
  PolicyConfig::ArtifactMap artifacts;
  // The readers' results are dropped on purpose: a refused mode is a valid case here, and the
  // tests look for it in the action result that the page shows. The overall "status" of the
  // response is not set by this loop, so tests that need it set it themselves.
  for (const char* name : {"fileScore", "ransomware", "memoryProtection", "rulesEngine"}) {
    (void)state.sections.at(name)->Read(state.policy, state.response, state, artifacts);
  }
  // Has to come after the readers, whose own results would otherwise be the later ones. The
  // message "applied" is what the expected rows quote, as in "Prevent (warning: applied)".
  for (const auto& [action, status] : answers) {
    Response::SetActionResult(state.response, action, "applied", status);
  }
}

// Sets the process-wide record of the installed global artifacts for one
// test (earlier tests in the program may have applied artifacts).
class ScopedGlobalArtifactsVersion {
 public:
  // Writes the same record that RenderFrame reads for the artifacts version row. An empty version
  // makes that row read "Unknown".
  explicit ScopedGlobalArtifactsVersion(const std::string& version) {
    Cache::SetAppliedArtifacts(Artifacts::kManifestGlobal, version, {});
  }
  // Resets the record to empty and does not bring back an earlier value, so nesting two of these
  // objects would leave the outer one without its version.
  ~ScopedGlobalArtifactsVersion() {
    Cache::SetAppliedArtifacts(Artifacts::kManifestGlobal, "", {});
  }
  // A copy would clear the record when it is destroyed, while the first object is still meant to
  // keep it set.
  ScopedGlobalArtifactsVersion(const ScopedGlobalArtifactsVersion&) = delete;
  ScopedGlobalArtifactsVersion& operator=(const ScopedGlobalArtifactsVersion&) = delete;
};

// Takes a full path. A file that cannot be opened gives an empty string, so callers that need
// content check for it afterwards.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Page content -----------------------------------------------------------

struct ContentCase {
  const char* name;
  const char* windows;
  const char* diagnostic;
  // Results recorded over those of the section readers; an empty map leaves the readers' answers
  // as they are.
  std::map<Response::Action, ActionStatus> answers;
  Rows expected;
};

TEST(StatusPageContent, ProtectionRowsFollowThePolicyAndItsAnswers) {
  // In the second case memory protection is set to prevent but shellcode detection is off;
  // MemoryThreatMode needs both, so the row is Disabled. Ransomware is on only in the diagnostic
  // part, while the row follows the production mode. In the third case "Detect" with a capital is
  // not refused for behavior protection but counts as off, unlike the malware mode "Prevent" in
  // the fourth, which becomes a failure.
  const ContentCase cases[] = {
      {"every protection on",
       R"({"malware":{"mode":"prevent"},"ransomware":{"mode":"detect"},
           "memory_protection":{"mode":"prevent"},"behavior_protection":{"mode":"detect"}})",
       "{}",
       {},
       {"Prevent", "Detect", "Prevent", "Detect"}},
      {"off, diagnostic-only and partly switched-off protections",
       R"({"malware":{"mode":"off"},"ransomware":{"mode":"off"},
           "memory_protection":{"mode":"prevent"},"behavior_protection":{"mode":"prevent"},
           "advanced":{"memory_protection":{"shellcode":false}}})",
       R"({"ransomware":{"mode":"detect"}})",
       {},
       {"Disabled", "Disabled", "Disabled", "Prevent"}},
      {"detect modes; behaviour mode texts are byte-exact",
       R"({"malware":{"mode":"detect"},"ransomware":{"mode":"detect"},
           "memory_protection":{"mode":"detect"},"behavior_protection":{"mode":"Detect"}})",
       "{}",
       {},
       {"Detect", "Detect", "Detect", "Disabled"}},
      {"a mode the reader refuses says that it failed and why",
       R"({"malware":{"mode":"Prevent"},"ransomware":{"mode":"block"},
           "memory_protection":{"mode":"Detect"},"behavior_protection":{"mode":"prevent"}})",
       "{}",
       {},
       {"Not applied (failure: Unknown malware configuration mode: Prevent)",
        "Not applied (failure: Unknown ransomware configuration mode: block)",
        "Not applied (failure: Invalid memory protection mode: Detect)", "Prevent"}},
      {"a warning keeps the mode beside the warning; a failure says what failed",
       R"({"malware":{"mode":"prevent"},"ransomware":{"mode":"prevent"},
           "memory_protection":{"mode":"prevent"},"behavior_protection":{"mode":"prevent"}})",
       "{}",
       {{Response::kConfigureMalware, Response::kActionWarning},
        {Response::kConfigureMemoryThreat, Response::kActionFailure},
        {Response::kConfigureMaliciousBehavior, Response::kActionUnsupported}},
       {"Prevent (warning: applied)", "Prevent", "Not applied (failure: applied)", "Unsupported"}},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, since results recorded in the response would otherwise carry over
    // into the next one.
    PolicyConfig::PolicyState state;
    LoadProtections(state, c.windows, c.diagnostic, c.answers);
    ExpectRows(UX::RenderStatusPage(state), c.expected);
  }
}

// The logo carries a check only while some protection is on: with every
// protection off (or unknown) the page shows a bar on a gray shield and
// says that no protection is on.
TEST(StatusPageContent, NoCheckWhileEveryProtectionIsOff) {
  // Part of the path data of the check mark in the page's source. Redrawing the mark there needs
  // the same change here, or the cases that expect a check fail.
  constexpr char kCheck[] = "M21 31 L29 39 L44 23";
  constexpr char kOff[] = "No protection is on";
  const struct {
    const char* name;
    const char* windows;
    // Decides both expectations: the check must be present and the notice absent when true, and
    // the other way round when false.
    bool protecting;
  } cases[] = {
      {"every protection off",
       R"({"malware":{"mode":"off"},"ransomware":{"mode":"off"},
           "memory_protection":{"mode":"off"},"behavior_protection":{"mode":"off"}})",
       false},
      {"a mistyped mode is no protection", R"({"behavior_protection":{"mode":"banana"}})", false},
      {"behaviour protection alone", R"({"behavior_protection":{"mode":"detect"}})", true},
      {"malware prevention alone", R"({"malware":{"mode":"prevent"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyConfig::PolicyState state;
    LoadProtections(state, c.windows);
    // Without an overall status the state text is "Unknown (no policy applied)", which is not
    // healthy, and the pages with a protection on would carry the exclamation mark and not the
    // check.
    ASSERT_EQ(state.response.SetString("status", "success"), kStatusSuccess);
    const std::string page = UX::RenderStatusPage(state);
    EXPECT_EQ(page.find(kCheck) != std::string::npos, c.protecting);
    EXPECT_EQ(page.find(kOff) != std::string::npos, !c.protecting);
    // Searching for "$SHIELD" also finds a leftover "$SHIELDLIGHT". RenderFrame must replace the
    // longer name first: the other order would turn "$SHIELDLIGHT" into a color followed by
    // "LIGHT".
    for (const char* placeholder : {"$MARK", "$NOTICE", "$SHIELD"}) {
      EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder;
    }
  }
}

// The page says the agent's state as its status command does, and the check
// shows only while the agent is healthy: a policy applied with a warning,
// or an output that does not write, is DEGRADED with an exclamation mark
// on an amber shield. It also says when it was written.
TEST(StatusPageContent, StateRowAndMarkFollowTheAgentsHealthAndThePageSaysWhenItWasWritten) {
  constexpr char kCheck[] = "M21 31 L29 39 L44 23";
  constexpr char kDegraded[] = "M32 18 V36 M32 44 V45";
  const struct {
    const char* name;
    const char* overall;  // the response's status; null for no policy applied
    // When set, a failed "configure_output" action is recorded; when not, the response has no such
    // action, which does not count as degraded.
    bool output_fails;
    const char* state;
    // Malware prevention is on in every case, so the gray bar cannot appear and the mark is either
    // the check or the exclamation mark. That is why the absence of one is tested as the presence
    // of the other.
    bool check;
  } cases[] = {
      {"applied whole", "success", false, "HEALTHY", true},
      {"applied with a warning", "warning", false, "DEGRADED: the policy applied with warnings",
       false},
      {"failed", "failure", false, "DEGRADED: the policy applied with failures", false},
      {"applied but the output does not write", "success", true,
       "DEGRADED: the output is not writing", false},
      {"no policy applied", nullptr, false, "Unknown (no policy applied)", false},
  };
  // The manual clock's start, 2026-01-01T00:00:00Z.
  winemu::ScopedManualClock clock;
  // The page takes its time from the installed clock, and nothing moves the manual one during the
  // loop, so all cases expect the same text.
  const std::string written = "2026-01-01T00:00:00.000Z";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyConfig::PolicyState state;
    LoadProtections(state, R"({"malware":{"mode":"prevent"}})");
    if (c.overall != nullptr) {
      ASSERT_EQ(state.response.SetString("status", c.overall), kStatusSuccess);
    }
    if (c.output_fails) {
      // StateText looks at the output before the overall status, so this failure makes the page
      // DEGRADED even though the policy itself is recorded as "success".
      Response::SetActionResult(state.response, Response::kConfigureOutput, "disk full",
                                Response::kActionFailure);
    }
    const std::string page = UX::RenderStatusPage(state);
    EXPECT_EQ(RowValue(page, "State"), c.state);
    EXPECT_EQ(page.find(kCheck) != std::string::npos, c.check);
    EXPECT_EQ(page.find(kDegraded) != std::string::npos, !c.check);
    EXPECT_EQ(RowValue(page, "Page Written"), written);
  }
}

// Fills the section objects directly, without the JSON readers, so combinations of flags can be
// tested whatever policy text would produce them.
TEST(StatusPageContent, ModeFunctionsReadTheSectionSnapshots) {
  using Section = std::shared_ptr<const PolicyConfig::ConfigSection>;
  // The section is passed on as a pointer to its base class, and the mode function finds the
  // concrete class again with dynamic_cast, as it does for a snapshot taken from the state.
  auto malware = [](bool detection, bool prevention) {
    auto section = std::make_shared<PolicyConfig::FileScoreSection>();
    section->production.detection = detection;
    section->production.prevention = prevention;
    return UX::MalwareMode(section);
  };
  // Enabled and production mode are separate inputs: an enabled section with production mode "off"
  // is still Disabled, and "prevent" counts for nothing while the section is not enabled.
  auto ransomware = [](bool enabled, const char* production_mode) {
    auto section = std::make_shared<PolicyConfig::RansomwareSection>();
    section->enabled = enabled;
    section->production.mode = production_mode;
    return UX::RansomwareMode(section);
  };
  // Arguments come in pairs, on and prevent, first for the scan and then for shellcode. (true,
  // true, true, false) has both on but only one preventing, which gives Detect; (true, true,
  // false, false) has one switched off, which gives Disabled.
  auto memory = [](bool scan, bool scan_prevent, bool shellcode, bool shellcode_prevent) {
    auto section = std::make_shared<PolicyConfig::MemoryProtectionSection>();
    section->memoryScan = scan;
    section->memoryScanPrevent = scan_prevent;
    section->shellcode = shellcode;
    section->shellcodePrevent = shellcode_prevent;
    return UX::MemoryThreatMode(section);
  };
  // BehaviorMode casts the stored enum straight to an int, so the values of BehaviorProtectionMode
  // have to agree with those of ProtectionMode. The case below checks this for prevent.
  auto behavior = [](BehaviorProtectionMode mode) {
    auto section = std::make_shared<PolicyConfig::RulesEngineSection>();
    section->productionMode = mode;
    return UX::BehaviorMode(section);
  };
  const struct {
    const char* name;
    int mode;
    int expected;
  } cases[] = {
      {"malware prevention and detection", malware(true, true), UX::kModePrevent},
      {"malware detection alone", malware(true, false), UX::kModeDetect},
      {"malware neither", malware(false, false), UX::kModeDisabled},
      {"ransomware enabled by diagnostic only", ransomware(true, "off"), UX::kModeDisabled},
      {"ransomware detect", ransomware(true, "detect"), UX::kModeDetect},
      {"ransomware not enabled", ransomware(false, "prevent"), UX::kModeDisabled},
      {"memory scan prevents, shellcode detects", memory(true, true, true, false), UX::kModeDetect},
      {"memory shellcode off", memory(true, true, false, false), UX::kModeDisabled},
      {"memory both prevent", memory(true, true, true, true), UX::kModePrevent},
      {"behaviour prevent", behavior(kBehaviorProtectionPrevent), UX::kModePrevent},
      {"snapshot of another section",
       UX::MalwareMode(Section(std::make_shared<PolicyConfig::RansomwareSection>())),
       UX::kModeDisabled},
      {"no snapshot", UX::BehaviorMode(nullptr), UX::kModeDisabled},
  };
  // The modes were already computed while the table was built, so the name printed here is what
  // ties a failure to its case.
  for (const auto& c : cases) EXPECT_EQ(c.mode, c.expected) << c.name;
  // 3 is the first value after kModePrevent, so it takes the default branch.
  EXPECT_STREQ(UX::ModeText(3), "Unknown");
}

TEST(StatusPageContent, NothingAppliedShowsUnknownAndTheProductVersion) {
  // Clears the record so that the artifacts row depends on this test alone and not on what ran
  // before it.
  const ScopedGlobalArtifactsVersion no_artifacts("");
  PolicyConfig::PolicyState state;
  const std::string page = UX::RenderStatusPage(state);
  // A new response has no "actions" list, so the lookup fails and leaves each status empty, which
  // ProtectionText turns into "Unknown" and not into "Disabled".
  ExpectRows(page, {"Unknown", "Unknown", "Unknown", "Unknown"});
  // Compares with the raw version, which holds as long as the version has no character that
  // EscapeHtml would change.
  EXPECT_EQ(RowValue(page, "Version"), Environment::GetVersion());
  EXPECT_EQ(RowValue(page, "Protections Artifacts Version"), "Unknown");
  // Only the commented-out row keeps a placeholder.
  EXPECT_NE(page.find("<!-- <tr><td>Protections Artifacts Updated</td>"), std::string::npos);
  // The first "$" of the page is the one in the commented-out row, and the next check finds none
  // after it. Together they prove that every other placeholder was filled, without a list of names
  // to keep up to date.
  EXPECT_EQ(page.find('$'), page.find("$ARTIFACTSDATE"));
  EXPECT_EQ(page.find('$', page.find("$ARTIFACTSDATE") + 1), std::string::npos);
  EXPECT_NE(page.find(R"(<meta http-equiv="refresh" content="5">)"), std::string::npos);
}

TEST(StatusPageContent, MissingSectionObjectShowsDisabled) {
  PolicyConfig::PolicyState state;
  LoadProtections(state,
                  R"({"malware":{"mode":"prevent"},"behavior_protection":{"mode":"detect"}})");
  // The recorded result of the malware action remains, so the row passes its gate and then finds
  // no settings. That case reads "Disabled", while a missing action result reads "Unknown". The
  // behavior row shows that the other rows are still filled.
  state.sections.at("fileScore").reset();
  const Rows rows = ProtectionRows(UX::RenderStatusPage(state));
  EXPECT_EQ(rows.malware, "Disabled");
  EXPECT_EQ(rows.behavior, "Detect");
}

TEST(StatusPageContent, ArtifactsVersionIsShownAsText) {
  // The version comes from the downloaded manifest: markup in it must stay
  // text on the page.
  const ScopedGlobalArtifactsVersion version("8.1.0-<b onclick=x>&'\"");
  PolicyConfig::PolicyState state;
  const std::string page = UX::RenderStatusPage(state);
  // The version holds all five characters that EscapeHtml replaces. The ampersands of the new
  // entities are not escaped a second time, because the text is walked once, character by
  // character.
  EXPECT_EQ(RowValue(page, "Protections Artifacts Version"),
            "8.1.0-&lt;b onclick=x&gt;&amp;&#39;&quot;");
}

TEST(StatusPageContent, GetActionStatusReadsTheFirstMatchingEntry) {
  PolicyResponse response;
  std::string status = "untouched";
  // Without an "actions" list the read itself fails, and the caller's text must stay as it was.
  EXPECT_NE(UX::GetActionStatus(response, "configure_malware", status), kStatusSuccess);
  EXPECT_EQ(status, "untouched");

  Response::SetActionResult(response, Response::kConfigureRansomware, "m",
                            Response::kActionWarning);
  // An action that was not recorded is no error: the call succeeds and changes nothing. Callers
  // therefore have to start with an empty text and test for it, as the page's row functions do.
  EXPECT_EQ(UX::GetActionStatus(response, "configure_malware", status), kStatusSuccess);
  EXPECT_EQ(status, "untouched");
  EXPECT_EQ(UX::GetActionStatus(response, "configure_ransomware", status), kStatusSuccess);
  EXPECT_EQ(status, "warning");

  // Here the entry matches by name but its status is an object and not text. The call returns the
  // read error, and the earlier "warning" must survive.
  Quorvel::QuorvelMap broken;
  ASSERT_EQ(broken.FromJson(
                R"({"actions":[{"name":"configure_malware","status":{"text":"success"}}]})", 0),
            kStatusSuccess);
  EXPECT_NE(UX::GetActionStatus(broken, "configure_malware", status), kStatusSuccess);
  EXPECT_EQ(status, "warning");
}

// ---- The page file ------------------------------------------------------------

class StatusPageFileTest : public tktest::SandboxFixture {
 protected:
  std::string PagePath() const { return root_ + "/" + kPageRelative; }
  // Describes only the DACL of the page file, as SDDL text, so that two states of the file can be
  // compared as strings. It returns a value, which rules out ASSERT; a failed read is reported and
  // the text of the model as it stands is returned.
  std::string Dacl() {
    winemu::SecurityModel model;
    EXPECT_TRUE(winemu::EffectiveFileSecurity(PagePath(), &model));
    return winemu::ModelToSddl(model, winemu::DACL_SECURITY_INFORMATION);
  }
};

TEST_F(StatusPageFileTest, RewritesThePageInPlaceReadableByUsers) {
  // A longer old page: the rewrite must not leave its tail behind.
  (void)InstallLib::GetCacheDirectory();
  // The rendered page is far shorter than 20000 bytes, so if the writer did not cut the file
  // before writing, a run of "x" would follow the closing tag and the comparison below would fail.
  WriteLinuxFile(kPageRelative, std::string(20000, 'x'));

  // The page says when it was written: one clock reading for both.
  winemu::ScopedManualClock clock;
  PolicyConfig::PolicyState state;
  LoadProtections(state, R"({"malware":{"mode":"detect"}})");
  ASSERT_EQ(UX::WriteStatusPage(state), kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile(kPageRelative), UX::RenderStatusPage(state));
  const std::string dacl = Dacl();
  // Matches the end of an access entry whose trustee is AU, the SDDL name for Authenticated Users.
  // The rights in that entry are not looked at here.
  EXPECT_NE(dacl.find(";;;AU)"), std::string::npos) << dacl;

  // Rewriting keeps one Authenticated Users entry, however often it runs.
  ASSERT_EQ(UX::WriteStatusPage(state), kStatusSuccess);
  ASSERT_EQ(UX::WriteStatusPage(state), kStatusSuccess);
  // Equal text means that the later writes found the entry already there. If each write added its
  // own, the DACL would have grown by two entries by now.
  EXPECT_EQ(Dacl(), dacl);
}

// Between policy applications the page's figures follow the pipeline, as
// the status command gives them: a refresh writes the page anew when they
// changed, with the rest of the page as the last application left it.
TEST_F(StatusPageFileTest, ARefreshShowsThePipelinesFiguresOfNow) {
  // Replaces the process-wide host for this test, since both the full write and the refresh ask
  // Policy::Host() for the figures.
  tktest::ScopedPolicyHost host;
  winemu::ScopedManualClock clock;
  host->outputFigures = "9 documents acknowledged by the file /o; 4698 kept in the document log";
  PolicyConfig::PolicyState state;
  LoadProtections(state, R"({"malware":{"mode":"detect"}})");
  // The row starts with "Writing" only when this action is recorded as a success; the figures
  // follow in parentheses.
  Response::SetActionResult(state.response, Response::kConfigureOutput, "Configured output File",
                            Response::kActionSuccess);
  // A full write has to come first: it stores the path, the frame and the figures that the refresh
  // works from. Before any page is written, the refresh returns success and writes nothing.
  ASSERT_EQ(UX::WriteStatusPage(state), kStatusSuccess);
  EXPECT_NE(ReadLinuxFile(kPageRelative).find("4698 kept"), std::string::npos);

  // The refresh compares this text with the one stored by the last write, and only a difference
  // makes it write.
  host->outputFigures = "4705 documents acknowledged by the file /o; 38 kept in the document log";
  ASSERT_EQ(UX::RefreshStatusPageFigures(), kStatusSuccess);
  const std::string page = ReadLinuxFile(kPageRelative);
  // The state has not changed and the clock stands still, so the stored frame with new figures
  // must equal a page rendered from nothing.
  EXPECT_EQ(page, UX::RenderStatusPage(state));
  EXPECT_EQ(RowValue(page, "Event Output"),
            "Writing (4705 documents acknowledged by the file /o; 38 kept in the document log)");

  // Unchanged figures leave the file alone.
  std::filesystem::remove(PagePath());
  // The page was deleted as a probe: a write would create it again, so its absence afterwards
  // shows that equal figures return before the file is opened.
  ASSERT_EQ(UX::RefreshStatusPageFigures(), kStatusSuccess);
  EXPECT_FALSE(std::filesystem::exists(PagePath()));
}

// The page's file has the bits its descriptor implies: everyone may read
// it, only the owner write it, and nobody run it; a page made afresh and
// one that was there before alike.
TEST_F(StatusPageFileTest, PageIsReadableByAllAndExecutableByNone) {
  (void)InstallLib::GetCacheDirectory();
  PolicyConfig::PolicyState state;
  // Removing a file that does not exist is not an error, so the first round works on an empty
  // directory and the second starts from a file with ordinary content.
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "page there before" : "new page");
    const std::string path = root_ + "/" + kPageRelative;
    std::filesystem::remove(path);
    if (existed) WriteLinuxFile(kPageRelative, "old");
    ASSERT_EQ(UX::WriteStatusPage(state), kStatusSuccess);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 07777 takes in the set-user, set-group and sticky bits too, so the check fails if
    // one of those is set beside read and write for the owner and read for the rest.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST_F(StatusPageFileTest, PageHeldByAnotherOpenFailsAfterTenAttempts) {
  winemu::ScopedManualClock clock;
  PolicyConfig::PolicyState state;
  ASSERT_EQ(UX::WriteStatusPage(state), kStatusSuccess);
  // Kept so that the end of the test can show the old page survived the failed write.
  const std::string before = ReadLinuxFile(kPageRelative);

  Vantrell::File holder;
  // The share mode 0 refuses other opens while this handle lives, so each attempt of the writer
  // fails at its first step.
  ASSERT_EQ(PlatformFile::Open(holder, false, InstallLib::CacheDirectory + UX::kStatusPageFileName,
                               FileAccessKind::ReadWrite, false, 0, false),
            kStatusSuccess);
  const uint64_t start = winemu::GetTickCount64();
  NimboStatus status = kStatusSuccess;
  {
    // Moves the manual clock on while the writer sleeps between attempts. The inner scope ends the
    // pump before the elapsed time is read.
    tktest::ClockPump pump(clock.clock(), 1);
    status = UX::WriteStatusPage(state);
  }
  EXPECT_EQ(status, kStatusFileWriteFailed);
  // Nine pauses of 10 ms between the ten attempts.
  EXPECT_GE(winemu::GetTickCount64() - start, 90u);
  holder.Close();
  // The attempts fail while opening, before the file is truncated, so the old content is intact. A
  // failure after the truncation would not leave it so.
  EXPECT_EQ(ReadLinuxFile(kPageRelative), before);
}

// ---- The page as a browser shows it ---------------------------------------------

// Runs `argv` under `timeout 60` as a child process with its standard
// output in `out_path`; returns the exit status (-1 when it cannot start).
int RunBrowser(const std::vector<std::string>& argv, const std::string& out_path) {
  std::vector<std::string> command = {"timeout", "60"};
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers go into the strings of `command`, so they are collected only after the last
  // insertion and the vector must not change until the child has started.
  for (std::string& part : command) args.push_back(part.data());
  // execvp finds the end of the argument list by this null pointer.
  args.push_back(nullptr);
  // Close-on-exec applies to these two descriptors but not to the copies that dup2 makes, so the
  // browser inherits just its standard output and error.
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out < 0 || null < 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test program; 127 is the shell's usual code for a command that was not
    // found.
    _exit(127);
  }
  // The parent's copies are closed before the result of fork is checked, so this also happens when
  // no child was made.
  close(out);
  close(null);
  if (pid < 0) return -1;
  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and gives -1. When the 60 seconds run out,
  // `timeout` itself exits with 124, so callers that expect 0 fail either way.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Returns the first candidate that may be executed, or an empty string when there is none.
std::string FindChromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return std::string();
}

TEST_F(StatusPageFileTest, BrowserShowsTheProtectionsThePolicyTurnedOnAndOff) {
  const std::string chromium = FindChromium();
  // A missing browser fails the test and does not skip it, so a machine without one cannot pass
  // unnoticed.
  ASSERT_FALSE(chromium.empty())
      << "chromium is not installed; scripts/setup.sh installs it for these tests";
  const ScopedGlobalArtifactsVersion artifacts("1.0.7");

  PolicyConfig::PolicyState state;
  LoadProtections(state, R"({"malware":{"mode":"prevent"},"ransomware":{"mode":"off"},
                             "memory_protection":{"mode":"detect"},
                             "behavior_protection":{"mode":"off"}})");
  ASSERT_EQ(UX::WriteStatusPage(state), kStatusSuccess);

  // mkdtemp replaces the X characters in place, so this string has to be writable and holds the
  // real directory name afterwards.
  std::string profile_template = root_ + "/browser-XXXXXX";
  ASSERT_NE(mkdtemp(profile_template.data()), nullptr);
  std::string url = "file://" + PagePath();
  // Turns "Program Files" into "Program%20Files". The search resumes at the place just replaced,
  // and since the new text has no space, the loop moves on and ends.
  for (size_t at = url.find(' '); at != std::string::npos; at = url.find(' ', at)) {
    url.replace(at, 1, "%20");
  }
  // Shared by both runs, which use the same profile one after the other. The window size given
  // here is what the picture's width and height are compared with below.
  const std::vector<std::string> common = {chromium,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--disable-quic",
                                           "--no-first-run",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--disable-sync",
                                           "--user-data-dir=" + profile_template,
                                           "--window-size=1280,1024"};

  const std::string png = root_ + "/status.png";
  std::vector<std::string> shot = common;
  shot.push_back("--screenshot=" + png);
  shot.push_back(url);
  ASSERT_EQ(RunBrowser(shot, root_ + "/shot.out"), 0);
  const std::string image = ReadFile(png);
  // The checks below read up to byte 23: 8 bytes of signature, 4 of chunk length, 4 of chunk type,
  // then 4 each for width and height.
  ASSERT_GT(image.size(), 24u) << "no screenshot";
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The IHDR header gives the window size; a page with the logo and the
  // rows compresses to far more than a blank 1280x1024 picture.
  const auto be32 = [&](size_t at) {
    // PNG stores numbers with the highest byte first: 00 00 05 00 is 5 << 8, or 1280. The cast to
    // uint8_t comes first because char may be signed, and a byte of 0x80 or more would otherwise
    // spread ones into the higher bits.
    return (static_cast<uint32_t>(static_cast<uint8_t>(image[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(image[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(image[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(image[at + 3]));
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 1024u);
  EXPECT_GT(image.size(), 20000u);

  std::vector<std::string> dump = common;
  // Makes the browser print the document as it parsed it to standard output, which RunBrowser
  // saves in the given file.
  dump.push_back("--dump-dom");
  dump.push_back(url);
  const std::string dom_path = root_ + "/dom.html";
  ASSERT_EQ(RunBrowser(dump, dom_path), 0);
  const std::string dom = ReadFile(dom_path);
  // A sentence from the template itself, checked first so that an error page or an empty dump
  // stops the test here, with the dump in the message, and does not show up as four missing rows.
  ASSERT_NE(dom.find("Tarnvik Kovagard is managed by your system administrator."),
            std::string::npos)
      << dom;
  ExpectRows(dom, {"Prevent", "Disabled", "Detect", "Disabled"});
  EXPECT_EQ(RowValue(dom, "Version"), Environment::GetVersion());
  EXPECT_EQ(RowValue(dom, "Protections Artifacts Version"), "1.0.7");
  // The dump keeps HTML comments, so the placeholder in the commented-out row is still there and
  // must be the first "$" in it.
  EXPECT_EQ(dom.find("$ARTIFACTSDATE"), dom.find("$"));  // only inside the comment
}

// The Event Output row says whether the events reach their output: what
// the last apply recorded for "configure_output", with its reason when it
// failed (a document log or output that cannot write), as text.
TEST(StatusPageContent, EventOutputRowSaysWhyTheOutputDoesNotWrite) {
  // The expected texts have no figures after them, so these cases rely on the current host
  // reporting none. The last one shows that the reason is escaped too: "<full>" becomes
  // "&lt;full&gt;".
  const struct {
    const char* status;
    const char* message;
    const char* shown;
  } cases[] = {
      {nullptr, nullptr, "Unknown"},
      {"success", "Configured output File", "Writing"},
      {"failure", "the document log cannot write C:\\d: disk <full>",
       "Not writing: the document log cannot write C:\\d: disk &lt;full&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    PolicyConfig::PolicyState state;
    if (c.status != nullptr) {
      // Building a std::string makes this a comparison of text; comparing the two literals
      // directly would compare addresses.
      Response::SetActionResult(
          state.response, Response::kConfigureOutput, c.message,
          std::string(c.status) == "success" ? Response::kActionSuccess : Response::kActionFailure);
    }
    EXPECT_EQ(RowValue(UX::RenderStatusPage(state), "Event Output"), c.shown);
  }
}

// The Host Isolation row says whether the last apply left the host
// isolated, from what it recorded for "configure_host_isolation".
TEST(StatusPageContent, HostIsolationRowSaysWhetherTheHostIsIsolated) {
  // Only a success is interpreted: "Host is isolated" must match exactly, and another message with
  // a success means not isolated. An unsupported action reads "Unknown" whatever its message says.
  const struct {
    Response::ActionStatus status;
    const char* message;
    const char* shown;
  } cases[] = {
      {Response::kActionUnknown, nullptr, "Unknown"},
      {Response::kActionSuccess, "Host is isolated", "Isolated"},
      {Response::kActionSuccess, "Host is not isolated", "Not isolated"},
      {Response::kActionUnsupported, "Host isolation is not supported", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    PolicyConfig::PolicyState state;
    // A null message stands for an action that was not recorded at all, and the status beside it
    // in the table is then unused.
    if (c.message != nullptr) {
      Response::SetActionResult(state.response, Response::kConfigureHostIsolation, c.message,
                                c.status);
    }
    EXPECT_EQ(RowValue(UX::RenderStatusPage(state), "Host Isolation"), c.shown);
  }
}

// The row also counts what the pipeline did: acknowledged, kept, dropped
// and why, as the program's host says.
TEST(StatusPageContent, EventOutputRowCountsWhatThePipelineDid) {
  // Lives until the end of the test, because the figures are fetched from the host during
  // rendering.
  tktest::ScopedPolicyHost host;
  host->outputFigures =
      "12 documents acknowledged by the file /o; 3 kept in the document log; 1 dropped (too big 1)";
  PolicyConfig::PolicyState state;
  Response::SetActionResult(state.response, Response::kConfigureOutput, "Configured output File",
                            Response::kActionSuccess);
  // The figures are appended inside their own parentheses, so a text that already ends in "(too
  // big 1)" leaves two closing ones. No protections are loaded, as this row depends only on the
  // output action and the host.
  EXPECT_EQ(RowValue(UX::RenderStatusPage(state), "Event Output"),
            "Writing (12 documents acknowledged by the file /o; 3 kept in the document log; 1 "
            "dropped (too big 1))");
}

}  // namespace
