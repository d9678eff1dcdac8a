// The script host over real Lua 5.4: what a confined script can and cannot
// reach, text-only loading, error texts, the deadline of each call under a
// manual clock, the byte cap at its boundary and the saved state.
#include "protections/ransomware/lua/script_state.h"

#include <gtest/gtest.h>

#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "winemu/base/clock.h"

namespace {

using LuaLib::ScriptArgument;
using LuaLib::ScriptArgumentKind;
using LuaLib::ScriptArguments;
using LuaLib::ScriptState;

// 4 MiB, or 4,194,304 bytes. The two tests that exhaust memory from a script or a saved state pass
// smaller caps, 1 MiB and 256 KiB.
constexpr uint64_t kCap = 4 * 1024 * 1024;

// An environment whose `advance(ms)` moves the manual clock from inside the
// script, so a test decides exactly when a deadline passes.
winemu::ManualClock* g_clock = nullptr;
// A test must point g_clock at its own clock before a script calls this; the pointer is not reset
// when a test ends. luaL_checkinteger raises a Lua error for a non-integer before the clock is
// touched.
int Advance(lua_State* l) {
  g_clock->Advance(static_cast<uint64_t>(luaL_checkinteger(l, 1)));
  return 0;
}
class TestEnvironment : public LuaLib::ScriptEnvironment {
 public:
  TestEnvironment() {
    functions()["advance"] = &Advance;
    functions()[""] = &Advance;  // skipped, the rest still registered
  }
};

// States made here get a limit of one second and an environment of their own. The low default hook
// count lets a loop meet the time check often; a test that wants the hook to stay out of the way
// passes a larger count.
std::unique_ptr<ScriptState> NewState(int hook_count = 1000, uint64_t cap = kCap) {
  return std::make_unique<ScriptState>(cap, 1, std::make_shared<TestEnvironment>(), hook_count);
}

// The length is passed along with the pointer, so a script holding zero bytes, such as bytecode,
// arrives whole. An empty `saved` means there is no state to restore.
NimboStatus LoadText(ScriptState& state, const std::string& text, const std::string& saved = {}) {
  return state.Load(text.data(), text.size(), saved);
}

// The empty list is a named local because CallFunction takes its argument list as something it may
// change: it empties it, as ResultsAndArguments checks.
NimboStatus CallBool(ScriptState& state, const std::string& name, bool* result) {
  ScriptArguments none;
  return state.CallFunction(name, none, result);
}

TEST(ScriptStateLoad, LoadsOnceAndKeepsTheFirstScript) {
  winemu::ScopedManualClock clock;
  tktest::LogCapture log(kLogDebug);
  auto state = NewState();
  ASSERT_EQ(LoadText(*state, "function f() return true end"), kStatusSuccess);
  EXPECT_EQ(log.Count(kLogDebug, "Loaded load script"), 1u);
  EXPECT_EQ(state->digest().size(), 64u);
  // The second load reports success but changes nothing. Its f returns the number 1, which
  // CallFunction refuses as a result, so the successful call below can only come from the first
  // script.
  EXPECT_EQ(LoadText(*state, "function f() return 1 end"), kStatusSuccess);
  bool result = false;
  EXPECT_EQ(CallBool(*state, "f", &result), kStatusSuccess);
  EXPECT_TRUE(result);
}

TEST(ScriptStateLoad, SandboxRemovesProcessFileAndLoaderAccess) {
  winemu::ScopedManualClock clock;
  const std::vector<std::string> refused = {"os.exit(1)",
                                            "os.getenv('HOME')",
                                            "io.open('/etc/passwd')",
                                            "require('io')",
                                            "load('return 1')",
                                            "dofile('/x')",
                                            "loadfile('/x')",
                                            "os.execute('true')",
                                            "os.remove('/x')",
                                            "os.rename('/a', '/b')",
                                            "debug.getinfo(1)",
                                            "package.loadlib('x','y')",
                                            "coroutine.create(print)",
                                            "utf8.char(65)"};
  // Each snippet needs a new state, since a state keeps the first script it loads.
  for (const std::string& code : refused) {
    auto state = NewState();
    // Loading only compiles the body of f, so it succeeds even for a refused name. The error
    // appears when f runs, and `return true` would expose a snippet that got through.
    ASSERT_EQ(LoadText(*state, "function f() " + code + " return true end"), kStatusSuccess);
    bool result = false;
    EXPECT_EQ(CallBool(*state, "f", &result), kStatusLuaFailure) << code;
    EXPECT_NE(state->last_error().find("Error calling function: runtime error: "),
              std::string::npos)
        << code << ": " << state->last_error();
  }
  // What stays: the rest of os, string, math, table and the base library.
  auto state = NewState();
  // In the last term pcall returns false and 'x', and the comparison uses only the first value. It
  // shows that a script can still catch its own errors.
  ASSERT_EQ(LoadText(*state,
                     "function f() return type(os.time()) == 'number' and os.clock() ~= nil "
                     "and string.rep('a', 2) == 'aa' and math.max(1, 2) == 2 "
                     "and table.concat({'a', 'b'}) == 'ab' and tostring(1) == '1' "
                     "and pcall(error, 'x') == false end"),
            kStatusSuccess);
  bool result = false;
  ASSERT_EQ(CallBool(*state, "f", &result), kStatusSuccess) << state->last_error();
  EXPECT_TRUE(result);
}

TEST(ScriptStateLoad, BytecodeIsRefused) {
  winemu::ScopedManualClock clock;
  // Real bytecode from an unconfined interpreter.
  lua_State* l = luaL_newstate();
  // luaL_loadstring leaves the compiled function on top of the stack without running it, which is
  // where lua_dump expects it.
  ASSERT_EQ(luaL_loadstring(l, "return 1"), LUA_OK);
  std::string bytecode;
  // lua_dump may hand over the bytecode in several pieces, so the writer appends each one;
  // returning 0 tells it to go on. The final 0 keeps the debug information.
  lua_dump(
      l,
      [](lua_State*, const void* p, size_t size, void* ud) {
        static_cast<std::string*>(ud)->append(static_cast<const char*>(p), size);
        return 0;
      },
      &bytecode, 0);
  lua_close(l);
  auto state = NewState();
  EXPECT_EQ(LoadText(*state, bytecode), kStatusLuaFailure);
  // A failed load leaves no interpreter behind, so lua() doubles as the sign that a script is
  // loaded.
  EXPECT_EQ(state->lua(), nullptr);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with" and a
  // match further in does not count.
  EXPECT_EQ(state->last_error().rfind("Error calling lua_loadbufferx(): syntax error: ", 0), 0u)
      << state->last_error();
}

TEST(ScriptStateLoad, ErrorTexts) {
  winemu::ScopedManualClock clock;
  struct Case {
    const char* script;
    const char* prefix;
    const char* fragment;
  };
  // The three cases are a syntax error, a raised string and a raised table. A table without
  // __tostring has no text, so nothing follows "runtime error: " but the time limit. Its empty
  // fragment is found in any string, which leaves the prefix to carry that case.
  const std::vector<Case> cases = {
      {"function f(", "Error calling lua_loadbufferx(): syntax error: ", "ingest:1:"},
      {"error('boom')", "Error running script: runtime error: ", "boom"},
      {"error({})", "Error running script: runtime error:  max time was 1 seconds", ""},
  };
  for (const Case& c : cases) {
    auto state = NewState();
    EXPECT_EQ(LoadText(*state, c.script), kStatusLuaFailure) << c.script;
    EXPECT_EQ(state->lua(), nullptr);
    EXPECT_EQ(state->last_error().rfind(c.prefix, 0), 0u) << state->last_error();
    EXPECT_NE(state->last_error().find(c.fragment), std::string::npos) << state->last_error();
    // The main chunk runs without message handler: no traceback.
    EXPECT_EQ(state->last_error().find("stack traceback"), std::string::npos);
  }
  // Without an environment the load is refused with a status of its own, not as a Lua failure,
  // even though the script is valid.
  ScriptState without(kCap, 1, nullptr);
  EXPECT_EQ(LoadText(without, "x = 1"), kStatusInvalidOrUnpermittedStateEncountered);
}

TEST(ScriptStateCall, ResultsAndArguments) {
  winemu::ScopedManualClock clock;
  auto state = NewState();
  ASSERT_EQ(
      LoadText(*state,
               "function one() return 1 end function none() end function nilv() return nil end "
               "function tf() return true, false end function no() return false end "
               "function args(s, i, n, t) return s == 'a' and math.type(i) == 'integer' "
               "and i == 7 and n == 0.5 and t.k == 'v' and t.i == 3 and t.both == 2.5 end"),
      kStatusSuccess);
  struct Case {
    const char* name;
    NimboStatus status;
    bool value;
  };
  // Only a real boolean counts as a result: 1, nil and no value at all fail rather than being read
  // as true or false. When more values come back, the first is taken, so `true, false` gives true.
  for (const Case& c : std::vector<Case>{{"one", kStatusLuaFailure, false},
                                         {"none", kStatusLuaFailure, false},
                                         {"nilv", kStatusLuaFailure, false},
                                         {"tf", kStatusSuccess, true},
                                         {"no", kStatusSuccess, false},
                                         {"missing", kStatusLuaFailure, false}}) {
    // The state is reused for the next case, so each call, failed or not, must leave the stack at
    // the height it found.
    const int top = lua_gettop(state->lua());
    // Starting from the opposite value means a result that was never written cannot pass: "tf"
    // starts at false and must become true.
    bool result = !c.value;
    EXPECT_EQ(CallBool(*state, c.name, &result), c.status) << c.name;
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(result, c.value) << c.name;
    }
    EXPECT_EQ(lua_gettop(state->lua()), top) << c.name;
  }
  // The last case was "missing", so this reads the error of calling an undefined function. Unlike
  // the main chunk, calls do carry a traceback.
  EXPECT_NE(state->last_error().find("stack traceback"), std::string::npos);

