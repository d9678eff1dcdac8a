// The document map's typed scalar members: setters that store Null, Bool,
// U64, S64 and Double values (narrower widths widened), getters that read
// through the value's conversions and enforce the asked width, element
// getters over the list under a key, and the list appenders.
#include <limits>
#include <type_traits>

#include "core/status.h"
#include "document/internal/value_arena.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

// Stores scalars at full 64-bit width and enforces narrower widths only when they are read.
// Setters wrap the number in a value object and hand it to SetValue; appenders hand it to
// AppendValue, which adds it to the list under the key. Getters look the entry up and pass its
// value to one of the Read helpers, which convert it and check the range. The element getters
// differ only in fetching the value through ElementAt first. Failures that go through TK_UNIT_FAIL
// carry the unit name below.
constexpr char kUnit[] = "Map";

// The value's unsigned form checked against the out width.
template <typename Out>
NimboStatus ReadUnsigned(const QuorvelAbstract& value, Out& out) {
  // Read into a 64-bit local first, so that out is written only after the conversion and the range
  // check have both passed.
  uint64_t wide = 0;
  const NimboStatus status = value.GetU64(wide);
  // The value itself decides whether it has an unsigned form: a stored -1 is refused here, while
  // the text "12" is converted.
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  // Every uint64_t fits its own type, so the check is compiled only for the narrower widths.
  if constexpr (!std::is_same_v<Out, uint64_t>) {
    // For uint8_t, 255 passes and 256 is refused. The number is never cut down to fit.
    if (wide > std::numeric_limits<Out>::max()) return TK_UNIT_FAIL(kUnit, kStatusInvalidType);
  }
  // Cannot lose bits, as the value is known to fit by now.
  out = static_cast<Out>(wide);
  return kStatusSuccess;
}

// The value's signed form checked against the out width.
template <typename Out>
NimboStatus ReadSigned(const QuorvelAbstract& value, Out& out) {
  // The same order as in ReadUnsigned: convert, check, and only then write out.
  int64_t wide = 0;
  const NimboStatus status = value.GetS64(wide);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if constexpr (!std::is_same_v<Out, int64_t>) {
    // For int32_t a stored 4294967295 is above 2147483647 and is refused instead of turning into
    // -1.
    if (wide > std::numeric_limits<Out>::max()) return TK_UNIT_FAIL(kUnit, kStatusInvalidType);
    // Signed types need the lower bound as well: for int16_t, -32768 passes and -32769 does not.
    if (wide < std::numeric_limits<Out>::min()) return TK_UNIT_FAIL(kUnit, kStatusInvalidType);
  }
  out = static_cast<Out>(wide);
  return kStatusSuccess;
}

