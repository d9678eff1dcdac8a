/*
 * Carries out console calls on a terminal descriptor. Each call first resolves the handle through
 * Console, which also fetches the current window size, so a resize is seen by the next call.
 * Queries answer from that size and fixed values, while changes are built as one escape sequence
 * string and sent by WriteAll.
 */
#include "winemu/system/console/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "winemu/base/wstring.h"
#include "winemu/files/internal/file_object.h"

namespace winemu {
namespace {

// The terminal behind a console handle and its size; null with
// ERROR_INVALID_HANDLE for a handle that is no terminal.
std::shared_ptr<file_internal::FileObject> Console(HANDLE handle, winsize* size) {
  auto file = file_internal::FileOf(handle);
  if (!file) return nullptr;
  // A terminal that reports zero columns or rows is refused too, so callers can rely on at least
  // one cell.
  if (::isatty(file->fd) == 0 || ::ioctl(file->fd, TIOCGWINSZ, size) != 0 || size->ws_col == 0 ||
      size->ws_row == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return file;
}

// Goes on after a short write until all bytes are out, and repeats a write that a signal
// interrupted. After a failure, part of the text may already have been sent.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

// The sequence that moves the cursor to a 0-based position.
std::string MoveTo(COORD position) {
  // The terminal counts from 1 and takes the row first: X 4, Y 2 becomes ESC[3;5H.
  return "\x1b[" + std::to_string(position.Y + 1) + ";" + std::to_string(position.X + 1) + "H";
}

// The terminal's colour number (red 1, green 2, blue 4) of the three colour
// bits of an attribute (blue 1, green 2, red 4).
int ColourNumber(uint16_t bits) { return ((bits & 1) << 2) | (bits & 2) | ((bits & 4) >> 2); }

}  // namespace

bool GetConsoleMode(HANDLE console, DWORD* mode) {
  winsize size{};
  // The handle is checked before the pointer, so a handle that is no terminal gives
  // ERROR_INVALID_HANDLE even when `mode` is null.
  if (!Console(console, &size)) return false;
  if (mode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  return true;
}

bool GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info) {
  winsize size{};
  if (!Console(console, &size)) return false;
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const COORD extent{static_cast<int16_t>(size.ws_col), static_cast<int16_t>(size.ws_row)};
  info->dwSize = extent;
  info->dwCursorPosition = COORD{0, 0};
  info->wAttributes = kDefaultConsoleAttributes;
  // The window's edges are inclusive: 80 by 25 gives right 79 and bottom 24.
  info->srWindow =
      SMALL_RECT{0, 0, static_cast<int16_t>(extent.X - 1), static_cast<int16_t>(extent.Y - 1)};
  info->dwMaximumWindowSize = extent;
  return true;
}

bool SetConsoleCursorPosition(HANDLE console, COORD position) {
  winsize size{};
  auto file = Console(console, &size);
  if (!file) return false;
  if (position.X < 0 || position.Y < 0 || position.X >= size.ws_col || position.Y >= size.ws_row) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return WriteAll(file->fd, MoveTo(position));
}

bool SetConsoleTextAttribute(HANDLE console, uint16_t attributes) {
  winsize size{};
  auto file = Console(console, &size);
  if (!file) return false;
  // Reset, then the foreground and background colours (90-97 and 100-107
  // are the bright forms).
  const int foreground = ColourNumber(attributes & 7);
  const int background = ColourNumber((attributes >> 4) & 7);
  // For attributes 0x1E the foreground bits 6 become colour 3, bright, so 93; the background bit 1
  // becomes colour 4, so 44. The result is ESC[0;93;44m.
  const std::string sequence =
      "\x1b[0;" + std::to_string(((attributes & FOREGROUND_INTENSITY) ? 90 : 30) + foreground) +
      ";" + std::to_string(((attributes & BACKGROUND_INTENSITY) ? 100 : 40) + background) + "m";
  return WriteAll(file->fd, sequence);
}

bool FillConsoleOutputCharacterW(HANDLE console, char16_t character, DWORD length, COORD start,
                                 DWORD* written) {
  // Cleared first, so every failure below reports zero cells.
  if (written != nullptr) *written = 0;
  winsize size{};
  auto file = Console(console, &size);
  if (!file) return false;
  if (start.X < 0 || start.Y < 0 || start.X >= size.ws_col || start.Y >= size.ws_row) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const uint64_t cells = uint64_t{size.ws_col} * size.ws_row;
  const uint64_t before = uint64_t{static_cast<uint16_t>(start.Y)} * size.ws_col + start.X;
  // In an 80 by 25 window a start at X 70, Y 24 has 1990 cells before it, so a length of 50 is cut
  // to 10. The range check above keeps `before` below `cells`, so the subtraction cannot wrap.
  const uint64_t filled = std::min<uint64_t>(length, cells - before);
  // Save the cursor, fill, put it back.
  std::string sequence =
      "\x1b"
      "7" +
      MoveTo(start);
  if (character == u' ' && filled == cells - before) {
    sequence += "\x1b[J";  // erase to the end of the screen
  } else {
    const std::string one = Utf16ToUtf8(WStringView(&character, 1));
    // Sends no line breaks: the terminal's own wrapping carries the fill on to the next row.
    for (uint64_t i = 0; i < filled; ++i) sequence += one;
  }
  // The literal is split because a hex escape takes in every hex digit that follows; "\x1b8" would
  // be read as a single escape.
  sequence +=
      "\x1b"
      "8";
  if (!WriteAll(file->fd, sequence)) return false;
  if (written != nullptr) *written = static_cast<DWORD>(filled);
  return true;
}

}  // namespace winemu
