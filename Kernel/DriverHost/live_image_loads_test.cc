// Tier-2, live as root, with the host's eBPF feeds watching image loads: a
// program run on the host is created, then its own image, its loader and
// its libraries are reported as image loads into its process, each with
// its NT name, the file's times, size and identity as its status query
// gives them; a library the process maps later (a dlopen) is reported too;
// nothing is read or sent while the service has image loads off. Skips
// where the eBPF programs cannot load here.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/feeds/image_loads.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "winemu/base/clock.h"

extern char** environ;

namespace {

using namespace kernelemu;

struct SeenImage {
  uint32_t pid = 0;
  std::u16string path;
  uint32_t file_object_flags = 0;
  uint64_t creation_time = 0;
  uint64_t last_write_time = 0;
  uint64_t end_of_file = 0;
  uint64_t file_id = 0;  // the identity's first 8 bytes
  size_t order = 0;      // of the driver's messages
};

class LiveImageLoadsTest : public tktest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the live feeds need root";
    SetLiveProcessesVisible(true);
    tools_ = root_ + "/tools-" + std::to_string(getpid());
    std::filesystem::create_directories(tools_);
    std::filesystem::copy_file("/bin/true", tools_ + "/succeed");
    program_ = std::filesystem::canonical(tools_ + "/succeed").string();
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_process_events = true;
    options.live_bpf_events = true;
    options.live_image_loads = true;
    std::string error;
    ASSERT_EQ(host_.Start(options, &error), STATUS_SUCCESS) << error;
    if (!host_.bpf_feed().running()) {
      GTEST_SKIP() << "the eBPF feeds do not load here: " << host_.live_feed_note();
    }
    wire::PortConnectContext context{};
    context.ProcessEvents = 1;
    ConnectService(context);
  }
  // Switches the driver's image-load reports (0x19 on, 0x1a off) and the
  // file identities of images (0x33).
  void ReportImages(bool on) {
    std::vector<uint8_t> images = tktest::CommandBuffer(on ? 0x19 : 0x1a);
    ASSERT_EQ(service_.Command(images), 0);
    std::vector<uint8_t> identities = tktest::CommandBuffer(0x33);
    ASSERT_EQ(service_.Command(identities), 0);
  }
  // Answers the driver's messages (every creation allowed), keeping the
  // creations and image loads, until `done` holds, 60 s at most.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      auto message = service_.NextMessage();
      if (!message) return false;
      ++messages_;
      tktest::ProcessReport report;
      if (tktest::ReadProcessReport(*message, &report)) {
        if (report.creation) {
          const wire::VerdictReply reply{0, 0, 0};
          service_.Reply(message->id, &reply, sizeof reply);
          created_.emplace_back(report.pid, messages_);
        } else {
          ended_.push_back(report.pid);
        }
        continue;
      }
      wire::ImageLoadBody body;
      if (message->body.size() < sizeof body) continue;
      std::memcpy(&body, message->body.data(), sizeof body);
      if (body.head.type != wire::ASYNC_IMAGE_LOAD) continue;
      SeenImage seen;
      seen.pid = body.process_id;
      seen.path = body.image_path;
      seen.file_object_flags = body.file_object_flags;
      seen.creation_time = body.file_creation_time;
      seen.last_write_time = body.file_last_write_time;
      seen.end_of_file = body.file_end_of_file;
      std::memcpy(&seen.file_id, &body.file_identity, sizeof seen.file_id);
      seen.order = messages_;
      images_.push_back(std::move(seen));
    }
    return true;
  }
  const SeenImage* ImageOf(uint32_t pid, const std::u16string& path) const {
    for (const SeenImage& image : images_) {
      if (image.pid == pid && image.path == path) return &image;
    }
    return nullptr;
  }
  const SeenImage* ImageEndingWith(uint32_t pid, const std::u16string& tail) const {
    for (const SeenImage& image : images_) {
      if (image.pid == pid && image.path.size() >= tail.size() &&
          image.path.compare(image.path.size() - tail.size(), tail.size(), tail) == 0) {
        return &image;
      }
    }
    return nullptr;
  }
  size_t CreatedAt(uint32_t pid) const {
    for (const auto& [created, order] : created_) {
      if (created == pid) return order;
    }
    return 0;
  }
  pid_t Run(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ), 0);
    return pid;
  }
  static void Reap(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  static uint64_t FileTime(const struct timespec& at) {
    return winemu::kFileTimeUnixEpoch + static_cast<uint64_t>(at.tv_sec) * 10000000ull +
           static_cast<uint64_t>(at.tv_nsec) / 100;
  }

  std::string tools_;
  std::string program_;
  size_t messages_ = 0;
  std::vector<std::pair<uint32_t, size_t>> created_;
  std::vector<uint32_t> ended_;
  std::vector<SeenImage> images_;
};

