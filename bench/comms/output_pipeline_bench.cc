// Documents per second through the output pipeline: the intake encodes
// event-sized documents (about 1 KiB) into the on-disk document log, the
// replay consumer brings them back into the in-memory queue and the bulk
// consumer hands them in batches to the output. The pipeline's three threads
// run as in the service; one iteration sends a block of documents and waits
// until the output has received all of them. Three outputs: one that accepts
// everything in memory (the pipeline alone), the document store over its bulk
// API (the local test store on 127.0.0.1, plain HTTP, gzip bodies) and the
// file output. The documents of an iteration go in back to back (the
// pipeline runs while they are handed in); the iteration ends when the
// output has received all of them.
//
// BM_ReplayAfterRestart: the log holds 100,000 documents from an earlier run
// with nothing delivered; one iteration is the restart (the log's start-up
// scan, the pipeline's start) until the output has received all of them.
// Counters: the seconds of the restart and the peak resident memory while
// it ran (the process's high-water mark, reset before the restart).
//
// The figures are asked per core: the program binds itself (and so every
// thread of the pipeline and of the test store) to the one CPU it starts
// on before the benchmarks run.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comms/comms_plugin.h"
#include "comms/document_log/document_log.h"
#include "comms/intake/send_document.h"
#include "comms/outputs/file_client.h"
#include "comms/outputs/lodestack_client.h"
#include "core/logging/logging.h"
#include "testing/document_store_peer.h"
#include "winemu/files/volumes/volumes.h"

#ifndef TK_BENCH_BLOCK
#define TK_BENCH_BLOCK 20000
#endif

namespace {

constexpr int kBlock = TK_BENCH_BLOCK;

class AcceptAll final : public Comms::ClientIface {
 public:
  // `mark` false: the progress mark never moves, so nothing is recorded as
  // delivered.
  explicit AcceptAll(bool mark = true) : mark_(mark) {}
  bool IsAlive(int32_t& status) override {
    status = 0;
    return true;
  }
  bool IsAlive(uint32_t& http) override {
    http = 200;
    return true;
  }
  std::string Name() override { return "AcceptAll"; }
  int32_t OutputType() override { return Comms::kClientFile; }
  void NextHost() override {}
  unsigned CurrentHost() override { return 0; }
  unsigned HostCount() override { return 0; }
  unsigned BulkMaxSize() override { return 0; }
  NimboStatus Send(std::vector<Comms::DocumentHandle>& batch,
                   std::vector<Comms::DocumentHandle>& sent, std::string& mark) override {
    for (Comms::DocumentHandle& document : batch) {
      if (mark_ && document->isLogs && document->id > mark) mark = document->id;
      sent.push_back(std::move(document));
    }
    batch.clear();
    return kStatusSuccess;
  }

