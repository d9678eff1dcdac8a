// LuaLib: the host of one behaviour script in an embedded Lua 5.4
// interpreter. A ScriptState confines its script three ways: a byte cap on
// everything the interpreter allocates, a deadline that a count hook checks
// from inside the interpreter, and a reduced library set (base without
// dofile, loadfile and load; string, math, table; os with only clock, date,
// difftime and time). Chunks are loaded as text only, so precompiled
// bytecode is refused. A ScriptEnvironment holds the native functions the
// script may call; they find it again through GetEnvironment.
// The deadline runs from the start of each call made from outside (and of
// the main chunk at load), so a state that lives for hours still gives each
// call its full time; calls a native function makes back into the script
// run under the deadline of the call around them.
// Thread-safety: a ScriptState has no lock; its owner uses it from one
// thread at a time (loading, calls, reads of bytes_in_use). Ticks come from
// the system clock of winemu, so tests drive the deadline with a manual
// clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"

struct lua_State;
struct lua_Debug;

namespace LuaLib {

using NativeFunction = int (*)(lua_State*);

// The native functions a script may call, by global name. The base enters
// `llog`; derived environments enter theirs before the script is loaded (a
// name entered twice keeps the last function).
class ScriptEnvironment {
 public:
  ScriptEnvironment();
  virtual ~ScriptEnvironment() = default;
  // Runs after a script function was pushed for a call, before it runs.
  virtual void BeforeCall() {}

  std::map<std::string, NativeFunction>& functions() { return functions_; }
  const std::map<std::string, NativeFunction>& functions() const { return functions_; }

 private:
  std::map<std::string, NativeFunction> functions_;
};

enum class ScriptArgumentKind : uint32_t {
  kString = 1,
  kInteger = 2,
  kNumber = 3,
  kTable = 4,
  kPointer = 5,
};

// One argument of CallFunction. A table holds the entries of the four maps
// (strings, then integers, numbers and pointers; a key in several maps keeps
// the later map's value).
struct ScriptArgument {
  ScriptArgumentKind kind = ScriptArgumentKind::kString;
  double number = 0.0;
  int64_t integer = 0;
  std::string text;
  void* pointer = nullptr;
  std::map<std::string, int64_t> integers;
  std::map<std::string, double> numbers;
  std::map<std::string, std::string> strings;
  std::map<std::string, void*> pointers;
};
using ScriptArguments = std::vector<std::shared_ptr<ScriptArgument>>;

void* Allocate(void* context, void* block, size_t old_size, size_t new_size);
void TimeLimitHook(lua_State* l, ::lua_Debug* ar);

class ScriptState {
 public:
  // The count hook runs every this many virtual-machine instructions.
  static constexpr int kDefaultHookCount = 100000000;

  // `byte_cap`: the most the interpreter may hold; `max_run_seconds`: the
  // time one call (and the main chunk) may take; `hook_count`: instructions
  // between two deadline checks.
  ScriptState(uint64_t byte_cap, uint32_t max_run_seconds,
              std::shared_ptr<ScriptEnvironment> environment, int hook_count = kDefaultHookCount);
  ~ScriptState();
  ScriptState(const ScriptState&) = delete;
  ScriptState& operator=(const ScriptState&) = delete;

  // Creates the interpreter, restores `saved_state` (MessagePack, when not
  // empty) as the global "state", enters the environment's functions and
  // runs the script's main chunk "ingest". 0; 0 without change when already
  // loaded; kStatusInvalidOrUnpermittedStateEncountered without environment; kStatusOutOfMemory
  // when the interpreter cannot be created; kStatusConversionFailure when the saved state does not
  // unpack (also for a nil key or the byte cap reached during the unpack); kStatusLuaFailure when
  // the script does not compile or its main chunk fails. A failure leaves no interpreter.
  [[nodiscard]] NimboStatus Load(const char* script, size_t length,
                                 const std::string& saved_state = {});

  // Calls the global `name` with `arguments` (always emptied). With `result`
  // the function must return a boolean, stored there. 0;
  // kStatusInvalidOrUnpermittedStateEncountered without interpreter; kStatusInvalidParameter for an
  // empty name or an argument of no known kind; kStatusLuaFailure for every Lua-side failure
  // (error, time-out, non-boolean result).
  [[nodiscard]] NimboStatus CallFunction(const std::string& name, ScriptArguments& arguments,
                                         bool* result = nullptr);

  // A call made step by step: PrepareCall pushes the message handler and the
  // global `name` (kStatusUnexpectedFailure without interpreter) and starts the call's deadline;
  // the caller pushes its arguments; Call runs it. Call: 0;
  // kStatusInvalidOrUnpermittedStateEncountered without interpreter; kStatusLuaFailure for an
  // error, a time-out (with `deadline_check`, a call that ends after its deadline) or a result that
  // is not a boolean. The stack has its height from before PrepareCall afterwards.
  [[nodiscard]] NimboStatus PrepareCall(const std::string& name);
  [[nodiscard]] NimboStatus Call(int argument_count, bool* result, bool deadline_check);

  // Builds the error text of a failed Lua operation from the error value on
  // top of the stack (which it removes), logs it and keeps it as last_error.
  void ReportError(const char* context, int lua_status);
  // Enters the environment's functions as globals; the status of the last
  // entry that failed (kStatusInvalidParameter empty name or null function), or 0.
  [[nodiscard]] NimboStatus RegisterFunctions();

  lua_State* lua() const { return lua_; }
  const std::string& script() const { return script_; }
  const std::string& digest() const { return digest_; }
  const std::string& last_error() const { return last_error_; }
  uint64_t bytes_in_use() const { return bytes_in_use_; }
  uint64_t byte_cap() const { return byte_cap_; }
  uint64_t deadline() const { return deadline_; }
  uint32_t max_run_seconds() const { return max_run_seconds_; }
  const std::shared_ptr<ScriptEnvironment>& environment() const { return environment_; }

 private:
  friend void* Allocate(void* context, void* block, size_t old_size, size_t new_size);
  friend void TimeLimitHook(lua_State* l, ::lua_Debug* ar);

  void Close();
  // Starts the deadline of a call from outside; a call made from inside a
  // running call keeps the outer deadline.
  void StartDeadline();

  lua_State* lua_ = nullptr;
  std::string script_;
  std::string digest_;
  uint64_t deadline_ = 0;
  std::string last_error_;
  uint32_t max_run_seconds_;
  uint64_t bytes_in_use_ = 0;
  uint64_t byte_cap_;
  std::shared_ptr<ScriptEnvironment> environment_;
  int hook_count_;
  int call_depth_ = 0;
};

// The allocation function of every state (`context` is the ScriptState):
// refuses a growth that would take bytes in use past the byte cap (equal is
// allowed), logging "Lua Out Of Memory Error ...".
void* Allocate(void* context, void* block, size_t old_size, size_t new_size);

// The environment of the state `l` belongs to; null when there is none.
ScriptEnvironment* GetEnvironment(lua_State* l);

// `llog`: logs its one text argument (a number is converted) at trace level
// and returns it.
int ScriptLog(lua_State* l);

}  // namespace LuaLib
