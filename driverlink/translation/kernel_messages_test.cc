// The kernel-message translation and the process event builders in one
// process, without a driver: which messages become queue entries, the
// modified-path set that drops repeats and starts afresh when full, never
// silencing a process (its other reports and other processes' pass), the
// kernel-message thread surviving a malformed entry, the full queue, and
// the fields of the process records built from creation and exit bodies,
// a creation built and entered into the process cache once, and the
// service's own pid, read once.
#include "driverlink/translation/kernel_messages.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/log_capture_test_util.h"
#include "driverlink/translation/events_intake_test_util.h"
#include "driverlink/translation/process_events.h"
#include "platform/generic_utils.h"
#include "platform/process/process_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/processes/launch/process_environment_block.h"
#include "winemu/processes/modules/process_mitigations.h"

namespace {

std::vector<uint8_t> Body(uint32_t type) {
  std::vector<uint8_t> body(wire::kBodySize, 0);
  wire::Store(body.data(), wire::BodyHead{type, 0, 133000000000000000ull});
  return body;
}

template <typename Layout>
Layout& As(std::vector<uint8_t>& body) {
  return *wire::BodyAs<Layout>(body.data(), body.size());
}

std::vector<uint8_t> ModifiedFile(uint32_t pid, const std::u16string& path,
                                  uint32_t operation = wire::kFileModified) {
  std::vector<uint8_t> body = Body(wire::ASYNC_LOCAL_FILE);
  auto& file = As<wire::FileBody>(body);
  file.process_id = pid;
  file.operation = operation;
  std::memcpy(file.file_name, path.data(), path.size() * 2);
  return body;
}

wire::ProcessBody Creation(uint32_t pid) {
  wire::ProcessBody body{};
  body.head.type = wire::SYNC_PROCESS;
  body.process_id = pid;
  body.parent_process_id = 4;
  body.creating_process_id = 4;
  body.is_creation = 1;
  body.create_time = 133000000000000000ull;
  const std::u16string path = u"C:\\Tools\\tool.exe";
  std::memcpy(body.image_path, path.data(), path.size() * 2);
  const std::u16string command = u"tool.exe /q";
  std::memcpy(body.command_line, command.data(), command.size() * 2);
  body.syscall_flags = wire::kDefaultSyscallFlags;
  return body;
}

std::shared_ptr<ProcessEvent> Build(const wire::ProcessBody& body) {
  std::shared_ptr<ProcessEvent> event;
  EXPECT_EQ(Kernel::BuildProcessEvent(7, &body, event, false), kStatusSuccess);
  return event;
}

TEST(KernelMessages, OnlyTranslatedTypesBecomeEntries) {
  Kernel::KernelMessageContext context;
  struct Case {
    uint32_t type;
    bool queued;
  } cases[] = {{wire::ASYNC_PROCESS, true},    {wire::ASYNC_REGISTRY, true},
               {wire::ASYNC_IMAGE_LOAD, true}, {wire::ASYNC_NETWORK, true},
               {wire::ASYNC_PIPE, true},       {wire::ASYNC_VOLUME_CHANGE, true},
               {wire::ASYNC_THREAD, false},    {wire::ASYNC_PROCESS_HANDLE, false},
               {wire::SYNC_THREAD, false},     {wire::ASYNC_DEVICE_CONTROL_BLOCKED, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(Kernel::QueueKernelMessage(Body(c.type).data(), &context, nullptr), c.queued)
        << std::hex << c.type;
  }
  // The image variant: subkind 2 is dropped without a word, a driver load
  // becomes an image-load entry.
  std::vector<uint8_t> image = Body(wire::SYNC_PROCESS);
  As<wire::ProcessBody>(image).image_variant = 1;
  As<wire::ProcessBody>(image).image_subkind = wire::kImageSubkindImage;
  EXPECT_FALSE(Kernel::QueueKernelMessage(image.data(), &context, nullptr));
  As<wire::ProcessBody>(image).image_subkind = wire::kImageSubkindDriver;
  std::shared_ptr<void> proceed;
  EXPECT_TRUE(Kernel::QueueKernelMessage(image.data(), &context, &proceed));
  EXPECT_NE(proceed, nullptr) << "a driver load carries a proceed wait";
  EXPECT_STREQ(Kernel::MessageTypeName(wire::SYNC_PROCESS, image.data()), "SYNC_DRIVER");
  EXPECT_STREQ(Kernel::MessageTypeName(0x8000000d, nullptr), "UNKNOWN");
}

TEST(KernelMessages, KindsWithoutAMessageOfTheirOwnCannotBeSubscribed) {
  // The device kinds come from the device notifications, not from the port.
  Kernel::KernelMessageContext context;
  for (Kernel::KernelQueueEntryKind kind :
       {Kernel::kEntryNone, Kernel::kEntryDeviceArrival, Kernel::kEntryDeviceRemoval}) {
    EXPECT_EQ(Kernel::SubscribeEntries(kind, &context), kStatusInvalidParameter) << kind;
  }
  EXPECT_EQ(Kernel::SubscribeEntries(Kernel::kEntryFile, nullptr), kStatusInvalidParameter);
}

std::u16string NumberedPath(int i) {
  const std::string digits = std::to_string(i);
  return u"C:\\w\\f" + std::u16string(digits.begin(), digits.end());
}

TEST(KernelMessages, RepeatsAreDroppedAndAFullSetStartsAfreshWithoutSilencingTheProcess) {
  Kernel::KernelMessageContext context;
  constexpr int kLimit = 20;  // the queue is not consumed here
  context.modifiedPaths.SetLimit(kLimit);
  const auto queue = [&](uint32_t pid, const std::u16string& path, uint32_t operation) {
    return Kernel::QueueKernelMessage(ModifiedFile(pid, path, operation).data(), &context, nullptr);
  };
  for (int i = 0; i < kLimit; ++i) ASSERT_TRUE(queue(10, NumberedPath(i), wire::kFileModified));
  EXPECT_FALSE(queue(10, NumberedPath(0), wire::kFileModified)) << "a repeat";
  EXPECT_EQ(context.modifiedPaths.Repeats(), 1u);
  EXPECT_EQ(context.modifiedPaths.Refills(), 0u) << "a repeat does not fill the set";
  // Past the limit the process keeps being reported: its set starts afresh.
  for (int i = kLimit; i < 3 * kLimit; ++i) {
    EXPECT_TRUE(queue(10, NumberedPath(i), wire::kFileModified)) << "path " << i;
  }
  EXPECT_EQ(context.modifiedPaths.Refills(), 2u);
  EXPECT_TRUE(queue(10, NumberedPath(0), wire::kFileModified))
      << "a path of an emptied set is reported again";
  EXPECT_FALSE(queue(10, NumberedPath(0), wire::kFileModified)) << "and then is a repeat again";
  EXPECT_EQ(context.modifiedPaths.Repeats(), 2u);
  struct Case {
    uint32_t operation;
    const char* name;
  } passing[] = {{wire::kFileCreated, "creation"},
                 {wire::kFileDeleted, "deletion"},
                 {wire::kFileRenamed, "rename"},
                 {wire::kFileOverwritten, "overwrite"},
                 {wire::kFileWatchedOpen, "watched open"}};
  for (const Case& c : passing) EXPECT_TRUE(queue(10, NumberedPath(0), c.operation)) << c.name;
  EXPECT_TRUE(queue(11, NumberedPath(0), wire::kFileModified)) << "another process has its own set";
  EXPECT_EQ(context.modifiedPaths.Repeats(), 2u);

  // The process ends and its pid comes back as another process.
  std::vector<uint8_t> end = Body(wire::ASYNC_PROCESS);
  As<wire::ProcessBody>(end).process_id = 10;
  ASSERT_TRUE(Kernel::QueueKernelMessage(end.data(), &context, nullptr));
  EXPECT_EQ(context.modifiedPaths.TrackedProcesses(), 1u) << "an ended process keeps no paths";
  std::vector<uint8_t> start = Body(wire::SYNC_PROCESS);
  As<wire::ProcessBody>(start).process_id = 11;
  ASSERT_TRUE(Kernel::QueueKernelMessage(start.data(), &context, nullptr));
  EXPECT_EQ(context.modifiedPaths.TrackedProcesses(), 0u);
  EXPECT_TRUE(queue(10, NumberedPath(0), wire::kFileModified)) << "the new process reports";
  EXPECT_TRUE(queue(11, NumberedPath(0), wire::kFileModified))
      << "the pid's new process reports the path again";
}

TEST(KernelMessages, AProcessPastAThousandPathsIsNeverSilenced) {
  Kernel::ModifiedPathSet paths;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(paths.Enter(7, NumberedPath(i)), kStatusSuccess) << i;
  EXPECT_EQ(paths.Enter(7, NumberedPath(999)), kStatusAlreadyReported);
  EXPECT_EQ(paths.Refills(), 0u);
  // Four thousand more distinct paths: every one is reported, a set refilled per thousand.
  for (int i = 1000; i < 5000; ++i) ASSERT_EQ(paths.Enter(7, NumberedPath(i)), kStatusSuccess) << i;
  EXPECT_EQ(paths.Refills(), 4u);
  EXPECT_EQ(paths.Enter(7, NumberedPath(4999)), kStatusAlreadyReported) << "the current set";
  EXPECT_EQ(paths.Enter(7, NumberedPath(0)), kStatusSuccess) << "a path of an emptied set";
  EXPECT_EQ(paths.Enter(8, NumberedPath(999)), kStatusSuccess);
  EXPECT_EQ(paths.Repeats(), 2u);
  EXPECT_EQ(paths.TrackedProcesses(), 2u);
}

// A file name that fills its field without a terminator ends with the
// field: the bytes of the fields after it are no part of the path, so two
// reports that differ only there name the same path.
TEST(KernelMessages, AModifiedPathEndsWithItsField) {
  Kernel::KernelMessageContext context;
  const std::u16string full(wire::kPathFieldChars, u'a');
  std::vector<uint8_t> first = ModifiedFile(12, full);
  std::vector<uint8_t> second = ModifiedFile(12, full);
  const size_t after = offsetof(wire::FileBody, file_name) + wire::kPathFieldBytes;
  first[after] = 'x';
  second[after] = 'y';
  EXPECT_TRUE(Kernel::QueueKernelMessage(first.data(), &context, nullptr));
  EXPECT_FALSE(Kernel::QueueKernelMessage(second.data(), &context, nullptr))
      << "the same path, reported again";
}

// A payload's blocks are recycled and never zeroed before the copy: a
// payload holds its message's bytes and nothing of the block's earlier
// payload, and a payload sized with a value holds that value throughout.
TEST(KernelMessages, APayloadHoldsOnlyItsOwnBytesInARecycledBlock) {
  const size_t size = Kernel::PayloadSize(Kernel::kEntryProcess);
  const std::vector<uint8_t> earlier(size, 0xAB);
  std::vector<uint8_t> message(size, 0);
  for (size_t i = 0; i < size; i += 97) message[i] = static_cast<uint8_t>(i / 97 + 1);
  for (int round = 0; round < 8; ++round) {
    { Kernel::EntryPayload old = Kernel::PayloadFrom(earlier.data(), size); }
    const Kernel::EntryPayload payload = Kernel::PayloadFrom(message.data(), size);
    ASSERT_EQ(payload.size(), size);
    EXPECT_EQ(std::memcmp(payload.data(), message.data(), size), 0) << "round " << round;
    { Kernel::EntryPayload old = Kernel::PayloadFrom(earlier.data(), size); }
    Kernel::EntryPayload zeroed;
    zeroed.resize(size, 0);
    EXPECT_EQ(std::count(zeroed.begin(), zeroed.end(), 0), static_cast<std::ptrdiff_t>(size));
    Kernel::EntryPayload filled;
    filled.assign(size, 7);
    EXPECT_EQ(std::count(filled.begin(), filled.end(), 7), static_cast<std::ptrdiff_t>(size));
  }
  EXPECT_TRUE(Kernel::PayloadFrom(message.data(), 0).empty());
}

TEST(KernelMessages, TheThreadSkipsAMalformedEntryAndGoesOn) {
  Kernel::KernelMessageContext context;
  tktest::RecordingIntake intake;
  Kernel::StartKernelMessageThread(&context);
  auto bad = std::make_shared<Kernel::KernelQueueEntry>();
  bad->kind = Kernel::kEntryProcess;
  bad->payload.assign(100, 0);
  ASSERT_TRUE(context.queue.TryPush(bad));
  wire::ProcessBody body = Creation(321);
  ASSERT_TRUE(Kernel::QueueKernelMessage(reinterpret_cast<uint8_t*>(&body), &context, nullptr));
  ASSERT_TRUE(intake.WaitForDelivered(1));
  const std::vector<tktest::RecordingIntake::Delivery> delivered = intake.Deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].event->GetPid(), 321u);
  EXPECT_EQ(context.skipped.load(), 1u);
  Kernel::StopKernelMessageThread(&context);
}

