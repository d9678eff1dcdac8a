#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/section_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/registry/registry.h"

namespace {

using State = PolicyConfig::PolicyState;

template <typename Section>
Section& ReaderOf(State& state, const std::string& name) {
  auto* section = dynamic_cast<Section*>(state.sections.at(name).get());
  EXPECT_NE(section, nullptr) << name;
  return *section;
}

// Protection set-ups of the readers read before "rollback".
void RansomwarePrevent(State& s) {
  ReaderOf<PolicyConfig::RansomwareSection>(s, "ransomware").production.mode = "prevent";
}
void RansomwareDetectBoth(State& s) {
  auto& r = ReaderOf<PolicyConfig::RansomwareSection>(s, "ransomware");
  r.production.mode = "detect";
  r.diagnostic.mode = "detect";
}
void MemoryShellcodePrevent(State& s) {
  auto& m = ReaderOf<PolicyConfig::MemoryProtectionSection>(s, "memoryProtection");
  m.shellcode = true;
  m.shellcodePrevent = true;
}
void MemoryScanDetectOnly(State& s) {
  ReaderOf<PolicyConfig::MemoryProtectionSection>(s, "memoryProtection").memoryScan = true;
}
void DiagnosticMemoryScan(State& s) {
  ReaderOf<PolicyConfig::MemoryProtectionSection>(s, "memoryProtection").diagnosticMemoryScan =
      true;
}
void RulesPrevent(State& s) {
  ReaderOf<PolicyConfig::RulesEngineSection>(s, "rulesEngine").productionMode =
      kBehaviorProtectionPrevent;
}
void RulesDiagnosticDetect(State& s) {
  ReaderOf<PolicyConfig::RulesEngineSection>(s, "rulesEngine").diagnosticMode =
      kBehaviorProtectionDetect;
}
void MalwareDiagnosticDetect(State& s) {
  ReaderOf<PolicyConfig::FileScoreSection>(s, "fileScore").diagnostic.detection = true;
}
void MalwarePreventBoth(State& s) {
  auto& m = ReaderOf<PolicyConfig::FileScoreSection>(s, "fileScore");
  m.production.detection = true;
  m.production.prevention = true;
  m.diagnostic.detection = true;
}
void MalwareDetectOnly(State& s) {
  ReaderOf<PolicyConfig::FileScoreSection>(s, "fileScore").production.detection = true;
}
void NoProtectionReaders(State& s) {
  MalwarePreventBoth(s);
  RansomwarePrevent(s);
  for (const char* name : {"ransomware", "memoryProtection", "rulesEngine", "fileScore"}) {
    s.sections.erase(name);
  }
}

constexpr const char* kFilters =
    R"({"include_filters":{"paths":["C:\\"]},"exclude_filters":{"x":1}})";
constexpr const char* kEmptyInclude = R"({"include_filters":{},"exclude_filters":{"x":1}})";

// A policy from the self-healing switches (P), the diagnostic keys (D) and
// the global remediation filters (G), each a JSON object body.
std::string Policy(const std::string& self_healing, const std::string& diagnostic,
                   const std::string& global, const std::string& telemetry = "") {
  std::string windows =
      R"({"advanced":{"alerts":{"rollback":{"self_healing":{)" + self_healing + "}}}";
  if (!telemetry.empty())
    windows += R"(,"diagnostic":{"rollback_telemetry_enabled":)" + telemetry + "}";
  windows += "}}";
  return tktest::WindowsPolicy(windows, R"("diagnostic":{"windows":{)" + diagnostic +
                                            R"(}},"global":{"windows":{"remediation_filters":{)" +
                                            global + "}}}");
}

std::string Member(const char* name, const char* value) {
  return std::string("\"") + name + "\":" + value;
}

struct ModeView {
  bool enabled;
  bool registry;
  bool process;
  bool fileFilters;  // file include filter set and not empty
  bool operator==(const ModeView&) const = default;
};

ModeView View(const Rollback::RollbackConfig& c) {
  return {c.enabled, c.registryRollbackEnabled, c.processRollbackEnabled,
          c.fileIncludeFilters && !c.fileIncludeFilters->IsEmpty()};
}

class RollbackSectionTest : public tktest::SandboxFixture {
 protected:
  void SetProductType(const char16_t* type) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                      u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                                      nullptr, 0, winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              winemu::ERROR_SUCCESS);
    const WString data = WString(type) + u'\0';
    ASSERT_EQ(winemu::RegSetValueExW(key, u"ProductType", 0, winemu::REG_SZ, data.data(),
                                     static_cast<winemu::DWORD>(data.size() * 2)),
              winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
  }
};

const std::string kAllGlobal = Member("file", kFilters) + "," + Member("registry", kFilters) + "," +
                               Member("process", kFilters);
