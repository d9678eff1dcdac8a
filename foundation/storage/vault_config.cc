#include "foundation/storage/vault_config.h"

#include <openssl/crypto.h>

#include <memory>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/json/json_deserializer.h"
#include "foundation/storage/vault_lib.h"
#include "winemu/base/clock.h"

namespace {

constexpr size_t kConfigKeyLength = sizeof(VaultConfig::kConfigKey) - 1;

struct State {
  int64_t sealTimeoutSeconds = VaultConfig::kDefaultSealTimeoutSeconds;
  Mutex::CriticalSectionLock lock;
  bool sealed = false;
  bool restoredOnTimeout = false;
  bool sealTimerArmed = false;
  bool armOnDisconnect = false;
  int64_t sealDeadline = 0;  // steady-clock nanoseconds
  std::string savedConfig;
};

State& TheState() {
  static State state;
  return state;
}

// The steady clock in nanoseconds (winemu's performance counter, so that
// tests move it by hand).
int64_t SteadyNowNs() {
  const int64_t counter = winemu::QueryPerformanceCounter();
  const int64_t frequency = winemu::QueryPerformanceFrequency();
  if (frequency <= 0) return 0;
  return (counter / frequency) * 1000000000LL + (counter % frequency) * 1000000000LL / frequency;
}

void DropSavedConfig(State& state) {
  if (!state.savedConfig.empty())
    OPENSSL_cleanse(state.savedConfig.data(), state.savedConfig.size());
  state.savedConfig.clear();
}

bool SealExpired(const State& state) {
  return state.sealed && state.sealTimerArmed && SteadyNowNs() >= state.sealDeadline;
}

// With the lock held and an expired armed seal: writes the saved text back.
// True when the seal is gone.
bool RestoreSavedConfig(State& state) {
  std::shared_ptr<Vault> vault = Vault::Open();
  if (!vault) {
    TK_LOG(kLogError,
           "Vodazere config seal timeout, unable to restore saved config: vault unavailable");
    return false;
  }
  std::string timestamp;
  const NimboStatus status =
      vault->SetKey(VaultConfig::kConfigKey, kConfigKeyLength, state.savedConfig.data(),
                    state.savedConfig.size(), timestamp);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Vodazere config seal timeout, unable to restore saved config");
    return false;
  }
  state.sealed = false;
  state.restoredOnTimeout = true;
  state.sealTimerArmed = false;
  DropSavedConfig(state);
  TK_LOG(kLogWarning, "Vodazere config seal timeout, restoring previous config.");
  return true;
}

}  // namespace

const std::string& VaultConfig::DefaultDocument() {
  static const std::string document = R"(
{
    "revision": 0,
    "maristo": {
        "agent": {
            "id": "00000000-0000-0000-0000-000000000000",
            "logging": {
                "level": "info"
            }
        },
        "host": {
            "id": "00000000-0000-0000-0000-000000000000"
        }
    },
    "inputs": [
        {
            "id": "00000000-0000-0000-0000-000000000000",
            "name": "initial",
            "revision": 0
        }
    ]
}
)";
  return document;
}

NimboStatus VaultConfig::ReadConfigFromVault(std::string& text, std::string& timestamp) {
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  std::shared_ptr<Vault> vault = Vault::Open();
  if (!vault) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  bool exists = false;
  NimboStatus status = vault->HasKey(kConfigKey, kConfigKeyLength, exists);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  if (!exists) {
    std::string stored_at;
    // A failure is logged by the vault; the read below reports it.
    (void)vault->SetKey(kConfigKey, kConfigKeyLength, DefaultDocument().data(),
                        DefaultDocument().size(), stored_at);
  }
  VaultEntry entry;
  status = vault->ReadKey(kConfigKey, kConfigKeyLength, entry);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to read config from vault");
    TK_TRACE_CLEANUP(status);
    return status;
  }
  text.assign(entry.value.begin(), entry.value.end());
  OPENSSL_cleanse(entry.value.data(), entry.value.size());
  timestamp = std::move(entry.timestamp);
  return kStatusSuccess;
}

