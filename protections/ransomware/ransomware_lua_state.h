// RansomwareLuaState: the production and diagnostic behaviour states. It
// builds a state from a script (load, self-test, EnableLogging, GetGlobals),
// hands it one file event at a time as the event table of the script's
// `main`, watches its memory (collect above 45 MiB, rebuild both slots above
// 49 MiB after collection), and reads the documents the script emits: a
// globals document (with "clear_config") sets the path and extension
// filters, any other is a verdict, which becomes an alert record for the
// verdict seam or marks the process done for that script.
// Also the two workers: "RansomwareParseUnverifiedThread" drops what the
// scripts must not see, "RansomwareLuaVerifiedThread" calls the scripts.
// Thread-safety: every function that calls into a state expects the scripts
// lock held by the caller (exclusive); the worker bodies take it themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "protections/ransomware/lua/script_state.h"
#include "protections/ransomware/work_queue.h"

namespace RansomwareLuaState {

inline constexpr uint64_t kByteCap = 52428800;       // 50 MiB
inline constexpr uint64_t kCollectAbove = 47185920;  // 45 MiB
inline constexpr uint64_t kRebuildAbove = 51380224;  // 49 MiB
inline constexpr uint32_t kMaxRunSeconds = 30;

// Limits of the states made from now on (tests use small ones).
struct Limits {
  uint64_t byte_cap = kByteCap;
  uint64_t collect_above = kCollectAbove;
  uint64_t rebuild_above = kRebuildAbove;
  uint32_t max_run_seconds = kMaxRunSeconds;
  int hook_count = LuaLib::ScriptState::kDefaultHookCount;
};
void SetLimits(const Limits& limits);
Limits GetLimits();

// A new state for `script` with the limits in force and an environment
// whose emits go to `emit` (with null `context`).
std::shared_ptr<LuaLib::ScriptState> NewState(bool diagnostic, bool canaries,
                                              NimboStatus (*emit)(const uint8_t* bytes,
                                                                  size_t length, void* context));

// REQUIRES: the scripts lock.
[[nodiscard]] NimboStatus Initialize(const std::string& script, const std::string& version,
                                     bool canaries, bool diagnostic);
// Initialises the slot again from its stored script, version and canary
// switch. REQUIRES: the scripts lock.
[[nodiscard]] NimboStatus Rebuild(bool diagnostic);
[[nodiscard]] NimboStatus RunSelfTest(const std::shared_ptr<LuaLib::ScriptState>& state);
[[nodiscard]] NimboStatus RemoveProcessData(bool diagnostic, uint32_t pid);

// The UTF-8 texts of one event, converted once and shared by both calls.
struct EventTexts {
  std::string process_path;
  std::string file_path;
  std::string extension;
  std::string previous_path;
  std::string previous_extension;
  std::string header;
};
[[nodiscard]] NimboStatus CallMain(bool diagnostic, const Ransomware::RansomwareWorkItem& item,
                                   const EventTexts& texts);

[[nodiscard]] NimboStatus OnProductionEmit(const uint8_t* bytes, size_t length, void* context);
[[nodiscard]] NimboStatus OnDiagnosticEmit(const uint8_t* bytes, size_t length, void* context);
[[nodiscard]] NimboStatus HandleScriptDocument(
    const std::shared_ptr<Quorvel::QuorvelMap>& document);
[[nodiscard]] NimboStatus ApplyScriptGlobals(const Quorvel::QuorvelMap& document);

// Fills `texts` from `item` (header bytes: the first 16 when the captured
// file size is 16 or more, else all captured). 0 or the conversion status.
[[nodiscard]] NimboStatus ConvertTexts(const Ransomware::RansomwareWorkItem& item,
                                       EventTexts& texts);
// The parse worker's decision for one item: true when it is dropped.
bool ParseDrops(Ransomware::RansomwareWorkItem& item);

uint32_t ParseUnverifiedThreadMain(void* context);
uint32_t LuaVerifiedThreadMain(void* context);

}  // namespace RansomwareLuaState
