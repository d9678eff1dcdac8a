// The rules engine under a realistic rule set: 100 behaviour rules of the
// process, file, network, registry, dns, library and api categories (single
// event filters, a few sequences, a few lineage checks and one rule on
// `any`) loaded into a private engine state, with events of those
// categories as their sources fill them.
//
//   BM_EvaluateEvent      conversion and ingest of one event on the calling
//                         thread (what "RulesEngineThread" does per event);
//                         items/s is events per second of one core;
//                         rules/event is how many rules evaluated each event.
//   BM_EvaluateEventAttributed  the same with the plugin's process cache
//                         holding every pid of the stream (the measurement
//                         is named after each event's process).
//   BM_ConvertOnly,       its two halves: the rule document alone, and the
//   BM_IngestOnly         ingest of documents converted beforehand.
//   BM_EvaluateEventLocalRun  BM_EvaluateEvent with the rules `make run` loads.
//   BM_ConvertCut/0, /1   the document as evaluated: only what the set's own
//                         rules (0) or `make run`'s (1) read.
//   BM_EngineThread       the same through OnEvent and the real thread;
//                         events/cpu-s is per second of the thread's own CPU
//                         time (from its schedstat), events/s is wall time.
//   BM_OfferedRate/N      a producer paces N events/s through OnEvent for 3 s;
//                         refused is RefusedEvents over the run (0 is the
//                         goal), engine-cpu the thread's share of one core.
//   BM_AlertLatency/N     OnEvent of a matching event to the hand-over of its
//                         alert to the output (EngineServices::Send), with N
//                         background events/s offered; p50-us, p99-us, max-us
//                         of the markers evaluated; markers-refused is how
//                         many the full queue refused (never evaluated, so no
//                         alert), refused the background events it refused.
//   BM_PreventKill        OnEvent of a prevent-mode rule's event to the end
//                         of the real sleeping child it names (kill_process
//                         on the response pool), seen through a pidfd;
//                         p50-ms, p99-ms, max-ms.
//
// The machine is shared: read several repetitions, and bind to one CPU
// (`taskset -c N`) for BM_EvaluateEvent. The latency benchmarks run one
// iteration each and report their figures as counters.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "bench/live_bench_util.h"
#include "document/values/quorvel_map.h"
#include "eventlib/api_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/event_documents_test_util.h"
#include "eventlib/file_event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "eventlib/registry_event.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "events/queue/queue_hooks.h"
#include "events/state/events_plugin_state.h"
#include "platform/process/process_test_util.h"
#include "rules/common_schema/test_host_test_util.h"
#include "rules/engine/engine/engine_services_test_util.h"
#include "rules/engine/engine/engine_thread.h"
#include "rules/engine/engine/evaluation.h"
#include "rules/engine/responses/response_job.h"
#include "rules/engine/responses/response_services_test_util.h"
#include "rules/engine/rules/ruleset_loader.h"
#include "testing/local_run_rules.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"

