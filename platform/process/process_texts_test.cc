#include "platform/process/process_texts.h"

#include <gtest/gtest.h>

#include "platform/process/process_test_util.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/modules/process_mitigations.h"

namespace {

using namespace PlatformProcesses;

TEST(ProcessTextsTest, ProtectionLevels) {
  struct Case {
    uint8_t type, signer;
    const char* text;
  };
  const Case cases[] = {
      {0, 3, ""},
      {1, 0, ""},
      {1, 3, "PsProtectedSignerAntimalware-Light"},
      {2, 6, "PsProtectedSignerWinTcb"},
      {3, 3, "PsProtectedSignerAntimalware-Unknown"},
      {1, 9, "Unknown-Light"},
      {2, 1, "PsProtectedSignerAuthenticode"},
      {2, 8, "PsProtectedSignerApp"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    ProtectionLevelToString(out, c.type, c.signer);
    EXPECT_EQ(out, c.text) << int(c.type) << "/" << int(c.signer);
  }
}

TEST(ProcessTextsTest, IntegrityElevationAndImpersonation) {
  const std::pair<uint32_t, const char*> integrity[] = {
      {0, "untrusted"},   {0xFFF, "untrusted"},  {0x1000, "low"},
      {0x2000, "medium"}, {0x2100, "medium"},    {0x3000, "high"},
      {0x4FFF, "system"}, {0x5000, "protected"}, {0x7000, "protected"}};
  for (const auto& [rid, text] : integrity) {
    std::string out;
    IntegrityLevelToString(out, rid);
    EXPECT_EQ(out, text) << rid;
  }
  std::string elevation = "kept";
  EXPECT_EQ(ElevationTypeToString(elevation, 0), kStatusExternalFailure);
  EXPECT_EQ(elevation, "kept");
  EXPECT_EQ(ElevationTypeToString(elevation, 4), kStatusExternalFailure);
  for (const auto& [value, text] :
       std::vector<std::pair<uint32_t, std::string>>{{1, "default"}, {2, "full"}, {3, "limited"}}) {
    EXPECT_EQ(ElevationTypeToString(elevation, value), kStatusSuccess);
    EXPECT_EQ(elevation, text);
  }
  WString level;
  ImpersonationLevelToString(level, 0);
  EXPECT_EQ(level, u"Anonymous");
  ImpersonationLevelToString(level, 3);
  EXPECT_EQ(level, u"Delegation");
  ImpersonationLevelToString(level, 7);
  EXPECT_EQ(level, u"Unknown(7)");
}

TEST(ProcessTextsTest, PageProtectionAndMemoryType) {
  const std::pair<uint32_t, const char*> cases[] = {
      {winemu::PAGE_GUARD | winemu::PAGE_READWRITE, "RW-"},
      {winemu::PAGE_GUARD, "ERR"},
      {0, "ERR"},
      {winemu::PAGE_READONLY | winemu::PAGE_EXECUTE, "R--"},
      {winemu::PAGE_NOACCESS, "---"},
      {winemu::PAGE_WRITECOPY, "RC-"},
      {winemu::PAGE_EXECUTE, "--X"},
      {winemu::PAGE_EXECUTE_READ | winemu::PAGE_NOCACHE, "R-X"},
      {winemu::PAGE_EXECUTE_READWRITE, "RWX"},
      {winemu::PAGE_EXECUTE_WRITECOPY | winemu::PAGE_WRITECOMBINE, "RCX"},
  };
  for (const auto& [protection, text] : cases) {
    std::string out;
    PageProtectionToString(protection, out);
    EXPECT_EQ(out, text) << protection;
  }
  std::string type = "kept";
  MemoryTypeToString(0, type);
  EXPECT_EQ(type, "kept");
  MemoryTypeToString(winemu::MEM_IMAGE, type);
  EXPECT_EQ(type, "IMAGE");
  MemoryTypeToString(winemu::MEM_MAPPED, type);
  EXPECT_EQ(type, "MAPPED");
  MemoryTypeToString(winemu::MEM_PRIVATE, type);
  EXPECT_EQ(type, "PRIVATE");
}

// The region fields' variant: the same lowest-bit code, but blanks where the
// document text would otherwise read "ERR" (free and reserved memory).
TEST(ProcessTextsTest, PageProtectionTextIsThreeBlanksWithoutAProtectionBit) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "   "},
      {winemu::PAGE_GUARD | winemu::PAGE_NOCACHE | winemu::PAGE_WRITECOMBINE, "   "},
      {0x800, "   "},
      {winemu::PAGE_NOACCESS, "---"},
      {winemu::PAGE_READONLY, "R--"},
      {winemu::PAGE_READWRITE | winemu::PAGE_GUARD, "RW-"},
      {winemu::PAGE_WRITECOPY, "RC-"},
      {winemu::PAGE_EXECUTE, "--X"},
      {winemu::PAGE_EXECUTE_READ, "R-X"},
      {winemu::PAGE_EXECUTE_READWRITE, "RWX"},
      {winemu::PAGE_EXECUTE_WRITECOPY, "RCX"},
      // The lowest set bit decides.
      {winemu::PAGE_EXECUTE_READWRITE | winemu::PAGE_READWRITE, "RW-"},
      {winemu::PAGE_EXECUTE_WRITECOPY | winemu::PAGE_EXECUTE, "--X"},
  };
  for (const auto& [protection, text] : cases) {
    std::string out = "stale";
    PageProtectionToText(protection, out);
    EXPECT_EQ(out, text) << std::hex << protection;
  }
}

