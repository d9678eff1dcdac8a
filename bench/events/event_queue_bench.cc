// Events per second through the events queue: the queue entry, the queue
// thread with the categoriser as its enrichment step, the document dispatch
// and the output intake, into the file output through the document log, as
// in the service. One iteration enqueues a block of events of one kind
// (process creations, file writes, network connections) and waits until the
// file output has received the block before it, so the road stays full; the
// run ends when the last block is out. The enrichment is the feature's own
// with the categoriser as every kind's step, over the feature's process
// cache, which knows the events' process.
//
// BM_DriverMessagesToFileOutput runs the whole road from copied driver
// messages (process creations, file creations and network connections in
// turn) through the kernel-message thread, the kinds' builders and the
// process source's intake. BM_DriverMessagesWithStacksToFileOutput runs the
// same road with a full call stack (64 image frames, three call-site
// samples) on every process creation and file creation, as the driver
// captures them.
//
// The "mix" case enqueues the three kinds in turn. Every case reports
// events (how many went through), events_per_s (all events over the whole
// run, the last block's way to the file included, through the one queue
// thread), cpu_s_per_1k_events: the CPU seconds the whole program (every
// thread of the pipeline) used per 1,000 events, and cpu_us_per_event: the
// same per event in microseconds, user and system time of all threads as
// getrusage counts them. Under callgrind one iteration runs:
// queue_thread_instructions.sh beside counts the queue thread's own
// instructions and allocations per event that way.
//
// The file_cpu_limit variant runs the thread as under a CPU limit, without
// its 200 ms pause between passes. The *_trust_list variants load a user
// trust list of two filters on the process's executable and signer and one
// on the file's path, which no event of the run matches: every event is
// matched and still sent.
//
// BM_IdleLatency: the time from the queue entry of one event, on an idle
// queue, to its document's acceptance by the output intake (reported
// through the document-volume slot right after the intake took it). The
// queue thread pauses 200 ms between passes while no CPU limit is in force,
// so an event that arrives during the pause waits for its end; the
// "cpu_limit" variant shows the latency without the pause.
//
// The program binds itself (and every thread of the pipeline) to the one
// CPU it starts on, so the figures are those of one core; with
// TK_BENCH_ALL_CPUS=1 in the environment the pipeline's threads run on any
// CPU, as in the service. The process heap is set up first, as the service
// sets it up (freed blocks kept for reuse, the heap grown 4 MiB at a time).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "comms/comms_plugin.h"
#include "comms/document_log/document_log.h"
#include "core/logging/logging.h"
#include "driverlink/translation/events_intake.h"
#include "driverlink/translation/file_events.h"
#include "driverlink/translation/kernel_messages.h"
#include "driverlink/translation/network_events.h"
#include "eventlib/categoriser/categorise_test_util.h"
#include "eventlib/file_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "events/cache/process_table_test_util.h"
#include "events/plugin/source_table.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/process_image_facts.h"
#include "events/queue/queue_hooks.h"
#include "events/queue/queue_thread.h"
#include "events/sources/files/file_event_source.h"
#include "events/sources/process/process_event_source.h"
#include "events/state/events_hooks_test_util.h"
#include "policy/lists/policy_lists.h"
#include "rules/common_schema/document_skeletons.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/processes/proc_stat.h"