const std::string kAllDiagnostic =
    R"("rollback":{"enabled":true},"remediation_filters":{)" + kAllGlobal + "}";

TEST_F(RollbackSectionTest, ProductionRunsOnlyWhenAPreventingProtectionNeedsIt) {
  struct Case {
    const char* name;
    std::function<void(State&)> setup;
    std::string policy;
    ModeView production;
    const char* line;  // a debug line the read must log
  };
  const std::vector<Case> cases = {
      {"ransomware prevent, all filters",
       RansomwarePrevent,
       Policy(R"("enabled":true)", "", kAllGlobal),
       {true, true, true, true},
       "Production rollback is needed for ransomware"},
      {"memory shellcode prevent, registry filter only",
       MemoryShellcodePrevent,
       Policy(R"("enabled":true)", "",
              Member("file", kFilters) + "," + Member("registry", kFilters)),
       {true, true, false, true},
       "Production rollback is needed for memory protection"},
      {"behaviour prevent, empty registry and process includes",
       RulesPrevent,
       Policy(R"("enabled":true)", "",
              Member("file", kFilters) + "," + Member("registry", kEmptyInclude) + "," +
                  Member("process", kEmptyInclude)),
       {true, false, false, true},
       "Production rollback is needed for malicious behavior"},
      {"malware prevent, registry and process switched off",
       MalwarePreventBoth,
       Policy(R"("enabled":true,"registry_enabled":false,"process_enabled":false)", "", kAllGlobal),
       {true, false, false, true},
       "Production rollback is needed for malware"},
      {"self-healing off",
       RansomwarePrevent,
       Policy(R"("enabled":false)", "", kAllGlobal),
       {false, false, false, false},
       "Disabling production rollback because of advanced.alerts.rollback.self_healing.enabled"},
      {"self-healing absent",
       RansomwarePrevent,
       Policy("", "", kAllGlobal),
       {false, false, false, false},
       "Disabling production rollback because of advanced.alerts.rollback.self_healing.enabled"},
      {"only detecting protections",
       [](State& s) {
         RansomwareDetectBoth(s);
         MemoryScanDetectOnly(s);
         MalwareDetectOnly(s);
       },
       Policy(R"("enabled":true)", "", kAllGlobal),
       {false, false, false, false},
       "Production rollback disabled because it is not needed"},
      {"no protection readers in the map",
       NoProtectionReaders,
       Policy(R"("enabled":true)", "", kAllGlobal),
       {false, false, false, false},
       "Production rollback disabled because it is not needed"},
      {"no file filters",
       RansomwarePrevent,
       Policy(R"("enabled":true)", "", Member("registry", kFilters)),
       {false, false, false, false},
       "Production rollback disabled because ruleset is empty"},
      {"empty file include",
       RansomwarePrevent,
       Policy(R"("enabled":true)", "",
              Member("file", kEmptyInclude) + "," + Member("registry", kFilters)),
       {false, false, false, false},
       "Production rollback disabled because ruleset is empty"},
      {"file include missing",
       RansomwarePrevent,
       Policy(R"("enabled":true)", "", Member("file", R"({"exclude_filters":{"x":1}})")),
       {false, false, false, false},
       "Production rollback disabled because ruleset is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State state;
    c.setup(state);
    const auto out = tktest::ReadWith<PolicyConfig::RollbackSection>(c.policy, &state);
    EXPECT_EQ(View(out.section.production), c.production);
    EXPECT_TRUE(out.Logged(c.line)) << out.log;
    EXPECT_EQ(out.section.anyModeEnabled, c.production.enabled);
    const tktest::ActionAnswer answer =
        tktest::AnswerOf(out.response, Response::kConfigureRollback);
    EXPECT_EQ(answer.status, "success");
    EXPECT_EQ(answer.message, std::string("Read production system rollback ") +
                                  (c.production.enabled ? "on" : "off") +
                                  " configuration successfully");
  }
}

TEST_F(RollbackSectionTest, SharedFiltersFollowTheDocumentAndSnapshotsShareThem) {
  State state;
  RansomwarePrevent(state);
  const auto out = tktest::ReadWith<PolicyConfig::RollbackSection>(
      Policy(R"("enabled":true)", "", kAllGlobal), &state);
  const Rollback::RollbackConfig& production = out.section.production;
  ASSERT_TRUE(production.fileExcludeFilters && production.processIncludeFilters);
  int64_t x = 0;
  EXPECT_EQ(production.fileExcludeFilters->GetS64("x", x), kStatusSuccess);
  EXPECT_EQ(x, 1);
  const PolicyConfig::RollbackSection snapshot(out.section);
  EXPECT_EQ(snapshot.production.fileIncludeFilters, production.fileIncludeFilters);
  EXPECT_FALSE(out.section.diagnostic.fileIncludeFilters) << "no diagnostic filters were read";
}

TEST_F(RollbackSectionTest, DiagnosticRunsBesideDetectingProtections) {
  const std::string diag_on = R"("rollback":{"enabled":true})";
  struct Case {
    const char* name;
    std::function<void(State&)> setup;
    std::string policy;
    const char16_t* productType;
    ModeView diagnostic;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"malware only, no diagnostic filter maps",
       MalwareDiagnosticDetect,
       Policy(R"("enabled":true)", diag_on, ""),
       u"WinNT",
       {true, true, true, false},
       "Diagnostic rollback is needed for malware"},
      {"ransomware detect with filters",
       RansomwareDetectBoth,
       Policy("", kAllDiagnostic, ""),
       u"WinNT",
       {true, true, true, true},
       "Diagnostic rollback is needed for ransomware"},
      {"memory, registry and process off",
       DiagnosticMemoryScan,
       Policy("", R"("rollback":{"enabled":true,"registry_enabled":false,"process_enabled":false})",
              ""),
       u"WinNT",
       {true, false, false, false},
       "Diagnostic rollback is needed for memory protection"},
      {"behaviour detect",
       RulesDiagnosticDetect,
       Policy(R"("enabled":true)", diag_on, ""),
       u"WinNT",
       {true, true, true, false},
       "Diagnostic rollback is needed for malicious behavior"},
      {"diagnostic switch absent",
       MalwareDiagnosticDetect,
       Policy(R"("enabled":true)", "", ""),
       u"WinNT",
       {false, false, false, false},
       "Disabling diagnostic rollback because of diagnostic.rollback.enabled"},
      {"telemetry off",
       MalwareDiagnosticDetect,
       Policy("", diag_on, "", "false"),
       u"ServerNT",
       {false, false, false, false},
       "Disabling diagnostic rollback because of rollback_telemetry_enabled"},
      {"self-healing absent on a server",
       MalwareDiagnosticDetect,
       Policy("", diag_on, ""),
       u"ServerNT",
       {false, false, false, false},
       "Disabling diagnostic rollback on Windows Server"},
      {"self-healing absent on a domain controller",
       MalwareDiagnosticDetect,
       Policy("", diag_on, ""),
       u"LanmanNT",
       {false, false, false, false},
       "Disabling diagnostic rollback on Windows Server"},
      {"self-healing enabled on a server",
       MalwareDiagnosticDetect,
       Policy(R"("enabled":true)", diag_on, ""),
       u"ServerNT",
       {true, true, true, false},
       "Diagnostic rollback is needed for malware"},
      {"self-healing off",
       MalwareDiagnosticDetect,
       Policy(R"("enabled":false)", diag_on, ""),
       u"WinNT",
       {false, false, false, false},
       "Disabling diagnostic rollback because of advanced.alerts.rollback.self_healing.enabled"},
      {"nothing detecting",
       RansomwarePrevent,
       Policy(R"("enabled":true)", kAllDiagnostic, ""),
       u"WinNT",
       {false, false, false, false},
       "Diagnostic rollback disabled because it is not needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetProductType(c.productType);
    State state;
    c.setup(state);
    const auto out = tktest::ReadWith<PolicyConfig::RollbackSection>(c.policy, &state);
    EXPECT_EQ(View(out.section.diagnostic), c.diagnostic);
    EXPECT_TRUE(out.Logged(c.line)) << out.log;
    EXPECT_EQ(out.section.anyModeEnabled, c.diagnostic.enabled || out.section.production.enabled);
    const tktest::ActionAnswer answer =
        tktest::AnswerOf(out.response, Response::kConfigureDiagnosticRollback);
    EXPECT_EQ(answer.status, "success");
    EXPECT_EQ(answer.message, std::string("Read diagnostic system rollback ") +
                                  (c.diagnostic.enabled ? "on" : "off") +
                                  " configuration successfully");
  }
}

TEST_F(RollbackSectionTest, TelemetryOffSkipsTheSelfHealingKeyForDiagnostic) {
  State state;
  MalwareDiagnosticDetect(state);
  // Self-healing absent: the production read reports it once; a diagnostic
  // read of it would report it a second time.
  const auto out = tktest::ReadWith<PolicyConfig::RollbackSection>(
      Policy("", R"("rollback":{"enabled":true})", "", "false"), &state);
  const std::string miss =
      "field (inputs[0].policy.windows.advanced.alerts.rollback.self_healing.enabled) not found";
  size_t count = 0;
  for (size_t at = out.log.find(miss); at != std::string::npos; at = out.log.find(miss, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
}

}  // namespace
