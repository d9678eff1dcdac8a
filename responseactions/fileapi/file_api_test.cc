// The file API client and the chunked upload against the test management
// server of testing/file_api_peer over HTTPS on 127.0.0.1: real archives,
// chunks and transit hashes checked by the server, the archive opened there
// with the password (minizip and `unzip -P`), and each failure class.
#include "responseactions/fileapi/file_api.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "policy/settings/process_identity.h"
#include "responseactions/feature_state.h"
#include "responseactions/fileapi/chunked_upload.h"
#include "responseactions/fileapi/file_api_settings_test_util.h"
#include "testing/clock_pump.h"
#include "testing/file_api_peer/file_api_peer.h"
#include "testing/sandbox_fixture.h"
#include "testing/test_certificates.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace ResponseActions {
namespace {

using tktest::FileApiPeer;

constexpr char kApiKey[] = "secret-api-key-7f3a";
constexpr uint64_t kChunk = 65536;

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

class FileApiTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ResetForTesting();
    clock_.emplace();
    pump_.emplace(clock_->clock(), 250);
    ProcessIdentity::SetAgentId("file-api-agent");
    std::filesystem::create_directories(root_ + "/server");
    FileApiPeer::Options options;
    options.api_key = kApiKey;
    options.chunk_size = kChunk;
    options.store_dir = root_ + "/server";
    peer_.emplace(options);
    ASSERT_TRUE(peer_->ok()) << peer_->server().error();
    SetHosts({peer_->BaseUrl()});
  }
  void TearDown() override {
    peer_.reset();
    ResetForTesting();
    ProcessIdentity::SetAgentId("");
    pump_.reset();
    clock_.reset();
    SandboxFixture::TearDown();
  }

  void SetHosts(std::vector<std::string> hosts) {
    ASSERT_EQ(tkfileapi::PointSettingsAt(std::move(hosts), kApiKey), kStatusSuccess);
    FeatureState& state = State();
    Mutex::LockGuard hold(state.settingsLock);
    state.settings.actionTimeoutSeconds = 1814400;
  }

  int64_t NowSeconds() {
    return static_cast<int64_t>((winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch) /
                                10000000ull);
  }

  // Packs `content` as "data.bin" into C:\upload.zip and describes it.
  UploadDescription MakeArchive(const std::string& content) {
    content_ = content;
    WriteLinuxFile("data.bin", content);
    UploadDescription description;
    std::string sha;
    uint64_t bytes = 0;
    bool changed = false;
    EXPECT_EQ(ZipFileWithSha256(u"C:\\upload.zip", u"C:\\data.bin", u"data.bin", nullptr, {}, sha,
                                bytes, changed),
              kStatusSuccess);
    description.actionId = "action-1";
    description.createdAt = NowSeconds();
    description.path = u"C:\\upload.zip";
    EXPECT_EQ(ZipChunks::ModifiedText(description.path, description.modifiedText), kStatusSuccess);
    std::string archive_sha;
    EXPECT_EQ(HashFileSha256(
                  description.path, [] { return false; }, archive_sha, description.size),
              kStatusSuccess);
    UploadProvider provider;
    UploadFileProperties properties;
    properties.path = u"C:\\data.bin";
    properties.directory = u"C:\\";
    properties.file_name = u"data.bin";
    properties.file_extension = u"bin";
    properties.size = content.size();
    properties.sha256 = sha;
    properties.type = "file";
    EXPECT_EQ(UploadProvider::SetFile(provider, properties), kStatusSuccess);
    description.contents.push_back(provider);
    return description;
  }

  // One upload as the get-file kind runs it: the state saved as a document
  // after each step, as its state file would hold it.
  NimboStatus RunUpload(const UploadDescription& description, uint32_t threads,
                        UploadState& state) {
    auto api = std::make_shared<MaristoFileApi>("get-file", cancel_);
    ChunkedUpload upload("get-file", description.actionId, api, cancel_);
    return upload.Upload(
        description, threads, [&] { SaveState(state); }, state);
  }
  void SaveState(const UploadState& state) {
    Quorvel::QuorvelMap document;
    ASSERT_EQ(UploadState::Save(state, document), kStatusSuccess);
    saved_ = document.ToJsonString();
    ++saves_;
  }

  // The finished upload's archive holds the packed file, read both ways.
  void ExpectStoredArchive(const FileApiPeer::Upload& upload) {
    ASSERT_TRUE(upload.finished);
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
    ASSERT_TRUE(peer_->ReadArchive(upload.archive_path, entries, error)) << error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "data.bin");
    EXPECT_TRUE(entries[0].second == content_);
    std::string unzipped;
    ASSERT_TRUE(peer_->UnzipEntry(upload.archive_path, "data.bin", unzipped));
    EXPECT_TRUE(unzipped == content_);
  }

  std::optional<winemu::ScopedManualClock> clock_;
  std::optional<tktest::ClockPump> pump_;
  std::optional<FileApiPeer> peer_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::string content_;
  std::string saved_;
  size_t saves_ = 0;
};

