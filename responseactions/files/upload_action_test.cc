// The upload work group end to end against the test file-API server: files
// placed through every download mode, an existing target kept, refused or
// replaced, the server's failures, the refusals at start, cancel, and a
// download resumed after a restart that fetches only its missing chunks.
#include "responseactions/files/upload_action.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/logging/log_capture_test_util.h"
#include "responseactions/peer_fixture_test_util.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;
using ResponseActions::kDownloadChunkSize;
using tkpeer::ContentField;
using tkpeer::Pattern;
using tkpeer::Sha256Of;
using tkprobe::CodeOf;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class UploadActionTest : public tkpeer::PeerFixture {
 protected:
  Quorvel::QuorvelMap Parameters(const std::string& name, const std::string& content,
                                 const std::string& file_id, bool overwrite = false) {
    Quorvel::QuorvelMap parameters;
    EXPECT_EQ(parameters.SetString("file_name", name), kStatusSuccess);
    EXPECT_EQ(parameters.SetString("file_sha256", Sha256Of(content)), kStatusSuccess);
    EXPECT_EQ(parameters.SetString("file_id", file_id), kStatusSuccess);
    EXPECT_EQ(parameters.SetU64("file_size", content.size()), kStatusSuccess);
    if (overwrite) {
      EXPECT_EQ(parameters.SetBool("overwrite", true), kStatusSuccess);
    }
    return parameters;
  }
  std::string Target(const std::string& name) { return ResponseActionsDirectory() + "/" + name; }
};

TEST_F(UploadActionTest, AFileIsPlacedInEveryDownloadMode) {
  struct Mode {
    const char* name;
    uint32_t streams;
    bool whole;
    size_t size;
    size_t requests;
  };
  const Mode modes[] = {
      {"one-stream", 1, false, 2 * kDownloadChunkSize + 100, 3},
      {"four-streams", 4, false, 3 * kDownloadChunkSize + 1, 4},
      {"exact-chunk", 2, false, kDownloadChunkSize, 1},
      {"whole-file", 1, true, kDownloadChunkSize + 5, 1},
      {"empty", 1, false, 0, 0},
  };
  Begin();
  for (const Mode& mode : modes) {
    Tune([&](ResponseActions::Settings& settings) {
      settings.uploadDownloadStreams = mode.streams;
      settings.uploadNoHttpRanges = mode.whole;
    });
    const std::string content = Pattern(mode.size, static_cast<uint32_t>(mode.size));
    const std::string id = std::string("up-") + mode.name;
    peer_->ServeFile("file-" + id, content);
    ASSERT_EQ(Send("upload", id, Parameters(id + ".bin", content, "file-" + id)), kStatusSuccess);
    const Quorvel::QuorvelMap response = Response(id);
    EXPECT_EQ(CodeOf(response), "ra_upload_success_done") << mode.name;
    const std::string path = ContentField(response, "path");
    EXPECT_EQ(path.substr(path.find_last_of('\\') + 1), id + ".bin") << mode.name;
    EXPECT_EQ(ReadFile(Target(id + ".bin")), content) << mode.name;
    const auto downloads = Downloads("file-" + id);
    EXPECT_EQ(downloads.size(), mode.requests) << mode.name;
    // Each stream keeps its connection for all its chunks.
    std::set<int> connections;
    for (const auto& request : peer_->server().Requests()) {
      if (request.path == "/api/maristo/file/file-" + id) connections.insert(request.remote_port);
    }
    EXPECT_LE(connections.size(), std::min<size_t>(mode.streams, mode.requests)) << mode.name;
    for (const auto& [range, query] : downloads) {
      EXPECT_EQ(range.empty(), mode.whole) << mode.name;
      EXPECT_EQ(query, "") << mode.name;
    }
    EXPECT_TRUE(tktest::WaitFor([&] { return !fs::exists(TransactionPath("upload", id)); }));
  }
}

