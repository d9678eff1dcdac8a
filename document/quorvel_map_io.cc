// The document map's input and output entry points: JSON text from strings
// and buffers into a map (always through the JSON reader, its text values
// slices of the reader's value arena when sharing is asked), MessagePack bytes into a map (one
// map object unpacked by msgpack-c covering the whole input, converted by
// Deserializer::FromMsgpackObject), and a map out as JSON text into strings
// and buffers or as MessagePack bytes into a string.
//
// Buffers marked wipeOnFree hold secrets: their mark survives the output
// entry points, and the temporary text made on the way (the JSON string,
// every block it outgrows) is zeroed before it is freed.

// ---------------------------------------------------------------------------
// REQUEST (build): this file calls msgpack-c (libmsgpackc, Debian
// libmsgpack-dev), so the document library must link it:
//   document/CMakeLists.txt:  tk_module(document DEPS core winemu msgpackc)
// Until then, builds link only with -DCMAKE_CXX_STANDARD_LIBRARIES=-lmsgpackc.
// ---------------------------------------------------------------------------
#include <msgpack.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "document/internal/json_document_writer.h"
#include "document/internal/json_output.h"
#include "core/unit_trace.h"
#include "document/json_deserializer.h"
#include "document/msgpack_deserializer.h"
#include "document/quorvel_map.h"
#include "document/write_data_callback.h"

namespace Quorvel {
namespace {

constexpr char kUnit[] = "Map";
constexpr char kReaderUnit[] = "Deserializer";

// A framing failure of MessagePack input, traced by both units.
NimboStatus FailFraming(NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kReaderUnit, status);
  return TK_UNIT_FAIL(kUnit, status);
}

// Walks the MessagePack framing of data without building anything: true
// when it is exactly one object whose every declared length and element
// count is backed by bytes of the input and whose containers nest no deeper
// than kMaxFramingDepth. msgpack-c sizes its object tree from the declared
// counts before it reads the elements, so a few bytes declaring four
// billion entries would otherwise make it ask for gigabytes; after this
// walk, what it allocates is bounded by a small multiple of the input.
constexpr size_t kMaxFramingDepth = 64;  // beyond msgpack-c's own 32 levels

bool FramingIsSound(const uint8_t* data, size_t size) {
  uint64_t pending[kMaxFramingDepth + 1];
  size_t depth = 0;
  pending[0] = 1;  // the one top-level object
  size_t pos = 0;
  const auto big_endian = [&](size_t bytes, uint64_t& value) {
    if (size - pos < bytes) return false;
    value = 0;
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | data[pos + i];
    pos += bytes;
    return true;
  };
  for (;;) {
    while (pending[depth] == 0) {
      if (depth == 0) return pos == size;
      --depth;
    }
    --pending[depth];
    if (pos >= size) return false;
    const uint8_t code = data[pos++];
    uint64_t skip = 0;   // payload bytes after the header
    uint64_t items = 0;  // elements of a container (maps: keys and values)
    bool container = false;
    if (code <= 0x7f || code >= 0xe0 || code == 0xc0 || code == 0xc2 || code == 0xc3) {
      // fixints, nil, booleans
    } else if (code <= 0x8f) {
      container = true;
      items = 2ull * (code & 0x0f);
    } else if (code <= 0x9f) {
      container = true;
      items = code & 0x0f;
    } else if (code <= 0xbf) {
      skip = code & 0x1f;
    } else {
      uint64_t value = 0;
      switch (code) {
        case 0xc4: case 0xd9: if (!big_endian(1, skip)) return false; break;
        case 0xc5: case 0xda: if (!big_endian(2, skip)) return false; break;
        case 0xc6: case 0xdb: if (!big_endian(4, skip)) return false; break;
        case 0xc7: if (!big_endian(1, value)) return false; skip = value + 1; break;
        case 0xc8: if (!big_endian(2, value)) return false; skip = value + 1; break;
        case 0xc9: if (!big_endian(4, value)) return false; skip = value + 1; break;
        case 0xca: case 0xce: case 0xd2: skip = 4; break;
        case 0xcb: case 0xcf: case 0xd3: skip = 8; break;
        case 0xcc: case 0xd0: skip = 1; break;
        case 0xcd: case 0xd1: skip = 2; break;
        case 0xd4: skip = 2; break;
        case 0xd5: skip = 3; break;
        case 0xd6: skip = 5; break;
        case 0xd7: skip = 9; break;
        case 0xd8: skip = 17; break;
        case 0xdc: if (!big_endian(2, items)) return false; container = true; break;
        case 0xdd: if (!big_endian(4, items)) return false; container = true; break;
        case 0xde: if (!big_endian(2, items)) return false; items *= 2; container = true; break;
        case 0xdf: if (!big_endian(4, items)) return false; items *= 2; container = true; break;
        default: return false;  // 0xc1, never used
      }
    }
    if (skip > size - pos) return false;
    pos += skip;
    if (container && items != 0) {
      // Every element takes at least one byte.
      if (items > size - pos) return false;
      if (depth == kMaxFramingDepth) return false;
      pending[++depth] = items;
    }
  }
}

}  // namespace