TEST_F(FileApiTest, UploadsAnArchiveInChunksThatTheServerOpens) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const UploadDescription description = MakeArchive(RandomBytes(5 * kChunk + 123, threads));
    UploadState state;
    const size_t handshakes = peer_->server().Handshakes().size();
    ASSERT_EQ(RunUpload(description, threads, state), kStatusSuccess);
    // Start, chunks and finish reuse a connection per thread.
    const size_t connections = peer_->server().Handshakes().size() - handshakes;
    EXPECT_GE(connections, 1u);
    EXPECT_LE(connections, threads);
    const std::vector<FileApiPeer::Upload> uploads = peer_->Uploads();
    ASSERT_FALSE(uploads.empty());
    const FileApiPeer::Upload& upload = uploads.back();
    EXPECT_EQ(upload.size, description.size);
    EXPECT_EQ(upload.chunk_count, ZipChunks::ChunkCount(description.size, kChunk));
    EXPECT_EQ(upload.chunk_requests.size(), upload.chunk_count);
    EXPECT_EQ(state.upload_id, upload.id);
    EXPECT_EQ(state.chunk_count, upload.chunk_count);
    for (const std::string& hash : state.chunk_hashes) EXPECT_EQ(hash.size(), 64u);
    ExpectStoredArchive(upload);

    Quorvel::QuorvelMap body;
    ASSERT_EQ(body.FromJson(upload.start_body, 0), kStatusSuccess);
    std::string text;
    ASSERT_EQ(body.GetStringByPath("agent_id", text), kStatusSuccess);
    EXPECT_EQ(text, "file-api-agent");
    ASSERT_EQ(body.GetStringByPath("contents[0].file_name", text), kStatusSuccess);
    EXPECT_EQ(text, "data.bin");
    EXPECT_FALSE(body.HasKey("contents_truncated"));
  }
  EXPECT_TRUE(peer_->Violations().empty());
}

TEST_F(FileApiTest, AnExpiredUploadStartsAgainAtMostTwice) {
  const UploadDescription description = MakeArchive(RandomBytes(3 * kChunk, 7));
  FileApiPeer::Fault expired;
  expired.status = 410;
  // Two expiries: the third upload goes through.
  peer_->ScriptFault(FileApiPeer::Kind::kChunk, 1, expired);
  peer_->ScriptFault(FileApiPeer::Kind::kChunk, 3, expired);
  UploadState state;
  ASSERT_EQ(RunUpload(description, 1, state), kStatusSuccess);
  EXPECT_EQ(state.upload_expired_count, 2u);
  std::vector<FileApiPeer::Upload> uploads = peer_->Uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_TRUE(uploads[0].expired);
  EXPECT_TRUE(uploads[1].expired);
  ExpectStoredArchive(uploads[2]);

  // A third expiry ends the upload as expired, counted in the state.
  const size_t sent = peer_->Count(FileApiPeer::Kind::kChunk);
  for (size_t n = 1; n <= 3; ++n) peer_->ScriptFault(FileApiPeer::Kind::kChunk, sent + n, expired);
  UploadState again;
  EXPECT_EQ(RunUpload(description, 1, again), kStatusTransactionExpired);
  EXPECT_EQ(again.upload_expired_count, 3u);
  EXPECT_TRUE(again.upload_id.empty());
  uploads = peer_->Uploads();
  ASSERT_EQ(uploads.size(), 6u);
  for (size_t i = 3; i < 6; ++i) EXPECT_FALSE(uploads[i].finished);
}