namespace {

using Clock = std::chrono::steady_clock;
using RulesEngine::EngineState;

constexpr size_t kRuleCount = 100;
constexpr size_t kPoolSize = 1024;
constexpr uint32_t kBasePid = 20000;
constexpr uint32_t kPidCount = 64;
constexpr char kAlertName[] = "alerttarget.exe";
constexpr char kKillName[] = "killtarget.exe";

WString W(const std::string& text) { return WString(text.begin(), text.end()); }

std::string JsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string RuleObject(const std::string& id, const std::string& query,
                       const std::string& extra = "") {
  return "{\"rule\": {\"id\": \"" + id + "\", \"name\": \"Rule " + id +
         "\", \"version\": \"1\"}, \"query\": \"" + JsonEscape(query) +
         "\", \"max_endpoint_version\": null, \"min_endpoint_version\": null" + extra + "}";
}

// Rule i of the set; none of them matches the benchmark's events.
std::string RuleQuery(size_t i) {
  const std::string n = std::to_string(i);
  switch (i % 20) {
    case 0:
      return "process where process.name == \"tool" + n + ".exe\"";
    case 1:
      return "process where process.name : (\"a" + n + ".exe\", \"b" + n +
             ".exe\") and process.args : \"-enc" + n + "\"";
    case 2:
      return "process where process.parent.name == \"winword.exe\" and process.name in~ (\"cmd" +
             n + ".exe\", \"pwsh" + n + ".exe\")";
    case 3:
      return "process where startswith~(process.executable, \"C:\\\\Users\\\\Public" + n +
             "\\\\\") or endswith~(process.name, \"." + n + "scr\")";
    case 4:
      return "file where file.extension : \"ex" + n +
             "\" and file.path like~ \"C:\\\\Users\\\\*\\\\AppData\\\\*" + n + "*\"";
    case 5:
      return "file where file.name in~ (\"secret" + n + ".doc\", \"keys" + n + ".txt\")";
    case 6:
      return "file where endswith~(file.path, \".lock" + n + "\") and file.size > 100";
    case 7:
      return "network where destination.port in (" + std::to_string(4000 + i) + ", " +
             std::to_string(5000 + i) + ") and network.direction == \"egress\"";
    case 8:
      return "network where cidrmatch(destination.ip, \"10." + n + ".0.0/16\")";
    case 9:
      return "registry where registry.path like~ \"HKEY_USERS\\\\*\\\\Run\\\\evil" + n + "*\"";
    case 10:
      return "registry where registry.value == \"value" + n +
             "\" and registry.data.strings : \"*\\\\AppData\\\\" + n + "*\"";
    case 11:
      return "dns where dns.question.name : \"*.evil" + n + ".com\"";
    case 12:
      return "library where dll.name == \"evil" + n +
             ".dll\" and dll.code_signature.trusted == false";
    case 13:
      return "api where process.Ext.api.name == \"VirtualAllocEx\" and Target.process.name == "
             "\"lsass" +
             n + ".exe\"";
    case 14:
      return "process where process.command_line regex~ \".*evil" + n + "[a-z]+.*\"";
    case 15:
      return "process where process.name == \"child" + n +
             ".exe\" and descendant of [process where process.name == \"root" + n + ".exe\"]";
    case 16:
      return "sequence by process.entity_id with maxspan=1m [network where process.name : \"ps" +
             n + ".exe\" and network.direction == \"egress\"] [file where file.extension : \"exe" +
             n + "\"]";
    case 17:
      return "file where file.extension == \"ps" + n +
             "\" and child of [process where process.name == \"office" + n + ".exe\"]";
    case 18:
      return i == 18 ? "any where process.name == \"any" + n + ".exe\""
                     : "registry where registry.key == \"Software\\\\Evil" + n + "\"";
    default:
      return "sequence by process.entity_id with maxspan=30s [process where process.name == \"s" +
             n + ".exe\"] [registry where registry.value == \"v" + n +
             "\"] until [process where event.type == \"end\"]";
  }
}

std::vector<std::string> RuleSet(const std::string& extra_rule = "") {
  std::vector<std::string> rules;
  for (size_t i = 0; i < kRuleCount; ++i)
    rules.push_back(RuleObject("b" + std::to_string(i), RuleQuery(i)));
  if (!extra_rule.empty()) rules.push_back(extra_rule);
  return rules;
}

void SetProcessOf(Event& event, uint32_t pid, const std::string& name, uint64_t timestamp) {
  event.SetTimestamp(timestamp);
  event.SetEventCreated(timestamp);
  event.SetEventIdString("OmNje295d5z9Aexa+++++++i");
  event.SetPid(pid);
  event.SetUniquePid("entity-" + std::to_string(pid));
  event.SetUniqueParentPid("entity-" + std::to_string(pid - 1));
  event.SetProcessPath(W("C:\\Program Files\\App\\" + name));
  event.SetProcessName(W(name));
  event.SetCommandLine(W("\"C:\\Program Files\\App\\" + name + "\" --serve --port 8080"));
  event.SetUserName(u"alice");
  event.SetUserDomain(u"CORP");
  event.SetUserSid("S-1-5-21-1004336348-1177238915-682003330-512");
  event.SetProcessAncestry({"nPg62HRwfI7wJq9t9XBvlA", "/dJOi8ZHNiOQy/W4pnL9BQ",
                            "7E3IFaid9lVadzR58+v6kQ", "GKKfQEcYS/Q4lT7T1UTOeQ"});
}

std::shared_ptr<ProcessEvent> ProcessRecord(uint32_t pid, const std::string& name,
                                            uint64_t timestamp, int32_t opcode) {
  auto event = std::make_shared<ProcessEvent>(true);
  SetProcessOf(*event, pid, name, timestamp);
  event->SetOpcode(opcode);
  event->SetPpid(pid - 1);
  event->SetArgs({W(name), u"--serve", u"--port", u"8080"});
  event->SetParentProcessName(u"services.exe");
  event->SetParentProcessPath(u"C:\\Windows\\System32\\services.exe");
  event->SetParentCommandLine(u"C:\\Windows\\System32\\services.exe");
  event->SetSha256("4add4bb89d8ca0e3b1bd861130ddd7ae0fd9617a8055de0a38c8d2ca1ac95723");
  event->SetWorkingDirectory(u"C:\\Program Files\\App\\");
  return event;
}

// Event i of the stream: file 35%, process 15% (starts and ends in turn),
// network 15%, registry 15%, library 8%, dns 7%, api 5%.
std::shared_ptr<Event> StreamEvent(size_t i) {
  const uint32_t pid = kBasePid + static_cast<uint32_t>(i % kPidCount);
  const uint64_t timestamp = tktest::kSampleTime + i * 10000;
  const std::string name = "app" + std::to_string(i % 17) + ".exe";
  const size_t slot = i % 100;
  if (slot < 35) {
    auto event = std::make_shared<FileEvent>();
    SetProcessOf(*event, pid, name, timestamp);
    event->SetOpcode(2);
    const std::string file = "report-" + std::to_string(i) + ".docx";
    event->SetFilePath(W("C:\\Users\\alice\\Documents\\" + file));
    event->SetFileName(W(file));
    event->SetFileExtension(u"docx");
    event->SetFileSize(48213);
    event->SetEventCategory({"file"});
    event->SetEventTypeOrx({"change"});
    event->SetEventAction({"overwrite"});
    return event;
  }
  if (slot < 50) {
    // A start, then the end of the same pid 64 events later.
    return ProcessRecord(pid, name, timestamp, (i / kPidCount) % 2 == 0 ? 1 : 2);
  }
  if (slot < 65) {
    auto event = std::make_shared<NetworkEvent>(true);
    SetProcessOf(*event, pid, name, timestamp);
    event->SetSourceIpAddress(u"10.0.2.15");
    event->SetSourcePort32(51234);
    event->SetDestinationIpAddress(u"93.184.215.14");
    event->SetDestinationPort32(443);
    event->SetNetworkTransport("tcp");
    event->SetNetworkType("ipv4");
    event->SetNetworkDirection("egress");
    event->SetEventCategory({"network"});
    event->SetEventAction({"connection_attempted"});
    return event;
  }
  if (slot < 80) {
    auto event = std::make_shared<RegistryEvent>();
    SetProcessOf(*event, pid, name, timestamp);
    event->SetKeyPath(u"HKEY_USERS\\S-1-5-21\\Software\\App\\Settings\\Window");
    event->SetRegistryKey(u"Software\\App\\Settings");
    event->SetRegistryHive(u"HKEY_USERS");
    event->SetRegistryValue(u"Window");
    event->SetRegistryDataStrings({u"1024x768"});
    event->SetRegistryDataType("REG_SZ");
    return event;
  }
  if (slot < 88) {
    auto event = std::make_shared<ImageLoadEvent>();
    SetProcessOf(*event, pid, name, timestamp);
    event->SetImagePath(u"C:\\Windows\\System32\\kernelbase.dll");
    event->SetImageName(u"kernelbase.dll");
    event->SetDllSignatureStatus(u"trusted");
    event->SetDllSignatureTrusted(true);
    return event;
  }
  if (slot < 95) {
    auto event = std::make_shared<DnsEvent>();
    SetProcessOf(*event, pid, name, timestamp);
    event->SetQueryName(u"updates.example.com");
    event->SetQueryResults({u"93.184.215.14"});
    return event;
  }
  auto event = std::make_shared<ApiEvent>();
  SetProcessOf(*event, pid, name, timestamp);
  event->SetApiName("VirtualProtect");
  event->SetTargetProcessName(W(name));
  return event;
}

// A private engine: its state, output, caches and response pool.
class Rig {
 public:
  // With `artifact`, its rules in place of the set's own.
  explicit Rig(RulesEngine::ProtectionMode mode, const std::string& extra_rule = "",
               const std::string& artifact = "") {
    tktest::SetTestHost();
    ResponseActions::ResponsePoolOptions options;
    options.threads = 2;
    options.queueCapacity = 64;
    options.services =
        std::make_shared<tktest::TestResponseServices>(cache_, [this](Quorvel::QuorvelMap&) {
          responded.Add(1);
          return kStatusSuccess;
        });
    pool_ = std::make_unique<ResponseActions::RuleResponsePool>(
        std::make_shared<ResponseActions::ResponseThreadList>(), std::move(options));
    state.services = std::make_shared<tktest::TestEngineServices>(
        [this](Quorvel::QuorvelMap&) {
          sentAt.store(Clock::now().time_since_epoch().count());
          sent.Add(1);
          return kStatusSuccess;
        },
        &cache_, pool_.get());
    RulesEngine::RulesetResult result;
    result.status = Response::kActionSuccess;
    std::string text = "{\"manifest\": {\"version\": \"1\"}, \"rules\": [";
    const std::vector<std::string> rules = RuleSet(extra_rule);
    for (size_t i = 0; i < rules.size(); ++i) text += (i ? "," : "") + rules[i];
    text += "]}";
    if (!artifact.empty()) text = artifact;
    if (RulesEngine::LoadRuleset(state, Buffer(text), RulesEngine::Production, mode, result) !=
            kStatusSuccess ||
        (artifact.empty() && state.environment->RuleCount() != rules.size())) {
      std::fprintf(stderr, "the rule set did not load (%zu rules)\n",
                   state.environment->RuleCount());
      std::abort();
    }
    for (size_t i = 0; i < kPoolSize; ++i) events.push_back(StreamEvent(i));
  }
  ~Rig() {
    (void)RulesEngine::Stop(state);
    ResponseActions::StopRuleResponses(*pool_);
  }

