// What the user side of a held exec costs the exec: LiveUserContext of a
// real child waiting in read(2) (the scan of its stack for return
// addresses, with its map asked about the addresses the scan meets, or
// read whole as text, or with the top of its stack copied as the call
// began, as the exec call's record holds it), and the text map and the
// scan on their own.
//   taskset -c 2 build/bench/live_stack_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Kernel/DriverHost/feeds/live_stack.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"

namespace {

// A child blocked in read(2) until the end of the run: a copy of this
// program (a deep stack), or with `small` /bin/cat reading its input (the
// shallow stack of a small program).
struct HeldChild {
  explicit HeldChild(bool small = false) {
    if (pipe(wake) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (small) {
        const int quiet = open("/dev/null", O_WRONLY);
        (void)dup2(wake[0], 0);
        if (quiet >= 0) (void)dup2(quiet, 1);
        close(wake[1]);
        execl("/bin/cat", "cat", static_cast<char*>(nullptr));
        _exit(127);
      }
      char byte;
      (void)!read(wake[0], &byte, 1);
      _exit(0);
    }
    for (int i = 0; i < 100000; ++i) {
      if (driverhost::ReadProcSyscall(pid, &call) && call.number == 0) return;
      usleep(100);
    }
  }
  ~HeldChild() {
    (void)!write(wake[1], "x", 1);
    close(wake[1]);  // the end of cat's input
    int status = 0;
    (void)waitpid(pid, &status, 0);
  }
  int wake[2] = {-1, -1};
  pid_t pid = -1;
  driverhost::ProcSyscall call;
};

HeldChild& Child() {
  static HeldChild* child = new HeldChild();
  return *child;
}
HeldChild& SmallChild() {
  static HeldChild* child = new HeldChild(true);
  return *child;
}

// Arg 0: the map asked about the scan's addresses; 1: its whole text read.
void BM_LiveUserContext(benchmark::State& state) {
  HeldChild& child = state.range(1) != 0 ? SmallChild() : Child();
  const auto reading =
      state.range(0) == 0 ? driverhost::MapReading::kQueries : driverhost::MapReading::kText;
  size_t frames = 0;
  for (auto _ : state) {
    auto context = driverhost::LiveUserContext(child.pid, child.call.stack_pointer,
                                               child.call.program_counter, reading);
    frames = context ? context->frames.size() : 0;
    benchmark::DoNotOptimize(context);
  }
  state.counters["frames"] = static_cast<double>(frames);
}
// Arg 1: 1 for the small program's stack.
BENCHMARK(BM_LiveUserContext)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

// The same from the top of the stack copied as the call began (the exec
// call's record holds up to 16 KB of it), the rest read from the child.
void BM_LiveUserContextOfHeldStack(benchmark::State& state) {
  HeldChild& child = state.range(0) != 0 ? SmallChild() : Child();
  uint64_t stack_end = 0;
  for (const auto& region : driverhost::LiveMemoryRegions(child.pid)) {
    if (child.call.stack_pointer - region.base < region.size) stack_end = region.base + region.size;
  }
  std::vector<uint8_t> top(std::min<uint64_t>(16384, stack_end - child.call.stack_pointer));
  top.resize(static_cast<size_t>(std::max<ssize_t>(
      driverhost::ProcMemory(child.pid).Read(child.call.stack_pointer, top.data(), top.size()),
      0)));
  size_t frames = 0;
  for (auto _ : state) {
    auto context = driverhost::LiveUserContextOfHeldStack(
        child.pid, child.call.stack_pointer, child.call.program_counter, top, stack_end);
    frames = context ? context->frames.size() : 0;
    benchmark::DoNotOptimize(context);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["copied"] = static_cast<double>(top.size());
}
BENCHMARK(BM_LiveUserContextOfHeldStack)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LiveMemoryRegions(benchmark::State& state) {
  HeldChild& child = Child();
  size_t regions = 0;
  for (auto _ : state) {
    auto found = driverhost::LiveMemoryRegions(child.pid);
    regions = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["regions"] = static_cast<double>(regions);
}
BENCHMARK(BM_LiveMemoryRegions)->Unit(benchmark::kMicrosecond);

void BM_ScanReturnAddresses(benchmark::State& state) {
  HeldChild& child = Child();
  const auto regions = driverhost::LiveMemoryRegions(child.pid);
  const driverhost::ProcMemory memory(child.pid);
  for (auto _ : state) {
    auto frames = driverhost::ScanReturnAddresses(memory, regions, child.call.stack_pointer,
                                                  child.call.program_counter);
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_ScanReturnAddresses)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  delete &Child();
  delete &SmallChild();
  benchmark::Shutdown();
  return 0;
}