class MitigationTextsTest : public ::testing::Test {
 protected:
  void TearDown() override { winemu::ResetProcessMitigationsForTesting(); }
};

TEST_F(MitigationTextsTest, OneTextPerEnabledPolicy) {
  tktest::SleepingChild child;
  std::vector<std::string> texts = {"earlier"};
  ASSERT_TRUE(GetMitigationPolicyTexts(child.pid(), texts));
  EXPECT_EQ(texts, std::vector<std::string>{"earlier"}) << "no policy set, no text";

  winemu::SetProcessMitigationPolicyForTesting(child.pid(), winemu::ProcessSignaturePolicy, 0x1);
  winemu::SetProcessMitigationPolicyForTesting(child.pid(), winemu::ProcessControlFlowGuardPolicy,
                                               0x1);
  texts.clear();
  ASSERT_TRUE(GetMitigationPolicyTexts(child.pid(), texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"Microsoft only", "CF Guard"}));

  winemu::SetProcessMitigationPolicyForTesting(child.pid(), winemu::ProcessSignaturePolicy, 0x7);
  winemu::SetProcessMitigationPolicyForTesting(child.pid(), winemu::ProcessDynamicCodePolicy, 0x5);
  // Shadow-stack phrases follow the table's order, not the bit order.
  winemu::SetProcessMitigationPolicyForTesting(child.pid(), winemu::ProcessUserShadowStackPolicy,
                                               (1u << 0) | (1u << 2) | (1u << 5) | (1u << 9));
  texts.clear();
  ASSERT_TRUE(GetMitigationPolicyTexts(child.pid(), texts));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Microsoft only, Windows Store only",
                       "Prohibit dynamic code, Allow remote downgrade",
                       "User Shadow Stack enabled, Block non-CET binaries, Validate IP that sets "
                       "context, IP validation in relaxed mode",
                       "CF Guard"}));

  winemu::SetProcessMitigationPolicyForTesting(child.pid(), winemu::ProcessSignaturePolicy, 0x4);
  texts.clear();
  ASSERT_TRUE(GetMitigationPolicyTexts(child.pid(), texts));
  EXPECT_EQ(texts.front(), "Opt-in to restrict to Microsoft, Windows Store and WHQL");

  child.Kill();
  texts.clear();
  EXPECT_FALSE(GetMitigationPolicyTexts(child.pid(), texts));
  EXPECT_TRUE(texts.empty());
}

}  // namespace
