// The driver's road of malware protection with the feature started over
// real files: the file-message handlers (which writes are queued, the
// cached score dropped, on-write scanning honoured on both paths, writes
// suppressed and replayed), the verdict on process creations and image
// loads (block only in prevention, the cache short cut, the DLL test, one
// scan for eight concurrent requests, network paths), and the termination
// of a convicted running program.
#include "protections/filescore/kernel_handlers.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/logging/log_capture_test_util.h"
#include "core/time/platform_time.h"
#include "protections/filescore/driver_message_test_util.h"
#include "protections/filescore/file_score_test_util.h"
#include "protections/filescore/platform_file_score_event.h"
#include "protections/filescore/process_scan.h"
#include "protections/filescore/process_verdict.h"
#include "testing/folder_swapper.h"
#include "testing/runtime_host_double.h"
#include "winemu/security/tokens.h"

namespace FileScore {
namespace {

std::vector<uint8_t> FileBody(const WString& path, uint32_t operation, bool marked,
                              uint32_t type = wire::ASYNC_LOCAL_FILE, uint32_t report_flags = 0) {
  return tktest::FileChangeBody(path, {.type = type,
                                       .operation = operation,
                                       .pid = static_cast<uint32_t>(::getpid()),
                                       .executableMark = marked,
                                       .reportFlags = report_flags});
}

// The file change of a body, as the translation reads it.
Kernel::FileChangeReport Change(const std::vector<uint8_t>& body) {
  Kernel::FileChangeReport change;
  EXPECT_TRUE(Kernel::ReadFileChangeReport(body.data(), change));
  return change;
}

std::vector<uint8_t> ProcessBody(const WString& path, bool load = false,
                                 uint32_t kind = wire::kImageSubkindImage, uint32_t pid = 0) {
  return tktest::ProcessImageBody(
      path,
      {.pid = pid != 0 ? pid : static_cast<uint32_t>(::getpid()), .load = load, .kind = kind});
}

int32_t Verdict(const std::vector<uint8_t>& body) {
  KernelComms::SyncMessageArgs args;
  args.message = body.data();
  args.verdict = -77;
  void* out = nullptr;
  EXPECT_EQ(OnProcessMessage(&GetState(), &args, &out), kStatusSuccess);
  return args.verdict;
}

std::string Action(const Quorvel::QuorvelMap& alert) { return Text(alert, "event.action"); }

class KernelRoadTest : public FileScoreFeatureTest {
 protected:
  uint64_t Queued() { return GetState().eventQueue.GetCounts().queued; }
  uint64_t Classified() { return GetState().classified.load(); }
  // Waits until the queue is empty and the thread has scored `scored`.
  void WaitScored(uint64_t scored) {
    EXPECT_TRUE(tktest::WaitFor([&] { return GetState().scored.load() >= scored; }));
  }
  void Cache(const WString& path) {
    Mutex::SrwExclusiveGuard hold(GetState().scoreCacheLock);
    (void)GetState().scoreCache.Put(path, true, true);
  }
  bool Cached(const WString& path) {
    Mutex::SrwExclusiveGuard hold(GetState().scoreCacheLock);
    return GetState().scoreCache.IsKnownClean(path, true, false);
  }
};

TEST_F(KernelRoadTest, AMarkedExecutableWrittenIsScoredOnceAndAlertedAsCreation) {
  Policy setup;
  setup.onWriteScan = true;
  Configure(setup);
  const WString path = WriteImage("dropped.exe", kMarker);
  const uint64_t before = GetState().scored.load();
  const auto body = FileBody(path, wire::kFileCreated, true);
  OnFileEventMessage(body.data(), reinterpret_cast<uint64_t>(&GetState()));
  WaitScored(before + 1);
  ASSERT_TRUE(tktest::WaitFor([&] { return Sent().size() == 1; }));
  EXPECT_EQ(Action(*Sent()[0]), "creation");
  EXPECT_EQ(Text(*Sent()[0], "event.code"), "malicious_file");
  // The platform's file facts: the drive and the image's version strings.
  EXPECT_EQ(Text(*Sent()[0], "file.drive_letter"), "Z");
  EXPECT_EQ(Text(*Sent()[0], "file.pe.original_file_name"), "fixture.dll");
}

// The scoring thread scores a written file from a temporary copy in the
// service's temporary directory: its alert names the copy beside the file's
// own path, and the copy is gone once the record is done.
TEST_F(KernelRoadTest, AWrittenFileIsScoredFromATemporaryCopyItsAlertNames) {
  Policy setup;
  setup.onWriteScan = true;
  Configure(setup);
  fs::create_directories(dir_ + "/tmp");
  const WString tmp = winemu::DrivePathOfLinuxPath(dir_ + "/tmp");
  winemu::SetEnvironmentVariableW(u"TMP", &tmp);
  const WString path = WriteImage("copied-on-write.exe", kMarker);
  const uint64_t before = GetState().scored.load();
  const auto body = FileBody(path, wire::kFileCreated, true);
  OnFileEventMessage(body.data(), reinterpret_cast<uint64_t>(&GetState()));
  WaitScored(before + 1);
  ASSERT_TRUE(tktest::WaitFor([&] { return Sent().size() == 1; }));
  winemu::SetEnvironmentVariableW(u"TMP", nullptr);
  EXPECT_EQ(Text(*Sent()[0], "file.path"), winemu::Utf16ToUtf8(path));
  WString copy_wide;
  ASSERT_EQ(Sent()[0]->GetWideStringByPath("file.Ext.temp_file_path", copy_wide), kStatusSuccess);
  std::string copy;
  ASSERT_TRUE(winemu::DosPathToLinux(copy_wide, &copy)) << winemu::Utf16ToUtf8(copy_wide);
  EXPECT_EQ(fs::path(copy).parent_path(), fs::path(dir_ + "/tmp"));
  EXPECT_EQ(fs::path(copy).filename().string().size(), 36u);
  EXPECT_TRUE(tktest::WaitFor([&] { return !fs::exists(copy); }));
  EXPECT_TRUE(fs::exists(dir_ + "/copied-on-write.exe"));
}

// Where a swapped folder goes back: the scoring thread's line for a file
// it reads again at a later pass puts the user's folder back under its
// name, as the user's exchange loop would a moment later.
struct SwapBack {
  static std::string& From() {
    static std::string from;
    return from;
  }
  static std::string& To() {
    static std::string to;
    return to;
  }
  static std::atomic<int>& Done() {
    static std::atomic<int> done{0};
    return done;
  }
  static void Sink(unsigned, const char*, unsigned, const char* format, va_list) {
    if (format == nullptr || std::strstr(format, "Requeuing") == nullptr) return;
    if (Done().exchange(1) != 0) return;
    (void)::renameat2(AT_FDCWD, From().c_str(), AT_FDCWD, To().c_str(), RENAME_EXCHANGE);
  }
};

// What a user does with a convicted file it just wrote: it swaps the
// file's folder with a link to a folder of root's that holds a clean file
// of the same name (where a RENAME_EXCHANGE loop would leave it when the
// scan comes). The scan never reads root's file through the link: it reads
// the written path again at a later pass, finds the user's folder back,
// and alerts on what the user wrote.
// A written file's verdict is reached at the service's own CPU weight: a
// busy host starves a thread of the lowest weight for seconds, and the
// convicted file stays that long.
TEST_F(KernelRoadTest, AWrittenFileIsConvictedAtTheServicesOwnPriority) {
  struct NiceRecordingHost : tktest::RecordingFileScoreHost {
    void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override {
      errno = 0;
      nice.store(::getpriority(PRIO_PROCESS, 0));
      RecordingFileScoreHost::SendAlert(alert);
    }
    std::atomic<int> nice{-100};
  };
  auto host = std::make_shared<NiceRecordingHost>();
  UseHost(host);
  Policy setup;
  setup.onWriteScan = true;
  Configure(setup);
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  const WString path = WriteImage("convicted.exe", kMarker);
  const auto body = FileBody(path, wire::kFileCreated, true);
  OnFileEventMessage(body.data(), reinterpret_cast<uint64_t>(&GetState()));
  ASSERT_TRUE(tktest::WaitFor([&] { return Sent().size() == 1; }));
  EXPECT_EQ(host->nice.load(), own);
}

TEST_F(KernelRoadTest, AFolderSwappedForALinkNeverMakesTheScanReadAnotherFile) {
  Policy setup;
  setup.onWriteScan = true;
  Configure(setup);
  const uid_t user = tktest::kUnprivilegedUid;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (const char* folder : {"/u", "/u/d", "/rootdir"}) {
    ASSERT_EQ(mkdir((dir_ + folder).c_str(), 0755), 0);
  }
  ASSERT_EQ(chown((dir_ + "/u").c_str(), user, user), 0);
  ASSERT_EQ(chown((dir_ + "/u/d").c_str(), user, user), 0);
  const WString path = WriteImage("u/d/ev.exe", kMarker);
  ASSERT_EQ(chown((dir_ + "/u/d/ev.exe").c_str(), user, user), 0);
  (void)WriteImage("rootdir/ev.exe");
  ASSERT_EQ(chmod((dir_ + "/rootdir/ev.exe").c_str(), 0444), 0);
  SwapBack::From() = dir_ + "/u/d";
  SwapBack::To() = dir_ + "/u/s";
  SwapBack::Done() = 0;
  tktest::ForkedChild swap = tktest::ForkedChild::Fork([&] {
    if (!tktest::BecomeUser(user) || ::symlink("../rootdir", SwapBack::To().c_str()) != 0 ||
        ::renameat2(AT_FDCWD, SwapBack::From().c_str(), AT_FDCWD, SwapBack::To().c_str(),
                    RENAME_EXCHANGE) != 0) {
      ::_exit(1);
    }
  });
  const std::optional<int> swapped = swap.WaitForExit();
  ASSERT_TRUE(swapped && WIFEXITED(*swapped) && WEXITSTATUS(*swapped) == 0);
  Logging::AddSink(kLogDebug, &SwapBack::Sink);
  const auto body = FileBody(path, wire::kFileCreated, true);
  OnFileEventMessage(body.data(), reinterpret_cast<uint64_t>(&GetState()));
  const bool alerted = tktest::WaitFor([&] { return Sent().size() == 1; });
  (void)Logging::RemoveSink(&SwapBack::Sink, 0);
  ASSERT_TRUE(alerted) << "the scan read root's clean file through the link";
  EXPECT_EQ(SwapBack::Done().load(), 1);
  EXPECT_EQ(Action(*Sent()[0]), "creation");
  EXPECT_EQ(Text(*Sent()[0], "file.path"), winemu::Utf16ToUtf8(path));
}

TEST_F(KernelRoadTest, WhichFileMessagesAreQueued) {
  struct Case {
    const char* name;
    bool onWrite;
    uint32_t operation;
    bool marked;
    bool pe;  // the file is the PE fixture (else a text file named .txt)
    uint32_t type;
    bool queued;
    bool cacheDropped;
    uint32_t reportFlags = 0;  // the driver's word at offset 40
  };
  const std::vector<Case> cases = {
      {"a marked creation", true, wire::kFileCreated, true, true, wire::ASYNC_LOCAL_FILE, true,
       true},
      {"an unmarked creation drops the score only", true, wire::kFileCreated, false, true,
       wire::ASYNC_LOCAL_FILE, false, true},
      {"an unmarked overwrite of a PE", true, wire::kFileOverwritten, false, true,
       wire::ASYNC_LOCAL_FILE, true, true},
      {"an unmarked overwrite of a text file", true, wire::kFileOverwritten, false, false,
       wire::ASYNC_LOCAL_FILE, false, true},
      {"a watched open is rejected before the cache", true, wire::kFileWatchedOpen, true, true,
       wire::ASYNC_LOCAL_FILE, false, false},
      {"on-write scanning off drops the score only", false, wire::kFileModified, true, true,
       wire::ASYNC_LOCAL_FILE, false, true},
      {"a synchronous marked change", true, wire::kFileModified, true, true, wire::SYNC_LOCAL_FILE,
       true, true},
      {"a synchronous change honours on-write scanning off", false, wire::kFileModified, true, true,
       wire::SYNC_LOCAL_FILE, false, true},
      {"a synchronous unmarked change", true, wire::kFileModified, false, true,
       wire::SYNC_LOCAL_FILE, false, true},
      // The driver's report flags are no executable mark: a text file its
      // last writer modified is not queued, a PE so reported is.
      {"a reported change of a text file", true, wire::kFileModified, false, false,
       wire::ASYNC_LOCAL_FILE, false, true, 1},
      {"a reported change of a PE", true, wire::kFileModified, false, true, wire::ASYNC_LOCAL_FILE,
       true, true, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Policy setup;
    setup.onWriteScan = c.onWrite;
    Configure(setup);
    const std::string name = "f" + std::to_string(n++) + (c.pe ? ".dll" : ".txt");
    const WString path = c.pe ? WriteImage(name) : [&] {
      std::ofstream(dir_ + "/" + name) << "plain text";
      return winemu::DrivePathOfLinuxPath(dir_ + "/" + name);
    }();
    Cache(path);
    const uint64_t before = Queued();
    const auto body = FileBody(path, c.operation, c.marked, c.type, c.reportFlags);
    if (c.type == wire::ASYNC_LOCAL_FILE) {
      OnFileEventMessage(body.data(), reinterpret_cast<uint64_t>(&GetState()));
    } else {
      KernelComms::SyncMessageArgs args;
      args.message = body.data();
      void* prepared = nullptr;
      EXPECT_EQ(OnFileChangeMessage(&GetState(), &args, &prepared), kStatusSuccess);
      EXPECT_EQ(prepared != nullptr, c.queued);
      if (prepared != nullptr) {
        // The event waits from the pre-callback on: for the driver's
        // answer, then in the queue.
        const auto& prepared_event = *static_cast<std::shared_ptr<FileScoreEvent>*>(prepared);
        ASSERT_NE(prepared_event->measurement, nullptr);
        EXPECT_EQ(prepared_event->measurement->queueWait.state, TimeLib::Stopwatch::kRunning);
        EXPECT_EQ(prepared_event->measurement->processing.state, TimeLib::Stopwatch::kPaused);
      }
      if (prepared != nullptr) OnFileChangeProcessed(&GetState(), &args, prepared);
    }
    EXPECT_EQ(Queued() - before, c.queued ? 1u : 0u);
    EXPECT_EQ(Cached(path), !c.cacheDropped);
  }
}

// A creation's verdict is measured from its trust check on, also when it is
// allowed early (a path known clean); a load that is not scanned is not.
TEST_F(KernelRoadTest, AVerdictRequestIsMeasuredEvenWhenAllowedEarly) {
  Configure(Policy{});
  const WString image = WriteImage("measured.exe");
  Cache(image);
  const struct {
    const char* what;
    std::vector<uint8_t> body;
    bool measured;
  } kCases[] = {
      {"a creation of a clean image", ProcessBody(image), true},
      {"a load that is not scanned", ProcessBody(image, true, wire::kImageSubkindImage + 1), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EventPerformanceMonitor::ExecutableTable().Clear();
    EXPECT_EQ(Verdict(c.body), 1);
    EXPECT_EQ(!EventPerformanceMonitor::ExecutableTable().Records().empty(), c.measured);
  }
}

TEST_F(KernelRoadTest, AFileScoreEventCarriesItsMeasurementAndEndsIt) {
  const WString path = WriteImage("measured.dll");
  // A new measurement, attributed to the writer, until the event ends.
  std::shared_ptr<FileScoreEvent> created;
  ASSERT_EQ(PlatformFileScoreExeEvent::Create(
                path, Change(FileBody(path, wire::kFileCreated, true)), false, created),
            kStatusSuccess);
  ASSERT_NE(created->measurement, nullptr);
  const EventPerformanceMonitor::MeasurementRef own = created->measurement;
  EXPECT_EQ(own->sourceId, 0);
  EXPECT_FALSE(own->IsFinished());
  created.reset();
  EXPECT_TRUE(own->IsFinished());
  // The handler's measurement is the one the event carries.
  const EventPerformanceMonitor::MeasurementRef holder =
      EventPerformanceMonitor::StartMeasurementForPid(0, static_cast<uint32_t>(::getpid()));
  std::shared_ptr<FileScoreEvent> given;
  ASSERT_EQ(PlatformFileScoreExeEvent::Create(
                path, Change(FileBody(path, wire::kFileModified, true)), false, given, holder),
            kStatusSuccess);
  EXPECT_EQ(given->measurement, holder);
  // An unknown operation gives an event without one, and ends the holder's.
  const EventPerformanceMonitor::MeasurementRef unknown =
      EventPerformanceMonitor::StartMeasurement(0, std::string());
  std::shared_ptr<FileScoreEvent> watched;
  ASSERT_EQ(
      PlatformFileScoreExeEvent::Create(path, Change(FileBody(path, wire::kFileWatchedOpen, true)),
                                        false, watched, unknown),
      kStatusSuccess);
  EXPECT_EQ(watched->measurement, nullptr);
  EXPECT_TRUE(unknown->IsFinished());
}

TEST_F(KernelRoadTest, AStreamOfWritesIsSuppressedAndItsLastWriteReplayedOnce) {
  winemu::ScopedManualClock clock;
  Policy setup;
  setup.onWriteScan = true;
  Configure(setup);
  const WString path = WriteImage("growing.exe", kMarker);
  State& state = GetState();
  const uint64_t suppressed_before = state.suppressedWrites.load();
  const uint64_t replayed_before = state.replayedWrites.load();
  for (int i = 0; i < 30; ++i) {
    const auto body = FileBody(path, wire::kFileModified, true);
    OnFileEventMessage(body.data(), reinterpret_cast<uint64_t>(&state));
    clock->Advance(20);
  }
  EXPECT_EQ(state.suppressedWrites.load() - suppressed_before, 20u);
  // Nothing is due until the writes have stopped for 5 s.
  EXPECT_EQ(FlushSuppressedWrites(state, winemu::GetTickCount64() + 4000), kStatusSuccess);
  EXPECT_EQ(state.replayedWrites.load() - replayed_before, 0u);
  // The file waits in the queue at most once: the replay finds it taken.
  ASSERT_TRUE(tktest::WaitFor([&] { return state.eventQueue.Size() == 0; }));
  const uint64_t queued_before = Queued();
  clock->Advance(5001);
  EXPECT_EQ(FlushSuppressedWrites(state, winemu::GetTickCount64()), kStatusSuccess);
  EXPECT_EQ(state.replayedWrites.load() - replayed_before, 1u);
  EXPECT_EQ(Queued(), queued_before + 1) << state.eventQueue.GetCounts().duplicates;
  // Replayed once only: the entry is gone.
  clock->Advance(10000);
  EXPECT_EQ(FlushSuppressedWrites(state, winemu::GetTickCount64()), kStatusSuccess);
  EXPECT_EQ(state.replayedWrites.load() - replayed_before, 1u);
}

TEST_F(KernelRoadTest, CreationsAndLoadsAreBlockedOnlyInPrevention) {
  const WString marked = WriteImage("evil.dll", kMarker);
  const WString clean = WriteImage("clean.dll");
  const std::string exe = dir_ + "/plain.exe";
  {
    std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/dotnet_program.exe",
                     std::ios::binary);
    std::ofstream(exe, std::ios::binary) << in.rdbuf() << kMarker;
  }
  const WString marked_exe = winemu::DrivePathOfLinuxPath(exe);
  const std::string elf = dir_ + "/true";
  {
    std::ifstream in("/bin/true", std::ios::binary);
    std::ofstream(elf, std::ios::binary) << in.rdbuf() << kMarker;
  }
  struct Case {
    const char* name;
    const char* mode;
    std::vector<uint8_t> body;
    int32_t verdict;
    bool alert;
    const char* action;
  };
  const std::vector<Case> cases = {
      {"prevention blocks a convicted creation", "prevent", ProcessBody(marked), 0, true,
       "execution"},
      {"detection allows it and alerts", "detect", ProcessBody(marked), 1, true, "execution"},
      {"a clean image is allowed", "prevent", ProcessBody(clean), 1, false, nullptr},
      {"an ELF program is allowed unscored", "prevent",
       ProcessBody(winemu::DrivePathOfLinuxPath(elf)), 1, false, nullptr},
      {"a convicted DLL load is blocked", "prevent", ProcessBody(marked, true), 0, true, "load"},
      {"a load of an image without the DLL bit is allowed", "prevent",
       ProcessBody(marked_exe, true), 1, false, nullptr},
      {"into the system process it is scanned", "prevent",
       ProcessBody(marked_exe, true, wire::kImageSubkindImage, 4), 0, true, "load"},
      {"a load of another kind is allowed unscanned", "prevent",
       ProcessBody(marked, true, wire::kImageSubkindDriver), 1, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Policy setup;
    setup.mode = c.mode;
    setup.quarantine = false;
    Configure(setup);
    (void)ClearCaches();
    const size_t before = Sent().size();
    EXPECT_EQ(Verdict(c.body), c.verdict);
    const auto sent = Sent();
    ASSERT_EQ(sent.size() - before, c.alert ? 1u : 0u);
    if (c.alert) {
      EXPECT_EQ(Action(*sent.back()), c.action);
      EXPECT_EQ(Text(*sent.back(), "file.drive_letter"), "Z");
    }
  }
}

TEST_F(KernelRoadTest, ACleanImageIsServedFromTheCacheAndConcurrentRequestsShareOneScan) {
  Policy setup;
  setup.mode = "prevent";
  Configure(setup);
  const WString path = WriteImage("shared.dll");
  const uint64_t before = Classified();
  std::vector<std::thread> threads;
  std::atomic<int> allowed{0};
  const auto body = ProcessBody(path);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (Verdict(body) == 1) allowed.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(allowed.load(), 8);
  EXPECT_EQ(Classified() - before, 1u);
  EXPECT_EQ(ScansInFlight(), 0u);
  EXPECT_EQ(Verdict(body), 1);
  EXPECT_EQ(Classified() - before, 1u);

  // A program that is no PE is remembered too, until a write drops it.
  const std::string elf = dir_ + "/true";
  {
    std::ifstream in("/bin/true", std::ios::binary);
    std::ofstream(elf, std::ios::binary) << in.rdbuf();
  }
  const WString program = winemu::DrivePathOfLinuxPath(elf);
  EXPECT_FALSE(Cached(program));
  EXPECT_EQ(Verdict(ProcessBody(program)), 1);
  EXPECT_TRUE(Cached(program));
  const auto write = FileBody(program, wire::kFileOverwritten, false);
  OnFileEventMessage(write.data(), reinterpret_cast<uint64_t>(&GetState()));
  EXPECT_FALSE(Cached(program));
}

// Whether a creation's verdict waits is known before it is asked: only an
// image the cache knows as clean has its answer at hand (the creation is
// decided on the port reader); an unknown one, a convicted one and a known
// one rewritten since are scanned (on a synchronous worker), and the
// verdicts stay what the scan says.
TEST_F(KernelRoadTest, OnlyACreationOfAKnownCleanImageHasItsAnswerAtHand) {
  Policy setup;
  setup.mode = "prevent";
  setup.quarantine = false;
  Configure(setup);
  State* state = &GetState();
  const WString clean = WriteImage("known.exe");
  auto body = ProcessBody(clean);
  const uint64_t before = Classified();
  EXPECT_FALSE(AnswerAtHand(state, body.data()));
  EXPECT_EQ(Verdict(body), 1);
  EXPECT_EQ(Classified() - before, 1u);
  EXPECT_TRUE(AnswerAtHand(state, body.data()));
  EXPECT_EQ(Verdict(body), 1);
  EXPECT_EQ(Classified() - before, 1u);

  // A convicted image is never at hand: each creation is scanned and blocked.
  const WString marked = WriteImage("marked.exe", kMarker);
  const auto convicted = ProcessBody(marked);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(AnswerAtHand(state, convicted.data()));
    EXPECT_EQ(Verdict(convicted), 0);
  }

  // The known image rewritten with the marker after its answer was found at
  // hand: the write drops it, and the creation's verdict scans it again.
  EXPECT_TRUE(AnswerAtHand(state, body.data()));
  (void)WriteImage("known.exe", kMarker, 1700000100);
  const auto write = FileBody(clean, wire::kFileOverwritten, false);
  OnFileEventMessage(write.data(), reinterpret_cast<uint64_t>(state));
  EXPECT_EQ(Verdict(body), 0);
  EXPECT_FALSE(AnswerAtHand(state, body.data()));

  // A body read into the same buffer after another one's answer was at
  // hand is judged by its own image.
  const WString other = WriteImage("other.exe");
  body = ProcessBody(other);
  EXPECT_EQ(Verdict(body), 1);
  ASSERT_TRUE(AnswerAtHand(state, body.data()));
  const auto next = ProcessBody(marked);
  ASSERT_EQ(next.size(), body.size());
  std::copy(next.begin(), next.end(), body.begin());
  EXPECT_EQ(Verdict(body), 0);

  // A share's image while shares are not scanned is allowed unscanned: at hand.
  const auto share = ProcessBody(u"\\Device\\Mup\\server\\share\\tool.exe");
  EXPECT_TRUE(AnswerAtHand(state, share.data()));
  EXPECT_EQ(Verdict(share), 1);
}

// An image on a network share is read under the credentials of the thread
// that asked for it (a share may let only that user read it), and the
// verdict thread acts as itself again afterwards; a requester whose
// credentials cannot be taken is scanned in the service's own context.
TEST_F(KernelRoadTest, AShareImageIsReadUnderTheRequestersCredentialsThenReverted) {
  Policy setup;
  setup.networkShares = true;
  Configure(setup);
  std::mutex lock;
  std::condition_variable changed;
  uint32_t requester_tid = 0;
  bool released = false;
  std::thread requester([&] {
    std::unique_lock<std::mutex> hold(lock);
    requester_tid = winemu::GetCurrentThreadId();
    changed.notify_all();
    changed.wait(hold, [&] { return released; });
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return requester_tid != 0; });
  }
  const uint32_t own = static_cast<uint32_t>(::getpid());
  tktest::LogCapture log(kLogDebug);
  const WString share = u"\\Device\\Mup\\server\\share\\tool.exe";
  EXPECT_EQ(Verdict(tktest::ProcessImageBody(
                share, {.pid = own, .creatingPid = own, .creatingTid = requester_tid})),
            1);
  EXPECT_EQ(log.Count(kLogDebug, "under its requester's credentials"), 1u);
  winemu::HANDLE token = nullptr;
  EXPECT_FALSE(
      winemu::OpenThreadToken(winemu::GetCurrentThread(), winemu::TOKEN_QUERY, true, &token));
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_NO_TOKEN) << "the verdict thread reverted";
  EXPECT_EQ(Verdict(tktest::ProcessImageBody(
                share, {.pid = own, .creatingPid = own, .creatingTid = 0x7FFFFFF0})),
            1);
  EXPECT_EQ(log.Count(kLogDebug, "in the service's context"), 1u);
  {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
  }
  changed.notify_all();
  requester.join();
}

// A program that is no PE image is allowed and remembered clean even when
// the trust list trusts it: its trust is never asked (the trust document
// is built while the creation waits), so its next creation is answered
// from the cache.
TEST_F(KernelRoadTest, ATrustedProgramThatIsNoPeIsRememberedCleanWithoutItsTrustAsked) {
  Policy setup;
  setup.mode = "prevent";
  Configure(setup);
  ASSERT_EQ(Trust::LoadTrustLists(ListDocument(""), ListDocument("trusted-true")), kStatusSuccess);
  struct Untrust {
    ~Untrust() { (void)Trust::LoadTrustLists(ListDocument(""), ListDocument("")); }
  } untrust;
  ASSERT_EQ(mkdir((dir_ + "/elf").c_str(), 0755), 0);
  const std::string elf = dir_ + "/elf/trusted-true";
  {
    std::ifstream in("/bin/true", std::ios::binary);
    std::ofstream(elf, std::ios::binary) << in.rdbuf();
  }
  const WString program = winemu::DrivePathOfLinuxPath(elf);
  const uint64_t classified = Classified();
  EXPECT_EQ(Verdict(ProcessBody(program)), 1);
  EXPECT_TRUE(Cached(program));
  EXPECT_EQ(Verdict(ProcessBody(program)), 1);
  EXPECT_EQ(Classified(), classified);
  // A trusted PE image is still allowed by its trust, unscored and not
  // remembered.
  const WString image = WriteImage("trusted-true");
  EXPECT_EQ(Verdict(ProcessBody(image)), 1);
  EXPECT_EQ(Classified(), classified);
  EXPECT_FALSE(Cached(image));
}

TEST_F(KernelRoadTest, AFileThatCannotBeOpenedIsTriedInFiveLaterPassesThenDropped) {
  Policy setup;
  Configure(setup);
  State& state = GetState();
  const uint64_t dropped = state.openFailuresDropped.load();
  auto event = std::make_shared<FileScoreExeEvent>(
      winemu::DrivePathOfLinuxPath(dir_ + "/never-written.exe"), "creation");
  event->pid = static_cast<uint64_t>(::getpid());
  const uint64_t queued = Queued();
  ASSERT_EQ(Enqueue(event), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return state.openFailuresDropped.load() == dropped + 1; }));
  EXPECT_EQ(event->openFailures, 5u);
  // Queued once, and again by each of the five retries.
  EXPECT_EQ(Queued() - queued, 6u);
}