// Whether the kernel-message thread waits in a burst's gather now (a wait
// of the pace from the manual clock's present).
bool Gathers() {
  const uint64_t deadline = winemu::GetTickCount64() + Kernel::kKernelMessagePaceMs;
  for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
    if (waiter.deadline_ms == deadline) return true;
  }
  return false;
}

// Waits (on real time, at most 30 s) until `done` holds; its last answer.
template <typename Done>
bool WaitUntil(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return done();
    std::this_thread::yield();
  }
  return true;
}

// The paced hand-off: an idle thread takes a single message at once; once
// two wakes come close together (a burst), the messages that follow are
// gathered unwoken and handed on together, in their order, at the pace's
// end; a gather that finds nothing ends the burst, and the next message
// is taken at once again. A driver load, which the driver awaits, ends a
// gather at once. The clock is manual: nothing but a push or a notice ends
// a wait before the test moves it.
TEST(KernelMessages, ABurstIsHandedOnInOrderWithFewerWakesThanMessages) {
  winemu::ScopedManualClock clock;
  Kernel::KernelMessageContext context;
  context.paceMs = Kernel::kKernelMessagePaceMs;
  tktest::RecordingIntake intake;
  Kernel::StartKernelMessageThread(&context);
  const auto queue = [&context](uint32_t pid) {
    wire::ProcessBody body = Creation(pid);
    return Kernel::QueueKernelMessage(reinterpret_cast<uint8_t*>(&body), &context, nullptr);
  };

  const auto sleeps = [&context] { return context.queue.SleepingWaiters() == 1; };
  ASSERT_TRUE(WaitUntil(sleeps));
  ASSERT_TRUE(queue(600));
  ASSERT_TRUE(intake.WaitForDelivered(1)) << "an idle thread takes a message at once";
  ASSERT_TRUE(WaitUntil(sleeps));
  ASSERT_TRUE(queue(601));
  ASSERT_TRUE(intake.WaitForDelivered(2)) << "the second wake, too";
  ASSERT_TRUE(WaitUntil(Gathers)) << "two close wakes make a burst";
  std::vector<uint32_t> expected = {600, 601};
  for (uint32_t pid = 602; pid < 612; ++pid) {
    ASSERT_TRUE(queue(pid));
    expected.push_back(pid);
  }
  EXPECT_EQ(intake.Delivered(), 2u) << "the pushes of a burst wake nobody";
  EXPECT_EQ(context.wakes.load(), 2u);
  clock->Advance(Kernel::kKernelMessagePaceMs);
  ASSERT_TRUE(intake.WaitForDelivered(expected.size()));
  std::vector<uint32_t> pids;
  for (const tktest::RecordingIntake::Delivery& delivery : intake.Deliveries()) {
    pids.push_back(delivery.event->GetPid());
  }
  EXPECT_EQ(pids, expected);
  EXPECT_EQ(context.wakes.load(), 3u) << "12 messages, 3 wakes";
  EXPECT_EQ(context.taken.load(), expected.size());

  // The next gather finds nothing: the burst is over.
  ASSERT_TRUE(WaitUntil(Gathers));
  clock->Advance(Kernel::kKernelMessagePaceMs);
  ASSERT_TRUE(WaitUntil([&] { return context.wakes.load() == 4; }));
  clock->Advance(1000);  // a quiet host
  ASSERT_TRUE(WaitUntil(sleeps));
  ASSERT_TRUE(queue(700));
  ASSERT_TRUE(intake.WaitForDelivered(expected.size() + 1)) << "idle again: taken at once";

  // A driver load ends a gather without the clock.
  ASSERT_TRUE(WaitUntil(sleeps));
  ASSERT_TRUE(queue(701));
  ASSERT_TRUE(intake.WaitForDelivered(expected.size() + 2));
  ASSERT_TRUE(WaitUntil(Gathers));
  wire::ProcessBody load = Creation(702);
  load.image_variant = 1;
  load.image_subkind = wire::kImageSubkindDriver;
  std::shared_ptr<void> proceed;
  const uint64_t taken = context.taken.load();
  ASSERT_TRUE(Kernel::QueueKernelMessage(reinterpret_cast<uint8_t*>(&load), &context, &proceed));
  ASSERT_NE(proceed, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return context.taken.load() == taken + 1; }));
  Kernel::StopKernelMessageThread(&context);
}

