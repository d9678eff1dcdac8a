// Tier-2: the service side against the driver host over the real sockets:
// the handshake and configuration, process creations answered by the
// registered pre-callbacks (allow and block; on the port reader when they
// are all quick) and by the time-out sweeper,
// reads that are cancelled and taken up again, a connection that failed
// and is retried, a host that goes away and the reconnect that re-sends
// every reporting switch, and the single answer of a reply context.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/network/network_process_table.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "core/logging/log_capture_test_util.h"
#include "core/sync/thread.h"
#include "core/time/cron.h"
#include "driverlink/completion_port.h"
#include "driverlink/driver_link_test_util.h"
#include "driverlink/driver_state.h"
#include "driverlink/held_requests.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/process_trust.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/sync_reply.h"
#include "driverlink/worker_pool.h"
#include "platform/process/process_test_util.h"
#include "platform/volume/volume_device_info_cache.h"
#include "policy/interfaces/policy_host_test_util.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "policy/policy_config.h"
#include "testing/wait_for.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/modules/modules.h"

namespace {

using kernelemu::STATUS_SUCCESS;
using kernelemu::STATUS_VIRUS_INFECTED;

class DriverLinkTest : public tktest::DriverLinkFixture {
 protected:
  void TearDown() override {
    decider_.Open();
    DriverLinkFixture::TearDown();
  }

  // A decision handler for process creations, as a feature registers it.
  void RegisterHandlers() { RegisterCreationDecider(&decider_, &decider_id_); }

  tktest::CreationDecider decider_;
  KernelComms::HandlerId decider_id_{};
};

TEST_F(DriverLinkTest, ConnectsAuthenticatesAndConfiguresTheDriver) {
  PolicyKernel::KernelSettings settings = Connected();
  settings.registry = true;
  settings.pipeCreation = true;
  settings.callStackTimeoutMicroseconds = 777;
  const Quorvel::QuorvelMap response = Configure(settings);
  EXPECT_EQ(Response::GetActionStatus(response, Response::kConnectKernel), "success");
  EXPECT_EQ(Response::GetActionStatus(response, Response::kDetectProcessEvents), "success");
  EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureKernel), "success");
  EXPECT_TRUE(Highreed::State().authenticated.load());
  EXPECT_EQ(windriver::g_driver.authenticated_client_process_id.load(),
            static_cast<uint64_t>(getpid()));
  EXPECT_EQ(windriver::g_settings.ProcessEvents.load(), 1u);
  EXPECT_EQ(windriver::g_settings.RegistryEvents.load(), 1u);
  EXPECT_EQ(windriver::g_settings.PipeEvents.load(), 1u);
  EXPECT_EQ(windriver::g_settings.CallStackCaptureDelay.load(), 90000u);
  // A second configuration with registry reporting off sends the off command.
  settings.registry = false;
  (void)Configure(settings);
  EXPECT_EQ(windriver::g_settings.RegistryEvents.load(), 0u);
}

// The thread a pre-callback runs on, by the start of its system name.
std::string ThreadNameNow() {
  char name[16] = {};
  (void)pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

NimboStatus RecordThread(void* context, KernelComms::SyncMessageArgs* args, void** /*out*/) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  static_cast<std::vector<std::string>*>(context)->push_back(ThreadNameNow());
  args->verdict = 1;
  return kStatusSuccess;
}

// A creation whose handlers all wait on nothing is decided on the port
// reader that read it (no thread between the driver and its answer); one
// handler that may wait sends it to a "KernelSyncMessageThread".
TEST_F(DriverLinkTest, ACreationWithOnlyQuickHandlersIsDecidedWhereItIsRead) {
  (void)Configure(Connected());
  std::vector<std::string> threads;
  KernelComms::SyncHandlerDescription description;
  description.type = wire::SYNC_PROCESS;
  description.context = &threads;
  description.preCallback = &RecordThread;
  description.enabled = true;
  description.quick = true;
  description.name = "recorder";
  KernelComms::HandlerId recorder{};
  ASSERT_EQ(KernelComms::SyncKernelMessageManager::RegisterHandler(wire::SYNC_PROCESS, &description,
                                                                   &recorder),
            kStatusSuccess);
  EXPECT_EQ(CreateAsync(1500, u"quick.exe").get(), STATUS_SUCCESS);
  RegisterHandlers();  // a decider that may wait
  EXPECT_EQ(CreateAsync(1504, u"blocked-now.exe").get(), STATUS_VIRUS_INFECTED);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].rfind("KernelPortCons", 0), 0u) << threads[0];
  EXPECT_EQ(threads[1].rfind("KernelSyncMess", 0), 0u) << threads[1];
  EXPECT_EQ(KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_PROCESS, recorder),
            kStatusSuccess);
}

// The image name of a creation's body.
std::u16string ImageOf(const uint8_t* message) {
  const auto* body = wire::BodyAs<wire::ProcessBody>(message, wire::kBodySize);
  const char16_t* end =
      std::find(body->image_path, body->image_path + wire::kPathFieldChars, u'\0');
  const std::u16string path(body->image_path, end);
  return path.substr(path.rfind(u'\\') + 1);
}

// A handler that may wait but knows, per creation, whether it will: its
// answer is at hand for an image named "known...", and it blocks an image
// named "...evil...".
struct AtHandHandler {
  std::mutex lock;
  std::vector<std::pair<std::u16string, std::string>> decided;  // image, thread
  std::vector<std::u16string> asked;

  static bool AtHand(void* context, const uint8_t* message) {
    auto* self = static_cast<AtHandHandler*>(context);
    const std::u16string image = ImageOf(message);
    std::lock_guard guard(self->lock);
    self->asked.push_back(image);
    return image.rfind(u"known", 0) == 0;
  }
  static NimboStatus Decide(void* context, KernelComms::SyncMessageArgs* args, void** /*out*/) {
    auto* self = static_cast<AtHandHandler*>(context);
    const std::u16string image = ImageOf(args->message);
    {
      std::lock_guard guard(self->lock);
      self->decided.emplace_back(image, ThreadNameNow());
    }
    args->verdict = image.find(u"evil") == std::u16string::npos ? 1 : 0;
    return kStatusSuccess;
  }
};

