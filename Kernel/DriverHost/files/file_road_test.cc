// Tier-2 and tier-3: the host's file road. Injected file operations run
// the driver's minifilter callbacks and reach a scripted service over the
// real port; as root, real creates, writes, renames and deletes by another
// process in a watched directory become file reports with the real path,
// kind and process id.
#include "Kernel/DriverHost/files/file_road.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/feeds/feed_reader.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "testing/held_gate.h"
#include "testing/wait_for.h"

namespace {

using namespace kernelemu;
using tktest::InjectionClient;
using tktest::ScriptedService;

class HostFileRoadTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ResetKernelState();
    ClearInjectedProcesses();
  }
  void TearDown() override {
    service_.Disconnect();
    host_.Stop();
    SandboxFixture::TearDown();
  }
  NTSTATUS StartHost(bool live, const std::vector<std::string>& watched, std::string* error,
                     const std::vector<std::string>& mounts = {}, bool bpf = false) {
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_file_events = live;
    options.file_watch_directories = watched;
    options.file_watch_mounts = mounts;
    // The eBPF feed where it is asked for.
    options.live_bpf_events = bpf;
    return host_.Start(options, error);
  }
  void ConnectService() {
    ASSERT_TRUE(service_.OpenDevice(host_.DeviceSocketPath()));
    ASSERT_EQ(service_.Handshake(), 0);
    wire::PortConnectContext context{};
    context.FileEventsMode = 2;  // every report asynchronous
    ASSERT_EQ(service_.ConnectPort(host_.PortSocketPath(), context), 0);
  }
  // The next file report (skipping other messages), or none within the
  // real-time bound.
  std::optional<wire::FileBody> NextFileReport() {
    for (;;) {
      auto message = service_.NextMessage();
      if (!message) return std::nullopt;
      uint32_t type = 0;
      std::memcpy(&type, message->body.data(), 4);
      if (type != wire::ASYNC_LOCAL_FILE && type != wire::SYNC_LOCAL_FILE) continue;
      wire::FileBody body;
      std::memcpy(&body, message->body.data(), std::min(sizeof body, message->body.size()));
      return body;
    }
  }
  // Starts the host's live feed on `watched` (with the eBPF feed with
  // `bpf`) and connects the service (skips the test where fanotify gives no
  // file ids).
  void StartLiveOn(const std::string& watched, bool bpf = false) {
    std::string error;
    const NTSTATUS started = StartHost(true, {watched}, &error, {}, bpf);
    if (started == STATUS_UNSUCCESSFUL && error.find("fanotify") != std::string::npos) {
      GTEST_SKIP() << "fanotify with file ids is not available here: " << error;
    }
    ASSERT_EQ(started, STATUS_SUCCESS) << error;
    ConnectService();
  }
  static std::u16string Utf16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
  }
  // The name the host gives a path of a watched file system.
  static std::u16string MountedName(const std::string& path) {
    std::u16string name = u"Z:" + Utf16(path);
    std::replace(name.begin(), name.end(), u'/', u'\\');
    return name;
  }
  // Makes a folder of this test's own on /dev/shm into `base`, starts the
  // host's live feed on that whole file system and connects the service
  // (skips the test where there is no /dev/shm or fanotify gives no file
  // ids there).
  void StartLiveOnOwnShmFolder(std::string& base) {
    char made[] = "/dev/shm/tk-file-road-XXXXXX";
    if (mkdtemp(made) == nullptr) GTEST_SKIP() << "no /dev/shm here";
    base = made;
    std::string error;
    const NTSTATUS started = StartHost(true, {}, &error, {base});
    if (started == STATUS_UNSUCCESSFUL && error.find("fanotify") != std::string::npos) {
      std::filesystem::remove_all(base);
      GTEST_SKIP() << "fanotify with file ids is not available on /dev/shm: " << error;
    }
    ASSERT_EQ(started, STATUS_SUCCESS) << error;
    ConnectService();
  }

  // A child makes the file `name` in `watched` and, once its creation was
  // read (the rewrites are then not one event with it), opens it `rewrites`
  // times more with `flags` and writes a byte each time: the creation and
  // the next report are the child's, and the latter is `kind`.
  void ExpectCreationThenRewrite(const std::string& watched, const char* name, int flags,
                                 int rewrites, uint32_t kind) {
    const std::string path = watched + "/" + name;
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      ::close(go[1]);
      const int made = ::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
      (void)!::write(made, "v1", 2);
      ::close(made);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) _exit(1);
      for (int i = 0; i < rewrites; ++i) {
        const int fd = ::open(path.c_str(), flags);
        (void)!::write(fd, "+", 1);
        ::close(fd);
      }
      _exit(0);
    }
    ::close(go[0]);
    auto created = NextFileReport();
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->operation, wire::kFileCreated);
    EXPECT_EQ(created->process_id, static_cast<uint32_t>(pid));
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    auto rewritten = NextFileReport();
    ASSERT_TRUE(rewritten.has_value()) << "the creator's rewrite was not reported";
    EXPECT_EQ(rewritten->operation, kind);
    EXPECT_EQ(rewritten->process_id, static_cast<uint32_t>(pid));
    EXPECT_EQ(std::u16string(rewritten->file_name), u"C:\\watched\\" + Utf16(name));
  }

  driverhost::DriverHost host_;
  ScriptedService service_;
};

