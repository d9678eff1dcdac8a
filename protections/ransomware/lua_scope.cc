/*
 * Gives behaviour scripts their native functions. The constructor enters them by name in the table
 * inherited from the script host, and a function that needs its Environment gets it back from the
 * lua_State. Emitted values are packed, handed to the callback and added to a running byte total,
 * while the canary functions pass one shared gate before their work is handed on. The two file
 * system queries turn UTF-8 into wide text and back, and on bad input or a failed lookup they
 * trace a status and return no value, which a script sees as nil.
 */
#include "protections/ransomware/lua_scope.h"

#include <lua.hpp>

#include "core/environment.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "protections/ransomware/lua/lua_msgpack.h"
#include "protections/ransomware/ransomware_state.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"
#include "winemu/files/paths/find_files.h"
#include "winemu/files/paths/known_folders.h"
#include "winemu/files/volumes/volumes.h"

namespace RansomwareLuaScope {
namespace {

constexpr const char* kUnit = "RansomwareLuaScope";

// The cast is unchecked, so these functions may be registered only in a state whose environment is
// this class. Null passes through, and callers test for it.
Environment* EnvironmentOf(lua_State* l) {
  return static_cast<Environment*>(LuaLib::GetEnvironment(l));
}

// Numbers count as text because lua_tostring converts them. A missing argument has type LUA_TNONE
// and gives false.
bool IsText(lua_State* l, int index) {
  const int type = lua_type(l, index);
  return type == LUA_TSTRING || type == LUA_TNUMBER;
}

// Returns the total emitted so far, so a call without arguments, or with no callback set, just
// reads the counter.
int Emit(lua_State* l) {
  Environment* environment = EnvironmentOf(l);
  if (environment != nullptr && environment->emit() != nullptr && lua_gettop(l) > 0) {
    // The packed bytes go to the emit callback straight from the packer's
    // buffer, without a Lua string of their own.
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    const NimboStatus packed = LuaMsgpack::PackToBytes(l, bytes, length);
    if (packed != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kUnit, packed);
      // A value that cannot be packed is sent as its plain string bytes. If it is no string or
      // number either, luaL_checklstring raises a Lua error and nothing below runs. The string
      // stays on the stack, so the pointer holds during the callback.
      bytes = reinterpret_cast<const uint8_t*>(luaL_checklstring(l, -1, &length));
    }
    (void)environment->emit()(bytes, length, environment->context());
    // The length is added whatever the callback returned: documents of 5 and 10 bytes give 15 even
    // if one was turned down.
    environment->add_emitted(length);
  }
  lua_pushinteger(
      l, static_cast<lua_Integer>(environment != nullptr ? environment->emitted_total() : 0));
  return 1;
}

int Version(lua_State* l) {
  // The number of arguments picks the answer, not their value: lversion() gives "1.2.0",
  // lversion(0) the product version.
  lua_pushstring(l, lua_gettop(l) == 0 ? kInterfaceVersion : ::Environment::kProductVersion);
  return 1;
}

int Product(lua_State* l) {
  lua_pushstring(l, kProductWord);
  return 1;
}

int CanariesEnabled(lua_State* l) {
  Environment* environment = EnvironmentOf(l);
  lua_pushboolean(l, environment != nullptr && environment->canaries());
  return 1;
}

// Only planting needs two text arguments and canaries switched on. Initialising and cleaning up
// need just an environment, so cleanup still works where planting is refused.
int CanaryCall(lua_State* l, Ransomware::CanaryCall call) {
  Environment* environment = EnvironmentOf(l);
  bool done = false;
  if (environment == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  } else if (call == Ransomware::CanaryCall::kPlant &&
             (lua_gettop(l) < 2 || !IsText(l, 1) || !IsText(l, 2))) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
  } else if (call == Ransomware::CanaryCall::kPlant && !environment->canaries()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  } else {
    done = Ransomware::RunCanaryCall(call, environment->diagnostic(), l);
  }
  // Cleanup always reports success to the script.
  lua_pushboolean(l, call == Ransomware::CanaryCall::kCleanup ? 1 : done);
  return 1;
}

int PlantCanary(lua_State* l) { return CanaryCall(l, Ransomware::CanaryCall::kPlant); }
int InitializeCanaries(lua_State* l) { return CanaryCall(l, Ransomware::CanaryCall::kInitialize); }
int CanariesCleanup(lua_State* l) { return CanaryCall(l, Ransomware::CanaryCall::kCleanup); }

