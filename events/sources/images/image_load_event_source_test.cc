// The image-load event source: loads sent through the driver host become
// DLL documents (marked when they pose as system DLLs) once however often
// the source is configured or restarted; the enrichment reports each image
// once per process, drops libraries of ignored signers (entering them into
// the driver's suppression cache), leaves big files unread and fills the
// signature fields; a configuration that changes the library lists clears
// the driver's cache.
#include "events/sources/images/image_load_event_source.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/WinDriver/port/commands.h"
#include "driverlink/kernel_commands.h"
#include "eventlib/image_load_event.h"
#include "events/sources/enrichment_test_util.h"
#include "events/sources/images/dll_hijack.h"
#include "events/sources/source_test_util.h"
#include "events/state/events_hooks_test_util.h"
#include "testing/wait_for.h"
#include "winemu/base/utf_codec.h"

namespace {

using Events::SourceMask;
using Events::Sources::ImageLoadEventSource;

constexpr uint32_t kPid = 5400;

wire::ImageLoadBody Load(const std::u16string& path, bool driver = false) {
  wire::ImageLoadBody body{};
  body.head.type = wire::ASYNC_IMAGE_LOAD;
  body.head.time_stamp = winemu::GetSystemTimeAsFileTime();
  body.process_id = kPid;
  std::memcpy(body.image_path, path.data(), path.size() * 2);
  body.kernel_image = driver ? 1 : 0;
  body.file_last_write_time = 132000000000000000ull;
  body.file_end_of_file = 4096;
  return body;
}

std::shared_ptr<ImageLoadEvent> MakeLoad(const std::u16string& path, bool driver = false) {
  auto event = std::make_shared<ImageLoadEvent>();
  event->SetPid(kPid);
  event->SetImagePath(path);
  event->SetImageName(path.substr(path.find_last_of(u'\\') + 1));
  event->SetNativeImagePathFromKernel(u"\\Device\\HarddiskVolume3" + path.substr(2));
  event->SetLastWriteTime(132000000000000000ll);
  event->SetIsDriver(driver);
  event->SetDllSize(4096);
  return event;
}

SignatureInfo SignedBy(const std::u16string& signer, bool trusted) {
  SignatureInfo signature;
  signature.statusText.clear();
  signature.hasEmbeddedSignature = true;
  signature.isVerified = true;
  signature.isTrusted = trusted;
  SignatureEntry entry;
  entry.signer.subjectName = signer;
  entry.hasSigner = true;
  entry.statusName = trusted ? u"trusted" : u"errorUntrustedRoot";
  entry.signer.thumbprint = std::string(64, 'a');
  signature.signatures.push_back(entry);
  return signature;
}

class ImageLoadEventSourceTest : public tktest::FlowSourceFixture {
 protected:
  void SetUp() override {
    FlowSourceFixture::SetUp();
    for (const char* dir :
         {"Windows/SysWOW64", "Windows/system32", "Windows/system", "Users/u/app"}) {
      std::filesystem::create_directories(root_ + "/" + dir);
    }
    WriteLinuxFile("Windows/system32/version.dll", "MZ");
    WriteLinuxFile("Windows/system32/kernel32.dll", "MZ");
    process_ = cache_.Add(kPid, u"C:\\Users\\u\\app\\app.exe");
    // As the process source leaves it: the process's own signature is known,
    // so the lookups counted below are the libraries'.
    process_->SetProcessSignatureExists(true);
    // The processes found running at the source's start were looked up
    // already; the counts below are the tests' own.
    lookups_ = 0;
    lastKinds_ = 0;
  }
  void BeforeSourcesStart() override {
    state_.imageFacts = Events::ImageFactsFrom(
        [this](const WString& path, uint32_t kinds, Events::ImageInformation& out) {
          ++lookups_;
          lastKinds_ = kinds;
          out.signaturePresent = true;
          out.hashesPresent = true;
          out.sha256 = "ab" + std::to_string(path.size());
          out.versionInfoPresent = true;
          std::lock_guard<std::mutex> hold(answer_lock_);
          out.signature = signature_;
          out.versionInfo = {{u"FileVersion", u"1.2.3"}, {u"OriginalFilename", original_}};
          return kStatusSuccess;
        });
    state_.settings.hashSha256.store(true);
  }
  void SetSignature(SignatureInfo signature) {
    std::lock_guard<std::mutex> hold(answer_lock_);
    signature_ = std::move(signature);
  }
  void TearDown() override {
    ImageLoadEventSource::SetStartStepForTesting(nullptr);
    (void)Source().Stop();
    FlowSourceFixture::TearDown();
  }
  ImageLoadEventSource Source() { return ImageLoadEventSource(state_); }
  NimboStatus ConfigureWith(Events::SourceSettings settings, Events::SourceStateReport& report) {
    settings.requestedWord = SourceMask(Events::kSourceImageLoad);
    report = Events::SourceStateReport{};
    report.effectiveWord = settings.requestedWord;
    return Source().Configure(settings, report);
  }
  NimboStatus Enrich(const std::shared_ptr<ImageLoadEvent>& event,
                     const Events::CachedProcess& process) {
    return ImageLoadEventSource::EnrichEvent(state_, event, process);
  }
  static size_t KnownImages() { return windriver::CommandStateSnapshot().known_images.size(); }

