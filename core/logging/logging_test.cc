#include "core/logging/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "winemu/base/clock.h"
#include "winemu/base/debug_output.h"
#include "winemu/base/format.h"

namespace {

uint32_t OwnThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Every test starts and ends with no sink, so flags and lists are known.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { Logging::RemoveAllSinks(); }
  void TearDown() override { Logging::RemoveAllSinks(); }

  static std::vector<int> EnabledFlags() {
    std::vector<int> flags;
    for (unsigned level = 0; level < kLogLevelCount; ++level) {
      flags.push_back(Logging::LevelEnabled[level].load());
    }
    return flags;
  }
};

// A sink that records what reaches it, formatted by the system's formatter.
struct Recorded {
  unsigned level;
  std::string unit;
  unsigned line;
  std::string text;
};
std::vector<Recorded>& RecordedCalls() {
  static std::vector<Recorded> calls;
  return calls;
}
void RecordingSink(unsigned level, const char* unit, unsigned line, const char* format,
                   va_list args) {
  RecordedCalls().push_back({level, unit ? unit : "", line, winemu::FormatV(format, args)});
}
void OtherSink(unsigned, const char*, unsigned, const char*, va_list) {}

TEST_F(LoggingTest, LevelNamesAreLowerCaseAndNullPastTrace) {
  const char* expected[] = {"emergency", "alert", "critical", "error", "warning",
                            "notice",    "info",  "debug",    "trace"};
  for (unsigned level = 0; level < kLogLevelCount; ++level) {
    EXPECT_STREQ(Logging::LevelName(level), expected[level]);
  }
  EXPECT_EQ(Logging::LevelName(9), nullptr);
  EXPECT_EQ(Logging::LevelName(~0u), nullptr);
}

