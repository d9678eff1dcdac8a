#include "protections/ransomware/lua/script_state.h"

#include <cstdlib>
#include <cstring>
#include <lua.hpp>

#include "core/logging/unit_trace.h"
#include "platform/hashing/platform_hash.h"
#include "protections/ransomware/lua/lua_msgpack.h"
#include "winemu/base/clock.h"
#include "winemu/base/format.h"

namespace LuaLib {
namespace {

constexpr const char* kUnit = "LuaLib";
// The address of this object keys the state in the registry.
const char kStateKey = 0;
// The registry key of the environment (scripts cannot reach the registry:
// the debug library is not opened).
constexpr const char* kEnvironmentKey = "tkLuaEnvironment7q2Xw9";

ScriptState* StateOf(lua_State* l) {
  lua_rawgetp(l, LUA_REGISTRYINDEX, &kStateKey);
  void* state = lua_touserdata(l, -1);
  lua_pop(l, 1);
  return static_cast<ScriptState*>(state);
}

int MessageHandler(lua_State* l) {
  const char* message = nullptr;
  if (lua_type(l, 1) == LUA_TSTRING || lua_type(l, 1) == LUA_TNUMBER) {
    message = lua_tostring(l, 1);
  } else if (luaL_callmeta(l, 1, "__tostring") && lua_type(l, -1) == LUA_TSTRING) {
    return 1;  // the object's own text is the whole message
  } else {
    message = lua_pushfstring(l, "(error object is a %s value)", luaL_typename(l, 1));
  }
  luaL_traceback(l, l, message, 1);
  return 1;
}

void OpenLibraries(lua_State* l) {
  static const luaL_Reg kLibraries[] = {{"_G", luaopen_base},
                                        {LUA_OSLIBNAME, luaopen_os},
                                        {LUA_STRLIBNAME, luaopen_string},
                                        {LUA_MATHLIBNAME, luaopen_math},
                                        {LUA_TABLIBNAME, luaopen_table}};
  for (const luaL_Reg& library : kLibraries) {
    luaL_requiref(l, library.name, library.func, 1);
    lua_pop(l, 1);
  }
  lua_getglobal(l, LUA_OSLIBNAME);
  for (const char* name :
       {"execute", "exit", "getenv", "remove", "rename", "setlocale", "tmpname"}) {
    lua_pushnil(l);
    lua_setfield(l, -2, name);
  }
  lua_pop(l, 1);
  for (const char* name : {"dofile", "loadfile", "load"}) {
    lua_pushnil(l);
    lua_setglobal(l, name);
  }
}

NimboStatus PushArguments(lua_State* l, const ScriptArguments& arguments) {
  for (const auto& argument : arguments) {
    if (argument == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    switch (argument->kind) {
      case ScriptArgumentKind::kString:
        lua_pushstring(l, argument->text.c_str());
        break;
      case ScriptArgumentKind::kInteger:
        lua_pushinteger(l, argument->integer);
        break;
      case ScriptArgumentKind::kNumber:
        lua_pushnumber(l, argument->number);
        break;
      case ScriptArgumentKind::kPointer:
        lua_pushlightuserdata(l, argument->pointer);
        break;
      case ScriptArgumentKind::kTable: {
        const size_t entries = argument->strings.size() + argument->integers.size() +
                               argument->numbers.size() + argument->pointers.size();
        lua_createtable(l, 0, static_cast<int>(entries));
        for (const auto& [key, value] : argument->strings) {
          lua_pushstring(l, value.c_str());
          lua_setfield(l, -2, key.c_str());
        }
        for (const auto& [key, value] : argument->integers) {
          lua_pushinteger(l, value);
          lua_setfield(l, -2, key.c_str());
        }
        for (const auto& [key, value] : argument->numbers) {
          lua_pushnumber(l, value);
          lua_setfield(l, -2, key.c_str());
        }
        for (const auto& [key, value] : argument->pointers) {
          lua_pushlightuserdata(l, value);
          lua_setfield(l, -2, key.c_str());
        }
        break;
      }
      default:
        return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    }
  }
  return kStatusSuccess;
}

// Unpacks the saved state (argument 1) inside a protected call, so that a
// key Lua refuses or memory refused by the byte cap fails the load instead
// of ending the process.
int UnpackSavedState(lua_State* l) {
  const auto* saved = static_cast<const std::string*>(lua_touserdata(l, 1));
  lua_settop(l, 0);
  lua_pushlstring(l, saved->data(), saved->size());
  const NimboStatus status = LuaMsgpack::UnpackString(l);
  if (status != kStatusSuccess) return luaL_error(l, "unpack failed (%d)", status);
  lua_setglobal(l, "state");
  return 0;
}

}  // namespace

ScriptEnvironment::ScriptEnvironment() { functions_["llog"] = &ScriptLog; }

int ScriptLog(lua_State* l) {
  const char* text = luaL_checkstring(l, 1);
  TK_UNIT_LOG(kUnit, kLogTrace, "LUA: %s", text);
  lua_settop(l, 1);
  return 1;
}

ScriptEnvironment* GetEnvironment(lua_State* l) {
  if (l == nullptr) return nullptr;
  lua_getfield(l, LUA_REGISTRYINDEX, kEnvironmentKey);
  void* environment = lua_type(l, -1) == LUA_TLIGHTUSERDATA ? lua_touserdata(l, -1) : nullptr;
  lua_pop(l, 1);
  return static_cast<ScriptEnvironment*>(environment);
}

void* Allocate(void* context, void* block, size_t old_size, size_t new_size) {
  auto* state = static_cast<ScriptState*>(context);
  if (new_size == 0) {
    if (block != nullptr) {
      state->bytes_in_use_ -= old_size;
      std::free(block);
    }
    return nullptr;
  }
  const int64_t increase = block != nullptr
                               ? static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size)
                               : static_cast<int64_t>(new_size);
  if (increase > 0 && state->bytes_in_use_ + static_cast<uint64_t>(increase) > state->byte_cap_) {
    TK_UNIT_LOG(kUnit, kLogError,
                "Lua Out Of Memory Error requesting %zu bytes, %zu bytes used, max of %zu",
                static_cast<size_t>(increase), static_cast<size_t>(state->bytes_in_use_),
                static_cast<size_t>(state->byte_cap_));
    return nullptr;
  }
  void* grown = std::realloc(block, new_size);
  if (grown == nullptr) return nullptr;
  state->bytes_in_use_ =
      static_cast<uint64_t>(static_cast<int64_t>(state->bytes_in_use_) + increase);
  return grown;
}

void TimeLimitHook(lua_State* l, lua_Debug* /*ar*/) {
  ScriptState* state = StateOf(l);
  if (state == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusLuaFailure);
    return;
  }
  if (winemu::GetTickCount64() > state->deadline_) luaL_error(l, "Time Exceeded");
}

