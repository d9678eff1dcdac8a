// The runscript work group end to end: real shell scripts, plain and
// zipped, fetched from the test file-API server ("?source=script"), run
// through the interpreter stand-in in their own working directory with
// their input, their output archive uploaded and read back; the ".ps1"
// road on a host without PowerShell, a digest that does not match, the
// refusals at start, cancel in each list, and the resume of every stored
// state (a script is never run twice).
#include "responseactions/command/runscript_action.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "responseactions/job_kind.h"
#include "responseactions/peer_fixture_test_util.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;
using tkpeer::ContentField;
using tkpeer::Sha256Of;
using tkprobe::CodeOf;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int64_t S64Field(const Quorvel::QuorvelMap& document, const std::string& key) {
  int64_t value = -1;
  (void)document.GetS64ByPath("EndpointActions.data.output.content." + key, value);
  return value;
}

bool BoolField(const Quorvel::QuorvelMap& document, const std::string& key) {
  bool value = false;
  (void)document.GetBoolByPath("EndpointActions.data.output.content." + key, value);
  return value;
}

class RunscriptActionTest : public tkpeer::PeerFixture {
 protected:
  Quorvel::QuorvelMap Parameters(const std::string& name, const std::string& content,
                                 const std::string& file_id, const std::string& input = "",
                                 const std::string& path_to_executable = "",
                                 uint64_t timeout = 86400) {
    Quorvel::QuorvelMap parameters;
    EXPECT_EQ(parameters.SetString("file_name", name), kStatusSuccess);
    EXPECT_EQ(parameters.SetString("file_sha256", Sha256Of(content)), kStatusSuccess);
    EXPECT_EQ(parameters.SetString("file_id", file_id), kStatusSuccess);
    EXPECT_EQ(parameters.SetU64("file_size", content.size()), kStatusSuccess);
    EXPECT_EQ(parameters.SetU64("timeout", timeout), kStatusSuccess);
    if (!input.empty()) {
      EXPECT_EQ(parameters.SetString("scriptInput", input), kStatusSuccess);
    }
    if (!path_to_executable.empty()) {
      EXPECT_EQ(parameters.SetString("path_to_executable", path_to_executable), kStatusSuccess);
    }
    return parameters;
  }
  // A zip archive (no password) of `files` (relative name, content).
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string stage = root_ + "/zip-stage-" + std::to_string(zips_++);
    for (const auto& [name, content] : files) {
      fs::create_directories(fs::path(stage + "/" + name).parent_path());
      std::ofstream(stage + "/" + name, std::ios::binary) << content;
    }
    const std::string archive = stage + ".zip";
    EXPECT_EQ(std::system(("cd '" + stage + "' && zip -q -r '" + archive + "' .").c_str()), 0);
    return ReadFile(archive);
  }
  std::string WorkingDirectory(const std::string& id) {
    return ResponseActionsDirectory() + "/runscript_" + id;
  }
  // The entries of the archive the server stored for `file_id`, checked
  // both in process and with `unzip`.
  std::vector<std::pair<std::string, std::string>> Archive(const std::string& file_id) {
    for (const auto& upload : peer_->Uploads()) {
      if (upload.id != file_id) continue;
      std::vector<std::pair<std::string, std::string>> entries;
      std::string error;
      EXPECT_TRUE(peer_->ReadArchive(upload.archive_path, entries, error)) << error;
      for (const auto& [name, content] : entries) {
        std::string unzipped;
        EXPECT_TRUE(peer_->UnzipEntry(upload.archive_path, name, unzipped)) << name;
        EXPECT_EQ(unzipped, content) << name;
      }
      return entries;
    }
    ADD_FAILURE() << "no archive " << file_id;
    return {};
  }
  int zips_ = 0;
};

