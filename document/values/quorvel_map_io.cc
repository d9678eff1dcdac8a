// The document map's input and output entry points: JSON text from strings
// and buffers into a map (always through the JSON reader, its text values
// slices of the reader's value arena when sharing is asked), MessagePack bytes into a map (one
// map object covering the whole input, unpacked here into a msgpack-c object
// tree as deep as the documents' nesting limit and converted by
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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/unit_trace.h"
#include "document/internal/json_document_writer.h"
#include "document/internal/json_output.h"
#include "document/json/json_deserializer.h"
#include "document/msgpack/msgpack_deserializer.h"
#include "document/values/quorvel_map.h"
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

// Unpacks the MessagePack bytes of exactly one object into a msgpack-c
// object tree of its own, which Deserializer::FromMsgpackObject converts.
// msgpack-c's unpacker stops at its fixed 32 levels, below what our writers
// write; this one takes the documents' own limit, kMaxNestingDepth levels of
// maps and arrays (the outermost counting as the first), and refuses deeper
// input with an error line. Every declared length and element count must be
// backed by bytes of the input before anything is sized by it, so a few
// bytes declaring four billion entries cost nothing; what is allocated is
// bounded by a small multiple of the input. Texts, binaries and extensions
// point into the input, which must outlive the tree.
class MsgpackUnpacker {
 public:
  MsgpackUnpacker(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // True when the whole input is one object (then in root).
  bool Unpack(msgpack_object& root) { return Read(root, 1) && pos_ == size_; }

 private:
  bool BigEndian(size_t bytes, uint64_t& value) {
    if (size_ - pos_ < bytes) return false;
    value = 0;
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | data_[pos_ + i];
    pos_ += bytes;
    return true;
  }
  // A payload of length bytes at the position, taken.
  bool Payload(uint64_t length, const char*& ptr) {
    if (length > size_ - pos_) return false;
    ptr = reinterpret_cast<const char*>(data_ + pos_);
    pos_ += static_cast<size_t>(length);
    return true;
  }
  bool Signed(size_t bytes, msgpack_object& out) {
    uint64_t bits = 0;
    if (!BigEndian(bytes, bits)) return false;
    const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
    const int64_t value = static_cast<int64_t>(bits << shift) >> shift;
    SetInteger(out, value);
    return true;
  }
  static void SetInteger(msgpack_object& out, int64_t value) {
    if (value >= 0) {
      out.type = MSGPACK_OBJECT_POSITIVE_INTEGER;
      out.via.u64 = static_cast<uint64_t>(value);
    } else {
      out.type = MSGPACK_OBJECT_NEGATIVE_INTEGER;
      out.via.i64 = value;
    }
  }
  bool Text(msgpack_object_type type, uint64_t length, msgpack_object& out) {
    const char* ptr = nullptr;
    if (!Payload(length, ptr)) return false;
    out.type = type;
    if (type == MSGPACK_OBJECT_STR) {
      out.via.str.size = static_cast<uint32_t>(length);
      out.via.str.ptr = ptr;
    } else {
      out.via.bin.size = static_cast<uint32_t>(length);
      out.via.bin.ptr = ptr;
    }
    return true;
  }
  bool Extension(uint64_t length, msgpack_object& out) {
    if (size_ - pos_ < 1) return false;
    const int8_t type = static_cast<int8_t>(data_[pos_++]);
    const char* ptr = nullptr;
    if (!Payload(length, ptr)) return false;
    out.type = MSGPACK_OBJECT_EXT;
    out.via.ext.type = type;
    out.via.ext.size = static_cast<uint32_t>(length);
    out.via.ext.ptr = ptr;
    return true;
  }
  bool Array(uint64_t count, uint32_t depth, msgpack_object& out);
  bool Map(uint64_t count, uint32_t depth, msgpack_object& out);
  bool Read(msgpack_object& out, uint32_t depth);

  // Room for count objects of type T (left uninitialised: the reader fills
  // every one) carved from a few growing blocks, as msgpack-c's zone does,
  // instead of one allocation per container.
  template <typename T>
  T* Room(size_t count) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    const size_t bytes = count * sizeof(T);
    const size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(cursor_)) % alignof(T);
    if (cursor_ == nullptr || left_ < bytes + pad) {
      const size_t block = std::max(next_block_, bytes);
      blocks_.push_back(std::unique_ptr<char[]>(new char[block]));
      cursor_ = blocks_.back().get();
      left_ = block;
      next_block_ = std::min<size_t>(2 * next_block_, 1 << 20);
    } else {
      cursor_ += pad;
      left_ -= pad;
    }
    T* room = reinterpret_cast<T*>(cursor_);
    cursor_ += bytes;
    left_ -= bytes;
    return room;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cursor_ = nullptr;
  size_t left_ = 0;
  size_t next_block_ = 4096;
};