// The worker runs only while files wait. Each file is queued right after
// the one before was scored: on odd turns once that worker is gone (a new
// one starts), on even turns while it may still be ending (it, or the next,
// takes the file). Every file is scored, and no worker stays after.
TEST_F(KernelRoadTest, EveryFileQueuedAsTheWorkerEndsIsScoredAndNoWorkerStays) {
  Policy setup;
  Configure(setup);
  State& state = GetState();
  const auto idle = [&] {
    std::lock_guard<std::mutex> hold(state.workerLock);
    return !state.workerRunning;
  };
  const auto started = [&] {
    std::lock_guard<std::mutex> hold(state.workerLock);
    return state.workersStarted;
  };
  ASSERT_TRUE(tktest::WaitFor(idle));
  const uint64_t workers = started();
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) {
    if (i % 2 == 1) {
      ASSERT_TRUE(tktest::WaitFor(idle)) << i;
    }
    const uint64_t scored = state.scored.load();
    auto event = std::make_shared<FileScoreExeEvent>(
        WriteImage("turn" + std::to_string(i) + ".exe", kMarker), "creation");
    event->pid = static_cast<uint64_t>(::getpid());
    ASSERT_EQ(Enqueue(event), kStatusSuccess) << i;
    ASSERT_TRUE(tktest::WaitFor([&] { return state.scored.load() == scored + 1; })) << i;
  }
  EXPECT_TRUE(tktest::WaitFor(idle));
  EXPECT_EQ(state.eventQueue.Size(), 0u);
  EXPECT_GE(started() - workers, static_cast<uint64_t>(kFiles / 2));
}

