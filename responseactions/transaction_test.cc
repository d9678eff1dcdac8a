// Transactions on real state files: the save through the staging copy, the
// resume of every kind of stored directory, a finish whose directory cannot
// be removed, and action ids that cannot name a directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "responseactions/response_actions_test_util.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"

namespace {

namespace fs = std::filesystem;
using tkprobe::CodeOf;
using tkprobe::ProbeTransaction;

// A file that cannot be opened reads as an empty string, so a caller that must tell a missing file
// from an empty one has to check for existence itself.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next line runs. An existing file is truncated first, which lets a loop reuse one path; a
// failed write is not reported.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `state` goes in without quotes, so a case can pass a number of any width, and `extra` must bring
// its own leading comma: `,"finished":true` lands right after the comment field. Nothing is
// escaped, so the arguments must already be fit for a JSON string.
std::string StateJson(const std::string& id, const std::string& state,
                      const std::string& started = "2026-01-01T00:00:00.000Z",
                      const std::string& extra = "") {
  return R"({"version":1,"state":)" + state + R"(,"action_id":")" + id +
         R"(","payload":"p","started_at":")" + started + R"(","comment":"")" + extra + "}";
}

class TransactionTest : public tkprobe::FeatureFixture {};

TEST_F(TransactionTest, SaveReplacesTheStateInOneStepAndAFailedSaveIsReported) {
  const std::string id = "save-1";
  ProbeTransaction record(ResponseActions::TransactionDirectory(tkprobe::kProbeCommand, id));
  // create_directories returns true only when it made something, so this also shows that no
  // directory of an earlier run is being reused.
  ASSERT_TRUE(fs::create_directories(TransactionPath(id)));
  record.state = 2;
  record.actionId = id;
  record.startedAt = "2026-01-01T00:00:00.000Z";
  record.comment = "";
  record.payload = "payload-1";
  ASSERT_EQ(record.SaveState(), kStatusSuccess);
  // The first save found no state.json; this one has to replace an existing file. The state 4
  // loaded below shows that the second save won.
  record.state = 4;
  ASSERT_EQ(record.SaveState(), kStatusSuccess);
  EXPECT_FALSE(fs::exists(TransactionPath(id) + "/state.json.1"));

  // A second object on the same directory starts without the values set on `record`, so what is
  // compared below has come from the file.
  ProbeTransaction loaded(record.directory);
  ASSERT_EQ(loaded.LoadState(), kStatusSuccess);
  EXPECT_EQ(loaded.state, 4);
  EXPECT_EQ(loaded.actionId, id);
  EXPECT_EQ(loaded.payload, "payload-1");
  EXPECT_EQ(loaded.startedAt, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(loaded.comment, "");

  // The rename cannot replace what stands at "state.json": the save fails,
  // says so, and leaves no staging copy behind.
  const std::string before = ReadText(TransactionPath(id) + "/state.json");
  // The file must go first, since a directory cannot be created under a regular file's name. The
  // child `blocker` then keeps the new directory from being empty, so a rename has nothing it
  // could replace.
  ASSERT_TRUE(fs::remove(TransactionPath(id) + "/state.json"));
  ASSERT_TRUE(fs::create_directories(TransactionPath(id) + "/state.json/blocker"));
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(record.SaveState(), kStatusIOError);
  EXPECT_FALSE(fs::exists(TransactionPath(id) + "/state.json.1"));
  EXPECT_EQ(log.Count(kLogError, "state not saved"), 1u);
  fs::remove_all(TransactionPath(id) + "/state.json");

  // Without its directory nothing can be written at all.
  ProbeTransaction lost(ResponseActions::TransactionDirectory(tkprobe::kProbeCommand, "gone"));
  // The directory for "gone" was never created; the fields are filled in so that the missing
  // directory is what the save fails on.
  lost.actionId = "gone";
  lost.startedAt = record.startedAt;
  lost.payload = "p";
  EXPECT_EQ(lost.SaveState(), kStatusIOError);
  // `before` was read ahead of the removal above, so this shows that the two good saves had left
  // text in state.json.
  EXPECT_FALSE(before.empty());
}

TEST_F(TransactionTest, LoadRefusesEveryStateFileItCannotTrust) {
  // Each row breaks one thing and names the status it must give, so the refusals stay
  // distinguishable: a missing version is kStatusNotFound, a wrong one kStatusInvalidInput.
  // 4294967296 is 2^32, one more than 32 bits can hold. The last row is well formed and is refused
  // only for its finished mark.
  struct Case {
    const char* what;
    std::string text;
    NimboStatus status;
  } cases[] = {
      {"no version", R"({"state":2,"action_id":"l","payload":"p","started_at":"x"})",
       kStatusNotFound},
      {"version 2", R"({"version":2,"state":2,"action_id":"l","payload":"p","started_at":"x"})",
       kStatusInvalidInput},
      {"state wider than 32 bits", StateJson("l", "4294967296"), kStatusInvalidType},
      {"state 1", StateJson("l", "1"), kStatusFailureInAnExternalSoftwareComponent},
      {"empty id", StateJson("", "2"), kStatusFailureInAnExternalSoftwareComponent},
      {"empty start", StateJson("l", "2", ""), kStatusFailureInAnExternalSoftwareComponent},
      {"answered", StateJson("l", "2", "2026-01-01T00:00:00.000Z", R"(,"finished":true)"),
       kStatusAlreadyReported},
  };
  ASSERT_TRUE(fs::create_directories(TransactionPath("l")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(TransactionPath("l") + "/state.json", c.text);
    // A new record for each row, so that no field loaded from the previous text can influence the
    // result.
    ProbeTransaction record(ResponseActions::TransactionDirectory(tkprobe::kProbeCommand, "l"));
    EXPECT_EQ(record.LoadState(), c.status);
  }
  fs::remove(TransactionPath("l") + "/state.json");
  ProbeTransaction record(ResponseActions::TransactionDirectory(tkprobe::kProbeCommand, "l"));
  EXPECT_NE(record.LoadState(), kStatusSuccess) << "a missing state file";
}

// One table of stored directories: what the next start does with each.
TEST_F(TransactionTest, ResumeCarriesOnAnswersOrRemovesEachStoredTransaction) {
  // `files` holds name and content pairs written into the row's own directory. The seven rows with
  // an empty `code` must vanish silently; the other three, stored in states 3, 2 and 4, must each
  // give exactly one response.
  struct Case {
    const char* id;
    std::vector<std::pair<std::string, std::string>> files;
    const char* code;  // "" for no response at all
  } cases[] = {
      {"only-staging", {{"state.json.1", StateJson("only-staging", "2")}}, ""},
      {"bad-version",
       {{"state.json", R"({"version":2,"state":2,"action_id":"bad-version","payload":"p",)"
                       R"("started_at":"2026-01-01T00:00:00.000Z"})"}},
       ""},
      {"state-one", {{"state.json", StateJson("state-one", "1")}}, ""},
      {"too-wide", {{"state.json", StateJson("too-wide", "4294967296")}}, ""},
      {"not-json", {{"state.json", "{\"version\":"}}, ""},
      {"other-id", {{"state.json", StateJson("someone-else", "2")}}, ""},
      {"answered",
       {{"state.json",
         StateJson("answered", "2", "2026-01-01T00:00:00.000Z", R"(,"finished":true)")}},
       ""},
      {"was-processing",
       {{"state.json", StateJson("was-processing", "3")}},
       "ra_test-probe_error_processing-interrupted"},
      {"was-queued",
       {{"state.json", StateJson("was-queued", "2")}, {"data.bin", "x"}},
       "ra_test-probe_success_done"},
      {"was-finalizing",
       {{"state.json", StateJson("was-finalizing", "4")}},
       "ra_test-probe_success_done"},
  };
  // The result is not asserted because the call returns false when the directory already exists;
  // the next line checks what matters.
  fs::create_directories(KindDirectory());
  ASSERT_TRUE(fs::is_directory(KindDirectory()));
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::create_directories(TransactionPath(c.id)));
    for (const auto& file : c.files)
      WriteText(TransactionPath(c.id) + "/" + file.first, file.second);
  }
  WriteText(KindDirectory() + "/stray.txt", "left alone");

  // The capture has to be in place before the start, since the lines counted at the end are logged
  // while the stored directories are being resumed.
  tktest::LogCapture log(kLogDebug);
  StartFeature();
  for (const Case& c : cases) {
    if (*c.code != '\0') {
      ASSERT_TRUE(WaitForResponses(c.id)) << c.id;
    }
  }
  // That a row got no response means something only once all work is over, so the kind must be
  // empty before the silent rows are checked.
  ASSERT_TRUE(tktest::WaitFor([&] { return probe_->kind().Size() == 0; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto responses = sent_->For(c.id);
    if (*c.code == '\0') {
      EXPECT_TRUE(responses.empty());
    } else {
      ASSERT_EQ(responses.size(), 1u);
      EXPECT_EQ(CodeOf(responses[0]), c.code);
      std::string message;
      // The expectation is read from the code itself: "ra_test-probe_error_processing-interrupted"
      // contains "_error_" and needs an error message, while "ra_test-probe_success_done" must not
      // carry one.
      const bool failed = std::string(c.code).find("_error_") != std::string::npos;
      EXPECT_EQ(responses[0].GetStringByPath("error.message", message) == kStatusSuccess, failed);
      std::string started;
      EXPECT_EQ(responses[0].GetStringByPath("EndpointActions.started_at", started),
                kStatusSuccess);
      // The start time is the one stored in state.json, not the time of the resume.
      EXPECT_EQ(started, "2026-01-01T00:00:00.000Z");
    }
    EXPECT_FALSE(fs::exists(TransactionPath(c.id)));
  }
  EXPECT_EQ(ReadText(KindDirectory() + "/stray.txt"), "left alone");
  EXPECT_EQ(log.Count(kLogDebug, "Unexpected file in 'test-probe' state directory"), 1u);
  // Seven is the number of rows with an empty code; adding such a row to the table means raising
  // this count.
  EXPECT_EQ(log.Count(kLogDebug, "Unable to resume 'test-probe' transaction"), 7u);
}

TEST_F(TransactionTest, AFinishThatCannotRemoveItsDirectoryIsNeverAnsweredAgain) {
  // Declared outside the callback, which captures it by reference, so that the handle stays open
  // after processing has returned.
  winemu::HANDLE held = winemu::INVALID_HANDLE_VALUE;
  StartFeature();
  probe_->SetProcess([&](ResponseActions::Transaction& t) {
    // A data file the transaction keeps open without delete sharing.
    const WString data = t.directory + u"\\dump.bin";
    // The share mode of 0 is the point: while this handle is open the file cannot be deleted, and
    // so its directory cannot be removed either.
    held = winemu::CreateFileW(data.c_str(), winemu::GENERIC_WRITE, 0, nullptr,
                               winemu::CREATE_ALWAYS, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
    return kStatusSuccess;
  });
  tktest::LogCapture log(kLogError);
  Queue("stuck-1");
  ASSERT_TRUE(WaitForResponses("stuck-1"));
  ASSERT_TRUE(tktest::WaitFor([&] { return probe_->kind().Size() == 0; }));
  // Without a valid handle nothing would block the removal, and the checks below would not be
  // testing a stuck directory.
  ASSERT_NE(held, winemu::INVALID_HANDLE_VALUE);
  EXPECT_EQ(log.Count(kLogError, "data not cleaned up"), 1u);
  ASSERT_TRUE(fs::exists(TransactionPath("stuck-1")));
  // The finished mark on disk is what keeps the next start from answering again; LoadState reports
  // such a file as kStatusAlreadyReported.
  EXPECT_NE(ReadText(TransactionPath("stuck-1") + "/state.json").find("\"finished\":true"),
            std::string::npos);
  // Closed before the restart, so that the new start is able to remove the directory it finds.
  winemu::CloseHandle(held);

  Restart();
  // A fresh action gives the test something to wait for: once it is answered, the restarted
  // feature is known to be working, and the count for "stuck-1" can be compared.
  Queue("after-restart");
  ASSERT_TRUE(WaitForResponses("after-restart"));
  EXPECT_EQ(sent_->For("stuck-1").size(), 1u) << "answered a second time";
  EXPECT_FALSE(fs::exists(TransactionPath("stuck-1")));
}

TEST_F(TransactionTest, AnActionIdThatCannotNameADirectoryIsRefusedBeforeAnythingIsWritten) {
  StartFeature();
  // Separators, a drive or stream colon, double dots, device names in any case or with an
  // extension, control characters, a trailing dot or space, broken UTF-8 and excess length. The
  // entry with an embedded NUL needs its explicit length of 5, or the string would end after
  // "nul". The 129 characters are one more than the longest id accepted below.
  const std::string refused[] = {"../escape",
                                 "a/b",
                                 "a\\b",
                                 "C:stream",
                                 "..",
                                 "x..y",
                                 "con",
                                 "NUL.txt",
                                 "com1",
                                 "lpt\xC2\xB2",
                                 std::string("nul\0x", 5),
                                 "tab\there",
                                 "trailing.",
                                 "trailing ",
                                 "bad\xFFutf8",
                                 std::string(129, 'a')};
  for (const std::string& id : refused) {
    // The predicate is asked directly and the same id is also queued, so the rule and its use on
    // the way in are both covered.
    EXPECT_FALSE(ResponseActions::IsPlainActionId(id)) << id;
    Queue(id);
  }
  // Each is answered once, as invalid input.
  ASSERT_TRUE(tktest::WaitFor([&] { return sent_->Count() == std::size(refused); }));
  for (const std::string id : {"../escape", "con", "x..y", "trailing."}) {
    const auto responses = sent_->For(id);
    ASSERT_EQ(responses.size(), 1u) << id;
    EXPECT_EQ(CodeOf(responses[0]), "ra_test-probe_error_invalid-input") << id;
  }
  // Nothing was made in, above or beside the kind's directory.
  std::vector<std::string> entries;
  // The iterator throws if the kind's directory does not exist, so this relies on the directory
  // being there after StartFeature.
  for (const auto& entry : fs::directory_iterator(KindDirectory())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(entries.empty());
  // "../escape", joined to the kind's directory, would have landed here in its parent.
  EXPECT_FALSE(fs::exists(fs::path(KindDirectory()).parent_path() / "escape"));

  // Near misses that must pass: "Com10" has two digits, "console" only begins like a device name,
  // "comx" has no digit, and 128 characters is the upper limit.
  for (const std::string& id :
       std::vector<std::string>{"6e0f2f1c-5d0a-4ad4-9b8e-3f2c1d0e9a77", "Com10", "console", "comx",
                                std::string(128, 'b')}) {
    EXPECT_TRUE(ResponseActions::IsPlainActionId(id)) << id;
  }
}

TEST(ReservedDeviceNames, AreThoseWindowsKeepsForDevices) {
  using ResponseActions::GetFile::IsReservedDeviceName;
  // Case, a trailing space and everything from the first dot on make no difference: "aux.tar.gz"
  // still counts as "aux". The escaped bytes are the UTF-8 superscripts two and one, which Windows
  // treats as port digits.
  for (const char* name : {"CON.txt", "nul", "Com1 ", "aux.tar.gz", "LPT\xC2\xB2", "com\xC2\xB9"}) {
    EXPECT_TRUE(IsReservedDeviceName(name)) << name;
  }
  // The bytes C2 B4 are an acute accent, one byte value away from the superscripts, so a test on
  // the lead byte alone would fail here. "lpt" without a digit is an ordinary name.
  for (const char* name : {"COM10", "console", "comx", "lpt", "nul_", "com\xC2\xB4"}) {
    EXPECT_FALSE(IsReservedDeviceName(name)) << name;
  }
}

TEST(SplitPath, KeepsTheRootSeparatorAndADotFileHasNoExtension) {
  // `name` keeps its extension, and `extension` starts at the last dot: "a.tar.gz" gives ".gz".
  // The separator is dropped from "C:\dir\sub" but kept in "C:\", because "C:" alone means the
  // current directory of that drive.
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
    const char* extension;
  } cases[] = {
      {"C:\\a.tar.gz", "C:\\", "a.tar.gz", ".gz"},
      {".profile", "", ".profile", ""},
      {"plain", "", "plain", ""},
      {"C:\\dir\\sub\\f.txt", "C:\\dir\\sub", "f.txt", ".txt"},
      {"\\f", "\\", "f", ""},
  };
  for (const Case& c : cases) {
    std::string directory, name, extension;
    ResponseActions::GetFile::SplitPath(c.path, directory, name, extension);
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(extension, c.extension) << c.path;
  }
}

}  // namespace

namespace {

// The result codes of a kind's table: a row names the code, a status of no
// row is a generic failure with its line, and every status ends with the
// finished line.
TEST(ResultCodes, AStatusOfNoRowIsAGenericFailureInTheKindsWording) {
  // One row only, so kStatusCanceled can be resolved solely through the kind's own table and
  // kStatusOutOfMemory through neither table.
  static constexpr ResponseActions::ResultReason kOwn[] = {{kStatusCanceled, "error_canceled"}};
  struct Case {
    const char* name;
    NimboStatus status;
    ResponseActions::GenericLine line;
    const char* code;
    const char* generic;  // the generic line, or null
  } cases[] = {
      {"a shared row", kStatusSuccess, ResponseActions::GenericLine::kBracketedId,
       "ra_upload_success_done", nullptr},
      {"the kind's own row", kStatusCanceled, ResponseActions::GenericLine::kBracketedId,
       "ra_upload_error_canceled", nullptr},
      {"no row", kStatusOutOfMemory, ResponseActions::GenericLine::kBracketedId,
       "ra_upload_error_failure", "Response action [upload][a-1] reported generic error"},
      {"no row, worded", kStatusOutOfMemory, ResponseActions::GenericLine::kWordedId,
       "ra_upload_error_failure", "Response action [upload] id a-1 reported generic error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so the counts below start from zero.
    tktest::LogCapture log(kLogInfo);
    EXPECT_EQ(ResponseActions::ResultCodeOf(ResponseActions::kFileRequestReasons, kOwn, "upload",
                                            "a-1", c.status, c.line),
              c.code);
    // The fragment common to both wordings is counted first, which rules out a generic line in the
    // other wording; the full text is checked after that.
    EXPECT_EQ(log.Count(kLogInfo, "reported generic error"), c.generic != nullptr ? 1u : 0u);
    if (c.generic != nullptr) {
      EXPECT_EQ(log.Count(kLogInfo, c.generic), 1u);
    }
    // The finished line keeps the bracketed form even in the row whose generic line is worded.
    EXPECT_EQ(log.Count(kLogInfo, "Response action [upload][a-1] finished with status: "), 1u);
  }
  EXPECT_EQ(ResponseActions::StateNameOf(ResponseActions::StateNames(), 1), "");
  static constexpr const char* kNames[] = {"", "queued", "processing"};
  EXPECT_EQ(ResponseActions::StateNameOf(kNames, 2), "processing");
  // With three names the valid indexes are 0 to 2, so 3 is the first one past the end and gives an
  // empty name. Index 0 is in range but holds an empty name itself.
  EXPECT_EQ(ResponseActions::StateNameOf(kNames, 3), "");
  EXPECT_EQ(ResponseActions::StateNameOf(kNames, 0), "");
}

}  // namespace