TEST_F(LoggingTest, FlagsFollowTheSinkLists) {
  EXPECT_EQ(EnabledFlags(), std::vector<int>(9, 0));
  RecordedCalls().clear();
  TK_LOG(kLogError, "nobody listens %d", 1);
  EXPECT_TRUE(RecordedCalls().empty());

  Logging::AddSink(kLogError, RecordingSink);
  EXPECT_EQ(EnabledFlags(), (std::vector<int>{0, 0, 0, 1, 0, 0, 0, 0, 0}));

  // Levels past trace and null sinks change nothing.
  Logging::AddSink(9, RecordingSink);
  Logging::AddSink(kLogInfo, nullptr);
  EXPECT_EQ(EnabledFlags(), (std::vector<int>{0, 0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Logging::RemoveSink(nullptr, 0), kStatusInvalidParameter);
}

TEST_F(LoggingTest, DuplicateAddKeepsOneEntryAndRemoveWorksFromALevelUpward) {
  RecordedCalls().clear();
  Logging::AddSink(kLogError, RecordingSink);
  Logging::AddSink(kLogError, RecordingSink);
  Logging::AddSink(kLogAlert, RecordingSink);
  Logging::AddSink(kLogTrace, RecordingSink);
  Logging::AddSink(kLogTrace, OtherSink);
  Logging::AddSink(kLogAlert, OtherSink);

  Logging::LogMessage(kLogError, "u.cc", 3, "once");
  ASSERT_EQ(RecordedCalls().size(), 1u);  // a duplicate would deliver twice

  // From level 2 upward: the alert entry stays, error's list empties,
  // trace keeps OtherSink.
  EXPECT_EQ(Logging::RemoveSink(RecordingSink, kLogCritical), kStatusSuccess);
  EXPECT_EQ(EnabledFlags(), (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0, 1}));
  RecordedCalls().clear();
  Logging::LogMessage(kLogError, "u.cc", 3, "gone");
  Logging::LogMessage(kLogTrace, "u.cc", 3, "gone");
  Logging::LogMessage(kLogAlert, "u.cc", 3, "still here");
  ASSERT_EQ(RecordedCalls().size(), 1u);
  EXPECT_EQ(RecordedCalls()[0].text, "still here");

  EXPECT_EQ(Logging::RemoveSink(RecordingSink, 0), kStatusSuccess);
  EXPECT_EQ(EnabledFlags(), (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Logging::RemoveSink(OtherSink, 0), kStatusSuccess);
  EXPECT_EQ(EnabledFlags(), std::vector<int>(9, 0));
  // A start level past trace removes nothing.
  Logging::AddSink(kLogTrace, OtherSink);
  EXPECT_EQ(Logging::RemoveSink(OtherSink, 9), kStatusSuccess);
  EXPECT_EQ(Logging::LevelEnabled[kLogTrace].load(), 1);
}

TEST_F(LoggingTest, DeliversInListOrderWithUnitLineAndArguments) {
  static std::vector<std::string>* order = new std::vector<std::string>;
  order->clear();
  struct Sinks {
    static void First(unsigned, const char*, unsigned, const char* format, va_list args) {
      order->push_back("first:" + winemu::FormatV(format, args));
    }
    static void Second(unsigned, const char*, unsigned, const char* format, va_list args) {
      // Each sink gets its own copy of the arguments.
      order->push_back("second:" + winemu::FormatV(format, args));
    }
  };
  Logging::AddSink(kLogWarning, Sinks::Second);
  Logging::AddSink(kLogWarning, Sinks::First);
  Logging::LogMessage(kLogWarning, "unit.cc", 12, "%s=%d %S", "x", 7, u"wide");
  EXPECT_EQ(*order, (std::vector<std::string>{"second:x=7 wide", "first:x=7 wide"}));

  RecordedCalls().clear();
  Logging::AddSink(kLogTrace, RecordingSink);
  const unsigned line = __LINE__ + 1;
  TK_LOG(kLogTrace, "value %u", 99u);
  ASSERT_EQ(RecordedCalls().size(), 1u);
  EXPECT_EQ(RecordedCalls()[0].level, kLogTrace);
  EXPECT_EQ(RecordedCalls()[0].unit, "logging_test.cc");
  EXPECT_EQ(RecordedCalls()[0].line, line);
  EXPECT_EQ(RecordedCalls()[0].text, "logging_test.cc:" + std::to_string(line) + " value 99");

  // Null formats and levels past trace are ignored before any sink runs.
  RecordedCalls().clear();
  Logging::LogMessage(kLogTrace, "u.cc", 1, nullptr);
  Logging::LogMessage(9, "u.cc", 1, "x");
  EXPECT_TRUE(RecordedCalls().empty());
}

TEST_F(LoggingTest, StandardTraceLinesCarryTheStatusMessages) {
  RecordedCalls().clear();
  Logging::AddSink(kLogTrace, RecordingSink);
  TK_TRACE_CLEANUP(kStatusNotFound);
  TK_TRACE_SET(kStatusInvalidParameter);
  TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, 5);
  ASSERT_EQ(RecordedCalls().size(), 3u);
  auto tail = [](const std::string& text) { return text.substr(text.find(' ') + 1); };
  EXPECT_EQ(tail(RecordedCalls()[0].text), "Cleanup status (Not found)");
  EXPECT_EQ(tail(RecordedCalls()[1].text), "Set status (Invalid parameter)");
  EXPECT_EQ(tail(RecordedCalls()[2].text),
            "Function returned error status (Failure in an external software component) because "
            "of system status (5/Access is denied.)");
  EXPECT_EQ(Logging::GetThreadSystemStatus(), 5u);
}

// A sink that logs, and changes the lists, while it runs.
std::atomic<int> g_reentrant_calls{0};
void ReentrantSink(unsigned level, const char*, unsigned, const char*, va_list) {
  ++g_reentrant_calls;
  Logging::LogMessage(level, "inner.cc", 1, "inner");
  Logging::AddSink(kLogNotice, OtherSink);
  Logging::RemoveAllSinks();
  (void)Logging::RemoveSink(ReentrantSink, 0);
}

TEST_F(LoggingTest, ReentrantCallsFromASinkAreDropped) {
  RecordedCalls().clear();
  Logging::AddSink(kLogInfo, ReentrantSink);
  Logging::AddSink(kLogInfo, RecordingSink);
  Logging::LogMessage(kLogInfo, "outer.cc", 1, "outer");
  EXPECT_EQ(g_reentrant_calls.load(), 1);
  ASSERT_EQ(RecordedCalls().size(), 1u);
  EXPECT_EQ(RecordedCalls()[0].text, "outer");
  // The list changes made inside the delivery were skipped.
  EXPECT_EQ(EnabledFlags(), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 0, 0}));
  Logging::LogMessage(kLogInfo, "outer.cc", 2, "again");
  EXPECT_EQ(g_reentrant_calls.load(), 2);
}