ScriptState::ScriptState(uint64_t byte_cap, uint32_t max_run_seconds,
                         std::shared_ptr<ScriptEnvironment> environment, int hook_count)
    : max_run_seconds_(max_run_seconds),
      byte_cap_(byte_cap),
      environment_(std::move(environment)),
      hook_count_(hook_count > 0 ? hook_count : kDefaultHookCount) {}

ScriptState::~ScriptState() { Close(); }

void ScriptState::Close() {
  if (lua_ != nullptr) lua_close(lua_);
  lua_ = nullptr;
  call_depth_ = 0;
}

void ScriptState::StartDeadline() {
  if (call_depth_ == 0) {
    deadline_ = winemu::GetTickCount64() + uint64_t{max_run_seconds_} * 1000;
  }
}

NimboStatus ScriptState::Load(const char* script, size_t length, const std::string& saved_state) {
  if (lua_ != nullptr) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Loaded load script");
    return kStatusSuccess;
  }
  NimboStatus status = kStatusSuccess;
  auto fail = [&](NimboStatus failure) {
    Close();
    TK_UNIT_LOG(kUnit, kLogWarning, "Failed to load script");
    return TK_UNIT_FAIL(kUnit, failure);
  };
  if (environment_ == nullptr) return fail(kStatusInvalidOrUnpermittedStateEncountered);
  if (script == nullptr && length != 0) return fail(kStatusInvalidParameter);
  script_.assign(script != nullptr ? script : "", length);
  {
    auto hash = PlatformHash::Create(HashKind::Sha256);
    if (hash == nullptr) return fail(kStatusFailureInAnExternalSoftwareComponent);
    if (!script_.empty()) {
      status = PlatformHash::Update(*hash, script_.data(), static_cast<uint32_t>(script_.size()));
      if (status != kStatusSuccess) return fail(status);
    }
    std::string hex;
    status = PlatformHash::FinishAsHex(*hash, hex);
    if (status != kStatusSuccess) return fail(status);
    digest_ = hex;
  }
  lua_ = lua_newstate(&Allocate, this);
  if (lua_ == nullptr) return fail(kStatusOutOfMemory);
  OpenLibraries(lua_);
  lua_pushlightuserdata(lua_, this);
  lua_rawsetp(lua_, LUA_REGISTRYINDEX, &kStateKey);
  lua_sethook(lua_, &TimeLimitHook, LUA_MASKCOUNT, hook_count_);
  lua_pushlightuserdata(lua_, environment_.get());
  lua_setfield(lua_, LUA_REGISTRYINDEX, kEnvironmentKey);

  if (!saved_state.empty()) {
    lua_pushcfunction(lua_, &UnpackSavedState);
    lua_pushlightuserdata(lua_, const_cast<std::string*>(&saved_state));
    if (lua_pcall(lua_, 1, 0, 0) != LUA_OK) {
      TK_UNIT_LOG(kUnit, kLogError, "failed to unpack lua state! dropping it");
      lua_pop(lua_, 1);
      return fail(kStatusConversionFailure);
    }
  }
  (void)RegisterFunctions();

  int lua_status = luaL_loadbufferx(lua_, script_.data(), script_.size(), "=ingest", "t");
  if (lua_status != LUA_OK) {
    ReportError("Error calling lua_loadbufferx()", lua_status);
    return fail(kStatusLuaFailure);
  }
  StartDeadline();
  ++call_depth_;
  lua_status = lua_pcall(lua_, 0, 0, 0);
  --call_depth_;
  if (lua_status != LUA_OK) {
    ReportError("Error running script", lua_status);
    return fail(kStatusLuaFailure);
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "Loaded load script");
  return kStatusSuccess;
}