  ScriptArguments arguments;
  // The list and the caller share the new argument, so the caller can fill it in after it has been
  // added.
  auto add = [&](ScriptArgumentKind kind) {
    arguments.push_back(std::make_shared<ScriptArgument>());
    arguments.back()->kind = kind;
    return arguments.back();
  };
  add(ScriptArgumentKind::kString)->text = "a";
  add(ScriptArgumentKind::kInteger)->integer = 7;
  add(ScriptArgumentKind::kNumber)->number = 0.5;
  auto table = add(ScriptArgumentKind::kTable);
  table->strings["k"] = "v";
  table->integers["i"] = 3;
  // The same key stands in both maps, and the script expects t.both to be 2.5. The number must
  // therefore win over the integer 1, whichever was added to the argument first.
  table->integers["both"] = 1;
  table->numbers["both"] = 2.5;
  bool result = false;
  EXPECT_EQ(state->CallFunction("args", arguments, &result), kStatusSuccess) << state->last_error();
  EXPECT_TRUE(result);
  // The call consumes its arguments. The refused call below empties the list too, so a caller must
  // rebuild it for each call.
  EXPECT_TRUE(arguments.empty());

  // An argument of no known kind: nothing is called, nothing left behind.
  const int top = lua_gettop(state->lua());
  // The valid string comes first, so a value pushed before the second argument is refused would
  // show up in the stack height.
  add(ScriptArgumentKind::kString);
  add(static_cast<ScriptArgumentKind>(9));
  EXPECT_EQ(state->CallFunction("tf", arguments, &result), kStatusInvalidParameter);
  EXPECT_TRUE(arguments.empty());
  EXPECT_EQ(lua_gettop(state->lua()), top);
  EXPECT_EQ(CallBool(*state, "", &result), kStatusInvalidParameter);