  Events::CachedProcess process_;
  // What the lookup answers, which a live host's processes may ask for
  // while a test changes it.
  std::mutex answer_lock_;
  SignatureInfo signature_;
  std::u16string original_ = u"plain.dll";
  // Written by the lookup, which the kernel message thread (a process's
  // image) and the queue thread (a load) may run at once.
  std::atomic<int> lookups_{0};
  std::atomic<uint32_t> lastKinds_{0};
};

TEST_F(ImageLoadEventSourceTest, EachImageIsReportedOncePerProcess) {
  struct Case {
    const char* name;
    const char16_t* path;
    bool cached;
    std::vector<NimboStatus> results;  // of three loads in a row
    uint32_t loadIndex;                // of the one reported; 0: none
  };
  const Case cases[] = {
      {"ordinary dll",
       u"C:\\Users\\u\\app\\plain.dll",
       true,
       {kStatusSuccess, kStatusAlreadyReported, kStatusAlreadyReported},
       1},
      {"kernel32 of the system directory",
       u"C:\\Windows\\System32\\KERNEL32.dll",
       true,
       {kStatusAlreadyReported, kStatusSuccess, kStatusAlreadyReported},
       2},
      {"process not cached",
       u"C:\\Users\\u\\app\\other.dll",
       false,
       {kStatusSuccess, kStatusSuccess, kStatusSuccess},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (NimboStatus expected : c.results) {
      const auto event = MakeLoad(c.path);
      ASSERT_EQ(Enrich(event, c.cached ? process_ : nullptr), expected);
      if (expected != kStatusSuccess) continue;
      EXPECT_EQ(event->HasLoadIndex(), c.loadIndex != 0);
      if (c.loadIndex != 0) {
        EXPECT_EQ(event->GetLoadIndex(), c.loadIndex);
      }
      EXPECT_EQ(event->HasUniquePid(), c.cached);
      EXPECT_EQ(event->GetSha256(), "ab" + std::to_string(std::u16string(c.path).size()));
      EXPECT_EQ(event->GetFileVersion(), u"1.2.3");
    }
  }
  process_->SetTrusted(true);
  EXPECT_EQ(Enrich(MakeLoad(u"C:\\Users\\u\\app\\new.dll"), process_), kStatusProcessIsTrusted);
}

TEST_F(ImageLoadEventSourceTest, TheRawCallStackBecomesCallStackFields) {
  const auto event = MakeLoad(u"C:\\Users\\u\\app\\stacked.dll");
  event->SetStackCapture(tktest::MixedStack());
  ASSERT_EQ(Enrich(event, process_), kStatusSuccess);
  tktest::ExpectMixedStackFields(*event);

  const auto plain = MakeLoad(u"C:\\Users\\u\\app\\unstacked.dll");
  ASSERT_EQ(Enrich(plain, process_), kStatusSuccess);
  EXPECT_FALSE(plain->HasCallStack());
}

TEST_F(ImageLoadEventSourceTest, LibrariesOfIgnoredSignersAreDroppedAndEnteredInTheDriverCache) {
  struct Case {
    const char* name;
    const char16_t* path;
    bool driver;
    bool trustedSignature;
    bool alwaysInclude;
    bool cacheDisabled;
    NimboStatus result;
    size_t knownImages;
  };
  const Case cases[] = {
      {"ignored signer", u"C:\\Users\\u\\app\\s1.dll", false, true, false, false,
       kStatusTheMessageIsIgnored, 1},
      {"always included by name", u"C:\\Users\\u\\app\\keep.dll", false, true, true, false,
       kStatusSuccess, 0},
      {"a driver is always reported", u"C:\\Drivers\\d.sys", true, true, false, false,
       kStatusSuccess, 0},
      {"untrusted signature of that name", u"C:\\Users\\u\\app\\s2.dll", false, false, false, false,
       kStatusSuccess, 0},
      {"suppression cache off", u"C:\\Users\\u\\app\\s3.dll", false, true, false, true,
       kStatusTheMessageIsIgnored, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events::SourceSettings settings;
    settings.librariesIgnoreSignedBy = {u"Maker A"};
    if (c.alwaysInclude) settings.librariesAlwaysInclude = {u"keep.dll"};
    settings.imageLoadSuppressionCacheDisabled = c.cacheDisabled;
    Events::SourceStateReport report;
    ASSERT_EQ(ConfigureWith(settings, report), kStatusSuccess);
    ASSERT_EQ(KernelComms::SetImageLoadSuppression(u"", 0, true), kStatusSuccess);
    SetSignature(SignedBy(u"Maker A", c.trustedSignature));
    const auto event = MakeLoad(c.path, c.driver);
    EXPECT_EQ(Enrich(event, process_), c.result);
    const auto known = windriver::CommandStateSnapshot().known_images;
    ASSERT_EQ(known.size(), c.knownImages);
    if (c.knownImages == 1) {
      EXPECT_EQ(known[0].second, event->GetNativeImagePathFromKernel());
      EXPECT_EQ(known[0].first, 132000000000000000ull);
    }
    if (c.result == kStatusSuccess) {
      EXPECT_EQ(event->GetDllSignatureSigner(), u"Maker A");
      EXPECT_EQ(event->GetDllSignatureTrusted(), c.trustedSignature);
      EXPECT_EQ(event->GetDllSignature().size(), 1u);
    }
  }
}

TEST_F(ImageLoadEventSourceTest, BigFilesAreNotReadAndUnsignedOnesSayWhy) {
  auto big = MakeLoad(u"C:\\Users\\u\\app\\big.dll");
  big->SetDllSize(100ull << 20);
  ASSERT_EQ(Enrich(big, process_), kStatusSuccess);
  EXPECT_EQ(lookups_.load(), 0);
  EXPECT_FALSE(big->HasSha256());
  EXPECT_FALSE(big->HasDllSignatureExists());
  EXPECT_EQ(big->GetDllSize(), 100ull << 20);

  SignatureInfo unsigned_answer;
  unsigned_answer.statusText = u"errorCode_endpoint: Not signed";
  SetSignature(unsigned_answer);
  auto unsigned_load = MakeLoad(u"C:\\Users\\u\\app\\unsigned.dll");
  ASSERT_EQ(Enrich(unsigned_load, process_), kStatusSuccess);
  EXPECT_EQ(lookups_.load(), 1);
  EXPECT_EQ(lastKinds_.load() & Events::kImageSha256, Events::kImageSha256);
  EXPECT_FALSE(unsigned_load->GetDllSignatureExists());
  EXPECT_EQ(unsigned_load->GetDllSignatureStatus(), u"errorCode_endpoint: Not signed");
  EXPECT_TRUE(unsigned_load->GetDllSignature().empty());
}

TEST_F(ImageLoadEventSourceTest, ChangedListsClearTheDriverCacheAndUnchangedOnesLeaveIt) {
  Events::SourceSettings settings;
  settings.librariesIgnoreSignedBy = {u"Maker A"};
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureWith(settings, report), kStatusSuccess);
  EXPECT_TRUE(report.entries[Events::kSourceImageLoad].changed);
  ASSERT_EQ(KernelComms::SetImageLoadSuppression(u"\\Device\\HarddiskVolume3\\a.dll", 5, false),
            kStatusSuccess);
  ASSERT_EQ(ConfigureWith(settings, report), kStatusSuccess);
  EXPECT_FALSE(report.entries[Events::kSourceImageLoad].changed);
  EXPECT_EQ(KnownImages(), 1u);
  settings.librariesAlwaysInclude = {u"x.dll"};
  ASSERT_EQ(ConfigureWith(settings, report), kStatusSuccess);
  EXPECT_TRUE(report.entries[Events::kSourceImageLoad].changed);
  EXPECT_EQ(KnownImages(), 0u);
  EXPECT_FALSE(Source().IsStopped());
}

TEST_F(ImageLoadEventSourceTest, LoadsBecomeDocumentsMarkedWhenTheyPoseAsSystemDlls) {
  Events::SourceSettings settings;
  settings.dllHijackDetection = true;
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureWith(settings, report), kStatusSuccess);
  // The detector is built in the background; wait until it is attached.
  const bool attached = tktest::WaitFor([&] {
    Mutex::SrwSharedGuard hold(state_.context.dllHijackLock);
    return static_cast<bool>(state_.context.dllHijack);
  });
  ASSERT_TRUE(attached);
  // Configured again, it keeps the one registration.
  ASSERT_EQ(ConfigureWith(settings, report), kStatusSuccess);
  tktest::DispatchWatch watch;
  Send(Load(u"C:\\Users\\u\\app\\version.dll"));
  Send(Load(u"C:\\Windows\\system32\\version.dll"));
  ASSERT_TRUE(watch.WaitFor(wire::ASYNC_IMAGE_LOAD, 2));
  Send(Load(u"C:\\Users\\u\\app\\marker.dll"));
  ASSERT_EQ(WaitForDocuments("marker.dll", 1), 1u);
  EXPECT_EQ(Documents(R"("path":"C:\\Users\\u\\app\\version.dll")"), 1u);
  EXPECT_EQ(Documents(R"("path":"C:\\Windows\\system32\\version.dll")"), 1u);
  EXPECT_EQ(Documents("DLL Hijack: Masquerading"), 1u);
  EXPECT_EQ(Documents(R"("entity_id":"test-5400-1")"), 3u);

  // Switched off, the detector is released.
  settings.dllHijackDetection = false;
  ASSERT_EQ(ConfigureWith(settings, report), kStatusSuccess);
  Mutex::SrwSharedGuard hold(state_.context.dllHijackLock);
  EXPECT_FALSE(state_.context.dllHijack);
  EXPECT_EQ(g_dllHijackInstanceActive.load(), 0);
}

// The two system libraries of both system directories, as the expanded,
// lower-case paths they load from, are expected second; any other path,
// and a path not given in lower case, first.
TEST(ImageLoadExpectedIndex, TheSystemLibrariesOfBothSystemDirectoriesAreSecond) {
  const struct {
    const char16_t* path;
    int32_t index;
  } cases[] = {
      {u"c:\\windows\\system32\\ntdll.dll", 2},    {u"c:\\windows\\syswow64\\ntdll.dll", 2},
      {u"c:\\windows\\system32\\kernel32.dll", 2}, {u"c:\\windows\\syswow64\\kernel32.dll", 2},
      {u"c:\\windows\\system32\\user32.dll", 1},   {u"C:\\Windows\\System32\\ntdll.dll", 1},
      {u"%systemroot%\\system32\\ntdll.dll", 1},   {u"c:\\users\\u\\ntdll.dll", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImageLoadEventSource::GetExpectedLoadIndex(c.path), c.index)
        << winemu::Utf16ToUtf8(c.path);
  }
}

TEST_F(ImageLoadEventSourceTest, AFailedStartWithdrawsItsRegistrationSoARestartDoesNotDouble) {
  ImageLoadEventSource::SetStartStepForTesting([] { return kStatusFailedToCreateAThread; });
  Events::SourceStateReport report;
  EXPECT_EQ(ConfigureWith({}, report), kStatusFailedToCreateAnEvent);
  EXPECT_EQ(report.message, ImageLoadEventSource::kStartFailureText);
  EXPECT_EQ(report.effectiveWord, 0u);
  EXPECT_TRUE(Source().IsStopped());
  ImageLoadEventSource::SetStartStepForTesting(nullptr);
  ASSERT_EQ(ConfigureWith({}, report), kStatusSuccess);
  tktest::DispatchWatch watch;
  Send(Load(u"C:\\Users\\u\\app\\once.dll"));
  ASSERT_TRUE(watch.WaitFor(wire::ASYNC_IMAGE_LOAD, 1));
  Send(Load(u"C:\\Users\\u\\app\\marker.dll"));
  ASSERT_EQ(WaitForDocuments("marker.dll", 1), 1u);
  EXPECT_EQ(Documents("once.dll"), 1u);
}

}  // namespace