driverhost::FileOperationRequest Op(uint32_t operation, uint32_t id, uint64_t pid) {
  driverhost::FileOperationRequest r;
  r.op.operation = operation;
  r.op.handle_id = id;
  r.op.process_id = pid;
  r.op.thread_id = pid + 1;
  return r;
}

TEST_F(HostFileRoadTest, InjectedOperationsBecomeReportsOnThePort) {
  std::string error;
  ASSERT_EQ(StartHost(false, {}, &error), STATUS_SUCCESS) << error;
  ConnectService();
  InjectionClient client;
  ASSERT_TRUE(client.Connect(host_.InjectionSocketPath()));
  // The file system's side: the file exists (the driver reads its head).
  WriteLinuxFile("report.exe", "MZ");
  auto create = Op(wire::kFileOpCreate, 7, 4321);
  create.name = u"\\Device\\HarddiskVolume3\\report.txt";
  create.op.desired_access = FILE_WRITE_DATA;
  create.op.share_access = FILE_SHARE_READ;
  create.op.create_disposition = FILE_CREATE;
  create.op.fs_information = FILE_CREATED;
  auto write = Op(wire::kFileOpWrite, 7, 4321);
  write.op.write_length = 5;
  write.op.fs_information = 5;
  auto rename = Op(wire::kFileOpSetInformation, 7, 4321);
  rename.op.information_class = FileRenameInformation;
  rename.target = u"\\Device\\HarddiskVolume3\\report.exe";
  for (const auto& request : {create, write, rename, Op(wire::kFileOpCleanup, 7, 4321),
                              Op(wire::kFileOpClose, 7, 4321)}) {
    const auto result =
        client.Call(wire::kInjectFileOperation, driverhost::EncodeFileOperation(request));
    EXPECT_EQ(result.status, STATUS_SUCCESS) << request.op.operation << " " << result.text();
  }
  std::vector<uint32_t> kinds;
  for (int i = 0; i < 2; ++i) {
    auto report = NextFileReport();
    ASSERT_TRUE(report.has_value());
    kinds.push_back(report->operation);
    EXPECT_EQ(report->process_id, 4321u);
    EXPECT_EQ(std::u16string(report->file_name), u"C:\\report.exe");
    if (report->operation == wire::kFileRenamed) {
      EXPECT_EQ(std::u16string(report->second_name), u"C:\\report.txt");
    }
  }
  // Asynchronous reports may pass each other on the way.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<uint32_t>{wire::kFileCreated, wire::kFileRenamed}));

  // Malformed or out-of-order requests are refused and the socket stays.
  auto unknown = Op(wire::kFileOpWrite, 99, 4321);
  EXPECT_EQ(
      client.Call(wire::kInjectFileOperation, driverhost::EncodeFileOperation(unknown)).status,
      STATUS_INVALID_PARAMETER);
  auto nowhere = Op(wire::kFileOpCreate, 8, 4321);
  nowhere.name = u"\\Device\\NoSuchVolume\\x";
  EXPECT_EQ(
      client.Call(wire::kInjectFileOperation, driverhost::EncodeFileOperation(nowhere)).status,
      STATUS_OBJECT_PATH_NOT_FOUND);
  struct Bad {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } bad[] = {
      {"short", [](std::vector<uint8_t>& b) { b.resize(10); }},
      {"name longer than declared",
       [](std::vector<uint8_t>& b) {
         wire::BodyAs<wire::InjectFileOperation>(b.data(), b.size())->name_chars = 40000;
       }},
      {"texts past the frame", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }},
      {"unknown operation",
       [](std::vector<uint8_t>& b) {
         wire::BodyAs<wire::InjectFileOperation>(b.data(), b.size())->operation = 9;
       }},
  };
  for (const Bad& b : bad) {
    auto bytes = driverhost::EncodeFileOperation(create);
    b.spoil(bytes);
    const auto result = client.Call(wire::kInjectFileOperation, bytes);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << b.name;
    EXPECT_FALSE(result.text().empty()) << b.name;
  }
}