TEST_F(UploadActionTest, AnExistingTargetIsKeptRefusedOrReplaced) {
  Begin();
  const std::string content = "the content the server holds\n";
  peer_->ServeFile("file-existing", content);
  // The same content: done at once, whatever the case of the digest.
  std::ofstream(Target("same.txt")) << content;
  Quorvel::QuorvelMap upper = Parameters("same.txt", content, "file-existing");
  std::string digest = Sha256Of(content);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(upper.SetString("file_sha256", digest), kStatusSuccess);
  ASSERT_EQ(Send("upload", "up-same", upper), kStatusSuccess);
  EXPECT_EQ(CodeOf(Response("up-same")), "ra_upload_success_done");
  // Other content without overwrite: refused, nothing fetched.
  std::ofstream(Target("other.txt")) << "what was there before";
  ASSERT_EQ(Send("upload", "up-other", Parameters("other.txt", content, "file-existing")),
            kStatusSuccess);
  EXPECT_EQ(CodeOf(Response("up-other")), "ra_upload_error_already-exists");
  EXPECT_EQ(ReadFile(Target("other.txt")), "what was there before");
  EXPECT_TRUE(Downloads("file-existing").empty());
  // With overwrite: replaced.
  ASSERT_EQ(Send("upload", "up-overwrite", Parameters("other.txt", content, "file-existing", true)),
            kStatusSuccess);
  EXPECT_EQ(CodeOf(Response("up-overwrite")), "ra_upload_success_done");
  EXPECT_EQ(ReadFile(Target("other.txt")), content);
  EXPECT_EQ(Downloads("file-existing").size(), 1u);
  // A directory of that name cannot be placed over.
  fs::create_directories(Target("folder"));
  ASSERT_EQ(Send("upload", "up-folder", Parameters("folder", content, "file-existing", true)),
            kStatusSuccess);
  EXPECT_EQ(CodeOf(Response("up-folder")), "ra_upload_error_failure");
}

TEST_F(UploadActionTest, TheServersFailuresAreAnsweredByTheirCodes) {
  Begin();
  const std::string content = Pattern(1000);
  peer_->ServeFile("file-served", content);
  peer_->ServeFile("file-wrong", "not the bytes the digest names");
  struct Case {
    const char* id;
    const char* file_id;
    bool ignore_range;
    const char* code;
  };
  const Case cases[] = {
      {"up-missing", "file-unknown", false, "ra_upload_error_not-found"},
      {"up-wrong", "file-wrong", false, "ra_upload_error_download-failed"},
      {"up-no-range", "file-served", true, "ra_upload_error_download-failed"},
  };
  for (const Case& c : cases) {
    if (c.ignore_range) {
      tktest::FileApiPeer::Fault fault;
      fault.ignore_range = true;
      peer_->ScriptFault(tktest::FileApiPeer::Kind::kDownload,
                         peer_->Count(tktest::FileApiPeer::Kind::kDownload) + 1, fault);
    }
    Quorvel::QuorvelMap parameters = Parameters(std::string(c.id) + ".bin", content, c.file_id);
    ASSERT_EQ(Send("upload", c.id, parameters), kStatusSuccess);
    EXPECT_EQ(CodeOf(Response(c.id)), c.code) << c.id;
    EXPECT_FALSE(fs::exists(Target(std::string(c.id) + ".bin"))) << c.id;
  }
}

