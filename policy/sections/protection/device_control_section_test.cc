#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/section_test_util.h"

namespace {

using Outcome = tktest::ReadOutcome<PolicyConfig::DeviceControlSection>;

Outcome Read(const std::string& windows) {
  return tktest::ReadWith<PolicyConfig::DeviceControlSection>(tktest::WindowsPolicy(windows));
}

TEST(DeviceControlSection, ReadsModeSwitchesAndAnswers) {
  struct Case {
    const char* name;
    const char* windows;
    // enabled, audit, no_execute, read_only, deny_all, filter images
    std::vector<bool> flags;
    const char* configure;   // configure_device_control status
    const char* loadConfig;  // load_config message ("" none)
  };
  const std::vector<Case> cases = {
      {"read only and enabled",
       R"({"device_control":{"usb_storage":"read_only","enabled":true}})",
       {true, false, false, true, false, true},
       "success",
       ""},
      {"audit",
       R"({"device_control":{"usb_storage":"audit","enabled":true}})",
       {true, true, false, false, false, true},
       "success",
       ""},
      {"no execute, enabled absent",
       R"({"device_control":{"usb_storage":"no_execute"}})",
       {false, false, true, false, false, true},
       "success",
       ""},
      {"deny all, images not filtered",
       R"({"device_control":{"usb_storage":"deny_all","enabled":true},
           "advanced":{"device_control":{"filter_images":false}}})",
       {true, false, false, false, true, false},
       "success",
       ""},
      {"capital letter",
       R"({"device_control":{"usb_storage":"Read_Only","enabled":true}})",
       {false, false, false, false, false, true},
       "",
       "Unknown device control USB storage mode (Read_Only)"},
      {"trailing blank, filter images still read",
       R"({"device_control":{"usb_storage":"audit ","enabled":true},
           "advanced":{"device_control":{"filter_images":false}}})",
       {false, false, false, false, false, false},
       "",
       "Unknown device control USB storage mode (audit )"},
      {"map without mode",
       R"({"device_control":{"enabled":true}})",
       {false, false, false, false, false, true},
       "",
       "Unknown device control USB storage mode ()"},
      {"mode of another kind",
       R"({"device_control":{"usb_storage":["audit"],"enabled":true}})",
       {false, false, false, false, false, true},
       "",
       "Unknown device control USB storage mode ()"},
      {"enabled of another kind",
       R"({"device_control":{"usb_storage":"audit","enabled":"yes"}})",
       {false, true, false, false, false, true},
       "success",
       ""},
      {"no map",
       R"({"advanced":{"device_control":{"filter_images":false}}})",
       {false, false, false, false, false, true},
       "success",
       ""},
      {"map of another kind",
       R"({"device_control":"deny_all"})",
       {false, false, false, false, false, true},
       "success",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Read(c.windows);
    const auto& s = out.section;
    EXPECT_EQ((std::vector<bool>{s.enabled, s.auditMode, s.blockExecuteMode, s.readOnlyMode,
                                 s.blockMode, s.filterImages}),
              c.flags);
    const tktest::ActionAnswer configure =
        tktest::AnswerOf(out.response, Response::kConfigureDeviceControl);
    EXPECT_EQ(configure.status, c.configure);
    if (*c.configure != '\0') {
      EXPECT_EQ(configure.message, "Successfully read device control configuration");
    }
    const tktest::ActionAnswer load = tktest::AnswerOf(out.response, Response::kLoadConfig);
    if (*c.loadConfig != '\0') {
      EXPECT_EQ(load.status, "failure");
      EXPECT_EQ(load.message, c.loadConfig);
    } else {
      EXPECT_EQ(load.status, "");
    }
  }
}

TEST(DeviceControlSection, MissingMapWarnsAndLogsTheBlock) {
  const Outcome out = Read("{}");
  EXPECT_TRUE(out.Logged("No device control configuration found, defaulting to disabled"));
  EXPECT_TRUE(out.Logged("field (inputs[0].policy.windows.device_control) not found in config"));
  for (const char* line :
       {"Read the device control config:", "    Enabled:  no", "    Audit mode:  no",
        "    Block execute mode:  no", "    Read only mode:  no", "    Block mode:  no",
        "    Filter images:  yes"}) {
    EXPECT_TRUE(out.Logged(line)) << line;
  }
}

TEST(DeviceControlSection, SnapshotIsAnIndependentCopy) {
  auto reader = std::make_unique<PolicyConfig::DeviceControlSection>(
      Read(R"({"device_control":{"usb_storage":"deny_all","enabled":true}})").section);
  const PolicyConfig::DeviceControlSection snapshot(*reader);
  reader.reset();
  EXPECT_TRUE(snapshot.enabled);
  EXPECT_TRUE(snapshot.blockMode);
  EXPECT_EQ(snapshot.Name(), "deviceControl");
}

}  // namespace
