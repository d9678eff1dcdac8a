// The bridge with a real Lua 5.4 state: the encoding chosen for each value,
// nesting at and past the limit, and the reader's edges (truncated
// containers, extensions, the invalid marker, oversize strings, hostile
// nesting).
#include "protections/ransomware/lua/lua_msgpack.h"

#include <gtest/gtest.h>

#include <lua.hpp>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"

namespace {

struct LuaHolder {
  LuaHolder() : L(luaL_newstate()) { luaL_openlibs(L); }
  ~LuaHolder() { lua_close(L); }
  lua_State* L;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Evaluates `expression` in Lua and packs its value.
std::string PackExpression(lua_State* l, const std::string& expression, NimboStatus* status) {
  const std::string chunk = "return " + expression;
  EXPECT_EQ(luaL_dostring(l, chunk.c_str()), LUA_OK) << lua_tostring(l, -1);
  const int below = lua_gettop(l) - 1;
  *status = LuaMsgpack::PackToString(l);
  std::string out;
  if (*status == kStatusSuccess) {
    size_t length = 0;
    const char* bytes = lua_tolstring(l, -1, &length);
    out.assign(bytes, length);
    lua_pop(l, 1);
  }
  EXPECT_EQ(lua_gettop(l), below);
  return out;
}

TEST(LuaMsgpackPack, EncodingTable) {
  struct Case {
    const char* expression;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"3.0", Bytes({0xcb, 0x40, 0x08, 0, 0, 0, 0, 0, 0})},
      {"255", Bytes({0xcc, 0xff})},
      {"127", Bytes({0x7f})},
      {"256", Bytes({0xcd, 0x01, 0x00})},
      {"-33", Bytes({0xd0, 0xdf})},
      {"-32", Bytes({0xe0})},
      {"-129", Bytes({0xd1, 0xff, 0x7f})},
      {"65536", Bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
      {"4294967296", Bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"-2147483649", Bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff})},
      {"true", Bytes({0xc3})},
      {"false", Bytes({0xc2})},
      {"nil", Bytes({0xc0})},
      {"print", Bytes({0xc0})},
      {"''", Bytes({0xa0})},
      {"string.rep('a', 31)", Bytes({0xbf}) + std::string(31, 'a')},
      {"string.rep('a', 32)", Bytes({0xd9, 0x20}) + std::string(32, 'a')},
      {"string.rep('a', 256)", Bytes({0xda, 0x01, 0x00}) + std::string(256, 'a')},
      {"{}", Bytes({0x80})},
      {"{1, 2, 3}", Bytes({0x93, 0x01, 0x02, 0x03})},
      {"{print}", Bytes({0x91, 0xc0})},
  };
  LuaHolder lua;
  for (const Case& c : cases) {
    NimboStatus status = kStatusUndefinedError;
    EXPECT_EQ(PackExpression(lua.L, c.expression, &status), c.bytes) << c.expression;
    EXPECT_EQ(status, kStatusSuccess) << c.expression;
  }
}

TEST(LuaMsgpackPack, TablesThatAreNotSequencesBecomeMaps) {
  LuaHolder lua;
  NimboStatus status = kStatusUndefinedError;
  // Keys 1 and 3 only: a map of two.
  std::string packed = PackExpression(lua.L, "{[1] = 'a', [3] = 'c'}", &status);
  ASSERT_EQ(status, kStatusSuccess);
  EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0x82);
  packed = PackExpression(lua.L, "{10, 20, x = 1}", &status);
  ASSERT_EQ(status, kStatusSuccess);
  EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0x83);
}

// Nested `levels` tables, the innermost holding the number 7.
std::string Nested(int levels) {
  std::string text = "7";
  for (int i = 0; i < levels; ++i) text = "{" + text + "}";
  return text;
}

TEST(LuaMsgpackPack, NestingLimit) {
  LuaHolder lua;
  NimboStatus status = kStatusUndefinedError;
  // Twenty levels are written whole: twenty array headers and the number.
  std::string packed = PackExpression(lua.L, Nested(20), &status);
  ASSERT_EQ(status, kStatusSuccess);
  EXPECT_EQ(packed, std::string(20, '\x91') + "\x07");
  // The twenty-first table is nil.
  packed = PackExpression(lua.L, Nested(21), &status);
  ASSERT_EQ(status, kStatusSuccess);
  EXPECT_EQ(packed, std::string(20, '\x91') + "\xc0");
}