NimboStatus VaultConfig::LoadEndpointConfig(Quorvel::QuorvelMap& document, std::string& timestamp) {
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  std::string text;
  NimboStatus status = ReadConfigFromVault(text, timestamp);
  if (status != kStatusSuccess) return status;
  status = Quorvel::JsonDeserializer::Deserialize(text, document, 1);
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to load Vodazere config");
    TK_TRACE_CLEANUP(status);
  }
  return status;
}

NimboStatus VaultConfig::ReadConfig(std::string& text) {
  std::string timestamp;
  return ReadConfigFromVault(text, timestamp);
}

NimboStatus VaultConfig::WriteConfig(const char* text, size_t length, std::string& timestamp,
                                     bool seal, bool arm_on_disconnect) {
  std::shared_ptr<Vault> vault = Vault::Open();
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  if (SealExpired(state)) {
    if (!RestoreSavedConfig(state)) {
      TK_TRACE_CLEANUP(kStatusReadOnly);
      return kStatusReadOnly;
    }
    state.armOnDisconnect = false;
  }
  if (state.sealed) {
    TK_TRACE_CLEANUP(kStatusReadOnly);
    return kStatusReadOnly;
  }
  if (!vault) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  std::string previous;
  bool have_previous = false;
  if (seal) {
    bool exists = false;
    NimboStatus status = vault->HasKey(kConfigKey, kConfigKeyLength, exists);
    if (status == kStatusSuccess && exists) {
      VaultEntry entry;
      status = vault->ReadKey(kConfigKey, kConfigKeyLength, entry);
      if (status == kStatusSuccess) {
        previous.assign(entry.value.begin(), entry.value.end());
        OPENSSL_cleanse(entry.value.data(), entry.value.size());
        have_previous = true;
      }
    }
    if (status != kStatusSuccess) TK_LOG(kLogError, "Failed to save config before sealing");
  }
  const NimboStatus status = vault->SetKey(kConfigKey, kConfigKeyLength, text, length, timestamp);
  if (status != kStatusSuccess) {
    if (!previous.empty()) OPENSSL_cleanse(previous.data(), previous.size());
    TK_LOG(kLogError, "Failed to write config to vault");
    TK_TRACE_CLEANUP(status);
    return status;
  }
  if (seal) {
    DropSavedConfig(state);
    state.savedConfig = have_previous ? std::move(previous) : DefaultDocument();
    state.sealed = true;
    state.restoredOnTimeout = false;
    state.sealTimerArmed = false;
    state.armOnDisconnect = arm_on_disconnect;
  }
  return kStatusSuccess;
}

NimboStatus VaultConfig::StoreConfig(const char* text, size_t length) {
  std::string timestamp;
  return WriteConfig(text, length, timestamp, false, false);
}

NimboStatus VaultConfig::SealConfig(const char* text, size_t length, bool arm_on_disconnect) {
  std::string timestamp;
  return WriteConfig(text, length, timestamp, true, arm_on_disconnect);
}

bool VaultConfig::CheckSealTimeout() {
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  if (!SealExpired(state)) return state.sealed;
  return !RestoreSavedConfig(state);
}

bool VaultConfig::IsSealed() { return CheckSealTimeout(); }

void VaultConfig::ArmSealTimer() {
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  if (CheckSealTimeout() && state.armOnDisconnect && !state.sealTimerArmed) {
    state.sealDeadline = SteadyNowNs() + state.sealTimeoutSeconds * 1000000000LL;
    state.sealTimerArmed = true;
  }
}

void VaultConfig::ClearSeal() {
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  state.sealed = false;
  state.restoredOnTimeout = false;
  state.sealTimerArmed = false;
  state.armOnDisconnect = false;
  DropSavedConfig(state);
}

bool VaultConfig::TakeRestoredFlag() {
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  (void)CheckSealTimeout();
  const bool restored = state.restoredOnTimeout;
  state.restoredOnTimeout = false;
  return restored;
}

void VaultConfig::ResetForTesting() {
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  ClearSeal();
  state.sealDeadline = 0;
  state.sealTimeoutSeconds = kDefaultSealTimeoutSeconds;
}