namespace {

// A whole number of six-message turns (see DriverMessage).
constexpr int kBlock = 9996;
constexpr uint32_t kPid = 4242;

enum class Kind { kProcess, kFile, kNetwork, kMix };

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The user and system time of every thread of the process, as getrusage
// counts it.
double RusageCpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::shared_ptr<Event> MakeEvent(Kind kind, int sequence) {
  if (kind == Kind::kMix) {
    constexpr Kind kTurns[] = {Kind::kProcess, Kind::kFile, Kind::kNetwork};
    kind = kTurns[sequence % 3];
  }
  const WString number = winemu::Utf8ToUtf16(std::to_string(sequence));
  switch (kind) {
    case Kind::kProcess: {
      auto event = std::make_shared<ProcessEvent>(true);
      event->SetPid(kPid);
      event->SetOpcode(1);
      event->SetProcessPath(u"C:\\Program Files\\Vendor\\tool-" + number + u".exe");
      event->SetProcessName(u"tool-" + number + u".exe");
      event->SetCommandLine(u"\"C:\\Program Files\\Vendor\\tool.exe\" --job " + number);
      event->SetUniquePid("unique-" + std::to_string(sequence));
      event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
      return event;
    }
    case Kind::kFile: {
      auto event = std::make_shared<FileEvent>();
      event->SetPid(kPid);
      event->SetOpcode(1);
      event->SetFilePath(u"C:\\Users\\someone\\Documents\\report-" + number + u".docx");
      event->SetFileName(u"report-" + number + u".docx");
      event->SetProcessPath(u"C:\\Program Files\\Office\\word.exe");
      event->SetUniquePid("unique-writer");
      event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
      return event;
    }
    case Kind::kNetwork: {
      auto event = std::make_shared<NetworkEvent>(true);
      event->SetPid(kPid);
      event->SetOpcode(12);
      event->SetSourceAddress(u"10.0.0.5");
      event->SetSourceIpAddress(u"10.0.0.5");
      event->SetSourcePort32(1024 + static_cast<uint32_t>(sequence % 60000));
      event->SetDestinationAddress(u"93.184.216.34");
      event->SetDestinationIpAddress(u"93.184.216.34");
      event->SetDestinationPort32(443);
      event->SetProcessPath(u"C:\\Program Files\\Browser\\browser.exe");
      event->SetUniquePid("unique-browser");
      event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
      return event;
    }
    case Kind::kMix:
      break;
  }
  return nullptr;
}

NimboStatus Categorise(const std::shared_ptr<Event>& event, const Events::CachedProcess&) {
  return tktest::CategoriseByKind(event);
}

// The categoriser as the enrichment of the file, network and process kinds.
NimboStatus CategoriseKinds(void*, int32_t kind, const std::shared_ptr<Event>& event,
                            const Events::CachedProcess& process) {
  return kind >= 2 && kind <= 4 ? Categorise(event, process) : kStatusSuccess;
}

// The process cache, kept off the system's processes.
tktest::TestProcessTable& CacheTable() {
  static auto* const table = new tktest::TestProcessTable(tktest::TestProcessTable::Opens::kNone,
                                                          tktest::TestProcessTable::Listing::kNone);
  return *table;
}

// The enrichment steps of a pipeline: the categoriser alone, or the
// sources' own steps (the service's: facts, trust, categories and the
// process cache's upkeep).
enum class Steps { kCategoriser, kSources };

// The service's pipeline for one benchmark: the document log, the output
// into a file, the events state with its queue thread.
class Pipeline {
 public:
  explicit Pipeline(bool cpu_limit, Steps steps = Steps::kCategoriser) {
    Logging::RemoveAllSinks();
    root_ = (std::filesystem::temp_directory_path() / "tk-bench-XXXXXX").string();
    if (mkdtemp(root_.data()) == nullptr) return;
    winemu::SetSandboxRoot(root_);
    Orx::InstallDocumentSkeletons();
    if (DocumentLogging::Start() != kStatusSuccess) return;
    Comms::InstallClientCreators(context_);
    PolicyComms::CommsSettings settings;
    settings.outputType = Comms::kClientFile;
    settings.filePath = u"C:\\events.ndjson";
    settings.queue.minEvents = 100;
    settings.queue.flushTimeoutMs = 50;
    Quorvel::QuorvelMap response;
    (void)Comms::Configure(context_, &settings, response);
    if (Comms::Start(context_, false) != kStatusSuccess) return;
    Events::CachedProcess process = Events::Cache::ProcessCacheType::Create();
    process->SetPid(kPid);
    process->SetUniquePid("bench-process");
    process->SetProcessPath(u"C:\\Program Files\\Vendor\\host.exe");
    if (cache_.AddProcess(kPid, process) != kStatusSuccess) return;
    Events::InstallProcessCacheHooks(state_, cache_, &enrichment_);
    if (steps == Steps::kSources) {
      Events::InstallSourceEnrichments(enrichment_, state_);
      Events::Sources::InstallFileSourceEnrichments(enrichment_, state_);
      enrichment_.EnableSourceKind(ProcessEvent::kEventType, state_);
      state_.imageFacts = EventsCache::FileImageFacts();
    } else {
      enrichment_.SetKindStepForTesting(&CategoriseKinds, nullptr);
    }
    state_.output = &context_;
    state_.sourcesRunning.store(1);
    auto upper = std::make_shared<Events::ScriptedUpperLayer>();
    upper->cpuLimit = [cpu_limit] { return cpu_limit; };
    upper->documentVolume = [this](int, uint64_t, bool suppressed, const std::string&, bool) {
      if (suppressed) return;
      std::lock_guard<std::mutex> hold(mutex_);
      ++taken_;
      takenCondition_.notify_all();
    };
    state_.upper = upper;
    ok_ = QueueThread::Start(state_) == kStatusSuccess;
  }

