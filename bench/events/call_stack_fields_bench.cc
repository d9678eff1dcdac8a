// The decoding of a captured call stack into its fields, as the events
// queue does for every creation's parent stack and every event's stack.
//
// The stack: 16 frames of this process, 8 in a library with exports (a copy
// of the PE fixture of the file-information tests mapped at a 64 KiB
// boundary, as a loaded library is) and 8 in libc's code (named by path and
// offset), every path and export table already in their caches.
// BM_NameEveryFrame: DecodeCapturedStack, which names each frame again (its
// path, its export, its texts); BM_KeptStack: DecodeEventCallStack on a
// file event carrying the same capture, which takes the kept decoding of the
// same frames of the same process (the capture's copy and the event's fields
// included). Per iteration, in nanoseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "eventlib/file_event.h"
#include "events/sources/call_stack_fields.h"
#include "events/sources/enrichment_test_util.h"
#include "events/sources/mapped_module_test_util.h"
#include "fileinfo/pe/pe_symbolicator.h"
#include "testing/pe_fixture.h"

namespace {

// The fixture copy mapped into this process and the stack over it and
// libc; made once for the program.
struct Setup {
  std::filesystem::path dir;
  std::unique_ptr<tktest::MappedModule> module;
  CapturedCallStack stack;
  EventsUtils::StackProcess process;
  bool ready = false;
};

// Where libc's code starts in this process (0: not found).
uint64_t LibcCodeStart() {
  const std::vector<tktest::Mapping> maps = tktest::MapsOf(static_cast<uint32_t>(getpid()));
  const tktest::Mapping* libc = tktest::FindMapping(maps, "/libc", true);
  return libc != nullptr ? libc->start : 0;
}

Setup& TheSetup() {
  static Setup* setup = [] {
    auto* made = new Setup;
    const std::filesystem::path fixture = tktest::PeFixture("fixture_x64.dll");
    if (fixture.empty() || !std::filesystem::exists(fixture)) return made;
    std::ifstream in(fixture, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    PeSymbolicator exports;
    if (exports.Load(bytes.data(), bytes.size()) != kStatusSuccess || exports.Symbols.empty()) {
      return made;
    }
    made->dir =
        std::filesystem::temp_directory_path() / ("tk-stack-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made->dir);
    const std::filesystem::path copy = made->dir / "module.dll";
    std::filesystem::copy_file(fixture, copy, std::filesystem::copy_options::overwrite_existing);
    made->module = std::make_unique<tktest::MappedModule>(copy);
    const uint64_t base = made->module->base();
    const uint64_t libc = LibcCodeStart() & ~uint64_t{tktest::MappedModule::kSpan - 1};
    if (base == 0 || libc == 0) return made;
    std::vector<tktest::RawFrame> frames;
    for (int i = 0; i < 8; ++i) {
      const uint32_t rva = exports.Symbols[static_cast<size_t>(i) % exports.Symbols.size()].rva;
      frames.push_back(
          {base + (rva + 0x10 * i) % tktest::MappedModule::kSpan, tktest::kImageFrame});
      frames.push_back({libc + 0x100 + 0x40 * i, tktest::kImageFrame});
    }
    std::vector<uint8_t> raw = tktest::RawRecord(frames);
    wire::CallStackRecord record;
    std::memcpy(&record, raw.data(), sizeof record);
    record.process_id = static_cast<uint32_t>(::getpid());
    record.process_create_time = 1;
    std::memcpy(raw.data(), &record, sizeof record);
    made->stack = tktest::Capture(raw);
    made->process = {static_cast<uint32_t>(::getpid()), 1};
    made->ready = made->stack.frames.size() == 16;
    return made;
  }();
  return *setup;
}

// The setup, or null with the benchmark skipped.
Setup* ReadySetup(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (setup.ready) return &setup;
  state.SkipWithError("no PE fixture or libc mapping");
  return nullptr;
}

void BM_NameEveryFrame(benchmark::State& state) {
  Setup* ready = ReadySetup(state);
  if (ready == nullptr) return;
  Setup& setup = *ready;
  for (auto _ : state) {
    FileEvent event;
    WString summary;
    std::vector<StackFrameNested> frames;
    bool unbacked = false;
    if (EventsUtils::DecodeCapturedStack(setup.stack, setup.process, summary, frames, unbacked) !=
        kStatusSuccess) {
      state.SkipWithError("not decoded");
      return;
    }
    event.SetCallStackSummary(std::move(summary));
    event.SetCallStack(std::move(frames));
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_NameEveryFrame);

void BM_KeptStack(benchmark::State& state) {
  Setup* ready = ReadySetup(state);
  if (ready == nullptr) return;
  Setup& setup = *ready;
  for (auto _ : state) {
    FileEvent event;
    event.SetStackCapture(setup.stack);
    if (EventsUtils::DecodeEventCallStack(event) != kStatusSuccess) {
      state.SkipWithError("not decoded");
      return;
    }
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_KeptStack);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  if (!TheSetup().dir.empty()) std::filesystem::remove_all(TheSetup().dir, ignored);
  return 0;
}
