// Decoding of ETW event properties by their TDH schema information.
#include "events/etw/decoding/etw_properties.h"

#include <cstdio>
#include <cstring>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "winemu/base/utf_codec.h"

namespace ETW {
namespace {

// Walks the user data of an ETW event under the guidance of its TDH schema and turns it into typed
// values. DecodeEtwProperties keeps a cursor (`data`, `remaining`) and passes it to
// DecodeEtwProperty for one value at a time, which reports the bytes it took so that the cursor
// can move on. Values decoded earlier are read again as lengths and counts for later ones, so
// schema order must be kept. The functions after the decoders work on the finished list: number
// and text conversion, expansion of message codes, and flag names.
constexpr char kUnit[] = "ETW";

// Joins the trace call and the status in one expression, so a check below can fail with a plain
// `return Failed()`.
NimboStatus Failed() {
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  return kStatusUnexpectedFailure;
}

// Offsets in the schema block count bytes from its start, hence the step through a byte pointer
// before the cast to characters.
const char16_t* TextAt(const winemu::TRACE_EVENT_INFO* info, uint32_t offset) {
  return reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(info) + offset);
}

// The view ends at the text's NUL and copies nothing. Offset 0 is not tested here: callers check
// NameOffset first, because 0 would point at the schema block's own head.
std::u16string_view NameOf(const winemu::TRACE_EVENT_INFO* info,
                           const winemu::EVENT_PROPERTY_INFO& property) {
  return std::u16string_view(TextAt(info, property.NameOffset));
}

std::string Narrow(std::u16string_view text) { return winemu::Utf16ToUtf8(text); }

// The level is tested before the name is converted, so the UTF-8 copy is made only when the line
// will be written.
void LogShape(const char* what, std::u16string_view name, uint16_t in_type, uint16_t out_type,
              uint32_t flags, uint32_t length, uint32_t remaining) {
  if (!Logging::IsLevelEnabled(kLogDebug)) return;
  const std::string n = Narrow(name);
  Logging::LogMessage(kLogDebug, kUnit, __LINE__,
                      "%s:%u %s:%.*s type:%hu out_type:%hu flags:%x length:%u remaining:%hu", kUnit,
                      static_cast<unsigned>(__LINE__), what, static_cast<int>(n.size()), n.c_str(),
                      in_type, out_type, flags, length, static_cast<unsigned short>(remaining));
}

// Used where the declared length or flags do not suit the in-type: it logs the property's shape
// before failing, while a plain Failed() leaves out those details.
NimboStatus BadName(std::u16string_view name, const winemu::EVENT_PROPERTY_INFO& property,
                    uint16_t in_type, uint32_t flags, uint32_t length, uint32_t remaining) {
  LogShape("Bad name", name, in_type, property.nonStructType.OutType, flags, length, remaining);
  return Failed();
}

// T picks the variant alternative, so callers cast to the exact width first. GetEtwProperty later
// asks for that same type and raises if another one was stored.
template <typename T>
void Store(EtwPropertyValue& out, T value) {
  out.emplace<T>(std::move(value));
}

// `size` must be at most 8. The bytes not copied stay 0, so short values are zero-extended and
// never sign-extended: F0 FF FF FF with size 4 gives 0xFFFFFFF0.
uint64_t ReadLe(const uint8_t* data, uint32_t size) {
  uint64_t value = 0;
  std::memcpy(&value, data, size);  // little-endian host, as the writers
  return value;
}

// The text form of a SID at `data` of `size` bytes; false when it is not
// a valid SID.
bool SidText(const uint8_t* data, uint32_t size, uint32_t* sid_length, std::string* text) {
  // A SID has an 8-byte head: revision 1, the number of sub-authorities (at most 15) and a 6-byte
  // authority. The size test comes first because the other two read those bytes.
  if (size < 8 || data[0] != 1 || data[1] > 15) return false;
  const uint32_t length = 8u + 4u * data[1];
  *sid_length = length;
  if (length > size) return true;  // valid head; the caller checks the length
  uint64_t authority = 0;
  // The authority is stored most significant byte first, unlike the sub-authorities after it, so
  // it is built by shifting: 0 0 0 0 0 5 gives 5.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | data[i];
  char part[32];
  std::snprintf(part, sizeof part, "S-1-%llu", static_cast<unsigned long long>(authority));
  *text = part;
  for (uint32_t i = 0; i < data[1]; ++i) {
    uint32_t sub = 0;
    std::memcpy(&sub, data + 8 + 4 * i, 4);
    std::snprintf(part, sizeof part, "-%u", sub);
    *text += part;
  }
  return true;
}

}  // namespace