TEST(FileOperationFrame, GoldenBytesAndRoundTrip) {
  driverhost::FileOperationRequest r;
  r.op.operation = wire::kFileOpSetInformation;
  r.op.handle_id = 0x11;
  r.op.process_id = 0x22;
  r.op.thread_id = 0x33;
  r.op.desired_access = 0x44;
  r.op.share_access = 0x55;
  r.op.create_options = 0x66;
  r.op.create_disposition = 0x77;
  r.op.file_attributes = 0x88;
  r.op.information_class = 0x99;
  r.op.flags = 0xAA;
  r.op.fs_status = -2;
  r.op.fs_information = 0xBB;
  r.op.write_length = 0xCC;
  r.name = u"ab";
  r.target = u"c";
  r.op.pipe_type = 0xDD;
  r.op.read_mode = 0xEE;
  // The record (its layout is pinned beside the wire header) with the
  // lengths of its texts, then the name and the rename target.
  wire::InjectFileOperation head = r.op;
  head.name_chars = 2;
  head.target_chars = 1;
  std::vector<uint8_t> golden(sizeof head);
  std::memcpy(golden.data(), &head, sizeof head);
  const std::u16string texts = u"abc";
  const auto* text_bytes = reinterpret_cast<const uint8_t*>(texts.data());
  golden.insert(golden.end(), text_bytes, text_bytes + texts.size() * 2);
  const auto bytes = driverhost::EncodeFileOperation(r);
  EXPECT_EQ(bytes, golden);
  driverhost::FileOperationRequest back;
  std::string error;
  ASSERT_TRUE(driverhost::DecodeFileOperation(bytes.data(), bytes.size(), &back, &error)) << error;
  EXPECT_EQ(back.name, u"ab");
  EXPECT_EQ(back.target, u"c");
  EXPECT_EQ(back.op.fs_status, -2);
}