void ThrowingSink(unsigned, const char*, unsigned, const char*, va_list) {
  throw std::runtime_error("sink failed");
}

TEST_F(LoggingTest, ASinkThatThrowsDoesNotSilenceTheLogger) {
  Logging::AddSink(kLogError, ThrowingSink);
  EXPECT_THROW(Logging::LogMessage(kLogError, "u.cc", 1, "boom"), std::runtime_error);
  EXPECT_EQ(Logging::RemoveSink(ThrowingSink, 0), kStatusSuccess);
  EXPECT_EQ(Logging::LevelEnabled[kLogError].load(), 0);
  RecordedCalls().clear();
  Logging::AddSink(kLogError, RecordingSink);
  Logging::LogMessage(kLogError, "u.cc", 2, "after");
  ASSERT_EQ(RecordedCalls().size(), 1u);
  // The lock was released too: another thread can deliver.
  std::thread([] { Logging::LogMessage(kLogError, "u.cc", 3, "other thread"); }).join();
  EXPECT_EQ(RecordedCalls().size(), 2u);
}

std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_delivered{0};
void SerialSink(unsigned, const char*, unsigned, const char*, va_list) {
  if (g_inside.fetch_add(1) != 0) ++g_overlaps;
  std::this_thread::yield();
  ++g_delivered;
  g_inside.fetch_sub(1);
}

TEST_F(LoggingTest, DeliveriesFromManyThreadsAreSerialised) {
  Logging::AddSink(kLogDebug, SerialSink);
  constexpr int kThreads = 8;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kCalls; ++i) TK_LOG(kLogDebug, "call %d", i);
    });
  }
  // List changes race with the deliveries.
  for (int i = 0; i < 200; ++i) {
    Logging::AddSink(kLogDebug, OtherSink);
    (void)Logging::RemoveSink(OtherSink, kLogDebug);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(g_overlaps.load(), 0);
  EXPECT_EQ(g_delivered.load(), kThreads * kCalls);
}

TEST_F(LoggingTest, DebuggerSinkEndsFittingTextsWithANewlineAndCutsLongOnes) {
  struct Case {
    size_t length;
    std::string expected_tail;  // the end of what reaches the debugger
    size_t expected_length;
  };
  const Case cases[] = {
      {0, "\n", 1},        {5, "xxxxx\n", 6},
      {1022, "x\n", 1023}, {1023, "x\n", 1023},  // the last character makes room for the newline
      {1024, "xx", 1023},                        // cut, no newline
      {5000, "xx", 1023},
  };
  Logging::AddSink(kLogDebug, Logging::DebuggerSink);
  winemu::StartDebugOutputCapture();
  (void)winemu::TakeDebugOutput();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x');
    Logging::LogMessage(kLogDebug, "u.cc", 1, "%s", text.c_str());
    const std::vector<std::string> out = winemu::TakeDebugOutput();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), c.expected_length);
    EXPECT_EQ(out[0].substr(out[0].size() - c.expected_tail.size()), c.expected_tail);
    const bool ends_in_newline = c.expected_tail.back() == '\n';
    EXPECT_EQ(out[0].find('\n'), ends_in_newline ? c.expected_length - 1 : std::string::npos);
  }
  // No timestamp, no level name; the built-in sinks ignore bad calls.
  Logging::LogMessage(kLogDebug, "u.cc", 1, "%s:%u plain", "u.cc", 1u);
  va_list none{};
  Logging::DebuggerSink(9, "u.cc", 1, "x", none);
  Logging::DebuggerSink(kLogDebug, "u.cc", 1, nullptr, none);
  EXPECT_EQ(winemu::TakeDebugOutput(), std::vector<std::string>{"u.cc:1 plain\n"});
  winemu::StopDebugOutputCapture();
}

