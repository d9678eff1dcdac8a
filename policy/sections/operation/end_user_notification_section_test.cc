#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/install_layout.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/section_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"

namespace {

using Section = PolicyConfig::EndUserNotificationSection;

class EndUserNotificationSectionTest : public tktest::SandboxFixture {};

struct PopupView {
  bool enabled;
  std::string message;
  bool operator==(const PopupView&) const = default;
};

PopupView View(const PolicyConfig::PopupSettings& popup) {
  PopupView view{popup.enabled, ""};
  EXPECT_EQ(popup.message.CopyUtf8(view.message), kStatusSuccess);
  return view;
}

std::vector<PopupView> Popups(const Section& s) {
  return {View(s.malwarePopup), View(s.behaviorProtectionPopup), View(s.memoryProtectionPopup),
          View(s.ransomwarePopup), View(s.deviceControlPopup)};
}

TEST_F(EndUserNotificationSectionTest, ReadsEachPopupAndAlwaysAnswersSuccess) {
  const PopupView on{true, ""};
  struct Case {
    const char* name;
    const char* windows;
    std::vector<PopupView> popups;  // malware, behavior, memory, ransomware, device control
  };
  const std::vector<Case> cases = {
      {"nothing configured", "{}", {on, on, on, on, on}},
      {"only ransomware disabled",
       R"({"popup":{"ransomware":{"enabled":false}}})",
       {on, on, on, {false, ""}, on}},
      {"every popup",
       R"({"popup":{"malware":{"enabled":false,"message":"Malware {action}: {filename}"},
           "behavior_protection":{"enabled":true,"message":"Rule {rule}"},
           "memory_protection":{"enabled":false,"message":"Memory"},
           "ransomware":{"message":"Ransom"},
           "device_control":{"enabled":false,"message":"Gerät blockiert ✓"}}})",
       {{false, "Malware {action}: {filename}"},
        {true, "Rule {rule}"},
        {false, "Memory"},
        {true, "Ransom"},
        {false, "Gerät blockiert ✓"}}},
      {"values of another kind",
       R"({"popup":{"malware":{"enabled":"no","message":["x"]},"device_control":{"enabled":0}}})",
       {on, on, on, on, on}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = tktest::ReadWith<Section>(tktest::WindowsPolicy(c.windows));
    EXPECT_EQ(Popups(out.section), c.popups);
    const tktest::ActionAnswer answer =
        tktest::AnswerOf(out.response, Response::kConfigureUserNotification);
    EXPECT_EQ(answer.status, "success");
    EXPECT_EQ(answer.message, "Successfully read user notification configuration");
  }
}

TEST_F(EndUserNotificationSectionTest, LogsMessagesUnchangedAndSetsTheImagePath) {
  const auto out = tktest::ReadWith<Section>(tktest::WindowsPolicy(
      R"({"popup":{"device_control":{"enabled":false,"message":"Gerät blockiert ✓"}}})"));
  for (const char* line : {"Malware popup config:", "Behavior Protection popup config:",
                           "Memory Protection popup config:", "Ransomware popup config:",
                           "Device control popup config:", "    enabled:  false",
                           "    message:  Gerät blockiert ✓", "    enabled:  true"}) {
    EXPECT_TRUE(out.Logged(line)) << line;
  }
  EXPECT_EQ(out.section.imagePath, InstallLib::ResourcesDirectory + u"tarnvik-brackwater.png");
  // The resources directory is created when missing.
  const winemu::DWORD attributes =
      winemu::GetFileAttributesW(InstallLib::ResourcesDirectory.c_str());
  ASSERT_NE(attributes, winemu::INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & winemu::FILE_ATTRIBUTE_DIRECTORY, 0u);

  // A snapshot keeps its own messages after the reader is gone.
  auto reader = std::make_unique<Section>(out.section);
  const Section snapshot(*reader);
  reader.reset();
  EXPECT_EQ(View(snapshot.deviceControlPopup), (PopupView{false, "Gerät blockiert ✓"}));
}

}  // namespace