// A handler that is not quick but says its answer to this creation is at
// hand has it decided on the port reader; one it may wait for goes to a
// "KernelSyncMessageThread"; the verdict is the handler's either way; the
// handler is asked nothing while it is disabled.
TEST_F(DriverLinkTest, AHandlerWhoseAnswerIsAtHandHasTheCreationDecidedWhereItIsRead) {
  (void)Configure(Connected());
  AtHandHandler handler;
  KernelComms::SyncHandlerDescription description;
  description.type = wire::SYNC_PROCESS;
  description.context = &handler;
  description.preCallback = &AtHandHandler::Decide;
  description.answerAtHand = &AtHandHandler::AtHand;
  description.enabled = true;
  description.name = "atHand";
  KernelComms::HandlerId id{};
  ASSERT_EQ(
      KernelComms::SyncKernelMessageManager::RegisterHandler(wire::SYNC_PROCESS, &description, &id),
      kStatusSuccess);
  const struct Case {
    std::u16string image;
    kernelemu::NTSTATUS status;
    const char* thread;
  } cases[] = {
      {u"known.exe", STATUS_SUCCESS, "KernelPortCons"},
      {u"unknown.exe", STATUS_SUCCESS, "KernelSyncMess"},
      {u"known-evil.exe", STATUS_VIRUS_INFECTED, "KernelPortCons"},
      {u"unknown-evil.exe", STATUS_VIRUS_INFECTED, "KernelSyncMess"},
  };
  uint64_t pid = 1600;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image.begin(), c.image.end()));
    EXPECT_EQ(CreateAsync(pid++, c.image).get(), c.status);
    std::lock_guard guard(handler.lock);
    ASSERT_FALSE(handler.decided.empty());
    EXPECT_EQ(handler.decided.back().first, c.image);
    EXPECT_EQ(handler.decided.back().second.rfind(c.thread, 0), 0u)
        << handler.decided.back().second;
    EXPECT_EQ(handler.asked.back(), c.image);
  }
  ASSERT_EQ(KernelComms::SyncKernelMessageManager::SetHandlerEnabled(wire::SYNC_PROCESS, id, false),
            kStatusSuccess);
  RegisterHandlers();  // another handler that decides, so creations are still held
  EXPECT_EQ(CreateAsync(pid++, u"known-2.exe").get(), STATUS_SUCCESS);
  {
    std::lock_guard guard(handler.lock);
    EXPECT_EQ(handler.asked.size(), 4u);
    EXPECT_EQ(handler.decided.size(), 4u);
  }
  EXPECT_EQ(KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_PROCESS, id),
            kStatusSuccess);
}

// How a thread is scheduled: its fair-scheduler slice and its nice value.
struct Scheduling {
  std::string thread;
  uint64_t slice = 0;
  int nice = 0;
  uint64_t childSlice = 0;  // of a thread it starts
  int childNice = 0;
};

Scheduling SchedulingOfThisThread() {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  Scheduling seen;
  seen.thread = ThreadNameNow();
  seen.slice = KernelComms::ThreadSliceNs(tid);
  seen.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return seen;
}

// A pre-callback that notes how the thread deciding the creation is
// scheduled, and how a thread it starts is.
struct SchedulingRecorder {
  std::mutex lock;
  std::vector<Scheduling> seen;

  static NimboStatus Record(void* context, KernelComms::SyncMessageArgs* args, void** /*out*/) {
    auto* self = static_cast<SchedulingRecorder*>(context);
    Scheduling here = SchedulingOfThisThread();
    std::thread([&here] {
      const Scheduling child = SchedulingOfThisThread();
      here.childSlice = child.slice;
      here.childNice = child.nice;
    }).join();
    std::lock_guard guard(self->lock);
    self->seen.push_back(here);
    args->verdict = 1;
    return kStatusSuccess;
  }
};

// The threads the driver waits on (the port reader that decides a creation
// whose handlers are quick, the worker that answers one whose handler may
// wait) run with the short slice, and with the raised priority where the
// system grants it; a thread either starts is scheduled as any other.
TEST_F(DriverLinkTest, TheThreadsTheDriverWaitsOnTakeAProcessorFirst) {
  // What this kernel and this process are granted, tried on a thread of the test's own.
  Scheduling granted;
  bool raised = false;
  std::thread([&] {
    raised = setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10) == 0;
    (void)KernelComms::TakeHeldRequestSlice();
    granted = SchedulingOfThisThread();
  }).join();
  if (granted.slice != KernelComms::kHeldRequestSliceNs) {
    GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  }
  const Scheduling ordinary = SchedulingOfThisThread();
  (void)Configure(Connected());
  SchedulingRecorder recorder;
  KernelComms::SyncHandlerDescription description;
  description.type = wire::SYNC_PROCESS;
  description.context = &recorder;
  description.preCallback = &SchedulingRecorder::Record;
  description.enabled = true;
  description.name = "scheduling";
  const struct Case {
    bool quick;
    const char* thread;
  } cases[] = {{true, "KernelPortCons"}, {false, "KernelSyncMess"}};
  uint64_t pid = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    description.quick = c.quick;
    KernelComms::HandlerId id{};
    ASSERT_EQ(KernelComms::SyncKernelMessageManager::RegisterHandler(wire::SYNC_PROCESS,
                                                                     &description, &id),
              kStatusSuccess);
    EXPECT_EQ(CreateAsync(pid, u"scheduled.exe").get(), STATUS_SUCCESS);
    pid += 4;
    EXPECT_EQ(KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_PROCESS, id),
              kStatusSuccess);
    std::lock_guard guard(recorder.lock);
    ASSERT_FALSE(recorder.seen.empty());
    const Scheduling& seen = recorder.seen.back();
    EXPECT_EQ(seen.thread.rfind(c.thread, 0), 0u) << seen.thread;
    EXPECT_EQ(seen.slice, KernelComms::kHeldRequestSliceNs);
    EXPECT_EQ(seen.nice, raised ? -10 : ordinary.nice);
    EXPECT_EQ(seen.childSlice, ordinary.slice);
    EXPECT_EQ(seen.childNice, raised ? 0 : ordinary.nice);
  }
}

// The readers and consumers follow the processors the agent may run on,
// at most four of each: an agent confined to one processor reads with two
// threads and dispatches with one, and its creations are decided as before.
TEST_F(DriverLinkTest, ThePortsThreadsFollowTheProcessorsTheAgentMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  struct Case {
    bool confined;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confined ? "one processor" : "every processor");
    if (c.confined) {
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &one);
          break;
        }
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      EXPECT_EQ(UsableProcessorCount(), 1u);
    }
    (void)Configure(Connected());
    const uint32_t processors = static_cast<uint32_t>(CPU_COUNT(&all));
    EXPECT_EQ(CompletionPort::ReaderCount(),
              c.confined ? 2u : std::min(2 * processors, CompletionPort::kMaxReaders));
    EXPECT_EQ(CompletionPort::AsyncConsumerCount(),
              c.confined ? 1u : std::min(processors, CompletionPort::kMaxAsyncConsumers));
    RegisterHandlers();
    EXPECT_EQ(CreateAsync(c.confined ? 1700 : 1704, u"blocked-here.exe").get(),
              STATUS_VIRUS_INFECTED);
    (void)KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_PROCESS, decider_id_);
    Highreed::Stop();
    Highreed::State().stopping = false;
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  }
}

// The threads of this process whose system name starts with `prefix`.
int ThreadsNamed(const std::string& prefix) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// Shortens the idle wait that ends a pool's extra threads while alive.
struct ShortIdleWait {
  ShortIdleWait() { KernelComms::WorkerPool::SetIdleWaitMsForTesting(50); }
  ~ShortIdleWait() { KernelComms::WorkerPool::SetIdleWaitMsForTesting(0); }
};

