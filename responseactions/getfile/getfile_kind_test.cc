// The get-file work group end to end: actions started as the intake starts
// them, files read from the sandbox drive, archives uploaded to the test
// file-API server and opened there with Python's zipfile and the password;
// the refusals at start, locked files with and without force, link chains,
// and the resume of a stored transaction after a restart.
#include "responseactions/getfile/getfile_kind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "platform/files/file.h"
#include "responseactions/fileapi/file_api_settings_test_util.h"
#include "responseactions/getfile/quarantine_sample.h"
#include "responseactions/response_actions_test_util.h"
#include "testing/file_api_peer/file_api_peer.h"
#include "testing/test_certificates.h"
#include "testing/wait_for.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/file_api.h"

namespace ResponseActions::GetFile {
namespace {

namespace fs = std::filesystem;
using tkprobe::CodeOf;

constexpr char kApiKey[] = "get-file-test-key";

int64_t NowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

std::string RunTool(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char block[4096];
  size_t got = 0;
  while ((got = fread(block, 1, sizeof(block), pipe)) > 0) out.append(block, got);
  (void)pclose(pipe);
  return out;
}

// Python's zipfile with the password: the member names in order and the
// manifest, as {"names":[...],"manifest":{...}}.
Quorvel::QuorvelMap OpenArchive(const std::string& archive) {
  const std::string script_path = archive + ".check.py";
  std::ofstream(script_path)
      << "import json,sys,zipfile\n"
         "z=zipfile.ZipFile(sys.argv[1])\n"
         "z.setpassword(b'quibrel')\n"
         "n=[i.filename for i in z.infolist()]\n"
         "d={n2:z.read(n2) for n2 in n}\n"
         "print(json.dumps({'names':n,'manifest':json.loads(d['manifest.json']),"
         "'info':d['upload.info'].decode(),'first':d[n[0]].decode('latin-1')}))\n";
  Quorvel::QuorvelMap out;
  const std::string text = RunTool("python3 '" + script_path + "' '" + archive + "'");
  EXPECT_EQ(out.FromJson(text, 0), kStatusSuccess) << text;
  return out;
}

std::string Content(const Quorvel::QuorvelMap& response, const std::string& key) {
  std::string value;
  (void)response.GetStringByPath("EndpointActions.data.output.content." + key, value);
  return value;
}

class GetFileKindTest : public tkprobe::FeatureFixture {
 protected:
  void SetUp() override {
    FeatureFixture::SetUp();
    tktest::FileApiPeer::Options options;
    options.api_key = kApiKey;
    options.chunk_size = 65536;
    options.store_dir = root_ + "/server";
    fs::create_directories(options.store_dir);
    peer_.emplace(options);
    ASSERT_TRUE(peer_->ok());
  }
  void TearDown() override {
    StopFeature();
    peer_.reset();
    FeatureFixture::TearDown();
  }
  void Begin() {
    StartFeature();
    PointAtPeer();
  }
  void PointAtPeer() {
    ASSERT_EQ(tkfileapi::PointSettingsAt({peer_->BaseUrl()}, kApiKey), kStatusSuccess);
  }
  std::shared_ptr<GetFileKind> Kind() {
    KindQueue& queue = ::ResponseActions::Queue(::ResponseActions::Kind::kGetFile);
    Mutex::LockGuard hold(queue.lock);
    return std::static_pointer_cast<GetFileKind>(queue.ops);
  }
  void Write(const std::string& relative, const std::string& content) {
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    std::ofstream(root_ + "/" + relative, std::ios::binary) << content;
  }
  // A handle that keeps the file open for reading and writing, shared
  // with nobody.
  static winemu::HANDLE HoldWithoutSharing(const WString& path) {
    return winemu::CreateFileW(path.c_str(), winemu::GENERIC_READ | winemu::GENERIC_WRITE, 0,
                               nullptr, winemu::OPEN_EXISTING, 0, nullptr);
  }
  // Starts an action the way the intake does: parse, then start.
  void Start(const std::string& id, const std::string& parameters_json) {
    ActionRequest action;
    action.command = kCommandName;
    action.actionId = id;
    action.comment = "c";
    action.receivedAt = NowSeconds();
    ASSERT_EQ(action.document.FromJson("{\"parameters\":" + parameters_json + "}", 0),
              kStatusSuccess);
    Request request;
    ASSERT_EQ(ParseRequest(action.document, action.command, request), kStatusSuccess);
    Kind()->StartTransaction(action, request);
  }
  Quorvel::QuorvelMap Response(const std::string& id) {
    EXPECT_TRUE(WaitForResponses(id));
    auto sent = sent_->For(id);
    return sent.empty() ? Quorvel::QuorvelMap() : std::move(sent.front());
  }
  std::string Directory(const std::string& id) {
    std::string path;
    EXPECT_TRUE(winemu::DosPathToLinux(TransactionDirectory(kCommandName, id), &path));
    return path;
  }
  // The archive of the one finished upload whose size matches.
  std::string UploadedArchive(uint64_t zip_size) {
    for (const auto& upload : peer_->Uploads()) {
      if (upload.finished && upload.size == zip_size) return upload.archive_path;
    }
    return "";
  }

