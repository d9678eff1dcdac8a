#include "service/logging/console_sinks.h"

#include <cstdio>
#include <string>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "winemu/base/format.h"

namespace Logging {

namespace {

constexpr size_t kTimestampBufferSize = 30;

// Writes "<timestamp>: <level>: <escaped message>\n" with one write, so that
// a line is not interleaved with output that bypasses the logger.
void WriteStreamLine(FILE* stream, unsigned level, const char* format, va_list args) {
  char prefix[kTimestampBufferSize];
  FormatTimestampPrefix(prefix);
  std::string line = prefix;
  line += LevelName(level);
  line += ": ";
  const std::string message = winemu::FormatV(format, args);
  std::string escaped;
  const size_t extra = StringLib::JsonEscapeExtra(message.data(), message.size());
  if (StringLib::EscapeJson(message.data(), message.size(), extra, escaped) == kStatusSuccess) {
    line += escaped;
  }
  line += '\n';
  (void)std::fwrite(line.data(), 1, line.size(), stream);
}

}  // namespace

void StderrSink(unsigned level, const char* /*unit*/, unsigned /*line*/, const char* format,
                va_list args) {
  if (level >= kLogLevelCount || format == nullptr || IsConsoleQuiet()) return;
  WriteStreamLine(stderr, level, format, args);
}

void StdoutSink(unsigned level, const char* /*unit*/, unsigned /*line*/, const char* format,
                va_list args) {
  if (level >= kLogLevelCount || format == nullptr || IsConsoleQuiet()) return;
  WriteStreamLine(stdout, level, format, args);
  std::fflush(stdout);
}

}  // namespace Logging