// Runs `work` in a child process and gives its pid once it ended.
pid_t InChild(const std::function<void()>& work) {
  const pid_t pid = fork();
  if (pid == 0) {
    work();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

TEST_F(HostFileRoadTest, RealFileChangesBecomeReportsWithPathKindAndProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  const std::string watched = root_ + "/watched";
  ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
  StartLiveOn(watched);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string a = watched + "/a.txt", b = watched + "/b.txt";
  struct Step {
    const char* name;
    std::function<void()> work;
    uint32_t kind;
    std::string path;
    std::string second;
  } steps[] = {
      {"create and write",
       [&] {
         const int fd = ::open(a.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
         (void)!::write(fd, "hello", 5);
         ::close(fd);
       },
       wire::kFileCreated, "C:\\watched\\a.txt", ""},
      {"write again",
       [&] {
         const int fd = ::open(a.c_str(), O_WRONLY | O_APPEND);
         (void)!::write(fd, " more", 5);
         ::close(fd);
       },
       wire::kFileModified, "C:\\watched\\a.txt", ""},
      {"rename", [&] { (void)!::rename(a.c_str(), b.c_str()); }, wire::kFileRenamed,
       "C:\\watched\\b.txt", "C:\\watched\\a.txt"},
      {"delete", [&] { (void)!::unlink(b.c_str()); }, wire::kFileDeleted, "C:\\watched\\b.txt", ""},
  };
  for (const Step& step : steps) {
    const pid_t pid = InChild(step.work);
    auto report = NextFileReport();
    ASSERT_TRUE(report.has_value()) << step.name;
    EXPECT_EQ(report->operation, step.kind) << step.name;
    EXPECT_EQ(report->process_id, static_cast<uint32_t>(pid)) << step.name;
    EXPECT_EQ(std::u16string(report->file_name), Utf16(step.path)) << step.name;
    EXPECT_EQ(std::u16string(report->second_name), Utf16(step.second)) << step.name;
  }
}

// A feed of its own on the process's shared feed loop that holds the loop's
// thread inside its handler from Hold until Release: what the other shared
// feeds' sources get meanwhile queues there.
class SharedLoopHold {
 public:
  ~SharedLoopHold() {
    Release();
    Stop();
  }
  bool Start(std::string* error) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return false;
    driverhost::FeedReader::Loop loop;
    loop.share = true;
    loop.sources = [this] { return std::vector<pollfd>{{pipe_[0], POLLIN, 0}}; };
    loop.handle = [this](const pollfd* sources) {
      char byte = 0;
      if ((sources[0].revents & POLLIN) != 0 && ::read(pipe_[0], &byte, 1) == 1) gate_.Pass();
      return true;
    };
    return reader_.Start(std::move(loop), error);
  }
  // True once the loop's thread waits in the handler.
  bool Hold() {
    return ::write(pipe_[1], "h", 1) == 1 && tktest::WaitFor([&] { return gate_.Entered(); });
  }
  void Release() { gate_.Open(); }
  void Stop() {
    reader_.Stop();
    for (int& fd : pipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  int pipe_[2] = {-1, -1};
  tktest::HeldGate gate_;
  driverhost::FeedReader reader_;
};

// A child process whose second thread creates and writes `path`, tells
// its id through a pipe and stays until released: the change is made by a
// thread that is not the process's first. The child is a program of its
// own (python3): a forked copy of this threaded test program may not start
// a thread.
class ThreadWriter {
 public:
  explicit ThreadWriter(const std::string& path) {
    int told[2], release[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(told[0]);
      ::close(told[1]);
      return;
    }
    static constexpr char kScript[] =
        "import os, sys, threading\n"
        "def write():\n"
        "    with open(sys.argv[1], 'w') as f:\n"
        "        f.write('threaded')\n"
        "    os.write(1, ('%d\\n' % threading.get_native_id()).encode())\n"
        "    os.read(0, 1)\n"
        "t = threading.Thread(target=write)\n"
        "t.start()\n"
        "t.join()\n";
    pid_ = fork();
    if (pid_ == 0) {
      ::dup2(release[0], 0);
      ::dup2(told[1], 1);
      ::execlp("python3", "python3", "-c", kScript, path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(told[1]);
    ::close(release[0]);
    release_ = release[1];
    if (pid_ > 0) {
      char line[32] = {};
      size_t got = 0;
      while (got < sizeof line - 1) {
        const ssize_t n = ::read(told[0], line + got, 1);
        if (n != 1 || line[got] == '\n') break;
        ++got;
      }
      tid_ = static_cast<pid_t>(std::atoi(line));
    }
    ::close(told[0]);
  }
  ~ThreadWriter() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  pid_t tid() const { return tid_; }

 private:
  pid_t pid_ = -1;
  pid_t tid_ = 0;
  int release_ = -1;
};

// A report names the thread that made the change beside its process.
TEST_F(HostFileRoadTest, ARealChangeNamesTheThreadThatMadeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  const std::string watched = root_ + "/threads";
  ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
  StartLiveOn(watched);
  if (IsSkipped() || HasFatalFailure()) return;
  ThreadWriter writer(watched + "/t.txt");
  ASSERT_GT(writer.pid(), 0);
  ASSERT_GT(writer.tid(), 0);
  ASSERT_NE(writer.tid(), writer.pid()) << "the writer is not the first thread";
  auto report = NextFileReport();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->operation, wire::kFileCreated);
  EXPECT_EQ(std::u16string(report->file_name), Utf16("C:\\threads\\t.txt"));
  EXPECT_EQ(report->process_id, static_cast<uint32_t>(writer.pid()));
  EXPECT_EQ(report->thread_id, static_cast<uint32_t>(writer.tid()));
}

// Events past the group's queue are lost: the overflow the kernel queues in
// their place is counted, and reaches the driver's queue statistics (which
// the service's status and metrics document read). The flood is queued while
// another feed of the shared thread holds it.
TEST_F(HostFileRoadTest, AnOverflowOfTheQueueIsCountedInTheDriversStatistics) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  long queue_limit = 0;
  {
    FILE* limit = std::fopen("/proc/sys/fs/fanotify/max_queued_events", "r");
    if (limit != nullptr) {
      if (std::fscanf(limit, "%ld", &queue_limit) != 1) queue_limit = 0;
      std::fclose(limit);
    }
  }
  if (queue_limit <= 0 || queue_limit > 100000) {
    GTEST_SKIP() << "the queue limit here is " << queue_limit;
  }
  const std::string watched = root_ + "/overflow";
  ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
  std::string error;
  const NTSTATUS started = StartHost(true, {watched}, &error);
  if (started == STATUS_UNSUCCESSFUL && error.find("fanotify") != std::string::npos) {
    GTEST_SKIP() << "fanotify with file ids is not available here: " << error;
  }
  ASSERT_EQ(started, STATUS_SUCCESS) << error;
  // The device only: with no port client the driver builds no report, and
  // what it counts as dropped is the feed's alone.
  ASSERT_TRUE(service_.OpenDevice(host_.DeviceSocketPath()));
  ASSERT_EQ(service_.Handshake(), 0);
  const auto dropped = [&] { return service_.QueueStatistics().dropped_count; };
  const uint64_t before = dropped();
  SharedLoopHold hold;
  ASSERT_TRUE(hold.Start(&error)) << error;
  ASSERT_TRUE(hold.Hold());
  // Each create is an event of its own name: more of them than the queue
  // holds.
  const long files = queue_limit + 100;
  InChild([&] {
    for (long i = 0; i < files; ++i) {
      const std::string path = watched + "/f" + std::to_string(i);
      const int fd = ::open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  });
  hold.Release();
  ASSERT_TRUE(tktest::WaitFor([&] { return host_.FeedLosses() >= 1; }))
      << "the overflow was not counted";
  EXPECT_GT(dropped(), before) << "the driver's statistics carry it";
}

// A real write's report carries the token's process-unique id of the
// process that made it (its task's start and its pid), read while it runs.
TEST_F(HostFileRoadTest, ARealWritesReportCarriesTheWritersTokenUniqueId) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  const std::string watched = root_ + "/watched";
  ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
  StartLiveOn(watched);
  if (IsSkipped() || HasFatalFailure()) return;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const std::string file = watched + "/token.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    close(gate[1]);
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    (void)!::write(fd, "token", 5);
    ::close(fd);
    char line = 0;
    (void)!::read(gate[0], &line, 1);  // runs on until the report is read
    _exit(0);
  }
  close(gate[0]);
  auto report = NextFileReport();
  driverhost::ProcStat stat;
  const bool stated = driverhost::ReadProcStat(pid, &stat);
  close(gate[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(stated);
  EXPECT_EQ(report->process_id, static_cast<uint32_t>(pid));
  EXPECT_EQ(report->token_id.low, stat.start_ticks);
  EXPECT_EQ(report->token_id.high, static_cast<uint64_t>(pid));
}

// A file is named by where its folder is when the change is read: a folder
// renamed since an earlier change, or whose old name now is a link, is not
// named by the path it had (the service's scan, which refuses a path with
// a link on it, would pass over a file named so).
TEST_F(HostFileRoadTest, AFileIsNamedInItsFoldersPlaceAfterTheFolderMovesAndALinkTakesItsName) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  // A folder's files are reported where the whole file system is watched.
  std::string base;
  StartLiveOnOwnShmFolder(base);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(::mkdir((base + "/d").c_str(), 0700), 0);
  struct Step {
    const char* name;
    std::function<void()> before;  // done by the test (a folder's change, not reported)
    std::string file;              // the file a child then makes
    std::string reported;
  } steps[] = {
      {"in the folder", [] {}, base + "/d/one.txt", base + "/d/one.txt"},
      {"after the folder moved",
       [&] { ASSERT_EQ(::rename((base + "/d").c_str(), (base + "/e").c_str()), 0); },
       base + "/e/two.txt", base + "/e/two.txt"},
      {"a link in the folder's old place",
       [&] { ASSERT_EQ(::symlink("e", (base + "/d").c_str()), 0); }, base + "/d/three.txt",
       base + "/e/three.txt"},
  };
  for (const Step& step : steps) {
    step.before();
    if (HasFatalFailure()) break;
    const std::string file = step.file;
    InChild([file] {
      const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
      (void)!::write(fd, "x", 1);
      ::close(fd);
    });
    // Other processes may change files on the same file system meanwhile,
    // and the link's own creation comes too: the report is the creation of
    // a name ending in the file's.
    const std::u16string leaf = Utf16(step.file.substr(step.file.rfind('/')));
    std::optional<wire::FileBody> report;
    for (report = NextFileReport(); report.has_value(); report = NextFileReport()) {
      std::u16string name(report->file_name);
      std::replace(name.begin(), name.end(), u'\\', u'/');
      if (report->operation == wire::kFileCreated && name.size() >= leaf.size() &&
          name.compare(name.size() - leaf.size(), leaf.size(), leaf) == 0) {
        break;
      }
    }
    if (!report.has_value()) {
      ADD_FAILURE() << "no report for " << step.file << " (" << step.name << ")";
      break;
    }
    EXPECT_EQ(std::u16string(report->file_name), MountedName(step.reported)) << step.name;
  }
  service_.Disconnect();
  host_.Stop();
  std::filesystem::remove_all(base);
}

// A process that made a file and rewrites it later, in opens of their own,
// is reported as modifying it after the creation (its further rewrites are
// the same writer again, which the driver leaves alone).
TEST_F(HostFileRoadTest, TheCreatorsLaterRewriteOfARealFileIsReportedAsAModification) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  const std::string watched = root_ + "/watched";
  ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
  StartLiveOn(watched);
  if (IsSkipped() || HasFatalFailure()) return;
  ExpectCreationThenRewrite(watched, "notes.txt", O_WRONLY | O_APPEND, 5, wire::kFileModified);
}

// An open that truncates a file that was there (O_TRUNC, as "w" opens a
// file in most languages) replaces its content: it is reported as an
// overwrite, whatever the file's name, as a Windows open that replaces an
// existing file is (a modification is reported only of a file of a class
// the driver follows, and a ".csv" is of none).
TEST_F(HostFileRoadTest, AnOpenThatTruncatesAFileOfAnyNameIsReportedAsAnOverwrite) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  const std::string watched = root_ + "/watched";
  ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
  StartLiveOn(watched, true);
  if (IsSkipped() || HasFatalFailure()) return;
  if (!host_.bpf_feed().watches_truncations()) {
    GTEST_SKIP() << "the eBPF feed sees no truncating opens here: " << host_.live_feed_note();
  }
  ExpectCreationThenRewrite(watched, "ledger.csv", O_WRONLY | O_TRUNC, 1, wire::kFileOverwritten);
}

// A file made on the inode number of a file deleted before it (as ext4
// gives a new file of a directory at once) is a stream of its own: it
// inherits neither the deleted file's extension class nor its state, so
// its creator's later rewrite is a modification (a compiler's temporary
// ".s" files in /tmp had left every new document there silent).
TEST_F(HostFileRoadTest, AFileOnTheInodeOfADeletedOneIsANewStream) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  const std::string watched = root_ + "/watched";
  ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
  StartLiveOn(watched);
  if (IsSkipped() || HasFatalFailure()) return;
  const auto write_file = [](const std::string& file, int flags, const char* text) {
    const int fd = ::open(file.c_str(), flags | O_WRONLY | O_CLOEXEC, 0600);
    (void)!::write(fd, text, std::strlen(text));
    ::close(fd);
  };
  const auto expect_report = [&](uint32_t kind, const std::string& name) {
    auto report = NextFileReport();
    ASSERT_TRUE(report.has_value()) << name;
    EXPECT_EQ(report->operation, kind) << name;
    EXPECT_EQ(std::u16string(report->file_name), Utf16("C:\\watched\\" + name));
  };
  // Another process may take the freed inode number first: a few tries.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string scratch = "cc" + std::to_string(attempt) + ".s";
    const std::string notes = "notes-" + std::to_string(attempt) + ".txt";
    const std::string old_path = watched + "/" + scratch, path = watched + "/" + notes;
    // Each step once the one before was read: the feed then has the old
    // file's stream before the file goes.
    (void)InChild([&] { write_file(old_path, O_CREAT | O_EXCL, "\t.text\n"); });
    ASSERT_NO_FATAL_FAILURE(expect_report(wire::kFileCreated, scratch));
    struct stat old_file {};
    ASSERT_EQ(::stat(old_path.c_str(), &old_file), 0);
    (void)InChild([&] { (void)!::unlink(old_path.c_str()); });
    ASSERT_NO_FATAL_FAILURE(expect_report(wire::kFileDeleted, scratch));
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      ::close(go[1]);
      write_file(path, O_CREAT | O_EXCL, "v1");
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1 || byte != 'g') _exit(0);
      write_file(path, O_APPEND, "+");
      _exit(0);
    }
    ::close(go[0]);
    ASSERT_NO_FATAL_FAILURE(expect_report(wire::kFileCreated, notes));
    struct stat new_file {};
    ASSERT_EQ(::stat(path.c_str(), &new_file), 0);
    const bool reused = new_file.st_ino == old_file.st_ino;
    (void)!::write(go[1], reused ? "g" : "n", 1);
    ::close(go[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!reused) continue;
    auto rewritten = NextFileReport();
    ASSERT_TRUE(rewritten.has_value()) << "the creator's rewrite was not reported";
    EXPECT_EQ(rewritten->operation, wire::kFileModified);
    EXPECT_EQ(rewritten->process_id, static_cast<uint32_t>(pid));
    EXPECT_EQ(std::u16string(rewritten->file_name), Utf16("C:\\watched\\" + notes));
    return;
  }
  GTEST_SKIP() << "the file system never gave the new file the deleted one's inode number";
}