// A connected link waits with no worker for requests; creations that hold
// their workers start them, up to the kind's limit, each is answered once
// the handler lets it go, and the workers end once idle.
TEST_F(DriverLinkTest, SyncWorkersStartOnDemandGrowWithTheRequestsThatWaitAndEndIdle) {
  const ShortIdleWait short_wait;
  (void)Configure(Connected());
  EXPECT_EQ(ThreadsNamed("KernelSyncMess"), 0);
  RegisterHandlers();
  const int held = static_cast<int>(std::min(2 * UsableProcessorCount(), 4u));
  std::vector<std::future<kernelemu::NTSTATUS>> creations;
  for (int i = 0; i < held; ++i) {
    creations.push_back(
        CreateAsync(1800 + 4 * i, u"slow-" + std::u16string(1, u'a' + i) + u".exe"));
  }
  ASSERT_TRUE(decider_.WaitInside(held)) << "every held creation has a worker of its own";
  EXPECT_EQ(ThreadsNamed("KernelSyncMess"), held);
  decider_.Open();
  for (auto& creation : creations) EXPECT_EQ(creation.get(), STATUS_SUCCESS);
  EXPECT_TRUE(tktest::WaitFor([] { return ThreadsNamed("KernelSyncMess") == 0; }));
  EXPECT_EQ(CreateAsync(1900, u"blocked-later.exe").get(), STATUS_VIRUS_INFECTED);
}

// A thread past the kept ones ends once it has found another one waiting
// each time it came back for work over the idle wait; a look that finds
// none waiting (work for each one) starts the count again.
TEST(WorkerPoolTest, AnExtraThreadMadeRedundantForTheIdleWaitEnds) {
  const ShortIdleWait short_wait;  // 50 ms
  KernelComms::WorkerPool pool("PoolTestThread", 1);
  pool.SetBound(3);
  ASSERT_TRUE(pool.StartOneLocked([](void*) -> uint32_t { return 0; }, nullptr));
  ASSERT_TRUE(pool.StartOneLocked([](void*) -> uint32_t { return 0; }, nullptr));
  ASSERT_EQ(pool.live(), 2u);
  const struct Look {
    bool others_waiting;
    uint64_t now_ms;
    bool ends;
  } looks[] = {
      {true, 1000, false},   // redundant from here
      {true, 1049, false},   // not yet for the whole wait
      {false, 1060, false},  // needed again: the count starts over
      {true, 1070, false},  {true, 1119, false},
      {true, 1120, true},  // redundant for 50 ms: it ends
  };
  uint64_t since = 0;
  int row = 0;
  for (const Look& look : looks) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(pool.EndRedundantLocked(look.others_waiting, look.now_ms, &since), look.ends);
  }
  EXPECT_EQ(pool.live(), 1u);
  // The one the pool keeps never ends so.
  uint64_t kept_since = 0;
  EXPECT_FALSE(pool.EndRedundantLocked(true, 5000, &kept_since));
  EXPECT_FALSE(pool.EndRedundantLocked(true, 9000, &kept_since));
  EXPECT_EQ(pool.live(), 1u);
  KernelComms::WorkerPool::JoinAll(pool.TakeAllLocked());
}

// Holds the asynchronous callbacks of one type until opened.
struct HeldCallbacks {
  static constexpr uint32_t kType = 0x00000777;
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  static void Callback(const uint8_t* /*body*/, uint64_t context) {
    auto* self = reinterpret_cast<HeldCallbacks*>(context);
    std::unique_lock guard(self->lock);
    ++self->inside;
    self->cv.notify_all();
    self->cv.wait(guard, [&] { return self->open; });
  }
  bool WaitInside(int count) {
    std::unique_lock guard(lock);
    return cv.wait_for(guard, std::chrono::seconds(60), [&] { return inside == count; });
  }
  void Open() {
    std::lock_guard guard(lock);
    open = true;
    cv.notify_all();
  }
};

// The port's readers and consumers wait as one of each at idle: messages
// that hold them start more, up to their bounds (so a burst is read and
// dispatched as widely as before), and the extra ones end once idle.
TEST_F(DriverLinkTest, ReadersAndConsumersGrowToTheirBoundsUnderLoadAndShrinkToOneIdle) {
  const ShortIdleWait short_wait;
  (void)Configure(Connected());
  // One of each once what the connection brought is read (a reader's idle
  // wait is on the installed clock).
  EXPECT_TRUE(tktest::WaitFor([&] {
    clock_->Advance(100);
    return ThreadsNamed("KernelPortCons") == 1;
  }));
  EXPECT_TRUE(tktest::WaitFor([] { return ThreadsNamed("KernelAsyncMes") == 1; }));

  HeldCallbacks callbacks;
  ASSERT_EQ(CompletionPort::RegisterCallback(HeldCallbacks::kType, &HeldCallbacks::Callback,
                                             reinterpret_cast<uint64_t>(&callbacks)),
            kStatusSuccess);
  const int consumers = static_cast<int>(CompletionPort::AsyncConsumerCount());
  std::vector<uint8_t> body(wire::kBodySize, 0);
  wire::BodyAs<wire::BodyHead>(body.data(), body.size())->type = HeldCallbacks::kType;
  for (int i = 0; i < consumers; ++i) {
    ASSERT_TRUE(CompletionPort::QueueAsyncMessageForTesting(body.data()));
  }
  ASSERT_TRUE(callbacks.WaitInside(consumers)) << "every message has a consumer of its own";
  EXPECT_EQ(ThreadsNamed("KernelAsyncMes"), consumers);

  // Creations decided where they are read (quick handlers only), held
  // there: each holds a reader, and the next is read by another.
  tktest::CreationDecider quick;
  KernelComms::HandlerId quick_id{};
  RegisterCreationDecider(&quick, &quick_id, /*quick=*/true);
  const int readers = static_cast<int>(CompletionPort::ReaderCount());
  std::vector<std::future<kernelemu::NTSTATUS>> creations;
  for (int i = 0; i < readers; ++i) {
    creations.push_back(
        CreateAsync(2400 + 4 * i, u"slow-read-" + std::u16string(1, u'a' + i) + u".exe"));
  }
  const bool all_read = quick.WaitInside(readers);
  EXPECT_TRUE(all_read) << "every held creation has a reader of its own";
  EXPECT_EQ(ThreadsNamed("KernelPortCons"), readers);
  quick.Open();
  callbacks.Open();
  for (auto& creation : creations) EXPECT_EQ(creation.get(), STATUS_SUCCESS);

  EXPECT_TRUE(tktest::WaitFor([] { return ThreadsNamed("KernelAsyncMes") == 1; }));
  // A reader's idle wait is on the installed clock.
  EXPECT_TRUE(tktest::WaitFor([&] {
    clock_->Advance(100);
    return ThreadsNamed("KernelPortCons") == 1;
  }));
  // The one left of each still reads and dispatches.
  {
    std::lock_guard guard(callbacks.lock);
    callbacks.inside = 0;
  }
  ASSERT_TRUE(CompletionPort::QueueAsyncMessageForTesting(body.data()));
  EXPECT_TRUE(callbacks.WaitInside(1));
  EXPECT_EQ(CreateAsync(2500, u"blocked-after.exe").get(), STATUS_VIRUS_INFECTED);
  EXPECT_EQ(KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_PROCESS, quick_id),
            kStatusSuccess);
  CompletionPort::UnregisterCallback(HeldCallbacks::kType, &HeldCallbacks::Callback);
}