// There is no width to check, so the value writes into out directly and only a failure is wrapped.
NimboStatus ReadBool(const QuorvelAbstract& value, bool& out) {
  const NimboStatus status = value.GetBool(out);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

// Takes whatever the value can give as a double, whole numbers included: a stored -1 reads as
// -1.0.
NimboStatus ReadDouble(const QuorvelAbstract& value, double& out) {
  const NimboStatus status = value.GetDouble(out);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

}  // namespace

// ---- Setters ----------------------------------------------------------

NimboStatus QuorvelMap::SetNull(std::string_view key) {
  // Null has no payload, so the object is created directly. The key exists afterwards, which sets
  // a stored Null apart from an absent key.
  return SetValue(key, internal::NewValue<QuorvelNull>());
}
NimboStatus QuorvelMap::SetBool(std::string_view key, bool value) {
  return SetValue(key, MakeBool(value));
}
// SetValue replaces what the key held, whatever its kind: setting 3 on a key that held a list
// leaves the number 3.
NimboStatus QuorvelMap::SetU64(std::string_view key, uint64_t value) {
  return SetValue(key, MakeU64(value));
}
// The narrower unsigned setters store a U64 value, so the width used for writing is not
// remembered. A number set here can be read with GetU8 as long as it fits.
NimboStatus QuorvelMap::SetU32(std::string_view key, uint32_t value) {
  return SetValue(key, MakeU64(value));
}
NimboStatus QuorvelMap::SetU16(std::string_view key, uint16_t value) {
  return SetValue(key, MakeU64(value));
}
NimboStatus QuorvelMap::SetU8(std::string_view key, uint8_t value) {
  return SetValue(key, MakeU64(value));
}
NimboStatus QuorvelMap::SetS64(std::string_view key, int64_t value) {
  return SetValue(key, MakeS64(value));
}
// Widened as signed, so -1 stays -1. Going through the unsigned form would store
// 18446744073709551615.
NimboStatus QuorvelMap::SetS32(std::string_view key, int32_t value) {
  return SetValue(key, MakeS64(value));
}
NimboStatus QuorvelMap::SetDouble(std::string_view key, double value) {
  return SetValue(key, MakeDouble(value));
}

// ---- Getters ----------------------------------------------------------

NimboStatus QuorvelMap::GetNull(std::string_view key) const {
  const Entry* entry = FindEntry(key);
  // An absent key is an ordinary answer here and is returned without TK_UNIT_FAIL.
  if (entry == nullptr) return kStatusNotFound;
  // IsNull answers with a status, not a bool. A Bool that is false is not Null and gives
  // InvalidType.
  const NimboStatus status = entry->value->IsNull();
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

NimboStatus QuorvelMap::GetBool(std::string_view key, bool& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  // The entry is used only within this call, so no pointer into the map outlives it.
  return ReadBool(*entry->value, out);
}

NimboStatus QuorvelMap::GetU64(std::string_view key, uint64_t& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  return ReadUnsigned(*entry->value, out);
}

// The width comes from the type of out, from which ReadUnsigned is deduced. Changing the parameter
// type changes the range that is enforced.
NimboStatus QuorvelMap::GetU32(std::string_view key, uint32_t& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  return ReadUnsigned(*entry->value, out);
}

NimboStatus QuorvelMap::GetU16(std::string_view key, uint16_t& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  return ReadUnsigned(*entry->value, out);
}

NimboStatus QuorvelMap::GetU8(std::string_view key, uint8_t& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  return ReadUnsigned(*entry->value, out);
}

// Reads numbers stored by the unsigned setters as well, as long as they have a signed form.
NimboStatus QuorvelMap::GetS64(std::string_view key, int64_t& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  return ReadSigned(*entry->value, out);
}

NimboStatus QuorvelMap::GetS32(std::string_view key, int32_t& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  return ReadSigned(*entry->value, out);
}

// There is no 16-bit signed setter in this file; the value comes from a wider setter and has to
// fit when read.
NimboStatus QuorvelMap::GetS16(std::string_view key, int16_t& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  return ReadSigned(*entry->value, out);
}

NimboStatus QuorvelMap::GetDouble(std::string_view key, double& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  return ReadDouble(*entry->value, out);
}

// ---- Element getters --------------------------------------------------

namespace {

// The element at index of the vector under key, for the element getters.
NimboStatus ElementAt(const QuorvelMap& map, std::string_view key, uint64_t index,
                      QuorvelAbstract*& out) {
  // A borrowed pointer: the list stays owned by the map.
  QuorvelVector* vector = nullptr;
  NimboStatus status = map.GetVector(key, vector);
  // A missing key is passed on as it is. A key that holds something other than a list fails with
  // the wrapped status.
  if (status != kStatusSuccess)
    return status == kStatusNotFound ? status : TK_UNIT_FAIL(kUnit, status);
  // An index at or past the end fails here. On success out points at the element inside the list,
  // so the callers read it at once and do not keep it.
  status = vector->GetAt(index, out);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

}  // namespace

// The element is dereferenced only when ElementAt succeeded, so the null it starts from is never
// followed. The other element getters follow the same pattern.
NimboStatus QuorvelMap::GetBoolAt(std::string_view key, uint64_t index, bool& out) const {
  QuorvelAbstract* element = nullptr;
  const NimboStatus status = ElementAt(*this, key, index, element);
  return status != kStatusSuccess ? status : ReadBool(*element, out);
}

NimboStatus QuorvelMap::GetU64At(std::string_view key, uint64_t index, uint64_t& out) const {
  QuorvelAbstract* element = nullptr;
  const NimboStatus status = ElementAt(*this, key, index, element);
  return status != kStatusSuccess ? status : ReadUnsigned(*element, out);
}

NimboStatus QuorvelMap::GetU32At(std::string_view key, uint64_t index, uint32_t& out) const {
  QuorvelAbstract* element = nullptr;
  const NimboStatus status = ElementAt(*this, key, index, element);
  return status != kStatusSuccess ? status : ReadUnsigned(*element, out);
}

// An element of 300 is read here but refused by GetU8At, since the width is checked per read and
// not per list.
NimboStatus QuorvelMap::GetU16At(std::string_view key, uint64_t index, uint16_t& out) const {
  QuorvelAbstract* element = nullptr;
  const NimboStatus status = ElementAt(*this, key, index, element);
  return status != kStatusSuccess ? status : ReadUnsigned(*element, out);
}

NimboStatus QuorvelMap::GetU8At(std::string_view key, uint64_t index, uint8_t& out) const {
  QuorvelAbstract* element = nullptr;
  const NimboStatus status = ElementAt(*this, key, index, element);
  return status != kStatusSuccess ? status : ReadUnsigned(*element, out);
}

NimboStatus QuorvelMap::GetS64At(std::string_view key, uint64_t index, int64_t& out) const {
  QuorvelAbstract* element = nullptr;
  const NimboStatus status = ElementAt(*this, key, index, element);
  return status != kStatusSuccess ? status : ReadSigned(*element, out);
}

NimboStatus QuorvelMap::GetS16At(std::string_view key, uint64_t index, int16_t& out) const {
  QuorvelAbstract* element = nullptr;
  const NimboStatus status = ElementAt(*this, key, index, element);
  return status != kStatusSuccess ? status : ReadSigned(*element, out);
}

NimboStatus QuorvelMap::GetDoubleAt(std::string_view key, uint64_t index, double& out) const {
  QuorvelAbstract* element = nullptr;
  const NimboStatus status = ElementAt(*this, key, index, element);
  return status != kStatusSuccess ? status : ReadDouble(*element, out);
}

// ---- Appenders --------------------------------------------------------

namespace {

// Shared by the appenders. A missing key gets a new list; a key that holds another kind is refused
// and keeps its value. The new value is moved into the list, so no extra holder of it remains.
NimboStatus AppendValue(QuorvelMap& map, std::string_view key, QuorvelValue value) {
  QuorvelVector* vector = nullptr;
  const NimboStatus status = map.GetVectorForAppend(key, vector);
  // Must come before the append, because the list pointer is usable only on success.
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  vector->Append(std::move(value));
  return kStatusSuccess;
}

}  // namespace

NimboStatus QuorvelMap::AppendNull(std::string_view key) {
  return AppendValue(*this, key, internal::NewValue<QuorvelNull>());
}
NimboStatus QuorvelMap::AppendBool(std::string_view key, bool value) {
  return AppendValue(*this, key, MakeBool(value));
}
NimboStatus QuorvelMap::AppendU64(std::string_view key, uint64_t value) {
  return AppendValue(*this, key, MakeU64(value));
}
// Stored as U64, like the numbers from the narrow setters; the list does not record the width.
NimboStatus QuorvelMap::AppendU32(std::string_view key, uint32_t value) {
  return AppendValue(*this, key, MakeU64(value));
}
// Goes through AppendU64, so a refusal passes TK_UNIT_FAIL here in addition to AppendValue.
NimboStatus QuorvelMap::AppendU8(std::string_view key, uint8_t value) {
  const NimboStatus status = AppendU64(key, value);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}
NimboStatus QuorvelMap::AppendS64(std::string_view key, int64_t value) {
  return AppendValue(*this, key, MakeS64(value));
}
// Keeps the Double kind even for whole numbers: 2.0 is written as 2.0 in JSON, not as 2.
NimboStatus QuorvelMap::AppendDouble(std::string_view key, double value) {
  return AppendValue(*this, key, MakeDouble(value));
}

}  // namespace Quorvel