TEST_F(FileApiTest, TooManyRequestsBackOffOnTheInstalledClock) {
  const UploadDescription description = MakeArchive(RandomBytes(kChunk / 2, 8));
  FileApiPeer::Fault busy;
  busy.status = 429;
  peer_->ScriptFault(FileApiPeer::Kind::kStart, 1, busy);
  peer_->ScriptFault(FileApiPeer::Kind::kStart, 2, busy);
  const uint64_t before = winemu::GetTickCount64();
  UploadState state;
  ASSERT_EQ(RunUpload(description, 1, state), kStatusSuccess);
  EXPECT_GE(winemu::GetTickCount64() - before, 28125u + 56250u);
  EXPECT_EQ(peer_->Count(FileApiPeer::Kind::kStart), 3u);
  ExpectStoredArchive(peer_->Uploads().back());
}

TEST_F(FileApiTest, FinalRefusalsStopAtOnceAndOthersAreTriedFiveTimes) {
  struct Case {
    FileApiPeer::Kind kind;
    int status;
    NimboStatus expected;
    size_t requests;  // of that kind
  } cases[] = {
      {FileApiPeer::Kind::kStart, 401, kStatusNotPermitted, 1},
      {FileApiPeer::Kind::kChunk, 403, kStatusNotPermitted, 1},
      {FileApiPeer::Kind::kStart, 500, kStatusUnreachable, 1},
      {FileApiPeer::Kind::kFinish, 400, kStatusExternalFailure, 1},
      {FileApiPeer::Kind::kStart, 201, kStatusExternalFailure, 5},
      {FileApiPeer::Kind::kChunk, 404, kStatusExternalFailure, 5},
  };
  const UploadDescription description = MakeArchive(RandomBytes(kChunk + 1, 9));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const size_t before = peer_->Count(c.kind);
    FileApiPeer::Fault fault;
    fault.status = c.status;
    for (size_t n = 1; n <= c.requests; ++n) peer_->ScriptFault(c.kind, before + n, fault);
    UploadState state;
    tktest::LogCapture log(kLogError);
    EXPECT_EQ(RunUpload(description, 1, state), c.expected);
    EXPECT_EQ(peer_->Count(c.kind) - before, c.requests);
    EXPECT_GE(log.lines().size(), 1u);
  }
}

TEST_F(FileApiTest, AServerErrorMovesOnToTheNextHost) {
  SetHosts({peer_->BaseUrl(), peer_->BaseUrl() + "/"});
  const UploadDescription description = MakeArchive(RandomBytes(2 * kChunk, 10));
  FileApiPeer::Fault fault;
  fault.status = 500;
  peer_->ScriptFault(FileApiPeer::Kind::kStart, 1, fault);
  peer_->ScriptFault(FileApiPeer::Kind::kChunk, 2, fault);
  UploadState state;
  ASSERT_EQ(RunUpload(description, 1, state), kStatusSuccess);
  EXPECT_EQ(peer_->Count(FileApiPeer::Kind::kStart), 2u);
  ExpectStoredArchive(peer_->Uploads().back());
}

