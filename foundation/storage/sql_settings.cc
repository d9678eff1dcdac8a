#include "foundation/storage/sql_settings.h"

#include <mutex>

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

// A seam only tests need: the program keeps the defaults.
void SetSqlSettings(const SqlSettings& settings) {
  std::lock_guard<std::mutex> hold(SettingsMutex());
  CurrentSettings() = settings;
}
