#include "service/logging/console_sinks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/logging/logging.h"
#include "winemu/base/clock.h"

namespace {

// Every test starts and ends with no sink.
class ConsoleSinksTest : public ::testing::Test {
 protected:
  void SetUp() override { Logging::RemoveAllSinks(); }
  void TearDown() override { Logging::RemoveAllSinks(); }
};

// Sends one file descriptor's output to a temporary file while alive.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    char path[] = "/tmp/tk_logging_capture_XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() { Restore(); }
  std::string Take() {
    Restore();
    std::string text;
    char chunk[4096];
    ::lseek(file_, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(file_, chunk, sizeof(chunk))) > 0) text.append(chunk, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

// Sets a fixed time zone for the test and restores the previous one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

TEST_F(ConsoleSinksTest, WriteLocalTimeLevelAndMessage) {
  winemu::ScopedManualClock clock;  // 2026-01-01T00:00:00Z
  clock->Advance(3723000);          // 01:02:03Z
  ScopedTimeZone zone("XYZ-2");     // two hours east of UTC
  char prefix[30];
  Logging::FormatTimestampPrefix(prefix);
  EXPECT_STREQ(prefix, "2026-01-01 03:02:03: ");
  Logging::FormatTimestampPrefix(nullptr);  // refused without a crash

  struct Case {
    int fd;
    LogSink sink;
  };
  for (const Case& c : {Case{2, Logging::StderrSink}, Case{1, Logging::StdoutSink}}) {
    SCOPED_TRACE(c.fd);
    Logging::RemoveAllSinks();
    Logging::AddSink(kLogWarning, c.sink);
    Logging::AddSink(kLogTrace, c.sink);
    FdCapture capture(c.fd);
    Logging::LogMessage(kLogWarning, "u.cc", 9, "%s:%u disk %d%% full", "u.cc", 9u, 93);
    const std::string long_text(3000, 'y');  // longer than any stack buffer
    Logging::LogMessage(kLogTrace, "u.cc", 10, "%S", u"wide \u00e9");
    Logging::LogMessage(kLogTrace, "u.cc", 11, "%s", long_text.c_str());
    EXPECT_EQ(capture.Take(),
              "2026-01-01 03:02:03: warning: u.cc:9 disk 93% full\n"
              "2026-01-01 03:02:03: trace: wide \u00e9\n"
              "2026-01-01 03:02:03: trace: " +
                  long_text + "\n");
  }
  va_list none{};
  Logging::StderrSink(9, "u.cc", 1, "x", none);  // ignored, as every sink does
  Logging::StdoutSink(kLogDebug, "u.cc", 1, nullptr, none);
}

// A logged text reaches the terminal escaped as the file sink's JSON lines
// escape it: no control character of it gets through, so it can neither
// drive the terminal nor forge a line of its own.
TEST_F(ConsoleSinksTest, ControlCharactersOfTheMessageAreEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"escape sequence", "body \x1b[2J\x1b]0;owned\x07 end",
       "body \\u001b[2J\\u001b]0;owned\\u0007 end"},
      {"forged line", "a\r\n2026-01-01 00:00:00: error: forged",
       "a\\r\\n2026-01-01 00:00:00: error: forged"},
      {"tab, quote, backslash", "k\t\"v\"\\x", "k\\t\\\"v\\\"\\\\x"},
      {"plain", "plain text \u00e9", "plain text \u00e9"},
  };
  struct Sink {
    int fd;
    LogSink sink;
  };
  for (const Sink& sink : {Sink{2, Logging::StderrSink}, Sink{1, Logging::StdoutSink}}) {
    Logging::RemoveAllSinks();
    Logging::AddSink(kLogDebug, sink.sink);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      FdCapture capture(sink.fd);
      Logging::LogMessage(kLogDebug, "u.cc", 1, "Request body: %s", c.text.c_str());
      const std::string line = capture.Take();
      const std::string expected = ": debug: Request body: " + c.shown + "\n";
      ASSERT_GE(line.size(), expected.size());
      EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
      EXPECT_EQ(line.find('\x1b'), std::string::npos);
      EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
  }
}

}  // namespace