TEST_F(FileApiTest, ARestartSendsOnlyTheMissingChunks) {
  const UploadDescription description = MakeArchive(RandomBytes(5 * kChunk + 9, 11));
  FileApiPeer::Fault held;
  held.hold = true;
  peer_->ScriptFault(FileApiPeer::Kind::kChunk, 3, held);
  UploadState state;
  NimboStatus first = kStatusSuccess;
  std::thread uploader([&] { first = RunUpload(description, 1, state); });
  ASSERT_TRUE(peer_->server().WaitForHeld(1));
  State().stopping.store(true);  // the service stops while chunk 2 is on the wire
  peer_->server().ReleaseHeld();
  uploader.join();
  EXPECT_EQ(first, kStatusShuttingDown);
  State().stopping.store(false);

  // A new process: the state comes back from what was saved.
  Quorvel::QuorvelMap saved;
  ASSERT_EQ(saved.FromJson(saved_, 0), kStatusSuccess);
  UploadState resumed;
  ASSERT_EQ(UploadState::Load(resumed, saved), kStatusSuccess);
  EXPECT_EQ(resumed.upload_id, state.upload_id);
  ASSERT_EQ(resumed.chunk_hashes.size(), 6u);
  EXPECT_FALSE(resumed.chunk_hashes[2].empty());
  EXPECT_TRUE(resumed.chunk_hashes[3].empty());
  ASSERT_EQ(RunUpload(description, 4, resumed), kStatusSuccess);

  const std::vector<FileApiPeer::Upload> uploads = peer_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<uint64_t> asked = uploads[0].chunk_requests;
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  ExpectStoredArchive(uploads[0]);
}

TEST_F(FileApiTest, TheStartBodyListsContentsOnlyWhenAsked) {
  UploadDescription description;
  description.actionId = "a-9";
  description.size = 10;
  Quorvel::QuorvelMap plain;
  ASSERT_EQ(MaristoFileApi::BuildUploadMetadata(description, "agent", "host", plain),
            kStatusSuccess);
  EXPECT_FALSE(plain.HasKey("contents"));
  EXPECT_FALSE(plain.HasKey("contents_truncated"));
  std::string text;
  ASSERT_EQ(plain.GetStringByPath("host.hostname", text), kStatusSuccess);
  EXPECT_EQ(text, "host");
  ASSERT_EQ(plain.GetStringByPath("file.name", text), kStatusSuccess);
  EXPECT_EQ(text, "upload.zip");
  std::vector<std::string> attributes;
  Quorvel::QuorvelMap file;
  ASSERT_EQ(plain.GetMap("file", file), kStatusSuccess);
  ASSERT_EQ(file.GetStringList("attributes", attributes), kStatusSuccess);
  EXPECT_EQ(attributes, (std::vector<std::string>{"archive", "compressed"}));

  description.reportContents = true;
  description.contentsTruncated = true;
  Quorvel::QuorvelMap reported;
  ASSERT_EQ(MaristoFileApi::BuildUploadMetadata(description, "agent", "host", reported),
            kStatusSuccess);
  uint64_t count = 1;
  ASSERT_EQ(reported.GetVectorSize("contents", count), kStatusSuccess);
  EXPECT_EQ(count, 0u);
  bool truncated = false;
  ASSERT_EQ(reported.GetBool("contents_truncated", truncated), kStatusSuccess);
  EXPECT_TRUE(truncated);

  UploadProvider named;
  ASSERT_EQ(UploadProvider::SetNamedContent(named, "stdout.txt", 5, true), kStatusSuccess);
  description.contents = {named};
  Quorvel::QuorvelMap listed;
  ASSERT_EQ(MaristoFileApi::BuildUploadMetadata(description, "agent", "host", listed),
            kStatusSuccess);
  ASSERT_EQ(listed.GetStringByPath("contents[0].file_name", text), kStatusSuccess);
  EXPECT_EQ(text, "stdout.txt");
  ASSERT_EQ(listed.GetBoolByPath("contents[0].truncated", truncated), kStatusSuccess);
  EXPECT_TRUE(truncated);
}

TEST_F(FileApiTest, NoReplyIsRetriedUntilTheActionTimesOut) {
  const UploadDescription description = MakeArchive(RandomBytes(kChunk, 17));
  {
    FeatureState& state = State();
    Mutex::LockGuard hold(state.settingsLock);
    state.settings.maristo.hosts = {"https://127.0.0.1:1"};  // nothing listens there
    state.settings.actionTimeoutSeconds = 200;
  }
  tktest::LogCapture log(kLogError);
  UploadState state;
  EXPECT_EQ(RunUpload(description, 1, state), kStatusUnreachable);
  EXPECT_EQ(log.Count(kLogError, "[get-file][action-1] Action has been terminated after 0 days"),
            1u);
  EXPECT_EQ(peer_->server().RequestCount(), 0u);
}