NimboStatus ScriptState::RegisterFunctions() {
  if (environment_ == nullptr)
    return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  NimboStatus last = kStatusSuccess;
  for (const auto& [name, function] : environment_->functions()) {
    if (lua_ == nullptr) {
      last = kStatusInvalidOrUnpermittedStateEncountered;
      TK_UNIT_TRACE_CLEANUP(kUnit, last);
      continue;
    }
    if (name.empty() || function == nullptr) {
      last = kStatusInvalidParameter;
      TK_UNIT_TRACE_CLEANUP(kUnit, last);
      continue;
    }
    lua_pushcfunction(lua_, function);
    lua_setglobal(lua_, name.c_str());
  }
  return last;
}

void ScriptState::ReportError(const char* context, int lua_status) {
  std::string text = context != nullptr ? context : "";
  switch (lua_status) {
    case LUA_ERRRUN:
      text += ": runtime error: ";
      break;
    case LUA_ERRSYNTAX:
      text += ": syntax error: ";
      break;
    case LUA_ERRMEM:
      text += ": out of memory error: ";
      break;
    case LUA_ERRERR:
      text += ": error processing error (no further information): ";
      break;
    default:
      text += ": unknown error: ";
      break;
  }
  const char* message = nullptr;
  size_t length = 0;
  if (lua_ != nullptr && (lua_type(lua_, -1) == LUA_TSTRING || lua_type(lua_, -1) == LUA_TNUMBER)) {
    message = lua_tolstring(lua_, -1, &length);
  }
  constexpr const char kTimeExceeded[] = "Time Exceeded";
  if (message != nullptr && std::strncmp(message, kTimeExceeded, sizeof(kTimeExceeded) - 1) != 0) {
    text.append(message, length);
  } else {
    text += winemu::Format(" max time was %u seconds", max_run_seconds_);
    if (message != nullptr) text.append(message, length);
  }
  if (lua_ != nullptr && lua_gettop(lua_) > 0) lua_pop(lua_, 1);
  TK_UNIT_LOG(kUnit, kLogDebug, "LUA: %s", text.c_str());
  last_error_ = std::move(text);
}

NimboStatus ScriptState::PrepareCall(const std::string& name) {
  NimboStatus status = kStatusSuccess;
  if (lua_ == nullptr) {
    status = TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  } else {
    StartDeadline();
    lua_pushcfunction(lua_, &MessageHandler);
    lua_getglobal(lua_, name.c_str());
  }
  if (environment_ != nullptr) environment_->BeforeCall();
  return status;
}

NimboStatus ScriptState::Call(int argument_count, bool* result, bool deadline_check) {
  if (lua_ == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  // The message handler sits below the function and its arguments.
  const int handler = lua_gettop(lua_) - argument_count - 1;
  ++call_depth_;
  const int lua_status = lua_pcall(lua_, argument_count, result != nullptr ? 1 : 0, handler);
  --call_depth_;
  NimboStatus status = kStatusSuccess;
  if (lua_status != LUA_OK) {
    ReportError("Error calling function", lua_status);
    status = kStatusLuaFailure;
  } else if (deadline_check && winemu::GetTickCount64() > deadline_) {
    last_error_ = winemu::Format("Lua script exceeded max time of %u seconds", max_run_seconds_);
    status = kStatusLuaFailure;
  } else if (result != nullptr) {
    if (lua_type(lua_, -1) == LUA_TBOOLEAN) {
      *result = lua_toboolean(lua_, -1) != 0;
    } else {
      status = kStatusLuaFailure;
    }
  }
  lua_settop(lua_, handler - 1);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return kStatusSuccess;
}

NimboStatus ScriptState::CallFunction(const std::string& name, ScriptArguments& arguments,
                                      bool* result) {
  NimboStatus status = kStatusSuccess;
  if (lua_ == nullptr) {
    status = TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  } else if (name.empty()) {
    status = TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  } else if (!lua_checkstack(lua_, static_cast<int>(arguments.size()) + 2)) {
    status = TK_UNIT_FAIL(kUnit, kStatusLuaFailure);
  } else {
    const int top = lua_gettop(lua_);
    StartDeadline();
    lua_pushcfunction(lua_, &MessageHandler);
    lua_getglobal(lua_, name.c_str());
    status = PushArguments(lua_, arguments);
    if (status != kStatusSuccess) {
      lua_settop(lua_, top);
    } else {
      status = Call(static_cast<int>(arguments.size()), result, true);
    }
  }
  arguments.clear();
  return status;
}

}  // namespace LuaLib
