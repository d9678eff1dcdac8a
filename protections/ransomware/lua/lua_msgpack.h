// LuaMsgpack: one Lua value to one MessagePack object and back. A behaviour
// script's `lemit` packs the value it emits with PackToString; loading a
// script with a saved state unpacks it with UnpackString. Underneath sits
// `cmp`, a small codec of ours that reads and writes one item at a time
// through the callbacks of a Context: the bridge gives it a growable memory
// buffer (WriteBuffer) to write into and a span of bytes (Msgpack::ReadBuffer)
// to read from.
// Encoding choices: integers in the shortest form of their sign, floats
// always as 8-byte doubles, strings always in the str family, a table that
// is a sequence 1..n (in traversal order) as an array and every other table
// (the empty one too) as a map; tables nested 20 deep and deeper, functions,
// userdata and threads become nil. The reader takes nesting up to the same
// 20 levels and refuses deeper input, so hostile input cannot exhaust the
// native stack; it refuses extension items and the marker 0xc1.
// Thread-safety: the functions keep no state of their own; a Lua state and
// a Context are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

struct lua_State;

namespace cmp {

enum ErrorCode : uint8_t {
  kErrorNone = 0,
  kErrorStrDataLengthTooLong = 1,
  kErrorBinDataLengthTooLong = 2,
  kErrorArrayLengthTooLong = 3,
  kErrorMapLengthTooLong = 4,
  kErrorInputValueTooLarge = 5,
  kErrorFixedValueWriting = 6,
  kErrorTypeMarkerReading = 7,
  kErrorTypeMarkerWriting = 8,
  kErrorDataReading = 9,
  kErrorDataWriting = 10,
  kErrorExtTypeReading = 11,
  kErrorExtTypeWriting = 12,
  kErrorInvalidType = 13,
  kErrorLengthReading = 14,
  kErrorLengthWriting = 15,
  kErrorSkipDepthLimitExceeded = 16,
  kErrorInternal = 17,
  kErrorDisabledFloatingPoint = 18,
};

// The codec's text of an error code; "" for 0 and codes above 18.
const char* ErrorMessage(uint8_t code);

struct Context;
using ReadFn = bool (*)(Context* ctx, void* data, size_t count);
using SkipFn = bool (*)(Context* ctx, size_t count);
using WriteFn = size_t (*)(Context* ctx, const void* data, size_t count);

struct Context {
  uint8_t error = kErrorNone;
  void* buffer = nullptr;
  ReadFn read = nullptr;
  SkipFn skip = nullptr;
  WriteFn write = nullptr;
};

// The families an item's marker byte belongs to.
enum class Type : uint8_t {
  kPositiveFixnum,
  kFixmap,
  kFixarray,
  kFixstr,
  kNil,
  kBoolean,
  kBin8,
  kBin16,
  kBin32,
  kExt8,
  kExt16,
  kExt32,
  kFloat,
  kDouble,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kSint8,
  kSint16,
  kSint32,
  kSint64,
  kFixext1,
  kFixext2,
  kFixext4,
  kFixext8,
  kFixext16,
  kStr8,
  kStr16,
  kStr32,
  kArray16,
  kArray32,
  kMap16,
  kMap32,
  kNegativeFixnum,
};

// One item as read: its family and its fixed part (the value of a number,
// the length of a str, bin, ext, array or map, the type byte of an ext).
struct Object {
  Type type = Type::kNil;
  union {
    bool boolean;
    uint64_t u64;
    int64_t s64;
    float flt;
    double dbl;
  } as{};
  uint32_t size = 0;  // str, bin, ext: bytes; array: elements; map: pairs
  int8_t ext_type = 0;
};

// The family of a marker byte; false for 0xc1 (code 13).
bool TypeFromMarker(uint8_t marker, Type* type);
// Reads the marker and the fixed part of the next item. False with the
// codec error set (7 marker, 13 invalid type, 9 payload, 14 size, 11 ext
// type, 17 a boolean marker out of place).
bool ReadObject(Context* ctx, Object* obj);

// Writers of the multi-byte forms; each writes the marker then the payload
// big-endian. False with the codec error set (8 marker, 15 length, 10 data).
bool WriteMarker(Context* ctx, uint8_t marker);
bool WriteFixed(Context* ctx, uint8_t byte);
bool WriteUnsigned8(Context* ctx, uint8_t value);
bool WriteUnsigned16(Context* ctx, uint16_t value);
bool WriteUnsigned32(Context* ctx, uint32_t value);
bool WriteUnsigned64(Context* ctx, uint64_t value);
bool WriteSigned8(Context* ctx, int8_t value);
bool WriteSigned16(Context* ctx, int16_t value);
bool WriteSigned32(Context* ctx, int32_t value);
bool WriteSigned64(Context* ctx, int64_t value);
bool WriteDouble(Context* ctx, double value);
bool WriteStrHeader(Context* ctx, uint32_t length);
bool WriteArrayHeader(Context* ctx, uint32_t count);
bool WriteMapHeader(Context* ctx, uint32_t count);
bool WriteBytes(Context* ctx, const void* data, size_t count);

}  // namespace cmp