TEST_F(LoggingTest, ThreadStatusIsKeptPerThread) {
  int found = -1;
  Logging::ClearThreadSystemStatus(OwnThreadId());
  EXPECT_EQ(Logging::GetThreadSystemStatus(&found), 0u);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(Logging::GetThreadSystemStatusOrInternalError(), 1359u);

  EXPECT_EQ(Logging::SetThreadSystemStatus(5), kStatusSuccess);
  EXPECT_EQ(Logging::GetThreadSystemStatus(&found), 5u);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(Logging::GetThreadSystemStatus(), 5u);  // found is optional
  EXPECT_EQ(Logging::GetThreadSystemStatusOrInternalError(), 5u);
  // A recorded 0 is a record, not "none".
  EXPECT_EQ(Logging::SetThreadSystemStatus(0), kStatusSuccess);
  EXPECT_EQ(Logging::GetThreadSystemStatusOrInternalError(), 0u);
  EXPECT_EQ(Logging::SetThreadSystemStatus(0xC0FFEE), kStatusSuccess);

  std::thread([] {
    // A new thread forgets what an earlier thread with its id recorded, as
    // the thread wrapper does at every start.
    Logging::ClearThreadSystemStatus(OwnThreadId());
    int other_found = -1;
    EXPECT_EQ(Logging::GetThreadSystemStatus(&other_found), 0u);
    EXPECT_EQ(other_found, 0);
    EXPECT_EQ(Logging::SetThreadSystemStatus(2), kStatusSuccess);
    EXPECT_EQ(Logging::GetThreadSystemStatus(), 2u);
  }).join();
  EXPECT_EQ(Logging::GetThreadSystemStatus(&found), 0xC0FFEEu);

  Logging::ClearThreadSystemStatus(OwnThreadId());
  EXPECT_EQ(Logging::GetThreadSystemStatus(&found), 0u);
  EXPECT_EQ(found, 0);
  // The cleared slot is found again by its id.
  EXPECT_EQ(Logging::SetThreadSystemStatus(7), kStatusSuccess);
  EXPECT_EQ(Logging::GetThreadSystemStatus(), 7u);
  Logging::ClearThreadSystemStatus(OwnThreadId());
}

TEST_F(LoggingTest, WhenAllSlotsAreUsedTheOldestRecordIsReplaced) {
  constexpr int kTable = 200;
  winemu::ScopedManualClock clock;
  // Far later than any record an earlier test made with the real clock.
  clock->SetSystemTime(winemu::kFileTimeUnixEpoch + 4102444800ULL * 10000000ULL);  // 2100

  // 200 live threads (so their ids are distinct) record one after the
  // other, one second apart; then each reads its record back on request.
  std::vector<std::unique_ptr<std::binary_semaphore>> go;
  for (int i = 0; i < kTable; ++i) go.push_back(std::make_unique<std::binary_semaphore>(0));
  std::binary_semaphore recorded(0);
  std::latch check(1);
  std::latch read_done(kTable);
  std::latch finish(1);
  std::vector<uint32_t> read_back(kTable, 0xFFFFFFFF);
  std::vector<int> found_back(kTable, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTable; ++i) {
    threads.emplace_back([&, i] {
      go[i]->acquire();
      (void)Logging::SetThreadSystemStatus(1000 + i);
      recorded.release();
      check.wait();
      read_back[i] = Logging::GetThreadSystemStatus(&found_back[i]);
      read_done.count_down();
      finish.wait();
    });
  }
  for (int i = 0; i < kTable; ++i) {
    go[i]->release();
    recorded.acquire();
    clock->Advance(1000);
  }
  // The 201st thread: the record of thread 0 is the oldest.
  std::thread([] {
    (void)Logging::SetThreadSystemStatus(4242);
    EXPECT_EQ(Logging::GetThreadSystemStatus(), 4242u);
  }).join();
  check.count_down();
  read_done.wait();
  finish.count_down();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(read_back[0], 0u);
  EXPECT_EQ(found_back[0], 0);
  for (int i = 1; i < kTable; ++i) {
    EXPECT_EQ(read_back[i], static_cast<uint32_t>(1000 + i)) << i;
    EXPECT_EQ(found_back[i], 1) << i;
  }
}

TEST_F(LoggingTest, SystemStatusTextIsCachedAndNeverNull) {
  const char* denied = Logging::SystemStatusText(5);
  EXPECT_STREQ(denied, "Access is denied.");  // the trailing CR/LF is gone
  EXPECT_EQ(Logging::SystemStatusText(5), denied);
  EXPECT_STREQ(Logging::SystemStatusText(0xFFFFFFF0u), "(unknown)");
  EXPECT_STREQ(Logging::SystemStatusText(0xFFFFFFF0u), "(unknown)");

  // Concurrent first lookups of one code all get the one cached text.
  std::vector<const char*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] { seen[t] = Logging::SystemStatusText(1359); });
  }
  for (auto& thread : threads) thread.join();
  for (const char* text : seen) EXPECT_EQ(text, seen[0]);
  EXPECT_EQ(std::strchr(seen[0], '\r'), nullptr);
  EXPECT_EQ(std::strchr(seen[0], '\n'), nullptr);
}