TEST(LuaMsgpackPack, RoundTripKeepsValues) {
  LuaHolder lua;
  NimboStatus status = kStatusUndefinedError;
  const std::string packed = PackExpression(
      lua.L, "{pid = 42, is_alert = true, score = 0.5, files = {'a', 'b'}, neg = -70000}", &status);
  ASSERT_EQ(status, kStatusSuccess);
  lua_settop(lua.L, 0);
  lua_pushlstring(lua.L, packed.data(), packed.size());
  ASSERT_EQ(LuaMsgpack::UnpackString(lua.L), kStatusSuccess);
  lua_setglobal(lua.L, "t");
  ASSERT_EQ(luaL_dostring(lua.L,
                          "return t.pid == 42 and math.type(t.pid) == 'integer' and t.is_alert "
                          "and t.score == 0.5 and t.files[2] == 'b' and t.neg == -70000"),
            LUA_OK);
  EXPECT_TRUE(lua_toboolean(lua.L, -1));
}

// A writer of our own, so the bridge cannot rewind it: what it gets is the
// two-walk pack's output.
size_t AppendToString(cmp::Context* ctx, const void* data, size_t count) {
  static_cast<std::string*>(ctx->buffer)->append(static_cast<const char*>(data), count);
  return count;
}

TEST(LuaMsgpackPack, OneWalkIntoTheOwnBufferWritesWhatTwoWalksWrite) {
  const char* const kTables[] = {
      "{}",
      "{1, 2, 3}",
      "{[1] = 'a', [3] = 'c'}",
      "{10, 20, x = 1}",
      // Array and map headers of 3 and 5 bytes, moved down from the reserve.
      "(function() local t = {} for i = 1, 16 do t[i] = i end return t end)()",
      "(function() local t = {} for i = 1, 70000 do t[i] = i % 7 end return t end)()",
      "(function() local t = {} for i = 1, 40 do t['k' .. i] = {i, {x = i}} end return t end)()",
      "{a = {b = {c = {1, 2, {}}}}, list = {'x', 'y'}, n = -70000, f = 2.5, off = false}",
      "{1, 2, nil, 4}",
  };
  LuaHolder lua;
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    const std::string chunk = std::string("t = ") + table;
    ASSERT_EQ(luaL_dostring(lua.L, chunk.c_str()), LUA_OK) << lua_tostring(lua.L, -1);
    std::string two_walks;
    cmp::Context ctx;
    ctx.buffer = &two_walks;
    ctx.write = &AppendToString;
    lua_getglobal(lua.L, "t");
    ASSERT_EQ(LuaMsgpack::Pack(lua.L, &ctx, 0), kStatusSuccess);
    lua_getglobal(lua.L, "t");
    const uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(LuaMsgpack::PackToBytes(lua.L, data, size), kStatusSuccess);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), two_walks);
    // And the bytes read back into an equal table.
    ASSERT_EQ(LuaMsgpack::UnpackBytes(lua.L, data, size), kStatusSuccess);
    lua_setglobal(lua.L, "back");
    lua_getglobal(lua.L, "back");
    ASSERT_EQ(LuaMsgpack::PackToBytes(lua.L, data, size), kStatusSuccess);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size).size(), two_walks.size());
    EXPECT_EQ(lua_gettop(lua.L), 0);
  }
}

struct UnpackResult {
  NimboStatus status;
  int pushed;
};

UnpackResult UnpackBytes(lua_State* l, const std::string& bytes) {
  lua_settop(l, 0);
  lua_pushlstring(l, bytes.data(), bytes.size());
  const NimboStatus status = LuaMsgpack::UnpackString(l);
  return {status, lua_gettop(l) - 1};
}

