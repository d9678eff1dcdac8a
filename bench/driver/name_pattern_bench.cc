// Matching a name against the driver's wildcard lists of 10, 100 and 1,000
// patterns: a name that matches no pattern (the whole list is walked) and
// one that matches the last pattern in match order.
//   build/bench/name_pattern_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kernel/WinDriver/port/name_patterns.h"

namespace {

// Patterns of the shapes the service sends: a directory anywhere, a
// directory prefix with an extension, and a plain extension.
std::vector<uint8_t> Payload(int count) {
  std::vector<uint8_t> out;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    std::string ascii;
    switch (i % 3) {
      case 0:
        ascii = "*\\PROJECT" + n + "\\*";
        break;
      case 1:
        ascii = "C:\\USERS\\*\\DOCUMENTS" + n + "\\*.DOCX";
        break;
      default:
        ascii = "*.EXT" + n;
    }
    const std::u16string pattern(ascii.begin(), ascii.end());
    const size_t at = out.size();
    out.resize(at + 22 + pattern.size() * 2);
    const uint32_t next = i + 1 < count ? static_cast<uint32_t>(out.size() - at) : 0;
    const uint64_t a = static_cast<uint64_t>(i) + 1, b = 0;
    const uint16_t length = static_cast<uint16_t>(pattern.size() * 2);
    std::memcpy(out.data() + at, &next, 4);
    std::memcpy(out.data() + at + 4, &a, 8);
    std::memcpy(out.data() + at + 12, &b, 8);
    std::memcpy(out.data() + at + 20, &length, 2);
    std::memcpy(out.data() + at + 22, pattern.data(), length);
  }
  return out;
}

void Match(benchmark::State& state, const std::u16string& name) {
  const std::vector<uint8_t> payload = Payload(static_cast<int>(state.range(0)));
  windriver::PatternList* list = nullptr;
  if (windriver::BuildPatternList(payload.data(), static_cast<uint32_t>(payload.size()),
                                  windriver::kFileNamePatterns, &list) != 0) {
    state.SkipWithError("the list did not compile");
    return;
  }
  uint64_t a = 0, b = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(windriver::MatchPatterns(name, list, 0, 0, &a, &b));
  }
  windriver::FreePatternList(list);
}

void BM_NamePatternMatchNone(benchmark::State& state) {
  Match(state, u"\\Device\\HarddiskVolume3\\Users\\someone\\AppData\\Local\\Temp\\setup.log");
}
BENCHMARK(BM_NamePatternMatchNone)->Arg(10)->Arg(100)->Arg(1000);

void BM_NamePatternMatchLast(benchmark::State& state) {
  // "*.EXT2" has the smallest minimum length among the matching ones: it
  // stands late in match order.
  Match(state, u"\\Device\\HarddiskVolume3\\Users\\someone\\Downloads\\archive.ext2");
}
BENCHMARK(BM_NamePatternMatchLast)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
