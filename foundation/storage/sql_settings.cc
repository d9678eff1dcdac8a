#include "foundation/storage/sql_settings.h"

#include <mutex>

#include "core/logging/unit_trace.h"

namespace {

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

SqlSettings& CurrentSettings() {
  static SqlSettings settings;
  return settings;
}

}  // namespace

SqlSettings GetSqlSettings() {
  std::lock_guard<std::mutex> hold(SettingsMutex());
  return CurrentSettings();
}

void SetSqlSettings(const SqlSettings& settings) {
  std::lock_guard<std::mutex> hold(SettingsMutex());
  CurrentSettings() = settings;
}

NimboStatus SqlNoCodecKey(sqlite3* /*db*/, const char* /*databaseName*/, const void* /*key*/,
                          int key_length) {
  if (key_length == 0) return kStatusSuccess;
  // The key itself is never logged.
  TK_UNIT_LOG("SimpleSql", kLogError,
              "Database key configured but SQLite encryption is not available in this build");
  TK_UNIT_TRACE_CLEANUP("SimpleSql", kStatusNotSupported);
  return kStatusNotSupported;
}