TEST_F(FileApiTest, AChangedArchiveIsNotSent) {
  const UploadDescription description = MakeArchive(RandomBytes(2 * kChunk, 12));
  MaristoFileApi api("get-file", cancel_);
  ASSERT_EQ(api.Prepare(description), kStatusSuccess);
  std::string id;
  uint64_t chunk_size = 0;
  ASSERT_EQ(api.Start(id, chunk_size), kStatusSuccess);
  struct utimbuf times {};
  times.actime = times.modtime = 1700000000;
  ASSERT_EQ(utime((root_ + "/upload.zip").c_str(), &times), 0);
  tktest::LogCapture log(kLogError);
  std::string hash;
  EXPECT_EQ(api.UploadChunk(0, hash), kStatusTimestampMismatch);
  EXPECT_EQ(log.Count(kLogError, "Upload of chunk 0 failed: could not read chunk"), 1u);
  EXPECT_EQ(peer_->Count(FileApiPeer::Kind::kChunk), 0u);
}

TEST_F(FileApiTest, OperationsRefuseMissingInputsWithoutARequest) {
  MaristoFileApi api("get-file", cancel_);
  std::string id;
  uint64_t chunk_size = 0;
  EXPECT_EQ(api.Start(id, chunk_size), kStatusObjectIsNotInitialized);
  EXPECT_EQ(api.Finish({}), kStatusInvalidParameter);
  id = "up-saved";
  chunk_size = 4096;
  tktest::LogCapture log(kLogDebug);
  ASSERT_EQ(api.Start(id, chunk_size), kStatusSuccess);
  EXPECT_EQ(log.Count(kLogDebug, "Resuming upload ID [up-saved]"), 1u);
  EXPECT_EQ(api.uploadId, "up-saved");
  EXPECT_EQ(api.chunkSize, 4096u);
  std::string hash;
  EXPECT_EQ(api.UploadChunk(0, hash), kStatusObjectIsNotInitialized);
  EXPECT_EQ(peer_->server().RequestCount(), 0u);
}

TEST_F(FileApiTest, TheApiKeyReachesNoLogLine) {
  const UploadDescription description = MakeArchive(RandomBytes(2 * kChunk, 13));
  FileApiPeer::Fault busy;
  busy.status = 429;
  peer_->ScriptFault(FileApiPeer::Kind::kChunk, 1, busy);
  FileApiPeer::Fault error;
  error.status = 403;
  peer_->ScriptFault(FileApiPeer::Kind::kFinish, 1, error);
  tktest::LogCapture log(kLogTrace);
  UploadState state;
  EXPECT_EQ(RunUpload(description, 1, state), kStatusNotPermitted);
  EXPECT_GT(log.lines().size(), 0u);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find(kApiKey), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("ApiKey"), std::string::npos) << line.text;
  }
  // The server did receive it, in its header.
  ASSERT_GT(peer_->server().Requests().size(), 0u);
  EXPECT_EQ(peer_->server().Requests()[0].Header("Authorization").value_or(""),
            std::string("ApiKey ") + kApiKey);
}

