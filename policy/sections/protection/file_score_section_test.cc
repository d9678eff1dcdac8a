#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/section_read_test_util.h"

namespace {

using tktest::Answer;
using tktest::KeyValue;

TEST(FileScoreSection, ReadsModesAndScanSettings) {
  struct Expected {
    bool detection, prevention, quarantine, blocklist, networkShares;
    bool diagnosticDetection, diagnosticCapture, enabled;
  };
  struct Case {
    const char* name;
    std::vector<KeyValue> keys;
    Expected expected;
    const char* malware;     // configure_malware answer
    const char* diagnostic;  // configure_diagnostic_malware answer
  };
  const char* kOff = "success: Successfully read malware off configuration";
  const char* kDiagOff = "success: Successfully read diagnostic malware off configuration";
  const Case cases[] = {
      {"absent keys mean off", {}, {}, kOff, kDiagOff},
      {"prevent alone",
       {{"W:malware.mode", "\"prevent\""}},
       {true, true, true, false, true, false, false, true},
       "success: Successfully read malware prevent configuration",
       kDiagOff},
      {"detect with blocklist, no shares",
       {{"W:malware.mode", "\"detect\""},
        {"W:malware.blocklist", "\"on\""},
        {"W:advanced.malware.networkshare", "false"}},
       {true, false, false, true, false, false, false, true},
       "success: Successfully read malware detect configuration",
       kDiagOff},
      {"a capital letter is an unknown mode",
       {{"W:malware.mode", "\"Prevent\""}},
       {},
       "failure: Unknown malware configuration mode: Prevent",
       kDiagOff},
      {"unknown blocklist text disables it",
       {{"W:malware.mode", "\"detect\""}, {"W:malware.blocklist", "\"yes\""}},
       {true, false, false, false, true, false, false, true},
       "failure: Unknown blocklist configuration mode (yes) so it was disabled",
       kDiagOff},
      {"diagnostic mode not read while production is off",
       {{"D:malware.mode", "\"detect\""}},
       {},
       kOff,
       kDiagOff},
      {"diagnostic detect beside production detect",
       {{"W:malware.mode", "\"detect\""},
        {"D:malware.mode", "\"detect\""},
        {"D:malware.enable_capture", "\"true\""}},
       {true, false, false, false, true, true, true, true},
       "success: Successfully read malware detect configuration",
       "success: Successfully read diagnostic malware detect configuration"},
      {"diagnostic prevent is refused",
       {{"W:malware.mode", "\"detect\""}, {"D:malware.mode", "\"prevent\""}},
       {true, false, false, false, true, false, false, true},
       "success: Successfully read malware detect configuration",
       "failure: Unknown diagnostic malware configuration mode: prevent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = tktest::ReadSection<PolicyConfig::FileScoreSection>(tktest::PolicyJson(c.keys));
    const PolicyConfig::FileScoreSection& s = *out.section;
    EXPECT_EQ(out.status, kStatusSuccess);
    EXPECT_EQ(s.production.detection, c.expected.detection);
    EXPECT_EQ(s.production.prevention, c.expected.prevention);
    EXPECT_EQ(s.production.quarantineOnPrevention, c.expected.quarantine);
    EXPECT_EQ(s.production.userBlocklist, c.expected.blocklist);
    EXPECT_EQ(s.production.networkShares, c.expected.networkShares);
    EXPECT_EQ(s.production.threshold, "normal");
    EXPECT_EQ(s.diagnostic.detection, c.expected.diagnosticDetection);
    EXPECT_EQ(s.diagnostic.capture, c.expected.diagnosticCapture);
    EXPECT_FALSE(s.diagnostic.prevention);
    EXPECT_EQ(s.enabled, c.expected.enabled);
    EXPECT_EQ(Answer(out.response, Response::kConfigureMalware), c.malware);
    EXPECT_EQ(Answer(out.response, Response::kConfigureDiagnosticMalware), c.diagnostic);
  }
}

// "false" is a mode of its own, off, and no unknown value: the policy's
// load answer carries no warning for it; an unknown text still gets one.
TEST(FileScoreSection, FalseIsAKnownModeThatTurnsMalwareOff) {
  auto off = tktest::ReadSection<PolicyConfig::FileScoreSection>(
      tktest::PolicyJson({{"W:malware.mode", "\"false\""}}));
  EXPECT_FALSE(off.section->production.detection);
  EXPECT_EQ(Answer(off.response, Response::kConfigureMalware),
            "success: Successfully read malware off configuration");
  EXPECT_EQ(Answer(off.response, Response::kLoadConfig), "");
  auto unknown = tktest::ReadSection<PolicyConfig::FileScoreSection>(
      tktest::PolicyJson({{"W:malware.mode", "\"block\""}}));
  EXPECT_NE(Answer(unknown.response, Response::kLoadConfig), "");
}

TEST(FileScoreSection, MaxFileSizeOutsideItsRangeFallsBack) {
  struct Case {
    const char* value;
    uint64_t size;
    const char* loadConfig;
  };
  const Case cases[] = {
      {"1073741824", 1073741824, ""},
      {"1048576", 1048576, ""},
      {"1073741825", 157286400,
       "warning: Malware max file size out of valid range (1073741825 bytes), ignoring."},
      {"0", 157286400, "warning: Malware max file size out of valid range (0 bytes), ignoring."},
      {"\"big\"", 157286400, ""},  // wrong kind: the default stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto out = tktest::ReadSection<PolicyConfig::FileScoreSection>(
        tktest::PolicyJson({{"W:advanced.malware.max_file_size_bytes", c.value}}));
    EXPECT_EQ(out.section->maxFileSizeBytes, c.size);
    EXPECT_EQ(Answer(out.response, Response::kLoadConfig), c.loadConfig);
  }
}

TEST(FileScoreSection, ScanSwitchesAndAlertHashesFromPrivateAlertsRead) {
  auto defaults = tktest::ReadSection<PolicyConfig::FileScoreSection>("{}");
  EXPECT_FALSE(defaults.section->fileScan);
  EXPECT_TRUE(defaults.section->scanRunningProcesses);
  EXPECT_TRUE(defaults.section->onWriteScan);
  EXPECT_FALSE(defaults.section->alertHashMd5);

  auto out = tktest::ReadSection<PolicyConfig::FileScoreSection>(tktest::PolicyJson({
      {"W:advanced.malware.filescan", "true"},
      {"W:advanced.malware.scan_running_processes", "false"},
      {"W:advanced.malware.filescan_root_path", "\"C:\\\\Data\""},
      {"W:malware.on_write_scan", "false"},
      {"W:advanced.malware.threshold", "\"aggressive\""},
      {"W:advanced.alerts.hash.sha1", "true"},
  }));
  const PolicyConfig::FileScoreSection& s = *out.section;
  EXPECT_TRUE(s.fileScan);
  EXPECT_FALSE(s.scanRunningProcesses);
  EXPECT_EQ(std::string(s.fileScanRootPath.GetUtf8()), "C:\\Data");
  EXPECT_FALSE(s.onWriteScan);
  EXPECT_EQ(s.production.threshold, "aggressive");
  EXPECT_FALSE(s.alertHashMd5);
  EXPECT_TRUE(s.alertHashSha1);
  // The private alerts read answers nothing in the real response.
  EXPECT_EQ(Answer(out.response, Response::kConfigureAlerts), "");
  EXPECT_TRUE(out.Logged(kLogInfo, "    Scan running processes: no"));
}

}  // namespace