// A name deleted and made again while the reader waits out its interval
// (the kernel then joins the two into one event of both kinds) is
// reported both deleted and created, by the process that did it. (The
// driver's asynchronous reports may reach the port in either order.)
TEST_F(HostFileRoadTest, ANameDeletedAndMadeAgainInOneBatchLosesNeitherChange) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  const std::string watched = root_ + "/watched";
  ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
  const std::string a = watched + "/a.txt", b = watched + "/b.txt";
  {
    const int fd = ::open(b.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  StartLiveOn(watched);
  if (IsSkipped() || HasFatalFailure()) return;
  const auto write_new = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600);
    (void)!::write(fd, "x", 1);
    ::close(fd);
  };
  // A report raised: the reader now waits before its next read.
  InChild([&] { write_new(a); });
  auto first = NextFileReport();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::u16string(first->file_name), Utf16("C:\\watched\\a.txt"));
  const pid_t pid = InChild([&] {
    (void)!::unlink(b.c_str());
    write_new(b);
  });
  std::vector<uint32_t> kinds;
  for (int i = 0; i < 2; ++i) {
    auto report = NextFileReport();
    ASSERT_TRUE(report.has_value()) << i;
    EXPECT_EQ(report->process_id, static_cast<uint32_t>(pid));
    EXPECT_EQ(std::u16string(report->file_name), Utf16("C:\\watched\\b.txt"));
    kinds.push_back(report->operation);
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<uint32_t>{wire::kFileCreated, wire::kFileDeleted}));
}