TEST_F(FileApiTest, DownloadsWholeFilesAndRanges) {
  const std::string file = RandomBytes(300000, 14);
  peer_->ServeFile("script-7", file);
  TransactionCommon transaction("runscript", cancel_);
  const WString whole = u"C:\\whole.bin";
  ASSERT_EQ(MaristoFileApi::Download(transaction, "action-d", NowSeconds(), "script-7", whole,
                                     "runscript"),
            kStatusSuccess);
  EXPECT_TRUE(ReadLinuxFile("whole.bin") == file);
  EXPECT_EQ(peer_->server().Requests().back().query, "source=script");
  // Never over an existing file.
  EXPECT_EQ(
      MaristoFileApi::Download(transaction, "action-d", NowSeconds(), "script-7", whole, "upload"),
      kStatusDownloadFailed);
  EXPECT_EQ(peer_->server().Requests().back().query, "");
  EXPECT_EQ(MaristoFileApi::Download(transaction, "action-d", NowSeconds(), "missing",
                                     u"C:\\missing.bin", "upload"),
            kStatusNotFound);

  // Ranges into a file the caller made.
  WriteLinuxFile("ranges.bin", std::string(file.size(), '\0'));
  TransactionCommon ranged("upload", cancel_);
  ranged.actionId = "action-r";
  ranged.startTime = NowSeconds();
  ranged.firstTransferText = "script-7";
  ranged.transferPath = u"C:\\ranges.bin";
  ranged.secondTransferText = "upload";
  // Two ranges over one kept connection: one handshake.
  const size_t handshakes = peer_->server().Handshakes().size();
  FileApiConnection connection;
  ASSERT_EQ(MaristoFileApi::DownloadRange(ranged, 100000, 299999, &connection), kStatusSuccess);
  ASSERT_EQ(MaristoFileApi::DownloadRange(ranged, 0, 99999, &connection), kStatusSuccess);
  EXPECT_EQ(peer_->server().Handshakes().size() - handshakes, 1u);
  const std::string got = ReadLinuxFile("ranges.bin");
  ASSERT_EQ(got.size(), file.size());
  EXPECT_TRUE(got.substr(0, 100000) == file.substr(0, 100000));
  EXPECT_TRUE(got.substr(100000) == file.substr(100000));
  EXPECT_EQ(peer_->server().Requests().back().Header("Range").value_or(""), "bytes=0-99999");

  const size_t before = peer_->server().RequestCount();
  EXPECT_EQ(MaristoFileApi::DownloadRange(ranged, 5, 4), kStatusInvalidParameter);
  EXPECT_EQ(peer_->server().RequestCount(), before);

  FileApiPeer::Fault whole_reply;
  whole_reply.ignore_range = true;
  peer_->ScriptFault(FileApiPeer::Kind::kDownload, peer_->Count(FileApiPeer::Kind::kDownload) + 1,
                     whole_reply);
  WriteLinuxFile("ranges.bin", std::string(file.size(), '\0'));
  EXPECT_EQ(MaristoFileApi::DownloadRange(ranged, 0, 99), kStatusDownloadFailed);
  EXPECT_EQ(ReadLinuxFile("ranges.bin"), std::string(file.size(), '\0'));

  ranged.transferPath = u"C:\\absent.bin";
  EXPECT_EQ(MaristoFileApi::DownloadRange(ranged, 0, 99), kStatusFailureToOpenFile);
}

TEST_F(FileApiTest, AnOversizeReplyEndsTheOperation) {
  const UploadDescription description = MakeArchive(RandomBytes(kChunk, 16));
  FileApiPeer::Fault oversize;
  oversize.oversize = 10485760 + 1;
  peer_->ScriptFault(FileApiPeer::Kind::kStart, 1, oversize);
  tktest::LogCapture log(kLogError);
  UploadState state;
  EXPECT_EQ(RunUpload(description, 1, state), kStatusTooBig);
  EXPECT_EQ(log.Count(kLogError, "[get-file][action-1] Upload start returned too much data"), 1u);
  EXPECT_EQ(peer_->Count(FileApiPeer::Kind::kStart), 1u);
}

TEST_F(FileApiTest, ACancelEndsTheBackOff) {
  const UploadDescription description = MakeArchive(RandomBytes(kChunk, 15));
  FileApiPeer::Fault busy;
  busy.status = 429;
  for (size_t n = 1; n <= 50; ++n) peer_->ScriptFault(FileApiPeer::Kind::kStart, n, busy);
  UploadState state;
  NimboStatus status = kStatusSuccess;
  std::thread uploader([&] { status = RunUpload(description, 1, state); });
  ASSERT_TRUE(tktest::WaitFor([&] { return peer_->Count(FileApiPeer::Kind::kStart) >= 2; }));
  cancel_->store(true);
  uploader.join();
  EXPECT_EQ(status, kStatusCanceled);
  EXPECT_TRUE(state.upload_id.empty());
}

}  // namespace
}  // namespace ResponseActions