  std::optional<tktest::FileApiPeer> peer_;
};

TEST(GetFileParseRequest, ReadsOnePathOrAListAndNamesWhatIsWrongWithIt) {
  const auto parse = [](const std::string& parameters, Request& out) {
    Quorvel::QuorvelMap action;
    EXPECT_EQ(action.FromJson("{\"parameters\":" + parameters + "}", 0), kStatusSuccess);
    return ParseRequest(action, kCommandName, out);
  };
  const auto list = [](size_t count, const std::string& element) {
    std::string s = "[";
    for (size_t i = 0; i < count; ++i) s += (i ? ",\"" : "\"") + element + "\"";
    return s + "]";
  };
  struct Case {
    std::string parameters;
    std::string error;
    size_t paths;
  };
  const std::vector<Case> cases = {
      {"{\"paths\":" + list(100, "C:\\\\a") + "}", "", 100},
      {"{\"paths\":" + list(101, "C:\\\\a") + "}", "paths has more than 100 entries", 0},
      {"{\"paths\":[\"" + std::string(4096, 'a') + "\"]}", "", 1},
      {"{\"paths\":[\"" + std::string(4097, 'a') + "\"]}", "paths[0] is longer than 4096 bytes", 0},
      {R"({"paths":[]})", "paths is empty", 0},
      {R"({"paths":"C:\\a"})", "paths is not an array", 0},
      {R"({"paths":["C:\\a",7]})", "paths[1] is not a string", 0},
      {R"({"paths":["C:\\a",""]})", "paths[1] is empty", 0},
      {R"({"paths":["C:\\a"],"path":"C:\\b","force":true})", "", 1},
      {R"({"path":"C:\\b"})", "", 1},
  };
  for (const Case& c : cases) {
    Request request;
    ASSERT_EQ(parse(c.parameters, request), kStatusSuccess) << c.parameters.substr(0, 60);
    EXPECT_EQ(request.error, c.error) << c.parameters.substr(0, 60);
    EXPECT_EQ(request.paths.size(), c.paths) << c.parameters.substr(0, 60);
  }
  Request request;
  EXPECT_EQ(parse(R"({"path":3})", request), kStatusExternalFailure);
  EXPECT_EQ(parse(R"({})", request), kStatusExternalFailure);
  Quorvel::QuorvelMap no_parameters;
  EXPECT_EQ(ParseRequest(no_parameters, kCommandName, request), kStatusExternalFailure);
  EXPECT_EQ(ParseRequest(no_parameters, "execute", request), kStatusExternalFailure);
  EXPECT_EQ(ArchiveEntryName("Manifest.JSON"), "Manifest (1).JSON");
  EXPECT_EQ(ArchiveEntryName("upload.info."), "upload (1).info");
  EXPECT_EQ(ArchiveEntryName("notes.txt"), "notes.txt");
}

TEST_F(GetFileKindTest, OneFileIsArchivedWithItsManifestAndUploaded) {
  Begin();
  Write("data/one.txt", "the content");
  Start("gf-one", R"({"path":"C:\\data\\one.txt"})");
  const Quorvel::QuorvelMap response = Response("gf-one");
  EXPECT_EQ(CodeOf(response), "ra_get-file_success_done");
  EXPECT_EQ(Content(response, "contents[0].file_name"), "one.txt");
  EXPECT_EQ(Content(response, "contents[0].directory"), "C:\\data");
  EXPECT_EQ(Content(response, "contents[0].file_extension"), ".txt");
  uint64_t zip_size = 0;
  ASSERT_EQ(response.GetU64ByPath("EndpointActions.data.output.content.zip_size", zip_size),
            kStatusSuccess);
  const std::string archive = UploadedArchive(zip_size);
  ASSERT_FALSE(archive.empty());
  const Quorvel::QuorvelMap opened = OpenArchive(archive);
  std::vector<std::string> names;
  ASSERT_EQ(opened.GetStringList("names", names), kStatusSuccess);
  EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "upload.info", "manifest.json"}));
  std::string first, info, status, method, zip_path;
  ASSERT_EQ(opened.GetString("first", first), kStatusSuccess);
  EXPECT_EQ(first, "the content");
  ASSERT_EQ(opened.GetString("info", info), kStatusSuccess);
  EXPECT_EQ(info, "action.id: gf-one\nget-file --path \"C:\\data\\one.txt\" --comment \"c\"");
  ASSERT_EQ(opened.GetStringByPath("manifest.files[0].status", status), kStatusSuccess);
  ASSERT_EQ(opened.GetStringByPath("manifest.files[0].read_method", method), kStatusSuccess);
  ASSERT_EQ(opened.GetStringByPath("manifest.files[0].zip_path", zip_path), kStatusSuccess);
  EXPECT_EQ(status, "acquired");
  EXPECT_EQ(method, "read");
  EXPECT_EQ(zip_path, "one.txt");
  uint64_t version = 0;
  ASSERT_EQ(opened.GetU64ByPath("manifest.manifest_version", version), kStatusSuccess);
  EXPECT_EQ(version, 1u);
  EXPECT_TRUE(tktest::WaitFor([&] { return !fs::exists(Directory("gf-one")); }));
}

