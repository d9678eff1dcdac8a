// The multi-path acquisition on real files in a sandbox drive: the walk,
// the store into "upload.zip", the streamed manifest and the response
// contents, checked with Python's zipfile and the archive password; the
// limits, the start counter across unclean stops, and the state document
// read back as a restarted service reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "responseactions/feature_state.h"
#include "responseactions/getfile/getfile_transaction.h"
#include "responseactions/getfile/manifest.h"
#include "responseactions/getfile/snapshot_read.h"
#include "responseactions/response_actions_test_util.h"
#include "winemu/files/file_api.h"

namespace ResponseActions::GetFile {
namespace {

namespace fs = std::filesystem;

// Runs a command and returns its standard output.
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

// Opens the archive with Python's zipfile and the password: every member's
// name, size and SHA-256 as {"members":[{name,sha256,size}],"manifest":...}.
Quorvel::QuorvelMap ReadArchive(const std::string& archive) {
  const std::string script =
      "import hashlib,json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "z.setpassword(b'quibrel')\n"
      "m=[]\n"
      "man=None\n"
      "for i in z.infolist():\n"
      "  d=z.read(i)\n"
      "  if i.filename=='manifest.json': man=json.loads(d)\n"
      "  m.append({'name':i.filename,'size':len(d),'sha256':hashlib.sha256(d).hexdigest(),\n"
      "            'encrypted':bool(i.flag_bits&1),'text':d.decode('utf-8','replace') if "
      "i.filename=='upload.info' else ''})\n"
      "print(json.dumps({'members':m,'manifest':man}))\n";
  const std::string script_path = archive + ".check.py";
  std::ofstream(script_path) << script;
  const std::string out = RunTool("python3 '" + script_path + "' '" + archive + "'");
  Quorvel::QuorvelMap document;
  EXPECT_EQ(document.FromJson(out, 0), kStatusSuccess) << out;
  return document;
}

std::string Sha256Of(const std::string& data) {
  const std::string path = fs::temp_directory_path() / ("tk-sha-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << data;
  std::string out = RunTool("sha256sum '" + path + "'");
  fs::remove(path);
  return out.substr(0, 64);
}

std::string Json(const Quorvel::QuorvelMap& map) {
  std::string out;
  EXPECT_EQ(map.ToJson(out), kStatusSuccess);
  return out;
}

// Runs the test's steps at the acquisition's points.
struct StepObserver final : AcquisitionObserver {
  void BeforeOpen(const std::string& path) override {
    if (before_open) before_open(path);
  }
  void AfterChunk(const std::string& path, uint64_t bytes_so_far) override {
    if (after_chunk) after_chunk(path, bytes_so_far);
  }
  std::function<void(const std::string&)> before_open;
  std::function<void(const std::string&, uint64_t)> after_chunk;
};

class MultiFileTest : public tkprobe::FeatureFixture {
 protected:
  void SetUp() override {
    FeatureFixture::SetUp();
    fs::create_directories(root_ + "/ProgramData/state/get-file");
  }

  void Write(const std::string& relative, const std::string& content) {
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    std::ofstream(root_ + "/" + relative, std::ios::binary) << content;
  }

  std::shared_ptr<Transaction> Make(const std::string& id, std::vector<std::string> paths,
                                    bool force = false) {
    const WString directory = TransactionDirectory(kCommandName, id);
    std::string linux_dir;
    EXPECT_TRUE(winemu::DosPathToLinux(directory, &linux_dir));
    fs::create_directories(linux_dir);
    dir_ = linux_dir;
    auto transaction = std::make_shared<Transaction>(directory);
    transaction->stateLock = std::make_shared<Mutex::CriticalSectionLock>();
    transaction->cancelFlag = std::make_shared<std::atomic<bool>>(false);
    auto request = std::make_shared<MultiPathRequest>();
    request->paths = std::move(paths);
    request->hasPaths = true;
    EXPECT_EQ(transaction->InitMultiFile(id, WString(), request, "2026-01-02T03:04:05.000Z", "why",
                                         "2026-01-02T03:04:06.000Z", force),
              kStatusSuccess);
    return transaction;
  }

  std::shared_ptr<Transaction> Reload(const Transaction& transaction) {
    auto loaded = std::make_shared<Transaction>(transaction.directory);
    loaded->stateLock = std::make_shared<Mutex::CriticalSectionLock>();
    loaded->cancelFlag = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(loaded->LoadState(), kStatusSuccess);
    return loaded;
  }

  void SetLimits(uint64_t files, uint64_t bytes, uint32_t depth) {
    FeatureState& state = State();
    Mutex::LockGuard hold(state.settingsLock);
    state.settings.getFileCountLimit = files;
    state.settings.getFileTotalBytesLimit = bytes;
    state.settings.getFileDepthLimit = depth;
  }

  // The manifest entries by path: status, reason and, for acquired ones,
  // the member and its digest, as "path|status|reason|zip_path|sha256|type".
  static std::vector<std::string> EntryLines(const Quorvel::QuorvelMap& manifest) {
    std::vector<std::string> out;
    uint64_t count = 0;
    EXPECT_EQ(manifest.GetVectorSize("files", count), kStatusSuccess);
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap entry;
      EXPECT_EQ(manifest.GetMapAt("files", i, entry), kStatusSuccess);
      std::string path, status, reason, zip, sha, type;
      (void)entry.GetString("path", path);
      (void)entry.GetString("status", status);
      (void)entry.GetString("reason", reason);
      (void)entry.GetString("zip_path", zip);
      (void)entry.GetString("sha256", sha);
      (void)entry.GetString("type", type);
      out.push_back(path + "|" + status + "|" + reason + "|" + zip + "|" + sha + "|" + type);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(MultiFileTest, StoresEveryWalkedFileUnderItsEscapedUniqueName) {
  const std::string big(300000, 'z');
  Write("data/a.txt", "alpha");
  Write("data/sub/big.bin", big);
  Write("data/d/Read.me", "one");
  Write("data/D/read.ME", "two");
  Write("data/con.txt", "device");
  Write("data/end.", "dot");
  Write("data/x ", "blank");
  Write("data/manifest.json", "mine");
  ASSERT_EQ(symlink("a.txt", (root_ + "/data/link").c_str()), 0);
  auto transaction = Make("store-1", {"C:\\data\\**"});
  ASSERT_EQ(transaction->AcquireWithAttempts(), kStatusSuccess);
  EXPECT_EQ(transaction->state, 4);
  EXPECT_EQ(transaction->prepareStarts, 1u);
  EXPECT_FALSE(transaction->zipSha256.empty());

  const Quorvel::QuorvelMap archive = ReadArchive(dir_ + "/upload.zip");
  // The members: the files in walk order, then "upload.info" and
  // "manifest.json", each encrypted; their digests are the files'.
  uint64_t members = 0;
  ASSERT_EQ(archive.GetVectorSize("members", members), kStatusSuccess);
  std::vector<std::string> names;
  for (uint64_t i = 0; i < members; ++i) {
    Quorvel::QuorvelMap member;
    ASSERT_EQ(archive.GetMapAt("members", i, member), kStatusSuccess);
    std::string name;
    bool encrypted = false;
    ASSERT_EQ(member.GetString("name", name), kStatusSuccess);
    ASSERT_EQ(member.GetBool("encrypted", encrypted), kStatusSuccess);
    EXPECT_TRUE(encrypted) << name;
    names.push_back(name);
    if (name == "upload.info") {
      std::string text;
      ASSERT_EQ(member.GetString("text", text), kStatusSuccess);
      EXPECT_EQ(text, "action.id: store-1\nget-file --path \"C:\\\\data\\\\**\" --comment \"why\"");
    }
  }
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "upload.info");
  EXPECT_EQ(names.back(), "manifest.json");

  Quorvel::QuorvelMap manifest;
  ASSERT_EQ(archive.GetMap("manifest", manifest), kStatusSuccess);
  uint64_t version = 0;
  ASSERT_EQ(manifest.GetU64("manifest_version", version), kStatusSuccess);
  EXPECT_EQ(version, 2u);
  const std::vector<std::string> expected = {
      "C:\\data\\D\\read.ME|acquired||files/C/data/D/read.ME|" + Sha256Of("two") + "|file",
      "C:\\data\\a.txt|acquired||files/C/data/a.txt|" + Sha256Of("alpha") + "|file",
      "C:\\data\\con.txt|acquired||files/C/data/%63on.txt|" + Sha256Of("device") + "|file",
      "C:\\data\\d\\Read.me|acquired||files/C/data/d/Read%~2.me|" + Sha256Of("one") + "|file",
      "C:\\data\\end.|acquired||files/C/data/end%2E|" + Sha256Of("dot") + "|file",
      "C:\\data\\link|skipped_symlink|",
      "C:\\data\\manifest.json|acquired||files/C/data/manifest.json|" + Sha256Of("mine") + "|file",
      "C:\\data\\sub\\big.bin|acquired||files/C/data/sub/big.bin|" + Sha256Of(big) + "|file",
      "C:\\data\\x |acquired||files/C/data/x%20|" + Sha256Of("blank") + "|file",
  };
  std::vector<std::string> lines = EntryLines(manifest);
  // The link's reason and type come from the walk; only its status matters here.
  for (std::string& line : lines) {
    if (line.rfind("C:\\data\\link|", 0) == 0) line = line.substr(0, line.find('|', 13) + 1);
  }
  EXPECT_EQ(lines, expected);
  Quorvel::QuorvelMap totals;
  ASSERT_EQ(manifest.GetMap("totals", totals), kStatusSuccess);
  EXPECT_EQ(
      Json(totals),
      "{\"bytes\":" + std::to_string(big.size() + 5 + 3 + 3 + 6 + 3 + 5 + 4) +
          ",\"counts\":{\"acquired\":8,\"acquired_alt_method\":0,\"acquired_changed\":0,"
          "\"skipped_changed\":0,\"skipped_error\":0,\"skipped_locked\":0,\"skipped_mount\":0,"
          "\"skipped_permission\":0,\"skipped_symlink\":1,\"skipped_type\":0},\"files\":9}");
  std::string resolved;
  Quorvel::QuorvelMap request;
  ASSERT_EQ(manifest.GetMap("request", request), kStatusSuccess);
  Quorvel::QuorvelMap first;
  ASSERT_EQ(request.GetMapAt("resolved", 0, first), kStatusSuccess);
  EXPECT_EQ(Json(first), R"({"files":9,"kind":"pattern","path":"C:\\data\\**"})");

  // The response contents: acquired short entries first, then the others.
  std::ifstream in(dir_ + "/output.json");
  const std::string output((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(output, *transaction->responseContents);
  Quorvel::QuorvelMap contents;
  ASSERT_EQ(contents.FromJson(output, 0), kStatusSuccess);
  Quorvel::QuorvelMap short_entry;
  ASSERT_EQ(contents.GetMapAt("contents", 1, short_entry), kStatusSuccess);
  EXPECT_EQ(Json(short_entry),
            "{\"file_name\":\"a.txt\",\"path\":\"C:\\\\data\\\\a.txt\",\"sha256\":\"" +
                Sha256Of("alpha") +
                "\",\"size\":5,\"status\":\"acquired\",\"type\":\"file\","
                "\"zip_path\":\"files/C/data/a.txt\"}");
  ASSERT_EQ(contents.GetMapAt("contents", 8, short_entry), kStatusSuccess);
  std::string status;
  ASSERT_EQ(short_entry.GetString("status", status), kStatusSuccess);
  EXPECT_EQ(status, "skipped_symlink");
  bool truncated = true;
  ASSERT_EQ(contents.GetBool("contents_truncated", truncated), kStatusSuccess);
  EXPECT_FALSE(truncated);
  EXPECT_FALSE(fs::exists(dir_ + "/manifest.json.part"));

  // A restarted service reads the archive's record and the contents back.
  auto loaded = Reload(*transaction);
  EXPECT_EQ(loaded->state, 4);
  EXPECT_EQ(loaded->zipSize, transaction->zipSize);
  EXPECT_EQ(loaded->zipSha256, transaction->zipSha256);
  EXPECT_EQ(loaded->zipTimestamp, transaction->zipTimestamp);
  ASSERT_TRUE(loaded->responseContents);
  EXPECT_EQ(*loaded->responseContents, output);
  fs::remove(dir_ + "/output.json");
  EXPECT_EQ(*Reload(*transaction)->responseContents, kLostContents);
}

TEST_F(MultiFileTest, AFileWrittenWhileReadIsSkippedAndLeftOutOfTheArchive) {
  const std::string content(2 * 1048576, 'g');
  Write("w/grows.bin", content);
  Write("w/shrinks.bin", content);
  Write("w/steady.txt", "steady");
  auto transaction = Make("change-1", {"C:\\w\\*"});
  StepObserver hooks;
  bool grown = false;
  bool shrunk = false;
  // Another open for writing during the read breaks the read's lease.
  hooks.after_chunk = [&](const std::string& path, uint64_t) {
    if (path == "C:\\w\\grows.bin" && !grown) {
      grown = true;
      std::ofstream(root_ + "/w/grows.bin", std::ios::app) << "more";
    }
    if (path == "C:\\w\\shrinks.bin" && !shrunk) {
      shrunk = true;
      ASSERT_EQ(truncate((root_ + "/w/shrinks.bin").c_str(), 10), 0);
    }
    // The break reaches the reader before its next check, whenever the
    // layer's own thread would have delivered it.
    winemu::DeliverOplockBreaks();
  };
  ASSERT_EQ(transaction->AcquireWithAttempts(&hooks), kStatusSuccess);
  const Quorvel::QuorvelMap archive = ReadArchive(dir_ + "/upload.zip");
  Quorvel::QuorvelMap manifest;
  ASSERT_EQ(archive.GetMap("manifest", manifest), kStatusSuccess);
  const std::vector<std::string> lines = EntryLines(manifest);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      "C:\\w\\grows.bin|skipped_changed|opened for writing by another process during read|||file");
  EXPECT_EQ(lines[1],
            "C:\\w\\shrinks.bin|skipped_changed|opened for writing by another process during "
            "read|||file");
  EXPECT_EQ(lines[2],
            "C:\\w\\steady.txt|acquired||files/C/w/steady.txt|" + Sha256Of("steady") + "|file");
  // The failed members are gone from the archive: only what is acquired is there.
  uint64_t members = 0;
  ASSERT_EQ(archive.GetVectorSize("members", members), kStatusSuccess);
  std::vector<std::string> names;
  for (uint64_t i = 0; i < members; ++i) {
    std::string name;
    ASSERT_EQ(archive.GetStringByPath("members[" + std::to_string(i) + "].name", name),
              kStatusSuccess);
    names.push_back(name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"files/C/w/steady.txt", "upload.info", "manifest.json"}));
  Quorvel::QuorvelMap counts;
  ASSERT_EQ(manifest.GetMap("totals", counts), kStatusSuccess);
  uint64_t bytes = 0;
  ASSERT_EQ(counts.GetU64("bytes", bytes), kStatusSuccess);
  EXPECT_EQ(bytes, 6u);
}

TEST_F(MultiFileTest, ALockedEntryIsSkippedWithoutForceAndReadFromASnapshotWithIt) {
  Write("lk/held.db", "held content");
  Write("lk/free.txt", "free");
  winemu::HANDLE holder =
      winemu::CreateFileW(u"C:\\lk\\held.db", winemu::GENERIC_READ | winemu::GENERIC_WRITE, 0,
                          nullptr, winemu::OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(winemu::IsValidHandleValue(holder));
  for (const bool force : {false, true}) {
    auto transaction = Make(force ? "lock-2" : "lock-1", {"C:\\lk\\*"}, force);
    ASSERT_EQ(transaction->AcquireWithAttempts(), kStatusSuccess);
    const Quorvel::QuorvelMap archive = ReadArchive(dir_ + "/upload.zip");
    Quorvel::QuorvelMap manifest;
    ASSERT_EQ(archive.GetMap("manifest", manifest), kStatusSuccess);
    const std::vector<std::string> lines = EntryLines(manifest);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "C:\\lk\\free.txt|acquired||files/C/lk/free.txt|" + Sha256Of("free") + "|file");
    if (force) {
      EXPECT_EQ(lines[1], "C:\\lk\\held.db|acquired_alt_method||files/C/lk/held.db|" +
                              Sha256Of("held content") + "|file");
      std::string method;
      ASSERT_EQ(manifest.GetStringByPath("files[1].read_method", method), kStatusSuccess);
      EXPECT_EQ(method, "vss");
    } else {
      // The open check names no error code for a share-mode conflict.
      EXPECT_EQ(lines[1], "C:\\lk\\held.db|skipped_locked|locked by another process|||file");
    }
  }
  (void)winemu::CloseHandle(holder);
}

TEST_F(MultiFileTest, StoresFromAnExt4LoopImage) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a loop image needs root";
  const std::string image = root_ + "/ext4.img";
  const std::string mount_point = root_ + "/ext";
  fs::create_directories(mount_point);
  std::ofstream(image).close();
  ASSERT_EQ(truncate(image.c_str(), 16 * 1048576), 0);
  if (std::system(("mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1").c_str()) != 0 ||
      std::system(
          ("mount -o loop '" + image + "' '" + mount_point + "' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "no loop device here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { (void)std::system(("umount '" + path + "' >/dev/null 2>&1").c_str()); }
  } unmount{mount_point};
  Write("ext/Case.txt", "upper");
  Write("ext/case.TXT", "lower");
  Write("ext/deep/er/file.bin", std::string(70000, 'e'));
  auto transaction = Make("ext4-1", {"C:\\ext\\**"});
  ASSERT_EQ(transaction->AcquireWithAttempts(), kStatusSuccess);
  const Quorvel::QuorvelMap archive = ReadArchive(dir_ + "/upload.zip");
  Quorvel::QuorvelMap manifest;
  ASSERT_EQ(archive.GetMap("manifest", manifest), kStatusSuccess);
  std::vector<std::string> lines = EntryLines(manifest);
  // lost+found belongs to the file system, not to the request.
  lines.erase(std::remove_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("lost+found") != std::string::npos; }),
              lines.end());
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "C:\\ext\\Case.txt|acquired||files/C/ext/Case.txt|" + Sha256Of("upper") + "|file",
          "C:\\ext\\case.TXT|acquired||files/C/ext/case%~2.TXT|" + Sha256Of("lower") + "|file",
          "C:\\ext\\deep\\er\\file.bin|acquired||files/C/ext/deep/er/file.bin|" +
              Sha256Of(std::string(70000, 'e')) + "|file",
      }));
  transaction.reset();
}

