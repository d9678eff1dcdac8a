// The device-control state file: a fresh state writes an empty version-1
// file, a wrong version or a torn file is replaced by an empty state, a
// stale ".tmp" left by a crash is cleared by the next save while one that
// cannot be removed blocks every save, and identifiers outside ASCII
// survive a save and a load.
#include "host/containment/device_control/device_control_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/logging/log_capture_test_util.h"
#include "document/buffer.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "testing/sandbox_fixture.h"

namespace {

class DeviceControlStateTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    WString directory = InstallLib::GetStateDirectory();
    if (!directory.empty() && directory.back() != u'\\') directory += u'\\';
    path_ = directory + kDeviceControlStateFile;
  }
  std::string Text(const WString& path) const {
    Buffer content;
    if (Vantrell::File::ReadWholeFile(path, content, false, 1 << 20) != kStatusSuccess) {
      return "<none>";
    }
    return std::string(content.View());
  }
  void Write(const WString& path, const std::string& text) const {
    (void)Vantrell::File::DeleteFile(path);
    ASSERT_EQ(Vantrell::File::WriteWholeFile(path, text.data(), text.size()), kStatusSuccess);
  }

  WString path_;
};

TEST_F(DeviceControlStateTest, StartFilesAreKeptOrReplacedByAnEmptyState) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
    size_t ids;
    const char* after;  // the file after LoadOrReset
  };
  const char* kEmpty = R"({"blocked_ids":[],"schema_version":1})";
  const Case cases[] = {
      {"no file", nullptr, 0, kEmpty},
      {"version 2", R"({"schema_version":2,"blocked_ids":["a"]})", 0, kEmpty},
      {"version beyond 32 bits", R"({"schema_version":4294967297,"blocked_ids":[]})", 0, kEmpty},
      {"torn write", R"({"schema_version":1,"blocked_id)", 0, kEmpty},
      {"no list is kept as it is", R"({"schema_version":1})", 0, R"({"schema_version":1})"},
      {"two devices", R"({"schema_version":1,"blocked_ids":["b","a"],"x":1})", 2,
       R"({"schema_version":1,"blocked_ids":["b","a"],"x":1})"},
      {"a list element that is no text", R"({"schema_version":1,"blocked_ids":["a",{}]})", 0,
       kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Vantrell::File::DeleteFile(path_);
    if (c.file != nullptr) Write(path_, c.file);
    DeviceControlState state(path_);
    state.LoadOrReset();
    EXPECT_EQ(state.Snapshot().size(), c.ids);
    EXPECT_EQ(Text(path_), c.after);
  }
}

TEST_F(DeviceControlStateTest, WithoutAPathNothingIsWritten) {
  DeviceControlState unnamed;
  EXPECT_EQ(unnamed.Add(u"x"), kStatusInvalidOrUnpermittedStateEncountered);
  unnamed.LoadOrReset();
  EXPECT_EQ(unnamed.Snapshot().size(), 0u);
  EXPECT_EQ(Text(u".tmp"), "<none>") << "no file beside the working directory";
  EXPECT_EQ(Text(u"device_control_state.json"), "<none>");
}

TEST_F(DeviceControlStateTest, ChangesRewriteTheFileAndSurviveAReload) {
  DeviceControlState state(path_);
  state.LoadOrReset();
  const WString phone = u"\\\\?\\usb#vid_04e8&pid_6860#Gerät-ü€😀";
  ASSERT_EQ(state.Add(phone), kStatusSuccess);
  ASSERT_EQ(state.Add(u"b-device"), kStatusSuccess);
  ASSERT_EQ(state.Remove(u"never-there"), kStatusSuccess);
  DeviceControlState reloaded(path_);
  reloaded.LoadOrReset();
  EXPECT_EQ(reloaded.Snapshot(), (std::set<WString>{phone, u"b-device"}));
  ASSERT_EQ(reloaded.Remove(phone), kStatusSuccess);
  EXPECT_EQ(Text(path_), R"({"blocked_ids":["b-device"],"schema_version":1})");
}

TEST_F(DeviceControlStateTest, AStaleTemporaryFileIsClearedButOneThatCannotBeBlocksSaves) {
  DeviceControlState state(path_);
  state.LoadOrReset();
  ASSERT_EQ(state.Add(u"kept"), kStatusSuccess);
  // A crash between the write of the temporary file and its move.
  Write(path_ + u".tmp", R"({"schema_version":1,"blocked_i)");
  DeviceControlState restarted(path_);
  restarted.LoadOrReset();
  EXPECT_EQ(restarted.Snapshot(), (std::set<WString>{u"kept"}));
  ASSERT_EQ(restarted.Add(u"new"), kStatusSuccess);
  EXPECT_EQ(Text(path_ + u".tmp"), "<none>");
  EXPECT_EQ(Text(path_), R"({"blocked_ids":["kept","new"],"schema_version":1})");

  // A directory in the temporary file's place cannot be removed as a file.
  ASSERT_EQ(Vantrell::File::CreateDirectory(path_ + u".tmp", nullptr), kStatusSuccess);
  Write(path_ + u".tmp\\inside", "x");
  EXPECT_EQ(restarted.Add(u"third"), kStatusAlreadyExists);
  EXPECT_EQ(restarted.Remove(u"kept"), kStatusAlreadyExists);
  EXPECT_EQ(Text(path_), R"({"blocked_ids":["kept","new"],"schema_version":1})")
      << "the file keeps the last successful write";
}

// A state file that cannot be replaced fails the save with the system's
// reason, and the temporary file goes again.
TEST_F(DeviceControlStateTest, AStateFileThatCannotBeReplacedFailsTheSaveWithTheReason) {
  DeviceControlState state(path_);
  ASSERT_EQ(Vantrell::File::CreateDirectory(path_, nullptr), kStatusSuccess);
  Write(path_ + u"\\inside", "x");
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(state.Add(u"blocked"), kStatusFailureRenamingFile);
  EXPECT_EQ(Text(path_ + u".tmp"), "<none>");
  const auto lines = log.lines();
  const auto found = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.text.find("Device control failed to rename temp file [") != std::string::npos;
  });
  ASSERT_NE(found, lines.end());
  const std::string reason = found->text.substr(found->text.rfind("]: ") + 3);
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(reason.find("error "), std::string::npos) << "the system's text: " << reason;
  EXPECT_EQ(reason.find("the move was refused"), std::string::npos) << reason;
}

}  // namespace