TEST_F(GetFileKindTest, AQuarantinedFileIsUploadedWithTheBytesItHadBeforeQuarantine) {
  Begin();
  Write(".store/item", "scrambled bytes");
  Write("data/plain.txt", "plain");
  // A store that holds one item, the original bytes of a convicted file.
  class OneItemStore final : public QuarantineSamples {
   public:
    NimboStatus Extract(const WString& path, const WString& destination, WString& entry_path,
                        std::string& sha256) override {
      std::string text(path.begin(), path.end());
      asked.push_back(text);
      if (text != "C:\\.store\\item") return kStatusExistingEndpointFileIsFromUnknownPublisher;
      Buffer original("MZ the original bytes");
      EXPECT_EQ(Vantrell::File::WriteWholeFile(destination, original), kStatusSuccess);
      entry_path = u"C:\\dir\\convicted.exe";
      sha256 = "00";
      return kStatusSuccess;
    }
    std::vector<std::string> asked;  // on the job threads, read after the responses
  };
  auto store = std::make_shared<OneItemStore>();
  EXPECT_EQ(SetQuarantineSamples(store), nullptr);
  const std::vector<std::string>& asked = store->asked;
  Start("gf-q", R"({"path":"C:\\.store\\item"})");
  const Quorvel::QuorvelMap response = Response("gf-q");
  Start("gf-plain", R"({"path":"C:\\data\\plain.txt"})");
  const Quorvel::QuorvelMap plain = Response("gf-plain");
  EXPECT_EQ(SetQuarantineSamples(nullptr), store);
  EXPECT_EQ(CodeOf(response), "ra_get-file_success_done");
  EXPECT_EQ(Content(response, "contents[0].target_path"), "C:\\dir\\convicted.exe");
  uint64_t zip_size = 0;
  ASSERT_EQ(response.GetU64ByPath("EndpointActions.data.output.content.zip_size", zip_size),
            kStatusSuccess);
  const std::string archive = UploadedArchive(zip_size);
  ASSERT_FALSE(archive.empty());
  const Quorvel::QuorvelMap opened = OpenArchive(archive);
  std::vector<std::string> names;
  ASSERT_EQ(opened.GetStringList("names", names), kStatusSuccess);
  EXPECT_EQ(names, (std::vector<std::string>{"convicted.exe", "upload.info", "manifest.json"}));
  std::string first, method;
  ASSERT_EQ(opened.GetString("first", first), kStatusSuccess);
  EXPECT_EQ(first, "MZ the original bytes");
  ASSERT_EQ(opened.GetStringByPath("manifest.files[0].read_method", method), kStatusSuccess);
  EXPECT_EQ(method, "quarantine");
  // A file the store does not know is read as it stands.
  EXPECT_EQ(CodeOf(plain), "ra_get-file_success_done");
  ASSERT_EQ(plain.GetU64ByPath("EndpointActions.data.output.content.zip_size", zip_size),
            kStatusSuccess);
  const Quorvel::QuorvelMap plain_opened = OpenArchive(UploadedArchive(zip_size));
  ASSERT_EQ(plain_opened.GetString("first", first), kStatusSuccess);
  EXPECT_EQ(first, "plain");
  ASSERT_EQ(plain_opened.GetStringByPath("manifest.files[0].read_method", method), kStatusSuccess);
  EXPECT_EQ(method, "read");
  EXPECT_EQ(asked, (std::vector<std::string>{"C:\\.store\\item", "C:\\data\\plain.txt"}));
}

