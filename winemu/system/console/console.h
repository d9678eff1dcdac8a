// Stands in for the console output calls a console program uses on its
// screen buffer: GetConsoleMode, GetConsoleScreenBufferInfo,
// SetConsoleCursorPosition, SetConsoleTextAttribute and
// FillConsoleOutputCharacterW.
//
// The console's screen buffer is the terminal the handle's descriptor is
// open on (the standard output of GetStdHandle, for one): a handle on
// anything else is no console, and every call fails on it with
// ERROR_INVALID_HANDLE, as on Windows when the output is redirected. The
// buffer is the terminal's window (its size from TIOCGWINSZ, no scroll-back);
// the calls that change it write the terminal's control sequences.
//
// Thread-safety: no shared state; calls on one terminal from several
// threads interleave their output as writes do.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

struct COORD {
  int16_t X;
  int16_t Y;
};

struct SMALL_RECT {
  int16_t Left;
  int16_t Top;
  int16_t Right;
  int16_t Bottom;
};

struct CONSOLE_SCREEN_BUFFER_INFO {
  COORD dwSize;
  COORD dwCursorPosition;
  uint16_t wAttributes;
  SMALL_RECT srWindow;
  COORD dwMaximumWindowSize;
};

// Character attributes.
inline constexpr uint16_t FOREGROUND_BLUE = 0x0001;
inline constexpr uint16_t FOREGROUND_GREEN = 0x0002;
inline constexpr uint16_t FOREGROUND_RED = 0x0004;
inline constexpr uint16_t FOREGROUND_INTENSITY = 0x0008;
inline constexpr uint16_t BACKGROUND_BLUE = 0x0010;
inline constexpr uint16_t BACKGROUND_GREEN = 0x0020;
inline constexpr uint16_t BACKGROUND_RED = 0x0040;
inline constexpr uint16_t BACKGROUND_INTENSITY = 0x0080;
// The attributes of a console nobody has coloured: light grey on black.
inline constexpr uint16_t kDefaultConsoleAttributes =
    FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;

// Output modes.
inline constexpr DWORD ENABLE_PROCESSED_OUTPUT = 0x0001;
inline constexpr DWORD ENABLE_WRAP_AT_EOL_OUTPUT = 0x0002;
inline constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;

// The mode of a console output handle: processed output, wrapping at the
// end of a line and terminal sequences, as a terminal has them.
bool GetConsoleMode(HANDLE console, DWORD* mode);
// The buffer's size and window (both the terminal's columns and rows), the
// default attributes; the cursor position is reported as the origin (the
// terminal is not asked).
bool GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info);
// Moves the cursor (0-based column and row); ERROR_INVALID_PARAMETER for a
// position outside the buffer.
bool SetConsoleCursorPosition(HANDLE console, COORD position);
// The attributes of the characters written from now on (the eight colours
// and their bright forms, foreground and background).
bool SetConsoleTextAttribute(HANDLE console, uint16_t attributes);
// Writes `character` `length` times from `start` on, line after line, up
// to the end of the buffer at most; the cursor stays where it was. A blank
// fill that reaches the end of the buffer erases from `start` to the end
// (a whole-buffer blank fill from the origin clears the screen). *written
// receives the number of cells filled.
bool FillConsoleOutputCharacterW(HANDLE console, char16_t character, DWORD length, COORD start,
                                 DWORD* written);

}  // namespace winemu
