// Tier-1: compiling and matching the wildcard name lists, their order, the
// per-process duplicate filter, and their installation through the port
// commands.
#include "Kernel/WinDriver/port/name_patterns.h"

#include <atomic>
#include <thread>

#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/process/process_table.h"

namespace {

using namespace kernelemu;
using namespace windriver;
using tktest::CommandBuffer;
using tktest::DriverFixture;

using Pattern = tktest::PatternSpec;
using tktest::PatternAt;

std::vector<uint8_t> Chain(const std::vector<Pattern>& patterns, size_t gap = 0) {
  return tktest::PatternChain(patterns, gap);
}

struct ListOwner {
  PatternList* list = nullptr;
  ~ListOwner() { FreePatternList(list); }
};

NTSTATUS Build(const std::vector<uint8_t>& payload, ListOwner& owner,
               uint32_t kind = kFileNamePatterns) {
  return BuildPatternList(payload.data(), static_cast<uint32_t>(payload.size()), kind, &owner.list);
}

// The value A of the first matching pattern, or 0 for no match.
uint64_t MatchValue(const PatternList* list, std::u16string_view name, uint64_t pid = 0,
                    uint32_t context = 0) {
  uint64_t a = 0, b = 0;
  return MatchPatterns(name, list, pid, context, &a, &b) ? a : 0;
}

class NamePatternsTest : public DriverFixture {};

TEST_F(NamePatternsTest, MatchesNamesAgainstOnePattern) {
  struct Case {
    std::u16string pattern;
    std::u16string name;
    bool matches;
  };
  const Case cases[] = {
      {u"*\\TEMP\\*", u"C:\\USERS\\A\\TEMP\\X.TXT", true},
      {u"*\\TEMP\\*", u"\\TEMP\\", true},
      {u"*\\TEMP\\*", u"C:\\TEMPO\\X", false},
      {u"C:\\WINDOWS\\*.DLL", u"C:\\WINDOWS\\SYSTEM32\\A.DLL", true},
      {u"C:\\WINDOWS\\*.DLL", u"C:\\WINDOWS\\A.EXE", false},
      {u"C:\\WINDOWS\\*.DLL", u"C:\\WINDOWS.DLL", false},  // prefix and suffix may not overlap
      {u"c:\\windows\\*", u"c:\\windows\\a", false},       // names are upper-cased, patterns not
      {u"C:\\WINDOWS\\*", u"c:\\windows\\a", true},
      {u"?*", u"", true},  // the question mark before a star is dropped
      {u"?*", u"ANY", true},
      {u"?A*", u"XAB", true},
      {u"?A*", u"A", false},
      {u"A?C", u"ABC", true},
      {u"A?C", u"ABBC", false},
      {u"A?C", u"AC", false},
      {u"ABC", u"ABC", true},
      {u"ABC", u"ABCD", false},
      {u"", u"", true},
      {u"", u"A", false},
      {u"*", u"", true},
      {u"**", u"X", true},  // an empty middle part occurs at once
      {u"*A*B*C*", u"XAYBZC", true},
      {u"*A*B*C*", u"XCYBZA", false},
      {u"*A?C*", u"ZZABCZ", true},
      {u"*AB*AB", u"ABAB", true},
      {u"*AB*AB", u"XAB", false},
      {u"X*Y*Z", u"XYZ", true},
      {u"X*Y*Z", u"XZY", false},
      {u"*.DOCX", u"\\DEVICE\\HARDDISKVOLUME3\\REPORT.DOCX", true},
  };
  for (const Case& c : cases) {
    ListOwner owner;
    ASSERT_EQ(Build(Chain({{c.pattern, 7}}), owner), STATUS_SUCCESS);
    const std::string label(c.pattern.begin(), c.pattern.end());
    EXPECT_EQ(MatchValue(owner.list, c.name) == 7, c.matches)
        << label << " against " << std::string(c.name.begin(), c.name.end());
  }
}

TEST_F(NamePatternsTest, CompiledPartsAndMinimumLength) {
  ListOwner owner;
  ASSERT_EQ(Build(Chain({{u"?*AB*?*CD", 1}}), owner), STATUS_SUCCESS);
  const PatternEntry& e = owner.list->entries()[0];
  EXPECT_FALSE(e.prefix.present) << "the leading question mark is dropped";
  ASSERT_TRUE(e.suffix.present);
  EXPECT_EQ(e.suffix.text.length, 4);
  ASSERT_EQ(e.segment_count, 2u);
  EXPECT_FALSE(e.segments[0].has_question_mark);
  EXPECT_TRUE(e.segments[1].has_question_mark);
  EXPECT_EQ(e.minimum_length, 10u);
  EXPECT_FALSE(e.whole.present);
}

TEST_F(NamePatternsTest, FirstMatchingEntryInMatchOrderGivesItsValues) {
  // Longer minimum lengths come first, so the more specific pattern wins
  // wherever it stands in the command.
  ListOwner owner;
  ASSERT_EQ(Build(Chain({{u"*.TXT", 1, 11}, {u"*\\SECRET\\*.TXT", 2, 22}, {u"*", 3, 33}}), owner),
            STATUS_SUCCESS);
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(MatchPatterns(u"C:\\SECRET\\A.TXT", owner.list, 0, 0, &a, &b));
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 22u);
  EXPECT_EQ(MatchValue(owner.list, u"C:\\OTHER\\A.TXT"), 1u);
  EXPECT_EQ(MatchValue(owner.list, u"C:\\OTHER\\A.BIN"), 3u);
  for (uint32_t i = 0; i + 1 < owner.list->count; ++i) {
    EXPECT_GE(owner.list->entries()[i].minimum_length, owner.list->entries()[i + 1].minimum_length);
  }
}