namespace LuaMsgpack {

// Tables at this depth and deeper are written as nil; the reader refuses
// containers nested deeper than this.
inline constexpr uint64_t kMaxDepth = 20;

// Growable output of a pack; a closed buffer takes no more bytes.
struct WriteBuffer {
  uint8_t* data = nullptr;
  uint64_t used = 0;
  uint64_t capacity = 0;
  bool closed = false;
};

// The write callback over a WriteBuffer (ctx->buffer): grows by 4096 bytes
// (or by count + 4096 for a larger write). 0 on failure.
size_t WriteToBuffer(cmp::Context* ctx, const void* data, size_t count);
void FreeBuffer(WriteBuffer& buffer);

// Writes the value on top of the stack and pops it (also on failure).
// 0; kStatusUnexpectedFailure without a context or when a table's traversal
// leaves the stack at another height (nothing is popped without a Lua
// state); kStatusMsgpackStateIsInvalid when the codec fails (its code stays in ctx->error).
[[nodiscard]] NimboStatus Pack(lua_State* l, cmp::Context* ctx, uint64_t depth);
// Packs the top value into this thread's buffer and hands out its bytes,
// which stay valid until the thread's next pack (empty on failure). The
// value is popped in both cases.
[[nodiscard]] NimboStatus PackToBytes(lua_State* l, const uint8_t*& data, size_t& size);
// PackToBytes, then pushes the bytes as one Lua string; on failure pushes
// nothing.
[[nodiscard]] NimboStatus PackToString(lua_State* l);

// Reads one object at the read position of ctx's Msgpack::ReadBuffer and
// pushes its Lua value. 0; kStatusInvalidParameter without state or context; kStatusNotFound at the
// end of the data; kStatusOutOfMemory when the stack cannot grow; kStatusTooBig for a str or bin
// longer than the rest; kStatusUnexpectedFailure for an ext item, a failed element, key or value,
// and for nesting deeper than kMaxDepth; kStatusMsgpackStateIsInvalid when the codec fails. May
// raise a Lua error (a nil or NaN key, memory refused): call it where errors are caught.
[[nodiscard]] NimboStatus Unpack(lua_State* l, cmp::Context* ctx, uint64_t depth = 0);
// Unpacks the bytes (not kept) and pushes the value; as Unpack.
[[nodiscard]] NimboStatus UnpackBytes(lua_State* l, const uint8_t* data, size_t size);
// Unpacks the string at stack index 1 and pushes the value above it.
// kStatusUnexpectedFailure when the top is not a string; else as Unpack.
[[nodiscard]] NimboStatus UnpackString(lua_State* l);

}  // namespace LuaMsgpack

namespace Msgpack {

// A span of bytes being read; the data is not owned.
struct ReadBuffer {
  const uint8_t* data = nullptr;
  uint64_t position = 0;
  uint64_t size = 0;
};

// The read callback over a ReadBuffer: true only when exactly count bytes
// were copied and the position advanced.
bool ReadFromBuffer(cmp::Context* ctx, void* data, size_t count);

}  // namespace Msgpack