TEST_F(UploadActionTest, RequestsThatCannotBePlacedAreRefusedAtStart) {
  Begin();
  struct Case {
    const char* id;
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {"up-sub-back", "sub\\a.txt", "ra_upload_error_invalid-input"},
      {"up-sub-slash", "sub/a.txt", "ra_upload_error_invalid-input"},
      {"up-drive", "C:a.txt", "ra_upload_error_invalid-input"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Send("upload", c.id, Parameters(c.name, "x", "file-x")), kStatusSuccess);
    EXPECT_EQ(CodeOf(Response(c.id)), c.code) << c.id;
    EXPECT_FALSE(fs::exists(TransactionPath("upload", c.id))) << c.id;
  }
  // A directory left on disk for the id: refused, and left as it was.
  fs::create_directories(TransactionPath("upload", "up-left"));
  {
    tktest::LogCapture log(kLogError);
    ASSERT_EQ(Send("upload", "up-left", Parameters("left.txt", "x", "file-x")), kStatusSuccess);
    EXPECT_EQ(CodeOf(Response("up-left")), "ra_upload_error_failure");
    EXPECT_EQ(log.Count(kLogError, "Cannot make 'put-file' transaction up-left directory 00000000"),
              1u);
  }
  // A missing mandatory parameter never reaches the kind.
  Quorvel::QuorvelMap no_id = Parameters("a.txt", "x", "file-x");
  ASSERT_EQ(no_id.Remove("file_id"), kStatusSuccess);
  EXPECT_EQ(Send("upload", "up-no-id", no_id), kStatusExternalFailure);
}

TEST_F(UploadActionTest, ACancelEndsAWaitingOrRunningDownload) {
  Begin();
  const std::string content = Pattern(2 * kDownloadChunkSize);
  peer_->ServeFile("file-held", content);
  // The first chunk request is held, so the first transaction stays running.
  tktest::FileApiPeer::Fault hold;
  hold.hold = true;
  peer_->ScriptFault(tktest::FileApiPeer::Kind::kDownload, 1, hold);
  ASSERT_EQ(Send("upload", "up-run", Parameters("run.bin", content, "file-held")), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return peer_->server().HeldCount() == 1; }));
  ASSERT_EQ(Send("upload", "up-wait-1", Parameters("w1.bin", content, "file-held")),
            kStatusSuccess);
  ASSERT_EQ(Send("upload", "up-wait-2", Parameters("w2.bin", content, "file-held")),
            kStatusSuccess);
  // The second waiting one is answered at once; the first waiting one and
  // the running one end through their workers.
  EXPECT_EQ(ResponseActions::CancelAction("up-wait-2", false, "cancel-1"), kStatusCanceled);
  const Quorvel::QuorvelMap waiting = Response("up-wait-2");
  EXPECT_EQ(CodeOf(waiting), "ra_upload_error_canceled");
  EXPECT_EQ(ContentField(waiting, "canceled_id"), "cancel-1");
  EXPECT_EQ(ContentField(waiting, "canceled_by"), "action");
  EXPECT_EQ(ResponseActions::CancelAction("up-wait-1", false, ""), kStatusCanceled);
  EXPECT_EQ(ResponseActions::CancelAction("up-run", false, "cancel-2"), kStatusCanceling);
  peer_->server().ReleaseHeld();
  EXPECT_EQ(CodeOf(Response("up-run")), "ra_upload_error_canceled");
  const Quorvel::QuorvelMap manual = Response("up-wait-1");
  EXPECT_EQ(CodeOf(manual), "ra_upload_error_canceled");
  EXPECT_EQ(ContentField(manual, "canceled_by"), "manual");
  EXPECT_EQ(ResponseActions::CancelAction("up-run", false, ""), kStatusNotFound);
  EXPECT_FALSE(fs::exists(Target("run.bin")));
}