 private:
  bool mark_;
};

NimboStatus CreateAcceptAll(const PolicyComms::CommsSettings&,
                            std::shared_ptr<Comms::ClientIface>& out) {
  out = std::make_shared<AcceptAll>();
  return kStatusSuccess;
}

NimboStatus CreateAcceptAllUnmarked(const PolicyComms::CommsSettings&,
                                    std::shared_ptr<Comms::ClientIface>& out) {
  out = std::make_shared<AcceptAll>(false);
  return kStatusSuccess;
}

void FillEvent(Quorvel::QuorvelMap& map, int sequence) {
  (void)map.SetStringByPath("data_stream.type", true, "logs");
  (void)map.SetStringByPath("data_stream.dataset", true, "endpoint.events.process");
  (void)map.SetStringByPath("data_stream.namespace", true, "default");
  (void)map.SetStringByPath("event.kind", true, "event");
  (void)map.SetStringByPath("event.action", true, "start");
  (void)map.SetU64ByPath("event.sequence", true, static_cast<uint64_t>(sequence));
  (void)map.SetStringByPath("process.executable", true,
                            "C:\\Program Files\\Vendor\\Application\\bin\\application.exe");
  (void)map.SetStringByPath("process.command_line", true, std::string(600, 'a'));
  (void)map.SetStringByPath("process.parent.executable", true, "C:\\Windows\\explorer.exe");
  (void)map.SetStringByPath("user.name", true, "operator");
  (void)map.SetStringByPath("host.name", true, "bench-host");
}

enum class Output { kAcceptAll, kDocumentStore, kFile };

// Runs the pipeline into `output`; the progress counter is the pipeline's
// own count of delivered documents.
void RunPipeline(benchmark::State& state, Output output) {
  Logging::RemoveAllSinks();
  std::string root = (std::filesystem::temp_directory_path() / "tk-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  winemu::SetSandboxRoot(root);
  std::unique_ptr<tktest::DocumentStorePeer> store;
  if (output == Output::kDocumentStore) {
    tktest::DocumentStorePeer::Options options;
    options.tagline = Comms::LodestackClient::kDefaultTagline;
    options.keep_documents = false;
    store = std::make_unique<tktest::DocumentStorePeer>(options);
    if (!store->ok()) {
      state.SkipWithError("the test store did not start");
      return;
    }
  }
  if (DocumentLogging::Start() != kStatusSuccess) {
    state.SkipWithError("the document log did not start");
    return;
  }
  {
    Comms::CommsContext context;
    PolicyComms::CommsSettings settings;
    switch (output) {
      case Output::kAcceptAll:
        Comms::SetClientCreator(context, Comms::kClientFile, &CreateAcceptAll);
        settings.outputType = Comms::kClientFile;
        break;
      case Output::kDocumentStore:
        Comms::InstallClientCreators(context);
        settings.outputType = Comms::kClientLodestack;
        settings.lodestack.hosts = {store->BaseUrl()};
        settings.lodestack.bulkMaxSize = 1600;
        break;
      case Output::kFile:
        Comms::InstallClientCreators(context);
        settings.outputType = Comms::kClientFile;
        break;
    }
    settings.filePath = u"C:\\bench-output.ndjson";
    settings.queue.minEvents = 100;
    settings.queue.flushTimeoutMs = 50;
    Quorvel::QuorvelMap response;
    (void)Comms::Configure(context, &settings, response);
    if (output == Output::kDocumentStore) {
      // The document store's replay period is a policy value in whole
      // seconds (30 by default); the benchmark gives it the file output's
      // 30 ms so that both measure the same pipeline.
      Mutex::SrwLockGuard hold(context.sendSignal.lock, Mutex::SrwMode::kExclusive);
      context.replayWaitMs = 30;
    }
    if (Comms::Start(context, false) != kStatusSuccess) {
      state.SkipWithError("the pipeline did not start");
    } else {
      int sequence = 0;
      for (auto _ : state) {
        const uint64_t target = context.documentsSent.load() + kBlock;
        for (int i = 0; i < kBlock; ++i) {
          Quorvel::QuorvelMap map;
          FillEvent(map, sequence++);
          while (Comms::SendDocument(context, map, 0) == kStatusQueueIsFullEventWasDropped) {
            std::this_thread::yield();
          }
        }
        while (context.documentsSent.load() < target) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      state.SetItemsProcessed(state.iterations() * kBlock);
      state.SetBytesProcessed(state.iterations() * kBlock * 1024);
      Comms::Stop(context);
    }
  }
  DocumentLogging::Stop();
  store.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// The peak resident set of the process in KiB ("VmHWM"), and its reset.
uint64_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ReplayAfterRestart(benchmark::State& state) {
  constexpr int kStored = 100000;
  Logging::RemoveAllSinks();
  std::string root = (std::filesystem::temp_directory_path() / "tk-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  winemu::SetSandboxRoot(root);
  if (DocumentLogging::Start() != kStatusSuccess) {
    state.SkipWithError("the document log did not start");
    return;
  }
  {
    // The earlier run: documents logged, the pipeline never started.
    Comms::CommsContext filler;
    for (int i = 0; i < kStored; ++i) {
      Quorvel::QuorvelMap map;
      FillEvent(map, i);
      while (Comms::SendDocument(filler, map, 0) == kStatusQueueIsFullEventWasDropped) {
        std::this_thread::yield();
      }
    }
    while (DocumentLogging::Queue.Size() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  DocumentLogging::Stop();
  double seconds = 0;
  uint64_t peak = 0;
  for (auto _ : state) {
    ResetPeakResident();
    const auto start = std::chrono::steady_clock::now();
    if (DocumentLogging::Start() != kStatusSuccess) {
      state.SkipWithError("the document log did not start again");
      break;
    }
    Comms::CommsContext context;
    Comms::SetClientCreator(context, Comms::kClientFile, &CreateAcceptAllUnmarked);
    PolicyComms::CommsSettings settings;
    settings.outputType = Comms::kClientFile;
    settings.queue.minEvents = 100;
    settings.queue.flushTimeoutMs = 50;
    Quorvel::QuorvelMap response;
    (void)Comms::Configure(context, &settings, response);
    if (Comms::Start(context, false) != kStatusSuccess) {
      state.SkipWithError("the pipeline did not start");
      break;
    }
    // The replay sends the stored backlog without waiting for a new event.
    while (context.documentsSent.load() < static_cast<uint64_t>(kStored)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = PeakResidentKiB();
    Comms::Stop(context);
    DocumentLogging::Stop();
    // Nothing was marked delivered (the output raises no mark), so every
    // iteration replays the same log.
  }
  state.counters["restart_s"] = seconds;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.SetItemsProcessed(state.iterations() * kStored);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void BM_IntakeToOutput(benchmark::State& state) { RunPipeline(state, Output::kAcceptAll); }
void BM_IntakeToDocumentStore(benchmark::State& state) {
  RunPipeline(state, Output::kDocumentStore);
}
void BM_IntakeToFileOutput(benchmark::State& state) { RunPipeline(state, Output::kFile); }

BENCHMARK(BM_IntakeToOutput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntakeToDocumentStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntakeToFileOutput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplayAfterRestart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const int cpu = sched_getcpu();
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