namespace {

// Through the driver's own image-load callback (as the host raises it):
// loads become documents with their drive-letter paths and sizes; a library
// of an ignored signer is dropped and entered into the driver's suppression
// cache, so the driver reports its next load of the same file no more.
TEST_F(ImageLoadEventSourceTest, InjectedLoadsTakeTheDriversRoadAndItsSuppressionCache) {
  PolicyKernel::KernelSettings kernel = Connected();
  kernel.asyncImageLoad = true;
  (void)Configure(kernel);
  state_.imageFacts =
      Events::ImageFactsFrom([](const WString& path, uint32_t, Events::ImageInformation& out) {
        out.signaturePresent = true;
        if (path.find(u"signed") != WString::npos) out.signature = SignedBy(u"Maker A", true);
        return kStatusSuccess;
      });
  Events::SourceSettings settings;
  settings.librariesIgnoreSignedBy = {u"Maker A"};
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureWith(settings, report), kStatusSuccess);
  cache_.Add(kPid + 1, u"C:\\Users\\u\\app\\second.exe");
  tktest::DispatchWatch watch;
  auto inject = [this](uint64_t pid, const std::u16string& name) {
    kernelemu::ImageInfo info;
    info.file_device_name = u"\\Device\\HarddiskVolume3";
    info.file_name = name;
    info.network_open_present = true;
    info.network_open.last_write_time = 132000000000000000ull;
    info.network_open.end_of_file = 65536;
    host_.InjectImageLoad(pid, info.file_device_name + name, info);
  };
  inject(kPid, u"\\Users\\u\\app\\plain.dll");
  inject(kPid, u"\\Users\\u\\app\\signed.dll");
  ASSERT_TRUE(watch.WaitFor(wire::ASYNC_IMAGE_LOAD, 2));
  // The dropped library reaches the driver's cache from the queue thread.
  (void)tktest::WaitFor([&] { return KnownImages() != 0; });
  ASSERT_EQ(KnownImages(), 1u);
  EXPECT_EQ(windriver::CommandStateSnapshot().known_images[0].second,
            u"\\Device\\HarddiskVolume3\\Users\\u\\app\\signed.dll");
  // Another process maps the same file: the driver keeps it to itself.
  inject(kPid + 1, u"\\Users\\u\\app\\signed.dll");
  inject(kPid + 1, u"\\Users\\u\\app\\marker.dll");
  ASSERT_EQ(WaitForDocuments("marker.dll", 1), 1u);
  EXPECT_EQ(watch.Count(wire::ASYNC_IMAGE_LOAD), 3u);
  EXPECT_EQ(Documents(R"("path":"C:\\Users\\u\\app\\plain.dll")"), 1u);
  EXPECT_EQ(Documents(R"("size":65536)"), 2u);
  EXPECT_EQ(Documents("signed.dll"), 0u);
}

}  // namespace