// A creation is built once: the record the pre-callback builds for the
// verdict and hands to the process cache is the record the kernel-message
// thread completes with the image facts and delivers, marked as entered;
// a creation the cache refused goes to the ordinary intake (which enters
// it), and an asynchronous creation is built once on the thread.
TEST(KernelMessages, ACreationIsBuiltOnceAndEnteredOnce) {
  struct Case {
    const char* name;
    uint32_t type;
    NimboStatus cacheAnswer;
    int expectedCacheCalls;
    bool expectedEntered;
  } cases[] = {
      {"entered", wire::SYNC_PROCESS, kStatusSuccess, 1, true},
      {"entered already", wire::SYNC_PROCESS, kStatusAlreadyExists, 1, true},
      {"refused by the cache", wire::SYNC_PROCESS, kStatusInvalidParameter, 1, false},
      {"asynchronous", wire::ASYNC_PROCESS, kStatusSuccess, 0, false},
  };
  tktest::RecordingIntake intake;
  intake.MeasureEntries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    intake.Clear();
    intake.AnswerCacheWith(c.cacheAnswer);
    Kernel::KernelMessageContext context;
    Kernel::StartKernelMessageThread(&context);
    wire::ProcessBody body = Creation(500);
    body.head.type = c.type;
    auto* bytes = reinterpret_cast<uint8_t*>(&body);
    if (c.type == wire::SYNC_PROCESS) {
      KernelComms::SyncMessageArgs args;
      args.message = bytes;
      EXPECT_EQ(Kernel::OnSyncMessage(&context, &args, nullptr), kStatusSuccess);
      EXPECT_EQ(args.verdict, 1);
    } else {
      Kernel::OnAsyncMessage(bytes, reinterpret_cast<uint64_t>(&context));
    }
    ASSERT_TRUE(intake.WaitForDelivered(1));
    Kernel::StopKernelMessageThread(&context);
    const std::vector<tktest::RecordingIntake::Delivery> delivered = intake.Deliveries();
    const std::vector<std::shared_ptr<ProcessEvent>> cached = intake.Cached();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(static_cast<int>(cached.size()), c.expectedCacheCalls);
    EXPECT_EQ(delivered[0].entered, c.expectedEntered);
    if (!cached.empty()) {
      EXPECT_EQ(delivered[0].event, cached[0]) << "the record built for the verdict is queued";
    }
    auto* process = static_cast<ProcessEvent*>(delivered[0].event.get());
    EXPECT_EQ(process->GetPid(), 500u);
    EXPECT_EQ(intake.ImageFacts(), 1u) << "the image facts are added once, on the thread";
    EXPECT_EQ(process->GetSha256(), "digest of C:\\Tools\\tool.exe");
    // The entry's measurement of the process source went on with the record.
    const auto measurements = intake.Measurements();
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].second, 4);
    EXPECT_EQ(process->GetPerformanceEntry().get(), measurements[0].first);
  }
}

