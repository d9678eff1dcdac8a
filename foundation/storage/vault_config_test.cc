#include "foundation/storage/vault_config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/logging/log_capture_test_util.h"
#include "foundation/storage/vault_lib.h"
#include "foundation/storage/vault_test_util.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace {

class VaultConfigTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    Vault::ResetForTesting();
    VaultConfig::ResetForTesting();
  }
  void TearDown() override {
    tktest::RestoreRenames();
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    SandboxFixture::TearDown();
  }

  static NimboStatus Store(const std::string& text) {
    return VaultConfig::StoreConfig(text.data(), text.size());
  }
  static NimboStatus Seal(const std::string& text, bool arm_on_disconnect) {
    return VaultConfig::SealConfig(text.data(), text.size(), arm_on_disconnect);
  }
  static std::string Current() {
    std::string text;
    EXPECT_EQ(VaultConfig::ReadConfig(text), kStatusSuccess);
    return text;
  }
  static void AdvanceSeconds(winemu::ScopedManualClock& clock, uint64_t seconds) {
    clock->Advance(seconds * 1000);
  }
  // Flips one byte of the stored "config" so that it no longer decrypts.
  static void TamperStoredConfig() {
    std::shared_ptr<Vault> vault = Vault::Open();
    ASSERT_TRUE(vault);
    WString path;
    ASSERT_EQ(vault->KeyFilePath("config", 6, path), kStatusSuccess);
    const std::string file = tktest::LinuxPath(path);
    std::string bytes = tktest::ReadBytes(file);
    ASSERT_GT(bytes.size(), 30u);
    bytes[30] = static_cast<char>(bytes[30] ^ 0x40);
    tktest::WriteBytes(file, bytes);
  }

  winemu::ScopedManualClock clock_;
};

TEST_F(VaultConfigTest, FirstReadStoresTheDefaultDocumentOnce) {
  const std::string& document = VaultConfig::DefaultDocument();
  EXPECT_EQ(document.front(), '\n');
  EXPECT_EQ(document.back(), '\n');
  std::string text, timestamp;
  ASSERT_EQ(VaultConfig::ReadConfigFromVault(text, timestamp), kStatusSuccess);
  EXPECT_EQ(text, document);
  EXPECT_EQ(timestamp, "2026-01-01T00:00:00.000Z");

  // Later reads find it stored: the time does not move.
  AdvanceSeconds(clock_, 60);
  Quorvel::QuorvelMap config;
  std::string later;
  ASSERT_EQ(VaultConfig::LoadEndpointConfig(config, later), kStatusSuccess);
  EXPECT_EQ(later, timestamp);
  uint64_t revision = 99;
  EXPECT_EQ(config.GetU64ByPath("revision", revision), kStatusSuccess);
  EXPECT_EQ(revision, 0u);
  const struct {
    const char* path;
    const char* value;
  } members[] = {
      {"maristo.agent.id", "00000000-0000-0000-0000-000000000000"},
      {"maristo.agent.logging.level", "info"},
      {"maristo.host.id", "00000000-0000-0000-0000-000000000000"},
      {"inputs[0].id", "00000000-0000-0000-0000-000000000000"},
      {"inputs[0].name", "initial"},
  };
  for (const auto& m : members) {
    std::string value;
    EXPECT_EQ(config.GetStringByPath(m.path, value), kStatusSuccess) << m.path;
    EXPECT_EQ(value, m.value) << m.path;
  }
}

TEST_F(VaultConfigTest, StoredTextThatIsNotJsonFailsToLoad) {
  ASSERT_EQ(Store("not json"), kStatusSuccess);
  tktest::LogCapture log(kLogError);
  Quorvel::QuorvelMap config;
  std::string timestamp;
  EXPECT_NE(VaultConfig::LoadEndpointConfig(config, timestamp), kStatusSuccess);
  EXPECT_EQ(log.Count(kLogError, "Failed to load Vodazere config"), 1u);
  EXPECT_EQ(Current(), "not json");
}

TEST_F(VaultConfigTest, UnreadableConfigIsReported) {
  ASSERT_EQ(Store("{}"), kStatusSuccess);
  TamperStoredConfig();
  tktest::LogCapture log(kLogError);
  std::string text = "untouched";
  EXPECT_EQ(VaultConfig::ReadConfig(text), kStatusDecryptionFailed);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(log.Count(kLogError, "Failed to read config from vault"), 1u);
}

TEST_F(VaultConfigTest, SealRefusesWritesUntilCleared) {
  ASSERT_EQ(Store("{\"previous\": 1}"), kStatusSuccess);
  ASSERT_EQ(Seal("{\"placeholder\": 1}", false), kStatusSuccess);
  EXPECT_TRUE(VaultConfig::IsSealed());
  EXPECT_EQ(Store("{\"new\": 1}"), kStatusReadOnly);
  EXPECT_EQ(Seal("{\"again\": 1}", true), kStatusReadOnly);
  EXPECT_EQ(Current(), "{\"placeholder\": 1}");

  // Without arm-on-disconnect the timer never starts.
  VaultConfig::ArmSealTimer();
  AdvanceSeconds(clock_, 10 * VaultConfig::kDefaultSealTimeoutSeconds);
  EXPECT_TRUE(VaultConfig::IsSealed());
  EXPECT_FALSE(VaultConfig::TakeRestoredFlag());
  EXPECT_EQ(Current(), "{\"placeholder\": 1}");

  VaultConfig::ClearSeal();
  EXPECT_FALSE(VaultConfig::IsSealed());
  ASSERT_EQ(Store("{\"new\": 1}"), kStatusSuccess);
  EXPECT_EQ(Current(), "{\"new\": 1}");
}

