// A log sink for tests: while a LogCapture lives, every line logged at the
// levels it listens to is formatted and kept, so a test can assert on the
// diagnostic lines an operation wrote. Only one LogCapture may live at a
// time. Thread-safe: lines from any thread are collected under a lock.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "winemu/base/format.h"

namespace tktest {

class LogCapture {
 public:
  struct Line {
    unsigned level;
    std::string text;
  };

  // Listens to every level up to and including `max_level`.
  explicit LogCapture(unsigned max_level = kLogTrace) {
    {
      std::lock_guard<std::mutex> hold(Mutex());
      Lines().clear();
    }
    for (unsigned level = 0; level <= max_level && level < kLogLevelCount; ++level) {
      Logging::AddSink(level, &Sink);
    }
  }
  ~LogCapture() { (void)Logging::RemoveSink(&Sink, 0); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> hold(Mutex());
    return Lines();
  }

  // Number of lines at `level` whose text contains `fragment`.
  size_t Count(unsigned level, const std::string& fragment) const {
    std::lock_guard<std::mutex> hold(Mutex());
    return static_cast<size_t>(std::count_if(Lines().begin(), Lines().end(), [&](const Line& l) {
      return l.level == level && l.text.find(fragment) != std::string::npos;
    }));
  }

  void Clear() {
    std::lock_guard<std::mutex> hold(Mutex());
    Lines().clear();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<Line>& Lines() {
    static std::vector<Line> lines;
    return lines;
  }
  static void Sink(unsigned level, const char* /*unit*/, unsigned /*line*/, const char* format,
                   va_list args) {
    if (level >= kLogLevelCount || format == nullptr) return;
    std::string text = winemu::FormatV(format, args);
    std::lock_guard<std::mutex> hold(Mutex());
    Lines().push_back({level, std::move(text)});
  }
};

}  // namespace tktest