TEST(KernelMessages, EachKindMeasuresUnderItsSource) {
  const std::pair<uint32_t, int32_t> cases[] = {
      {Kernel::kEntryProcess, 4},        {Kernel::kEntryFile, 7},
      {Kernel::kEntryRegistry, 2},       {Kernel::kEntryImageLoad, 6},
      {Kernel::kEntryNetwork, 3},        {Kernel::kEntryVolume, 13},
      {Kernel::kEntryDeviceArrival, 13}, {Kernel::kEntryDeviceRemoval, 13},
      {Kernel::kEntryPipe, 25},          {Kernel::kEntryNone, -1},
  };
  for (const auto& [kind, id] : cases) EXPECT_EQ(Kernel::MeasurementIdOf(kind), id) << kind;
}

// A stop that finds entries queued behind the one in hand builds and hands
// on every one of them before the thread ends.
TEST(KernelMessages, AStopHandsOnEveryQueuedEntry) {
  Kernel::KernelMessageContext context;
  tktest::RecordingIntake intake;
  // The first event holds the thread until the test lets it go.
  intake.Hold();
  Kernel::StartKernelMessageThread(&context);
  std::vector<uint32_t> expected;
  for (uint32_t pid = 500; pid < 540; ++pid) {
    wire::ProcessBody body = Creation(pid);
    ASSERT_TRUE(Kernel::QueueKernelMessage(reinterpret_cast<uint8_t*>(&body), &context, nullptr));
    expected.push_back(pid);
    if (pid == 500) {
      ASSERT_TRUE(intake.WaitForDelivered(1));
    }
  }
  std::thread stop([&] { Kernel::StopKernelMessageThread(&context); });
  // The stop has begun (the queue refuses) while the thread is held.
  wire::ProcessBody late = Creation(999);
  while (Kernel::QueueKernelMessage(reinterpret_cast<uint8_t*>(&late), &context, nullptr)) {
    expected.push_back(999);
    std::this_thread::yield();
  }
  intake.Release();
  stop.join();
  std::vector<uint32_t> pids;
  for (const tktest::RecordingIntake::Delivery& delivery : intake.Deliveries()) {
    pids.push_back(delivery.event->GetPid());
  }
  EXPECT_EQ(pids, expected);
}

