// The output document of a full ProcessEvent and a full FileEvent (every
// field set from the field tables' samples, as the golden documents are):
// GetDocument served from the cache and rebuilt after a field change, the
// rebuilt document read in place (ReadDocument), and
// the JSON text of one document, cached and rebuilt. Counters: the
// document's data size and its JSON length in bytes; items/s is documents
// per second.
//
// BM_WriteDocumentText: the text the events road sends, written straight
// from the record over its kind's document skeleton (WriteDocumentText),
// each document at a time a third of a millisecond after the last, as a
// burst of 30,000 events per second carries them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "eventlib/event_documents_test_util.h"
#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "policy/interfaces/document_builders.h"
#include "rules/common_schema/document_skeletons.h"

namespace {

const char* const kClasses[] = {"ProcessEvent", "FileEvent"};

std::shared_ptr<RecordCore> Full(int64_t which) { return tktest::FullRecord(kClasses[which]); }

void Describe(benchmark::State& state, RecordCore& record) {
  std::string json;
  (void)record.ToJson(json, false, true, true);
  state.counters["doc_bytes"] = static_cast<double>(record.GetDocumentSize(false, true, true));
  state.counters["json_bytes"] = static_cast<double>(json.size());
  state.SetLabel(kClasses[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}

// A change that dirties the record without changing the document's shape.
void Touch(RecordCore& record, uint32_t value) { static_cast<Event&>(record).SetTid(value); }

void BM_GetDocumentCached(benchmark::State& state) {
  std::shared_ptr<RecordCore> record = Full(state.range(0));
  Quorvel::QuorvelMap document;
  for (auto _ : state) {
    (void)record->GetDocument(document, false, true, true);
    benchmark::DoNotOptimize(document);
  }
  Describe(state, *record);
}
BENCHMARK(BM_GetDocumentCached)->Arg(0)->Arg(1);

void BM_GetDocumentRebuilt(benchmark::State& state) {
  std::shared_ptr<RecordCore> record = Full(state.range(0));
  Quorvel::QuorvelMap document;
  uint32_t tid = 0;
  for (auto _ : state) {
    Touch(*record, ++tid);
    (void)record->GetDocument(document, false, true, true);
    benchmark::DoNotOptimize(document);
  }
  Describe(state, *record);
}
BENCHMARK(BM_GetDocumentRebuilt)->Arg(0)->Arg(1);

// A list match's read of the rebuilt document in place (ReadDocument), no
// copy made: against BM_GetDocumentRebuilt, the copy a reader that only
// looks no longer pays.
void BM_ReadDocumentRebuilt(benchmark::State& state) {
  std::shared_ptr<RecordCore> record = Full(state.range(0));
  uint32_t tid = 0;
  for (auto _ : state) {
    Touch(*record, ++tid);
    (void)record->ReadDocument(false, true, true, [](const Quorvel::QuorvelMap& document) {
      benchmark::DoNotOptimize(&document);
    });
  }
  Describe(state, *record);
}
BENCHMARK(BM_ReadDocumentRebuilt)->Arg(0)->Arg(1);

void BM_ToJsonCached(benchmark::State& state) {
  std::shared_ptr<RecordCore> record = Full(state.range(0));
  std::string json;
  for (auto _ : state) {
    (void)record->ToJson(json, false, true, true);
    benchmark::DoNotOptimize(json);
  }
  Describe(state, *record);
}
BENCHMARK(BM_ToJsonCached)->Arg(0)->Arg(1);

void BM_ToJsonRebuilt(benchmark::State& state) {
  std::shared_ptr<RecordCore> record = Full(state.range(0));
  std::string json;
  uint32_t tid = 0;
  for (auto _ : state) {
    Touch(*record, ++tid);
    (void)record->ToJson(json, false, true, true);
    benchmark::DoNotOptimize(json);
  }
  Describe(state, *record);
}
BENCHMARK(BM_ToJsonRebuilt)->Arg(0)->Arg(1);

// Reading one document's JSON text back into a fresh record.
void BM_FromJson(benchmark::State& state) {
  std::shared_ptr<RecordCore> record = Full(state.range(0));
  std::string json;
  (void)record->ToJson(json, false, true, true);
  for (auto _ : state) {
    std::shared_ptr<RecordCore> fresh = state.range(0) == 0
                                            ? std::shared_ptr<RecordCore>(new ProcessEvent(false))
                                            : std::shared_ptr<RecordCore>(new FileEvent());
    benchmark::DoNotOptimize(fresh->FromJson(json));
  }
  Describe(state, *record);
}
BENCHMARK(BM_FromJson)->Arg(0)->Arg(1);

void BM_WriteDocumentText(benchmark::State& state) {
  Orx::InstallDocumentSkeletons();
  std::shared_ptr<RecordCore> record = Full(state.range(0));
  auto& event = static_cast<Event&>(*record);
  event.SetEventDocType(state.range(0) == 0 ? Orx::kDocProcessEvent : Orx::kDocFileEvent);
  // 100 ns units: a third of a millisecond.
  constexpr uint64_t kApart = 3333;
  uint64_t time = 133500000000000000ull;
  std::string json;
  DocumentTextFacts facts;
  for (auto _ : state) {
    time += kApart;
    event.SetEventCreated(time);
    event.SetTimestamp(time);
    if (!record->WriteDocumentText(json, facts, false, false, false)) {
      state.SkipWithError("the record's text is left to its map");
      return;
    }
    benchmark::DoNotOptimize(json);
  }
  state.counters["json_bytes"] = static_cast<double>(json.size());
  state.SetLabel(kClasses[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteDocumentText)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