// The copies of the bodies the consumers dispatched are taken again for
// later bodies: each callback sees its own body whole, never the rest of a
// longer one before it, and a body of one type never goes to another's
// callbacks.
TEST_F(DriverLinkTest, EachAsyncCallbackSeesItsOwnBodyWhenCopiesAreTakenAgain) {
  (void)Configure(Connected());
  struct Seen {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> bodies;
    static void Callback(const uint8_t* body, uint64_t context) {
      auto* self = reinterpret_cast<Seen*>(context);
      std::lock_guard guard(self->lock);
      self->bodies.emplace_back(body, body + wire::kBodySize);
    }
    size_t Count() {
      std::lock_guard guard(lock);
      return bodies.size();
    }
  };
  constexpr uint32_t kFirst = 0x00000778;
  constexpr uint32_t kSecond = 0x00000779;
  Seen first;
  Seen second;
  ASSERT_EQ(
      CompletionPort::RegisterCallback(kFirst, &Seen::Callback, reinterpret_cast<uint64_t>(&first)),
      kStatusSuccess);
  ASSERT_EQ(CompletionPort::RegisterCallback(kSecond, &Seen::Callback,
                                             reinterpret_cast<uint64_t>(&second)),
            kStatusSuccess);
  // Each body fills less than the one before; one at a time, so that each
  // copy is one a consumer has given back.
  constexpr int kBodies = 24;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < kBodies; ++i) {
    std::vector<uint8_t> body(wire::kBodySize, 0);
    const size_t filled = wire::kBodySize - 200 * static_cast<size_t>(i + 1);
    std::fill(body.begin() + sizeof(wire::BodyHead), body.begin() + filled,
              static_cast<uint8_t>(0xA0 + i));
    wire::BodyAs<wire::BodyHead>(body.data(), body.size())->type = i % 3 == 2 ? kSecond : kFirst;
    Seen& target = i % 3 == 2 ? second : first;
    const size_t before = target.Count();
    ASSERT_TRUE(CompletionPort::QueueAsyncMessageForTesting(body.data()));
    ASSERT_TRUE(tktest::WaitFor([&] { return target.Count() == before + 1; })) << i;
    sent.push_back(std::move(body));
  }
  CompletionPort::UnregisterCallback(kFirst, &Seen::Callback);
  CompletionPort::UnregisterCallback(kSecond, &Seen::Callback);
  ASSERT_EQ(first.bodies.size() + second.bodies.size(), static_cast<size_t>(kBodies));
  size_t next_first = 0;
  size_t next_second = 0;
  for (int i = 0; i < kBodies; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& seen =
        i % 3 == 2 ? second.bodies[next_second++] : first.bodies[next_first++];
    EXPECT_TRUE(seen == sent[i]);
  }
}

// Messages whose callbacks are all quick are dispatched by the reader that
// read them when nothing is ahead of them, each once; a callback beside
// them that is not quick sends them through the consumers again.
TEST_F(DriverLinkTest, AMessageWithOnlyQuickCallbacksIsDispatchedByItsReader) {
  (void)Configure(Connected());
  struct Exits {
    std::mutex lock;
    std::vector<std::pair<uint32_t, std::string>> seen;  // pid, thread
    static void Callback(const uint8_t* body, uint64_t context) {
      const auto* process = wire::BodyAs<wire::ProcessBody>(body, wire::kBodySize);
      if (process->is_creation != 0) return;
      auto* self = reinterpret_cast<Exits*>(context);
      std::lock_guard guard(self->lock);
      self->seen.emplace_back(process->process_id, ThreadNameNow());
    }
    static void Other(const uint8_t* /*body*/, uint64_t /*context*/) {}
    size_t Count() {
      std::lock_guard guard(lock);
      return seen.size();
    }
  };
  Exits exits;
  ASSERT_EQ(CompletionPort::RegisterCallback(wire::ASYNC_PROCESS, &Exits::Callback,
                                             reinterpret_cast<uint64_t>(&exits), true),
            kStatusSuccess);
  constexpr uint32_t kProcesses = 12;
  constexpr uint32_t kFirstPid = 3100;
  for (uint32_t i = 0; i < kProcesses; ++i) {
    ASSERT_EQ(CreateAsync(kFirstPid + 4 * i, u"quick-exit.exe").get(), STATUS_SUCCESS);
  }
  // A reader dispatches a message itself only while nothing is queued or
  // dispatched ahead of it (a creation's message, or the exit before read
  // by another reader): each exit is let go once the port is idle.
  for (uint32_t i = 0; i < kProcesses; ++i) {
    ASSERT_TRUE(tktest::WaitFor([] { return CompletionPort::AsyncInFlightForTesting() == 0; }))
        << i;
    host_.InjectProcessExit(kFirstPid + 4 * i);
    ASSERT_TRUE(tktest::WaitFor([&] { return exits.Count() == i + 1; })) << i;
  }

  // A registration beside that is not quick: the same messages go to the
  // consumers.
  ASSERT_EQ(CompletionPort::RegisterCallback(wire::ASYNC_PROCESS, &Exits::Other, 0),
            kStatusSuccess);
  constexpr uint32_t kSecondPid = 3300;
  for (uint32_t i = 0; i < kProcesses; ++i) {
    ASSERT_EQ(CreateAsync(kSecondPid + 4 * i, u"queued-exit.exe").get(), STATUS_SUCCESS);
  }
  for (uint32_t i = 0; i < kProcesses; ++i) host_.InjectProcessExit(kSecondPid + 4 * i);
  ASSERT_TRUE(tktest::WaitFor([&] { return exits.Count() == 2 * kProcesses; })) << exits.Count();
  CompletionPort::UnregisterCallback(wire::ASYNC_PROCESS, &Exits::Other);
  CompletionPort::UnregisterCallback(wire::ASYNC_PROCESS, &Exits::Callback);

  // Each exit once, on the thread its round dispatches on (the readers and
  // the consumers are several: their order across processes is not kept).
  std::lock_guard guard(exits.lock);
  std::vector<uint32_t> pids;
  for (const auto& [pid, thread] : exits.seen) {
    SCOPED_TRACE(pid);
    pids.push_back(pid);
    const char* expected = pid < kSecondPid ? "KernelPortCons" : "KernelAsyncMes";
    EXPECT_EQ(thread.rfind(expected, 0), 0u) << thread;
  }
  std::sort(pids.begin(), pids.end());
  std::vector<uint32_t> expected_pids;
  for (const uint32_t first : {kFirstPid, kSecondPid}) {
    for (uint32_t i = 0; i < kProcesses; ++i) expected_pids.push_back(first + 4 * i);
  }
  EXPECT_EQ(pids, expected_pids);
}