TEST_F(LiveImageLoadsTest, AProgramsImageLoaderAndLibrariesAreLoadsAfterItsCreation) {
  ReportImages(true);
  const pid_t pid = Run({program_});
  const auto upid = static_cast<uint32_t>(pid);
  const std::u16string image = NtPathOfLinuxPath(program_);
  ASSERT_TRUE(PumpUntil([&] {
    return ImageOf(upid, image) != nullptr && ImageEndingWith(upid, u"\\libc.so.6") != nullptr &&
           ImageEndingWith(upid, u".so.2") != nullptr;
  })) << "the image, its loader and libc of "
      << pid;
  Reap(pid);
  const SeenImage& main = *ImageOf(upid, image);
  struct stat st {};
  ASSERT_EQ(stat(program_.c_str(), &st), 0);
  EXPECT_EQ(main.last_write_time, FileTime(st.st_mtim));
  EXPECT_EQ(main.end_of_file, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(main.file_id, static_cast<uint64_t>(st.st_ino));
  EXPECT_NE(main.file_object_flags & wire::kFileObjectReadAccess, 0u);
  EXPECT_EQ(main.file_object_flags & wire::kFileObjectDeleted, 0u);
  ASSERT_NE(CreatedAt(upid), 0u) << "the process was created";
  EXPECT_LT(CreatedAt(upid), main.order) << "its creation comes before its loads";
  EXPECT_LT(main.order, ImageEndingWith(upid, u"\\libc.so.6")->order);
}

TEST_F(LiveImageLoadsTest, ALibraryMappedLaterIsALoadAndNoneIsSentWhileLoadsAreOff) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python << " to load a library";
  const std::string library = tools_ + "/libtk-probe.so";
  if (!tktest::CopyLoadableLibrary(library)) GTEST_SKIP() << "no library to copy here";
  const std::vector<std::string> argv = {python, "-S", "-c",
                                         "import ctypes; ctypes.CDLL('" + library + "')"};
  // Off: the process is created and ends (its end is raised after every
  // mapping it made), and no load of it is sent.
  ReportImages(false);
  const pid_t quiet = Run(argv);
  Reap(quiet);
  ASSERT_TRUE(PumpUntil([&] {
    return std::find(ended_.begin(), ended_.end(), static_cast<uint32_t>(quiet)) != ended_.end();
  }));
  EXPECT_NE(CreatedAt(static_cast<uint32_t>(quiet)), 0u);
  const std::u16string name = NtPathOfLinuxPath(std::filesystem::canonical(library).string());
  ReportImages(true);
  const pid_t pid = Run(argv);
  ASSERT_TRUE(PumpUntil([&] { return ImageOf(static_cast<uint32_t>(pid), name) != nullptr; }))
      << "the library loaded by " << pid;
  Reap(pid);
  for (const SeenImage& seen : images_) {
    EXPECT_NE(seen.pid, static_cast<uint32_t>(quiet)) << "a load sent while loads were off";
  }
}

// The device part and the rest of an NT name, as the callback takes them.
TEST(LiveImageNames, AnNtPathSplitsIntoItsDeviceAndItsName) {
  const struct {
    const char16_t* path;
    bool split;
    const char16_t* device;
    const char16_t* name;
  } cases[] = {
      {u"\\Device\\HarddiskVolume3\\usr\\lib\\libc.so.6", true, u"\\Device\\HarddiskVolume3",
       u"\\usr\\lib\\libc.so.6"},
      {u"Z:\\usr\\bin\\true", true, u"Z:", u"\\usr\\bin\\true"},
      {u"\\Device\\HarddiskVolume3", false, u"", u""},
      {u"/usr/bin/true", false, u"", u""},
      {u"", false, u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string device, name;
    EXPECT_EQ(driverhost::SplitNtPath(c.path, &device, &name), c.split);
    if (!c.split) continue;
    EXPECT_EQ(device, c.device);
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace
