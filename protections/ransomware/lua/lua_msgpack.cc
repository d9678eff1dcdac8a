/*
 * Converts one Lua value to MessagePack bytes and back. `Pack` recurses over the value on top of
 * the stack and `Unpack` over the bytes, each popping or pushing one Lua value per item. Both try
 * a shortcut that touches the memory buffer directly and otherwise go through the `cmp` functions,
 * which reach the buffer through the callbacks of a `Context` and leave a code in `ctx->error`.
 * The two routes have to produce the same bytes and the same objects. Buffers travel as
 * `ctx->buffer`, a void pointer whose real type follows from the callback set beside it.
 */
#include "protections/ransomware/lua/lua_msgpack.h"

#include <cstdlib>
#include <cstring>
#include <lua.hpp>

#include "core/logging/unit_trace.h"

namespace cmp {
namespace {

// Indexed by error code, so the order must follow the `ErrorCode` values: entry 13 is "Invalid
// type" for `kErrorInvalidType`.
constexpr const char* kMessages[] = {
    "",
    "Specified string data length is too long (> 0xFFFFFFFF)",
    "Specified binary data length is too long (> 0xFFFFFFFF)",
    "Specified array length is too long (> 0xFFFFFFFF)",
    "Specified map length is too long (> 0xFFFFFFFF)",
    "Input value is too large",
    "Error writing fixed value",
    "Error reading type marker",
    "Error writing type marker",
    "Error reading packed data",
    "Error writing packed data",
    "Error reading ext type",
    "Error writing ext type",
    "Invalid type",
    "Error reading size",
    "Error writing size",
    "Depth limit exceeded while skipping",
    "Internal error",
    "Floating point operations disabled",
};

// Funnels each codec read through the callback. A missing callback counts as a failed read, and
// the caller chooses the code, so the same failure can be told apart as marker, length, data or
// ext type.
bool Read(Context* ctx, void* data, size_t count, uint8_t code) {
  if (ctx->read == nullptr || !ctx->read(ctx, data, count)) {
    ctx->error = code;
    return false;
  }
  return true;
}

// Shifts in the most significant byte first, so the result doesn't depend on the host's byte
// order: the bytes 01 2c give 0x012c, which is 300. With at most 8 bytes nothing is shifted out.
uint64_t BigEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// `count` must not exceed 8, the size of the local array. `*value` is left untouched when the read
// fails.
bool ReadUnsignedPart(Context* ctx, size_t count, uint64_t* value, uint8_t code) {
  uint8_t bytes[8];
  if (!Read(ctx, bytes, count, code)) return false;
  *value = BigEndian(bytes, count);
  return true;
}

// A short write is a failure too: the callback must report exactly `count` bytes.
bool Write(Context* ctx, const void* data, size_t count, uint8_t code) {
  if (ctx->write == nullptr || ctx->write(ctx, data, count) != count) {
    ctx->error = code;
    return false;
  }
  return true;
}

// Makes two separate writes, so a failure in the second leaves the marker already in the output.
// The first failure reports the marker code, the second `payload_code`. For value 0x1234 and count
// 2 the shifts are 8 and 0, giving 12 34. `count` may be at most 8.
bool WriteWithPayload(Context* ctx, uint8_t marker, uint64_t value, size_t count,
                      uint8_t payload_code) {
  if (!WriteMarker(ctx, marker)) return false;
  uint8_t bytes[8];
  for (size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
  return Write(ctx, bytes, count, payload_code);
}

}  // namespace

// The bound comes from the table itself, so a code past its end yields an empty text instead of an
// outside read.
const char* ErrorMessage(uint8_t code) {
  return code < sizeof(kMessages) / sizeof(kMessages[0]) ? kMessages[code] : "";
}

// Tests the ranges whose marker also holds a value or a length first. What remains is 0xc0 to
// 0xdf, one family per marker, looked up in a table.
bool TypeFromMarker(uint8_t m, Type* type) {
  if (m <= 0x7f) {
    *type = Type::kPositiveFixnum;
  } else if (m <= 0x8f) {
    *type = Type::kFixmap;
  } else if (m <= 0x9f) {
    *type = Type::kFixarray;
  } else if (m <= 0xbf) {
    *type = Type::kFixstr;
  } else if (m >= 0xe0) {
    *type = Type::kNegativeFixnum;
  } else {
    // Entry i stands for marker 0xc0 + i, 32 entries in all. The second entry merely fills the
    // place of 0xc1, which is refused before the lookup; removing it would shift every later
    // family by one.
    static constexpr Type kTable[] = {
        Type::kNil,     Type::kNil,     Type::kBoolean, Type::kBoolean, Type::kBin8,
        Type::kBin16,   Type::kBin32,   Type::kExt8,    Type::kExt16,   Type::kExt32,
        Type::kFloat,   Type::kDouble,  Type::kUint8,   Type::kUint16,  Type::kUint32,
        Type::kUint64,  Type::kSint8,   Type::kSint16,  Type::kSint32,  Type::kSint64,
        Type::kFixext1, Type::kFixext2, Type::kFixext4, Type::kFixext8, Type::kFixext16,
        Type::kStr8,    Type::kStr16,   Type::kStr32,   Type::kArray16, Type::kArray32,
        Type::kMap16,   Type::kMap32};
    if (m == 0xc1) return false;
    *type = kTable[m - 0xc0];
  }
  return true;
}

// Reads the marker, then as many bytes as its family needs. For strings, binaries, containers and
// ext items it stops after the header: the contents are still unread and the caller has to consume
// them.
bool ReadObject(Context* ctx, Object* obj) {
  uint8_t marker = 0;
  if (!Read(ctx, &marker, 1, kErrorTypeMarkerReading)) return false;
  if (!TypeFromMarker(marker, &obj->type)) {
    ctx->error = kErrorInvalidType;
    return false;
  }
  uint64_t v = 0;
  switch (obj->type) {
    case Type::kPositiveFixnum:
      obj->as.u64 = marker;
      return true;
    case Type::kNegativeFixnum:
      // The marker byte is itself the two's complement value: 0xff is -1 and 0xe0 is -32.
      obj->as.s64 = static_cast<int8_t>(marker);
      return true;
    case Type::kFixmap:
      obj->size = marker & 0x0f;
      return true;
    case Type::kFixarray:
      obj->size = marker & 0x0f;
      return true;
    case Type::kFixstr:
      obj->size = marker & 0x1f;
      return true;
    case Type::kNil:
      return true;
    case Type::kBoolean:
      if (marker != 0xc2 && marker != 0xc3) {
        ctx->error = kErrorInternal;
        return false;
      }
      obj->as.boolean = marker == 0xc3;
      return true;
    case Type::kUint8:
    case Type::kUint16:
    case Type::kUint32:
    case Type::kUint64: {
      // The four widths have consecutive markers, so the distance from the first is the exponent:
      // 0xce - 0xcc = 2 gives 1 << 2 = 4 bytes. The signed, str, bin and ext cases use the same
      // scheme with their own first marker.
      const size_t n = size_t{1} << (marker - 0xcc);
      if (!ReadUnsignedPart(ctx, n, &v, kErrorDataReading)) return false;
      obj->as.u64 = v;
      return true;
    }
    case Type::kSint8:
    case Type::kSint16:
    case Type::kSint32:
    case Type::kSint64: {
      const size_t n = size_t{1} << (marker - 0xd0);
      if (!ReadUnsignedPart(ctx, n, &v, kErrorDataReading)) return false;
      // Sign-extend from n bytes.
      const unsigned shift = static_cast<unsigned>(64 - 8 * n);
      // Moves the item's sign bit up to bit 63, and the signed shift back copies it down. For d0
      // fe, n is 1 and shift 56: 0xfe goes to the top byte and comes back as -2.
      obj->as.s64 =
          shift == 0 ? static_cast<int64_t>(v) : static_cast<int64_t>(v << shift) >> shift;
      return true;
    }
    case Type::kFloat: {
      if (!ReadUnsignedPart(ctx, 4, &v, kErrorDataReading)) return false;
      // Narrows to 32 bits before the copy, so that the 4 bytes copied are the float's pattern on
      // a host of either byte order. The copy keeps the bits; a cast to float would convert the
      // number.
      const uint32_t bits = static_cast<uint32_t>(v);
      std::memcpy(&obj->as.flt, &bits, 4);
      return true;
    }
    case Type::kDouble:
      if (!ReadUnsignedPart(ctx, 8, &v, kErrorDataReading)) return false;
      std::memcpy(&obj->as.dbl, &v, 8);
      return true;
    case Type::kStr8:
    case Type::kStr16:
    case Type::kStr32: {
      const size_t n = size_t{1} << (marker - 0xd9);
      if (!ReadUnsignedPart(ctx, n, &v, kErrorDataReading)) return false;
      obj->size = static_cast<uint32_t>(v);
      return true;
    }
    case Type::kBin8:
    case Type::kBin16:
    case Type::kBin32: {
      const size_t n = size_t{1} << (marker - 0xc4);
      if (!ReadUnsignedPart(ctx, n, &v, kErrorLengthReading)) return false;
      obj->size = static_cast<uint32_t>(v);
      return true;
    }
    case Type::kArray16:
    case Type::kArray32:
    case Type::kMap16:
    case Type::kMap32: {
      // Array and map markers alternate between 2 and 4 length bytes (0xdc, 0xdd, 0xde, 0xdf), so
      // the shift used for the other families would not fit here.
      const size_t n = (marker == 0xdc || marker == 0xde) ? 2 : 4;
      if (!ReadUnsignedPart(ctx, n, &v, kErrorDataReading)) return false;
      obj->size = static_cast<uint32_t>(v);
      return true;
    }
    case Type::kExt8:
    case Type::kExt16:
    case Type::kExt32: {
      const size_t n = size_t{1} << (marker - 0xc7);
      if (!ReadUnsignedPart(ctx, n, &v, kErrorLengthReading)) return false;
      obj->size = static_cast<uint32_t>(v);
      // The type byte follows the length in the input, so the two reads can't be swapped.
      uint8_t t = 0;
      if (!Read(ctx, &t, 1, kErrorExtTypeReading)) return false;
      obj->ext_type = static_cast<int8_t>(t);
      return true;
    }
    case Type::kFixext1:
    case Type::kFixext2:
    case Type::kFixext4:
    case Type::kFixext8:
    case Type::kFixext16: {
      // The length is in the marker: 0xd8 - 0xd4 = 4 gives 16 bytes. Only the type byte has to be
      // read.
      obj->size = 1u << (marker - 0xd4);
      uint8_t t = 0;
      if (!Read(ctx, &t, 1, kErrorExtTypeReading)) return false;
      obj->ext_type = static_cast<int8_t>(t);
      return true;
    }
  }
  ctx->error = kErrorInvalidType;
  return false;
}

bool WriteMarker(Context* ctx, uint8_t marker) {
  return Write(ctx, &marker, 1, kErrorTypeMarkerWriting);
}
// Puts out one byte just as `WriteMarker` does, but reports another code. It serves items whose
// single byte holds the whole value or length.
bool WriteFixed(Context* ctx, uint8_t byte) {
  return Write(ctx, &byte, 1, kErrorFixedValueWriting);
}
bool WriteUnsigned8(Context* ctx, uint8_t v) {
  return WriteWithPayload(ctx, 0xcc, v, 1, kErrorDataWriting);
}
bool WriteUnsigned16(Context* ctx, uint16_t v) {
  return WriteWithPayload(ctx, 0xcd, v, 2, kErrorDataWriting);
}
bool WriteUnsigned32(Context* ctx, uint32_t v) {
  return WriteWithPayload(ctx, 0xce, v, 4, kErrorDataWriting);
}
bool WriteUnsigned64(Context* ctx, uint64_t v) {
  return WriteWithPayload(ctx, 0xcf, v, 8, kErrorDataWriting);
}
bool WriteSigned8(Context* ctx, int8_t v) {
  // The cast keeps the two's complement bits: -100 becomes 0x9c and goes out as d0 9c.
  return WriteWithPayload(ctx, 0xd0, static_cast<uint8_t>(v), 1, kErrorDataWriting);
}
bool WriteSigned16(Context* ctx, int16_t v) {
  return WriteWithPayload(ctx, 0xd1, static_cast<uint16_t>(v), 2, kErrorDataWriting);
}
bool WriteSigned32(Context* ctx, int32_t v) {
  return WriteWithPayload(ctx, 0xd2, static_cast<uint32_t>(v), 4, kErrorDataWriting);
}
bool WriteSigned64(Context* ctx, int64_t v) {
  return WriteWithPayload(ctx, 0xd3, static_cast<uint64_t>(v), 8, kErrorDataWriting);
}
// Copies the bits into an integer so that the shared big-endian writer can send them: 1.0 goes out
// as cb 3f f0 and six zero bytes.
bool WriteDouble(Context* ctx, double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, 8);
  return WriteWithPayload(ctx, 0xcb, bits, 8, kErrorDataWriting);
}
// Picks the shortest header: 31 gives the single byte 0xbf, 32 gives d9 20, and 300 gives da 01
// 2c. The limits must agree with `EncodeStrHeader`, since either may write a given string.
bool WriteStrHeader(Context* ctx, uint32_t n) {
  if (n <= 31) return WriteFixed(ctx, static_cast<uint8_t>(0xa0 | n));
  if (n <= 0xff) return WriteWithPayload(ctx, 0xd9, n, 1, kErrorLengthWriting);
  if (n <= 0xffff) return WriteWithPayload(ctx, 0xda, n, 2, kErrorLengthWriting);
  return WriteWithPayload(ctx, 0xdb, n, 4, kErrorLengthWriting);
}
bool WriteArrayHeader(Context* ctx, uint32_t n) {
  if (n <= 15) return WriteFixed(ctx, static_cast<uint8_t>(0x90 | n));
  if (n <= 0xffff) return WriteWithPayload(ctx, 0xdc, n, 2, kErrorLengthWriting);
  return WriteWithPayload(ctx, 0xdd, n, 4, kErrorLengthWriting);
}
bool WriteMapHeader(Context* ctx, uint32_t n) {
  if (n <= 15) return WriteFixed(ctx, static_cast<uint8_t>(0x80 | n));
  if (n <= 0xffff) return WriteWithPayload(ctx, 0xde, n, 2, kErrorLengthWriting);
  return WriteWithPayload(ctx, 0xdf, n, 4, kErrorLengthWriting);
}
bool WriteBytes(Context* ctx, const void* data, size_t count) {
  // An empty write succeeds without reaching the callback, so a null `data` does no harm with a
  // count of 0.
  if (count == 0) return true;
  return Write(ctx, data, count, kErrorDataWriting);
}

}  // namespace cmp

