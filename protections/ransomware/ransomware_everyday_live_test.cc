// As root, over the driver host's live file feed and the real kill, with
// the run's behaviour script (the fixture): everyday programs working on
// documents, photos and archives are left alone, and programs that encrypt
// documents are alerted and ended. Each case is a real program started
// directly (Python, cp, optipng, jpegoptim, gzip, tar) on files of a
// directory of the test's own; its start is entered as the process source
// enters one, and its end reported as soon as it has ended, as the host's
// exit feed does, before the file events of its last moments are judged.
// One that ends before its verdict (an in-place encryptor of 30 documents
// that takes some 70 ms) is alerted all the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protections/ransomware/prevent_live_test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPython[] = "/usr/bin/python3";

// Makes, in the directory argv[1], argv[2] files of each kind named in the
// rest: "docx" (a deflated zip, as a word processor writes), "pdf", "png"
// (noise through zlib), "ppm" (noise, for cjpeg), "txt", "memo" (a
// deflated docx of 222 bytes, as a short note makes).
constexpr char kMakeFiles[] = R"py(
import os, sys, zipfile, zlib, struct
directory, count = sys.argv[1], int(sys.argv[2])
def noise(n):
    return os.urandom(n)
def png(width, height):
    rows = b"".join(b"\0" + noise(width * 3) for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))
for kind in sys.argv[3:]:
    for i in range(count):
        path = os.path.join(directory, "file-%d.%s" % (i, kind))
        if kind == "docx":
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("[Content_Types].xml", "<Types/>")
                z.writestr("word/document.xml", "<w:document>%s</w:document>" % noise(6000).hex())
        elif kind == "pdf":
            with open(path, "wb") as f:
                stream = zlib.compress(noise(6000))
                f.write(b"%PDF-1.7\n1 0 obj\n<< /Length " + str(len(stream)).encode() +
                        b" /Filter /FlateDecode >>\nstream\n" + stream + b"\nendstream\nendobj\n%%EOF\n")
        elif kind == "png":
            with open(path, "wb") as f:
                f.write(png(48, 48))
        elif kind == "memo":
            path = os.path.join(directory, "memo-%d.docx" % i)
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("word/document.xml", "<w:document>note %d</w:document>" % i)
            with zipfile.ZipFile(path, "a") as z:
                z.comment = b"x" * (222 - os.path.getsize(path))
        elif kind == "ppm":
            with open(path, "wb") as f:
                f.write(b"P6 64 64 255\n" + noise(64 * 64 * 3))
        else:
            with open(path, "w") as f:
                f.write("Minutes of meeting %d. " % i * 40)
)py";

// A generator of new reports: 10 each of docx, pdf and jpg in argv[1].
constexpr char kGenerator[] = R"py(
import os, sys, zipfile, zlib
directory = sys.argv[1]
for i in range(10):
    with zipfile.ZipFile(os.path.join(directory, "report-%d.docx" % i), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("word/document.xml", "<w:document>%s</w:document>" % os.urandom(8000).hex())
    with open(os.path.join(directory, "report-%d.pdf" % i), "wb") as f:
        f.write(b"%PDF-1.7\n1 0 obj\nstream\n" + zlib.compress(os.urandom(8000)) + b"\nendstream\n%%EOF\n")
    with open(os.path.join(directory, "chart-%d.jpg" % i), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + os.urandom(8000) + b"\xff\xd9")
)py";

// Overwrites every document in argv[1] in place with random bytes, as fast
// as it can.
constexpr char kInPlace[] = R"py(
import os, sys
directory = sys.argv[1]
for name in sorted(os.listdir(directory)):
    path = os.path.join(directory, name)
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.write(os.urandom(size))
        f.truncate()
)py";

