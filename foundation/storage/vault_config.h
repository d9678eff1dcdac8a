// VaultConfig: the endpoint configuration store, the one place that reads
// and writes the vault key "config" (the policy document the management
// agent sends). On top of the plain vault it keeps a built-in default
// document, stored the first time a host without one reads it; sealing, by
// which the management-agent link replaces the configuration by a
// placeholder while a migration, upgrade or unenrolment runs (the previous
// text stays in memory and later writes are refused with kStatusReadOnly "Read only");
// and a seal time-out: once armed after a disconnection, a seal that is not
// cleared within the time-out (900 s) writes the previous configuration
// back. The time-out is applied by whichever operation runs first after the
// deadline; there is no timer thread. The seal lives in memory only.
//
// Callers: the core start-up and the command-line commands (read), the
// logging feature, the installer and diagnostics (read), the policy manager
// and the installer (StoreConfig), the management-agent link (SealConfig,
// ArmSealTimer, ClearSeal, TakeRestoredFlag).
//
// Thread-safety: one process-wide state, created on first use; every
// operation holds its re-entrant lock for its whole duration, so they are
// serialised within the process. Writes open the vault before taking the
// lock, reads after; the vault's own locks serialise against other
// processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

class VaultConfig {
 public:
  // The vault key of the configuration.
  static constexpr char kConfigKey[] = "config";
  // Default seal time-out in seconds.
  static constexpr int64_t kDefaultSealTimeoutSeconds = 900;

  // The built-in document stored on a host without a configuration (JSON,
  // four-space indentation, beginning and ending with a line break).
  static const std::string& DefaultDocument();

  // The stored configuration text and its write time. When the vault holds
  // no "config" the default document is stored first. kStatusInvalidState when the vault
  // cannot be opened; the status of the existence check; the read's status
  // (logged). `text` and `timestamp` are written only on success.
  [[nodiscard]] static NimboStatus ReadConfigFromVault(std::string& text, std::string& timestamp);
  // ReadConfigFromVault, then the text parsed as JSON into `document`; the
  // parser's status (logged) for text that is not a JSON object.
  [[nodiscard]] static NimboStatus LoadEndpointConfig(Quorvel::QuorvelMap& document,
                                                      std::string& timestamp);
  // ReadConfigFromVault without the time.
  [[nodiscard]] static NimboStatus ReadConfig(std::string& text);

  // Stores the text under "config"; `timestamp` receives the stored time.
  // kStatusReadOnly while sealed (after an expired armed seal has been restored, the
  // write goes on); kStatusInvalidState without a vault; the vault's status when the write
  // fails (the seal state is unchanged then). With `seal`, the current
  // configuration (the default document when it cannot be read) is kept in
  // memory and the store is sealed; `arm_on_disconnect` lets ArmSealTimer
  // start the time-out for this seal.
  [[nodiscard]] static NimboStatus WriteConfig(const char* text, size_t length,
                                               std::string& timestamp, bool seal,
                                               bool arm_on_disconnect);
  // WriteConfig without sealing.
  [[nodiscard]] static NimboStatus StoreConfig(const char* text, size_t length);
  // WriteConfig with sealing.
  [[nodiscard]] static NimboStatus SealConfig(const char* text, size_t length,
                                              bool arm_on_disconnect);

  // Applies an expired armed seal (writes the saved configuration back) and
  // answers whether the store is still sealed. A failed restore keeps the
  // seal; the next check tries again.
  static bool CheckSealTimeout();
  // CheckSealTimeout.
  static bool IsSealed();
  // Starts the time-out (now + the seal time-out) when sealed, armable and
  // not yet armed; an armed seal keeps its first deadline.
  static void ArmSealTimer();
  // Ends any seal: writes are accepted again; the saved text is dropped.
  static void ClearSeal();
  // CheckSealTimeout, then whether a time-out restored the configuration
  // since the last call (the flag is cleared).
  static bool TakeRestoredFlag();

  // Back to the state of a new process (not sealed, default time-out).
  // For tests.
  static void ResetForTesting();
};