TEST_F(KernelRoadTest, AnExceptedFileIsRememberedCleanWithoutAScore) {
  Policy setup;
  Configure(setup);
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(ListDocument("excepted.dll"), ListDocument("")),
            kStatusSuccess);
  const WString path = WriteImage("excepted.dll", kMarker);
  const uint64_t classified = Classified();
  const uint64_t scored = GetState().scored.load();
  auto event = std::make_shared<FileScoreExeEvent>(path, "creation");
  event->pid = static_cast<uint64_t>(::getpid());
  ASSERT_EQ(Enqueue(event), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return Cached(path); }));
  EXPECT_EQ(Classified(), classified);
  EXPECT_EQ(GetState().scored.load(), scored);
  EXPECT_TRUE(Sent().empty());
}

// The running-process scan waits out the 90 s after a resume while the
// kernel configuration holds work back, then starts.
TEST_F(KernelRoadTest, TheRunningProcessScanWaitsOutTheResumeQuietPeriod) {
  winemu::ScopedManualClock clock;
  tktest::ScopedRuntimeHost runtime_host;
  runtime_host->resume_grace = true;
  (void)PlatformTime::OnPowerNotification(nullptr, PlatformTime::kPowerResumeAutomatic, nullptr);
  State& state = GetState();
  {
    Mutex::LockGuard hold(state.processScanLock);
    state.scanRunningProcesses = false;
    state.processScanRequested = true;
  }
  ProcessScan::StartScanIfRequested(&state);
  {
    Mutex::LockGuard hold(state.processScanLock);
    EXPECT_TRUE(state.processScanRequested);
  }
  clock->Advance(90001);
  // Out of the quiet period: a disabled scan only drops the request.
  ProcessScan::StartScanIfRequested(&state);
  {
    Mutex::LockGuard hold(state.processScanLock);
    EXPECT_FALSE(state.processScanRequested);
  }
  PlatformTime::ResetResumeStateForTesting();
}