TEST_F(GetFileKindTest, SeveralPathsAreArchivedAndTheResponseListsThem) {
  Begin();
  Write("m/a.log", "A");
  Write("m/b.log", "BB");
  Start("gf-multi", R"({"paths":["C:\\m\\*.log","C:\\m\\none.txt"]})");
  const Quorvel::QuorvelMap response = Response("gf-multi");
  EXPECT_EQ(CodeOf(response), "ra_get-file_success_done");
  EXPECT_EQ(Content(response, "contents[0].zip_path"), "files/C/m/a.log");
  EXPECT_EQ(Content(response, "contents[1].zip_path"), "files/C/m/b.log");
  uint64_t files = 0;
  ASSERT_EQ(response.GetU64ByPath("EndpointActions.data.output.content.totals.files", files),
            kStatusSuccess);
  EXPECT_EQ(files, 2u);
  uint64_t zip_size = 0;
  ASSERT_EQ(response.GetU64ByPath("EndpointActions.data.output.content.zip_size", zip_size),
            kStatusSuccess);
  const std::string archive = UploadedArchive(zip_size);
  ASSERT_FALSE(archive.empty());
  std::vector<std::string> names;
  ASSERT_EQ(OpenArchive(archive).GetStringList("names", names), kStatusSuccess);
  EXPECT_EQ(names, (std::vector<std::string>{"files/C/m/a.log", "files/C/m/b.log", "upload.info",
                                             "manifest.json"}));
}

TEST_F(GetFileKindTest, RefusalsAreAnsweredWithTheirCodes) {
  Begin();
  Write("r/file.txt", "x");
  struct Case {
    std::string id;
    std::string parameters;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"gf-r1", R"({"path":"temp\\a.txt"})", "ra_get-file_error_invalid-input"},
      {"gf-r2", R"({"path":"C:\\r\\"})", "ra_get-file_error_is-directory"},
      {"gf-r3", R"({"path":"C:\\r\\file.txt\\"})", "ra_get-file_error_not-found"},
      {"gf-r4", R"({"path":"C:\\r\\missing.txt"})", "ra_get-file_error_not-found"},
      {"gf-r5", R"({"paths":[]})", "ra_get-file_error_invalid-input"},
      {"gf-r6", R"({"paths":["C:\\r\\nothing\\*.txt"]})", "ra_get-file_error_not-found"},
      {"gf-r7", R"({"paths":["relative\\*"]})", "ra_get-file_error_invalid-input"},
  };
  for (const Case& c : cases) {
    Start(c.id, c.parameters);
    const Quorvel::QuorvelMap response = Response(c.id);
    EXPECT_EQ(CodeOf(response), c.code) << c.id;
  }
  // A multi-path refusal carries its empty contents.
  const Quorvel::QuorvelMap multi = Response("gf-r5");
  bool truncated = true;
  EXPECT_EQ(
      multi.GetBoolByPath("EndpointActions.data.output.content.contents_truncated", truncated),
      kStatusSuccess);
  EXPECT_FALSE(truncated);
  EXPECT_TRUE(Content(Response("gf-r1"), "contents_truncated").empty());
}