TEST_F(RunscriptActionTest, AScriptRunsWithItsInputAndItsOutputReachesTheServer) {
  Begin();
  const std::string script =
      "echo \"args: $1|$2\"; pwd; echo oops >&2; head -c 3000 /dev/zero | tr '\\0' x; exit 3\n";
  peer_->ServeFile("file-script", script);
  ASSERT_EQ(Send("runscript", "rs-plain", Parameters("job.bat", script, "file-script", "one two")),
            kStatusSuccess);
  const Quorvel::QuorvelMap response = Response("rs-plain");
  EXPECT_EQ(CodeOf(response), "ra_runscript_success_done");
  EXPECT_EQ(S64Field(response, "shell_code"), 3);
  EXPECT_EQ(ContentField(response, "shell"), "cmd.exe");
  EXPECT_EQ(ContentField(response, "stderr"), "oops\n");
  EXPECT_EQ(ContentField(response, "stdout"), std::string(2048, 'x'));
  EXPECT_TRUE(BoolField(response, "stdout_truncated"));
  const std::string cwd = ContentField(response, "cwd");
  EXPECT_EQ(cwd.substr(cwd.find_last_of('\\') + 1), "runscript_rs-plain");
  // The script came from the script source of the file API.
  for (const auto& [range, query] : Downloads("file-script")) EXPECT_EQ(query, "source=script");
  const auto entries = Archive(ContentField(response, "output_file_id"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "stdout");
  const std::string& out = entries[0].second;
  EXPECT_EQ(out.substr(0, 14), "args: one|two\n");
  EXPECT_NE(out.find("/runscript_rs-plain\n"), std::string::npos);
  ASSERT_GE(out.size(), 3000u);
  EXPECT_EQ(out.substr(out.size() - 3000), std::string(3000, 'x'));
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"stderr", "oops\n"}));
  EXPECT_EQ(entries[2].first, "upload.info");
  EXPECT_NE(entries[2].second.find("\n scriptInput: one two\n shell: cmd.exe\n shell_code: 3\n"),
            std::string::npos);
  EXPECT_TRUE(tktest::WaitFor([&] {
    return !fs::exists(WorkingDirectory("rs-plain")) &&
           !fs::exists(TransactionPath("runscript", "rs-plain"));
  }));
}

TEST_F(RunscriptActionTest, AZippedScriptRunsFromItsArchive) {
  Begin();
  const std::string archive =
      Zip({{"tools/run.sh", "cat data/in.txt; echo \" $1\"\n"}, {"data/in.txt", "from the zip"}});
  peer_->ServeFile("file-zip", archive);
  ASSERT_EQ(Send("runscript", "rs-zip",
                 Parameters("tools.zip", archive, "file-zip", "input-word", "tools\\run.sh")),
            kStatusSuccess);
  const Quorvel::QuorvelMap response = Response("rs-zip");
  EXPECT_EQ(CodeOf(response), "ra_runscript_success_done");
  EXPECT_EQ(ContentField(response, "stdout"), "from the zip input-word\n");
  // The same archive without a script in it, or naming a directory.
  peer_->ServeFile("file-zip-2", archive);
  ASSERT_EQ(Send("runscript", "rs-zip-none", Parameters("tools.zip", archive, "file-zip-2")),
            kStatusSuccess);
  EXPECT_EQ(CodeOf(Response("rs-zip-none")), "ra_runscript_error_invalid-command");
  ASSERT_EQ(
      Send("runscript", "rs-zip-dir", Parameters("tools.zip", archive, "file-zip-2", "", "tools")),
      kStatusSuccess);
  EXPECT_EQ(CodeOf(Response("rs-zip-dir")), "ra_runscript_error_invalid-command");
  // A plain file with a path into it.
  peer_->ServeFile("file-plain", "echo plain\n");
  ASSERT_EQ(Send("runscript", "rs-plain-path",
                 Parameters("p.bat", "echo plain\n", "file-plain", "", "sub\\p.bat")),
            kStatusSuccess);
  EXPECT_EQ(CodeOf(Response("rs-plain-path")), "ra_runscript_error_failure");
}