// A transaction stopped in the middle of its download: after the restart
// only the chunks not marked done are fetched.
TEST_F(UploadActionTest, ARestartFetchesOnlyTheMissingChunks) {
  Begin();
  StopFeature();
  const std::string content = Pattern(5 * kDownloadChunkSize + 77, 3);
  peer_->ServeFile("file-resume", content);
  const std::string id = "up-resume";
  ResponseActions::PutFile::Transaction record(ResponseActions::TransactionDirectory("upload", id));
  fs::create_directories(TransactionPath("upload", id));
  record.actionId = id;
  record.startedAt = ResponseActions::StartTimeText(NowSeconds());
  record.receivedAt = record.startedAt;
  record.request.fileName = u"resumed.bin";
  record.request.fileSha256 = Sha256Of(content);
  record.request.fileId = "file-resume";
  record.request.fileSize = static_cast<uint32_t>(content.size());
  record.targetPath = u"C:\\placeholder";
  record.state = 3;
  record.chunks.chunkCount = 6;
  record.chunks.completed = {true, true, false, false, false, true};
  ASSERT_EQ(record.SaveState(), kStatusSuccess);
  // The temporary file as the chunks left it: the done ones in place.
  std::string partial(content.size(), '\0');
  for (size_t chunk : {0u, 1u, 5u}) {
    const size_t first = chunk * kDownloadChunkSize;
    partial.replace(first, std::min<size_t>(kDownloadChunkSize, content.size() - first),
                    content.substr(first, kDownloadChunkSize));
  }
  std::ofstream(TransactionPath("upload", id) + "/download.tmp", std::ios::binary) << partial;
  // Beside it, one that never was saved whole: removed without an answer.
  fs::create_directories(TransactionPath("upload", "up-broken"));
  std::ofstream(TransactionPath("upload", "up-broken") + "/state.json")
      << R"({"version":1,"state":1,"action_id":"up-broken"})";

  Restart();
  EXPECT_EQ(CodeOf(Response(id)), "ra_upload_success_done");
  EXPECT_EQ(ReadFile(Target("resumed.bin")), content);
  std::vector<std::string> ranges;
  for (const auto& [range, query] : Downloads("file-resume")) ranges.push_back(range);
  const std::vector<std::string> expected = {"bytes=8388608-12582911", "bytes=12582912-16777215",
                                             "bytes=16777216-20971519"};
  EXPECT_EQ(ranges, expected);
  EXPECT_TRUE(tktest::WaitFor([&] { return !fs::exists(TransactionPath("upload", "up-broken")); }));
  EXPECT_TRUE(sent_->For("up-broken").empty());
}

// A stored plan whose list does not match its count starts over.
TEST_F(UploadActionTest, AChunkListOfTheWrongLengthStartsTheDownloadOver) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.FromJson(R"({"chunk_count":3,"chunks_completed":[true,true]})", 0),
            kStatusSuccess);
  ResponseActions::ChunkTable table;
  table.Read(document);
  EXPECT_EQ(table.chunkCount, 0u);
  ASSERT_EQ(document.FromJson(R"({"chunk_count":3,"chunks_completed":[true,"x",false]})", 0),
            kStatusSuccess);
  table.Read(document);
  EXPECT_EQ(table.chunkCount, 3u);
  EXPECT_EQ(table.completed, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(ResponseActions::ChunkTable::CountFor(0), 1u);
  EXPECT_EQ(ResponseActions::ChunkTable::CountFor(kDownloadChunkSize), 1u);
  EXPECT_EQ(ResponseActions::ChunkTable::CountFor(kDownloadChunkSize + 1), 2u);
}

}  // namespace

// A volume that is always below its thresholds.
class FullDisk final : public ResponseActions::DiskSpace {
 public:
  bool IsLow(uint64_t /*needed_bytes*/) override { return true; }
};

// A volume below its free-space thresholds takes no download, at the start
// or when the job comes to place the file.
TEST_F(UploadActionTest, LowFreeSpaceRefusesTheDownload) {
  Begin();
  (void)ResponseActions::SetDiskSpace(std::make_shared<FullDisk>());
  const std::string content = Pattern(kDownloadChunkSize + 9);
  peer_->ServeFile("file-low", content);
  ASSERT_EQ(Send("upload", "up-low", Parameters("low.bin", content, "file-low")), kStatusSuccess);
  const Quorvel::QuorvelMap response = Response("up-low");
  (void)ResponseActions::SetDiskSpace(nullptr);
  EXPECT_EQ(CodeOf(response), "ra_upload_error_not-enough-free-space");
  EXPECT_FALSE(fs::exists(Target("low.bin")));
  EXPECT_TRUE(Downloads("file-low").empty());
  EXPECT_TRUE(tktest::WaitFor([&] { return !fs::exists(TransactionPath("upload", "up-low")); }));
}