TEST_F(GetFileKindTest, ALinkChainOfFortyIsFollowedAndOneOfFortyOneIsNot) {
  Begin();
  Write("l/target.txt", "end of chain");
  ASSERT_EQ(symlink("target.txt", (root_ + "/l/link0").c_str()), 0);
  for (int i = 1; i <= 40; ++i) {
    ASSERT_EQ(symlink(("link" + std::to_string(i - 1)).c_str(),
                      (root_ + "/l/link" + std::to_string(i)).c_str()),
              0);
  }
  Start("gf-l40", R"({"path":"C:\\l\\link39"})");
  const Quorvel::QuorvelMap followed = Response("gf-l40");
  EXPECT_EQ(CodeOf(followed), "ra_get-file_success_done");
  EXPECT_EQ(Content(followed, "contents[0].type"), "symlink");
  EXPECT_EQ(Content(followed, "contents[0].target_path"), "C:\\l\\target.txt");
  // The host resolves at most 40 links itself: a longer chain has no status
  // at the start.
  Start("gf-l41", R"({"path":"C:\\l\\link40"})");
  EXPECT_EQ(CodeOf(Response("gf-l41")), "ra_get-file_error_not-found");
}

TEST_F(GetFileKindTest, ALockedFileIsRefusedWithoutForceAndReadFromASnapshotWithIt) {
  Begin();
  Write("k/locked.db", "locked content");
  const winemu::HANDLE holder = HoldWithoutSharing(u"C:\\k\\locked.db");
  ASSERT_TRUE(winemu::IsValidHandleValue(holder));
  Start("gf-k1", R"({"path":"C:\\k\\locked.db"})");
  EXPECT_EQ(CodeOf(Response("gf-k1")), "ra_get-file_error_file-locked");
  Start("gf-k2", R"({"path":"C:\\k\\locked.db","force":true})");
  const Quorvel::QuorvelMap forced = Response("gf-k2");
  EXPECT_EQ(CodeOf(forced), "ra_get-file_success_done");
  uint64_t zip_size = 0;
  ASSERT_EQ(forced.GetU64ByPath("EndpointActions.data.output.content.zip_size", zip_size),
            kStatusSuccess);
  const std::string archive = UploadedArchive(zip_size);
  ASSERT_FALSE(archive.empty());
  const Quorvel::QuorvelMap opened = OpenArchive(archive);
  std::string method, first;
  ASSERT_EQ(opened.GetStringByPath("manifest.files[0].read_method", method), kStatusSuccess);
  EXPECT_EQ(method, "vss");
  ASSERT_EQ(opened.GetString("first", first), kStatusSuccess);
  EXPECT_EQ(first, "locked content");
  (void)winemu::CloseHandle(holder);
}

TEST_F(GetFileKindTest, ALockedFileWhoseSnapshotAndCopyBothFailIsAnsweredAsLocked) {
  Begin();
  Write("k/held.db", "held content");
  const winemu::HANDLE holder = HoldWithoutSharing(u"C:\\k\\held.db");
  ASSERT_TRUE(winemu::IsValidHandleValue(holder));
  tktest::LogCapture lines(kLogInfo);
  {
    winemu::ScopedApiFault no_snapshots("CreateVssBackupComponents", "", 0x80004005);
    Start("gf-k3", R"({"path":"C:\\k\\held.db","force":true})");
    EXPECT_EQ(CodeOf(Response("gf-k3")), "ra_get-file_error_file-locked");
  }
  (void)winemu::CloseHandle(holder);
  EXPECT_EQ(lines.Count(kLogInfo, "[get-file][gf-k3] processing file [C:\\k\\held.db] failed: "),
            1u);
}

