// The rule document of one record, as the rules engine thread makes it
// before it evaluates an event: Event::ToRuleDocument of a process start as
// the live process source fills it (the fields a start on this host carries
// in local-output.ndjson, categorised), of a file write and a network
// connection as their sources fill them, and of an API event with every
// field set. Each iteration converts into the same shared pointer, so the
// previous document is released in it, as the engine releases each event's.
// Counters: allocs (operator new calls per conversion, release included)
// and entries (members and list elements of the document). Read the
// time per iteration on one core (`taskset -c N`).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "eventlib/categoriser/event_updater.h"
#include "eventlib/event_documents_test_util.h"
#include "eventlib/file_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "rules/common_schema/test_host_test_util.h"
#include "tyq/event/data_element.h"

namespace {

// Counted on the one thread that runs the conversions (a plain count, so
// that counting costs the conversion nothing measurable).
uint64_t g_allocations = 0;

void SetProcessOf(Event& event) {
  event.SetTimestamp(tktest::kSampleTime);
  event.SetEventCreated(tktest::kSampleTime);
  event.SetEventIdString("OmNje295d5z9Aexa+++++++i");
  event.SetPid(13606);
  event.SetUniquePid("!LVXYsDUq2IQy2rkdA04ECg");
  event.SetUniqueParentPid("nPg62HRwfI7wJq9t9XBvlA");
  event.SetProcessPath(u"Z:\\usr\\bin\\sleep");
  event.SetProcessName(u"sleep");
  event.SetCommandLine(u"sleep 15");
  event.SetUserName(u"SYSTEM");
  event.SetUserDomain(u"NT AUTHORITY");
  event.SetUserSid("S-1-5-18");
  event.SetProcessAncestry({"nPg62HRwfI7wJq9t9XBvlA", "/dJOi8ZHNiOQy/W4pnL9BQ",
                            "7E3IFaid9lVadzR58+v6kQ", "GKKfQEcYS/Q4lT7T1UTOeQ",
                            "5av0qrbpxXbWVCcS4F7jFg"});
}

std::shared_ptr<Event> LiveProcessStart() {
  auto event = std::make_shared<ProcessEvent>(true);
  SetProcessOf(*event);
  event->SetOpcode(1);
  event->SetPpid(13330);
  event->SetArgs({u"sleep", u"15"});
  event->SetProcessSignatureExists(false);
  event->SetProcessSignatureStatus(
      u"errorCode_endpoint: Initial state, no attempt to load signature was made");
  event->SetSha256("4add4bb89d8ca0e3b1bd861130ddd7ae0fd9617a8055de0a38c8d2ca1ac95723");
  event->SetWorkingDirectory(u"Z:\\work\\main\\");
  event->SetAuthenticationIdHex(u"0");
  event->SetElevationType("default");
  event->SetProcessIntegrityLevel("high");
  event->SetParentProcessPath(u"Z:\\usr\\bin\\bash");
  event->SetParentProcessName(u"bash");
  event->SetParentCommandLine(u"bash /dev/fd/3");
  event->SetParentArgs({u"bash", u"/dev/fd/3"});
  event->SetParentProcessSignature({});
  EventUpdater::UpdateProcessEvent(event.get());
  return event;
}

std::shared_ptr<Event> FileWrite() {
  auto event = std::make_shared<FileEvent>();
  SetProcessOf(*event);
  event->SetOpcode(2);
  event->SetFilePath(u"Z:\\tmp\\tarnvik-bench\\report-0001.docx");
  event->SetFileName(u"report-0001.docx");
  event->SetFileExtension(u"docx");
  event->SetParentPid(13330);
  event->SetFileSize(48213);
  event->SetEventCategory({"file"});
  event->SetEventTypeOrx({"change"});
  event->SetEventAction({"overwrite"});
  event->SetEventKind("event");
  event->SetEventOutcome("success");
  return event;
}

std::shared_ptr<Event> Connection() {
  auto event = std::make_shared<NetworkEvent>(true);
  SetProcessOf(*event);
  event->SetSourceIpAddress(u"10.0.2.15");
  event->SetSourcePort32(51234);
  event->SetDestinationIpAddress(u"93.184.215.14");
  event->SetDestinationPort32(443);
  event->SetNetworkTransport("tcp");
  event->SetNetworkType("ipv4");
  event->SetNetworkDirection("egress");
  event->SetEventCategory({"network"});
  event->SetEventTypeOrx({"start"});
  event->SetEventAction({"connection_attempted"});
  event->SetEventKind("event");
  event->SetEventOutcome("unknown");
  return event;
}

std::shared_ptr<Event> FullApiEvent() {
  return std::static_pointer_cast<Event>(tktest::FullRecord("ApiEvent"));
}

uint64_t CountEntries(const TyqLib::DataElement& value) {
  uint64_t n = 0;
  if (value.kind() == TyqLib::kDataObject) {
    for (const TyqLib::DataEntry& entry : value.AsObject()) n += 1 + CountEntries(entry.value);
  } else if (value.kind() == TyqLib::kDataList) {
    for (const TyqLib::DataElement& element : value.AsList()) n += 1 + CountEntries(element);
  }
  return n;
}

void Convert(benchmark::State& state, const std::shared_ptr<Event>& record) {
  tktest::SetTestHost();
  std::shared_ptr<TyqLib::RuleEvent> out;
  (void)record->ToRuleDocument(out);
  const uint64_t entries = CountEntries(out->root);
  const uint64_t before = g_allocations;
  for (auto _ : state) {
    (void)record->ToRuleDocument(out);
    benchmark::DoNotOptimize(out.get());
  }
  const uint64_t allocations = g_allocations - before;
  state.counters["allocs"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(entries);
  state.SetItemsProcessed(state.iterations());
}

void BM_ToRuleDocument_LiveProcessStart(benchmark::State& state) {
  Convert(state, LiveProcessStart());
}
BENCHMARK(BM_ToRuleDocument_LiveProcessStart);

void BM_ToRuleDocument_FileWrite(benchmark::State& state) { Convert(state, FileWrite()); }
BENCHMARK(BM_ToRuleDocument_FileWrite);

void BM_ToRuleDocument_NetworkConnection(benchmark::State& state) { Convert(state, Connection()); }
BENCHMARK(BM_ToRuleDocument_NetworkConnection);

void BM_ToRuleDocument_FullApiEvent(benchmark::State& state) { Convert(state, FullApiEvent()); }
BENCHMARK(BM_ToRuleDocument_FullApiEvent);

}  // namespace

void* operator new(size_t size) {
  ++g_allocations;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