// The allocator refuses and reports through the trace line.
class MemoryTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    RecordedCalls().clear();
    Logging::AddSink(kLogTrace, RecordingSink);
  }
  static std::string LastTrace() {
    if (RecordedCalls().empty()) return "";
    const std::string& text = RecordedCalls().back().text;
    return text.substr(text.find(' ') + 1);
  }
};

TEST_F(MemoryTest, AllocateZeroFillsAndStoresTheSize) {
  auto* block = static_cast<unsigned char*>(Memory::Allocate(16));
  ASSERT_NE(block, nullptr);
  uint64_t header;
  std::memcpy(&header, block - 8, sizeof(header));
  EXPECT_EQ(header, 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0) << i;
  std::memset(block, 0xAB, 16);

  block = static_cast<unsigned char*>(Memory::Reallocate(block, 32));
  ASSERT_NE(block, nullptr);
  std::memcpy(&header, block - 8, sizeof(header));
  EXPECT_EQ(header, 32u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0xAB) << i;
  for (int i = 16; i < 32; ++i) EXPECT_EQ(block[i], 0) << i;

  // Shrinking keeps the prefix; growing again zeroes what was cut off.
  block = static_cast<unsigned char*>(Memory::Reallocate(block, 4));
  ASSERT_NE(block, nullptr);
  block = static_cast<unsigned char*>(Memory::Reallocate(block, 8));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(block[i], 0xAB) << i;
  for (int i = 4; i < 8; ++i) EXPECT_EQ(block[i], 0) << i;
  EXPECT_TRUE(Memory::CheckPointer(block));
  Memory::Free(block);

  // A null pointer reallocates as a fresh allocation.
  auto* fresh = static_cast<unsigned char*>(Memory::Reallocate(nullptr, 3));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh[0] | fresh[1] | fresh[2], 0);
  Memory::Free(fresh);
  EXPECT_TRUE(RecordedCalls().empty());
}

TEST_F(MemoryTest, RefusalsGiveNullAndTraceInvalidParameter) {
  struct Case {
    const char* name;
    bool (*attempt)();
  };
  const Case cases[] = {
      {"allocate 0", [] { return Memory::Allocate(0) == nullptr; }},
      {"allocate 2^64-8", [] { return Memory::Allocate(UINT64_MAX - 7) == nullptr; }},
      {"allocate 2^64-1", [] { return Memory::Allocate(UINT64_MAX) == nullptr; }},
      {"reallocate null to 0", [] { return Memory::Reallocate(nullptr, 0) == nullptr; }},
      {"reallocate 2^64-8",
       [] {
         void* block = Memory::Allocate(8);
         const bool refused = Memory::Reallocate(block, UINT64_MAX - 7) == nullptr;
         Memory::Free(block);  // still valid after the refusal
         return refused;
       }},
      {"check null", [] { return !Memory::CheckPointer(nullptr); }},
      {"free null",
       [] {
         Memory::Free(nullptr);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedCalls().clear();
    EXPECT_TRUE(c.attempt());
    EXPECT_EQ(LastTrace(), "Cleanup status (Invalid parameter)");
  }
}

// The sanitizers' allocators abort on impossible sizes instead of failing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TK_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TK_UNDER_SANITIZER 1
#endif
#endif

TEST_F(MemoryTest, ExhaustionGivesNullAndKeepsTheOldBlock) {
#ifdef TK_UNDER_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes";
#else
  const uint64_t huge = 1ULL << 62;  // no machine can give this
  EXPECT_EQ(Memory::Allocate(huge), nullptr);
  EXPECT_EQ(LastTrace(), "Cleanup status (Out of memory)");
  auto* block = static_cast<unsigned char*>(Memory::Allocate(4));
  ASSERT_NE(block, nullptr);
  block[0] = 0x5A;
  RecordedCalls().clear();
  EXPECT_EQ(Memory::Reallocate(block, huge), nullptr);
  EXPECT_EQ(LastTrace(), "Cleanup status (Out of memory)");
  EXPECT_EQ(block[0], 0x5A);
  Memory::Free(block);
#endif
}

}  // namespace