  // This state has an environment but no script. The two entry points report that differently:
  // CallFunction as an invalid state, PrepareCall as an unexpected failure.
  ScriptState unloaded(kCap, 1, std::make_shared<TestEnvironment>());
  EXPECT_EQ(CallBool(unloaded, "tf", &result), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(unloaded.PrepareCall("tf"), kStatusUnexpectedFailure);
}

TEST(ScriptStateCall, LlogReturnsItsTextAndRefusesTables) {
  winemu::ScopedManualClock clock;
  tktest::LogCapture log(kLogTrace);
  auto state = NewState();
  // TestEnvironment does not register llog, so the script host has to supply it. The number 42
  // must come back as the string '42', since Lua never treats a number and a string as equal.
  ASSERT_EQ(LoadText(*state,
                     "function num() return llog(42) == '42' end "
                     "function tab() llog({}) return true end"),
            kStatusSuccess);
  bool result = false;
  EXPECT_EQ(CallBool(*state, "num", &result), kStatusSuccess);
  EXPECT_TRUE(result);
  EXPECT_EQ(log.Count(kLogTrace, "LUA: 42"), 1u);
  EXPECT_EQ(CallBool(*state, "tab", &result), kStatusLuaFailure);
  // This is the wording of Lua's own argument check, so a table is refused rather than logged as
  // an address.
  EXPECT_NE(state->last_error().find("string expected, got table"), std::string::npos);
}

// The deadline: exactly at it a call still runs; one millisecond past it
// the hook stops the script with "Time Exceeded".
TEST(ScriptStateDeadline, TimeLimitAtItsBoundary) {
  winemu::ScopedManualClock clock;
  g_clock = &clock.clock();
  auto state = NewState();
  // The clock moves first and the loop follows, giving the hook something to interrupt. The
  // 200,000 rounds run far more instructions than the hook count of 1000, so the hook fires many
  // times before spin can return.
  ASSERT_EQ(LoadText(*state,
                     "function spin(ms) advance(ms) local n = 0 "
                     "for i = 1, 200000 do n = n + i end return true end "
                     "function forever(ms) advance(ms) while true do end end"),
            kStatusSuccess);
  struct Case {
    const char* function;
    int64_t advance_ms;
    NimboStatus status;
  };
  // The limit of one second is 1000 ms: an advance of 1000 passes and 1001 fails. The cases share
  // one state and one clock, so the later ones also show that a stopped script leaves the state
  // able to run again.
  for (const Case& c : std::vector<Case>{{"spin", 1000, kStatusSuccess},
                                         {"spin", 1001, kStatusLuaFailure},
                                         {"forever", 1001, kStatusLuaFailure}}) {
    ScriptArguments arguments{std::make_shared<ScriptArgument>()};
    arguments[0]->kind = ScriptArgumentKind::kInteger;
    arguments[0]->integer = c.advance_ms;
    bool result = false;
    EXPECT_EQ(state->CallFunction(c.function, arguments, &result), c.status)
        << c.function << " " << c.advance_ms;
    if (c.status != kStatusSuccess) {
      EXPECT_NE(state->last_error().find(
                    "Error calling function: runtime error:  max time was 1 seconds"),
                std::string::npos)
          << state->last_error();
      EXPECT_NE(state->last_error().find("Time Exceeded"), std::string::npos);
    }
  }
}

// A long-lived state: each call gets its own full time, however long ago
// the script was loaded.
TEST(ScriptStateDeadline, EachCallHasItsOwnDeadline) {
  winemu::ScopedManualClock clock;
  g_clock = &clock.clock();
  auto state = NewState();
  ASSERT_EQ(LoadText(*state,
                     "function work() local n = 0 for i = 1, 200000 do n = n + i end "
                     "return true end"),
            kStatusSuccess);
  // Each round moves the clock 3,600,000 ms, far past the limit of 1000 ms. A deadline fixed at
  // load time would fail the first call.
  for (int hour = 0; hour < 3; ++hour) {
    clock->Advance(3600 * 1000);
    bool result = false;
    EXPECT_EQ(CallBool(*state, "work", &result), kStatusSuccess) << state->last_error();
    EXPECT_TRUE(result);
  }
}

// A call that finishes after its deadline, without the hook catching it,
// still fails with the max-time text.
TEST(ScriptStateDeadline, CallEndingLateFails) {
  winemu::ScopedManualClock clock;
  g_clock = &clock.clock();
  // With the default hook count this short function returns before the hook fires, so only a check
  // after the call can notice the late finish.
  auto state = NewState(ScriptState::kDefaultHookCount);
  ASSERT_EQ(LoadText(*state, "function late() advance(1001) return true end"), kStatusSuccess);
  bool result = false;
  EXPECT_EQ(CallBool(*state, "late", &result), kStatusLuaFailure);
  // The whole text is compared: it differs from the hook's message and has no traceback, because
  // no Lua error was raised.
  EXPECT_EQ(state->last_error(), "Lua script exceeded max time of 1 seconds");
}

TEST(ScriptStateMemory, ByteCapAtItsBoundary) {
  winemu::ScopedManualClock clock;
  tktest::LogCapture log(kLogError);
  auto state = NewState();
  ASSERT_EQ(LoadText(*state, "x = 1"), kStatusSuccess);
  // Read after loading, so the interpreter's own memory is already counted. No script runs until
  // the end of the test, so only the allocations below move the figure.
  const uint64_t used = state->bytes_in_use();
  const size_t room = static_cast<size_t>(state->byte_cap() - used);
  // A growth to exactly the cap is allowed; one byte more is refused.
  void* block = LuaLib::Allocate(state.get(), nullptr, 0, room - 10);
  ASSERT_NE(block, nullptr);
  // Growth is charged by the difference. The block goes from room - 10 to room, which adds 10
  // bytes and lands on the cap; charging the full new size on top of the old would refuse it.
  block = LuaLib::Allocate(state.get(), block, room - 10, room);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(state->bytes_in_use(), state->byte_cap());
  EXPECT_EQ(LuaLib::Allocate(state.get(), nullptr, 0, 1), nullptr);
  EXPECT_EQ(log.Count(kLogError, "Lua Out Of Memory Error requesting 1 bytes"), 1u);
  // A new size of 0 frees the block, as Lua's allocator contract demands. The old size must be
  // right, since the count goes back down by it.
  LuaLib::Allocate(state.get(), block, room, 0);
  EXPECT_EQ(state->bytes_in_use(), used);
}

TEST(ScriptStateMemory, ScriptPastTheCapGetsAMemoryErrorAndTheStateStaysUsable) {
  winemu::ScopedManualClock clock;
  auto state = NewState(1000, 1024 * 1024);
  // Ten million array entries need many times the 1 MiB cap, so grow cannot finish. Its table is
  // local, so once the call has failed the collector can reclaim it and ok has room to run.
  ASSERT_EQ(LoadText(*state,
                     "function grow() local t = {} for i = 1, 1e7 do t[i] = i end return true end "
                     "function ok() return true end"),
            kStatusSuccess);
  bool result = false;
  EXPECT_EQ(CallBool(*state, "grow", &result), kStatusLuaFailure);
  EXPECT_NE(state->last_error().find(": out of memory error: "), std::string::npos)
      << state->last_error();
  EXPECT_LE(state->bytes_in_use(), state->byte_cap());
  EXPECT_EQ(CallBool(*state, "ok", &result), kStatusSuccess);
}

TEST(ScriptStateLoad, SavedStateIsRestoredOrRefused) {
  winemu::ScopedManualClock clock;
  struct Case {
    const char* name;
    std::string saved;
    NimboStatus status;
  };
  // The first case is the MessagePack map {a: 5}: 0x81 opens a map of one pair, 0xa1 a string of
  // one byte, and 0x05 is the integer 5. The literal is split because the letter a is a hex digit
  // and would otherwise join the escape before it. The others are the byte 0xc1, which the format
  // never uses, a nil key and an extension value.
  const std::vector<Case> cases = {
      {"map",
       std::string("\x81\xa1"
                   "a\x05",
                   4),
       kStatusSuccess},
      {"not msgpack", std::string("\xc1", 1), kStatusConversionFailure},
      {"nil key", std::string("\x81\xc0\x01", 3), kStatusConversionFailure},
      {"ext", std::string("\xd4\x01\x02", 3), kStatusConversionFailure},
  };
  for (const Case& c : cases) {
    auto state = NewState();
    // The restored value is visible to the script as the global `state`. If the restore is
    // refused, the whole load fails, although the script itself is valid.
    EXPECT_EQ(LoadText(*state, "function f() return state.a == 5 end", c.saved), c.status)
        << c.name;
    if (c.status != kStatusSuccess) {
      EXPECT_EQ(state->lua(), nullptr) << c.name;
      continue;
    }
    bool result = false;
    EXPECT_EQ(CallBool(*state, "f", &result), kStatusSuccess);
    EXPECT_TRUE(result);
  }
  // A saved state larger than the byte cap allows.
  auto small = NewState(1000, 256 * 1024);
  // 0xdb starts a string whose length follows in four big-endian bytes: 0x00040000 is 262,144,
  // exactly the 256 KiB appended next. That equals the cap, so it cannot fit beside what the
  // interpreter already uses. The explicit 5 keeps the zero bytes in the header.
  std::string big("\xdb\x00\x04\x00\x00", 5);
  big.append(256 * 1024, 'x');
  EXPECT_EQ(LoadText(*small, "x = 1", big), kStatusConversionFailure);
  EXPECT_EQ(small->lua(), nullptr);
}

TEST(ScriptStateEnvironment, FunctionsFindTheirEnvironment) {
  winemu::ScopedManualClock clock;
  // Static because a lambda used as a Lua C function cannot capture anything, yet it has to hand
  // the pointer back to the test.
  static LuaLib::ScriptEnvironment* seen = nullptr;
  class Env : public LuaLib::ScriptEnvironment {
   public:
    Env() {
      functions()["probe"] = [](lua_State* l) {
        seen = LuaLib::GetEnvironment(l);
        lua_pushboolean(l, 1);
        return 1;
      };
    }
  };
  auto environment = std::make_shared<Env>();
  ScriptState state(kCap, 1, environment);
  ASSERT_EQ(LoadText(state, "function f() return probe() end"), kStatusSuccess);
  bool result = false;
  ASSERT_EQ(CallBool(state, "f", &result), kStatusSuccess);
  // The pointer must be the very object given to the state; functions that cast it to their own
  // environment type rely on that.
  EXPECT_EQ(seen, environment.get());
}

}  // namespace
