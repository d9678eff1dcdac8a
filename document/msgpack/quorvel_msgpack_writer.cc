// The MessagePack bytes of every value kind (SerializeMsgpack): the smallest
// integer form for U64 and S64 (non-negative S64 values use the unsigned
// codes), 64-bit floats for doubles, the str family for every text (base64
// text included) read in place (a held slice is not copied into the value),
// and map entries in key order. Each header and each body is handed to the
// writer in its own call. When the writer is the in-memory ByteSink
// (WriteDataCallback::AppendToBuffer) the pieces are appended to the sink
// directly, with the same bytes and the same growth of the sink's block, to
// save an indirect call per piece.
//
// Containers are written by one walk that switches on the children's type
// tags, under a NestingGuard per container: a tree that is too deep or
// holds itself fails with the nesting status; what was handed to the writer
// before a failure stays with the writer.
#include <cstring>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "document/values/quorvel_value.h"
#include "document/write_data_callback.h"

namespace Quorvel {
namespace {

// The writer, with the sink behind it when it is the in-memory sink.
class MsgpackOut {
 public:
  explicit MsgpackOut(MsgpackWriter& writer)
      : writer_(writer),
        sink_(writer.write == &WriteDataCallback::AppendToBuffer && writer.context != nullptr
                  ? static_cast<WriteDataCallback::ByteSink*>(writer.context)
                  : nullptr) {}

  bool Write(const void* bytes, size_t count) {
    if (sink_ != nullptr) {
      return WriteDataCallback::AppendToSink(*sink_, static_cast<const char*>(bytes), count) == 0;
    }
    return writer_.write(writer_.context, static_cast<const char*>(bytes), count) == 0;
  }