namespace internal {
void LogBadHint(const char* unit, uint16_t hint, std::u16string_view name) {
  if (!Logging::IsLevelEnabled(kLogDebug)) return;
  const std::string n = Narrow(name);
  Logging::LogMessage(kLogDebug, unit, __LINE__, "%s:%u bad hint %u for %.*s", unit,
                      static_cast<unsigned>(__LINE__), static_cast<unsigned>(hint),
                      static_cast<int>(n.size()), n.c_str());
}
}  // namespace internal

// Each case settles a size, checks it against `remaining`, stores the value and only then writes
// `length`. On failure both `length` and `out` are therefore as the caller passed them, and on
// success `length` never exceeds `remaining`, which lets the caller subtract it without wrapping.
NimboStatus DecodeEtwProperty(const winemu::EVENT_RECORD* record, uint32_t remaining,
                              const uint8_t* data, const winemu::EVENT_PROPERTY_INFO& property,
                              uint16_t in_type, uint32_t flags, std::u16string_view name,
                              uint32_t& length, EtwPropertyValue& out,
                              const EtwPropertyList& list) {
  const uint32_t expected = length;
  // The length comes from an already decoded property and is cut to 16 bits; an index beyond the
  // list, or a string there, gives 0. The unit depends on the case using it: characters for UTF-16
  // text, bytes for ANSI text and binary.
  auto length_from_property = [&]() -> uint32_t {
    const uint16_t index = property.lengthPropertyIndex;
    return index < list.size() ? EtwPropertyValueToUInt16(list[index].value) : 0u;
  };
  switch (in_type) {
    case winemu::TDH_INTYPE_UNICODESTRING: {
      // Rounds down, so an odd last byte is never read as half a character.
      const uint32_t room = remaining / 2;
      uint32_t n = 0;
      // The order matters: a length property wins over a declared length, and the search for a NUL
      // is left for strings that have neither. A fixed-length string of length 0 stays empty and
      // is not searched.
      if ((flags & winemu::PropertyParamLength) != 0) {
        n = length_from_property();
      } else if (expected != 0) {
        n = expected;
      } else if ((flags & winemu::PropertyParamFixedLength) == 0) {
        uint32_t chars = 0;
        while (chars < room && ReadLe(data + 2 * chars, 2) != 0) ++chars;
        // The terminator is counted so that the cursor passes it. "wide" plus its NUL gives chars
        // 4, n 5 and 10 bytes used; ten characters without a NUL in 20 bytes give min(11, 10) =
        // 10.
        n = std::min(chars + 1, room);
      }
      // The first test keeps the byte length 2 * n within 16 bits, at most 0xFFFE.
      if (n >= 0x8000 || 2 * n > remaining) return Failed();
      WString text(n, u'\0');
      if (n > 0) std::memcpy(text.data(), data, 2 * n);
      // One trailing NUL is dropped from the text, but `length` still counts it. Further NULs
      // inside a declared length stay in the value.
      if (!text.empty() && text.back() == u'\0') text.pop_back();
      Store(out, std::move(text));
      length = 2 * n;
      return kStatusSuccess;
    }
    case winemu::TDH_INTYPE_ANSISTRING: {
      uint32_t n = 0;
      if ((flags & winemu::PropertyParamLength) != 0) {
        n = length_from_property();
      } else if (expected != 0) {
        n = expected;
      } else if ((flags & winemu::PropertyParamFixedLength) == 0) {
        uint32_t bytes = 0;
        while (bytes < remaining && data[bytes] != 0) ++bytes;
        // As for UTF-16 text, the NUL is consumed when there is one; otherwise the string takes
        // all the bytes left.
        n = std::min(bytes + 1, remaining);
      }
      if (n > remaining) return Failed();
      std::string text(reinterpret_cast<const char*>(data), n);
      if (!text.empty() && text.back() == '\0') text.pop_back();
      Store(out, std::move(text));
      length = n;
      return kStatusSuccess;
    }
    case winemu::TDH_INTYPE_INT8:
    case winemu::TDH_INTYPE_UINT8:
      if (expected == 1 && remaining >= 1) {
        Store<uint8_t>(out, data[0]);
      } else if (expected == 0) {
        Store<uint8_t>(out, 0);
      } else {
        return BadName(name, property, in_type, flags, expected, remaining);
      }
      length = expected;
      return kStatusSuccess;
    case winemu::TDH_INTYPE_INT16:
    case winemu::TDH_INTYPE_UINT16:
      if (expected == 2 && remaining >= 2) {
        Store(out, static_cast<uint16_t>(ReadLe(data, 2)));
      } else if (expected == 0) {
        Store<uint16_t>(out, 0);
      } else {
        return BadName(name, property, in_type, flags, expected, remaining);
      }
      length = expected;
      return kStatusSuccess;
    case winemu::TDH_INTYPE_INT32:
    case winemu::TDH_INTYPE_UINT32:
    case winemu::TDH_INTYPE_FLOAT:
    case winemu::TDH_INTYPE_BOOLEAN:
    case winemu::TDH_INTYPE_HEXINT32:
      // Floats and booleans share this branch and keep their raw 32 bits; a signed value is stored
      // by its bits too, so -1 becomes 0xFFFFFFFF.
      if (expected == 4 && remaining >= 4) {
        Store(out, static_cast<uint32_t>(ReadLe(data, 4)));
      } else if (expected == 0) {
        Store<uint32_t>(out, 0);
      } else {
        return BadName(name, property, in_type, flags, expected, remaining);
      }
      length = expected;
      return kStatusSuccess;
    case winemu::TDH_INTYPE_INT64:
    case winemu::TDH_INTYPE_UINT64:
    case winemu::TDH_INTYPE_DOUBLE:
    case winemu::TDH_INTYPE_POINTER:
    case winemu::TDH_INTYPE_FILETIME:
    case winemu::TDH_INTYPE_HEXINT64:
      // Four bytes are accepted as well as eight because a pointer from a 32-bit writer is that
      // short. Both end up in the 64-bit alternative, so handlers look up a single type.
      if ((expected == 8 || expected == 4) && remaining >= expected) {
        Store<uint64_t>(out, ReadLe(data, expected));
      } else if (expected == 0) {
        Store<uint64_t>(out, 0);
      } else {
        return BadName(name, property, in_type, flags, expected, remaining);
      }
      length = expected;
      return kStatusSuccess;
    case winemu::TDH_INTYPE_BINARY: {
      uint32_t size = 0;
      if (flags == 0) {
        size = expected;
      } else if ((flags & winemu::PropertyParamLength) != 0) {
        size = length_from_property();
      } else if ((flags & winemu::PropertyParamFixedLength) != 0) {
        // TDH is asked for the size of a fixed-length blob. The descriptor holds a bare pointer to
        // a NUL-terminated name, so a string that owns the text must live until the call returns;
        // the view alone does not promise a terminator.
        const std::u16string owned_name(name);
        winemu::PROPERTY_DATA_DESCRIPTOR descriptor{};
        descriptor.PropertyName = reinterpret_cast<uintptr_t>(owned_name.c_str());
        // This index tells TDH that the property is not taken as an element of an array.
        descriptor.ArrayIndex = 0xFFFFFFFF;
        if (winemu::TdhGetPropertySize(record, 0, nullptr, 1, &descriptor, &size) != 0) {
          TK_UNIT_LOG(kUnit, kLogDebug, "Failed to get property size: %s", Narrow(name).c_str());
          return Failed();
        }
      } else {
        return BadName(name, property, in_type, flags, expected, remaining);
      }
      // The size may come from TDH or another property and not from the bytes at hand, so it is
      // checked here before the copy.
      if (size > 0xFFFF || size > remaining) return Failed();
      Store(out, std::string(reinterpret_cast<const char*>(data), size));
      length = size;
      return kStatusSuccess;
    }
    case winemu::TDH_INTYPE_GUID:
    case winemu::TDH_INTYPE_SYSTEMTIME:
      if (expected == 16 && remaining >= 16) {
        Store(out, std::string(reinterpret_cast<const char*>(data), 16));
      } else if (expected == 0) {
        // An absent value is sixteen zero bytes and not an empty string, so a successful decode
        // always yields 16 bytes for these two types.
        Store(out, std::string(16, '\0'));
      } else {
        return BadName(name, property, in_type, flags, expected, remaining);
      }
      length = expected;
      return kStatusSuccess;
    case winemu::TDH_INTYPE_SID: {
      uint32_t sid_length = 0;
      std::string text;
      // The declared length plays no part: a SID tells its own size. With two sub-authorities it
      // is 8 + 4 * 2 = 16 bytes.
      if (remaining < 8 || !SidText(data, remaining, &sid_length, &text)) {
        return BadName(name, property, in_type, flags, expected, remaining);
      }
      // SidText also returns true for a valid head whose sub-authorities run past the data,
      // leaving `text` empty; this check turns that case into a failure.
      if (sid_length < 8 || sid_length > remaining) return Failed();
      Store(out, std::move(text));
      length = sid_length;
      return kStatusSuccess;
    }
    case winemu::TDH_INTYPE_COUNTEDSTRING: {
      if (remaining < 2) return Failed();
      // The 2-byte prefix holds the text's length in bytes, without itself. A prefix of 6 gives
      // consumed 8 and chars 8 / 2 - 1 = 3. An odd total would split a character and is refused.
      const uint32_t consumed = static_cast<uint32_t>(ReadLe(data, 2)) + 2;
      if (consumed % 2 != 0 || consumed > remaining) return Failed();
      const uint32_t chars = consumed / 2 - 1;
      WString text(chars, u'\0');
      if (chars > 0) std::memcpy(text.data(), data + 2, 2 * chars);
      Store(out, std::move(text));
      length = consumed;
      return kStatusSuccess;
    }
    default:
      LogShape("Unhandled name", name, in_type, property.nonStructType.OutType, flags, expected,
               remaining);
      return Failed();
  }
}

