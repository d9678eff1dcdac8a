// Ransomware protection's figures: file events through both behaviour
// states' `main` with the fixture script (one core), the pack and unpack of
// a 2 KiB verdict document, and the intake of one file event on the events
// queue thread (work item, ordering, queue), and the reorder buffer with
// a gap held open over 16, 256 and 2,048 later items.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <lua.hpp>
#include <string>
#include <vector>

#include "eventlib/file_event.h"
#include "protections/ransomware/event_intake.h"
#include "protections/ransomware/lua/lua_msgpack.h"
#include "protections/ransomware/ransomware_lua_state.h"
#include "protections/ransomware/ransomware_state.h"
#include "testing/ransomware_fixture.h"

namespace {

void BM_FileEventsThroughBothScripts(benchmark::State& st) {
  Ransomware::RansomwareState& state = Ransomware::State();
  Mutex::SrwExclusiveGuard hold(state.scripts_lock);
  const std::string& script = tktest::RansomwareFixtureScript();
  if (RansomwareLuaState::Initialize(script, "bench", false, false) != kStatusSuccess ||
      RansomwareLuaState::Initialize(script, "bench", false, true) != kStatusSuccess) {
    st.SkipWithError("fixture script did not initialise");
    return;
  }
  Ransomware::RansomwareWorkItem item;
  item.entropy = 3.5;
  item.file_operation = 4;
  item.file_size = 4096;
  item.process_path = u"c:\\program files\\app\\app.exe";
  item.lower_path = u"c:\\users\\someone\\documents\\report-0001.docx";
  item.extension = u"docx";
  item.header = std::make_shared<Ransomware::RansomwareHeaderBytes>();
  item.header->bytes.assign(16, 'P');
  item.header->file_size = 4096;
  RansomwareLuaState::EventTexts texts;
  (void)RansomwareLuaState::ConvertTexts(item, texts);
  uint32_t pid = 1000;
  for (auto _ : st) {
    item.pid = pid++ & 1023;
    benchmark::DoNotOptimize(RansomwareLuaState::CallMain(false, item, texts));
    benchmark::DoNotOptimize(RansomwareLuaState::CallMain(true, item, texts));
  }
  st.SetItemsProcessed(st.iterations());
  state.production.state.reset();
  state.diagnostic.state.reset();
}
BENCHMARK(BM_FileEventsThroughBothScripts);

void BM_PackUnpackVerdict2KiB(benchmark::State& st) {
  lua_State* l = luaL_newstate();
  luaL_openlibs(l);
  // A verdict with a list of alerted files: about 2 KiB packed.
  luaL_dostring(l,
                "local files = {} for i = 1, 42 do files[i] = "
                "string.format('c:\\\\users\\\\someone\\\\documents\\\\file-%04d.locked', i) end "
                "verdict = {is_alert = true, pid = 4242, score = 97.5, canary_alert = false, "
                "alert_files = files, child_processes = {1, 2, 3}}");
  lua_getglobal(l, "verdict");
  lua_pushvalue(l, -1);
  (void)LuaMsgpack::PackToString(l);
  st.counters["bytes"] = static_cast<double>(lua_rawlen(l, -1));
  lua_settop(l, 0);
  for (auto _ : st) {
    lua_getglobal(l, "verdict");
    if (LuaMsgpack::PackToString(l) != kStatusSuccess ||
        LuaMsgpack::UnpackString(l) != kStatusSuccess) {
      st.SkipWithError("round trip failed");
      break;
    }
    lua_settop(l, 0);
  }
  lua_close(l);
}
BENCHMARK(BM_PackUnpackVerdict2KiB);

// The same document as the emit road packs it (into the packer's buffer,
// no Lua string) and read back from those bytes.
void BM_PackUnpackVerdict2KiBBytes(benchmark::State& st) {
  lua_State* l = luaL_newstate();
  luaL_openlibs(l);
  luaL_dostring(l,
                "local files = {} for i = 1, 42 do files[i] = "
                "string.format('c:\\\\users\\\\someone\\\\documents\\\\file-%04d.locked', i) end "
                "verdict = {is_alert = true, pid = 4242, score = 97.5, canary_alert = false, "
                "alert_files = files, child_processes = {1, 2, 3}}");
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  lua_getglobal(l, "verdict");
  (void)LuaMsgpack::PackToBytes(l, bytes, size);
  st.counters["bytes"] = static_cast<double>(size);
  lua_settop(l, 0);
  for (auto _ : st) {
    lua_getglobal(l, "verdict");
    if (LuaMsgpack::PackToBytes(l, bytes, size) != kStatusSuccess ||
        LuaMsgpack::UnpackBytes(l, bytes, size) != kStatusSuccess) {
      st.SkipWithError("round trip failed");
      break;
    }
    lua_settop(l, 0);
  }
  lua_close(l);
}
BENCHMARK(BM_PackUnpackVerdict2KiBBytes);

void BM_IntakeOneFileEvent(benchmark::State& st) {
  auto event = std::make_shared<FileEvent>();
  event->SetPid(static_cast<uint32_t>(::getpid()));
  event->SetFilePath(u"C:\\Users\\Someone\\Documents\\Report-0001.docx");
  event->SetProcessPath(u"C:\\Program Files\\App\\app.exe");
  event->SetFileSize(4096);
  event->SetFileData("504b0304140006000800000021000000");
  event->SetFileEntropy(7.2);
  Ransomware::EventWorkQueue& queue = Ransomware::UnverifiedQueue();
  queue.Resume();
  queue.SetCapacity(Ransomware::EventWorkQueue::kRunningCapacity);
  Ransomware::ResetOrdering();
  uint64_t id = 1;
  for (auto _ : st) {
    event->SetMonotonicId(id++);
    benchmark::DoNotOptimize(EventsCallback::OnEvent(event));
    if ((id & 4095) == 0) {
      st.PauseTiming();
      queue.Clear();
      st.ResumeTiming();
    }
  }
  queue.Clear();
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_IntakeOneFileEvent);

void CountReleased(const Ransomware::WorkItemPtr& /*item*/, void* context) {
  ++*static_cast<uint64_t*>(context);
}

// The reorder buffer with a gap held open: each item arrives while `held`
// later ones wait for the missing id, which comes last (then all go).
void BM_ReorderHeldGap(benchmark::State& st) {
  const auto held = static_cast<uint64_t>(st.range(0));
  std::vector<Ransomware::WorkItemPtr> items(held + 2);
  for (uint64_t i = 0; i < items.size(); ++i) {
    items[i] = std::make_shared<Ransomware::RansomwareWorkItem>();
  }
  uint64_t released = 0;
  uint64_t base = 0;
  for (auto _ : st) {
    Ransomware::ReorderBuffer buffer;
    items[0]->monotonic_id = base + 1;
    buffer.Offer(items[0], 0, &CountReleased, &released);
    for (uint64_t i = 0; i < held; ++i) {
      items[i + 1]->monotonic_id = base + 3 + i;  // base + 2 is missing
      buffer.Offer(items[i + 1], 0, &CountReleased, &released);
    }
    items[held + 1]->monotonic_id = base + 2;
    buffer.Offer(items[held + 1], 0, &CountReleased, &released);
    // The walk of a later item releases those held.
    items[0]->monotonic_id = base + held + 10;
    buffer.Offer(items[0], 0, &CountReleased, &released);
    base += held + 20;
  }
  benchmark::DoNotOptimize(released);
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(held + 3));
}
BENCHMARK(BM_ReorderHeldGap)->Arg(16)->Arg(256)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
