/*
 * Keeps the version and its description in two fixed buffers in which a zero first byte means not
 * set yet. GetVersion fills the version on demand; GetVersionDescription reads it through
 * GetVersion and fills the description from it and the build banner. It does so while it already
 * holds the lock, so the lock has to be re-entrant.
 */
#include "core/environment.h"

#include <cstring>
#include <string>

#include "core/logging/logging.h"
#include "core/sync/thread_annotations.h"
#include "winemu/base/format.h"

#ifndef TK_BUILD_BRANCH
#define TK_BUILD_BRANCH "unknown"
#endif
#ifndef TK_BUILD_COMMIT
#define TK_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace Environment {
namespace {

char g_version[kTextBufferSize] TK_GUARDED_BY(GetLock());
char g_description[kTextBufferSize] TK_GUARDED_BY(GetLock());

// Copies text into a buffer, cut at its size less one, last byte zero.
void CopyCut(char* buffer, const char* text) {
  const size_t length = text == nullptr ? 0 : std::strlen(text);
  const size_t kept = length < kTextBufferSize - 1 ? length : kTextBufferSize - 1;
  if (kept > 0) std::memcpy(buffer, text, kept);
  buffer[kept] = '\0';
  buffer[kTextBufferSize - 1] = '\0';
}

// Day of the week (0 Sunday) of a Gregorian date.
constexpr int Weekday(int year, int month, int day) {
  constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count to the year before, so that a leap day takes effect from March on.
  // For 25 November 2026 the sum is 2026 + 506 - 20 + 5 + 2 + 25 = 2544, and 2544 % 7 = 3,
  // Wednesday.
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] + day) % 7;
}

// The compile time in the form "Wed Nov 25 16:00:00 2026", from the
// compiler's __DATE__ ("Nov 25 2026") and __TIME__ ("16:00:00").
std::string CompileTime() {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const std::string date = __DATE__;
  const std::string time = __TIME__;
  const int month = static_cast<int>(std::string(kMonths).find(date.substr(0, 3)) / 3) + 1;
  // The compiler pads a day below 10 with a space, which stoi skips; the text below keeps it.
  const int day = std::stoi(date.substr(4, 2));
  const int year = std::stoi(date.substr(7, 4));
  return std::string(kDays[Weekday(year, month, day)]) + " " + date.substr(0, 6) + " " + time +
         " " + date.substr(7, 4);
}

}  // namespace

const char* BuildBanner() {
  static const std::string banner = std::string("version: ") + kProductVersion +
                                    ", compiled: " + CompileTime() +
                                    ", branch: " TK_BUILD_BRANCH ", commit: " TK_BUILD_COMMIT;
  return banner.c_str();
}

Mutex::MutexLock& GetLock() {
  static Mutex::MutexLock lock;
  return lock;
}

const char* GetVersion() {
  Mutex::LockGuard hold(GetLock());
  // An empty text set by SetVersion looks the same as no text, so the product version comes back.
  if (g_version[0] == '\0') CopyCut(g_version, kProductVersion);
  return g_version;
}

void SetVersion(const char* text) {
  Mutex::LockGuard hold(GetLock());
  CopyCut(g_version, text);
}

const char* GetVersionDescription() {
  Mutex::LockGuard hold(GetLock());
  if (g_description[0] != '\0') return g_description;
  const char* version = GetVersion();
  if (std::strcmp(version, kProductVersion) == 0) {
    CopyCut(g_description, BuildBanner());
    return g_description;
  }
  const std::string text = winemu::Format("derived version: %s, binary %s", version, BuildBanner());
  // Checked before the copy, because CopyCut would silently store a cut text, and a filled buffer
  // is not built again.
  if (text.size() >= kTextBufferSize) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return g_description;
  }
  CopyCut(g_description, text.c_str());
  return g_description;
}

namespace internal {

void ResetForTesting() {
  Mutex::LockGuard hold(GetLock());
  g_version[0] = '\0';
  g_description[0] = '\0';
}

}  // namespace internal
}  // namespace Environment
