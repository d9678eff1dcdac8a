// The console sinks of the diagnostic log: one line per call,
// "<local time>: <level>: <message>\n", to the standard error or the
// standard output. The message is escaped as the file sink's JSON lines
// escape it (StringLib::EscapeJson: \n \t \" \\ and \u00xx for the other
// control characters), so a logged text (a request body, a file name) never
// reaches the terminal as an escape sequence or a line of its own.
// Thread-safe: a line is one write.
#pragma once

#include <cstdarg>

namespace Logging {

void StderrSink(unsigned level, const char* unit, unsigned line, const char* format, va_list args);
void StdoutSink(unsigned level, const char* unit, unsigned line, const char* format, va_list args);

}  // namespace Logging