// `out` should be empty on entry: the length and count indexes of the schema are used directly as
// indexes into it, which works only while element i is property i. Every pass that does not fail
// appends exactly one element, struct arrays included, to keep that match.
NimboStatus DecodeEtwProperties(const winemu::EVENT_RECORD* record,
                                const winemu::TRACE_EVENT_INFO* info, EtwPropertyList& out) {
  if (record == nullptr || info == nullptr) return Failed();
  if (record->UserData == nullptr || record->UserDataLength == 0) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusAnInvalidOrCorruptedEventWasFound);
    return kStatusAnInvalidOrCorruptedEventWasFound;
  }
  const auto* data = static_cast<const uint8_t*>(record->UserData);
  uint32_t remaining = record->UserDataLength;
  // Struct members sit in the same array after the top-level properties. Taking the smaller count
  // keeps the loop inside the array and leaves members to the struct branch.
  const uint32_t top = std::min(info->TopLevelPropertyCount, info->PropertyCount);
  out.reserve(out.size() + top);
  for (uint32_t i = 0; i < top; ++i) {
    const winemu::EVENT_PROPERTY_INFO& property = info->EventPropertyInfoArray[i];
    if (property.NameOffset == 0) return Failed();
    const std::u16string_view name = NameOf(info, property);
    const uint32_t flags = property.Flags;
    // With no bytes left the expected length becomes 0, so the check for too few bytes passes and
    // integers decode to 0.
    uint32_t expected = remaining == 0 ? 0 : property.length;
    // The flags are compared as a whole and not bit by bit, so a combination not named in this
    // chain ends at "Unhandled Flags".
    if (flags == winemu::PropertyParamLength) {
      // Only an earlier property can supply a length, since a later one has no value yet.
      if (property.lengthPropertyIndex >= i) return Failed();
      expected = 0;
    } else if (flags == 0) {
      if (remaining < expected) return Failed();
    } else if (flags == (winemu::PropertyStruct | winemu::PropertyParamCount)) {
      if (property.length != 0 || property.countPropertyIndex >= i) return Failed();
      // The count may be stored in any integer width, so each alternative is tried. A string there
      // matches none and leaves 0, which gives an empty text.
      const EtwPropertyValue& count_value = out[property.countPropertyIndex].value;
      uint64_t count = 0;
      if (const auto* v8 = std::get_if<uint8_t>(&count_value)) count = *v8;
      if (const auto* v16 = std::get_if<uint16_t>(&count_value)) count = *v16;
      if (const auto* v32 = std::get_if<uint32_t>(&count_value)) count = *v32;
      if (const auto* v64 = std::get_if<uint64_t>(&count_value)) {
        count = *v64;
        if (count > 0xFFFFFFFFull) TK_UNIT_LOG(kUnit, kLogDebug, "MAXUINT32 exceeed");
      }
      // Every element takes at least one byte of the event, so a count
      // beyond the bytes left is a corrupt (or hostile) event's: bounding
      // it keeps the rendering finite.
      if (count > remaining) count = remaining;
      WString text;
      const uint16_t first = property.structType.StructStartIndex;
      const uint16_t members = property.structType.NumOfStructMembers;
      // The sum is made in 32 bits, so two large 16-bit values cannot wrap and pass the check.
      if (uint32_t{first} + members > info->PropertyCount) return Failed();
      for (uint64_t element = 0; element < count; ++element) {
        if (element > 0 && remaining == 0) break;  // nothing left for another element
        if (element > 0) text += u", ";
        text += u"[ ";
        for (uint16_t m = 0; m < members; ++m) {
          const winemu::EVENT_PROPERTY_INFO& member = info->EventPropertyInfoArray[first + m];
          if (member.NameOffset == 0) return Failed();
          // Bytes can run out inside an element; its remaining integers then read as 0. Two pairs
          // of 16-bit values over only 6 bytes give "[ 1, 2 ], [ 3, 0 ]".
          uint32_t used = remaining == 0 ? 0 : member.length;
          EtwPropertyValue value;
          TK_RETURN_IF_ERROR(DecodeEtwProperty(record, remaining, data, member,
                                               member.nonStructType.InType, member.Flags,
                                               NameOf(info, member), used, value, out));
          if (m > 0) text += u", ";
          text += EtwPropertyValueToString(value);
          data += used;
          remaining -= used;
        }
        text += u" ]";
      }
      // The alternative is chosen by index: 5 is the wide string, the form in which the whole
      // array is kept as one property.
      out.push_back(EtwProperty{name, EtwPropertyValue(std::in_place_index<5>, std::move(text))});
      continue;
    } else if (flags != winemu::PropertyParamFixedLength && flags != winemu::PropertyHasTags) {
      LogShape("Unhandled Flags", name, property.nonStructType.InType,
               property.nonStructType.OutType, flags, property.length, remaining);
      return Failed();
    }
    EtwPropertyValue value;
    uint32_t used = expected;
    TK_RETURN_IF_ERROR(DecodeEtwProperty(record, remaining, data, property,
                                         property.nonStructType.InType, flags, name, used, value,
                                         out));
    data += used;
    remaining -= used;
    out.push_back(EtwProperty{name, std::move(value)});
  }
  // Bytes beyond the schema are only logged, not treated as a failure, and not even logged for
  // event id 0.
  if (record->EventHeader.EventDescriptor.Id != 0 && remaining > 0) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unused data: %hu", static_cast<unsigned short>(remaining));
  }
  return kStatusSuccess;
}