bool MsgpackUnpacker::Array(uint64_t count, uint32_t depth, msgpack_object& out) {
  out.type = MSGPACK_OBJECT_ARRAY;
  out.via.array.size = 0;
  out.via.array.ptr = nullptr;
  if (count == 0) return true;
  // Every element takes at least one byte.
  if (count > size_ - pos_) return false;
  msgpack_object* elements = Room<msgpack_object>(static_cast<size_t>(count));
  out.via.array.ptr = elements;
  out.via.array.size = static_cast<uint32_t>(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (!Read(elements[i], depth + 1)) return false;
  }
  return true;
}

bool MsgpackUnpacker::Map(uint64_t count, uint32_t depth, msgpack_object& out) {
  out.type = MSGPACK_OBJECT_MAP;
  out.via.map.size = 0;
  out.via.map.ptr = nullptr;
  if (count == 0) return true;
  if (count > (size_ - pos_) / 2) return false;
  msgpack_object_kv* pairs = Room<msgpack_object_kv>(static_cast<size_t>(count));
  out.via.map.ptr = pairs;
  out.via.map.size = static_cast<uint32_t>(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (!Read(pairs[i].key, depth + 1) || !Read(pairs[i].val, depth + 1)) return false;
  }
  return true;
}

bool MsgpackUnpacker::Read(msgpack_object& out, uint32_t depth) {
  if (pos_ >= size_) return false;
  const uint8_t code = data_[pos_++];
  const bool container = (code >= 0x80 && code <= 0x9f) || (code >= 0xdc && code <= 0xdf);
  if (container && depth > kMaxNestingDepth) {
    TK_UNIT_LOG(kReaderUnit, kLogError,
                "MessagePack message exceeds the maximum nesting depth of %u", kMaxNestingDepth);
    return false;
  }
  if (code <= 0x7f) {
    SetInteger(out, code);
    return true;
  }
  if (code >= 0xe0) {
    SetInteger(out, static_cast<int8_t>(code));
    return true;
  }
  if (code <= 0x8f) return Map(code & 0x0f, depth, out);
  if (code <= 0x9f) return Array(code & 0x0f, depth, out);
  if (code <= 0xbf) return Text(MSGPACK_OBJECT_STR, code & 0x1f, out);
  uint64_t value = 0;
  switch (code) {
    case 0xc0:
      out.type = MSGPACK_OBJECT_NIL;
      return true;
    case 0xc2:
    case 0xc3:
      out.type = MSGPACK_OBJECT_BOOLEAN;
      out.via.boolean = code == 0xc3;
      return true;
    case 0xc4:
      return BigEndian(1, value) && Text(MSGPACK_OBJECT_BIN, value, out);
    case 0xc5:
      return BigEndian(2, value) && Text(MSGPACK_OBJECT_BIN, value, out);
    case 0xc6:
      return BigEndian(4, value) && Text(MSGPACK_OBJECT_BIN, value, out);
    case 0xc7:
      return BigEndian(1, value) && Extension(value, out);
    case 0xc8:
      return BigEndian(2, value) && Extension(value, out);
    case 0xc9:
      return BigEndian(4, value) && Extension(value, out);
    case 0xca: {
      if (!BigEndian(4, value)) return false;
      const uint32_t bits = static_cast<uint32_t>(value);
      float f = 0;
      std::memcpy(&f, &bits, sizeof(f));
      out.type = MSGPACK_OBJECT_FLOAT32;
      out.via.f64 = f;
      return true;
    }
    case 0xcb: {
      if (!BigEndian(8, value)) return false;
      double d = 0;
      std::memcpy(&d, &value, sizeof(d));
      out.type = MSGPACK_OBJECT_FLOAT64;
      out.via.f64 = d;
      return true;
    }
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      if (!BigEndian(size_t{1} << (code - 0xcc), value)) return false;
      out.type = MSGPACK_OBJECT_POSITIVE_INTEGER;
      out.via.u64 = value;
      return true;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return Signed(size_t{1} << (code - 0xd0), out);
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return Extension(uint64_t{1} << (code - 0xd4), out);
    case 0xd9:
      return BigEndian(1, value) && Text(MSGPACK_OBJECT_STR, value, out);
    case 0xda:
      return BigEndian(2, value) && Text(MSGPACK_OBJECT_STR, value, out);
    case 0xdb:
      return BigEndian(4, value) && Text(MSGPACK_OBJECT_STR, value, out);
    case 0xdc:
      return BigEndian(2, value) && Array(value, depth, out);
    case 0xdd:
      return BigEndian(4, value) && Array(value, depth, out);
    case 0xde:
      return BigEndian(2, value) && Map(value, depth, out);
    case 0xdf:
      return BigEndian(4, value) && Map(value, depth, out);
    default:
      return false;  // 0xc1, never used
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
  MsgpackUnpacker unpacker(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  msgpack_object root{};
  // Exactly one object, a map, covering the input.
  if (!unpacker.Unpack(root) || root.type != MSGPACK_OBJECT_MAP) {
    return FailFraming(kStatusInvalidInput);
  }
  const NimboStatus status = Deserializer::FromMsgpackObject(&root, *this, data.size());
  return status == kStatusSuccess ? status : FailFraming(status);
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
