// A process alert as the alert producers build it (µs per alert): a
// production alert with ProcessAndUserInfo (the process, its parent one
// level deep, the user) and the process's module list ("Ext.dll").
//
//   BM_ProcessAlertFromCache  every fact from caches: process records with
//                             every group set for the process and its
//                             parent, the executables' file facts from a
//                             table, the module list from the module cache
//                             (the made-up pid names no live process, so the
//                             live listing fails at once and the cache
//                             answers). Goal: at most 50 µs.
//   BM_ProcessAlertLive       every fact from the live system: no records, a
//                             real `sleep` child (its parent is this
//                             program), its modules listed live and its
//                             executables' file facts read by the program's
//                             own reader. Goal: at most 300 µs.
//
// Counters: "fields" is the number of entries of the finished document at
// every depth, to show both alerts carry the same shape. Run pinned, e.g.
// `taskset -c 2 build/bench/process_alert_bench`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events/cache/process_cache.h"
#include "events/cache/process_cache_test_util.h"
#include "events/cache/process_table_test_util.h"
#include "policy/interfaces/document_builders.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/settings/process_identity.h"
#include "rules/alerts/alerts_test_util.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/builder/module_cache.h"
#include "rules/alerts/builder/populators.h"
#include "rules/common_schema/document_skeletons.h"
#include "rules/common_schema/test_host_test_util.h"
#include "winemu/base/clock.h"