TEST_F(NamePatternsTest, MalformedPayloadsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    NTSTATUS expected;
  };
  std::vector<uint8_t> long_name = Chain({{u"*.KEY", 1}});
  PatternAt(long_name)->pattern_bytes = 0xff;
  std::vector<uint8_t> backwards = Chain({{u"*.KEY", 1}, {u"*.PEM", 2}});
  PatternAt(backwards)->next = 4;
  std::vector<uint8_t> past_end = Chain({{u"*.KEY", 1}});
  PatternAt(past_end)->next = 4000;
  std::vector<uint8_t> short_tail = Chain({{u"*.KEY", 1}});
  const uint32_t to_tail = static_cast<uint32_t>(short_tail.size());
  short_tail.resize(short_tail.size() + 10, 0);
  PatternAt(short_tail)->next = to_tail;
  const Case cases[] = {
      {"shorter than a record", std::vector<uint8_t>(23), STATUS_INVALID_PARAMETER},
      {"pattern past the payload", long_name, STATUS_INVALID_PARAMETER},
      {"next record behind the header", backwards, STATUS_INVALID_PARAMETER},
      {"next record past the payload", past_end, STATUS_INVALID_PARAMETER},
      {"a record cut short", short_tail, STATUS_INVALID_PARAMETER},
      {"nine middle parts", Chain({{u"*A*B*C*D*E*F*G*H*I*", 1}}), STATUS_INVALID_PARAMETER},
      {"eight middle parts", Chain({{u"*A*B*C*D*E*F*G*H*", 1}}), STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    ListOwner owner;
    EXPECT_EQ(Build(c.payload, owner), c.expected) << c.name;
    EXPECT_EQ(owner.list != nullptr, c.expected == STATUS_SUCCESS) << c.name;
  }
  EXPECT_EQ(PoolBlocksInUse(kDriverTag), 0u) << "a refused list leaves no pool behind";
}

