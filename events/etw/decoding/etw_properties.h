// The decoded properties of one ETW event: DecodeEtwProperties turns an
// event record and its TDH schema information into an ordered list of
// named, typed values (one per top-level property, in schema order, so an
// element's index is its schema index), GetEtwProperty fetches one by name
// with the index where the handler expects it, and the small conversions
// and the message-text expansion that the handlers share live here too.
//
// A property's name is a view into the schema information, which is valid
// only while the handler that received it runs; a list never outlives the
// handler call (the handlers copy what they keep into their records).
//
// Callers: the provider handlers (events/etw/<group>/etw_*_event.cc) on the
// consumer thread of their session.
// Thread-safety: the functions keep no state; a list belongs to one thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/etw/tdh.h"

namespace ETW {

// The alternatives, numbered as the lookup checks them: 0 8-bit, 1 16-bit,
// 2 32-bit (also floats' raw bits, booleans, 32-bit hex), 3 64-bit (also
// doubles' raw bits, pointers, file times; a 4-byte value zero-extended),
// 4 narrow bytes (ANSI strings, binary, GUIDs and SYSTEMTIMEs raw, SIDs as
// text), 5 wide strings (UTF-16 and counted strings, struct-array text).
using EtwPropertyValue = std::variant<uint8_t, uint16_t, uint32_t, uint64_t, std::string, WString>;

struct EtwProperty {
  std::u16string_view name;
  EtwPropertyValue value;
};

using EtwPropertyList = std::vector<EtwProperty>;

// Raised by GetEtwProperty for a missing property or one of another type;
// the handlers catch it around their lookups ("variant type mismatch").
class EtwPropertyLookupError : public std::runtime_error {
 public:
  EtwPropertyLookupError() : std::runtime_error("variant type mismatch") {}
};

// 0 with `out` holding every top-level property; kStatusAnInvalidOrCorruptedEventWasFound
// ("An invalid or corrupted event was found in the store") for an event without user data;
// kStatusUnexpectedFailure for a property that does not fit the bytes or the schema (the
// properties decoded before it stay in `out`).
[[nodiscard]] NimboStatus DecodeEtwProperties(const winemu::EVENT_RECORD* record,
                                              const winemu::TRACE_EVENT_INFO* info,
                                              EtwPropertyList& out);

// One property: `remaining` bytes at `data`, decoded by `in_type` and
// `flags`; `length` is the expected length on entry and the bytes consumed
// on return. `list` is what was decoded before it (for length properties).
[[nodiscard]] NimboStatus DecodeEtwProperty(const winemu::EVENT_RECORD* record, uint32_t remaining,
                                            const uint8_t* data,
                                            const winemu::EVENT_PROPERTY_INFO& property,
                                            uint16_t in_type, uint32_t flags,
                                            std::u16string_view name, uint32_t& length,
                                            EtwPropertyValue& out, const EtwPropertyList& list);

namespace internal {
void LogBadHint(const char* unit, uint16_t hint, std::u16string_view name);
}

// The property `name` of the list, looked for first at index `hint`, then
// from the start (the wrong hint is logged at debug level under `unit`).
// Integer types return the value; string types move the string out of the
// list, so a string can be taken once. Raises EtwPropertyLookupError when no
// element has the name or its value holds another alternative.
template <typename T>
T GetEtwProperty(EtwPropertyList& list, std::u16string_view name, uint16_t hint,
                 const char* unit = "ETW") {
  EtwProperty* found = nullptr;
  if (hint < list.size() && list[hint].name == name) {
    found = &list[hint];
  } else {
    internal::LogBadHint(unit, hint, name);
    for (EtwProperty& p : list) {
      if (p.name == name) {
        found = &p;
        break;
      }
    }
  }
  if (found == nullptr) throw EtwPropertyLookupError();
  T* value = std::get_if<T>(&found->value);
  if (value == nullptr) throw EtwPropertyLookupError();
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, WString>) {
    return std::move(*value);
  } else {
    return *value;
  }
}

// Integers in unsigned decimal, narrow strings from UTF-8, wide copied.
WString EtwPropertyValueToString(const EtwPropertyValue& value);
// 8- and 16-bit as they are, 32- and 64-bit cut to 16 bits ("MAXUINT16
// exceeed" at debug level above 0xFFFF), strings 0.
uint16_t EtwPropertyValueToUInt16(const EtwPropertyValue& value);
// Empties a string alternative.
void ClearEtwPropertyValue(EtwPropertyValue& value);

// Expands "%1" to "%9" of `message` with the list's elements (1-based) into
// `out`. kStatusUnexpectedFailure for an empty list, a final "%", a "%" followed by anything but
// a digit 1-9 or a number beyond the list ("Failed to process ETW message [%S] at index [%d]");
// `out` is then unchanged.
[[nodiscard]] NimboStatus FormatEtwMessage(WString& out, std::u16string_view message,
                                           const EtwPropertyList& list);

struct EtwFlagName {
  uint32_t flag;
  const char* name;
};
// Appends the names of the rows that `flags` meets to `text`, joined by
// "|" (a row of flag 0 matches only flags 0 and ends the walk), and the bits
// no row names as "0x%x".
void JoinFlagNames(std::string& text, uint32_t flags, const EtwFlagName (&table)[7]);

// True when `text` starts with the `count` characters at `chars`.
bool StartsWithWide(const WString& text, const char16_t* chars, size_t count);

}  // namespace ETW