TEST(CompareOpenFacts, NamesWhatChangedFirstMatchFirst) {
  OpenFacts base;
  base.valid = true;
  base.size = 10;
  base.mode = 0x8000;
  base.linkCount = 1;
  base.modifyTime = {100, 1};
  base.changeTime = {100, 2};
  struct Case {
    std::function<void(OpenFacts&)> change;
    uint64_t bytes;
    bool remote;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[](OpenFacts&) {}, 10, false, ""},
      {[](OpenFacts&) {}, 10, true, "network or FUSE filesystem"},
      {[](OpenFacts& f) { f.valid = false; }, 10, false, "metadata unavailable after read"},
      {[](OpenFacts& f) { f.size = 11; }, 10, false, "size changed during read"},
      {[](OpenFacts&) {}, 9, false, "size changed during read"},
      {[](OpenFacts& f) { f.modifyTime.tv_nsec = 5; }, 10, false, "modified during read"},
      {[](OpenFacts& f) { f.changeTime.tv_sec = 101; }, 10, false, "metadata changed during read"},
      {[](OpenFacts& f) { f.linkCount = 2; }, 10, false, "metadata changed during read"},
      {[](OpenFacts& f) {
         f.size = 12;
         f.modifyTime.tv_sec = 1;
       },
       10, true, "size changed during read"},
  };
  for (const Case& c : cases) {
    OpenFacts after = base;
    c.change(after);
    EXPECT_EQ(CompareOpenFacts(base, after, c.bytes, c.remote), c.reason);
  }
}

