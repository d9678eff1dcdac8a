#include "winemu/system/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "winemu/files/file_api.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

// A real terminal pair: the console handle is the terminal side, what it
// writes is read on the other side.
class Terminal {
 public:
  Terminal(unsigned short columns, unsigned short rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    EXPECT_EQ(::openpty(&controller_, &terminal_, nullptr, nullptr, &size), 0);
  }
  ~Terminal() {
    if (controller_ >= 0) ::close(controller_);
    if (terminal_ >= 0) ::close(terminal_);
  }
  HANDLE handle() const {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(DescriptorHandleValue(terminal_)));
  }
  void Resize(unsigned short columns, unsigned short rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    ASSERT_EQ(::ioctl(terminal_, TIOCSWINSZ, &size), 0);
  }
  // What the terminal received: `count` bytes, waited for.
  std::string Received(size_t count) {
    std::string got;
    while (got.size() < count) {
      pollfd ready{controller_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::read(controller_, buffer, std::min(sizeof(buffer), count - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // Whether anything more arrived (nothing is expected, so no wait).
  bool Quiet() {
    pollfd ready{controller_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
  }

 private:
  int controller_ = -1;
  int terminal_ = -1;
};

TEST(ConsoleTest, OnlyATerminalIsAConsole) {
  Terminal terminal(100, 30);
  DWORD mode = 0;
  ASSERT_TRUE(GetConsoleMode(terminal.handle(), &mode));
  EXPECT_EQ(mode, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT |
                      ENABLE_VIRTUAL_TERMINAL_PROCESSING);

  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  const HANDLE null_device =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(DescriptorHandleValue(null_fd)));
  for (HANDLE other : {write_end, null_device, INVALID_HANDLE_VALUE}) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    SetLastError(0);
    EXPECT_FALSE(GetConsoleMode(other, &mode));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetConsoleScreenBufferInfo(other, &info));
    EXPECT_FALSE(SetConsoleCursorPosition(other, COORD{0, 0}));
    EXPECT_FALSE(FillConsoleOutputCharacterW(other, u' ', 10, COORD{0, 0}, nullptr));
  }
  ::close(null_fd);
  CloseHandle(read_end);
  CloseHandle(write_end);
}

TEST(ConsoleTest, BufferIsTheTerminalWindow) {
  Terminal terminal(100, 30);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(terminal.handle(), &info));
  EXPECT_EQ(info.dwSize.X, 100);
  EXPECT_EQ(info.dwSize.Y, 30);
  EXPECT_EQ(info.srWindow.Left, 0);
  EXPECT_EQ(info.srWindow.Top, 0);
  EXPECT_EQ(info.srWindow.Right, 99);
  EXPECT_EQ(info.srWindow.Bottom, 29);
  EXPECT_EQ(info.wAttributes, kDefaultConsoleAttributes);
  // A resized terminal is seen at the next query.
  terminal.Resize(80, 24);
  ASSERT_TRUE(GetConsoleScreenBufferInfo(terminal.handle(), &info));
  EXPECT_EQ(info.dwSize.X, 80);
  EXPECT_EQ(info.dwSize.Y, 24);
  EXPECT_EQ(info.srWindow.Right, 79);
}

TEST(ConsoleTest, CallsWriteTheTerminalSequences) {
  Terminal terminal(100, 30);
  const HANDLE console = terminal.handle();
  struct Case {
    const char* name;
    bool (*call)(HANDLE console, DWORD* written);
    bool ok;
    DWORD written;  // cells filled
    std::string sequence;
  };
  const Case cases[] = {
      {"cursor",
       [](HANDLE c, DWORD*) {
         return SetConsoleCursorPosition(c, COORD{4, 2});
       },
       true, 0, "\x1b[3;5H"},
      {"cursor past the buffer",
       [](HANDLE c, DWORD*) {
         return SetConsoleCursorPosition(c, COORD{100, 0});
       },
       false, 0, ""},
      {"default colours",
       [](HANDLE c, DWORD*) { return SetConsoleTextAttribute(c, kDefaultConsoleAttributes); }, true,
       0, "\x1b[0;37;40m"},
      {"bright red on blue",
       [](HANDLE c, DWORD*) {
         return SetConsoleTextAttribute(c, FOREGROUND_RED | FOREGROUND_INTENSITY | BACKGROUND_BLUE);
       },
       true, 0, "\x1b[0;91;44m"},
      {"fill: clear the whole buffer",
       [](HANDLE c, DWORD* w) {
         return FillConsoleOutputCharacterW(c, u' ', 100 * 30, COORD{0, 0}, w);
       },
       true, 3000,
       "\x1b"
       "7\x1b[1;1H\x1b[J\x1b"
       "8"},
      {"fill blanks to the end and beyond",
       [](HANDLE c, DWORD* w) {
         return FillConsoleOutputCharacterW(c, u' ', 5000, COORD{0, 29}, w);
       },
       true, 100,
       "\x1b"
       "7\x1b[30;1H\x1b[J\x1b"
       "8"},
      {"fill a few blanks",
       [](HANDLE c, DWORD* w) {
         return FillConsoleOutputCharacterW(c, u' ', 2, COORD{0, 0}, w);
       },
       true, 2,
       "\x1b"
       "7\x1b[1;1H  \x1b"
       "8"},
      {"fill characters cut at the end of the buffer",
       [](HANDLE c, DWORD* w) {
         return FillConsoleOutputCharacterW(c, u'\u2500', 5, COORD{98, 29}, w);
       },
       true, 2,
       "\x1b"
       "7\x1b[30;99H\xe2\x94\x80\xe2\x94\x80\x1b"
       "8"},
      {"fill outside the buffer",
       [](HANDLE c, DWORD* w) {
         return FillConsoleOutputCharacterW(c, u'x', 1, COORD{0, 30}, w);
       },
       false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD written = 77;
    EXPECT_EQ(c.call(console, &written), c.ok);
    if (c.sequence.empty()) {
      EXPECT_TRUE(terminal.Quiet());
    } else {
      EXPECT_EQ(terminal.Received(c.sequence.size()), c.sequence);
    }
    // A fill counts its cells (none when it fails); the other calls leave
    // the count alone.
    const bool fill = std::string(c.name).find("fill") != std::string::npos || c.written != 0;
    EXPECT_EQ(written, fill ? c.written : 77u);
  }
}

}  // namespace
}  // namespace winemu