namespace {

using Events::Cache::ProcessCache;
using Events::Cache::ProcessCachePtr;
using Events::Cache::ProcessCacheType;

constexpr uint32_t kLookup = AlertDetails::LookupFlags::UseProcessCache |
                             AlertDetails::LookupFlags::GatherProcessDetails |
                             AlertDetails::LookupFlags::AddExecutableInfo;
// Pids above any the system hands out.
constexpr uint32_t kChild = 0x7FFE0001;
constexpr uint32_t kParent = 0x7FFE0002;

tktest::TestProcessTable& NoHandles() {
  static auto* const table = new tktest::TestProcessTable();
  return *table;
}

// A record with every group the process details take from it.
ProcessCachePtr FullRecord(uint32_t pid, uint32_t ppid, uint64_t created, const WString& path,
                           const WString& name) {
  auto entry = ProcessCacheType::Create();
  entry->SetPid(pid);
  entry->SetUniquePid("bench-" + std::to_string(pid));
  entry->SetPpid(ppid);
  entry->SetCreationTime(created);
  entry->SetProcessPath(path);
  entry->SetProcessName(name);
  entry->SetCommandLine(u"\"" + path +
                        u"\" --job 42 --config C:\\ProgramData\\Vendor\\worker.yaml");
  entry->SetArgs({path, u"--job", u"42", u"--config", u"C:\\ProgramData\\Vendor\\worker.yaml"});
  entry->SetUserName(u"alice");
  entry->SetUserDomain(u"CORP");
  entry->SetUserSid("S-1-5-21-1004336348-1177238915-682003330-1001");
  entry->SetProcessIntegrityLevel("high");
  entry->SetElevationType("full");
  entry->SetProcessIsElevated(true);
  entry->SetProcessProtection("");
  entry->SetSha256("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  return entry;
}

Events::ImageInformation SignedImage() {
  Events::ImageInformation facts;
  facts.hashesPresent = true;
  facts.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  facts.versionInfoPresent = true;
  facts.versionInfo = {{u"CompanyName", u"Vendor Ltd"},
                       {u"FileDescription", u"Worker"},
                       {u"FileVersion", u"4.2.0.1"},
                       {u"OriginalFilename", u"worker.exe"},
                       {u"ProductName", u"Product"}};
  facts.signaturePresent = true;
  facts.signature.statusText.clear();
  facts.signature.isVerified = true;
  facts.signature.isTrusted = true;
  SignatureEntry signer;
  signer.signer.subjectName = u"Vendor Ltd";
  signer.hasSigner = true;
  signer.statusName = u"trusted";
  facts.signature.signatures.push_back(signer);
  return facts;
}

uint64_t CountFields(const Quorvel::QuorvelMap& map) {
  uint64_t count = 0;
  for (const auto& entry : map.Entries()) {
    ++count;
    Quorvel::QuorvelMap nested;
    if (map.GetMap(entry.key, nested) == kStatusSuccess) count += CountFields(nested);
  }
  return count;
}

// The test host, the skeletons and the document identity, once.
void PrepareDocuments() {
  static const bool prepared = [] {
    ProcessIdentity::SetAgentId("5b1f0c3e-7d2a-4e11-9c0b-3f6a2d8e1a70");
    tktest::SetTestHost();
    PolicyComms::PublishDataStreams(PolicyComms::DefaultDataStreams());
    Orx::InstallDocumentSkeletons();
    return true;
  }();
  (void)prepared;
}

// The alert of the benchmarks: the process with parent and user, then its
// modules.
AlertBuilder ProcessAlert(uint64_t pid, TemplateEvents::ModuleListCache& modules) {
  AlertBuilder builder;
  builder.AddPopulator(Alerts::Populator::ProcessAndUserInfo{pid, kLookup});
  builder.AddPopulator([&modules](std::shared_ptr<Quorvel::QuorvelMap>& document, bool) {
    Quorvel::QuorvelMap process;
    NimboStatus status = document->GetOrAddMap("process", process);
    if (status == kStatusSuccess) TemplateEvents::AddModules(process, modules);
    return status;
  });
  return builder;
}

void RunAlerts(benchmark::State& state, const AlertBuilder& builder) {
  uint64_t fields = 0;
  for (auto _ : state) {
    std::shared_ptr<Quorvel::QuorvelMap> document;
    if (builder.BuildProductionAlert(document) != kStatusSuccess) {
      state.SkipWithError("the build failed");
      return;
    }
    fields = CountFields(*document);
    benchmark::DoNotOptimize(document);
  }
  state.counters["fields"] = static_cast<double>(fields);
}

void BM_ProcessAlertFromCache(benchmark::State& state) {
  PrepareDocuments();
  ProcessCache cache(NoHandles(), 64);
  const WString child_path = u"C:\\Program Files\\Vendor\\Product\\bin\\worker.exe";
  const WString parent_path = u"C:\\Windows\\explorer.exe";
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  (void)cache.AddProcess(
      kParent, FullRecord(kParent, 4, now - 36000000000ULL, parent_path, u"explorer.exe"));
  (void)cache.AddProcess(
      kChild, FullRecord(kChild, kParent, now - 600000000ULL, child_path, u"worker.exe"));
  const Events::ImageInformation image = SignedImage();
  auto host =
      std::make_shared<tktest::TestAlertHost>(&cache, tktest::TestAlertHost::Others::kSystem);
  host->AddImage(parent_path, image);
  host->AddImage(child_path, image);
  const tktest::AlertHostScope scope(host);

  // The module list of the child as a live listing stored it: keyed by the
  // process map's pid and start text.
  TemplateEvents::ModuleListCache modules(TemplateEvents::kModuleCacheCapacity);
  {
    Quorvel::QuorvelMap process;
    AlertProcessInfo info;
    AlertBuilder::AddProcessWithParent(process, info, kChild, false, kLookup);
    TemplateEvents::ModuleList list;
    for (int i = 0; i < 24; ++i) {
      auto module = std::make_shared<ProcessModuleInfo>();
      module->baseAddress = 0x7FF800000000ULL + static_cast<uint64_t>(i) * 0x100000;
      module->size = 0x80000;
      module->path = i == 0 ? child_path
                            : u"C:\\Windows\\System32\\module" +
                                  WString(1, static_cast<char16_t>(u'a' + i)) + u".dll";
      host->AddImage(module->path, image);
      list.push_back(module);
    }
    if (TemplateEvents::PutModules(modules, process, list) != kStatusSuccess) {
      state.SkipWithError("the module list could not be cached");
      return;
    }
  }
  RunAlerts(state, ProcessAlert(kChild, modules));
}
BENCHMARK(BM_ProcessAlertFromCache)->Unit(benchmark::kMicrosecond);

void BM_ProcessAlertLive(benchmark::State& state) {
  PrepareDocuments();
  tktest::SpawnedSleeper child;
  if (!child.started()) {
    state.SkipWithError("sleep could not be started");
    return;
  }
  // Timed only once the child runs the program.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code error;
  while (std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", error)
             .filename() != "sleep") {
    if (std::chrono::steady_clock::now() > limit) {
      state.SkipWithError("the child never ran sleep");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ProcessCache cache(NoHandles(), 64);
  const tktest::AlertHostScope scope(
      std::make_shared<tktest::TestAlertHost>(&cache, tktest::TestAlertHost::Others::kSystem));
  TemplateEvents::ModuleListCache modules(TemplateEvents::kModuleCacheCapacity);
  RunAlerts(state, ProcessAlert(child.pid(), modules));
}
BENCHMARK(BM_ProcessAlertLive)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
