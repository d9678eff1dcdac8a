// The cost of a log call site: with no sink at its level (the common case of
// every trace line in an error path) and, for contrast, when the call is
// delivered to a sink that formats the message and throws it away.
#include <benchmark/benchmark.h>

#include <cstdarg>

#include "core/logging/logging.h"
#include "winemu/base/debug_output.h"
#include "winemu/base/format.h"

namespace {

void FormatAndDiscardSink(unsigned, const char*, unsigned, const char* format, va_list args) {
  char buffer[1024];
  benchmark::DoNotOptimize(winemu::FormatToBufferV(buffer, sizeof(buffer), format, args));
  benchmark::DoNotOptimize(buffer);
}

void CountingSink(unsigned, const char*, unsigned, const char*, va_list) {
  static int calls = 0;
  benchmark::DoNotOptimize(++calls);
}

void BM_LogLevelWithoutSink(benchmark::State& state) {
  Logging::RemoveAllSinks();
  int value = 0;
  for (auto _ : state) {
    benchmark::ClobberMemory();  // the flag is read afresh every time
    TK_LOG(kLogTrace, "Cleanup status (%s) value %d", NimboStatusToString(-7), ++value);
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_LogLevelWithoutSink);

void BM_LogDeliveredToSinkWithoutFormatting(benchmark::State& state) {
  Logging::RemoveAllSinks();
  Logging::AddSink(kLogTrace, CountingSink);
  int value = 0;
  for (auto _ : state) {
    TK_LOG(kLogTrace, "Cleanup status (%s) value %d", NimboStatusToString(-7), ++value);
  }
  Logging::RemoveAllSinks();
}
BENCHMARK(BM_LogDeliveredToSinkWithoutFormatting);

void BM_LogDeliveredToFormattingSink(benchmark::State& state) {
  Logging::RemoveAllSinks();
  Logging::AddSink(kLogTrace, FormatAndDiscardSink);
  int value = 0;
  for (auto _ : state) {
    TK_LOG(kLogTrace, "Cleanup status (%s) value %d", NimboStatusToString(-7), ++value);
  }
  Logging::RemoveAllSinks();
}
BENCHMARK(BM_LogDeliveredToFormattingSink);

void BM_LogDeliveredToDebuggerSink(benchmark::State& state) {
  Logging::RemoveAllSinks();
  winemu::StopDebugOutputCapture();  // formatted, handed over, not kept
  Logging::AddSink(kLogTrace, Logging::DebuggerSink);
  int value = 0;
  for (auto _ : state) {
    TK_LOG(kLogTrace, "Cleanup status (%s) value %d", NimboStatusToString(-7), ++value);
  }
  Logging::RemoveAllSinks();
}
BENCHMARK(BM_LogDeliveredToDebuggerSink);

}  // namespace

BENCHMARK_MAIN();