  ~Pipeline() {
    (void)QueueThread::Stop(state_);
    Comms::Stop(context_);
    DocumentLogging::Stop();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  bool ok() const { return ok_; }

  // Waits until the file output has received `count` documents in all;
  // false after a minute without that.
  bool WaitSent(uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (context_.documentsSent.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  Events::EventsPluginState& state() { return state_; }
  Comms::CommsContext& context() { return context_; }
  Events::Cache::ProcessCache& cache() { return cache_; }

  uint64_t Taken() {
    std::lock_guard<std::mutex> hold(mutex_);
    return taken_;
  }
  void WaitTaken(uint64_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    takenCondition_.wait(hold, [&] { return taken_ >= count; });
  }

 private:
  std::string root_;
  Comms::CommsContext context_;
  Events::Cache::ProcessCache cache_{CacheTable()};
  Events::NativeEnrichment enrichment_{cache_};
  Events::EventsPluginState state_;
  std::mutex mutex_;
  std::condition_variable takenCondition_;
  uint64_t taken_ = 0;
  bool ok_ = false;
};

// The CPU seconds (user and system) of the process's threads of that name
// so far, from /proc (in clock ticks).
double ThreadCpuSeconds(const std::string& name) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::FILE* comm = std::fopen((task.path() / "comm").c_str(), "r");
    if (comm == nullptr) continue;
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, comm) != nullptr;
    std::fclose(comm);
    if (!read || std::string(text).rfind(name, 0) != 0) continue;
    std::FILE* stat = std::fopen((task.path() / "stat").c_str(), "r");
    if (stat == nullptr) continue;
    char line[1024] = {};
    const bool got = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    winemu::ProcStat fields;
    if (got && winemu::ParseProcStat(line, &fields)) {
      total += static_cast<double>(fields.utime_ticks + fields.stime_ticks) /
               static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return total;
}

// The queue thread's name as the system shows it (cut to 15 bytes).
constexpr char kQueueThreadName[] = "EventsQueueThre";

// Where a run's figures start.
struct RunStart {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = ProcessCpuSeconds();
  double rusage = RusageCpuSeconds();
  double queue = ThreadCpuSeconds(kQueueThreadName);
};

// The run's figures: events per second from the first enqueue to the last
// document out (one queue thread), the program's CPU seconds per 1,000
// events, and the CPU microseconds per event over all threads as getrusage
// counts them (user and system), and the queue thread's own CPU
// microseconds per event (from /proc, in clock ticks).
void Report(benchmark::State& state, uint64_t events, const RunStart& start) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start.wall).count();
  const double cpu_used = ProcessCpuSeconds() - start.cpu;
  const double rusage_used = RusageCpuSeconds() - start.rusage;
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["events"] = static_cast<double>(events);
  state.counters["events_per_s"] = static_cast<double>(events) / seconds;
  state.counters["cpu_s_per_1k_events"] = cpu_used * 1000.0 / static_cast<double>(events);
  state.counters["cpu_us_per_event"] = rusage_used * 1e6 / static_cast<double>(events);
  state.counters["queue_cpu_us_per_event"] =
      (ThreadCpuSeconds(kQueueThreadName) - start.queue) * 1e6 / static_cast<double>(events);
}

// A user trust list that reads a process's executable and signer and a
// file's path, matching none of the run's events.
void LoadBenchTrustList() {
  auto list = std::make_shared<Quorvel::QuorvelMap>();
  (void)list->FromJson(
      R"({"entries":[)"
      R"({"id":"a","type":"simple","entries":[{"type":"exact","field":"process.executable",)"
      R"("operator":"included","value":"C:\Program Files\Other\other.exe"}]},)"
      R"({"id":"b","type":"simple","entries":[{"type":"exact_caseless",)"
      R"("field":"process.code_signature.subject_name","operator":"included","value":"Other Ltd"}]},)"
      R"({"id":"c","type":"simple","entries":[{"type":"wildcard_caseless","field":"file.path",)"
      R"("operator":"included","value":"D:\Other\*"}]}]})",
      0);
  (void)Trust::LoadTrustLists(list, nullptr);
}

void BM_EventsToFileOutput(benchmark::State& state, Kind kind, bool cpu_limit,
                           bool trust_list = false) {
  PolicyLists::TEST_ResetAll();
  if (trust_list) LoadBenchTrustList();
  Pipeline pipeline(cpu_limit);
  if (!pipeline.ok()) {
    state.SkipWithError("the pipeline did not start");
    return;
  }
  int sequence = 0;
  const uint64_t base = pipeline.context().documentsSent.load();
  uint64_t enqueued = 0;
  const RunStart start;
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) {
      while (!Events::Internal::EnqueueEvent(pipeline.state(), MakeEvent(kind, sequence))) {
        // A full queue: the road catches up.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      ++sequence;
    }
    enqueued += kBlock;
    if (!pipeline.WaitSent(base + enqueued - kBlock)) {
      state.SkipWithError("the events did not all reach the output");
      return;
    }
  }
  if (!pipeline.WaitSent(base + enqueued)) {
    state.SkipWithError("the events did not all reach the output");
    return;
  }
  Report(state, enqueued, start);
}