// A full queue drops and counts; the notices of files, keys and the rest
// leave its last 4 places to the starts and ends of processes, so that a
// flood of them never costs the record a process's events are followed by.
TEST(KernelMessages, AFullQueueDropsAndCountsAndKeepsItsLastPlacesForProcesses) {
  Kernel::KernelMessageContext context;
  const std::vector<uint8_t> registry = Body(wire::ASYNC_REGISTRY);
  const std::vector<uint8_t> file = Body(wire::ASYNC_LOCAL_FILE);
  for (uint64_t i = 0; i < Kernel::KernelMessageQueue::kOrdinaryCapacity; ++i) {
    ASSERT_TRUE(Kernel::QueueKernelMessage(registry.data(), &context, nullptr));
  }
  EXPECT_FALSE(Kernel::QueueKernelMessage(registry.data(), &context, nullptr));
  EXPECT_FALSE(Kernel::QueueKernelMessage(file.data(), &context, nullptr));
  EXPECT_EQ(context.dropped.load(), 2u);
  wire::ProcessBody start = Creation(600);
  start.head.type = wire::ASYNC_PROCESS;
  for (uint64_t i = Kernel::KernelMessageQueue::kOrdinaryCapacity;
       i < Kernel::KernelMessageQueue::kCapacity; ++i) {
    ASSERT_TRUE(Kernel::QueueKernelMessage(reinterpret_cast<uint8_t*>(&start), &context, nullptr));
  }
  EXPECT_FALSE(Kernel::QueueKernelMessage(reinterpret_cast<uint8_t*>(&start), &context, nullptr));
  EXPECT_EQ(context.dropped.load(), 3u);
  EXPECT_EQ(context.queue.Size(), Kernel::KernelMessageQueue::kCapacity);
}