// Writes an encrypted copy of each document in argv[1] beside it (its name
// and ".locked") and deletes the original, argv[2] ms apart.
constexpr char kCopyThenDelete[] = R"py(
import os, sys, time
directory, pause = sys.argv[1], int(sys.argv[2]) / 1000.0
for name in sorted(os.listdir(directory)):
    path = os.path.join(directory, name)
    with open(path, "rb") as f:
        size = len(f.read())
    with open(path + ".locked", "wb") as f:
        f.write(os.urandom(size))
    os.unlink(path)
    time.sleep(pause)
)py";

// Overwrites each document in argv[1] with random bytes and renames it to
// ".locked", argv[2] ms apart (the README's writer, on a directory given):
// 8192 bytes, or with argv[3] "own-size" as many as the document has.
constexpr char kOverwriteRename[] = R"py(
import os, sys, time
directory, pause = sys.argv[1], int(sys.argv[2]) / 1000.0
own_size = sys.argv[3:] == ["own-size"]
for name in sorted(os.listdir(directory)):
    path = os.path.join(directory, name)
    with open(path, "r+b") as f:
        f.write(os.urandom(os.path.getsize(path) if own_size else 8192))
    os.rename(path, path + ".locked")
    time.sleep(pause)
)py";

class RansomwareEverydayLiveTest : public tktest::RansomwarePreventLiveRig {
 protected:
  // The watched directory and the stage are file systems of their own (a
  // small tmpfs each), which the live agents of other developers on this
  // host do not watch: their kills and rollbacks of what they judge would
  // otherwise change the files and programs of a case under this rig.
  void RestartHost() override {
    for (const char* name : {"/watched", "/stage"}) {
      const std::string point = root_ + name;
      fs::create_directories(point);
      if (mount("tk-ransomware-live", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=64m,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs on " << point << ": " << std::strerror(errno);
      }
      mounts_.push_back(point);
    }
    tktest::RansomwarePreventLiveRig::RestartHost();
  }
  // The sandbox's own removal cannot take the mount points: they go once
  // unmounted.
  void TearDown() override {
    tktest::RansomwarePreventLiveRig::TearDown();
    for (const std::string& point : mounts_) (void)umount2(point.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts argv, entered as a process before it runs (stdout and stderr
  // into the stage's log).
  pid_t Start(const std::vector<std::string>& argv) {
    const std::string log = stage_ + "/run.log";
    int go[2];
    if (pipe(go) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      close(go[1]);
      char byte = 0;
      if (read(go[0], &byte, 1) != 1) _exit(126);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      FILE* out = std::freopen(log.c_str(), "a", stdout);
      if (out != nullptr) (void)dup2(fileno(out), 2);
      execv(args[0], args.data());
      _exit(127);
    }
    close(go[0]);
    Enter(pid, u"C:\\Tools\\program.exe");
    if (write(go[1], "g", 1) != 1) ADD_FAILURE() << "the child did not start";
    close(go[1]);
    return pid;
  }
  // Runs argv to its end; its wait status.
  int Run(const std::vector<std::string>& argv, pid_t* pid_out = nullptr) {
    const pid_t pid = Start(argv);
    if (pid_out != nullptr) *pid_out = pid;
    const int status = WaitForEnd(pid);
    Exit(pid);
    return status;
  }
  // The end of an entered process, as the process source reports it (the
  // host's exit feed tells it at once, before the file events of its last
  // moments have been read and judged).
  void Exit(pid_t pid) {
    auto event = tktest::MakeProcessEvent(static_cast<uint32_t>(pid), 2, u"C:\\Tools\\program.exe");
    const uint64_t created = created_[pid];
    if (created != 0) event->SetCreationTime(created);
    Events::Sources::ProcessEventSource::DeliverEvent(state_, cache_.cache(), event);
  }
  // Runs a helper of the test's own to its end; one that a live agent of
  // another developer's ended is run again.
  void RunHelper(const std::vector<std::string>& argv) {
    int status = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
      status = Run(argv);
      if (!WIFSIGNALED(status)) break;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << ": " << status;
  }
  // Makes files with a helper (the stage is not watched).
  void Make(const std::string& directory, int count, const std::vector<std::string>& kinds) {
    std::vector<std::string> argv = {kPython, "-c", kMakeFiles, directory, std::to_string(count)};
    argv.insert(argv.end(), kinds.begin(), kinds.end());
    RunHelper(argv);
  }
  // Moves every file of `from` into the watched directory (this process's
  // own writes are not in the feed).
  void MoveIntoWatched(const std::string& from) {
    for (const auto& entry : fs::directory_iterator(from)) {
      fs::copy_file(entry.path(), fs::path(watched_) / entry.path().filename());
      fs::remove(entry.path());
    }
  }
  bool AlertedFor(pid_t pid) {
    for (const auto& sent : actionHost_->Sent()) {
      int64_t alerted = 0;
      if (sent->GetS64ByPath("process.pid", alerted) == kStatusSuccess && alerted == pid) {
        return true;
      }
    }
    return false;
  }
  // A writer of ten encrypted documents at once that then waits to be
  // ended: once it is alerted, every file event before its own was judged
  // (the ids of the events of a case's own children, which are not entered,
  // leave gaps that its events wait behind).
  pid_t StartSentinel() {
    for (int i = 0; i < 10; ++i) {
      std::ofstream(watched_ + "/sentinel-" + std::to_string(i) + ".docx") << "an old document";
    }
    return Start({kPython, "-c",
                  "import os, sys, time\n"
                  "for i in range(10):\n"
                  "    with open(os.path.join(sys.argv[1], 'sentinel-%d.docx' % i), 'wb') as f:\n"
                  "        f.write(os.urandom(8192))\n"
                  "time.sleep(600)\n",
                  watched_});
  }

  std::vector<std::string> mounts_;
  std::string stage_;
};

struct LiveCase {
  const char* name;
  // Files the case starts with in the watched directory (of each kind).
  int count;
  std::vector<std::string> kinds;
  // Real JPEGs made with cjpeg from noise (in the watched directory, or in
  // a folder of the stage for a copy).
  int jpegs;
  bool jpegs_in_stage;
  // The program, with "{w}" for the watched directory and "{s}" for the
  // stage.
  std::vector<std::string> argv;
  bool encrypts;
  // Ends too soon to be ended: its alert is what counts.
  bool too_quick_to_end;
};

TEST_F(RansomwareEverydayLiveTest, EverydayWorkIsLeftAloneAndEncryptorsAreEnded) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root";
  for (const char* tool : {kPython, "/usr/bin/optipng", "/usr/bin/jpegoptim", "/usr/bin/cjpeg",
                           "/usr/bin/gzip", "/usr/bin/tar", "/usr/bin/cp"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (scripts/setup.sh)";
  }
  const std::vector<LiveCase> cases = {
      {"a generator writes new reports",
       0,
       {},
       0,
       false,
       {kPython, "-c", kGenerator, "{w}"},
       false,
       false},
      {"cp -r of a folder of photos",
       0,
       {},
       30,
       true,
       {"/usr/bin/cp", "-r", "{s}/photos/.", "{w}"},
       false,
       false},
      {"optipng -o2 in place",
       20,
       {"png"},
       0,
       false,
       {"/usr/bin/optipng", "-quiet", "-o2", "{w}/*"},
       false,
       false},
      {"jpegoptim in place", 0, {}, 20, false, {"/usr/bin/jpegoptim", "-q", "{w}/*"}, false, false},
      {"gzip -r",
       50,
       {"txt", "docx", "pdf", "png"},
       0,
       false,
       {"/usr/bin/gzip", "-r", "{w}"},
       false,
       false},
      {"tar czf",
       30,
       {"docx", "pdf", "png"},
       0,
       false,
       {"/usr/bin/tar", "czf", "{w}/backup.tar.gz", "{w}/*"},
       false,
       false},
      {"documents encrypted in place",
       10,
       {"docx", "pdf"},
       10,
       false,
       {kPython, "-c", kInPlace, "{w}"},
       true,
       true},
      {"overwritten and renamed to .locked",
       60,
       {"docx"},
       0,
       false,
       {kPython, "-c", kOverwriteRename, "{w}", "50"},
       true,
       false},
      {"small documents overwritten with their size and renamed to .locked",
       60,
       {"memo"},
       0,
       false,
       {kPython, "-c", kOverwriteRename, "{w}", "50", "own-size"},
       true,
       false},
      {"encrypted copies beside deleted originals",
       10,
       {"docx", "pdf"},
       10,
       false,
       {kPython, "-c", kCopyThenDelete, "{w}", "20"},
       true,
       false},
  };
  StartPrevention(false);
  int index = 0;
  for (const LiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A case whose program something else on this host ended (another
    // developer's live agent, by a rule of its own) before this
    // protection's verdict could tell is run again.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "ended each time by another agent on this host";
      stage_ = root_ + "/stage/" + std::to_string(index++);
      fs::create_directories(stage_ + "/made");
      for (const auto& entry : fs::directory_iterator(watched_)) fs::remove_all(entry.path());
      if (c.count > 0) {
        ASSERT_NO_FATAL_FAILURE(Make(stage_ + "/made", c.count, c.kinds));
        MoveIntoWatched(stage_ + "/made");
      }
      if (c.jpegs > 0) {
        ASSERT_NO_FATAL_FAILURE(Make(stage_ + "/made", c.jpegs, {"ppm"}));
        const std::string photos = stage_ + (c.jpegs_in_stage ? "/photos" : "/jpegs");
        fs::create_directories(photos);
        for (int i = 0; i < c.jpegs; ++i) {
          const std::string ppm = stage_ + "/made/file-" + std::to_string(i) + ".ppm";
          ASSERT_NO_FATAL_FAILURE(
              RunHelper({"/usr/bin/cjpeg", "-quality", "90", "-outfile",
                         photos + "/photo-" + std::to_string(i) + ".jpg", ppm}));
          fs::remove(ppm);
        }
        if (!c.jpegs_in_stage) MoveIntoWatched(photos);
      }
      // The arguments, with the watched files for "{w}/*".
      std::vector<std::string> argv;
      for (const std::string& arg : c.argv) {
        if (arg == "{w}/*") {
          for (const auto& entry : fs::directory_iterator(watched_)) argv.push_back(entry.path());
          continue;
        }
        std::string filled = arg;
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"{w}", watched_}, {"{s}", stage_}}) {
          for (size_t at = filled.find(key); at != std::string::npos; at = filled.find(key)) {
            filled.replace(at, key.size(), value);
          }
        }
        argv.push_back(filled);
      }
      pid_t pid = 0;
      const int status = Run(argv, &pid);
      if (c.encrypts) {
        // Its alert comes even when it had ended before its last events
        // were judged.
        const bool alerted =
            tktest::WaitFor([&] { return AlertedFor(pid); },
                            {std::chrono::seconds(30), std::chrono::milliseconds(2),
                             [this] { clock_->Advance(1); }});
        if (!alerted && WIFSIGNALED(status)) continue;  // another agent's kill
        EXPECT_TRUE(alerted);
        if (!c.too_quick_to_end) {
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        break;
      }
      // Every event before the sentinel's was judged once it is alerted.
      const pid_t sentinel = StartSentinel();
      const int sentinel_status = WaitForEnd(sentinel);
      Exit(sentinel);
      EXPECT_TRUE(WIFSIGNALED(sentinel_status)) << sentinel_status;
      ASSERT_TRUE(tktest::WaitFor([&] { return AlertedFor(sentinel); }));
      EXPECT_FALSE(AlertedFor(pid));
      if (WIFSIGNALED(status) && !AlertedFor(pid)) continue;  // another agent's kill
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      break;
    }
  }
  StopProtection();
}

}  // namespace
