#include "policy/settings/feature_flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"

namespace {

std::string Digest(const std::string& text) {
  std::string hex;
  EXPECT_EQ(FeatureFlagDigest(text, hex), kStatusSuccess);
  return hex;
}

TEST(FeatureFlags, DigestIsLowerCaseHexSha256) {
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FeatureFlags, KnownDigestsSetTheirSwitches) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool first;
    bool second;
  };
  const std::vector<Case> cases = {
      {"no flags", {}, false, true},
      {"first flag", {"enable-first"}, true, true},
      {"second flag stores false", {"disable-second"}, false, false},
      {"twice is the same", {"enable-first", "enable-first"}, true, true},
      {"unknown and empty ignored", {"", "enable-First", "other"}, false, true},
      {"both", {"disable-second", "x", "enable-first"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool first = false;
    bool second = true;
    const FeatureFlagTable table = {
        {Digest("enable-first"), {&first, true}},
        {Digest("disable-second"), {&second, false}},
        {Digest("no-switch"), {nullptr, true}},
    };
    tktest::LogCapture log;
    ProcessFeatureFlags(table, c.flags);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(log.Count(kLogWarning, "ProcessFeatureFlags"), 0u);
  }
  // An entry without a switch is harmless.
  const FeatureFlagTable table = {{Digest("no-switch"), {nullptr, true}}};
  ProcessFeatureFlags(table, {"no-switch"});
}

TEST(FeatureFlags, MarkersInAnArtifactEnableOptions) {
  PolicyConfig::ArtifactMap artifacts;
  artifacts["trustlist"] = Buffer(std::string_view("{\"hash\":\"sha1\",\"x\":\"md5\"}"));
  struct Case {
    const char* name;
    const char* artifact;
    bool sha1_before;
    bool sha1;
    bool md5;
    bool sha256;
    size_t lines;
  };
  const std::vector<Case> cases = {
      {"markers found", "trustlist", false, true, true, false, 2},
      {"switch already on is skipped", "trustlist", true, true, true, false, 1},
      {"absent artifact changes nothing", "missing", false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool sha1 = c.sha1_before;
    bool md5 = false;
    bool sha256 = false;
    const std::vector<Util::ImplicitOption> options = {
        {"sha1", "events.hash.sha1", &sha1},
        {"md5", "events.hash.md5", &md5},
        {"a-marker-longer-than-the-whole-artifact-text-is-never-found", "events.hash.sha256",
         &sha256},
        {"", "no.switch", nullptr},
    };
    tktest::LogCapture log(kLogInfo);
    Util::EnableOptionsFoundInArtifact(artifacts, c.artifact, options);
    EXPECT_EQ(sha1, c.sha1);
    EXPECT_EQ(md5, c.md5);
    EXPECT_EQ(sha256, c.sha256);
    EXPECT_EQ(log.Count(kLogInfo, "Implicitly enabling '"), c.lines);
  }

  // Two options on one switch: the second is skipped once the first matched;
  // an empty marker always matches.
  bool shared = false;
  bool empty_marker = false;
  tktest::LogCapture log(kLogInfo);
  Util::EnableOptionsFoundInArtifact(
      artifacts, "trustlist",
      {{"md5", "a", &shared}, {"sha1", "b", &shared}, {"", "c", &empty_marker}});
  EXPECT_TRUE(shared);
  EXPECT_TRUE(empty_marker);
  EXPECT_EQ(
      log.Count(kLogInfo, "Implicitly enabling 'a' because 'md5' found in artifact: trustlist"),
      1u);
  EXPECT_EQ(log.Count(kLogInfo, "Implicitly enabling 'b'"), 0u);
}

}  // namespace