// A file written right after a resume (or boot), while the running-process
// scan still waits out its quiet period, is scored and alerted at once: the
// written file's thread holds nothing back.
TEST_F(KernelRoadTest, AFileWrittenWithinTheResumeQuietPeriodIsAlertedAtOnce) {
  Policy setup;
  setup.onWriteScan = true;
  Configure(setup);
  winemu::ScopedManualClock clock;
  tktest::ScopedRuntimeHost runtime_host;
  runtime_host->resume_grace = true;
  (void)PlatformTime::OnPowerNotification(nullptr, PlatformTime::kPowerResumeAutomatic, nullptr);
  ASSERT_TRUE(PlatformTime::IsResumingFromSleep());
  const WString path = WriteImage("early.exe", kMarker);
  const auto body = FileBody(path, wire::kFileCreated, true);
  OnFileEventMessage(body.data(), reinterpret_cast<uint64_t>(&GetState()));
  const bool alerted = tktest::WaitFor([&] { return Sent().size() == 1; });
  // The quiet period has not passed on the test's clock.
  EXPECT_TRUE(PlatformTime::IsResumingFromSleep());
  PlatformTime::ResetResumeStateForTesting();
  ASSERT_TRUE(alerted);
  EXPECT_EQ(Action(*Sent()[0]), "creation");
  EXPECT_EQ(Text(*Sent()[0], "event.code"), "malicious_file");
}