// While a reader dispatches a message itself (its quick callback held
// here), the messages read after it are queued behind it, not dispatched
// by the other readers beside it; the consumers dispatch them after it and
// in the order they were queued, one at a time; and a creation read
// meanwhile is decided at once by a reader left free, not held behind
// them.
TEST_F(DriverLinkTest,
       ACreationIsAnsweredWhileAReaderDispatchesAndTheMessagesBehindKeepTheirOrder) {
  (void)Configure(Connected());
  if (CompletionPort::ReaderCount() < 2) GTEST_SKIP() << "one reader: nothing reads beside it";
  struct OrderedExits {
    uint32_t heldPid = 0;
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    bool held = false;
    std::vector<uint32_t> seen;
    static void Callback(const uint8_t* body, uint64_t context) {
      const auto* process = wire::BodyAs<wire::ProcessBody>(body, wire::kBodySize);
      if (process->is_creation != 0) return;
      auto* self = reinterpret_cast<OrderedExits*>(context);
      std::unique_lock guard(self->lock);
      if (process->process_id == self->heldPid) {
        self->held = true;
        self->cv.notify_all();
        self->cv.wait(guard, [&] { return self->open; });
      }
      self->seen.push_back(process->process_id);
    }
    size_t Count() {
      std::lock_guard guard(lock);
      return seen.size();
    }
    void Open() {
      std::lock_guard guard(lock);
      open = true;
      cv.notify_all();
    }
  };
  // Creations decided on the reader that reads them.
  tktest::CreationDecider decider;
  KernelComms::HandlerId decider_id{};
  RegisterCreationDecider(&decider, &decider_id, /*quick=*/true);
  constexpr uint32_t kHeldPid = 3600;
  constexpr uint32_t kFollowing = 8;
  OrderedExits exits;
  exits.heldPid = kHeldPid;
  ASSERT_EQ(CompletionPort::RegisterCallback(wire::ASYNC_PROCESS, &OrderedExits::Callback,
                                             reinterpret_cast<uint64_t>(&exits), /*quick=*/true),
            kStatusSuccess);
  // However the test ends, the held reader is let go and no call is left.
  struct Release {
    OrderedExits* exits;
    const KernelComms::HandlerId* decider;
    ~Release() {
      exits->Open();
      CompletionPort::UnregisterCallback(wire::ASYNC_PROCESS, &OrderedExits::Callback);
      EXPECT_EQ(
          KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_PROCESS, *decider),
          kStatusSuccess);
    }
  } release{&exits, &decider_id};
  std::vector<uint32_t> order = {kHeldPid};
  for (uint32_t i = 1; i <= kFollowing; ++i) order.push_back(kHeldPid + 4 * i);
  for (const uint32_t pid : order) {
    ASSERT_EQ(CreateAsync(pid, u"ordered-exit.exe").get(), STATUS_SUCCESS);
  }
  ASSERT_TRUE(tktest::WaitFor([] { return CompletionPort::AsyncInFlightForTesting() == 0; }));

  host_.InjectProcessExit(kHeldPid);
  {
    std::unique_lock guard(exits.lock);
    ASSERT_TRUE(exits.cv.wait_for(guard, std::chrono::seconds(60), [&] { return exits.held; }));
  }
  // Each exit is queued before the next is sent: the readers take them
  // one at a time (which of two readers that took frames side by side
  // queues first is not ordered).
  for (uint32_t i = 1; i <= kFollowing; ++i) {
    host_.InjectProcessExit(order[i]);
    ASSERT_TRUE(tktest::WaitFor([&] {
      return CompletionPort::AsyncInFlightForTesting() == 1 + i || exits.Count() > 0;
    })) << i;
    ASSERT_EQ(exits.Count(), 0u) << "dispatched beside the held one: " << order[i];
  }
  // The creation after them is read by a reader left free and decided
  // while they wait.
  std::future<kernelemu::NTSTATUS> behind = CreateAsync(3800, u"blocked-behind.exe");
  ASSERT_EQ(behind.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(behind.get(), STATUS_VIRUS_INFECTED);
  EXPECT_EQ(exits.Count(), 0u);
  exits.Open();
  ASSERT_TRUE(tktest::WaitFor([&] { return exits.Count() == order.size(); })) << exits.Count();
  std::lock_guard guard(exits.lock);
  EXPECT_EQ(exits.seen, order);
}

TEST_F(DriverLinkTest, AHungDecisionIsAllowedByTheSweeperAndAnsweredOnce) {
  (void)Configure(Connected());
  RegisterHandlers();
  auto creation = CreateAsync(2000, u"slow-blocked.exe");
  ASSERT_TRUE(decider_.WaitInside(1));
  EXPECT_EQ(KernelComms::SyncKernelMessageManager::PendingCount(), 1u);
  clock_->Advance(5000);
  KernelComms::SyncKernelMessageManager::SweepExpired();
  EXPECT_EQ(creation.get(), STATUS_SUCCESS) << "the sweeper's allow reached the driver";
  EXPECT_EQ(KernelComms::SyncKernelMessageManager::PendingCount(), 0u);
  decider_.Open();  // the late block finds the request answered and sends nothing
  EXPECT_EQ(CreateAsync(2004, u"tool.exe").get(), STATUS_SUCCESS);
}

// The line of a creation whose decision came too late names its image in
// its drive-letter form.
TEST_F(DriverLinkTest, ACreationDecidedTooLateIsLoggedWithItsDriveLetterPath) {
  const std::shared_ptr<VolumeDeviceInfoCache> before = VolumeDeviceInfoCache::Instance();
  auto volumes = std::make_shared<VolumeDeviceInfoCache>();
  ASSERT_EQ(volumes->AddOrUpdateVolume(u"\\Device\\HarddiskVolume3", u"C:", u"", u"", u"", u"", 0,
                                       0, false, false, false, 0, u"", u"", u""),
            kStatusSuccess);
  VolumeDeviceInfoCache::SetInstance(volumes);
  (void)Configure(Connected());
  RegisterHandlers();
  tktest::LogCapture log(kLogDebug);
  auto creation = CreateAsync(2000, u"slow-late.exe");
  ASSERT_TRUE(decider_.WaitInside(1));
  clock_->Advance(5000);
  KernelComms::SyncKernelMessageManager::SweepExpired();
  EXPECT_EQ(creation.get(), STATUS_SUCCESS);
  decider_.Open();
  constexpr char kLine[] = "Time out when processing process message and allowed: PID = 2000";
  ASSERT_TRUE(tktest::WaitFor([&] { return log.Count(kLogDebug, kLine) == 1; }));
  for (const auto& line : log.lines()) {
    if (line.text.find(kLine) == std::string::npos) continue;
    EXPECT_NE(line.text.find("[C:\\slow-late.exe]"), std::string::npos) << line.text;
  }
  VolumeDeviceInfoCache::SetInstance(before);
}