// The whole road from the driver: copied driver messages (process
// creations and exits, file creations and network connections in turn: of
// every six messages, the first starts a process that the fourth ends, so
// the process cache holds what a host's would rather than growing to its
// caps) go through the
// kernel-message queue and its thread, the kinds' builders and the process
// source's intake (which enters each new process into the cache) to the
// events queue and on to the file output.
void PutText(char16_t* field, size_t chars, const std::u16string& text) {
  const size_t n = std::min(text.size(), chars - 1);
  std::memcpy(field, text.data(), n * sizeof(char16_t));
  field[n] = 0;
}

// One creation time for every process of the run: a process's exit names
// the time its creation gave.
constexpr uint64_t kProcessCreated = 133500000000000000ull;

// The pid of the process a process message that many messages into the run
// starts, or ends (the one started three messages before).
uint32_t ProcessIdAt(int sequence, bool creation) {
  return 100000 + static_cast<uint32_t>(creation ? sequence : sequence - 3);
}

// A full call stack as the driver captures it: 64 frames in images, the
// first three with their call-site bytes.
void PutFullStack(wire::CallStackRecord& stack) {
  stack.frame_count = 64;
  for (uint32_t i = 0; i < 64; ++i) {
    stack.frames[i].allocation_base_high = 0x7FF80000 + i;
    stack.frames[i].offset = 0x1000 + 16 * i;
    stack.frames[i].frame_flags = wire::kFrameImage | (0x20u << wire::kFrameProtectionShift);
  }
  stack.code_blocks_used = 3;
  for (uint8_t j = 0; j < 3; ++j) {
    stack.code_blocks[j].frame_index = j;
    std::memset(stack.code_blocks[j].code, 0x90 + j, sizeof stack.code_blocks[j].code);
  }
  stack.process_id = kPid;
  stack.process_create_time = kProcessCreated;
}