TEST_F(VaultConfigTest, ArmedSealTimesOutAndRestoresThePreviousConfig) {
  const struct {
    const char* what;
    bool previous_readable;
  } cases[] = {{"readable", true}, {"unreadable", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VaultConfig::ResetForTesting();
    ASSERT_EQ(Store("{\"previous\": 1}"), kStatusSuccess);
    tktest::LogCapture log(kLogWarning);
    if (!c.previous_readable) TamperStoredConfig();
    ASSERT_EQ(Seal("{\"placeholder\": 1}", true), kStatusSuccess);
    EXPECT_EQ(log.Count(kLogError, "Failed to save config before sealing"),
              c.previous_readable ? 0u : 1u);
    VaultConfig::ArmSealTimer();
    AdvanceSeconds(clock_, 899);
    EXPECT_TRUE(VaultConfig::IsSealed());
    EXPECT_FALSE(VaultConfig::TakeRestoredFlag());
    AdvanceSeconds(clock_, 1);
    EXPECT_FALSE(VaultConfig::IsSealed());
    EXPECT_EQ(log.Count(kLogWarning, "Vodazere config seal timeout, restoring previous config."),
              1u);
    EXPECT_EQ(Current(),
              c.previous_readable ? "{\"previous\": 1}" : VaultConfig::DefaultDocument());
    EXPECT_TRUE(VaultConfig::TakeRestoredFlag());
    EXPECT_FALSE(VaultConfig::TakeRestoredFlag());
    ASSERT_EQ(Store("{\"after\": 1}"), kStatusSuccess);
  }
}

TEST_F(VaultConfigTest, ArmingAgainKeepsTheFirstDeadline) {
  ASSERT_EQ(Store("{\"previous\": 1}"), kStatusSuccess);
  ASSERT_EQ(Seal("{\"placeholder\": 1}", true), kStatusSuccess);
  VaultConfig::ArmSealTimer();
  AdvanceSeconds(clock_, 500);
  VaultConfig::ArmSealTimer();
  AdvanceSeconds(clock_, 400);
  // The write applies the expired seal first, then goes on.
  ASSERT_EQ(Store("{\"new\": 1}"), kStatusSuccess);
  EXPECT_EQ(Current(), "{\"new\": 1}");
  EXPECT_TRUE(VaultConfig::TakeRestoredFlag());
  // The restore ended the seal's arming too: a new seal needs its own.
  EXPECT_FALSE(VaultConfig::IsSealed());
}

TEST_F(VaultConfigTest, FailedRestoreStaysSealedAndIsRetried) {
  ASSERT_EQ(Store("{\"previous\": 1}"), kStatusSuccess);
  ASSERT_EQ(Seal("{\"placeholder\": 1}", true), kStatusSuccess);
  VaultConfig::ArmSealTimer();
  AdvanceSeconds(clock_, VaultConfig::kDefaultSealTimeoutSeconds);
  tktest::LogCapture log(kLogError);
  tktest::FailRenames(-1);
  {
    tktest::ClockPump pump(clock_.clock(), 100);  // 100-ms retry sleeps end at once
    EXPECT_TRUE(VaultConfig::IsSealed());
    EXPECT_EQ(Store("{\"new\": 1}"), kStatusReadOnly);
  }
  EXPECT_EQ(log.Count(kLogError, "Vodazere config seal timeout, unable to restore saved config"),
            2u);
  tktest::RestoreRenames();
  EXPECT_EQ(Current(), "{\"placeholder\": 1}");
  EXPECT_FALSE(VaultConfig::IsSealed());
  EXPECT_TRUE(VaultConfig::TakeRestoredFlag());
  EXPECT_EQ(Current(), "{\"previous\": 1}");
}

TEST_F(VaultConfigTest, FailedWriteLeavesTheSealStateUnchanged) {
  ASSERT_EQ(Store("{\"previous\": 1}"), kStatusSuccess);
  tktest::LogCapture log(kLogError);
  tktest::FailRenames(-1);
  {
    tktest::ClockPump pump(clock_.clock(), 100);  // 100-ms retry sleeps end at once
    EXPECT_EQ(Seal("{\"placeholder\": 1}", true), kStatusFailedToCopyAFile);
  }
  tktest::RestoreRenames();
  EXPECT_EQ(log.Count(kLogError, "Failed to write config to vault"), 1u);
  EXPECT_FALSE(VaultConfig::IsSealed());
  EXPECT_EQ(Current(), "{\"previous\": 1}");
  ASSERT_EQ(Store("{\"new\": 1}"), kStatusSuccess);
}

}  // namespace