// A process message the full queue cannot take is never lost without a
// trace: its drop is counted and logged with its type and its process, the
// line an operator (or a test that counts a burst of execs) looks for; a
// creation the driver waits on is allowed all the same, and the intake
// learns that the record of the creation its cache took never comes.
TEST(KernelMessages, AProcessMessageDroppedAtAFullQueueIsLoggedWithItsPid) {
  struct Case {
    const char* name;
    uint32_t type;
    const char* line;
    std::vector<uint32_t> lost;
  } cases[] = {
      {"creation",
       wire::SYNC_PROCESS,
       "Events queue is full. Dropping message of type SYNC_PROCESS (90000002) from PID 4242",
       {4242}},
      {"exit",
       wire::ASYNC_PROCESS,
       "Events queue is full. Dropping message of type ASYNC_PROCESS (80000002) from PID 4242",
       {}},
  };
  tktest::RecordingIntake intake;
  intake.AnswerCacheWith(kStatusSuccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    intake.Clear();
    Kernel::KernelMessageContext context;
    const std::vector<uint8_t> filler = Body(wire::ASYNC_REGISTRY);
    for (uint64_t i = 0; i < Kernel::KernelMessageQueue::kOrdinaryCapacity; ++i) {
      ASSERT_TRUE(Kernel::QueueKernelMessage(filler.data(), &context, nullptr));
    }
    wire::ProcessBody other = Creation(4000);
    other.head.type = wire::ASYNC_PROCESS;
    while (context.queue.Size() < Kernel::KernelMessageQueue::kCapacity) {
      ASSERT_TRUE(
          Kernel::QueueKernelMessage(reinterpret_cast<uint8_t*>(&other), &context, nullptr));
    }
    tktest::LogCapture log(kLogInfo);
    wire::ProcessBody body = Creation(4242);
    body.head.type = c.type;
    body.is_creation = c.type == wire::SYNC_PROCESS ? 1 : 0;
    auto* bytes = reinterpret_cast<uint8_t*>(&body);
    if (c.type == wire::SYNC_PROCESS) {
      KernelComms::SyncMessageArgs args;
      args.message = bytes;
      EXPECT_EQ(Kernel::OnSyncMessage(&context, &args, nullptr), kStatusSuccess);
      EXPECT_EQ(args.verdict, 1) << "the creation goes on";
    } else {
      Kernel::OnAsyncMessage(bytes, reinterpret_cast<uint64_t>(&context));
    }
    EXPECT_EQ(context.dropped.load(), 1u);
    EXPECT_EQ(log.Count(kLogInfo, c.line), 1u);
    EXPECT_EQ(intake.Lost(), c.lost);
  }
}

TEST(ProcessEvents, CreationFields) {
  wire::ProcessBody body = Creation(500);
  body.creating_process_id = 77;
  body.authentication_id = 0x3e7;
  body.integrity_level = 0x2000;
  body.elevation_type = 2;
  body.protection_type = 1;
  body.protection_signer = 3;
  body.protection_present = 1;
  body.file_object_flags = 0x102;
  body.call_stack.frame_count = 2;
  auto event = Build(body);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetOpcode(), 1);
  EXPECT_EQ(event->GetPid(), 500u);
  EXPECT_EQ(event->GetTruePpid(), 77u);
  EXPECT_EQ(event->GetProcessPath(), u"C:\\Tools\\tool.exe");
  EXPECT_EQ(event->GetProcessName(), u"tool.exe");
  EXPECT_EQ(event->GetCommandLine(), u"tool.exe /q");
  EXPECT_EQ(event->GetAuthenticationIdHex(), u"3e7");
  EXPECT_EQ(event->GetProcessIntegrityLevel(), "medium");
  EXPECT_EQ(event->GetElevationType(), "full");
  EXPECT_EQ(event->GetProcessProtection(), "PsProtectedSignerAntimalware-Light");
  EXPECT_EQ(event->GetDefenseEvasions(),
            std::vector<std::string>{"Process Tampering: Image is writable"});
  EXPECT_EQ(event->GetParentStackCapture().frames.size(), 2u);
  EXPECT_EQ(event->GetEventCreated(), 7u);
  EXPECT_FALSE(event->HasCreatedSuspended());
}

// The image file's last name change (its $FILE_NAME times, which the
// events feature reads) gives the seconds from it to the creation, in the
// creation and in the exit; an identity without a file reference, or a
// time that cannot be had, gives none.
TEST(ProcessEvents, TheImagesNameChangeIsTimedFromTheCreation) {
  tktest::RecordingIntake intake;
  wire::ProcessBody body = Creation(510);
  intake.AnswerNameChange(u"C:\\Tools\\tool.exe", 0x2000000000123ull,
                          body.create_time - 30000000);  // 3 s before
  struct Case {
    const char* name;
    uint64_t reference;
    bool creation;
    bool timed;
  } cases[] = {{"a creation", 0x2000000000123ull, true, true},
               {"an exit", 0x2000000000123ull, false, true},
               {"no file reference", 0, true, false},
               {"another file", 0x2000000000124ull, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::ProcessBody message = body;
    message.file_identity.file_reference = c.reference;
    if (!c.creation) {
      message.is_creation = 0;
      message.head.type = wire::ASYNC_PROCESS;
    }
    const auto event = Build(message);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event->HasRelativeFileNameModifyTime(), c.timed);
    if (c.timed) EXPECT_DOUBLE_EQ(event->GetRelativeFileNameModifyTime(), 3.0);
  }
}

