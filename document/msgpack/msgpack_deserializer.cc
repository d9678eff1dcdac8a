// The conversion of a msgpack-c object tree into a document map. Text is
// checked for strictly well-formed UTF-8 (the message's bytes are outside
// input): clean text is stored as it is, other text cleaned through the
// map's raw-value setters, which keep the source bytes in the companion.
// Values, texts and the entry and element arrays (sized by the counts the
// message announces) come from one value arena; see Converter.
#include "document/msgpack/msgpack_deserializer.h"

#include <msgpack.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/logging/unit_trace.h"
#include "document/internal/arena_list.h"
#include "document/internal/json_output.h"
#include "document/internal/key_order.h"
#include "document/internal/value_arena.h"
#include "document/text/text_conversion.h"
#include "document/utf/utf_codec.h"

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
  // Plain ASCII eight bytes at a time (most text is), to the first byte
  // above 0x7F.
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  while (length - i >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof(word));
    if ((word & kHighs) != 0) break;
    if (!needs_escape && internal::WordHasJsonSpecial(word)) needs_escape = true;
    i += 8;
  }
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

// A new String value holding a copy of clean text: the bytes beside the
// value in the arena (a slice without owner, which the arena outlives).
QuorvelValue CleanText(std::string_view text, bool needs_escape, internal::ValueArena* arena) {
  if (text.empty()) return NewValue<QuorvelString>(arena, std::string(), needs_escape);
  char* bytes = arena->AllocateText(text.size());
  std::memcpy(bytes, text.data(), text.size());
  return NewValue<QuorvelString>(arena, StringSlice(nullptr, bytes, text.size()), needs_escape);
}