// The driver's callbacks ask for the writer's facts several times per
// operation (its token and its user at each create); a wake reads them once
// per writer, so a burst of one process costs far fewer reads of /proc than
// it has files, and every file is still reported with its writer.
TEST_F(HostFileRoadTest, ABurstOfOneWriterReadsItsFactsOncePerWakeNotPerOperation) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  const std::string watched = root_ + "/burst";
  ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
  StartLiveOn(watched);
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr int kFiles = 100;
  // The paths are made before the fork: the child of a threaded process
  // allocates nothing (a lock another thread held at the fork stays held).
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) paths.push_back(watched + "/f" + std::to_string(i));
  const uint64_t before = LiveProcessReads();
  const pid_t pid = InChild([&] {
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600);
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
  });
  int created = 0;
  while (created < kFiles) {
    auto report = NextFileReport();
    ASSERT_TRUE(report.has_value()) << created << " of " << kFiles;
    if (report->operation != wire::kFileCreated) continue;
    EXPECT_EQ(report->process_id, static_cast<uint32_t>(pid));
    ++created;
  }
  // Each create alone asked twice before; a wake asks once per writer.
  EXPECT_LT(LiveProcessReads() - before, static_cast<uint64_t>(kFiles));
}

TEST_F(HostFileRoadTest, AWatchedFileSystemReportsFilesInEveryDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  std::string base;
  StartLiveOnOwnShmFolder(base);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string nested = base + "/a/b";
  std::filesystem::create_directories(nested);
  const std::string file = nested + "/deep.txt";
  const pid_t pid = InChild([&] {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    (void)!::write(fd, "x", 1);
    ::close(fd);
  });
  const std::u16string expected = MountedName(file);
  // Other processes may change files on the same file system meanwhile.
  bool found = false;
  while (!found) {
    auto report = NextFileReport();
    ASSERT_TRUE(report.has_value()) << "no report for " << file;
    if (std::u16string(report->file_name) != expected) continue;
    found = true;
    EXPECT_EQ(report->operation, wire::kFileCreated);
    EXPECT_EQ(report->process_id, static_cast<uint32_t>(pid));
  }
  service_.Disconnect();
  host_.Stop();
  std::filesystem::remove_all(base);
}

}  // namespace