// The image name of a record is the long form the system gives for it (a
// short 8.3 name made long), looked up once and kept for the image file's
// identity, as several creations of one image come close together; a name
// the system gives no long form for stays as the driver sent it, and
// nothing is kept for it. This system's volumes keep no 8.3 names, so the
// long form of a name that exists is that name.
class ImageNameTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    GenericUtils::GetLongPathCache().Clear();
  }
  void TearDown() override {
    GenericUtils::GetLongPathCache().Clear();
    tktest::SandboxFixture::TearDown();
  }
  static wire::ProcessBody Image(uint32_t pid, const std::u16string& path, uint8_t identity) {
    wire::ProcessBody body = Creation(pid);
    std::memset(body.image_path, 0, sizeof body.image_path);
    std::memcpy(body.image_path, path.data(), path.size() * 2);
    body.file_identity.file_id[0] = identity;
    return body;
  }
  static bool Kept(const WString& path, GenericUtils::LongPathCacheEntry& entry) {
    return GenericUtils::GetLongPathCache().Get(path, entry) == kStatusSuccess;
  }
};

TEST_F(ImageNameTest, TheImageNameIsTheSystemsLongFormKeptForTheFilesIdentity) {
  std::filesystem::create_directories(root_ + "/Program Files");
  WriteLinuxFile("Program Files/tool.exe", "MZ");
  const wire::ProcessBody body = Image(520, u"C:\\Program Files\\tool.exe", 0x5a);
  const auto event = Build(body);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetProcessPath(), u"C:\\Program Files\\tool.exe");
  EXPECT_EQ(event->GetProcessName(), u"tool.exe");
  GenericUtils::LongPathCacheEntry entry;
  ASSERT_TRUE(Kept(u"C:\\Program Files\\tool.exe", entry));
  EXPECT_EQ(entry.longPath, u"C:\\Program Files\\tool.exe");
  EXPECT_EQ(std::memcmp(entry.fileKey, body.file_identity.file_id, sizeof entry.fileKey), 0);

  // A short name the system cannot make long: as sent, and not kept.
  const auto unknown = Build(Image(521, u"C:\\PROGRA~1\\tool.exe", 0x5b));
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->GetProcessPath(), u"C:\\PROGRA~1\\tool.exe");
  EXPECT_EQ(unknown->GetProcessName(), u"tool.exe");
  EXPECT_FALSE(Kept(u"C:\\PROGRA~1\\tool.exe", entry));
}

// A new process's enabled mitigation policies are read from the live
// process; one without any has none in its record.
TEST(ProcessEvents, TheMitigationPoliciesOfTheNewProcess) {
  tktest::SleepingChild child;
  const auto pid = static_cast<uint32_t>(child.pid());
  EXPECT_FALSE(Build(Creation(pid))->HasMitigationPolicies());
  winemu::SetProcessMitigationPolicyForTesting(pid, winemu::ProcessControlFlowGuardPolicy, 0x1);
  const auto event = Build(Creation(pid));
  winemu::ResetProcessMitigationsForTesting();
  ASSERT_TRUE(event->HasMitigationPolicies());
  EXPECT_EQ(event->GetMitigationPolicies(), std::vector<std::string>{"CF Guard"});
}

// A new process's record, and that of a process reported as already
// running, name the security attributes of the process's token (the
// emulated token holds its unique-process attribute); a process that cannot
// be opened has none.
TEST(ProcessEvents, TheTokensSecurityAttributesAreNamed) {
  tktest::SleepingChild child;
  const auto pid = static_cast<uint32_t>(child.pid());
  const std::vector<WString> expected{u"TSA://ProcUnique"};
  const auto created = Build(Creation(pid));
  ASSERT_NE(created, nullptr);
  ASSERT_TRUE(created->HasProcessTokenSecurityAttributes());
  EXPECT_EQ(created->GetProcessTokenSecurityAttributes(), expected);
  std::shared_ptr<ProcessEvent> running;
  ASSERT_EQ(Kernel::BuildRunningProcessEvent(pid, running), kStatusSuccess);
  ASSERT_NE(running, nullptr);
  ASSERT_TRUE(running->HasProcessTokenSecurityAttributes());
  EXPECT_EQ(running->GetProcessTokenSecurityAttributes(), expected);
  EXPECT_FALSE(Build(Creation(500))->HasProcessTokenSecurityAttributes()) << "no such process";
}

