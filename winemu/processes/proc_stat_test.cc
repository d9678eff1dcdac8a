// The one stat-line parser: names that hold blanks and parentheses, the
// exit signal that only a full line carries, and the lines it refuses.
#include "winemu/processes/proc_stat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fields 4 to 23 (ppid 7, utime 14, stime 15, priority -2, threads 20,
// start 987, vsize 4096) and, for a full line, fields 24 to 38 (exit
// signal -1 last).
constexpr char kFields[] = " 7 5 6 7 8 9 10 11 12 13 14 15 16 17 -2 0 20 0 987 4096";
constexpr char kToExitSignal[] = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 -1";

TEST(ProcStat, ALineIsReadFromAfterTheNamesLastParenthesis) {
  struct Case {
    const char* head;
    const char* comm;
    bool full;
  } cases[] = {
      {"42 (true) S", "true", true},     {"42 (two words) R", "two words", false},
      {"42 (a) b) S", "a) b", true},     {"42 ((x)) Z", "(x)", false},
      {"42 ( S 7 8) T", " S 7 8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    winemu::ProcStat stat;
    const std::string line = std::string(c.head) + kFields + (c.full ? kToExitSignal : "") + "\n";
    ASSERT_TRUE(winemu::ParseProcStat(line, &stat));
    EXPECT_EQ(stat.pid, 42);
    EXPECT_EQ(stat.comm, c.comm);
    EXPECT_EQ(stat.ppid, 7u);
    EXPECT_EQ(stat.utime_ticks, 14u);
    EXPECT_EQ(stat.stime_ticks, 15u);
    EXPECT_EQ(stat.priority, -2);
    EXPECT_EQ(stat.num_threads, 20u);
    EXPECT_EQ(stat.start_time_ticks, 987u);
    EXPECT_EQ(stat.vsize, 4096u);
    EXPECT_EQ(stat.exit_signal_known, c.full);
    EXPECT_EQ(stat.exit_signal, c.full ? -1 : 0);
  }
  const std::string fields = kFields;
  const std::string bads[] = {std::string(),
                              "42 true S" + fields,
                              "42 (x) S",
                              "42 (x) SS" + fields,
                              "x (y) S" + fields,
                              "42 (x) S 7 8 9 x" + fields.substr(6),
                              "42 (x) S" + fields.substr(0, fields.size() - 5)};
  for (const std::string& bad : bads) {
    SCOPED_TRACE(bad);
    winemu::ProcStat stat;
    EXPECT_FALSE(winemu::ParseProcStat(bad, &stat));
  }
}

}  // namespace