std::vector<uint8_t> DriverMessage(int sequence, bool stacks) {
  const std::u16string number = winemu::Utf8ToUtf16(std::to_string(sequence));
  std::vector<uint8_t> bytes(wire::kBodySize, 0);
  if (sequence % 3 == 2) {
    auto* body = reinterpret_cast<wire::NetworkBody*>(bytes.data());
    body->head.type = wire::ASYNC_NETWORK;
    body->head.time_stamp = winemu::GetSystemTimeAsFileTime();
    body->event_kind = 1;  // established
    body->process_id = kPid;
    body->protocol = 4;   // TCP
    body->direction = 2;  // outbound
    body->local_port = static_cast<uint16_t>(1024 + sequence % 60000);
    body->remote_port = 443;
    const uint32_t local = 0x0A000005;   // 10.0.0.5
    const uint32_t remote = 0x5DB8D822;  // 93.184.216.34
    std::memcpy(body->local_address, &local, 4);
    std::memcpy(body->remote_address, &remote, 4);
    PutText(body->image_path, wire::kShortPathFieldChars,
            u"\\Device\\HarddiskVolume3\\Program Files\\Browser\\browser.exe");
  } else if (sequence % 3 == 0) {
    // A creation, or (three messages on) the exit of the process it made.
    const bool creation = sequence % 6 == 0;
    auto* body = reinterpret_cast<wire::ProcessBody*>(bytes.data());
    body->head.type = wire::SYNC_PROCESS;
    body->head.time_stamp = winemu::GetSystemTimeAsFileTime();
    body->process_id = ProcessIdAt(sequence, creation);
    body->parent_process_id = kPid;
    body->creating_process_id = kPid;
    body->is_creation = creation ? 1 : 0;
    body->create_time = kProcessCreated;
    if (!creation) {
      body->exit_time = winemu::GetSystemTimeAsFileTime();
      body->exit_status = 0;
    }
    body->syscall_flags = wire::kDefaultSyscallFlags;
    PutText(body->image_path, wire::kPathFieldChars,
            u"\\Device\\HarddiskVolume3\\Program Files\\Vendor\\tool-" + number + u".exe");
    PutText(body->command_line, wire::kPathFieldChars,
            u"\"C:\\Program Files\\Vendor\\tool.exe\" --job " + number);
    if (stacks && creation) PutFullStack(body->call_stack);
  } else {
    auto* body = reinterpret_cast<wire::FileBody*>(bytes.data());
    body->head.type = wire::ASYNC_LOCAL_FILE;
    body->head.time_stamp = winemu::GetSystemTimeAsFileTime();
    body->process_id = kPid;
    body->parent_process_id = 4100;
    body->thread_id = 77;
    body->operation = wire::kFileCreated;
    body->sequence_number = static_cast<uint32_t>(sequence);
    PutText(body->file_name, sizeof body->file_name / sizeof(char16_t),
            u"C:\\Users\\someone\\Documents\\report-" + number + u".docx");
    if (stacks) PutFullStack(body->call_stack);
  }
  return bytes;
}

// Gives a made message the pid or sequence number of the message that
// many messages into the run.
void Renumber(std::vector<uint8_t>& bytes, int sequence) {
  auto* head = reinterpret_cast<wire::BodyHead*>(bytes.data());
  if (head->type == wire::SYNC_PROCESS) {
    auto* body = reinterpret_cast<wire::ProcessBody*>(bytes.data());
    body->process_id = ProcessIdAt(sequence, body->is_creation != 0);
  } else if (head->type == wire::ASYNC_LOCAL_FILE) {
    reinterpret_cast<wire::FileBody*>(bytes.data())->sequence_number =
        static_cast<uint32_t>(sequence);
  }
}