  // Evaluations made by every rule so far.
  uint64_t Evaluations() {
    uint64_t total = 0;
    for (const TyqLib::RuleRecord& record : state.environment->Rules()) {
      total += record.query->evaluations;
    }
    return total;
  }

  Events::Cache::ProcessCache& cache() { return cache_; }

  std::vector<std::shared_ptr<Event>> events;
  tkbench::WaitableCount sent;
  tkbench::WaitableCount responded;
  std::atomic<int64_t> sentAt{0};
  // Before the cache and the pool, which the engine's services name.
  EngineState state;

 private:
  Events::Cache::ProcessCache cache_;
  std::unique_ptr<ResponseActions::RuleResponsePool> pool_;
};

// Nanoseconds "RulesEngineThread" has run, from its schedstat; -1 when the
// thread is not found.
int64_t EngineThreadNanoseconds() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("RulesEngineThr", 0) != 0) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    int64_t ns = -1;
    schedstat >> ns;
    return ns;
  }
  return -1;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void ReportLatencies(benchmark::State& state, const std::vector<double>& values, const char* unit) {
  state.counters[std::string("p50-") + unit] = Percentile(values, 0.50);
  state.counters[std::string("p99-") + unit] = Percentile(values, 0.99);
  state.counters[std::string("max-") + unit] = Percentile(values, 1.0);
  state.counters["samples"] = static_cast<double>(values.size());
}

