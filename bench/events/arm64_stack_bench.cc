// The 64-bit Arm call-stack path.
//
// BM_Arm64Decode: one decode of a word from a mix of compiler output
// (prolog and epilog pairs, calls, branches, moves, loads, stores, and words
// the decoder refuses); the counter "allocs" is the heap allocations per
// decode (must be 0).
// BM_FormatInstruction: the text of one decoded word of the same mix (the
// refused words left out).
// BM_UnwindArm64Frame/0: one frame settled by its epilog; /1: one frame
// settled by the prolog and the stack search (an emulated process over a
// live child: real handles, queries and reads).
// BM_Capture75Frames: a live capture of a 75-frame stack (stack walker,
// symbols, document); the counter "suspended_us" is how long the target
// thread stayed suspended. BM_SnapshotCapture: a snapshot of a thread with a
// 64 KiB stack; "suspended_us" as above.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"
#include "events/arm64/arm64_format.h"
#include "events/arm64/arm64_instruction.h"
#include "events/arm64/arm64_test_util.h"
#include "events/arm64/arm64_unwind.h"
#include "events/arm64/cached_thread_stack.h"
#include "events/arm64/stealth_call_stack.h"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

const uint32_t kWords[] = {
    0xA9BF7BFD, 0x910003FD, 0xD10083FF, 0xA9017BFD, 0x94000010, 0xF9400FE0, 0xF90007E1, 0xB9001FE0,
    0xB85FC3A0, 0xF81F83A0, 0x52800020, 0xD2E24680, 0xF2B35780, 0x12800000, 0x90000008, 0x10000088,
    0x8B020020, 0xCB0203E0, 0xAA0103E0, 0xAA2103E0, 0x54000041, 0xB4000068, 0x37100180, 0x17FFFFF0,
    0xD63F0100, 0xD61F0200, 0xD4000001, 0xD503201F, 0xA9417BFD, 0x910083FF, 0xA8C17BFD, 0xD65F03C0,
    0xB1000420, 0xF1000420, 0x39400020, 0x8B010C20, 0x1E602000, 0x4E083C00, 0xF84107E0, 0xF81F0FE0,
};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

void BM_Arm64Decode(benchmark::State& state) {
  Arm64Instruction ins;
  size_t i = 0;
  uint64_t recognised = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    recognised += Arm64Decode(&kWords[i], 4, ins) ? 1 : 0;
    benchmark::DoNotOptimize(ins);
    i = i + 1 == kWordCount ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                static_cast<double>(state.iterations()));
  benchmark::DoNotOptimize(recognised);
}
BENCHMARK(BM_Arm64Decode);

void BM_FormatInstruction(benchmark::State& state) {
  std::vector<Arm64Instruction> decoded;
  for (uint32_t word : kWords) {
    Arm64Instruction ins;
    if (Arm64Decode(&word, 4, ins)) decoded.push_back(ins);
  }
  std::string text;
  text.reserve(128);
  size_t i = 0;
  for (auto _ : state) {
    (void)Arm64Format::FormatInstruction(decoded[i], 0x1000 + 4 * i, text);
    benchmark::DoNotOptimize(text.data());
    i = i + 1 == decoded.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatInstruction);

constexpr uint64_t kCode = 0x10000000;
constexpr uint64_t kCaller = 0x10001000;
constexpr uint64_t kSp = tktest::Arm64TestProcess::kStackBase - 0x400;

void BM_UnwindArm64Frame(benchmark::State& state) {
  tktest::Arm64TestProcess target;
  const bool search = state.range(0) == 1;
  std::vector<uint32_t> function = {tktest::kNop, 0x910083FF, 0xA8C17BFD, tktest::kRet};
  if (search) function = {0xD10103FF, 0xA9037BFD, tktest::kNop, tktest::kStpFramePre16};
  std::vector<uint32_t> page(2048, tktest::kNop);
  std::copy(function.begin(), function.end(), page.begin());
  page[1024] = tktest::EncodeBl(kCaller, kCode);
  target.AddCode(kCode, page, 2);
  target.WriteStack(search ? kSp + 0x38 : kSp + 0x28, kCaller + 4);
  CommittedRegionList regions;
  if (StealthDetection::BuildCommittedRegionList(target.process(), regions) != kStatusSuccess) {
    state.SkipWithError("no region list");
    return;
  }
  const winemu::SYSTEM_INFO info = tktest::Arm64TestProcess::SystemInfo();
  const ThreadStackBounds bounds{tktest::Arm64TestProcess::kStackBase,
                                 tktest::Arm64TestProcess::kStackLimit};
  for (auto _ : state) {
    winemu::ARM64_NT_CONTEXT context;
    context.Pc = search ? kCode + 8 : kCode;
    context.Sp = kSp;
    winemu::STACKFRAME64 frame;
    if (StealthCallStack::UnwindArm64Frame(target.process(), &info, &bounds, regions, nullptr,
                                           &context, &frame) != kStatusSuccess) {
      state.SkipWithError("unwind failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnwindArm64Frame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 75 frame records on the stack, each returning into the next function of
// an image.
void Lay75Frames(tktest::Arm64TestProcess& target, uint64_t* fp0) {
  std::vector<uint32_t> code(1024, tktest::kNop);
  for (size_t k = 0; k < 80; ++k) code[4 * k + 1] = tktest::EncodeBl(kCode + 16 * k + 4, kCode);
  target.AddCode(kCode, code, 1, u"C:\\Program Files\\App\\app.dll");
  const uint64_t base = tktest::Arm64TestProcess::kStackLimit + 0x100;
  for (uint64_t k = 0; k < 76; ++k) {
    const uint64_t at = base + 16 * k;
    target.WriteStack(at, k == 75 ? 0 : at + 16);
    target.WriteStack(at + 8, k == 75 ? 0 : kCode + 16 * (k + 1) + 8);
  }
  *fp0 = base;
}

void BM_Capture75Frames(benchmark::State& state) {
  tktest::Arm64TestProcess target;
  uint64_t fp0 = 0;
  Lay75Frames(target, &fp0);
  const uint32_t tid = target.AddThread(kCode + 8, fp0, 0, fp0);
  double suspended = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    Quorvel::QuorvelMap document;
    if (StealthCallStack::CaptureCallStack(target.pid(), tid, document, nullptr) !=
        kStatusSuccess) {
      state.SkipWithError("capture failed");
      break;
    }
    uint64_t count = 0;
    (void)document.GetVectorSize("call_stack", count);
    frames = count;
    suspended += winemu::EmulatedThreadCountsForTesting(tid).lastSuspendedNanoseconds / 1000.0;
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["suspended_us"] = suspended / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Capture75Frames)->Unit(benchmark::kMicrosecond);

void BM_SnapshotCapture(benchmark::State& state) {
  tktest::Arm64TestProcess target;
  const uint32_t tid = target.AddThread(kCode, tktest::Arm64TestProcess::kStackLimit + 8);
  double suspended = 0;
  size_t copied = 0;
  for (auto _ : state) {
    auto snapshot = CachedThreadStack::Capture(target.pid(), tid);
    if (!snapshot) {
      state.SkipWithError("capture failed");
      break;
    }
    copied = snapshot->copy().size();
    suspended += winemu::EmulatedThreadCountsForTesting(tid).lastSuspendedNanoseconds / 1000.0;
  }
  state.counters["copy_bytes"] = static_cast<double>(copied);
  state.counters["suspended_us"] = suspended / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SnapshotCapture)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