TEST(LuaMsgpackUnpack, EdgeTable) {
  struct Case {
    const char* name;
    std::string bytes;
    NimboStatus status;
    const char* check;  // Lua test of the value `v`, when it unpacked
  };
  const std::vector<Case> cases = {
      {"uint64 all ones", Bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       kStatusSuccess, "v == -1"},
      {"bin8", Bytes({0xc4, 0x02, 'h', 'i'}), kStatusSuccess, "v == 'hi'"},
      {"float32", Bytes({0xca, 0x3f, 0xc0, 0x00, 0x00}), kStatusSuccess, "v == 1.5"},
      {"int16", Bytes({0xd1, 0xff, 0x7f}), kStatusSuccess, "v == -129"},
      {"fixext1", Bytes({0xd4, 0x01, 0x02}), kStatusUnexpectedFailure, nullptr},
      {"ext8", Bytes({0xc7, 0x01, 0x05, 0x00}), kStatusUnexpectedFailure, nullptr},
      {"invalid marker", Bytes({0xc1}), kStatusMsgpackStateIsInvalid, nullptr},
      {"truncated map", Bytes({0x82, 0xa1, 'a', 0x01}), kStatusSuccess,
       "v.a == 1 and next(v, 'a') == nil"},
      {"truncated array", Bytes({0x92, 0x01}), kStatusSuccess, "#v == 1 and v[1] == 1"},
      {"map value missing", Bytes({0x81, 0xa1, 'a'}), kStatusUnexpectedFailure, nullptr},
      {"oversize str8", Bytes({0xd9, 0x05, 'a', 'b'}), kStatusTooBig, nullptr},
      {"truncated uint32", Bytes({0xce, 0x00, 0x01}), kStatusMsgpackStateIsInvalid, nullptr},
      {"empty", std::string(), kStatusNotFound, nullptr},
      {"nested 20", std::string(20, '\x91') + "\x07", kStatusSuccess, "type(v) == 'table'"},
      {"nested 21", std::string(21, '\x91') + "\x07", kStatusUnexpectedFailure, nullptr},
      {"huge array count", Bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}), kStatusSuccess, "#v == 1"},
  };
  LuaHolder lua;
  for (const Case& c : cases) {
    const UnpackResult r = UnpackBytes(lua.L, c.bytes);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.check == nullptr) {
      EXPECT_EQ(r.pushed, 0) << c.name;
      continue;
    }
    ASSERT_EQ(r.pushed, 1) << c.name;
    lua_setglobal(lua.L, "v");
    const std::string chunk = std::string("return ") + c.check;
    ASSERT_EQ(luaL_dostring(lua.L, chunk.c_str()), LUA_OK) << c.name;
    EXPECT_TRUE(lua_toboolean(lua.L, -1)) << c.name;
  }
}

TEST(LuaMsgpackUnpack, InvalidMarkerLogsTheCodecError) {
  tktest::LogCapture log(kLogError);
  LuaHolder lua;
  EXPECT_EQ(UnpackBytes(lua.L, Bytes({0xc1})).status, kStatusMsgpackStateIsInvalid);
  EXPECT_EQ(log.Count(kLogError, "read object error [13]::[Invalid type]"), 1u);
}

TEST(LuaMsgpackUnpack, HostileNestingIsRefusedWithoutDeepRecursion) {
  LuaHolder lua;
  // A million nested arrays would need a million native frames unbounded.
  const std::string deep(1000000, '\x91');
  EXPECT_EQ(UnpackBytes(lua.L, deep).status, kStatusUnexpectedFailure);
  EXPECT_EQ(lua_gettop(lua.L), 1);
}

TEST(LuaMsgpackBuffer, GrowsInSteps) {
  LuaMsgpack::WriteBuffer buffer;
  cmp::Context ctx;
  ctx.buffer = &buffer;
  const std::string big(5000, 'x');
  EXPECT_EQ(LuaMsgpack::WriteToBuffer(&ctx, big.data(), big.size()), 5000u);
  EXPECT_EQ(buffer.capacity, 9096u);
  EXPECT_EQ(LuaMsgpack::WriteToBuffer(&ctx, "y", 1), 1u);
  EXPECT_EQ(buffer.used, 5001u);
  buffer.closed = true;
  EXPECT_EQ(LuaMsgpack::WriteToBuffer(&ctx, "y", 1), 0u);
  LuaMsgpack::FreeBuffer(buffer);
}

}  // namespace
