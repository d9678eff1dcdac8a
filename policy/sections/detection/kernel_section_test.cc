/*
 * Checks the kernel settings that come out of a chained parse, in which the readers they depend on
 * run first. The test policies mostly set keys of other sections, such as behaviour protection or
 * malware, and then look at the options derived from them. Keys marked "W:" are Windows keys and
 * those marked "G:" are global ones. Host isolation support and the start-up window flag live
 * outside the parse, so the fixture and the cases have to take care of the former.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/interfaces/host_isolation_support.h"
#include "policy/interfaces/startup_window.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/detection/chained_read_test_util.h"

namespace {

using tktest::KeyValue;
using tktest::Parse;

// The readers the kernel reader derives from, in the policy manager's order.
const std::vector<std::string> kReaders = {"ransomware",    "deviceControl", "memoryProtection",
                                           "hostIsolation", "rulesEngine",   "fileScore",
                                           "events",        "kernel"};

// Support for host isolation is process-wide state. Resetting it after each test keeps one test
// from changing the isolation result of the next.
class KernelSection : public ::testing::Test {
 protected:
  void TearDown() override { MetadataThread::ResetHostIsolationSupportedForTest(); }
};

TEST_F(KernelSection, NotificationsFollowTheOtherReaders) {
  struct Expected {
    // The order matters, because the cases fill this struct by position; an empty {} means that
    // all nine options are expected to be off.
    bool process, fileWrite, network, fileAccess, registry, registryAccess, syncImageLoad,
        asyncImageLoad, syncDriverLoads;
  };
  struct Case {
    const char* name;
    bool isolationSupported;
    std::vector<KeyValue> keys;
    Expected expected;
  };
  // Behaviour protection turns on the event captures but not malware protection, so it gives
  // asynchronous image loads without synchronous ones. Malware protection gives the reverse. Its
  // on-write scan is on by default: the last malware case names no scan key and still expects
  // fileWrite, while the one with the scan off keeps only process and syncImageLoad.
  const Case cases[] = {
      {"nothing asked", false, {}, {}},
      {"per-OS keys cannot switch an option on",
       false,
       {{"W:advanced.kernel.process", "true"}, {"W:advanced.kernel.network", "true"}},
       {}},
      {"behaviour protection",
       false,
       {{"W:behavior_protection.mode", "\"detect\""}},
       {true, true, true, true, true, true, false, true, false}},
      {"a per-OS key switches an option off",
       false,
       {{"W:behavior_protection.mode", "\"detect\""}, {"W:advanced.kernel.registry", "false"}},
       {true, true, true, true, false, true, false, true, false}},
      {"sync driver loads need the global key",
       false,
       {{"W:behavior_protection.mode", "\"detect\""},
        {"W:advanced.kernel.enable_sync_driver_loads", "true"}},
       {true, true, true, true, true, true, false, true, false}},
      {"sync driver loads from the global key",
       false,
       {{"W:behavior_protection.mode", "\"detect\""},
        {"G:kernel.enable_sync_driver_loads", "true"}},
       {true, true, true, true, true, true, false, true, true}},
      {"malware without on-write scan",
       false,
       {{"W:malware.mode", "\"prevent\""}, {"W:malware.on_write_scan", "false"}},
       {true, false, false, false, false, false, true, false, false}},
      {"malware with on-write scan",
       false,
       {{"W:malware.mode", "\"prevent\""}},
       {true, true, false, false, false, false, true, false, false}},
      {"host isolation needs network notifications",
       true,
       {{"actions.windows.host_isolation.enabled", "true"}},
       {false, false, true, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset inside the loop too, because TearDown runs only after the last case and support set by
    // one case would otherwise carry over.
    MetadataThread::ResetHostIsolationSupportedForTest();
    if (c.isolationSupported) MetadataThread::SetHostIsolationSupported();
    Parse parse;
    parse.Read(c.keys, kReaders);
    const auto& k = parse.Get<PolicyConfig::KernelSection>("kernel");
    EXPECT_EQ(k.process, c.expected.process);
    EXPECT_EQ(k.fileWrite, c.expected.fileWrite);
    EXPECT_EQ(k.network, c.expected.network);
    EXPECT_EQ(k.fileAccess, c.expected.fileAccess);
    EXPECT_EQ(k.registry, c.expected.registry);
    EXPECT_EQ(k.registryAccess, c.expected.registryAccess);
    EXPECT_EQ(k.syncImageLoad, c.expected.syncImageLoad);
    EXPECT_EQ(k.asyncImageLoad, c.expected.asyncImageLoad);
    EXPECT_EQ(k.syncDriverLoads, c.expected.syncDriverLoads);
    // No case asks for file-open events, and connect is on by default.
    EXPECT_FALSE(k.fileOpen);
    EXPECT_TRUE(k.connect);
    EXPECT_EQ(tktest::Answer(parse.response, Response::kConfigureKernel),
              "success: Successfully read kernel configuration");
    // The isolation case is the only one that sets support, so the same flag also gives the
    // expected log text.
    EXPECT_TRUE(
        parse.Logged(std::string("    Isolate Host: ") + (c.isolationSupported ? "yes" : "no")))
        << parse.log;
  }
}

TEST_F(KernelSection, AccessPathsAndLoopback) {
  Parse parse;
  parse.Read({{"W:events.registry", "true"},
              {"W:events.network", "true"},
              {"G:events.event_on_access.registry_paths", R"(["HKLM\\A"])"},
              {"W:advanced.events.event_on_access.registry_paths", "\"HKLM\\\\B,HKLM\\\\C\""},
              {"W:advanced.kernel.network_report_loopback", "false"}},
             kReaders);
  const auto& k = parse.Get<PolicyConfig::KernelSection>("kernel");
  EXPECT_TRUE(k.registryAccess);
  // Proves both the merge and its order: the global entry comes first, then the two items split
  // from the Windows string.
  EXPECT_EQ(k.registryAccessPaths, (std::vector<std::string>{"HKLM\\A", "HKLM\\B", "HKLM\\C"}));
  // No file events were asked for, so file access stays off although registry access is on.
  EXPECT_FALSE(k.fileAccess);
  // No de-duplication key is given, so this is the one-hour default.
  EXPECT_EQ(k.accessEventDedupeTimeMs, 3600000u);
  EXPECT_TRUE(k.network);
  EXPECT_FALSE(k.networkLoopback);
  // Comes from the events section's default, which shows that the value is handed on to the kernel
  // section.
  EXPECT_EQ(k.callStackTimeoutMicroseconds, 100000u);
}

TEST_F(KernelSection, FileWatchPlacesAreReadOnlyWhileFileWritesAreReported) {
  {
    Parse parse;
    // The text is unescaped twice, by C++ and by JSON, so four backslashes in the source end up as
    // the single one in Z:\etc.
    parse.Read(
        {{"W:events.file", "true"}, {"W:advanced.kernel.file_watch_paths", "\"/tmp,Z:\\\\etc\""}},
        kReaders);
    const auto& k = parse.Get<PolicyConfig::KernelSection>("kernel");
    EXPECT_TRUE(k.fileWrite);
    EXPECT_EQ(k.fileWatchPaths, (std::vector<std::string>{"/tmp", "Z:\\etc"}));
  }
  {
    Parse parse;
    // The path key is present here, but it is not consulted because file writes are off.
    parse.Read({{"W:events.file", "false"}, {"W:advanced.kernel.file_watch_paths", "\"/tmp\""}},
               kReaders);
    EXPECT_TRUE(parse.Get<PolicyConfig::KernelSection>("kernel").fileWatchPaths.empty());
  }
  {
    // Without the key nothing is watched.
    Parse parse;
    parse.Read({{"W:events.file", "true"}}, kReaders);
    EXPECT_TRUE(parse.Get<PolicyConfig::KernelSection>("kernel").fileWatchPaths.empty());
  }
}

TEST_F(KernelSection, HardeningAndFeatureFlags) {
  struct Case {
    const char* name;
    std::vector<KeyValue> keys;
    const char* ppl;
    // The expected states of switches A, B and F after both flag lists.
    bool a, b, f;
  };
  // In the case where the Windows key turns image hardening off, the global antimalware key is
  // true and the result is still "no", because the second hardening depends on the first. In the
  // last case A is on globally and off for Windows, while B is named only globally and stays on.
  const Case cases[] = {
      {"defaults", {}, "no", false, false, true},
      {"global PPL hardening alone",
       {{"G:attack_surface_reduction.ppl.harden_images_v2", "true"}},
       "yes",
       false,
       false,
       true},
      {"both PPL hardenings",
       {{"G:attack_surface_reduction.ppl.harden_images_v2", "true"},
        {"G:attack_surface_reduction.ppl.harden_am_images_v2", "true"}},
       "full",
       false,
       false,
       true},
      {"per-OS key turns PPL hardening off",
       {{"G:attack_surface_reduction.ppl.harden_images_v2", "true"},
        {"W:advanced.kernel.ppl.harden_images", "false"},
        {"G:attack_surface_reduction.ppl.harden_am_images_v2", "true"}},
       "no",
       false,
       false,
       true},
      {"the per-OS flag list wins",
       {{"G:flags", R"(["tk-kernel-a","tk-kernel-b"])"},
        {"W:advanced.flags", "\"tk-kernel-no-a,tk-kernel-no-f\""}},
       "no",
       false,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parse parse;
    parse.Read(c.keys, kReaders);
    const auto& k = parse.Get<PolicyConfig::KernelSection>("kernel");
    EXPECT_TRUE(parse.Logged(std::string("    Harden PPL Images: ") + c.ppl)) << parse.log;
    EXPECT_EQ(k.featureA, c.a);
    EXPECT_EQ(k.featureB, c.b);
    EXPECT_EQ(k.featureF, c.f);
    // No case carries the off token for D, so its default must survive every flag list used here.
    EXPECT_TRUE(k.featureD);
    // The published flag has to match the section's own switch after each parse, including when it
    // goes back from off to on.
    EXPECT_EQ(Core::startupWindowEnabled.load(), c.f);
  }
}

// The driver's call-stack capture limit is on unless a flag list turns
// switch E off.
TEST_F(KernelSection, TheCaptureLimitIsOnUnlessAFlagTurnsItOff) {
  // Both lists can switch the limit off. The last case turns off D instead, which must leave the
  // limit alone.
  const struct {
    std::vector<KeyValue> keys;
    bool limit;
  } cases[] = {
      {{}, true},
      {{{"W:advanced.flags", "\"tk-kernel-no-e\""}}, false},
      {{{"G:flags", R"(["tk-kernel-no-e"])"}}, false},
      {{{"W:advanced.flags", "\"tk-kernel-no-d\""}}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Parse parse;
    parse.Read(cases[i].keys, kReaders);
    EXPECT_EQ(parse.Get<PolicyConfig::KernelSection>("kernel").stackCaptureLimit, cases[i].limit);
  }
}

}  // namespace
