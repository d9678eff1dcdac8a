// The process-wide settings of the SQLite layer (SimpleSql and the retry
// functions under it): SQLite's own busy wait, the key call of the database
// encryption add-on, and the sleep that the retry loops and the close use.
// The service keeps the defaults (the key call is SQLCipher's,
// SqlCodec::KeyDatabase); tests install a sleep that records the waits
// instead of sleeping, and a short busy wait, so contention paths run in
// milliseconds, and a key call of their own where they watch what is handed
// to it.
// Thread-safety: the settings are one record under a lock; every operation
// reads a copy when it starts, so a change applies to the operations that
// start after it.
#pragma once

#include <cstdint>

#include "core/status.h"

struct sqlite3;

// Hands a database key to the codec of the encryption add-on for the
// attached database `database_name` ("main") of an open connection: the bytes
// `key` of `key_length` bytes (0 for a database without key). Returns 0 when
// the connection may be used, a failure status otherwise (SimpleSql::Open
// then closes the connection and returns that status).
using SqlCodecKeyHook = NimboStatus (*)(sqlite3* db, const char* database_name, const void* key,
                                        int key_length);

// Sleeps `milliseconds` between attempts.
using SqlSleepHook = void (*)(uint32_t milliseconds);

struct SqlSettings {
  // SQLite's wait for a locked database inside each of its calls, before
  // SQLITE_BUSY comes back to the retry loops. Default: 100.
  uint32_t busyTimeoutMs = 100;
  // The codec's key call. Default: null, which stands for
  // SqlCodec::KeyDatabase (foundation/internal/sql_codec.h).
  SqlCodecKeyHook codecKey = nullptr;
  // The sleep of the retry loops and of the close. Default: null, which
  // stands for winemu::Sleep (the installed clock).
  SqlSleepHook sleep = nullptr;
};

// A copy of the current settings.
SqlSettings GetSqlSettings();
// Replaces the settings.
void SetSqlSettings(const SqlSettings& settings);

// Installs settings for its lifetime and restores the previous ones after
// (tests).
class ScopedSqlSettings {
 public:
  explicit ScopedSqlSettings(const SqlSettings& settings) : previous_(GetSqlSettings()) {
    SetSqlSettings(settings);
  }
  ~ScopedSqlSettings() { SetSqlSettings(previous_); }
  ScopedSqlSettings(const ScopedSqlSettings&) = delete;
  ScopedSqlSettings& operator=(const ScopedSqlSettings&) = delete;

 private:
  SqlSettings previous_;
};