// Offers `rate` events/s of the pool through OnEvent from its own thread
// until stopped; counts what it offered.
class Producer {
 public:
  Producer(Rig& rig, double rate) : rig_(rig), rate_(rate) {
    if (rate_ > 0) thread_ = std::thread([this] { Run(); });
  }
  ~Producer() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint64_t offered() const { return offered_.load(); }

 private:
  void Run() {
    const auto start = Clock::now();
    uint64_t next = 0;
    while (!stop_.load()) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const auto due = static_cast<uint64_t>(elapsed * rate_);
      while (next < due) {
        RulesEngine::OnEvent(rig_.events[next % rig_.events.size()], &rig_.state);
        ++next;
      }
      offered_.store(next);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  Rig& rig_;
  const double rate_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> offered_{0};
  std::thread thread_;
};

void BM_EvaluateEvent(benchmark::State& state) {
  Rig rig(1);
  size_t next = 0;
  // One pass first, so that lineage and sequence state is at its steady size.
  for (const auto& event : rig.events) (void)RulesEngine::EvaluateEvent(rig.state, event);
  const uint64_t before = rig.Evaluations();
  for (auto _ : state) {
    (void)RulesEngine::EvaluateEvent(rig.state, rig.events[next]);
    next = (next + 1) % rig.events.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["rules/event"] =
      static_cast<double>(rig.Evaluations() - before) / static_cast<double>(state.iterations());
  state.counters["alerts"] = static_cast<double>(rig.sent.count());
}
BENCHMARK(BM_EvaluateEvent);

// BM_EvaluateEvent with the events plugin's process cache installed and
// every pid of the stream cached, as in the service: each event's
// measurement is attributed to its process's path. One rig serves every
// run (it is warmed once), so that under callgrind the difference of two
// runs' instructions over their difference in events is the steady cost
// of one event.
void BM_EvaluateEventAttributed(benchmark::State& state) {
  static Rig* const rig = [] {
    auto* made = new Rig(1);  // kept to the end of the program
    for (uint32_t i = 0; i < kPidCount; ++i) {
      const std::string name = "app" + std::to_string(i % 17) + ".exe";
      Events::CachedProcess process = Events::Cache::ProcessCacheType::Create();
      process->SetPid(kBasePid + i);
      process->SetUniquePid("entity-" + std::to_string(kBasePid + i));
      process->SetProcessName(W(name));
      process->SetProcessPath(W("C:\\Program Files\\App\\" + name));
      if (made->cache().AddProcess(kBasePid + i, process) != kStatusSuccess) std::abort();
    }
    return made;
  }();
  static bool warmed = false;
  Events::EventsPluginState& plugin = Events::PluginState();
  Events::InstallProcessCacheHooks(plugin, rig->cache());
  if (!warmed) {
    for (const auto& event : rig->events) (void)RulesEngine::EvaluateEvent(rig->state, event);
    warmed = true;
  }
  static size_t next = 0;
  for (auto _ : state) {
    (void)RulesEngine::EvaluateEvent(rig->state, rig->events[next]);
    next = (next + 1) % rig->events.size();
  }
  Events::RemoveProcessCacheHooks(plugin);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EvaluateEventAttributed);

// BM_EvaluateEvent with the rules `make run` gives the endpoint.
void BM_EvaluateEventLocalRun(benchmark::State& state) {
  Rig rig(1, "", tktest::LocalRunRulesArtifact());
  size_t next = 0;
  for (const auto& event : rig.events) (void)RulesEngine::EvaluateEvent(rig.state, event);
  for (auto _ : state) {
    (void)RulesEngine::EvaluateEvent(rig.state, rig.events[next]);
    next = (next + 1) % rig.events.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["alerts"] = static_cast<double>(rig.sent.count());
}
BENCHMARK(BM_EvaluateEventLocalRun);

// The rule document of each event as the engine builds it for evaluation
// (only the leaves the loaded rules read), beside BM_ConvertOnly's whole
// one: with the set's own rules (0) and with `make run`'s (1).
void BM_ConvertCut(benchmark::State& state) {
  Rig rig(1, "", state.range(0) == 1 ? tktest::LocalRunRulesArtifact() : std::string());
  for (const auto& event : rig.events) (void)RulesEngine::EvaluateEvent(rig.state, event);
  std::vector<const EventLib::RuleFieldMask*> masks;
  for (const auto& event : rig.events) {
    const auto found = rig.state.documentMasks.find(std::type_index(typeid(*event)));
    masks.push_back(found == rig.state.documentMasks.end() ? nullptr : &found->second);
  }
  size_t next = 0;
  std::shared_ptr<TyqLib::RuleEvent> document;
  for (auto _ : state) {
    (void)rig.events[next]->BuildRuleDocument(document, masks[next]);
    next = (next + 1) % rig.events.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ConvertCut)->Arg(0)->Arg(1);

// The two halves of BM_EvaluateEvent: the rule document of each event
// (released in the next conversion, as the engine releases it), and the
// ingest of documents converted beforehand.
void BM_ConvertOnly(benchmark::State& state) {
  Rig rig(1);
  size_t next = 0;
  std::shared_ptr<TyqLib::RuleEvent> document;
  for (auto _ : state) {
    (void)rig.events[next]->ToRuleDocument(document);
    next = (next + 1) % rig.events.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ConvertOnly);

void BM_IngestOnly(benchmark::State& state) {
  Rig rig(1);
  std::vector<std::shared_ptr<TyqLib::RuleEvent>> documents(rig.events.size());
  for (size_t i = 0; i < rig.events.size(); ++i) (void)rig.events[i]->ToRuleDocument(documents[i]);
  TyqLib::Environment& environment = *rig.state.environment;
  std::vector<TyqLib::RuleMatch> matches;
  for (const auto& document : documents) environment.Ingest(document, matches);
  const uint64_t before = rig.Evaluations();
  size_t next = 0;
  for (auto _ : state) {
    environment.Ingest(documents[next], matches);
    next = (next + 1) % documents.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["rules/event"] =
      static_cast<double>(rig.Evaluations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IngestOnly);

// Pushes `count` pool events into the engine's queue, never overfilling it,
// then one matching event, and waits for its alert. The room left is read
// once per batch, and the producer sleeps between batches, so that it
// takes the queue's lock from the engine thread as little as it can.
void DriveThrough(Rig& rig, uint64_t count, const std::shared_ptr<Event>& marker) {
  const uint64_t alerts = rig.sent.count();
  uint64_t i = 0;
  while (i < count) {
    const uint64_t room = RulesEngine::kEngineQueueCapacity - 1 - rig.state.eventQueue.Size();
    for (uint64_t n = 0; n < room && i < count; ++n, ++i) {
      RulesEngine::OnEvent(rig.events[i % rig.events.size()], &rig.state);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  RulesEngine::OnEvent(marker, &rig.state);
  rig.sent.WaitFor(alerts + 1);
}

// Offers the event until the engine's queue takes it (a full queue refuses
// it, counted); the engine drains meanwhile.
void OfferUntilQueued(Rig& rig, const std::shared_ptr<Event>& event) {
  while (!RulesEngine::QueueEvent(rig.state, event)) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

std::string AlertRule() {
  return RuleObject("alert", std::string("process where process.name == \"") + kAlertName + "\"");
}

void BM_EngineThread(benchmark::State& state) {
  Rig rig(1, AlertRule());
  const auto marker = ProcessRecord(kBasePid + kPidCount + 1, kAlertName, tktest::kSampleTime, 3);
  if (RulesEngine::Start(rig.state) != kStatusSuccess) std::abort();
  constexpr uint64_t kBatch = 20000;
  DriveThrough(rig, rig.events.size(), marker);
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const int64_t cpu_before = EngineThreadNanoseconds();
    const auto wall_before = Clock::now();
    DriveThrough(rig, kBatch, marker);
    wall += std::chrono::duration<double>(Clock::now() - wall_before).count();
    cpu += static_cast<double>(EngineThreadNanoseconds() - cpu_before) / 1e9;
  }
  const double events = static_cast<double>(state.iterations()) * static_cast<double>(kBatch + 1);
  state.counters["events/cpu-s"] = cpu > 0 ? events / cpu : 0;
  state.counters["events/s"] = wall > 0 ? events / wall : 0;
  state.counters["refused"] = static_cast<double>(RulesEngine::RefusedEvents(rig.state));
}
BENCHMARK(BM_EngineThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OfferedRate(benchmark::State& state) {
  const auto rate = static_cast<double>(state.range(0));
  Rig rig(1, AlertRule());
  if (RulesEngine::Start(rig.state) != kStatusSuccess) std::abort();
  const auto marker = ProcessRecord(kBasePid + kPidCount + 1, kAlertName, tktest::kSampleTime, 3);
  uint64_t refused = 0;
  uint64_t offered = 0;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const uint64_t refused_before = RulesEngine::RefusedEvents(rig.state);
    const int64_t cpu_before = EngineThreadNanoseconds();
    const auto start = Clock::now();
    {
      Producer producer(rig, rate);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      producer.Stop();
      offered += producer.offered();
    }
    // Everything offered is evaluated before the figures are read: the
    // marker goes in once the queue has room for it.
    const uint64_t alerts = rig.sent.count();
    OfferUntilQueued(rig, marker);
    rig.sent.WaitFor(alerts + 1);
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += static_cast<double>(EngineThreadNanoseconds() - cpu_before) / 1e9;
    refused += RulesEngine::RefusedEvents(rig.state) - refused_before;
  }
  state.counters["offered/s"] = static_cast<double>(offered) / wall;
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["engine-cpu"] = cpu / wall;
}
BENCHMARK(BM_OfferedRate)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlertLatency(benchmark::State& state) {
  Rig rig(1, AlertRule());
  if (RulesEngine::Start(rig.state) != kStatusSuccess) std::abort();
  const auto marker = ProcessRecord(kBasePid + kPidCount + 1, kAlertName, tktest::kSampleTime, 3);
  std::vector<double> latencies;
  uint64_t markers_refused = 0;
  uint64_t markers_lost = 0;
  for (auto _ : state) {
    const uint64_t refused_before = RulesEngine::RefusedEvents(rig.state);
    Producer background(rig, static_cast<double>(state.range(0)));
    for (int i = 0; i < 2000; ++i) {
      const uint64_t alerts = rig.sent.count();
      const int64_t start = Clock::now().time_since_epoch().count();
      // A marker the full queue refuses is never evaluated: it is counted,
      // not waited for.
      if (!RulesEngine::QueueEvent(rig.state, marker)) {
        ++markers_refused;
      } else if (!rig.sent.WaitFor(alerts + 1)) {
        ++markers_lost;
      } else {
        latencies.push_back(static_cast<double>(rig.sentAt.load() - start) / 1e3);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    background.Stop();
    state.counters["refused"] =
        static_cast<double>(RulesEngine::RefusedEvents(rig.state) - refused_before);
  }
  state.counters["markers-refused"] = static_cast<double>(markers_refused);
  state.counters["markers-lost"] = static_cast<double>(markers_lost);
  ReportLatencies(state, latencies, "us");
}
BENCHMARK(BM_AlertLatency)
    ->Arg(0)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The creation time of a process in 100-ns units since 1601, as the process
// event source records it.
uint64_t CreationTime(uint32_t pid) {
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  uint64_t creation = 0;
  (void)winemu::GetProcessTimes(process, &creation, nullptr, nullptr, nullptr);
  winemu::CloseHandle(process);
  return creation;
}

void BM_PreventKill(benchmark::State& state) {
  const std::string kill =
      R"(, "actions": [{"action": "kill_process", "state": 0, "field": "process.entity_id"}])";
  Rig rig(2, RuleObject("kill", std::string("process where process.name == \"") + kKillName + "\"",
                        kill));
  if (RulesEngine::Start(rig.state) != kStatusSuccess) std::abort();
  std::vector<double> latencies;
  uint64_t failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      tktest::SleepingChild child;
      const std::string entity = "bench-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(child.pid()) + "-" + std::to_string(i);
      Events::Cache::ProcessCachePtr record = Events::Cache::ProcessCacheType::Create();
      record->SetPid(child.pid());
      record->SetUniquePid(entity);
      record->SetProcessName(u"sleep");
      record->SetCreationTime(CreationTime(child.pid()));
      if (rig.cache().AddProcess(child.pid(), record) != kStatusSuccess) std::abort();
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
      if (pidfd < 0) std::abort();
      auto event = ProcessRecord(child.pid(), kKillName, tktest::kSampleTime, 1);
      event->SetUniquePid(entity);
      const uint64_t responses = rig.responded.count();
      const auto start = Clock::now();
      RulesEngine::OnEvent(event, &rig.state);
      pollfd wait{pidfd, POLLIN, 0};
      const int ready = ::poll(&wait, 1, 5000);
      const auto end = Clock::now();
      ::close(pidfd);
      if (ready == 1) {
        latencies.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      } else {
        ++failed;
      }
      rig.responded.WaitFor(responses + 1);
      (void)child.WaitForExit();
    }
  }
  state.counters["not-ended"] = static_cast<double>(failed);
  ReportLatencies(state, latencies, "ms");
}
BENCHMARK(BM_PreventKill)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