TEST_F(RunscriptActionTest, ScriptsThatCannotRunAreAnsweredWithoutRunning) {
  Begin();
  const std::string marker = ResponseActionsDirectory() + "/ran-" + std::to_string(::getpid());
  const std::string script = "touch '" + marker + "'\n";
  peer_->ServeFile("file-never", script);
  peer_->ServeFile("file-other", "touch '" + marker + "'; echo changed\n");
  struct Case {
    const char* id;
    const char* name;
    const char* file_id;
    const char* code;
  };
  const Case cases[] = {
      // No PowerShell on this host: the program is not found.
      {"rs-ps1", "job.PS1", "file-never", "ra_runscript_error_processing"},
      {"rs-hash", "job.bat", "file-other", "ra_runscript_error_download-failed"},
      {"rs-missing", "job.bat", "file-unknown", "ra_runscript_error_not-found"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Send("runscript", c.id, Parameters(c.name, script, c.file_id)), kStatusSuccess);
    const Quorvel::QuorvelMap response = Response(c.id);
    EXPECT_EQ(CodeOf(response), c.code) << c.id;
  }
  EXPECT_EQ(ContentField(Response("rs-ps1"), "shell"), "powershell.exe");
  // The version is the registry's; the program is what this host lacks.
  EXPECT_EQ(ContentField(Response("rs-ps1"), "shell_version"),
            ResponseActions::Runscript::GetPowerShellVersion());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunscriptActionTest, RequestsThatCannotBeRunAsGivenAreRefusedAtStart) {
  Begin();
  struct Case {
    std::string id;
    const char* name;
    const char* path;
    uint64_t timeout;
    const char* code;
  };
  const Case cases[] = {
      {"rs-dir-name", "a\\b.bat", "", 60, "ra_runscript_error_invalid-input"},
      {"rs-slash-name", "dir/b.bat", "", 60, "ra_runscript_error_invalid-input"},
      {"rs-up", "b.zip", "..\\x.bat", 60, "ra_runscript_error_invalid-input"},
      {"rs-dot", "b.zip", "sub\\.\\x.bat", 60, "ra_runscript_error_invalid-input"},
      {"rs-drive", "b.zip", "C:\\x.bat", 60, "ra_runscript_error_invalid-input"},
      {"rs-server", "b.zip", "\\\\server\\x.bat", 60, "ra_runscript_error_invalid-input"},
      {"rs-zero", "b.bat", "", 0, "ra_runscript_error_failure"},
      // The id names a directory of its own, and also "runscript_" + id.
      {std::string(120, 'r'), "b.bat", "", 60, "ra_runscript_error_invalid-input"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Send("runscript", c.id, Parameters(c.name, "x", "file-x", "", c.path, c.timeout)),
              kStatusSuccess);
    EXPECT_EQ(CodeOf(Response(c.id)), c.code) << c.id;
    EXPECT_FALSE(fs::exists(TransactionPath("runscript", c.id))) << c.id;
  }
  Quorvel::QuorvelMap zero = Parameters("b.bat", "", "file-x");
  EXPECT_EQ(Send("runscript", "rs-empty", zero), kStatusExternalFailure);
  EXPECT_TRUE(ResponseActions::Runscript::IsPlainRelativePath(u"sub\\x.ps1"));
  EXPECT_TRUE(ResponseActions::Runscript::IsPlainRelativePath(u"sub/x.ps1"));
}

TEST_F(RunscriptActionTest, ACancelEndsAScriptInEveryList) {
  Begin();
  const std::string started = ResponseActionsDirectory() + "/started-" + std::to_string(::getpid());
  const std::string script = "touch '" + started + "'; exec sleep 600\n";
  peer_->ServeFile("file-sleep", script);
  ASSERT_EQ(
      Send("runscript", "rs-run", Parameters("sleep.bat", script, "file-sleep", "", "", 3600)),
      kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return fs::exists(started); }));
  // Waiting behind it: the second is answered at once, the first only marked.
  ASSERT_EQ(Send("runscript", "rs-wait-1", Parameters("w.bat", script, "file-sleep")),
            kStatusSuccess);
  ASSERT_EQ(Send("runscript", "rs-wait-2", Parameters("w.bat", script, "file-sleep")),
            kStatusSuccess);
  EXPECT_EQ(ResponseActions::CancelAction("rs-wait-2", false, "cancel-w"), kStatusCanceled);
  EXPECT_EQ(CodeOf(Response("rs-wait-2")), "ra_runscript_error_canceled");
  EXPECT_EQ(ResponseActions::CancelAction("rs-wait-1", false, ""), kStatusCanceled);
  // The running script: a plain cancel waits, a forced one ends it.
  EXPECT_EQ(ResponseActions::CancelAction("rs-run", false, "cancel-r"), kStatusCanceling);
  EXPECT_EQ(ResponseActions::CancelAction("rs-run", true, "cancel-r"), kStatusForceCanceled);
  const Quorvel::QuorvelMap running = Response("rs-run");
  EXPECT_EQ(CodeOf(running), "ra_runscript_error_canceled");
  EXPECT_EQ(ContentField(running, "canceled_id"), "cancel-r");
  const Quorvel::QuorvelMap front = Response("rs-wait-1");
  EXPECT_EQ(CodeOf(front), "ra_runscript_error_canceled");
  EXPECT_EQ(ContentField(front, "canceled_by"), "manual");
  EXPECT_EQ(ResponseActions::CancelAction("rs-run", true, ""), kStatusNotFound);
  EXPECT_TRUE(tktest::WaitFor([&] { return !fs::exists(WorkingDirectory("rs-run")); }));
}