// ---- JSON in ------------------------------------------------------------

NimboStatus QuorvelMap::FromJson(std::string_view text, int share) {
  const NimboStatus status = JsonDeserializer::Deserialize(text, *this, share);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

NimboStatus QuorvelMap::FromJsonBuffer(const Buffer& text, int share) {
  // The reader reads the payload in place and copies what it keeps, so the
  // buffer is not copied into a string first.
  const NimboStatus status = FromJson(text.View(), share);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

NimboStatus QuorvelMap::FromJsonBufferShared(const Buffer& text) {
  const NimboStatus status = FromJsonBuffer(text, 1);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

// ---- MessagePack in -----------------------------------------------------

NimboStatus QuorvelMap::FromMsgpack(const std::string& data) {
  if (!FramingIsSound(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {
    return FailFraming(kStatusInvalidInput);
  }
  msgpack_unpacked holder;
  msgpack_unpacked_init(&holder);
  size_t offset = 0;
  NimboStatus status = kStatusSuccess;
  const msgpack_unpack_return result =
      msgpack_unpack_next(&holder, data.data(), data.size(), &offset);
  if (result != MSGPACK_UNPACK_SUCCESS) {
    status = FailFraming(kStatusInvalidInput);
  } else if (offset != data.size()) {
    status = FailFraming(kStatusInvalidInput);  // more than one object
  } else if (holder.data.type != MSGPACK_OBJECT_MAP) {
    status = FailFraming(kStatusInvalidInput);
  } else {
    status = Deserializer::FromMsgpackObject(&holder.data, *this);
    if (status != kStatusSuccess) status = FailFraming(status);
  }
  msgpack_unpacked_destroy(&holder);
  return status;
}

NimboStatus QuorvelMap::FromMsgpackBytes(const void* data, size_t length) {
  if (data == nullptr && length != 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const std::string bytes(length == 0 ? "" : static_cast<const char*>(data), length);
  const NimboStatus status = FromMsgpack(bytes);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

NimboStatus QuorvelMap::Unserialize(const std::string& data, SerializationEncoding encoding) {
  NimboStatus status;
  switch (encoding) {
    case SerializationEncoding::Msgpack:
      status = FromMsgpack(data);
      break;
    case SerializationEncoding::Json:
      status = JsonDeserializer::Deserialize(data, *this, 1);
      break;
    default:
      TK_UNIT_LOG(kUnit, kLogError, "Un-serialize requested with an invalid encoding");
      status = kStatusUnexpectedFailure;
      break;
  }
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

// ---- JSON out -----------------------------------------------------------

NimboStatus QuorvelMap::ToJson(std::string& out) const {
  std::string text;
  const NimboStatus status = SerializeJson(text);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  out.swap(text);
  return kStatusSuccess;
}

NimboStatus QuorvelMap::ToJsonBuffer(Buffer& out) const {
  const bool wipe = out.wipeOnFree;
  std::string text;
  EnsureBody();
  const NimboStatus status = internal::WriteJsonText(*this, text, wipe);
  if (status == kStatusSuccess) out.Assign(text.data(), text.size());
  if (wipe) internal::WipeString(text);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

NimboStatus QuorvelMap::SerializeToBuffer(Buffer& out) const {
  // The new buffer carries out's wipe mark, so a buffer that holds secrets
  // keeps wiping whatever it is given.
  const bool wipe = out.wipeOnFree;
  std::string text;
  EnsureBody();
  const NimboStatus status = internal::WriteJsonText(*this, text, wipe);
  if (status == kStatusSuccess) {
    Buffer fresh;
    fresh.wipeOnFree = wipe;
    fresh.Assign(text.data(), text.size());
    out.MoveAssign(fresh);
  }
  if (wipe) internal::WipeString(text);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

// ---- MessagePack out ----------------------------------------------------

NimboStatus QuorvelMap::ToMsgpack(std::string& out) const {
  WriteDataCallback::ByteSink sink;
  MsgpackWriter writer;
  writer.context = &sink;
  writer.write = &WriteDataCallback::AppendToBuffer;
  NimboStatus status = SerializeMsgpack(&writer);
  if (status == kStatusSuccess && sink.data == nullptr) status = kStatusUnexpectedFailure;
  if (status == kStatusSuccess) out.assign(sink.data, sink.used);
  std::free(sink.data);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

}  // namespace Quorvel