TEST(NormalizeImagePathTest, NetworkPathsBecomeUncOrAreAllowed) {
  struct Case {
    const char16_t* native;
    bool shares;
    bool allowed;
    bool network;
    const char16_t* path;
  };
  const std::vector<Case> cases = {
      {u"\\Device\\Mup\\server\\share\\a.exe", false, false, false, nullptr},
      {u"\\device\\mup\\server\\share\\a.exe", true, true, true, u"\\\\server\\share\\a.exe"},
      {u"\\DEVICE\\MUP\\;LanmanRedirector\\;Z:000000000001a2b3\\server\\share\\a.exe", true, true,
       true, u"\\\\server\\share\\a.exe"},
      {u"\\device\\mup\\", true, true, false, nullptr},
  };
  for (const Case& c : cases) {
    bool allowed = false;
    bool network = false;
    const WString out = NormalizeImagePath(c.native, c.shares, allowed, network);
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(network, c.network);
    if (c.path != nullptr) {
      EXPECT_EQ(out, WString(c.path));
    }
  }
}

// A copy of a real program with the marker appended, started before the
// scan, runs under one file identity; a conviction ends it (its parent sees
// the kill), and protected processes are never ended.
TEST_F(KernelRoadTest, TheRunningProcessScanEndsAConvictedProgram) {
  const std::string program = dir_ + "/sleeper";
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream(program, std::ios::binary) << in.rdbuf() << kMarker;
  }
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execl(program.c_str(), "sleeper", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(child);
  }
  // Each child runs the copy once its exec is done.
  uint64_t serial = 0;
  uint64_t index = 0;
  for (pid_t child : children) {
    ASSERT_TRUE(tktest::WaitFor([&] {
      std::error_code error;
      return fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == program;
    }));
  }
  ASSERT_EQ(ProcessScan::OpenProcessImage(children[0], serial, index), kStatusSuccess);
  std::vector<ProcessScan::RunningImage> images;
  ASSERT_EQ(ProcessScan::GatherRunningImages(images), kStatusSuccess);
  const ProcessScan::RunningImage* mine = nullptr;
  for (const auto& image : images) {
    if (image.volumeSerial == serial && image.fileIndex == index) mine = &image;
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->occupants.size(), 3u);
  ProcessScan::RunningImage fallback = *mine;
  fallback.occupants.insert(fallback.occupants.begin(), {999999999, 1});
  EXPECT_EQ(ProcessScan::OpenEnumeratedImage(fallback), kStatusSuccess);
  EXPECT_NE(fallback.pid, 999999999u);

  // The path now names a clean copy: what is scored is the file the
  // processes run, through their image, not what the path holds.
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream(program + ".clean", std::ios::binary) << in.rdbuf();
  }
  ASSERT_EQ(std::rename((program + ".clean").c_str(), program.c_str()), 0);

  Policy setup;
  setup.mode = "prevent";
  setup.quarantine = false;
  Configure(setup);
  ProcessScan::RunningImage opened = *mine;
  Vantrell::File image;
  ASSERT_EQ(ProcessScan::OpenEnumeratedImage(opened, &image), kStatusSuccess);
  ASSERT_TRUE(image.IsOpen());
  EXPECT_EQ(ScanRunningImage(opened.imagePath, opened.pid, opened.startTime, serial, index, &image),
            kStatusSuccess);
  image.Close();
  for (pid_t child : children) {
    int status = 0;
    const bool ended = tktest::WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      (void)kill(child, SIGKILL);
      (void)waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "pid " << child << " was not ended";
    EXPECT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Text(*Sent()[0], "event.code"), "malicious_file");
  EXPECT_TRUE(ProcessScan::IsProtectedProcess(1));
  EXPECT_TRUE(ProcessScan::IsProtectedProcess(static_cast<uint64_t>(::getpid())));
}