// A burst of changes is read in one wake per interval, and none is lost:
// a child creates 200 files while the reader waits out its interval after
// the first change; every create is raised, and the reader woke at most
// once per interval of the time that took (a reader that woke per event
// wakes many times within one interval).
TEST_F(HostFileRoadTest, ABurstIsReadInOneWakePerIntervalWithNoEventLost) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  const std::string watched = root_ + "/batched";
  ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
  constexpr int kBatchMs = 300;
  constexpr int kFiles = 200;
  std::vector<std::string> paths;
  for (int i = 0; i <= kFiles; ++i) paths.push_back(watched + "/f" + std::to_string(i));
  const auto create = [&](size_t from, size_t to) {
    InChild([&] {
      for (size_t i = from; i < to; ++i) {
        const int fd = ::open(paths[i].c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      }
    });
  };
  {
    driverhost::FileRoad files;
    std::string error;
    if (!files.Start({watched}, {}, &error, kBatchMs)) {
      GTEST_SKIP() << "fanotify with file ids is not available here: " << error;
    }
    // One create (one event), then the burst while the reader waits.
    create(0, 1);
    ASSERT_TRUE(tktest::WaitFor([&] { return files.LiveEvents() >= 1; }));
    EXPECT_EQ(files.Wakeups(), 1u);
    const auto start = std::chrono::steady_clock::now();
    create(1, paths.size());
    ASSERT_TRUE(tktest::WaitFor([&] { return files.LiveEvents() >= paths.size(); }))
        << files.LiveEvents() << " of " << paths.size();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    EXPECT_EQ(files.LiveEvents(), paths.size());
    EXPECT_LE(files.Wakeups(), 2u + static_cast<uint64_t>(took / kBatchMs))
        << "in " << took << " ms";
    files.Stop();  // also from within an interval's wait
  }
}