// Scripts whose output waits for its upload: the one behind the front is
// answered at once, the front (in work) ends at its next check.
TEST_F(RunscriptActionTest, ACancelReachesTheUploadList) {
  Begin();
  const std::string script = "echo done\n";
  peer_->ServeFile("file-quick", script);
  tktest::FileApiPeer::Fault hold;
  hold.hold = true;
  peer_->ScriptFault(tktest::FileApiPeer::Kind::kStart, 1, hold);
  ASSERT_EQ(Send("runscript", "rs-up-1", Parameters("q.bat", script, "file-quick")),
            kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return peer_->server().HeldCount() == 1; }));
  ASSERT_EQ(Send("runscript", "rs-up-2", Parameters("q.bat", script, "file-quick")),
            kStatusSuccess);
  // Its run done, the second waits behind the first on the upload list.
  std::shared_ptr<ResponseActions::JobKind> kind;
  {
    ResponseActions::KindQueue& queue = ResponseActions::Queue(ResponseActions::Kind::kRunscript);
    Mutex::LockGuard hold(queue.lock);
    kind = std::static_pointer_cast<ResponseActions::JobKind>(queue.ops);
  }
  ASSERT_TRUE(kind);
  ASSERT_TRUE(tktest::WaitFor([&] {
    return kind->UploadList() == std::vector<std::string>{"rs-up-1", "rs-up-2"};
  }));
  EXPECT_EQ(ResponseActions::CancelAction("rs-up-2", false, "cancel-u"), kStatusCanceled);
  EXPECT_EQ(CodeOf(Response("rs-up-2")), "ra_runscript_error_canceled");
  EXPECT_EQ(ResponseActions::CancelAction("rs-up-1", false, "cancel-u"), kStatusCanceled);
  peer_->server().ReleaseHeld();
  const Quorvel::QuorvelMap front = Response("rs-up-1");
  EXPECT_EQ(CodeOf(front), "ra_runscript_error_canceled");
  EXPECT_EQ(ContentField(front, "canceled_id"), "cancel-u");
}

// Stored transactions of every state, found at the next start: none that
// reached its run is run again.
TEST_F(RunscriptActionTest, AResumedTransactionGoesOnByItsStateAndNeverRunsTwice) {
  Begin();
  const std::string runs = ResponseActionsDirectory() + "/runs-" + std::to_string(::getpid());
  const std::string script = "echo run >> '" + runs + "'; echo out\n";
  peer_->ServeFile("file-resume", script);
  // Run each to its stored state the way the job does.
  auto make = [&](const std::string& id, int32_t state) {
    ResponseActions::Runscript::Transaction record(
        ResponseActions::TransactionDirectory("runscript", id));
    fs::create_directories(TransactionPath("runscript", id));
    record.actionId = id;
    record.startedAt = ResponseActions::StartTimeText(NowSeconds());
    record.receivedAt = record.startedAt;
    record.request.fileName = u"resume.bat";
    record.request.fileSha256 = Sha256Of(script);
    record.request.fileId = "file-resume";
    record.request.fileSize = script.size();
    record.request.timeout = 86400;  // a day of the pumped clock: never cut short
    record.state = 2;
    ASSERT_EQ(record.SaveState(), kStatusSuccess);
    if (state == 2) return;
    ASSERT_EQ(record.ProcessFile(), kStatusSuccess);
    if (state == 3) {
      record.state = 3;
      record.downloadDone = false;
      record.chunks.completed.assign(record.chunks.chunkCount, false);
      ASSERT_EQ(record.SaveState(), kStatusSuccess);
      return;
    }
    if (state == 4) return;  // saved by the placement
    ASSERT_EQ(record.RunScript(), kStatusSuccess);
    record.state = state;
    ASSERT_EQ(record.SaveState(), kStatusSuccess);
  };
  StopFeature();
  ResponseActions::ResetForTesting();
  ASSERT_EQ(ResponseActions::Start(), kStatusSuccess);
  PointAtPeer();
  Tune([](ResponseActions::Settings& settings) { settings.actionTimeoutSeconds = 1814400; });
  make("rs-resume-2", 2);
  make("rs-resume-3", 3);
  make("rs-resume-4", 4);
  make("rs-resume-6", 6);
  make("rs-resume-7", 7);
  make("rs-resume-7-gone", 7);
  fs::remove(TransactionPath("runscript", "rs-resume-7-gone") + "/upload.zip");
  ResponseActions::Stop();
  const std::string before = ReadFile(runs);
  ASSERT_EQ(before, "run\nrun\nrun\n");

  Restart();
  for (const char* id : {"rs-resume-2", "rs-resume-3", "rs-resume-6", "rs-resume-7"}) {
    const Quorvel::QuorvelMap response = Response(id);
    EXPECT_EQ(CodeOf(response), "ra_runscript_success_done") << id;
    EXPECT_EQ(ContentField(response, "stdout"), "out\n") << id;
    EXPECT_FALSE(ContentField(response, "output_file_id").empty()) << id;
  }
  for (const char* id : {"rs-resume-4", "rs-resume-7-gone"}) {
    EXPECT_EQ(CodeOf(Response(id)), "ra_runscript_error_processing-interrupted") << id;
  }
  // Two new runs (the transactions stored before their run), no others.
  EXPECT_EQ(ReadFile(runs), before + "run\nrun\n");
  EXPECT_TRUE(tktest::WaitFor([&] { return !fs::exists(WorkingDirectory("rs-resume-4")); }));
}

}  // namespace