void SetField(lua_State* l, const char* key, const std::string& value) {
  lua_pushlstring(l, value.data(), value.size());
  // The pushed value sits on top, so the table is at -2. lua_setfield pops the value, leaving the
  // table on top for the next field.
  lua_setfield(l, -2, key);
}

int ListDir(lua_State* l) {
  if (lua_gettop(l) < 1 || !IsText(l, 1)) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return 0;
  }
  WString directory;
  if (StringLib::Utf8ToWide(lua_tostring(l, 1), directory) != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusConversionFailure);
    return 0;
  }
  directory = winemu::ExpandEnvironmentStringsW(directory);
  // Stripping the separators keeps them from doubling in the pattern and in each Path: "C:\Temp\\"
  // becomes "C:\Temp", searched as "C:\Temp\*".
  while (!directory.empty() && (directory.back() == u'\\' || directory.back() == u'/')) {
    directory.pop_back();
  }
  const WString pattern = directory + u"\\*";
  winemu::WIN32_FIND_DATAW data;
  winemu::HANDLE find = winemu::FindFirstFileW(pattern.c_str(), &data);
  if (find == winemu::INVALID_HANDLE_VALUE) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return 0;
  }
  lua_newtable(l);
  lua_Integer n = 1;
  do {
    const WString name(data.cFileName);
    // In a do-while loop `continue` goes to the condition, so FindNextFileW still moves to the
    // next entry.
    if (name == u"." || name == u"..") continue;
    std::string name8;
    std::string path8;
    if (StringLib::WideToUtf8(name, name8) != kStatusSuccess ||
        StringLib::WideToUtf8(directory + u"\\" + name, path8) != kStatusSuccess) {
      continue;
    }
    const char* type = "FILE";
    // Tested before the directory bit because a junction carries both. It is reported as LINK, so
    // a script that descends into DIR entries does not follow it.
    if ((data.dwFileAttributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      type = "LINK";
    } else if ((data.dwFileAttributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0) {
      type = "DIR";
    }
    lua_createtable(l, 0, 3);
    SetField(l, "Name", name8);
    SetField(l, "Path", path8);
    SetField(l, "Type", type);
    // The index grows only when an entry is stored, so skipped names leave no holes and the list
    // runs from 1.
    lua_rawseti(l, -2, n++);
  } while (winemu::FindNextFileW(find, &data));
  winemu::FindClose(find);
  return 1;
}

int GetKnownFolderPath(lua_State* l) {
  if (lua_gettop(l) < 1 || !IsText(l, 1)) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return 0;
  }
  WString text;
  winemu::GUID id{};
  if (StringLib::Utf8ToWide(lua_tostring(l, 1), text) != kStatusSuccess ||
      winemu::CLSIDFromString(text.c_str(), &id) != winemu::S_OK) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return 0;
  }
  WString path;
  std::string path8;
  // A path that cannot be converted to UTF-8 is reported in the same way as a folder that was not
  // found.
  if (winemu::SHGetKnownFolderPath(id, 0, winemu::kDefaultUserToken, &path) != winemu::S_OK ||
      StringLib::WideToUtf8(path, path8) != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return 0;
  }
  lua_pushlstring(l, path8.data(), path8.size());
  return 1;
}

}  // namespace

Environment::Environment(EmitCallback emit, void* context, bool diagnostic, bool canaries)
    : emit_(emit), context_(context), diagnostic_(diagnostic), canaries_(canaries) {
  // The keys are the names scripts call, so renaming one breaks the scripts that use it.
  functions()["llog"] = &LuaLib::ScriptLog;
  functions()["lemit"] = &Emit;
  functions()["lversion"] = &Version;
  functions()["lproduct"] = &Product;
  functions()["CanariesEnabled"] = &CanariesEnabled;
  functions()["CanariesCleanup"] = &CanariesCleanup;
  functions()["PlantCanary"] = &PlantCanary;
  functions()["ListDir"] = &ListDir;
  functions()["InitializeCanaries"] = &InitializeCanaries;
  functions()["GetKnownFolderPath"] = &GetKnownFolderPath;
}

// The body runs before the members are destroyed, so Clear still has the recorded files,
// directories and digests to work with.
Environment::~Environment() { bookkeeping_.Clear(); }

}  // namespace RansomwareLuaScope