// A flood larger than one wake's reads, which are bounded so that the
// feeds sharing the reader's thread get their turns between them: a wake
// that left events queued is followed by the next at once, not an
// interval later. The flood is queued whole before the first wake, while
// another feed of the shared thread holds it.
TEST_F(HostFileRoadTest, AFloodLargerThanAWakesReadsIsReadOnWithoutWaitingAnInterval) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root (fanotify)";
  const std::string watched = root_ + "/flood";
  ASSERT_EQ(::mkdir(watched.c_str(), 0700), 0);
  constexpr int kFiles = 6000;
  driverhost::FileRoad files;
  std::string error;
  if (!files.Start({watched}, {}, &error, 60 * 1000)) {  // an interval longer than the test
    GTEST_SKIP() << "fanotify with file ids is not available here: " << error;
  }
  SharedLoopHold hold;
  ASSERT_TRUE(hold.Start(&error)) << error;
  ASSERT_TRUE(hold.Hold());
  InChild([&] {
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = watched + "/f" + std::to_string(i);
      const int fd = ::open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  });
  hold.Release();
  ASSERT_TRUE(tktest::WaitFor([&] { return files.LiveEvents() >= kFiles; }))
      << files.LiveEvents() << " of " << kFiles << " in " << files.Wakeups() << " wakes";
  EXPECT_GE(files.Wakeups(), 2u) << "one wake read the whole flood";
  hold.Stop();
  files.Stop();
}