// The case numbers are the variant's positions, so reordering EtwPropertyValue means changing this
// switch and EtwPropertyValueToUInt16. Signed values were stored by their bits, so a 32-bit -1
// prints as 4294967295.
WString EtwPropertyValueToString(const EtwPropertyValue& value) {
  switch (value.index()) {
    case 0:
      return winemu::Utf8ToUtf16(std::to_string(std::get<0>(value)));
    case 1:
      return winemu::Utf8ToUtf16(std::to_string(std::get<1>(value)));
    case 2:
      return winemu::Utf8ToUtf16(std::to_string(std::get<2>(value)));
    case 3:
      return winemu::Utf8ToUtf16(std::to_string(std::get<3>(value)));
    case 4:
      return winemu::Utf8ToUtf16(std::get<4>(value));
    default:
      return std::get<5>(value);
  }
}

uint16_t EtwPropertyValueToUInt16(const EtwPropertyValue& value) {
  uint64_t wide = 0;
  switch (value.index()) {
    case 0:
      return std::get<0>(value);
    case 1:
      return std::get<1>(value);
    case 2:
      wide = std::get<2>(value);
      break;
    case 3:
      wide = std::get<3>(value);
      break;
    default:
      return 0;
  }
  // A larger value is logged and still cut to its low 16 bits: 70000 becomes 4464.
  if (wide > 0xFFFF) TK_UNIT_LOG(kUnit, kLogDebug, "MAXUINT16 exceeed");
  return static_cast<uint16_t>(wide);
}