// A quarantine store that answers for one path; it writes the sample, or
// writes nothing, or writes it and keeps it open without sharing.
class SampleStore final : public QuarantineSamples {
 public:
  enum class Mode { kWrites, kWritesNothing, kHoldsIt };
  explicit SampleStore(Mode mode) : mode_(mode) {}
  ~SampleStore() override {
    if (winemu::IsValidHandleValue(held_)) (void)winemu::CloseHandle(held_);
  }
  NimboStatus Extract(const WString& path, const WString& destination, WString& entry_path,
                      std::string& sha256) override {
    if (path != u"C:\\.store\\item") return kStatusExistingEndpointFileIsFromUnknownPublisher;
    entry_path = u"C:\\dir\\convicted.exe";
    sha256.clear();
    if (mode_ == Mode::kWritesNothing) return kStatusSuccess;
    Buffer original("MZ the original bytes");
    EXPECT_EQ(Vantrell::File::WriteWholeFile(destination, original), kStatusSuccess);
    if (mode_ == Mode::kHoldsIt) {
      held_ = winemu::CreateFileW(destination.c_str(), winemu::GENERIC_READ, 0, nullptr,
                                  winemu::OPEN_EXISTING, 0, nullptr);
      EXPECT_TRUE(winemu::IsValidHandleValue(held_));
    }
    return kStatusSuccess;
  }

 private:
  Mode mode_;
  winemu::HANDLE held_ = winemu::INVALID_HANDLE_VALUE;
};

TEST_F(GetFileKindTest, AQuarantineSampleThatCannotBeZippedIsCopiedAndEveryFailureIsLogged) {
  Begin();
  Write(".store/item", "scrambled bytes");
  struct Case {
    std::string id;
    SampleStore::Mode mode;
    std::string code;
    bool copied;
  };
  const std::vector<Case> cases = {
      {"gf-s1", SampleStore::Mode::kWritesNothing, "ra_get-file_error_processing", false},
      {"gf-s2", SampleStore::Mode::kHoldsIt, "ra_get-file_error_file-locked", true},
  };
  for (const Case& c : cases) {
    tktest::LogCapture lines(kLogInfo);
    auto store = std::make_shared<SampleStore>(c.mode);
    EXPECT_EQ(SetQuarantineSamples(store), nullptr);
    Start(c.id, R"({"path":"C:\\.store\\item"})");
    EXPECT_EQ(CodeOf(Response(c.id)), c.code) << c.id;
    EXPECT_EQ(SetQuarantineSamples(nullptr), store);
    EXPECT_EQ(lines.Count(kLogInfo, "initial ZipFiles failed; copying file (action " + c.id),
              c.copied ? 1u : 0u)
        << c.id;
    EXPECT_EQ(lines.Count(kLogInfo,
                          "[get-file][" + c.id + "] processing file [C:\\.store\\item] failed: "),
              1u)
        << c.id;
  }
}

TEST_F(GetFileKindTest, AStoredTransactionIsAcquiredAfterARestart) {
  Begin();
  StopFeature();
  Write("s/kept.txt", "kept");
  const WString directory = TransactionDirectory(kCommandName, "gf-resume");
  fs::create_directories(Directory("gf-resume"));
  Transaction record(directory);
  record.stateLock = std::make_shared<Mutex::CriticalSectionLock>();
  auto request = std::make_shared<MultiPathRequest>();
  request->paths = {"C:\\s\\*"};
  request->hasPaths = true;
  ASSERT_EQ(record.InitMultiFile("gf-resume", WString(), request, StartTimeText(NowSeconds()), "",
                                 StartTimeText(NowSeconds()), false),
            kStatusSuccess);
  record.prepareStarts = 2;  // two starts that crashed
  ASSERT_EQ(record.SaveState(), kStatusSuccess);
  Restart();
  PointAtPeer();
  const Quorvel::QuorvelMap response = Response("gf-resume");
  EXPECT_EQ(CodeOf(response), "ra_get-file_success_done");
  EXPECT_EQ(Content(response, "contents[0].zip_path"), "files/C/s/kept.txt");
}

}  // namespace
}  // namespace ResponseActions::GetFile