// Without the cron service the manager cannot start its time-out sweeper:
// no manager is left behind, and the start reports the failure as one.
TEST(SyncManagerStartTest, WithoutTheCronServiceNoManagerStarts) {
  KernelComms::SyncKernelMessageManager::Destroy();
  Cron::Teardown();
  ASSERT_EQ(Cron::GetInstance(), nullptr);
  EXPECT_EQ(KernelComms::SyncKernelMessageManager::Initialize(),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_FALSE(KernelComms::SyncKernelMessageManager::Exists());
}

TEST_F(DriverLinkTest, CancelledReadsAreTakenUpAgain) {
  (void)Configure(Connected());
  RegisterHandlers();
  // Every outstanding read ends cancelled; each reader arms its read again.
  ASSERT_TRUE(CompletionPort::CancelReadsForTesting());
  EXPECT_EQ(CreateAsync(3000, u"blocked-after-cancel.exe").get(), STATUS_VIRUS_INFECTED);
  EXPECT_EQ(CreateAsync(3004, u"tool.exe").get(), STATUS_SUCCESS);
}

TEST_F(DriverLinkTest, AFailedConnectionIsNotRecordedAndIsRetried) {
  {
    winemu::ScopedApiFault fault("LoadLibrary", "FltLib.dll", winemu::ERROR_MOD_NOT_FOUND);
    const Quorvel::QuorvelMap response = Configure(Connected());
    EXPECT_EQ(Response::GetActionStatus(response, Response::kConnectKernel), "failure");
    EXPECT_FALSE(Highreed::State().connected.load());
    EXPECT_EQ(Response::GetActionStatus(response, Response::kDetectProcessEvents), "failure");
  }
  const Quorvel::QuorvelMap response = Configure(Connected());
  EXPECT_EQ(Response::GetActionStatus(response, Response::kConnectKernel), "success");
  EXPECT_TRUE(Highreed::State().connected.load());
  EXPECT_EQ(windriver::g_settings.ProcessEvents.load(), 1u);
}

TEST_F(DriverLinkTest, AHostThatWentAwayIsReconnectedWithEverySwitch) {
  PolicyKernel::KernelSettings settings = Connected();
  settings.registry = true;
  settings.pipeCreation = true;
  settings.processHandle = true;
  (void)Configure(settings);
  ASSERT_EQ(windriver::g_settings.PipeEvents.load(), 1u);
  host_.Stop();
  ASSERT_TRUE(CompletionPort::WaitForPortLost(std::chrono::seconds(60)));
  StartHost();  // a fresh driver: every switch off
  ASSERT_EQ(windriver::g_settings.PipeEvents.load(), 0u);
  const Quorvel::QuorvelMap response = Configure(settings);
  EXPECT_EQ(Response::GetActionStatus(response, Response::kConnectKernel), "success");
  EXPECT_EQ(windriver::g_settings.ProcessEvents.load(), 1u);
  EXPECT_EQ(windriver::g_settings.RegistryEvents.load(), 1u);
  EXPECT_EQ(windriver::g_settings.PipeEvents.load(), 1u);
  EXPECT_EQ(windriver::g_settings.ProcessHandleEvents.load(), 1u);
  RegisterHandlers();
  EXPECT_EQ(CreateAsync(4000, u"blocked.exe").get(), STATUS_VIRUS_INFECTED);
}

TEST_F(DriverLinkTest, AReplyContextAnswersOnceAndOnlyWhenValid) {
  (void)Configure(Connected());
  uint8_t message[wire::kMessageSize] = {};
  wire::Store(message, wire::KernelMessageHeader{1, 0, 999});
  wire::BodyHead* head = wire::BodyAs<wire::BodyHead>(
      wire::TailOf<wire::KernelMessageHeader>(message, sizeof message));
  head->type = wire::SYNC_THREAD;
  KernelComms::SyncReplyPtr context = KernelComms::CreateSyncReply(message);
  ASSERT_NE(context, nullptr);
  const KernelComms::SyncProcessVerdict wrong{0, 0, 2};
  EXPECT_EQ(KernelComms::SyncMsgProcessCreationReply(context, &wrong), kStatusInvalidParameter);
  EXPECT_FALSE(context->answered()) << "a refused call leaves the answer open";
  EXPECT_EQ(KernelComms::SyncMsgThreadCreationReply(context, nullptr), kStatusInvalidParameter);
  const KernelComms::SyncThreadVerdict verdict{0};
  EXPECT_EQ(KernelComms::SyncMsgThreadCreationReply(context, &verdict), kStatusSuccess);
  EXPECT_EQ(KernelComms::SyncMsgThreadCreationReply(context, &verdict), kStatusAlreadyReported);
  EXPECT_EQ(KernelComms::AllowSyncMessage(context), kStatusAlreadyReported);
  head->type = wire::SYNC_REMOTE_SMB_FILE;
  EXPECT_EQ(KernelComms::CreateSyncReply(message), nullptr);
}

TEST_F(DriverLinkTest, CommandsMapTheDriversRefusals) {
  (void)Configure(Connected());
  uint8_t short_buffer[15] = {};
  EXPECT_EQ(KernelComms::SendKernelCommandEx(short_buffer, 15), kStatusInvalidInput);
  EXPECT_EQ(KernelComms::SendCommand(0x54), kStatusNotSupported);
  EXPECT_EQ(KernelComms::SendCommand(KernelComms::StartRegistryEvents), kStatusSuccess);
  // Process handle reporting: a second start sends nothing.
  EXPECT_EQ(KernelComms::StartProcessHandleReporting(), kStatusSuccess);
  windriver::g_settings.ProcessHandleEvents = 0;
  EXPECT_EQ(KernelComms::StartProcessHandleReporting(), kStatusSuccess);
  EXPECT_EQ(windriver::g_settings.ProcessHandleEvents.load(), 0u) << "no second 0x10";
  // Udp needs network reporting; after it, 0x41 goes out.
  EXPECT_EQ(KernelComms::SetNetworkSubEvents(2, true), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(KernelComms::StartNetworkReporting(), kStatusSuccess);
  EXPECT_EQ(KernelComms::SetNetworkSubEvents(2, true), kStatusSuccess);
  EXPECT_TRUE(KernelComms::SwitchState(KernelComms::ReportingClass::kUdp));
  EXPECT_EQ(KernelComms::SetNetworkSubEvents(9, true), kStatusUnexpectedFailure);
  std::u16string path;
  EXPECT_EQ(KernelComms::CompletePath(u"C:\\short", false, 0, 0, path), kStatusSuccess);
  EXPECT_EQ(path, u"C:\\short");
  EXPECT_EQ(KernelComms::CompletePath(u"C:\\sho", true, 0, 0, path), kStatusNotFound);
  EXPECT_EQ(KernelComms::FetchNameByHash(0, path), kStatusNotFound);
}

}  // namespace

namespace {
std::vector<std::u16string> g_signers;
NimboStatus FakeSigners(const std::u16string& /*image*/, std::vector<std::u16string>& signers) {
  signers = g_signers;
  return kStatusSuccess;
}
bool DriverProtects(uint64_t pid) {
  windriver::ProcessTable::Snapshot snapshot{};
  return windriver::g_process_table.Lookup(pid, &snapshot) &&
         (snapshot.flags & windriver::kProcessProtected) != 0;
}
}  // namespace

// A service signed by the maker puts the agent's process on the driver's
// protection list only once the agent's image carries the maker's
// signature: not without a signer lookup, not for another signer. A build
// without the maker's signature protects the agent unchecked.
TEST_F(DriverLinkTest, TheAgentIsProtectedOnlyAfterItsSignerIsChecked) {
  (void)Configure(Connected());
  {
    std::lock_guard guard(Highreed::State().deviceLock);
    Highreed::State().trustedPublishers = {Highreed::kPublisherNames[0]};
    Highreed::State().ownSigners = {Highreed::kPublisherNames[0]};
  }
  const uint64_t self = static_cast<uint64_t>(getpid());
  ASSERT_EQ(CreateAsync(self, u"agent.exe").get(), STATUS_SUCCESS);
  KernelComms::SetSignerLookup(nullptr);
  EXPECT_NE(
      KernelComms::ProtectAgentProcess(static_cast<uint32_t>(self), Highreed::kPublisherNames[0]),
      kStatusSuccess);
  EXPECT_FALSE(DriverProtects(self)) << "no lookup, no protection";
  KernelComms::SetSignerLookup(&FakeSigners);
  g_signers = {u"Someone Else AB"};
  EXPECT_EQ(
      KernelComms::ProtectAgentProcess(static_cast<uint32_t>(self), Highreed::kPublisherNames[0]),
      kStatusThereWasANameMismatch);
  EXPECT_FALSE(DriverProtects(self)) << "another signer, no protection";
  g_signers = {Highreed::kPublisherNames[0]};
  EXPECT_EQ(
      KernelComms::ProtectAgentProcess(static_cast<uint32_t>(self), Highreed::kPublisherNames[0]),
      kStatusSuccess);
  EXPECT_TRUE(DriverProtects(self));
  ASSERT_EQ(KernelComms::SetProcessProtected(static_cast<uint32_t>(self), false), kStatusSuccess);
  EXPECT_FALSE(DriverProtects(self));

  // An unsigned build (no own signer is the maker): no check to make.
  KernelComms::SetSignerLookup(nullptr);
  for (const std::vector<std::u16string>& own :
       {std::vector<std::u16string>{}, std::vector<std::u16string>{u"Someone Else AB"}}) {
    {
      std::lock_guard guard(Highreed::State().deviceLock);
      Highreed::State().ownSigners = own;
    }
    EXPECT_EQ(
        KernelComms::ProtectAgentProcess(static_cast<uint32_t>(self), Highreed::kPublisherNames[0]),
        kStatusSuccess);
    EXPECT_TRUE(DriverProtects(self));
    ASSERT_EQ(KernelComms::SetProcessProtected(static_cast<uint32_t>(self), false), kStatusSuccess);
  }
  std::lock_guard guard(Highreed::State().deviceLock);
  Highreed::State().ownSigners.clear();
}

namespace {
// What the kernel feature asked of the program's hooks.
struct HookCalls {
  std::vector<std::string> registered;
  std::vector<std::string> unregistered;
  void (*callback)(uint32_t) = nullptr;
  int maintenances = 0;
};
HookCalls g_hooks;
void RecordRegister(const char* name, void (*callback)(uint32_t)) {
  g_hooks.registered.push_back(name);
  g_hooks.callback = callback;
}
void RecordUnregister(const char* name) { g_hooks.unregistered.push_back(name); }
NimboStatus RecordMaintenance() {
  ++g_hooks.maintenances;
  return kStatusSuccess;
}
}  // namespace

// While the service runs launch-protected, the feature's start registers
// for the agent's process id with the agent link, and the agent the link
// names is protected by the driver (the unsigned test build checks no
// signer); the stop unregisters and keeps the driver copies in order, as
// each connection does. Without launch protection a notification changes
// nothing.
TEST_F(DriverLinkTest, TheLaunchProtectedServiceProtectsTheAgentTheLinkNames) {
  const uint64_t self = static_cast<uint64_t>(getpid());
  ASSERT_EQ(CreateAsync(self, u"agent.exe").get(), STATUS_SUCCESS);
  for (const bool launch_protected : {false, true}) {
    SCOPED_TRACE(launch_protected ? "launch-protected" : "not launch-protected");
    g_hooks = HookCalls{};
    tktest::ScopedPolicyHost host;
    host->serviceProtected = launch_protected;
    PolicyConfig::GetInstance().ClearConfigCallbacks();
    KernelComms::SetSignerLookup(nullptr);
    Highreed::ServiceHooks hooks;
    hooks.registerAgentCallback = &RecordRegister;
    hooks.unregisterAgentCallback = &RecordUnregister;
    hooks.maintainTempDriverFiles = &RecordMaintenance;
    Highreed::SetServiceHooks(hooks);
    ASSERT_EQ(Highreed::Start(), kStatusSuccess);
    EXPECT_EQ(g_hooks.registered, std::vector<std::string>{"kernel"});
    ASSERT_EQ(g_hooks.callback, &Highreed::OnAgentProcessChange);
    EXPECT_TRUE(Highreed::State().ownSigners.empty()) << "an unsigned build";
    (void)Configure(Connected());
    EXPECT_EQ(g_hooks.maintenances, 1) << "after connecting";
    g_hooks.callback(static_cast<uint32_t>(self));
    EXPECT_EQ(DriverProtects(self), launch_protected);
    {
      std::lock_guard guard(Highreed::State().deviceLock);
      EXPECT_EQ(Highreed::State().agentPid,
                launch_protected ? static_cast<uint32_t>(self) : 0xFFFFFFFFu);
      Highreed::State().agentPid = 0xFFFFFFFF;
    }
    Highreed::Stop();
    EXPECT_EQ(g_hooks.unregistered, std::vector<std::string>{"kernel"});
    EXPECT_EQ(g_hooks.maintenances, 2) << "at the stop";
    Highreed::SetServiceHooks({});
    PolicyConfig::GetInstance().ClearConfigCallbacks();
    Highreed::State().stopping = false;
    ASSERT_EQ(CreateAsync(self, u"agent.exe").get(), STATUS_SUCCESS);
  }
}

// The call-stack capture limit follows the policy's switch.
TEST_F(DriverLinkTest, TheCaptureLimitFollowsThePolicy) {
  PolicyKernel::KernelSettings settings = Connected();
  settings.stackCaptureLimit = false;
  (void)Configure(settings);
  EXPECT_EQ(windriver::g_settings.CallStackCaptureDelay.load(), 0u);
  settings.stackCaptureLimit = true;
  (void)Configure(settings);
  EXPECT_EQ(windriver::g_settings.CallStackCaptureDelay.load(), 90000u);
}

namespace {

// A trust filter that holds when both fields have their values.
std::string TrustFilter(const std::string& id, const std::string& field, const std::string& value,
                        const std::string& row_field, const std::string& row_value) {
  const auto exact = [](const std::string& f, const std::string& v) {
    return R"({"type":"exact","field":")" + f + R"(","operator":"included","value":")" + v +
           R"("})";
  };
  return R"({"type":"simple","id":")" + id + R"(","entries":[)" + exact(field, value) + "," +
         exact(row_field, row_value) + "]}";
}

}  // namespace