// A process reported as already running carries the place of its
// environment block and of its process parameters, read from the block,
// and the age of its image file at its start.
TEST(ProcessEvents, ARunningProcessCarriesItsEnvironmentBlockAndImageAge) {
  tktest::SleepingChild child;
  std::shared_ptr<ProcessEvent> event;
  ASSERT_EQ(Kernel::BuildRunningProcessEvent(static_cast<uint32_t>(child.pid()), event),
            kStatusSuccess);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetOpcode(), 3);
  EXPECT_EQ(event->GetPebBaseAddress(), winemu::kPeb64Address);
  EXPECT_EQ(event->GetProcessStartupInfoLocationHint(), winemu::kParameters64Address);
  ASSERT_TRUE(event->HasRelativeFileCreationTime());
  EXPECT_GE(event->GetRelativeFileCreationTime(), 0.0) << "the image is older than its process";
}

TEST(ProcessEvents, ExitsSuspensionAndTheServicesOwnChildren) {
  wire::ProcessBody body = Creation(600);
  body.is_creation = 0;
  body.head.type = wire::ASYNC_PROCESS;
  body.exit_time = 133000000000005000ull;
  body.exit_status = 3;
  auto exit = Build(body);
  EXPECT_EQ(exit->GetOpcode(), 2);
  EXPECT_EQ(exit->GetExit(), 3u);
  EXPECT_FALSE(exit->HasCommandLine());
  struct Case {
    uint32_t flags;
    bool suspended;
  } cases[] = {{0x10000000, false}, {0x200, false}, {0x202, true}, {0, true}};
  for (const Case& c : cases) {
    wire::ProcessBody creation = Creation(601);
    creation.syscall_flags = c.flags;
    EXPECT_EQ(Build(creation)->HasCreatedSuspended(), c.suspended) << std::hex << c.flags;
  }
  wire::ProcessBody own = Creation(602);
  own.parent_process_id = static_cast<uint32_t>(getpid());
  std::shared_ptr<ProcessEvent> event;
  EXPECT_EQ(Kernel::BuildProcessEvent(0, &own, event, false), kStatusTheMessageIsIgnored);
  EXPECT_EQ(event, nullptr);
}

// The service's own pid is read once, and a forked child reads its own.
TEST(ProcessEvents, OwnProcessIdIsThisProcessAlsoInAForkedChild) {
  EXPECT_EQ(Kernel::OwnProcessId(), static_cast<uint32_t>(getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(Kernel::OwnProcessId() == static_cast<uint32_t>(getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child kept its parent's pid";
  EXPECT_EQ(Kernel::OwnProcessId(), static_cast<uint32_t>(getpid()));
}

TEST(ProcessEvents, TamperTexts) {
  struct Case {
    uint32_t flags;
    bool dep;
    std::vector<std::string> texts;
  } cases[] = {
      {0x100, false, {"Process Tampering: Uncategorized"}},
      {0x102, false, {"Process Tampering: Image is writable"}},
      {0x4000, true, {"Memory: DEP is not mandatory"}},
      {0x4000, false, {}},
      {0x1 | 0x4 | 0x8 | 0x20 | 0x80 | 0x8000, false, {}},
      {0x1000 | 0x200,
       false,
       {"Process Tampering: Code integrity violation",
        "Process Tampering: Image has been deleted"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    Kernel::DescribeTamperFlags(texts, c.flags, c.dep);
    EXPECT_EQ(texts, c.texts) << std::hex << c.flags;
  }
}

// The start-up report hands the events feature the running processes,
// sorted by creation time, to order before it builds their records.
TEST(RunningProcessesTest, TheReportTakesTheOrderTheEventsFeatureGives) {
  class OrderingIntake final : public Kernel::EventsIntake {
   public:
    OrderingIntake() { Kernel::SetEventsIntake(this); }
    ~OrderingIntake() override { Kernel::SetEventsIntake(nullptr); }
    void Enqueue(std::shared_ptr<Event>) override {}
    void OrderByStartTime(std::vector<ProcessInfo>& processes) override {
      ++calls;
      sorted = std::is_sorted(processes.begin(), processes.end(),
                              [](const ProcessInfo& a, const ProcessInfo& b) {
                                return a.creationTime < b.creationTime;
                              });
      std::reverse(processes.begin(), processes.end());
      for (const ProcessInfo& info : processes) order.push_back(static_cast<uint32_t>(info.pid));
    }
    int calls = 0;
    bool sorted = false;
    std::vector<uint32_t> order;
  } intake;
  std::vector<std::shared_ptr<ProcessEvent>> running;
  ASSERT_EQ(Kernel::BuildRunningProcessEvents(running), kStatusSuccess);
  ASSERT_EQ(intake.calls, 1);
  EXPECT_TRUE(intake.sorted);
  std::vector<uint32_t> reported;
  for (const auto& event : running) reported.push_back(event->GetPid());
  std::vector<uint32_t> expected;
  for (uint32_t pid : intake.order) {
    if (std::find(reported.begin(), reported.end(), pid) != reported.end()) expected.push_back(pid);
  }
  ASSERT_GT(reported.size(), 1u);
  EXPECT_EQ(reported, expected);
}

}  // namespace