 private:
  MsgpackWriter& writer_;
  WriteDataCallback::ByteSink* const sink_;
};

NimboStatus Put(const char* unit, MsgpackOut& out, const void* bytes, size_t count) {
  if (!out.Write(bytes, count)) {
    return TK_UNIT_FAIL(unit, kStatusFailureInAnExternalSoftwareComponent);
  }
  return kStatusSuccess;
}

// A one-byte code followed by the value's value_bytes big-endian bytes.
NimboStatus PutCoded(const char* unit, MsgpackOut& out, uint8_t code, uint64_t value,
                     size_t value_bytes) {
  uint8_t bytes[9];
  bytes[0] = code;
  for (size_t i = 0; i < value_bytes; ++i) {
    bytes[1 + i] = static_cast<uint8_t>(value >> (8 * (value_bytes - 1 - i)));
  }
  return Put(unit, out, bytes, 1 + value_bytes);
}

NimboStatus PutUnsigned(const char* unit, MsgpackOut& out, uint64_t value) {
  if (value <= 127) {
    const uint8_t byte = static_cast<uint8_t>(value);
    return Put(unit, out, &byte, 1);
  }
  if (value <= 0xFF) return PutCoded(unit, out, 0xcc, value, 1);
  if (value <= 0xFFFF) return PutCoded(unit, out, 0xcd, value, 2);
  if (value <= 0xFFFFFFFFULL) return PutCoded(unit, out, 0xce, value, 4);
  return PutCoded(unit, out, 0xcf, value, 8);
}

NimboStatus PutSigned(const char* unit, MsgpackOut& out, int64_t value) {
  if (value >= 0) return PutUnsigned(unit, out, static_cast<uint64_t>(value));
  if (value >= -32) {
    const uint8_t byte = static_cast<uint8_t>(value);
    return Put(unit, out, &byte, 1);
  }
  const uint64_t bits = static_cast<uint64_t>(value);
  if (value >= -128) return PutCoded(unit, out, 0xd0, bits, 1);
  if (value >= -32768) return PutCoded(unit, out, 0xd1, bits, 2);
  if (value >= -2147483648LL) return PutCoded(unit, out, 0xd2, bits, 4);
  return PutCoded(unit, out, 0xd3, bits, 8);
}

NimboStatus PutDouble(const char* unit, MsgpackOut& out, double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return PutCoded(unit, out, 0xcb, bits, 8);
}

// The str header, then the bytes (no second call for an empty text).
NimboStatus PutText(const char* unit, MsgpackOut& out, std::string_view text) {
  const size_t length = text.size();
  NimboStatus status;
  if (length <= 31) {
    const uint8_t byte = static_cast<uint8_t>(0xa0 + length);
    status = Put(unit, out, &byte, 1);
  } else if (length <= 0xFF) {
    status = PutCoded(unit, out, 0xd9, length, 1);
  } else if (length <= 0xFFFF) {
    status = PutCoded(unit, out, 0xda, length, 2);
  } else if (length <= 0xFFFFFFFFULL) {
    status = PutCoded(unit, out, 0xdb, length, 4);
  } else {
    return TK_UNIT_FAIL(unit, kStatusTooBig);  // MessagePack lengths are 32-bit
  }
  if (status != kStatusSuccess || length == 0) return status;
  return Put(unit, out, text.data(), length);
}

// The header of an array (fix code 0x90) or a map (0x80) of count items.
NimboStatus PutCount(const char* unit, MsgpackOut& out, uint8_t fix, uint8_t code16, uint8_t code32,
                     size_t count) {
  if (count <= 15) {
    const uint8_t byte = static_cast<uint8_t>(fix + count);
    return Put(unit, out, &byte, 1);
  }
  if (count <= 0xFFFF) return PutCoded(unit, out, code16, count, 2);
  if (count <= 0xFFFFFFFFULL) return PutCoded(unit, out, code32, count, 4);
  return TK_UNIT_FAIL(unit, kStatusTooBig);
}

NimboStatus WriteValue(const QuorvelAbstract& value, MsgpackOut& out);

NimboStatus WriteVector(const QuorvelVector& vector, MsgpackOut& out) {
  constexpr char kUnit[] = "Vector";
  NestingGuard guard(&vector);
  if (guard.status() != kStatusSuccess) return TK_UNIT_FAIL(kUnit, guard.status());
  const QuorvelVector::ElementList& elements = vector.Elements();
  NimboStatus status = PutCount(kUnit, out, 0x90, 0xdc, 0xdd, elements.size());
  if (status != kStatusSuccess) return status;
  for (const QuorvelValue& element : elements) {
    status = WriteValue(*element, out);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  }
  return kStatusSuccess;
}

NimboStatus WriteMap(const QuorvelMap& map, MsgpackOut& out) {
  constexpr char kUnit[] = "Map";
  const QuorvelMap::EntryList& entries = map.Entries();
  NestingGuard guard(&entries);
  if (guard.status() != kStatusSuccess) return TK_UNIT_FAIL(kUnit, guard.status());
  NimboStatus status = PutCount(kUnit, out, 0x80, 0xde, 0xdf, entries.size());
  if (status != kStatusSuccess) return status;
  for (const QuorvelMap::Entry& entry : entries) {
    status = PutText(kUnit, out, entry.key);
    if (status != kStatusSuccess) return status;
    status = WriteValue(*entry.value, out);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  }
  return kStatusSuccess;
}

NimboStatus WriteValue(const QuorvelAbstract& value, MsgpackOut& out) {
  switch (value.Type()) {
    case ValueType::Null: {
      const uint8_t byte = 0xc0;
      return Put("Null", out, &byte, 1);
    }
    case ValueType::Bool: {
      const uint8_t byte = static_cast<const QuorvelBool&>(value).Value() ? 0xc3 : 0xc2;
      return Put("Bool", out, &byte, 1);
    }
    case ValueType::U64:
      return PutUnsigned("U64", out, static_cast<const QuorvelU64&>(value).Value());
    case ValueType::S64:
      return PutSigned("S64", out, static_cast<const QuorvelS64&>(value).Value());
    case ValueType::Double:
      return PutDouble("Double", out, static_cast<const QuorvelDouble&>(value).Value());
    case ValueType::String:
      return PutText("String", out, static_cast<const QuorvelString&>(value).View());
    case ValueType::Vector:
      return WriteVector(static_cast<const QuorvelVector&>(value), out);
    case ValueType::Map:
      return WriteMap(static_cast<const QuorvelMap&>(value), out);
    case ValueType::None:
      break;
  }
  return TK_UNIT_FAIL("Base", kStatusUnexpectedFailure);
}

// The shared start of every kind's SerializeMsgpack: a writer is required.
NimboStatus WriteWith(const char* unit, MsgpackWriter* writer, const QuorvelAbstract& value) {
  if (writer == nullptr || writer->write == nullptr) {
    return TK_UNIT_FAIL(unit, kStatusUnexpectedFailure);
  }
  MsgpackOut out(*writer);
  return WriteValue(value, out);
}

}  // namespace

NimboStatus QuorvelNull::SerializeMsgpack(MsgpackWriter* writer) const {
  return WriteWith("Null", writer, *this);
}

NimboStatus QuorvelBool::SerializeMsgpack(MsgpackWriter* writer) const {
  return WriteWith("Bool", writer, *this);
}

NimboStatus QuorvelU64::SerializeMsgpack(MsgpackWriter* writer) const {
  return WriteWith("U64", writer, *this);
}

NimboStatus QuorvelS64::SerializeMsgpack(MsgpackWriter* writer) const {
  return WriteWith("S64", writer, *this);
}

NimboStatus QuorvelDouble::SerializeMsgpack(MsgpackWriter* writer) const {
  return WriteWith("Double", writer, *this);
}

NimboStatus QuorvelString::SerializeMsgpack(MsgpackWriter* writer) const {
  return WriteWith("String", writer, *this);
}

NimboStatus QuorvelVector::SerializeMsgpack(MsgpackWriter* writer) const {
  return WriteWith("Vector", writer, *this);
}

NimboStatus QuorvelMap::SerializeMsgpack(MsgpackWriter* writer) const {
  EnsureBody();
  return WriteWith("Map", writer, *this);
}

}  // namespace Quorvel