// A process's trust flags are those of the rows a trust list trusts its
// image for, by the image's name or its path, and none for a process whose
// image no list names.
TEST_F(DriverLinkTest, TrustFlagsAreThoseOfTheRowsTheListsTrustTheImageFor) {
  tktest::SleepingChild sleeper;
  ASSERT_EQ(
      Trust::LoadTrustLists(
          tktest::ListFromJson(
              R"({"entries":[)" +
              TrustFilter("by name", "process.name", "sleep", "event.category", "file") + "," +
              TrustFilter("by path", "process.executable",
                          tktest::ListJsonText(tktest::SleepImagePath()), "event.code",
                          "shellcode_thread") +
              "]}"),
          nullptr),
      kStatusSuccess);
  const struct {
    const char* what;
    uint32_t pid;
    uint32_t flags;
  } cases[] = {
      {"the sleeping child", sleeper.pid(),
       wire::kReplyNoFileReports | wire::kReplyNoThreadReports},
      {"this test", static_cast<uint32_t>(getpid()), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KernelComms::ComputeProcessTrust(c.pid), c.flags);
  }
  Trust::ClearTrustLists(false);
  EXPECT_EQ(KernelComms::ComputeProcessTrust(sleeper.pid()), 0u) << "no lists, no flags";
}