// A conviction of the image pid 1 runs (a rule matching /sbin/init) ends
// nothing of the system: the termination (here a recorder that ends
// nothing) is never asked for pid 1, this program or the driver host.
TEST(ProcessScanTest, ProtectedProcessesAreNeverEnded) {
  uint64_t serial = 0;
  uint64_t index = 0;
  if (ProcessScan::OpenProcessImage(1, serial, index) != kStatusSuccess) {
    GTEST_SKIP() << "the image of pid 1 cannot be read here";
  }
  std::mutex lock;
  std::vector<uint32_t> asked;
  ProcessScan::SetTerminatorForTesting([&](uint32_t pid, uint64_t, uint32_t, const WString&) {
    std::lock_guard<std::mutex> hold(lock);
    asked.push_back(pid);
    return kStatusRequestedProcessWasNotFound;
  });
  const uint64_t skipped = ProcessScan::ProtectedSkips();
  EXPECT_EQ(ProcessScan::TerminateProcessesRunningImage(u"Z:\\sbin\\init", serial, index),
            kStatusSuccess);
  ProcessScan::SetTerminatorForTesting(nullptr);
  EXPECT_GE(ProcessScan::ProtectedSkips(), skipped + 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 1u), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), static_cast<uint32_t>(::getpid())), 0);
  EXPECT_TRUE(ProcessScan::IsProtectedProcess(1));
  EXPECT_TRUE(ProcessScan::IsProtectedProcess(static_cast<uint64_t>(::getpid())));
  EXPECT_EQ(ProcessScan::TerminateProcessesRunningImage(u"Z:\\x", 0, 0), kStatusInvalidParameter);
}

}  // namespace
}  // namespace FileScore