namespace LuaMsgpack {
namespace {

constexpr const char* kUnit = "LuaMsgpack";

// Turns any codec failure into one status; the detailed code remains in `ctx->error`.
NimboStatus CodecFailure() { return TK_UNIT_FAIL(kUnit, kStatusMsgpackStateIsInvalid); }

// Appends straight into the bridge's own buffer when it is the writer and
// has room; false when the codec's writer must be asked (another writer, a
// closed buffer, a buffer to grow), which then also sets its error.
inline bool FastPut(cmp::Context* ctx, const void* data, size_t count) {
  // The callback's identity tells what `ctx->buffer` points to, so this test must come before the
  // cast.
  if (ctx->write != &WriteToBuffer) return false;
  auto* buffer = static_cast<WriteBuffer*>(ctx->buffer);
  // `used` never passes `capacity`, so the subtraction can't wrap. Callers pass at least one byte,
  // so a fresh buffer with null data and no capacity fails here and `WriteToBuffer` makes the
  // first allocation.
  if (buffer == nullptr || buffer->closed || buffer->capacity - buffer->used < count) return false;
  std::memcpy(buffer->data + buffer->used, data, count);
  buffer->used += count;
  return true;
}

// The marker and big-endian payload of one item, written at once.
struct Encoded {
  // One marker and at most 8 payload bytes. Only the first `size` bytes are set.
  uint8_t bytes[9];
  size_t size = 0;
  void Put(uint8_t marker, uint64_t value, size_t count) {
    bytes[0] = marker;
    for (size_t i = 0; i < count; ++i) {
      bytes[1 + i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
    }
    size = 1 + count;
  }
};

// The shortest form of an integer of its sign.
Encoded EncodeInteger(lua_Integer v) {
  Encoded out;
  if (v >= 0) {
    if (v <= 127) {
      out.Put(static_cast<uint8_t>(v), 0, 0);
    } else if (v <= 0xff) {
      out.Put(0xcc, static_cast<uint64_t>(v), 1);
    } else if (v <= 0xffff) {
      out.Put(0xcd, static_cast<uint64_t>(v), 2);
    } else if (v <= 0xffffffffLL) {
      out.Put(0xce, static_cast<uint64_t>(v), 4);
    } else {
      out.Put(0xcf, static_cast<uint64_t>(v), 8);
    }
  } else if (v >= -32) {
    out.Put(static_cast<uint8_t>(static_cast<int8_t>(v)), 0, 0);
  } else if (v >= -128) {
    out.Put(0xd0, static_cast<uint8_t>(static_cast<int8_t>(v)), 1);
  } else if (v >= -32768) {
    out.Put(0xd1, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
  } else if (v >= INT32_MIN) {
    out.Put(0xd2, static_cast<uint32_t>(static_cast<int32_t>(v)), 4);
  } else {
    out.Put(0xd3, static_cast<uint64_t>(v), 8);
  }
  return out;
}

Encoded EncodeStrHeader(size_t n) {
  Encoded out;
  if (n <= 31) {
    out.Put(static_cast<uint8_t>(0xa0 | n), 0, 0);
  } else if (n <= 0xff) {
    out.Put(0xd9, n, 1);
  } else if (n <= 0xffff) {
    out.Put(0xda, n, 2);
  } else {
    out.Put(0xdb, n, 4);
  }
  return out;
}

// Up to 15 entries fit in the low four bits of the marker: an array of 3 is 93, a map of 16 is de
// 00 10. `n` counts pairs for a map. The largest result is 5 bytes, the room `PackTableInOneWalk`
// reserves.
Encoded EncodeContainerHeader(bool array, uint64_t n) {
  Encoded out;
  if (n <= 15) {
    out.Put(static_cast<uint8_t>((array ? 0x90 : 0x80) | n), 0, 0);
  } else if (n <= 0xffff) {
    out.Put(array ? 0xdc : 0xde, n, 2);
  } else {
    out.Put(array ? 0xdd : 0xdf, n, 4);
  }
  return out;
}

// Encodes first and appends in one go where possible. Otherwise the same ladder runs again through
// the codec, which grows the buffer or calls another writer. The limits here and in
// `EncodeInteger` must change together, or the bytes would depend on the room left.
NimboStatus PackInteger(cmp::Context* ctx, lua_Integer v) {
  const Encoded encoded = EncodeInteger(v);
  if (FastPut(ctx, encoded.bytes, encoded.size)) return kStatusSuccess;
  bool ok;
  if (v >= 0) {
    if (v <= 127) {
      ok = cmp::WriteFixed(ctx, static_cast<uint8_t>(v));
    } else if (v <= 0xff) {
      ok = cmp::WriteUnsigned8(ctx, static_cast<uint8_t>(v));
    } else if (v <= 0xffff) {
      ok = cmp::WriteUnsigned16(ctx, static_cast<uint16_t>(v));
    } else if (v <= 0xffffffffLL) {
      ok = cmp::WriteUnsigned32(ctx, static_cast<uint32_t>(v));
    } else {
      ok = cmp::WriteUnsigned64(ctx, static_cast<uint64_t>(v));
    }
  } else if (v >= -32) {
    ok = cmp::WriteFixed(ctx, static_cast<uint8_t>(static_cast<int8_t>(v)));
  } else if (v >= -128) {
    ok = cmp::WriteSigned8(ctx, static_cast<int8_t>(v));
  } else if (v >= -32768) {
    ok = cmp::WriteSigned16(ctx, static_cast<int16_t>(v));
  } else if (v >= INT32_MIN) {
    ok = cmp::WriteSigned32(ctx, static_cast<int32_t>(v));
  } else {
    ok = cmp::WriteSigned64(ctx, static_cast<int64_t>(v));
  }
  return ok ? kStatusSuccess : CodecFailure();
}

// Walks the table at `index` once: its entry count, and whether it is a
// non-empty sequence 1..n in traversal order.
bool ClassifyTable(lua_State* l, int index, uint64_t* count) {
  const int top = lua_gettop(l);
  *count = 0;
  bool sequence = true;
  if (!lua_checkstack(l, 3)) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    sequence = false;
  }
  lua_pushnil(l);
  while (lua_next(l, index) != 0) {
    // Drops the value and keeps the key, which `lua_next` needs on top to find the next entry.
    lua_pop(l, 1);
    ++*count;
    // Keys 1, 2, 3 match the running count. A walk that meets 2 first fails at once, as does a
    // string key. Counting goes on after a mismatch because the map header needs the total.
    if (sequence &&
        (!lua_isinteger(l, -1) || lua_tointeger(l, -1) != static_cast<lua_Integer>(*count))) {
      sequence = false;
    }
  }
  lua_settop(l, top);
  return *count != 0 && sequence;
}

// Expects the table on top and leaves it there; `Pack` pops it. The header with the full count
// goes out before any element, so `count` must come from a finished walk.
NimboStatus PackArray(lua_State* l, cmp::Context* ctx, uint64_t depth, uint64_t count) {
  if (lua_gettop(l) == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  const int top = lua_gettop(l);
  NimboStatus status = kStatusSuccess;
  const Encoded header = EncodeContainerHeader(true, count);
  if (!FastPut(ctx, header.bytes, header.size) &&
      !cmp::WriteArrayHeader(ctx, static_cast<uint32_t>(count))) {
    status = CodecFailure();
  } else {
    for (uint64_t i = 1; i <= count; ++i) {
      // The walk found every index, so no metamethod is asked for one.
      lua_rawgeti(l, top, static_cast<lua_Integer>(i));
      status = Pack(l, ctx, depth + 1);
      if (status != kStatusSuccess) break;
    }
  }
  // `Pack` pops its value even when it fails, so the height must match on every way out of the
  // loop, and a mismatch replaces the earlier status.
  if (lua_gettop(l) != top) status = TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  lua_settop(l, top);
  return status;
}

NimboStatus PackMap(lua_State* l, cmp::Context* ctx, uint64_t depth, uint64_t count) {
  if (lua_gettop(l) == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  const int top = lua_gettop(l);
  NimboStatus status = kStatusSuccess;
  const Encoded header = EncodeContainerHeader(false, count);
  if (!FastPut(ctx, header.bytes, header.size) &&
      !cmp::WriteMapHeader(ctx, static_cast<uint32_t>(count))) {
    status = CodecFailure();
  } else {
    lua_pushnil(l);
    while (lua_next(l, top) != 0) {
      // key at -2, value at -1: pack a copy of the key, then the value.
      lua_pushvalue(l, -2);
      // The first call packs and pops the key's copy, which uncovers the value for the second.
      // That leaves the original key on top for `lua_next`.
      status = Pack(l, ctx, depth + 1);
      if (status == kStatusSuccess) status = Pack(l, ctx, depth + 1);
      if (status != kStatusSuccess) break;
    }
  }
  // Checked only on success: a failed pack breaks out with the key, and perhaps the value, still
  // on the stack. `lua_settop` clears them in either case.
  if (status == kStatusSuccess && lua_gettop(l) != top) {
    status = TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  lua_settop(l, top);
  return status;
}

// Decodes the marker and fixed part of the common items (small integers,
// short strings, small tables, nil, booleans, doubles) straight from the
// bytes when all of them are there; false leaves the position alone for the
// codec's reader, which decodes the rest and reports every error.
inline bool FastReadObject(Msgpack::ReadBuffer* in, cmp::Object* obj) {
  const size_t left = in->size - in->position;
  const uint8_t* p = in->data + in->position;
  const uint8_t m = p[0];
  size_t used = 1;
  if (m <= 0x7f) {
    obj->type = cmp::Type::kPositiveFixnum;
    obj->as.u64 = m;
  } else if (m <= 0x8f) {
    obj->type = cmp::Type::kFixmap;
    obj->size = m & 0x0f;
  } else if (m <= 0x9f) {
    obj->type = cmp::Type::kFixarray;
    obj->size = m & 0x0f;
  } else if (m <= 0xbf) {
    obj->type = cmp::Type::kFixstr;
    obj->size = m & 0x1f;
  } else if (m >= 0xe0) {
    obj->type = cmp::Type::kNegativeFixnum;
    obj->as.s64 = static_cast<int8_t>(m);
  } else if (m == 0xc0) {
    obj->type = cmp::Type::kNil;
  } else if (m == 0xc2 || m == 0xc3) {
    obj->type = cmp::Type::kBoolean;
    obj->as.boolean = m == 0xc3;
  } else if (m == 0xd9 && left >= 2) {
    obj->type = cmp::Type::kStr8;
    obj->size = p[1];
    used = 2;
  } else if (m == 0xcb && left >= 9) {
    uint64_t bits = 0;
    for (size_t i = 1; i <= 8; ++i) bits = (bits << 8) | p[i];
    obj->type = cmp::Type::kDouble;
    std::memcpy(&obj->as.dbl, &bits, 8);
    used = 9;
  } else {
    return false;
  }
  in->position += used;
  return true;
}

// Packs the table on top of the stack in one walk when the bridge's own
// buffer is the writer: the values go out as an array while the keys run
// 1, 2, 3 ... in traversal order, and the first other key rewinds to the
// table's start and writes it again as a map. The header takes 5 reserved
// bytes and is moved down to its shortest form at the end. False when this
// writer cannot be rewound (the two-walk pack is used).
bool CanPackInOneWalk(lua_State* l, cmp::Context* ctx) {
  // Rewinding means setting `used` back, which works only on a `WriteBuffer`. The three stack
  // slots are for a key, its value and the copy of the key.
  if (ctx->write != &WriteToBuffer) return false;
  const auto* buffer = static_cast<const WriteBuffer*>(ctx->buffer);
  return buffer != nullptr && !buffer->closed && lua_checkstack(l, 3);
}

NimboStatus PackTableInOneWalk(lua_State* l, cmp::Context* ctx, uint64_t depth) {
  // Five bytes are the longest container header, a marker and a 4-byte count. The count is unknown
  // until the walk ends.
  static constexpr uint8_t kReserved[5] = {};
  auto* buffer = static_cast<WriteBuffer*>(ctx->buffer);
  const int top = lua_gettop(l);
  // Kept as an offset: packing the values can move the buffer, and a pointer taken here would then
  // dangle.
  const uint64_t start = buffer->used;
  bool array = true;
  // Runs at most twice. A rewind clears `array`, and nothing sets it again, so the second pass
  // can't ask for another.
  for (;;) {
    // Drops whatever an abandoned array pass had written, nested tables included.
    buffer->used = start;
    if (!FastPut(ctx, kReserved, sizeof kReserved) &&
        !cmp::WriteBytes(ctx, kReserved, sizeof kReserved)) {
      return CodecFailure();
    }
    uint64_t count = 0;
    bool rewind = false;
    NimboStatus status = kStatusSuccess;
    lua_pushnil(l);
    while (lua_next(l, top) != 0) {
      ++count;
      // With keys 1, 2, "x" the third key arrives at count 3 and isn't an integer. The two values
      // already written lack their keys, so the output can't be patched into a map and the walk
      // starts over.
      if (array &&
          (!lua_isinteger(l, -2) || lua_tointeger(l, -2) != static_cast<lua_Integer>(count))) {
        array = false;
        rewind = true;
        break;
      }
      // A map entry needs its key first. The copy is popped by `Pack`, leaving the value on top
      // for the call below and the original key for `lua_next`.
      if (!array) {
        lua_pushvalue(l, -2);
        status = Pack(l, ctx, depth + 1);
      }
      if (status == kStatusSuccess) status = Pack(l, ctx, depth + 1);
      if (status != kStatusSuccess) break;
    }
    if (rewind) {
      // Removes the key and value still pending from the broken-off walk, so the next one starts
      // with the table on top.
      lua_settop(l, top);
      continue;
    }
    if (status == kStatusSuccess && lua_gettop(l) != top) {
      status = TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    }
    lua_settop(l, top);
    if (status != kStatusSuccess) return status;
    // The empty table is a map.
    const Encoded header = EncodeContainerHeader(array && count != 0, count);
    // The buffer may have moved while the values were written.
    uint8_t* at = buffer->data + start;
    // Nested tables have already closed their own gaps, so this is the final size of the contents.
    // With start 10 and three one-byte values, `used` is 18 and body 3; the 1-byte header moves
    // them from 15 to 11 and `used` ends at 14.
    const uint64_t body = buffer->used - start - sizeof kReserved;
    if (header.size != sizeof kReserved) {
      // Source and destination can overlap, which `memcpy` doesn't allow. With more than 65535
      // entries the header fills all five bytes and nothing moves.
      std::memmove(at + header.size, at + sizeof kReserved, body);
    }
    std::memcpy(at, header.bytes, header.size);
    buffer->used = start + header.size + body;
    return kStatusSuccess;
  }
}

// Ties the memory to an object's lifetime, as `WriteBuffer` has no destructor of its own. Used as
// a `thread_local`, it frees the buffer when the thread ends.
struct ScratchBuffer {
  ~ScratchBuffer() { FreeBuffer(buffer); }
  WriteBuffer buffer;
};

}  // namespace

// Returns `count` or 0, never a partial amount. A failed call leaves the earlier content intact.
size_t WriteToBuffer(cmp::Context* ctx, const void* data, size_t count) {
  if (ctx == nullptr || ctx->buffer == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return 0;
  }
  auto* buffer = static_cast<WriteBuffer*>(ctx->buffer);
  if (buffer->closed) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
    return 0;
  }
  if (buffer->capacity - buffer->used < count) {
    // Either amount covers `count`, so one growth is enough. With 4000 of 4096 bytes used, a write
    // of 200 raises the capacity to 8192; a write of 10000 adds 14096.
    const uint64_t grow = count <= 4096 ? 4096 : count + 4096;
    const uint64_t capacity = buffer->capacity + grow;
    // An unsigned sum smaller than its operand has wrapped.
    if (capacity < buffer->capacity) {
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
      return 0;
    }
    auto* grown = static_cast<uint8_t*>(std::malloc(capacity));
    if (grown == nullptr) return 0;
    if (buffer->used != 0) std::memcpy(grown, buffer->data, buffer->used);
    // The old block is released only after the new one exists and holds the content. Any pointer
    // into the old block is invalid from here on.
    std::free(buffer->data);
    buffer->data = grown;
    buffer->capacity = capacity;
  }
  std::memcpy(buffer->data + buffer->used, data, count);
  buffer->used += count;
  return count;
}

void FreeBuffer(WriteBuffer& buffer) {
  std::free(buffer.data);
  // Back to the default state, so the buffer can be freed again or written to again.
  buffer = WriteBuffer{};
}

// Consumes exactly one stack value on success and on failure, which the table functions rely on
// for their stack heights. Bytes written before a failure stay in the buffer.
NimboStatus Pack(lua_State* l, cmp::Context* ctx, uint64_t depth) {
  if (l == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (ctx == nullptr) {
    lua_pop(l, 1);
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  NimboStatus status = kStatusSuccess;
  switch (lua_type(l, -1)) {
    case LUA_TBOOLEAN: {
      const uint8_t marker = lua_toboolean(l, -1) ? 0xc3 : 0xc2;
      if (!FastPut(ctx, &marker, 1) && !cmp::WriteMarker(ctx, marker)) status = CodecFailure();
      break;
    }
    case LUA_TNUMBER:
      // Tests the number's subtype, not whether it is whole: 1 becomes the byte 01, while 1.0
      // becomes nine bytes starting with cb. The reader thus restores the same subtype.
      if (lua_isinteger(l, -1)) {
        status = PackInteger(ctx, lua_tointeger(l, -1));
      } else {
        const double value = lua_tonumber(l, -1);
        uint64_t bits = 0;
        std::memcpy(&bits, &value, 8);
        Encoded encoded;
        encoded.Put(0xcb, bits, 8);
        if (!FastPut(ctx, encoded.bytes, encoded.size) && !cmp::WriteDouble(ctx, value)) {
          status = CodecFailure();
        }
      }
      break;
    case LUA_TSTRING: {
      size_t length = 0;
      // Asks for the length, so strings with embedded zero bytes go out whole. The type is already
      // known to be a string, so no number gets converted in place.
      const char* text = lua_tolstring(l, -1, &length);
      const Encoded header = EncodeStrHeader(length);
      const bool header_written = FastPut(ctx, header.bytes, header.size) ||
                                  cmp::WriteStrHeader(ctx, static_cast<uint32_t>(length));
      if (!header_written ||
          (length != 0 && !FastPut(ctx, text, length) && !cmp::WriteBytes(ctx, text, length))) {
        status = CodecFailure();
      }
      break;
    }
    case LUA_TTABLE:
      // The outermost table has depth 0, so tables at depths 0 to 19 are written and one at depth
      // 20 falls through to nil. That matches what `Unpack` accepts.
      if (depth < kMaxDepth && CanPackInOneWalk(l, ctx)) {
        status = PackTableInOneWalk(l, ctx, depth);
        break;
      }
      if (depth < kMaxDepth) {
        uint64_t count = 0;
        status = ClassifyTable(l, lua_gettop(l), &count) ? PackArray(l, ctx, depth, count)
                                                         : PackMap(l, ctx, depth, count);
        break;
      }
      [[fallthrough]];
    default: {
      const uint8_t nil = 0xc0;
      if (!FastPut(ctx, &nil, 1) && !cmp::WriteMarker(ctx, nil)) status = CodecFailure();
      break;
    }
  }
  // The table functions leave the table where it was, so this one pop serves every type.
  if (lua_gettop(l) > 0) lua_pop(l, 1);
  return status;
}

NimboStatus PackToBytes(lua_State* l, const uint8_t*& data, size_t& size) {
  data = nullptr;
  size = 0;
  if (l == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  // Each thread keeps its buffer between packs, so a pack costs no
  // allocation of its own once the buffer has grown to the documents' size;
  // one grown past 1 MiB by a large document is not kept for the next.
  thread_local ScratchBuffer scratch;
  WriteBuffer& buffer = scratch.buffer;
  // Done at the start of the next pack and not at the end of the large one, whose bytes the caller
  // may still be reading.
  if (buffer.capacity > (1u << 20)) FreeBuffer(buffer);
  // Resets the length but keeps the memory for reuse.
  buffer.used = 0;
  buffer.closed = false;
  cmp::Context ctx;
  ctx.buffer = &buffer;
  ctx.write = &WriteToBuffer;
  const NimboStatus status = Pack(l, &ctx, 0);
  if (status != kStatusSuccess) return status;
  data = buffer.data;
  size = buffer.used;
  return kStatusSuccess;
}

NimboStatus PackToString(lua_State* l) {
  if (l == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  const uint8_t* data = nullptr;
  size_t size = 0;
  NimboStatus status = PackToBytes(l, data, size);
  if (status == kStatusSuccess) {
    if (!lua_checkstack(l, 1)) {
      status = TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
    } else {
      // Lua makes its own copy of the bytes, so the thread's buffer can be reused by the next
      // pack.
      lua_pushlstring(l, reinterpret_cast<const char*>(data), size);
    }
  }
  return status;
}

// Pushes exactly one value on success and none on failure; the pops in the error branches below
// count on it. `ctx->buffer` must be a `ReadBuffer` whichever read callback is set, because string
// contents are taken straight from it.
NimboStatus Unpack(lua_State* l, cmp::Context* ctx, uint64_t depth) {
  if (l == nullptr || ctx == nullptr || ctx->buffer == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  auto* in = static_cast<Msgpack::ReadBuffer*>(ctx->buffer);
  // The end of the data has its own status, which lets a container tell "no more items" from a
  // broken item.
  if (in->position >= in->size) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  cmp::Object obj;
  const bool fast = ctx->read == &Msgpack::ReadFromBuffer && FastReadObject(in, &obj);
  if (!fast && !cmp::ReadObject(ctx, &obj)) {
    TK_UNIT_LOG(kUnit, kLogError, "Lua/Msgpack (cmp) read object error [%d]::[%s]", ctx->error,
                cmp::ErrorMessage(ctx->error));
    return TK_UNIT_FAIL(kUnit, kStatusMsgpackStateIsInvalid);
  }
  // A container makes room for itself, a key and a value, so the items in
  // it need not ask again.
  if (depth == 0 && !lua_checkstack(l, 1)) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
  using cmp::Type;
  switch (obj.type) {
    case Type::kPositiveFixnum:
    case Type::kUint8:
    case Type::kUint16:
    case Type::kUint32:
    case Type::kUint64:
      lua_pushinteger(l, static_cast<lua_Integer>(obj.as.u64));
      return kStatusSuccess;
    case Type::kNegativeFixnum:
    case Type::kSint8:
    case Type::kSint16:
    case Type::kSint32:
    case Type::kSint64:
      lua_pushinteger(l, static_cast<lua_Integer>(obj.as.s64));
      return kStatusSuccess;
    case Type::kFloat:
      lua_pushnumber(l, static_cast<lua_Number>(obj.as.flt));
      return kStatusSuccess;
    case Type::kDouble:
      lua_pushnumber(l, obj.as.dbl);
      return kStatusSuccess;
    case Type::kNil:
      lua_pushnil(l);
      return kStatusSuccess;
    case Type::kBoolean:
      lua_pushboolean(l, obj.as.boolean ? 1 : 0);
      return kStatusSuccess;
    case Type::kFixstr:
    case Type::kStr8:
    case Type::kStr16:
    case Type::kStr32:
    case Type::kBin8:
    case Type::kBin16:
    case Type::kBin32:
      // Compares with what is left instead of adding the length to the position. Str and bin items
      // both become Lua strings, so the difference between them is lost.
      if (in->size - in->position < obj.size) return TK_UNIT_FAIL(kUnit, kStatusTooBig);
      lua_pushlstring(l, reinterpret_cast<const char*>(in->data + in->position), obj.size);
      in->position += obj.size;
      return kStatusSuccess;
    case Type::kFixarray:
    case Type::kArray16:
    case Type::kArray32: {
      if (depth >= kMaxDepth) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
      if (!lua_checkstack(l, 3)) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
      // A count the remaining bytes cannot hold is not trusted for sizing.
      const uint64_t room = in->size - in->position;
      // Every element takes at least one byte, so the remaining bytes bound the element count. A
      // header dd ff ff ff ff with 2 bytes behind it gets room for 2 entries, not four billion.
      lua_createtable(l, static_cast<int>(obj.size <= room ? obj.size : room), 0);
      for (uint32_t i = 1; i <= obj.size; ++i) {
        const NimboStatus status = Unpack(l, ctx, depth + 1);
        if (status != kStatusSuccess) {
          TK_UNIT_LOG(kUnit, kLogError, "Failed to unpack array element correctly");
          // Data that ends between elements yields the elements read so far as a success: 93 01 02
          // gives {1, 2}. An element cut off in its middle is a failure.
          if (status == kStatusNotFound) return kStatusSuccess;
          lua_pop(l, 1);
          return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
        }
        // Pops the value. A nil element stores nothing but still uses up its index: 93 01 c0 03
        // sets [1] and [3].
        lua_rawseti(l, -2, static_cast<lua_Integer>(i));
      }
      return kStatusSuccess;
    }
    case Type::kFixmap:
    case Type::kMap16:
    case Type::kMap32: {
      if (depth >= kMaxDepth) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
      if (!lua_checkstack(l, 3)) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
      const uint64_t room = in->size - in->position;
      lua_createtable(l, 0, static_cast<int>(obj.size <= room ? obj.size : room));
      for (uint32_t i = 0; i < obj.size; ++i) {
        NimboStatus status = Unpack(l, ctx, depth + 1);
        if (status != kStatusSuccess) {
          TK_UNIT_LOG(kUnit, kLogError, "Failed to unpack key correctly");
          // As with arrays, data that ends before a key keeps the pairs already stored.
          if (status == kStatusNotFound) return kStatusSuccess;
          lua_pop(l, 1);
          return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
        }
        status = Unpack(l, ctx, depth + 1);
        if (status != kStatusSuccess) {
          TK_UNIT_LOG(kUnit, kLogError, "Failed to unpack value correctly");
          // Removes the table and the key already read. A missing value fails the map even at the
          // end of the data, unlike a missing key.
          lua_pop(l, 2);
          return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
        }
        // Pops key and value and stores without metamethods. When a key repeats, the later pair
        // replaces the earlier one.
        lua_rawset(l, -3);
      }
      return kStatusSuccess;
    }
    default:
      // Extension items carry nothing a script can use.
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
}

// Null data is accepted with size 0 and then ends as `kStatusNotFound`. One object is read; bytes
// behind it are not looked at.
NimboStatus UnpackBytes(lua_State* l, const uint8_t* data, size_t size) {
  if (l == nullptr || (data == nullptr && size != 0)) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  Msgpack::ReadBuffer in{data, 0, size};
  cmp::Context ctx;
  ctx.buffer = &in;
  // Setting this very callback is also what lets `Unpack` use `FastReadObject`.
  ctx.read = &Msgpack::ReadFromBuffer;
  const NimboStatus status = Unpack(l, &ctx, 0);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

NimboStatus UnpackString(lua_State* l) {
  if (l == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (lua_type(l, -1) != LUA_TSTRING) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  size_t length = 0;
  const char* text = lua_tolstring(l, 1, &length);
  // The bytes are read from the Lua string itself: it stays on the stack
  // below the value for the whole unpack.
  Msgpack::ReadBuffer in{reinterpret_cast<const uint8_t*>(text), 0, length};
  cmp::Context ctx;
  ctx.buffer = &in;
  ctx.read = &Msgpack::ReadFromBuffer;
  // Starts at depth 0, where `Unpack` asks for the stack slot of its result itself.
  const NimboStatus status = Unpack(l, &ctx, 0);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

}  // namespace LuaMsgpack

namespace Msgpack {

bool ReadFromBuffer(cmp::Context* ctx, void* data, size_t count) {
  if (ctx == nullptr || data == nullptr || ctx->buffer == nullptr) {
    TK_UNIT_TRACE_CLEANUP("Msgpack", kStatusUnexpectedFailure);
    return false;
  }
  auto* in = static_cast<ReadBuffer*>(ctx->buffer);
  // Besides catching the end of the data, this keeps the subtraction below from wrapping.
  if (in->position >= in->size) {
    TK_UNIT_TRACE_CLEANUP("Msgpack", kStatusUnexpectedFailure);
    return false;
  }
  // All or nothing: a request for 8 bytes with 5 left copies none and leaves the position where it
  // was.
  if (in->size - in->position < count) return false;
  // Markers and other one-byte reads take a plain assignment; longer ones are copied as a block.
  if (count == 1) {
    *static_cast<uint8_t*>(data) = in->data[in->position];
  } else {
    std::memcpy(data, in->data + in->position, count);
  }
  in->position += count;
  return true;
}

}  // namespace Msgpack