// A creation's flags come from the image path its message carries (the
// device form the driver reports), not from a second read of the process;
// a message without the path reads it from the process.
TEST_F(DriverLinkTest, CreationTrustFlagsComeFromTheImagePathOfTheMessage) {
  tktest::SleepingChild sleeper;
  ASSERT_EQ(Trust::LoadTrustLists(
                tktest::ListFromJson(R"({"entries":[)" +
                                     TrustFilter("by path", "process.executable",
                                                 tktest::ListJsonText(tktest::SleepImagePath()),
                                                 "event.category", "network") +
                                     "]}"),
                nullptr),
            kStatusSuccess);
  WString sleep_native;
  ASSERT_TRUE(winemu::DosPathToDevicePath(tktest::SleepImagePath(), &sleep_native));
  const uint32_t self = static_cast<uint32_t>(getpid());
  const struct {
    const char* what;
    uint32_t pid;
    WString path;
    uint32_t flags;
  } cases[] = {
      {"the message names the trusted image", self, sleep_native, wire::kReplyNoNetworkReports},
      {"the message names another image", sleeper.pid(), u"\\Device\\HarddiskVolume9\\x", 0},
      {"no path: the process is read", sleeper.pid(), u"", wire::kReplyNoNetworkReports},
      {"no path, untrusted process", self, u"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KernelComms::ComputeCreationTrust(c.pid, c.path), c.flags);
  }
  EXPECT_EQ(KernelComms::ComputeCreationTrust(self, sleep_native),
            KernelComms::ComputeProcessTrust(sleeper.pid()))
      << "the message's path converts as the process's own does";

  // The reply context of a creation message presets the flags of the path
  // it carries; a cut path is read from the process instead.
  (void)Configure(Connected());
  KernelComms::SetProcessTrustFunction(&KernelComms::ComputeCreationTrust);
  std::vector<uint8_t> message(wire::kMessageSize, 0);
  wire::Store(message.data(), wire::KernelMessageHeader{1, 0, 998});
  auto* body = wire::BodyAs<wire::ProcessBody>(
      wire::TailOf<wire::KernelMessageHeader>(message.data(), message.size()));
  body->head.type = wire::SYNC_PROCESS;
  body->process_id = self;
  body->is_creation = 1;
  std::copy(sleep_native.begin(), sleep_native.end(), body->image_path);
  for (const uint32_t truncated : {0u, 1u}) {
    SCOPED_TRACE(truncated);
    body->image_path_truncated = truncated;
    const KernelComms::SyncReplyPtr context = KernelComms::CreateSyncReply(message.data());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->presetFlags(), truncated != 0 ? 0u : wire::kReplyNoNetworkReports);
  }
  Trust::ClearTrustLists(false);
  EXPECT_EQ(KernelComms::ComputeCreationTrust(self, sleep_native), 0u) << "no lists, no flags";
}

// At connection the trust of every running process reaches the driver by
// the process's own handle: the entry of each process the driver knows gets
// the flags its image is trusted for (a process without trust loses the
// ones it had), and no send fails.
TEST_F(DriverLinkTest, TheTrustOfEveryRunningProcessReachesTheDriversTable) {
  tktest::SleepingChild sleeper;
  ASSERT_EQ(
      Trust::LoadTrustLists(
          tktest::ListFromJson(
              R"({"entries":[)" +
              TrustFilter("files", "process.name", "sleep", "event.category", "file") + "," +
              TrustFilter("network", "process.name", "sleep", "event.category", "network") + "]}"),
          nullptr),
      kStatusSuccess);
  const uint32_t self = static_cast<uint32_t>(getpid());
  auto& table = windriver::g_process_table;
  for (const uint32_t pid : {self, sleeper.pid()}) {
    kernelemu::ProcessObject live;
    kernelemu::SetLiveProcessesVisible(true);
    ASSERT_EQ(kernelemu::PsLookupProcessByProcessId(pid, &live), STATUS_SUCCESS);
    kernelemu::SetLiveProcessesVisible(false);
    kernelemu::InjectProcess(*live);  // as the host enters a process it found running
    ASSERT_EQ(table.Insert(table.CreateFromProcessId(pid)), STATUS_SUCCESS);
  }
  ASSERT_EQ(table.SetFlags(self, windriver::kProcessTrustMask), STATUS_SUCCESS);

  tktest::LogCapture log(kLogWarning);
  (void)Configure(Connected());
  ASSERT_TRUE(Highreed::State().connected.load());
  EXPECT_EQ(log.Count(kLogWarning, "Failed to set process trust"), 0u);
  windriver::ProcessTable::Snapshot entry{};
  ASSERT_TRUE(table.Lookup(sleeper.pid(), &entry));
  EXPECT_EQ(entry.flags, windriver::kProcessNoFileReports | windriver::kProcessNoNetworkReports);
  bool excluded = false;
  ASSERT_TRUE(windriver::g_network_processes.Lookup(sleeper.pid(), &excluded, nullptr));
  EXPECT_TRUE(excluded);
  ASSERT_TRUE(table.Lookup(self, &entry));
  EXPECT_EQ(entry.flags, 0u) << "this test is trusted for nothing";

  // A refresh that finds the process trusted for less takes the rest back.
  Trust::ClearTrustLists(false);
  EXPECT_EQ(KernelComms::SendProcessTrustForAllProcesses(), kStatusSuccess);
  ASSERT_TRUE(table.Lookup(sleeper.pid(), &entry));
  EXPECT_EQ(entry.flags, 0u);
  ASSERT_TRUE(windriver::g_network_processes.Lookup(sleeper.pid(), &excluded, nullptr));
  EXPECT_FALSE(excluded);
  EXPECT_EQ(log.Count(kLogWarning, "Failed to set process trust"), 0u);
}