// Integers are left as they are, and the value keeps its alternative, so a later lookup by type
// still succeeds.
void ClearEtwPropertyValue(EtwPropertyValue& value) {
  if (auto* narrow = std::get_if<std::string>(&value)) narrow->clear();
  if (auto* wide = std::get_if<WString>(&value)) wide->clear();
}

// The result is built in a local string and moved to `out` only at the end, which keeps `out`
// unchanged on every failure.
NimboStatus FormatEtwMessage(WString& out, std::u16string_view message,
                             const EtwPropertyList& list) {
  // An empty list fails even when the message has no codes to expand.
  if (list.empty()) return Failed();
  WString text;
  text.reserve(message.size() + 32);
  for (size_t i = 0; i < message.size(); ++i) {
    const char16_t c = message[i];
    if (c != u'%') {
      text.push_back(c);
      continue;
    }
    if (i + 1 >= message.size()) return Failed();
    // A code is exactly one digit, and `++i` steps over it. "%10" is therefore element 1 followed
    // by a literal "0".
    const char16_t digit = message[++i];
    const int n = (digit >= u'1' && digit <= u'9') ? digit - u'0' : -1;
    // The negative test must come first: -1 converted to size_t would be huge. "%0" and "%%" both
    // end here as -1.
    if (n < 0 || static_cast<size_t>(n) > list.size()) {
      if (Logging::IsLevelEnabled(kLogDebug)) {
        const std::string m = Narrow(message);
        TK_UNIT_LOG(kUnit, kLogDebug, "Failed to process ETW message [%s] at index [%d]", m.c_str(),
                    n);
      }
      return Failed();
    }
    text += EtwPropertyValueToString(list[static_cast<size_t>(n) - 1].value);
  }
  out = std::move(text);
  return kStatusSuccess;
}