TEST_F(NamePatternsTest, RecordsOnOddOffsetsAndPoolExhaustion) {
  ListOwner odd;
  ASSERT_EQ(Build(Chain({{u"*.KEY", 5}, {u"*\\TEMP\\*", 6}}, 1), odd), STATUS_SUCCESS);
  EXPECT_EQ(MatchValue(odd.list, u"C:\\A.KEY"), 5u);
  EXPECT_EQ(MatchValue(odd.list, u"C:\\TEMP\\B"), 6u);
  for (int failures : {1, 2}) {
    FailNextPoolAllocations(kDriverTag, failures);
    ListOwner owner;
    EXPECT_EQ(Build(Chain({{u"*.KEY", 5}}), owner), STATUS_INSUFFICIENT_RESOURCES);
    FailNextPoolAllocations(kDriverTag, 0);
  }
  // A compile into a list too small for the records.
  const std::vector<uint8_t> payload = Chain({{u"A", 1}, {u"B", 2}});
  std::vector<uint8_t> block(sizeof(PatternList) + sizeof(PatternEntry));
  auto* list = reinterpret_cast<PatternList*>(block.data());
  list->capacity = 1;
  EXPECT_EQ(CompilePatterns(payload.data(), static_cast<uint32_t>(payload.size()), nullptr, list),
            STATUS_INSUFFICIENT_RESOURCES);
  uint32_t count = 0;
  EXPECT_EQ(CompilePatterns(payload.data(), static_cast<uint32_t>(payload.size()), &count, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(count, 2u);
}

TEST_F(NamePatternsTest, DuplicateFilterPassesOverTheEntryOfARepeatedEvent) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ProcessFacts facts;
  facts.process_id = 4242;
  facts.create_time = 9;
  InjectProcess(facts);
  ASSERT_EQ(g_process_table.Insert(g_process_table.CreateFromProcessId(4242)), STATUS_SUCCESS);
  g_settings.AccessEventDedupeTtl = 1000;
  ListOwner owner;
  ASSERT_EQ(Build(Chain({{u"*\\SECRET\\*", 1}, {u"*", 2}}), owner), STATUS_SUCCESS);
  const std::u16string name = u"C:\\SECRET\\A";
  EXPECT_EQ(MatchValue(owner.list, name, 4242, 7), 1u);
  EXPECT_EQ(MatchValue(owner.list, name, 4242, 7), 2u) << "the repeat falls to the next entry";
  EXPECT_EQ(MatchValue(owner.list, name, 4242, 7), 0u);
  EXPECT_EQ(MatchValue(owner.list, name, 4242, 8), 1u) << "another context value";
  EXPECT_EQ(MatchValue(owner.list, name, 0, 7), 1u) << "no process: no filter";
  clock_->Advance(1001);
  EXPECT_EQ(MatchValue(owner.list, name, 4242, 7), 1u) << "the window passed";
}

TEST_F(NamePatternsTest, CommandsInstallReplaceAndKeepTheLists) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  uint64_t a = 0, b = 0;
  auto files = CommandBuffer(SetFileAccessPaths, Chain({{u"*.KEY", 1}, {u"*.PEM", 2}}));
  ASSERT_EQ(Command(files), STATUS_SUCCESS);
  auto registry = CommandBuffer(SetRegistryAccessPaths, Chain({{u"\\REGISTRY\\MACHINE\\*", 3}}));
  ASSERT_EQ(Command(registry), STATUS_SUCCESS);
  EXPECT_TRUE(MatchActivePatterns(kFileNamePatterns, u"c:\\a.pem", 0, 0, &a, &b));
  EXPECT_EQ(a, 2u);
  EXPECT_FALSE(MatchActivePatterns(kFileNamePatterns, u"\\REGISTRY\\MACHINE\\X", 0, 0, &a, &b));
  EXPECT_TRUE(MatchActivePatterns(kRegistryPathPatterns, u"\\REGISTRY\\MACHINE\\X", 0, 0, &a, &b));
  EXPECT_EQ(a, 3u);

  auto nine = CommandBuffer(SetFileAccessPaths, Chain({{u"*A*B*C*D*E*F*G*H*I*", 9}}));
  EXPECT_EQ(Command(nine), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ActivePatternCount(kFileNamePatterns), 2u) << "the installed list stays";

  auto replace = CommandBuffer(SetFileAccessPaths, Chain({{u"*.DOC", 4}}));
  ASSERT_EQ(Command(replace), STATUS_SUCCESS);
  EXPECT_FALSE(MatchActivePatterns(kFileNamePatterns, u"C:\\A.PEM", 0, 0, &a, &b));
  EXPECT_EQ(ActivePatternCount(kFileNamePatterns), 1u);

  auto clear = CommandBuffer(SetFileAccessPaths, std::vector<uint8_t>(20));
  ASSERT_EQ(Command(clear), STATUS_SUCCESS);
  EXPECT_EQ(ActivePatternCount(kFileNamePatterns), 0u);
  EXPECT_EQ(ActivePatternCount(kRegistryPathPatterns), 1u);
  Stop();
  EXPECT_EQ(ActivePatternCount(kRegistryPathPatterns), 0u) << "unload frees the lists";
  EXPECT_EQ(PoolBlocksInUse(kDriverTag), 0u);
}

TEST_F(NamePatternsTest, MatchersSeeTheOldOrTheNewListWhileCommandsReplaceIt) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  auto first = CommandBuffer(SetFileAccessPaths, Chain({{u"*.KEY", 1}}));
  auto second = CommandBuffer(SetFileAccessPaths, Chain({{u"*.KEY", 2}, {u"*.PEM", 2}}));
  ASSERT_EQ(Command(first), STATUS_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread matcher([&] {
    while (!done) {
      uint64_t a = 0, b = 0;
      if (!MatchActivePatterns(kFileNamePatterns, u"C:\\X.KEY", 0, 0, &a, &b) ||
          (a != 1 && a != 2)) {
        ++wrong;
      }
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto buffer = (i % 2) ? first : second;
    ASSERT_EQ(Command(buffer), STATUS_SUCCESS);
  }
  done = true;
  matcher.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