namespace {

// The host's live image loads (as root, where its eBPF programs load): a
// real program that maps a library after its start gets a DLL document of
// that library, with its path, its size and its process.
class LiveImageLoadEventsTest : public ImageLoadEventSourceTest {
 protected:
  void SetUp() override {
    ImageLoadEventSourceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "the live feeds need root";
    if (!host_.bpf_feed().running()) {
      GTEST_SKIP() << "the eBPF feeds do not load here: " << host_.live_feed_note();
    }
    kernelemu::SetLiveProcessesVisible(true);
  }
  driverhost::HostOptions HostOptionsForTest() override {
    driverhost::HostOptions options = ImageLoadEventSourceTest::HostOptionsForTest();
    options.live_process_events = true;
    options.live_bpf_events = true;
    options.live_image_loads = true;
    return options;
  }
};

TEST_F(LiveImageLoadEventsTest, ALibraryARealProgramMapsBecomesADllDocument) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python << " to load a library";
  std::error_code ec;
  std::filesystem::create_directories(root_ + "/tools", ec);
  const std::string library = root_ + "/tools/libtk-probe.so";
  if (!tktest::CopyLoadableLibrary(library)) GTEST_SKIP() << "no library to copy here";
  PolicyKernel::KernelSettings kernel = Connected();
  kernel.asyncImageLoad = true;
  (void)Configure(kernel);
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureWith({}, report), kStatusSuccess);
  // Run from a shell of its own: the service's own children are its
  // helpers, whose loads it never asks for. The shell writes the program's
  // pid.
  const std::string pid_file = root_ + "/tools/pid";
  const std::string script = std::string(python) + " -S -c \"import ctypes, os; open('" + pid_file +
                             "', 'w').write(str(os.getpid())); ctypes.CDLL('" + library +
                             "')\"; exit $?";
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string pid;
  {
    std::ifstream in(pid_file);
    in >> pid;
  }
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(WaitForDocuments("libtk-probe.so", 1), 1u) << "no document of the library";
  std::string document;
  for (const std::string& line : output_->Lines()) {
    if (line.find("libtk-probe.so") != std::string::npos) document = line;
  }
  EXPECT_NE(document.find(R"("path":"C:\\tools\\libtk-probe.so")"), std::string::npos) << document;
  EXPECT_NE(document.find("\"pid\":" + pid), std::string::npos) << document;
  EXPECT_NE(document.find("\"size\":" + std::to_string(std::filesystem::file_size(library))),
            std::string::npos)
      << document;
}

}  // namespace