TEST_F(MultiFileTest, AWalkPastALimitAnswersWhichLimitWithoutAnArchive) {
  for (int i = 0; i < 5; ++i) Write("many/f" + std::to_string(i), "12345");
  Write("deep/1/2/3/f", "x");
  struct Case {
    uint64_t files;
    uint64_t bytes;
    uint32_t depth;
    std::string pattern;
    std::string limit;
  };
  const std::vector<Case> cases = {
      {3, 0, 0, "C:\\many\\*", "max_files"},
      {0, 12, 0, "C:\\many\\*", "max_total_bytes"},
      {0, 0, 2, "C:\\deep\\**", "max_depth"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SetLimits(c.files, c.bytes, c.depth);
    auto transaction = Make("limit-" + std::to_string(n++), {c.pattern});
    EXPECT_EQ(transaction->AcquireWithAttempts(), kStatusTooBig) << c.limit;
    ASSERT_TRUE(transaction->responseContents);
    Quorvel::QuorvelMap contents;
    ASSERT_EQ(contents.FromJson(*transaction->responseContents, 0), kStatusSuccess);
    std::string limit;
    ASSERT_EQ(contents.GetString("limit_exceeded", limit), kStatusSuccess);
    EXPECT_EQ(limit, c.limit);
    Quorvel::QuorvelMap limits;
    ASSERT_EQ(contents.GetMap("limits", limits), kStatusSuccess);
    EXPECT_EQ(Json(limits), "{\"max_depth\":" + std::to_string(c.depth ? c.depth : 32) +
                                ",\"max_files\":" + std::to_string(c.files ? c.files : 10000) +
                                ",\"max_total_bytes\":" +
                                std::to_string(c.bytes ? c.bytes : 21474836480ull) + "}");
    EXPECT_EQ(
        Json(contents).rfind("{\"contents\":[],\"contents_truncated\":false,\"enumerated\":", 0),
        0u);
    EXPECT_FALSE(fs::exists(dir_ + "/upload.zip"));
    EXPECT_EQ(transaction->zipSize, 0u);
  }
  SetLimits(0, 0, 0);
}

TEST_F(MultiFileTest, PatternsThatNameNothingAreNotFound) {
  auto transaction = Make("none-1", {"C:\\nothing\\*.txt", "C:\\also\\none"});
  EXPECT_EQ(transaction->AcquireWithAttempts(), kStatusNotFound);
  EXPECT_FALSE(fs::exists(dir_ + "/upload.zip"));
  EXPECT_FALSE(transaction->responseContents);
}

TEST_F(MultiFileTest, ThreeUncleanStartsUseTheTransactionUp) {
  Write("s/f", "data");
  auto transaction = Make("starts-1", {"C:\\s\\f"});
  // Crashes before any work leave only the counted starts on disk.
  for (uint32_t start = 1; start <= 3; ++start) {
    transaction->prepareStarts = start;
    ASSERT_EQ(transaction->SaveState(), kStatusSuccess);
  }
  tktest::LogCapture log;
  auto loaded = Reload(*transaction);
  EXPECT_EQ(loaded->prepareStarts, 3u);
  EXPECT_EQ(loaded->AcquireWithAttempts(), kStatusProcessingFailed);
  EXPECT_EQ(log.Count(kLogError,
                      "[get-file][starts-1] acquisition did not finish in 3 starts, giving up"),
            1u);
  EXPECT_EQ(loaded->ResultCode(kStatusProcessingFailed), "ra_get-file_error_processing");
  // Two clean stops leave room: starts 4, clean 2 still acquires.
  loaded->prepareStarts = 4;
  loaded->prepareCleanStops = 2;
  EXPECT_EQ(loaded->AcquireWithAttempts(), kStatusSuccess);
  EXPECT_EQ(loaded->prepareStarts, 5u);
}

TEST_F(MultiFileTest, AStopDuringTheStoreIsACleanStopAndACancelIsNot) {
  Write("c/a", "a");
  Write("c/b", "b");
  auto transaction = Make("stop-1", {"C:\\c\\*"});
  StepObserver hooks;
  hooks.before_open = [](const std::string&) { State().stopping.store(true); };
  EXPECT_EQ(transaction->AcquireWithAttempts(&hooks), kStatusShuttingDown);
  State().stopping.store(false);
  auto loaded = Reload(*transaction);
  EXPECT_EQ(loaded->state, 2);
  EXPECT_EQ(loaded->prepareStarts, 1u);
  EXPECT_EQ(loaded->prepareCleanStops, 1u);
  EXPECT_FALSE(fs::exists(dir_ + "/upload.zip"));
  // Resumed after the restart, it acquires.
  EXPECT_EQ(loaded->AcquireWithAttempts(), kStatusSuccess);
  EXPECT_EQ(loaded->state, 4);

  auto canceled = Make("stop-2", {"C:\\c\\*"});
  hooks.before_open = [&](const std::string&) { canceled->cancelFlag->store(true); };
  EXPECT_EQ(canceled->AcquireWithAttempts(&hooks), kStatusCanceled);
  EXPECT_EQ(canceled->prepareCleanStops, 0u);
}

TEST_F(MultiFileTest, TheStateDocumentRefusesWhatItCannotResume) {
  auto transaction = Make("doc-1", {"C:\\x"});
  const std::string state = dir_ + "/state.json";
  const std::string base =
      R"("action_id":"doc-1","comment":"","force":false,"prepare_clean_stops":0,)"
      R"("received_at":"r","started_at":"2026-01-02T03:04:05.000Z","version":3,)";
  struct Case {
    std::string body;
    bool loads;
  };
  const std::string hundred_one = [] {
    std::string s = "[";
    for (int i = 0; i < 101; ++i) s += std::string(i ? "," : "") + "\"C:\\\\f\"";
    return s + "]";
  }();
  const std::vector<Case> cases = {
      {R"("paths":["C:\\a"],"prepare_starts":0,"state":2)", true},
      {R"("path":"C:\\a","prepare_starts":0,"state":2)", true},
      {R"("paths":["C:\\a"],"path":"C:\\a","prepare_starts":0,"state":2)", false},
      {R"("paths":[],"prepare_starts":0,"state":2)", false},
      {R"("paths":[""],"prepare_starts":0,"state":2)", false},
      {"\"paths\":" + hundred_one + R"(,"prepare_starts":0,"state":2)", false},
      {R"("paths":["C:\\a"],"prepare_starts":0,"state":1)", false},
      {R"("paths":["C:\\a"],"prepare_starts":0,"state":7)", false},
      {R"("paths":["C:\\a"],"prepare_starts":4294967296,"state":2)", false},
      {R"("paths":["C:\\a"],"prepare_starts":0,"state":4,"zip_size":0,"upload_expired_count":0,"upload_id":"")",
       true},
      {R"("paths":["C:\\a"],"prepare_starts":0,"state":4)", false},
  };
  for (const Case& c : cases) {
    std::ofstream(state, std::ios::trunc) << "{" << base << c.body << "}";
    auto loaded = std::make_shared<Transaction>(transaction->directory);
    loaded->stateLock = std::make_shared<Mutex::CriticalSectionLock>();
    EXPECT_EQ(loaded->LoadState() == kStatusSuccess, c.loads) << c.body;
  }
  std::ofstream(state, std::ios::trunc)
      << "{" << base << R"("paths":["C:\\a"],"prepare_starts":4294967296,"state":2})";
  auto wide = std::make_shared<Transaction>(transaction->directory);
  wide->stateLock = std::make_shared<Mutex::CriticalSectionLock>();
  EXPECT_EQ(wide->LoadState(), kStatusInvalidType);
}

}  // namespace
}  // namespace ResponseActions::GetFile