// Ten transactions waiting or running are the most the kind takes: the
// eleventh is refused at once and the ten go on.
TEST_F(UploadActionTest, AnEleventhTransactionIsRefusedWhileTenAreHeld) {
  Begin();
  ASSERT_EQ(ResponseActions::CopySettings().maxPendingUpload, 10u);
  const std::string content = Pattern(100, 5);
  peer_->ServeFile("file-many", content);
  tktest::FileApiPeer::Fault hold;
  hold.hold = true;
  for (uint64_t n = 1; n <= 10; ++n) {
    peer_->ScriptFault(tktest::FileApiPeer::Kind::kDownload, n, hold);
  }
  for (int i = 0; i < 10; ++i) {
    const std::string id = "up-many-" + std::to_string(i);
    ASSERT_EQ(Send("upload", id, Parameters(id + ".bin", content, "file-many")), kStatusSuccess);
  }
  ASSERT_TRUE(tktest::WaitFor([&] { return peer_->server().HeldCount() >= 1; }));
  ASSERT_EQ(Send("upload", "up-many-10", Parameters("up-many-10.bin", content, "file-many")),
            kStatusSuccess);
  EXPECT_EQ(CodeOf(Response("up-many-10")), "ra_upload_error_failure");
  EXPECT_FALSE(fs::exists(TransactionPath("upload", "up-many-10")));
  peer_->server().ReleaseHeld();
  for (int i = 0; i < 10; ++i) {
    const std::string id = "up-many-" + std::to_string(i);
    EXPECT_EQ(CodeOf(Response(id)), "ra_upload_success_done") << id;
    EXPECT_EQ(ReadFile(Target(id + ".bin")), content) << id;
  }
}

// A whole-file download interrupted by a restart is fetched again whole into
// its temporary file, whatever that held, and placed.
TEST_F(UploadActionTest, ARestartFetchesAWholeFileDownloadAgain) {
  Begin();
  StopFeature();
  const std::string content = Pattern(2 * kDownloadChunkSize + 11, 9);
  peer_->ServeFile("file-whole", content);
  const std::string id = "up-whole-resume";
  ResponseActions::PutFile::Transaction record(ResponseActions::TransactionDirectory("upload", id));
  fs::create_directories(TransactionPath("upload", id));
  record.actionId = id;
  record.startedAt = ResponseActions::StartTimeText(NowSeconds());
  record.receivedAt = record.startedAt;
  record.request.fileName = u"whole.bin";
  record.request.fileSha256 = Sha256Of(content);
  record.request.fileId = "file-whole";
  record.request.fileSize = static_cast<uint32_t>(content.size());
  record.targetPath = u"C:\\placeholder";
  record.state = 3;
  record.chunks.chunkCount = 3;
  record.chunks.completed = {false, false, false};
  ASSERT_EQ(record.SaveState(), kStatusSuccess);
  // What the interrupted request had written: a prefix.
  std::ofstream(TransactionPath("upload", id) + "/download.tmp", std::ios::binary)
      << content.substr(0, 1000);

  section_change_ = [](PolicyConfig::ResponseActionsSection& section) {
    section.uploadDoNotUseHttpRangesV1 = true;
  };
  Restart();
  EXPECT_EQ(CodeOf(Response(id)), "ra_upload_success_done");
  EXPECT_EQ(ReadFile(Target("whole.bin")), content);
  const auto downloads = Downloads("file-whole");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].first, "");
  EXPECT_TRUE(tktest::WaitFor([&] { return !fs::exists(TransactionPath("upload", id)); }));
}