// `left` holds the bits not yet named. For 0x1010 with a row {0x10, "A"}, the walk adds "A",
// leaves 0x1000 and then adds "0x1000". The separator depends on `text`, so names also join onto
// what the caller already put there.
void JoinFlagNames(std::string& text, uint32_t flags, const EtwFlagName (&table)[7]) {
  uint32_t left = flags;
  bool named = false;
  auto add = [&](const std::string& part) {
    if (!text.empty()) text += "|";
    text += part;
    named = true;
  };
  for (const EtwFlagName& row : table) {
    if (row.flag == 0) {
      if (flags == 0) {
        add(row.name);
        break;
      }
      continue;
    }
    // A row matches when any of its bits is still left, and it then takes all of its bits away, so
    // an earlier row can keep a later, overlapping one from being named.
    if ((row.flag & left) != 0) {
      add(row.name);
      left &= ~row.flag;
    }
  }
  // `named` covers flags of 0 with no zero row in the table: nothing is left over, but "0x0" is
  // still written.
  if (!named || left != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", left);
    add(hex);
  }
}

// The size is tested first so that the comparison never reads past the end of a short text.
bool StartsWithWide(const WString& text, const char16_t* chars, size_t count) {
  return text.size() >= count &&
         std::char_traits<char16_t>::compare(text.data(), chars, count) == 0;
}

}  // namespace ETW