// Stores a text value under key (append: as the next element of the vector
// under key): clean text as it is, other text cleaned with its "UTF8" raw
// companion.
NimboStatus StoreText(QuorvelMap& out, std::string_view key, std::string_view text, bool append,
                      QuorvelVector* vector, internal::ValueArena* arena) {
  std::string cleaned;
  bool needs_escape = false;
  if (CleanUtf8(text, cleaned, needs_escape)) {
    QuorvelValue value = CleanText(text, needs_escape, arena);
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

// One message's conversion. Containers are filled in the room their
// announced counts reserve in the arena: a map whose keys ascend (as this
// system's writers put them) gets its entries built in place, an array its
// elements, so a container costs no allocation of its own. What does not
// fit that form (a key out of order or repeated, text that needs a raw
// companion) hands what was built so far to the map and goes on through the
// map's setters, whose rules for repeated keys, arrays and companions then
// apply unchanged.
class Converter {
 public:
  explicit Converter(internal::ValueArena* arena) : arena_(arena) {}

  NimboStatus ConvertMap(const msgpack_object& object, QuorvelMap& out, uint32_t depth);

 private:
  // The value of a scalar, text or map object (nothing for an array or a
  // type that is not accepted); needs_map is set, and value left empty, for
  // text that needs a raw companion.
  NimboStatus Value(const msgpack_object& object, uint32_t depth, QuorvelValue& value,
                    bool& needs_map);
  NimboStatus NestedMap(const msgpack_object& object, uint32_t depth, QuorvelValue& value);
  // The array as a new vector value; stops (stopped set, next at the
  // element) before a text element that needs a raw companion.
  NimboStatus CollectArray(const msgpack_object_array& array, uint32_t depth, QuorvelValue& out,
                           uint32_t& next, bool& stopped);
  // The elements from index first on appended to the vector under key
  // through the map.
  NimboStatus AppendArray(const msgpack_object_array& array, uint32_t first, std::string_view key,
                          QuorvelMap& out, uint32_t depth);
  // The value of one pair stored through the map's setters.
  NimboStatus StorePair(const msgpack_object& value, std::string_view key, QuorvelMap& out,
                        uint32_t depth);

  internal::ValueArena* arena_;
};

NimboStatus Converter::NestedMap(const msgpack_object& object, uint32_t depth,
                                 QuorvelValue& value) {
  auto map = NewValue<QuorvelMap>(arena_);
  const NimboStatus status = ConvertMap(object, *map, depth);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  value = std::move(map);
  return kStatusSuccess;
}

NimboStatus Converter::Value(const msgpack_object& object, uint32_t depth, QuorvelValue& value,
                             bool& needs_map) {
  needs_map = false;
  switch (object.type) {
    case MSGPACK_OBJECT_NIL:
      value = NewValue<QuorvelNull>(arena_);
      return kStatusSuccess;
    case MSGPACK_OBJECT_BOOLEAN:
      value = NewValue<QuorvelBool>(arena_, object.via.boolean);
      return kStatusSuccess;
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
      value = NewValue<QuorvelU64>(arena_, object.via.u64);
      return kStatusSuccess;
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
      value = NewValue<QuorvelS64>(arena_, object.via.i64);
      return kStatusSuccess;
    case MSGPACK_OBJECT_FLOAT64:
      value = NewValue<QuorvelDouble>(arena_, object.via.f64);
      return kStatusSuccess;
    case MSGPACK_OBJECT_STR: {
      const std::string_view text(object.via.str.ptr, object.via.str.size);
      std::string cleaned;
      bool needs_escape = false;
      if (!CleanUtf8(text, cleaned, needs_escape)) {
        needs_map = true;
        return kStatusSuccess;
      }
      value = CleanText(text, needs_escape, arena_);
      return kStatusSuccess;
    }
    case MSGPACK_OBJECT_BIN: {
      std::string text;
      const NimboStatus status = BinaryText(object.via.bin, text);
      if (status != kStatusSuccess) return status;
      value = NewValue<QuorvelString>(arena_, std::move(text), false);
      return kStatusSuccess;
    }
    case MSGPACK_OBJECT_MAP:
      return NestedMap(object, depth - 1, value);
    default:
      return Unsupported(static_cast<unsigned>(object.type));
  }
}

NimboStatus Converter::CollectArray(const msgpack_object_array& array, uint32_t depth,
                                    QuorvelValue& out, uint32_t& next, bool& stopped) {
  stopped = false;
  next = 0;
  if (depth == 0) {
    TK_UNIT_LOG(kUnit, kLogError, "MessagePack message exceeds the maximum nesting depth of %u",
                kMaxNestingDepth);
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  QuorvelValue* room = array.size == 0 ? nullptr : arena_->AllocateRoom<QuorvelValue>(array.size);
  uint32_t built = 0;
  // Whatever ends the array, the elements built go into the vector (none on
  // a failure before the first one, as the map's appends would have left).
  const auto finish = [&](NimboStatus status) {
    next = built;
    if (status == kStatusSuccess || built != 0) {
      auto vector = NewValue<QuorvelVector>(arena_);
      vector->AdoptElements(internal::ArenaList<QuorvelValue>::Borrow(room, built));
      out = std::move(vector);
    }
    return status;
  };
  for (; built < array.size; ++built) {
    const msgpack_object& element = array.ptr[built];
    if (element.type == MSGPACK_OBJECT_ARRAY) {
      return finish(Unsupported(static_cast<unsigned>(element.type)));
    }
    QuorvelValue value;
    bool needs_map = false;
    const NimboStatus status = Value(element, depth, value, needs_map);
    if (status != kStatusSuccess) return finish(TK_UNIT_FAIL(kUnit, status));
    if (needs_map) {
      stopped = true;
      return finish(kStatusSuccess);
    }
    ::new (static_cast<void*>(room + built)) QuorvelValue(std::move(value));
  }
  return finish(kStatusSuccess);
}

NimboStatus Converter::AppendArray(const msgpack_object_array& array, uint32_t first,
                                   std::string_view key, QuorvelMap& out, uint32_t depth) {
  if (depth == 0) {
    TK_UNIT_LOG(kUnit, kLogError, "MessagePack message exceeds the maximum nesting depth of %u",
                kMaxNestingDepth);
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  QuorvelVector* vector = nullptr;
  for (uint32_t i = first; i < array.size; ++i) {
    const msgpack_object& element = array.ptr[i];
    if (element.type == MSGPACK_OBJECT_ARRAY) {
      return Unsupported(static_cast<unsigned>(element.type));
    }
    QuorvelValue value;
    bool needs_map = false;
    NimboStatus status = Value(element, depth, value, needs_map);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    // The vector is found (or created) with the first element: a key that
    // holds another kind fails there with -9.
    if (vector == nullptr) {
      status = out.GetVectorForAppend(key, vector);
      if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    }
    if (needs_map) {
      status = StoreText(out, key, std::string_view(element.via.str.ptr, element.via.str.size),
                         true, vector, arena_);
      if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    } else {
      vector->Append(std::move(value));
    }
  }
  (void)out.EnsureVector(key);
  return kStatusSuccess;
}

NimboStatus Converter::StorePair(const msgpack_object& value, std::string_view key, QuorvelMap& out,
                                 uint32_t depth) {
  if (value.type == MSGPACK_OBJECT_ARRAY)
    return AppendArray(value.via.array, 0, key, out, depth - 1);
  QuorvelValue stored;
  bool needs_map = false;
  const NimboStatus status = Value(value, depth, stored, needs_map);
  if (status != kStatusSuccess) return status;
  if (needs_map) {
    return StoreText(out, key, std::string_view(value.via.str.ptr, value.via.str.size), false,
                     nullptr, arena_);
  }
  return out.SetValue(key, std::move(stored));
}

NimboStatus Converter::ConvertMap(const msgpack_object& object, QuorvelMap& out, uint32_t depth) {
  if (depth == 0) {
    TK_UNIT_LOG(kUnit, kLogError, "MessagePack message exceeds the maximum nesting depth of %u",
                kMaxNestingDepth);
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  const msgpack_object_map& map = object.via.map;
  // The entries built in place while the keys ascend; handed to out when
  // the map ends, fails, or meets a pair that needs out's setters.
  QuorvelMap::Entry* room = nullptr;
  uint32_t built = 0;
  bool collecting = map.size != 0 && out.IsEmpty();
  if (collecting) room = arena_->AllocateRoom<QuorvelMap::Entry>(map.size);
  const auto hand_over = [&]() {
    if (!collecting) return;
    collecting = false;
    if (built == 0) return;
    out.AdoptSortedEntries(QuorvelMap::EntryList::Borrow(room, built), arena_);
  };
  struct HandOverOnExit {
    decltype(hand_over)& run;
    ~HandOverOnExit() { run(); }
  } hand_over_on_exit{hand_over};
  for (uint32_t i = 0; i < map.size; ++i) {
    const msgpack_object& key_object = map.ptr[i].key;
    const msgpack_object& value = map.ptr[i].val;
    std::string_view key;
    if (key_object.type == MSGPACK_OBJECT_STR) {
      key = std::string_view(key_object.via.str.ptr, key_object.via.str.size);
    } else if (key_object.type == MSGPACK_OBJECT_BIN) {
      key = std::string_view(key_object.via.bin.ptr, key_object.via.bin.size);
    } else {
      TK_UNIT_LOG(kUnit, kLogError, "Ignoring non-string key in message (type=%u)",
                  static_cast<unsigned>(key_object.type));
      continue;
    }
    // A document holds UTF-8 only: a key that is not gets the \xNN form of
    // its stray bytes (keys have no raw companion).
    std::string cleaned_key;
    bool key_escape = false;
    if (key.data() != nullptr && !CleanUtf8(key, cleaned_key, key_escape)) key = cleaned_key;
    if (collecting && built != 0 && !internal::KeyBefore(room[built - 1].key, key)) hand_over();
    NimboStatus status = kStatusSuccess;
    if (collecting) {
      QuorvelValue stored;
      bool needs_map = false;
      bool stopped = false;
      uint32_t next = 0;
      if (value.type == MSGPACK_OBJECT_ARRAY) {
        status = CollectArray(value.via.array, depth - 1, stored, next, stopped);
      } else {
        status = Value(value, depth, stored, needs_map);
      }
      if (stored) {
        ::new (static_cast<void*>(room + built))
            QuorvelMap::Entry{std::string(key), std::move(stored)};
        ++built;
      }
      if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
      if (stopped) {
        hand_over();
        status = AppendArray(value.via.array, next, key, out, depth - 1);
      } else if (needs_map) {
        hand_over();
        status = StorePair(value, key, out, depth);
      }
    } else {
      status = StorePair(value, key, out, depth);
    }
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus Deserializer::FromMsgpackObject(const msgpack_object* object, QuorvelMap& out) {
  // Without the byte count, a guess from the pairs of the message map.
  const size_t guess = object == nullptr || object->type != MSGPACK_OBJECT_MAP
                           ? 0
                           : object->via.map.size * size_t{64};
  return FromMsgpackObject(object, out, guess);
}

NimboStatus Deserializer::FromMsgpackObject(const msgpack_object* object, QuorvelMap& out,
                                            size_t message_bytes) {
  if (object == nullptr || object->type != MSGPACK_OBJECT_MAP) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  // The arena is freed with the last value made from it.
  struct Hold {
    internal::ValueArena* arena;
    ~Hold() { arena->Close(); }
  } hold{internal::ValueArena::Create(message_bytes + message_bytes / 5)};
  return Converter(hold.arena).ConvertMap(*object, out, kMaxNestingDepth);
}

}  // namespace Quorvel
