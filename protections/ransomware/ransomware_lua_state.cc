/*
 * Feeds file events to two Lua behaviour scripts and acts on the documents they emit. The parse
 * worker filters raw items into the verified queue; the Lua worker converts each item's texts
 * once, takes the scripts lock and calls `main` in each slot whose mode is on. A script answers by
 * emitting msgpack during the call, so document handling, and even a rebuild of the slot, runs
 * nested inside that call under the same lock. Everything that reads or replaces a slot relies on
 * the caller holding that lock, because the slot accessor takes none.
 */
#include "protections/ransomware/ransomware_lua_state.h"

#include <atomic>
#include <lua.hpp>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "platform/generic_utils.h"
#include "protections/ransomware/event_intake.h"
#include "protections/ransomware/lua_scope.h"
#include "protections/ransomware/path_filters.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_state.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/processes.h"

namespace RansomwareLuaState {
namespace {

constexpr const char* kUnit = "RansomwareLuaState";
constexpr char16_t kRecycleBin[] = u"\\$recycle.bin\\";

// Guards only the limits, so they can be read or set without the scripts lock; readers get a copy
// and never keep a reference.
std::mutex g_limits_lock;
Limits g_limits;

// Returns a reference into the global state without locking. It stays valid when the slot is
// rebuilt, but the state pointer inside it may change during any script call.
Ransomware::ScriptSlot& SlotOf(bool diagnostic) {
  Ransomware::RansomwareState& state = Ransomware::State();
  return diagnostic ? state.diagnostic : state.production;
}

// The canary switch of a slot as the configuration holds it.
bool CanariesOf(bool diagnostic) {
  Ransomware::RansomwareState& state = Ransomware::State();
  Mutex::SrwSharedGuard hold(state.config_lock);
  return diagnostic ? state.diagnostic_canary : state.production_canary;
}

// Expects the table on top of the stack. Once the value is pushed the table sits at -2, and
// lua_setfield pops the value, leaving the table on top again. The explicit length keeps zero
// bytes, which header text may contain.
void SetString(lua_State* l, const char* key, const std::string& value) {
  lua_pushlstring(l, value.data(), value.size());
  lua_setfield(l, -2, key);
}
void SetInteger(lua_State* l, const char* key, lua_Integer value) {
  lua_pushinteger(l, value);
  lua_setfield(l, -2, key);
}

void PushEventTable(lua_State* l, const Ransomware::RansomwareWorkItem& item,
                    const EventTexts& texts) {
  // Presizes the hash part for the 12 named fields set below; keep the number in step when adding
  // a field. It is a hint, so a mismatch costs a rehash, not correctness.
  lua_createtable(l, 0, 12);
  SetInteger(l, "processId", item.pid);
  SetInteger(l, "parentProcessId", item.parent_pid);
  SetInteger(l, "fileOperation", item.file_operation);
  lua_pushnumber(l, item.entropy);
  lua_setfield(l, -2, "entropy");
  SetString(l, "filePath", texts.file_path);
  SetString(l, "fileExtension", texts.extension);
  SetString(l, "filePreviousExtension", texts.previous_extension);
  SetString(l, "filePreviousPath", texts.previous_path);
  SetString(l, "headerString", texts.header);
  SetInteger(l, "threadId", item.thread_id);
  SetInteger(l, "fileSize", item.file_size);
  SetString(l, "processPath", texts.process_path);
}

// A call made step by step with the event table or a pid.
NimboStatus CallWith(LuaLib::ScriptState& state, const char* name,
                     const Ransomware::RansomwareWorkItem* item, const EventTexts* texts,
                     const lua_Integer* pid) {
  if (state.lua() == nullptr) return TK_UNIT_FAIL(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
  TK_UNIT_RETURN_IF_ERROR(kUnit, state.PrepareCall(name));
  int count = 0;
  if (item != nullptr) {
    PushEventTable(state.lua(), *item, *texts);
    count = 1;
  } else if (pid != nullptr) {
    lua_pushinteger(state.lua(), *pid);
    count = 1;
  }
  // The script's boolean answer is received and dropped: verdicts arrive through emitted
  // documents, and callers see only the status.
  bool result = false;
  return state.Call(count, &result, false);
}

NimboStatus CallNoArguments(LuaLib::ScriptState& state, const char* name) {
  return CallWith(state, name, nullptr, nullptr, nullptr);
}

// Reports only undecodable bytes as a failure. A document that decodes but is then refused still
// returns success, so one bad verdict or globals table does not fail the script call that emitted
// it. "beta_alert" is overwritten with the emitting slot's identity, so a production script
// claiming true is still handled as production.
NimboStatus Emit(const uint8_t* bytes, size_t length, bool diagnostic) {
  if (bytes == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  const NimboStatus status = document->FromMsgpackBytes(bytes, length);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  (void)document->SetBool("beta_alert", diagnostic);
  (void)HandleScriptDocument(document);
  return kStatusSuccess;
}

// Runs after each successful `main`. It looks at the slot's current state, which may differ from
// the one just called if a verdict replaced it, or be null if that rebuild failed; null counts as
// nothing to do.
NimboStatus CheckMemory(bool diagnostic, const Ransomware::RansomwareWorkItem& item) {
  const Limits limits = GetLimits();
  Ransomware::ScriptSlot& slot = SlotOf(diagnostic);
  if (slot.state == nullptr || slot.state->bytes_in_use() <= limits.collect_above) {
    return kStatusSuccess;
  }
  const NimboStatus collected = CallNoArguments(*slot.state, "GarbageCollect");
  // With the default limits, 46 MiB in use triggers GarbageCollect; 48 MiB left afterwards keeps
  // the state, 49.5 MiB rebuilds. A failing GarbageCollect also leads to the rebuild, whatever the
  // memory figure.
  if (collected == kStatusSuccess && slot.state->bytes_in_use() <= limits.rebuild_above) {
    return kStatusSuccess;
  }
  std::string path;
  (void)StringLib::WideToUtf8(item.file_path, path);
  TK_UNIT_LOG(kUnit, kLogDebug, "Ransomware reinitialization invoked due to memory usage (%d): %s",
              static_cast<int>(collected), path.c_str());
  std::string mode;
  Ransomware::GetMode(mode, true);
  NimboStatus status = kStatusSuccess;
  if (mode != Ransomware::kModeOff) {
    // A failed diagnostic rebuild returns here, before the production slot is touched.
    status = Rebuild(true);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  }
  status = Rebuild(false);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

void EmptySlot(Ransomware::ScriptSlot& slot) {
  slot.state.reset();
  slot.script.clear();
  slot.version.clear();
}

}  // namespace

// The byte cap, run time and hook count reach only states created later, while the collect and
// rebuild thresholds are read afresh at every memory check.
void SetLimits(const Limits& limits) {
  std::lock_guard<std::mutex> hold(g_limits_lock);
  g_limits = limits;
}

Limits GetLimits() {
  std::lock_guard<std::mutex> hold(g_limits_lock);
  return g_limits;
}

std::shared_ptr<LuaLib::ScriptState> NewState(bool diagnostic, bool canaries,
                                              NimboStatus (*emit)(const uint8_t*, size_t, void*)) {
  const Limits limits = GetLimits();
  auto environment =
      std::make_shared<RansomwareLuaScope::Environment>(emit, nullptr, diagnostic, canaries);
  return std::make_shared<LuaLib::ScriptState>(limits.byte_cap, limits.max_run_seconds,
                                               std::move(environment), limits.hook_count);
}

// Loads into a new state first, then installs it in the slot and runs the start-up calls. Any
// failure empties the slot: the previous script is not restored, and later calls into the slot
// fail on the null state.
NimboStatus Initialize(const std::string& script, const std::string& version, bool canaries,
                       bool diagnostic) {
  Ransomware::ScriptSlot& slot = SlotOf(diagnostic);
  auto state = NewState(diagnostic, canaries, diagnostic ? &OnDiagnosticEmit : &OnProductionEmit);
  NimboStatus status = state->Load(script.data(), script.size());
  if (status != kStatusSuccess) {
    EmptySlot(slot);
    return TK_UNIT_FAIL(kUnit, status);
  }
  // Keep copies first: script and version may be the slot's own.
  std::string kept_script = script;
  std::string kept_version = version;
  // Installed before the start-up calls because a document emitted during them is handled at once,
  // and a verdict takes its script version from the slot.
  slot.state = state;
  slot.script = std::move(kept_script);
  slot.version = std::move(kept_version);
  status = RunSelfTest(state);
  // Each step runs only if the one before succeeded. GetGlobals comes last, so a script that fails
  // its self-test or EnableLogging is never asked for its filters.
  if (status == kStatusSuccess) status = CallNoArguments(*state, "EnableLogging");
  if (status == kStatusSuccess) {
    LuaLib::ScriptArguments none;
    bool result = false;
    status = state->CallFunction("GetGlobals", none, &result);
  }
  if (status != kStatusSuccess) {
    EmptySlot(slot);
    return TK_UNIT_FAIL(kUnit, status);
  }
  return kStatusSuccess;
}

NimboStatus Rebuild(bool diagnostic) {
  Ransomware::ScriptSlot& slot = SlotOf(diagnostic);
  // Copies, since a failed initialisation clears the slot's strings. The canary switch comes from
  // the configuration instead, so a rebuild picks up a switch changed since the last load.
  const std::string script = slot.script;
  const std::string version = slot.version;
  return Initialize(script, version, CanariesOf(diagnostic), diagnostic);
}

// Proves that `main` accepts an event table and that RemoveProcessData can be called. The event is
// real to the script: whatever `main` records or emits for it happens as usual.
NimboStatus RunSelfTest(const std::shared_ptr<LuaLib::ScriptState>& state) {
  if (state == nullptr || state->lua() == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ransomware::RansomwareWorkItem item;
  item.entropy = 0.0;
  EventTexts texts;
  texts.file_path = "C:\\test.txt";
  texts.extension = "txt";
  texts.header = "ABC123";
  texts.process_path = "C:\\test.exe";
  NimboStatus status = CallWith(*state, "main", &item, &texts, nullptr);
  // Every failure of `main` is reported as a Lua failure, hiding the specific status; the status
  // of RemoveProcessData below passes through unchanged.
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, kStatusLuaFailure);
  const lua_Integer pid = 0;
  return CallWith(*state, "RemoveProcessData", nullptr, nullptr, &pid);
}

NimboStatus RemoveProcessData(bool diagnostic, uint32_t pid) {
  Ransomware::ScriptSlot& slot = SlotOf(diagnostic);
  if (slot.state == nullptr || slot.state->lua() == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
  }
  if (slot.state->script().empty()) return TK_UNIT_FAIL(kUnit, kStatusObjectIsNotInitialized);
  const lua_Integer id = pid;
  return CallWith(*slot.state, "RemoveProcessData", nullptr, nullptr, &id);
}

NimboStatus CallMain(bool diagnostic, const Ransomware::RansomwareWorkItem& item,
                     const EventTexts& texts) {
  // Hold the state: a verdict inside the call may rebuild the slot.
  const std::shared_ptr<LuaLib::ScriptState> state = SlotOf(diagnostic).state;
  if (state == nullptr) return TK_UNIT_FAIL(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
  TK_UNIT_RETURN_IF_ERROR(kUnit, CallWith(*state, "main", &item, &texts, nullptr));
  // Reached only when `main` succeeded; a failing call returns above without a memory check.
  return CheckMemory(diagnostic, item);
}

NimboStatus OnProductionEmit(const uint8_t* bytes, size_t length, void* /*context*/) {
  return Emit(bytes, length, false);
}

NimboStatus OnDiagnosticEmit(const uint8_t* bytes, size_t length, void* /*context*/) {
  return Emit(bytes, length, true);
}

// Routes one decoded document. "clear_config" is tested first, so a document carrying it is never
// read as a verdict, even if it also has "is_alert".
NimboStatus HandleScriptDocument(const std::shared_ptr<Quorvel::QuorvelMap>& document) {
  if (document == nullptr) return TK_UNIT_FAIL(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
  if (document->HasKey("clear_config")) return ApplyScriptGlobals(*document);
  bool canary = false;
  if (document->HasKey("canary_alert") &&
      document->GetBool("canary_alert", canary) != kStatusSuccess) {
    // A "canary_alert" of the wrong type, such as the string 'yes', is traced and read as false;
    // the verdict goes on as a behaviour alert.
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidType);
    canary = false;
  }
  bool is_alert = false;
  int64_t pid = 0;
  bool beta = false;
  // All three fields are required, and a missing one returns before any process record is looked
  // up or created. "beta_alert" is normally set by the emit path; a direct caller must set it.
  TK_UNIT_RETURN_IF_ERROR(kUnit, document->GetBool("is_alert", is_alert));
  TK_UNIT_RETURN_IF_ERROR(kUnit, document->GetS64("pid", pid));
  TK_UNIT_RETURN_IF_ERROR(kUnit, document->GetBool("beta_alert", beta));
  auto alert = std::make_shared<Ransomware::RansomwareAlertRecord>();
  alert->pid = static_cast<uint32_t>(pid);
  alert->script_result = document;
  alert->subtype = canary ? Ransomware::AlertSubtype::kCanary : Ransomware::AlertSubtype::kBehavior;
  alert->diagnostic = beta;
  alert->script_version = SlotOf(beta).version;
  Ransomware::ProcessPtr process;
  TK_UNIT_RETURN_IF_ERROR(kUnit, ProcessFunctions::GetOrCreateCurrentProcess(process, alert->pid));
  if (is_alert) {
    Ransomware::GetMode(alert->protection_mode, beta);
    (void)Ransomware::DeliverVerdict(process, alert);
    return kStatusSuccess;
  }
  // No alert means the script has finished with this process. Only its own flag is set, so the
  // other script goes on receiving the process's events.
  return ProcessFunctions::SetExceptionFlags(
      process, beta ? Ransomware::kDiagnosticDone : Ransomware::kProductionDone);
}

// Replaces the filters shared by both slots, so the latest accepted document from either script
// wins.
NimboStatus ApplyScriptGlobals(const Quorvel::QuorvelMap& document) {
  double threshold = 0.0;
  int64_t whole = 0;
  // A numeric "threshold", fractional or whole, is what makes the document acceptable; without it
  // nothing changes.
  if (document.GetDouble("threshold", threshold) != kStatusSuccess &&
      document.GetS64("threshold", whole) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  uint64_t count = 0;
  if (document.HasKey("regexes") && document.GetVectorSize("regexes", count) == kStatusSuccess) {
    std::vector<std::string> patterns;
    for (uint64_t i = 0; i < count; ++i) {
      std::string pattern;
      if (document.GetStringAt("regexes", i, pattern) == kStatusSuccess) {
        patterns.push_back(std::move(pattern));
      }
    }
    if (!patterns.empty()) {
      // Patterns go first, and a compile failure returns before the strings are replaced, so the
      // earlier string set survives. A missing or empty "regexes" leaves the earlier patterns in
      // force.
      TK_UNIT_RETURN_IF_ERROR(kUnit, FileFunctions::CompilePathRegexes(patterns));
    }
  }
  std::unordered_set<WString> strings;
  if (document.HasKey("strings") && document.GetVectorSize("strings", count) == kStatusSuccess) {
    for (uint64_t i = 0; i < count; ++i) {
      std::string text;
      WString wide;
      if (document.GetStringAt("strings", i, text) == kStatusSuccess &&
          StringLib::Utf8ToWide(text, wide) == kStatusSuccess) {
        strings.insert(std::move(wide));
      }
    }
  }
  // Runs even without a "strings" key, so leaving the key out empties the set, unlike "regexes".
  // Entries that are not strings or do not convert are skipped one by one.
  FileFunctions::ReplaceListedStrings(std::move(strings));
  return kStatusSuccess;
}

NimboStatus ConvertTexts(const Ransomware::RansomwareWorkItem& item, EventTexts& texts) {
  // The worker reuses one `texts` object for all items, so fields that this item may not fill are
  // cleared; otherwise a header or old name from an earlier event would show up in this one.
  texts.header.clear();
  if (item.header != nullptr) {
    const auto& bytes = item.header->bytes;
    // A 65536-byte file with 4096 bytes captured gives 16 bytes; a 10-byte file gives all that was
    // captured. The min covers a capture shorter than 16.
    const size_t take =
        item.header->file_size >= 16 ? std::min<size_t>(16, bytes.size()) : bytes.size();
    texts.header.assign(reinterpret_cast<const char*>(bytes.data()), take);
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::WideToUtf8(item.process_path, texts.process_path));
  TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::WideToUtf8(item.lower_path, texts.file_path));
  TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::WideToUtf8(item.extension, texts.extension));
  texts.previous_path.clear();
  texts.previous_extension.clear();
  // Operation 3 is a rename, the only one that carries a previous name to the script.
  if (item.file_operation == 3) {
    TK_UNIT_RETURN_IF_ERROR(kUnit,
                            StringLib::WideToUtf8(item.previous_lower_path, texts.previous_path));
    TK_UNIT_RETURN_IF_ERROR(
        kUnit, StringLib::WideToUtf8(item.previous_extension, texts.previous_extension));
  }
  return kStatusSuccess;
}

namespace {
bool IsDirectory(const WString& path) {
  const winemu::DWORD attributes = winemu::GetFileAttributesW(path.c_str());
  // The invalid value has all bits set, the directory bit included, so it must be ruled out first.
  // A path that no longer exists, as after a deletion, is thus not a directory and its event is
  // kept.
  return attributes != winemu::INVALID_FILE_ATTRIBUTES &&
         (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// Besides deciding, it fills the previous-name fields of a kept rename, which the text conversion
// later reads.
bool ParseDrops(Ransomware::RansomwareWorkItem& item) {
  if (!ProcessFunctions::IsFollowedProcess(item.pid, item.unique_pid)) return true;
  if (!item.lower_path.empty() && IsDirectory(item.lower_path)) return true;
  if (ProcessFunctions::RememberPath(item) != kStatusSuccess) return true;
  const Ransomware::ProcessPtr process = ProcessFunctions::FindProcess(item.pid, item.unique_pid);
  if (process == nullptr ||
      ProcessFunctions::HasExceptionFlags(
          process, Ransomware::kProductionDone | Ransomware::kDiagnosticDone)) {
    return true;
  }
  // The needle is lower case, so it is matched against the lowered path. Its closing backslash
  // limits it to items inside the folder: c:\$recycle.bin\a.txt is dropped, c:\$recycle.bin alone
  // is not.
  if (item.lower_path.find(kRecycleBin) != WString::npos) return true;
  if (FileFunctions::PathMatchesRegex(item.lower_path)) return true;
  if (item.file_operation == 3 && !item.previous_path.empty()) {
    WString dos = item.previous_path;
    WString converted;
    // A path that does not convert is kept as it came. The lowered form is derived after this step
    // so that both spellings name the same path.
    if (winemu::DevicePathToDosPath(dos, &converted)) dos = converted;
    item.previous_path = dos;
    (void)GenericUtils::ToLowerWide(dos, item.previous_lower_path);
    const size_t dot = item.previous_lower_path.find_last_of(u'.');
    const size_t separator = item.previous_lower_path.find_last_of(u"\\/");
    // The dot must follow the last separator: c:\d\report.docx gives docx, while in c:\a.b\readme
    // the dot belongs to a folder and the field is left as it was.
    if (dot != WString::npos && (separator == WString::npos || dot > separator)) {
      item.previous_extension = item.previous_lower_path.substr(dot + 1);
    }
  }
  return false;
}

// Ends with 0 once both modes are off, or with the cancelled status when the queue refuses a pop.
// Modes are checked between items, not during one.
uint32_t ParseUnverifiedThreadMain(void* /*context*/) {
  while (!Ransomware::BothModesOff()) {
    Ransomware::WorkItemPtr item;
    if (Ransomware::UnverifiedQueue().Pop(item) != kStatusSuccess) {
      return static_cast<uint32_t>(kStatusCanceled);
    }
    if (item == nullptr || ParseDrops(*item)) continue;
    const NimboStatus pushed = Ransomware::VerifiedQueue().Push(std::move(item));
    // A refused push loses this item only; the worker goes on.
    if (pushed != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, pushed);
  }
  return 0;
}

uint32_t LuaVerifiedThreadMain(void* /*context*/) {
  const uint32_t thread_id = winemu::GetCurrentThreadId();
  ProcessFunctions::ClearThreadProcesses();
  // Records which process this thread is working for, with 0 for none. Every path that sets a pid
  // must reset it to 0 before the next item.
  ProcessFunctions::SetThreadProcess(thread_id, 0);
  NimboStatus ended = kStatusSuccess;
  EventTexts texts;
  while (!Ransomware::BothModesOff()) {
    Ransomware::WorkItemPtr item;
    if (Ransomware::VerifiedQueue().Pop(item) != kStatusSuccess) {
      ended = kStatusCanceled;
      break;
    }
    if (item == nullptr) continue;
    Ransomware::ProcessPtr process;
    // Checked again although the parse worker did so, because a verdict may have finished the
    // process while this item waited in the queue.
    if (ProcessFunctions::GetOrCreateProcess(process, item->pid, item->unique_pid) !=
            kStatusSuccess ||
        ProcessFunctions::HasExceptionFlags(
            process, Ransomware::kProductionDone | Ransomware::kDiagnosticDone) ||
        !ProcessFunctions::IsFollowedProcess(item->pid, item->unique_pid)) {
      continue;
    }
    ProcessFunctions::SetThreadProcess(thread_id, item->pid);
    // An item whose texts do not convert (an unpaired surrogate) is
    // dropped; the worker goes on with the next one.
    if (ConvertTexts(*item, texts) != kStatusSuccess) {
      ProcessFunctions::SetThreadProcess(thread_id, 0);
      continue;
    }
    {
      Ransomware::RansomwareState& state = Ransomware::State();
      // Held across both calls, since verdicts raised inside them read and may replace the slots.
      // Text conversion is done before it, which keeps the lock time shorter.
      Mutex::SrwExclusiveGuard hold(state.scripts_lock);
      bool replaced = false;
      {
        std::unique_lock<std::shared_mutex> record(process->lock);
        // Reads and clears the flag in one step, so old script data is forgotten once per
        // replacement. The record lock ends with this block and is not held while scripts run.
        replaced = std::exchange(process->replaced_image, false);
      }
      // The scripts judge this image from its own first item on: what they
      // kept of the image it replaced under the pid goes first.
      if (replaced) ProcessFunctions::ForgetScriptData(item->pid);
      std::string production;
      std::string diagnostic;
      // Modes are read per item, so a script switched off stops receiving items that were already
      // queued.
      Ransomware::GetMode(production, false);
      Ransomware::GetMode(diagnostic, true);
      if (production != Ransomware::kModeOff &&
          !ProcessFunctions::HasExceptionFlags(process, Ransomware::kProductionDone)) {
        (void)CallMain(false, *item, texts);
      }
      // The flag is tested after the production call, so a change made to the process record
      // during that call is seen here.
      if (diagnostic != Ransomware::kModeOff &&
          !ProcessFunctions::HasExceptionFlags(process, Ransomware::kDiagnosticDone)) {
        (void)CallMain(true, *item, texts);
      }
    }
    ProcessFunctions::SetThreadProcess(thread_id, 0);
  }
  ProcessFunctions::SetThreadProcess(thread_id, 0);
  return static_cast<uint32_t>(ended);
}

}  // namespace RansomwareLuaState