void RunDriverMessages(benchmark::State& state, bool stacks, bool trust_list = false) {
  PolicyLists::TEST_ResetAll();
  if (trust_list) LoadBenchTrustList();
  Pipeline pipeline(false, Steps::kSources);
  if (!pipeline.ok()) {
    state.SkipWithError("the pipeline did not start");
    return;
  }
  Kernel::KernelMessageContext kernel;
  Events::EventsPluginState* const events = &pipeline.state();
  Events::Cache::ProcessCache* const cache = &pipeline.cache();
  Events::Sources::ProcessEventSource::InstallIntake(*events, *cache);
  Kernel::SetBuilder(Kernel::kEntryFile, &Kernel::FileEntryBuilder);
  Kernel::SetBuilder(Kernel::kEntryNetwork, &Kernel::BuildNetworkEntry);
  Kernel::StartKernelMessageThread(&kernel);
  // One block of messages is made before the run; each block's processes
  // get pids of their own, so none is created while an earlier one under
  // its pid still lives.
  std::vector<std::vector<uint8_t>> messages;
  for (int i = 0; i < kBlock; ++i) messages.push_back(DriverMessage(i, stacks));
  int sequence = 0;
  const uint64_t base = pipeline.context().documentsSent.load();
  uint64_t enqueued = 0;
  bool failed = false;
  const RunStart start;
  for (auto _ : state) {
    for (std::vector<uint8_t>& message : messages) {
      Renumber(message, sequence++);
      while (!Kernel::QueueKernelMessage(message.data(), &kernel, nullptr)) {
        // A full queue: the road catches up.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    enqueued += kBlock;
    if (!pipeline.WaitSent(base + enqueued - kBlock)) {
      failed = true;
      break;
    }
  }
  if (!failed && !pipeline.WaitSent(base + enqueued)) failed = true;
  if (failed) {
    state.SkipWithError("the events did not all reach the output");
  } else {
    Report(state, enqueued, start);
  }
  Kernel::StopKernelMessageThread(&kernel);
  Kernel::SetBuilder(Kernel::kEntryFile, nullptr);
  Kernel::SetBuilder(Kernel::kEntryNetwork, nullptr);
  Kernel::SetEventsIntake(nullptr);
}

void BM_DriverMessagesToFileOutput(benchmark::State& state) { RunDriverMessages(state, false); }

void BM_DriverMessagesWithStacksToFileOutput(benchmark::State& state) {
  RunDriverMessages(state, true);
}

void BM_DriverMessagesToFileOutputTrustList(benchmark::State& state) {
  RunDriverMessages(state, false, true);
}

void BM_IdleLatency(benchmark::State& state, bool cpu_limit) {
  Pipeline pipeline(cpu_limit);
  if (!pipeline.ok()) {
    state.SkipWithError("the pipeline did not start");
    return;
  }
  int sequence = 0;
  for (auto _ : state) {
    const uint64_t target = pipeline.Taken() + 1;
    (void)Events::Internal::EnqueueEvent(pipeline.state(), MakeEvent(Kind::kFile, sequence++));
    pipeline.WaitTaken(target);
    state.PauseTiming();
    // Let the queue go idle again: the thread is back in its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    state.ResumeTiming();
  }
}

// The queue thread's trust check alone, with the bench trust list loaded,
// on an event the enrichment (the categoriser) filled and then changed (as
// every event's enrichment does, so the lists never see a document built
// before): the lists matched on the event's whole cached document (kCached,
// the check as it was) or on the part they read (kPart, the check as the
// queue now makes it for a document nobody else reads).
void BM_TrustCheck(benchmark::State& state, Kind kind, QueueThread::TrustRead read) {
  PolicyLists::TEST_ResetAll();
  LoadBenchTrustList();
  Orx::InstallDocumentSkeletons();
  Events::EventsPluginState events;
  std::shared_ptr<Event> event = MakeEvent(kind, 7);
  (void)tktest::CategoriseByKind(event);
  uint64_t created = winemu::GetSystemTimeAsFileTime();
  uint64_t trusted = 0;
  for (auto _ : state) {
    event->SetEventCreated(++created);
    Quorvel::QuorvelMap unread;
    bool cached_trust = false;
    trusted += QueueThread::IsEventTrusted(events, event, unread, cached_trust, read) ? 1 : 0;
  }
  if (trusted != 0) state.SkipWithError("the bench list trusted an event");
  PolicyLists::TEST_ResetAll();
}

BENCHMARK_CAPTURE(BM_TrustCheck, process_whole, Kind::kProcess, QueueThread::TrustRead::kCached);
BENCHMARK_CAPTURE(BM_TrustCheck, process_part, Kind::kProcess, QueueThread::TrustRead::kPart);
BENCHMARK_CAPTURE(BM_TrustCheck, file_whole, Kind::kFile, QueueThread::TrustRead::kCached);
BENCHMARK_CAPTURE(BM_TrustCheck, file_part, Kind::kFile, QueueThread::TrustRead::kPart);
BENCHMARK_CAPTURE(BM_TrustCheck, network_whole, Kind::kNetwork, QueueThread::TrustRead::kCached);
BENCHMARK_CAPTURE(BM_TrustCheck, network_part, Kind::kNetwork, QueueThread::TrustRead::kPart);

BENCHMARK_CAPTURE(BM_EventsToFileOutput, process, Kind::kProcess, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_EventsToFileOutput, file, Kind::kFile, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_EventsToFileOutput, network, Kind::kNetwork, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_EventsToFileOutput, mix, Kind::kMix, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_EventsToFileOutput, process_trust_list, Kind::kProcess, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_EventsToFileOutput, file_trust_list, Kind::kFile, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_EventsToFileOutput, network_trust_list, Kind::kNetwork, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_DriverMessagesToFileOutput)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_DriverMessagesToFileOutputTrustList)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_DriverMessagesWithStacksToFileOutput)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_EventsToFileOutput, file_cpu_limit, Kind::kFile, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_IdleLatency, no_cpu_limit, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);
BENCHMARK_CAPTURE(BM_IdleLatency, cpu_limit, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  winemu::InitializeProcessHeap();
  const int cpu = std::getenv("TK_BENCH_ALL_CPUS") != nullptr ? -1 : sched_getcpu();
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) std::perror("sched_setaffinity");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
