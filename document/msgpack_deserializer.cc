// The conversion of a msgpack-c object tree into a document map. Text is
// checked for strictly well-formed UTF-8 (the message's bytes are outside
// input): clean text is stored as it is, other text cleaned through the
// map's raw-value setters, which keep the source bytes in the companion. The
// elements of an array are appended to the vector found once per array.
#include "document/msgpack_deserializer.h"

#include <msgpack.h>

#include <string>
#include <string_view>

#include "core/unit_trace.h"
#include "document/internal/value_arena.h"
#include "document/text_conversion.h"
#include "document/utf_codec.h"

namespace Quorvel {
namespace {

constexpr char kUnit[] = "Deserializer";

// The values of one message come from one arena (a few blocks instead of a
// heap allocation each).
template <typename T, typename... Args>
std::shared_ptr<T> NewValue(internal::ValueArena* arena, Args&&... args) {
  return std::allocate_shared<T>(internal::ArenaAllocator<T>(arena), std::forward<Args>(args)...);
}

NimboStatus Unsupported(unsigned type) {
  TK_UNIT_LOG(kUnit, kLogError, "Unsupported raw data type in message (%u)", type);
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}

// Checks text for strictly well-formed UTF-8 (shortest forms, no encoded
// surrogates, nothing above U+10FFFF). Clean: true, with needs_escape telling
// whether a byte needs JSON escaping. Otherwise false, and cleaned holds the
// text with each byte that is not part of a well-formed sequence written as
// the four characters \xNN (the map's cleaning form).
bool CleanUtf8(std::string_view text, std::string& cleaned, bool& needs_escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t length = text.size();
  needs_escape = false;
  size_t i = 0;
  bool clean = true;
  while (i < length) {
    const uint8_t lead = bytes[i];
    size_t n = 1;
    if (lead >= 0x80) {
      uint32_t code_point = 0;
      n = ::Unicode::ScanUtf8(bytes + i, length - i, &code_point);
    } else if (JsonEscapeWeight[lead] != 0) {
      needs_escape = true;
    }
    if (n == 0) {
      if (clean) {
        cleaned.assign(text.data(), i);
        clean = false;
      }
      const char escape[4] = {'\\', 'x', kHex[lead >> 4], kHex[lead & 0x0F]};
      cleaned.append(escape, sizeof(escape));
      needs_escape = true;
      ++i;
      continue;
    }
    if (!clean) cleaned.append(text.data() + i, n);
    i += n;
  }
  return clean;
}

// Stores a text value under key (append: as the next element of the vector
// under key): clean text as it is, other text cleaned with its "UTF8" raw
// companion.
NimboStatus StoreText(QuorvelMap& out, std::string_view key, std::string_view text, bool append,
                      QuorvelVector* vector, internal::ValueArena* arena) {
  std::string cleaned;
  bool needs_escape = false;
  if (CleanUtf8(text, cleaned, needs_escape)) {
    QuorvelValue value = NewValue<QuorvelString>(arena, std::string(text), needs_escape);
    if (append) {
      vector->Append(std::move(value));
      return kStatusSuccess;
    }
    return out.SetValue(key, std::move(value));
  }
  const Buffer source(text);
  if (append) return out.AppendRawValue(key, std::move(cleaned), source, "UTF8");
  return out.SetRawValue(key, std::move(cleaned), source, "UTF8");
}

// The base64 text of a bin object's bytes.
NimboStatus BinaryText(const msgpack_object_bin& bin, std::string& text) {
  if (bin.ptr == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  text.clear();
  if (bin.size == 0) return kStatusSuccess;
  const NimboStatus status = StringLib::Base64Encode(bin.ptr, bin.size, text);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

NimboStatus ConvertMap(const msgpack_object& object, QuorvelMap& out, uint32_t depth,
                       internal::ValueArena* arena);

NimboStatus NestedMap(const msgpack_object& object, uint32_t depth, QuorvelValue& value,
                      internal::ValueArena* arena) {
  auto map = NewValue<QuorvelMap>(arena);
  const NimboStatus status = ConvertMap(object, *map, depth, arena);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  value = std::move(map);
  return kStatusSuccess;
}

NimboStatus ConvertArray(const msgpack_object_array& array, std::string_view key, QuorvelMap& out,
                         uint32_t depth, internal::ValueArena* arena) {
  if (depth == 0) {
    TK_UNIT_LOG(kUnit, kLogError, "MessagePack message exceeds the maximum nesting depth of %u",
                kMaxNestingDepth);
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  QuorvelVector* vector = nullptr;
  const auto append = [&](QuorvelValue value) -> NimboStatus {
    if (vector == nullptr) {
      const NimboStatus found = out.GetVectorForAppend(key, vector);
      if (found != kStatusSuccess) return found;
    }
    vector->Append(std::move(value));
    return kStatusSuccess;
  };
  for (uint32_t i = 0; i < array.size; ++i) {
    const msgpack_object& element = array.ptr[i];
    NimboStatus status = kStatusSuccess;
    switch (element.type) {
      case MSGPACK_OBJECT_NIL:
        status = append(NewValue<QuorvelNull>(arena));
        break;
      case MSGPACK_OBJECT_BOOLEAN:
        status = append(NewValue<QuorvelBool>(arena, element.via.boolean));
        break;
      case MSGPACK_OBJECT_POSITIVE_INTEGER:
        status = append(NewValue<QuorvelU64>(arena, element.via.u64));
        break;
      case MSGPACK_OBJECT_NEGATIVE_INTEGER:
        status = append(NewValue<QuorvelS64>(arena, element.via.i64));
        break;
      case MSGPACK_OBJECT_FLOAT64:
        status = append(NewValue<QuorvelDouble>(arena, element.via.f64));
        break;
      case MSGPACK_OBJECT_STR:
        if (vector == nullptr) status = out.GetVectorForAppend(key, vector);
        if (status == kStatusSuccess) {
          status = StoreText(out, key, std::string_view(element.via.str.ptr, element.via.str.size),
                             true, vector, arena);
        }
        break;
      case MSGPACK_OBJECT_BIN: {
        std::string text;
        status = BinaryText(element.via.bin, text);
        if (status == kStatusSuccess) {
          status = append(NewValue<QuorvelString>(arena, std::move(text), false));
        }
        break;
      }
      case MSGPACK_OBJECT_MAP: {
        QuorvelValue map;
        status = NestedMap(element, depth - 1, map, arena);
        if (status == kStatusSuccess) status = append(std::move(map));
        break;
      }
      default:
        return Unsupported(static_cast<unsigned>(element.type));
    }
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  }
  (void)out.EnsureVector(key);
  return kStatusSuccess;
}

NimboStatus ConvertMap(const msgpack_object& object, QuorvelMap& out, uint32_t depth,
                       internal::ValueArena* arena) {
  if (depth == 0) {
    TK_UNIT_LOG(kUnit, kLogError, "MessagePack message exceeds the maximum nesting depth of %u",
                kMaxNestingDepth);
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  const msgpack_object_map& map = object.via.map;
  for (uint32_t i = 0; i < map.size; ++i) {
    const msgpack_object& key_object = map.ptr[i].key;
    const msgpack_object& value = map.ptr[i].val;
    std::string_view key;
    if (key_object.type == MSGPACK_OBJECT_STR) {
      key = std::string_view(key_object.via.str.ptr, key_object.via.str.size);
    } else if (key_object.type == MSGPACK_OBJECT_BIN) {
      key = std::string_view(key_object.via.bin.ptr, key_object.via.bin.size);
    } else {
      key = std::string_view();
    }
    // A document holds UTF-8 only: a key that is not gets the \xNN form of
    // its stray bytes (keys have no raw companion).
    std::string cleaned_key;
    bool key_escape = false;
    if (key.data() != nullptr && !CleanUtf8(key, cleaned_key, key_escape)) key = cleaned_key;
    if (key_object.type != MSGPACK_OBJECT_STR && key_object.type != MSGPACK_OBJECT_BIN) {
      TK_UNIT_LOG(kUnit, kLogError, "Ignoring non-string key in message (type=%u)",
                  static_cast<unsigned>(key_object.type));
      continue;
    }
    NimboStatus status = kStatusSuccess;
    switch (value.type) {
      case MSGPACK_OBJECT_NIL:
        status = out.SetValue(key, NewValue<QuorvelNull>(arena));
        break;
      case MSGPACK_OBJECT_BOOLEAN:
        status = out.SetValue(key, NewValue<QuorvelBool>(arena, value.via.boolean));
        break;
      case MSGPACK_OBJECT_POSITIVE_INTEGER:
        status = out.SetValue(key, NewValue<QuorvelU64>(arena, value.via.u64));
        break;
      case MSGPACK_OBJECT_NEGATIVE_INTEGER:
        status = out.SetValue(key, NewValue<QuorvelS64>(arena, value.via.i64));
        break;
      case MSGPACK_OBJECT_FLOAT64:
        status = out.SetValue(key, NewValue<QuorvelDouble>(arena, value.via.f64));
        break;
      case MSGPACK_OBJECT_STR:
        status = StoreText(out, key, std::string_view(value.via.str.ptr, value.via.str.size), false,
                           nullptr, arena);
        break;
      case MSGPACK_OBJECT_BIN: {
        std::string text;
        status = BinaryText(value.via.bin, text);
        if (status == kStatusSuccess) {
          status = out.SetValue(key, NewValue<QuorvelString>(arena, std::move(text), false));
        }
        break;
      }
      case MSGPACK_OBJECT_MAP: {
        QuorvelValue nested;
        status = NestedMap(value, depth - 1, nested, arena);
        if (status == kStatusSuccess) status = out.SetValue(key, std::move(nested));
        break;
      }
      case MSGPACK_OBJECT_ARRAY:
        status = ConvertArray(value.via.array, key, out, depth - 1, arena);
        break;
      default:
        return Unsupported(static_cast<unsigned>(value.type));
    }
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus Deserializer::FromMsgpackObject(const msgpack_object* object, QuorvelMap& out) {
  if (object == nullptr || object->type != MSGPACK_OBJECT_MAP) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  // The arena is freed with the last value made from it.
  struct Hold {
    internal::ValueArena* arena;
    ~Hold() { arena->Close(); }
  } hold{internal::ValueArena::Create(object->via.map.size * 256)};
  return ConvertMap(*object, out, kMaxNestingDepth, hold.arena);
}

}  // namespace Quorvel
