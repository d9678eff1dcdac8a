// The document map's nested-map members: storing a map under a key (taking
// its body over, or sharing it), reading one out so that writes through it
// land in the document, get-or-create, and the map elements of lists. Maps
// are handed over by moving or sharing a body reference, never by copying
// entries.
#include "core/status.h"
#include "document/internal/value_arena.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

constexpr char kUnit[] = "Map";

}  // namespace

// The caller's map gives up its body here although it is passed as an lvalue. It stays usable but
// empty, and later writes to it do not reach the document.
NimboStatus QuorvelMap::SetMap(std::string_view key, QuorvelMap& map) {
  return SetValue(key, MakeMap(std::move(map)));
}

NimboStatus QuorvelMap::SetMapMoved(std::string_view key, QuorvelMap&& map) {
  return SetValue(key, MakeMap(std::move(map)));
}

// The new value refers to the same body as map, so later writes through either side show in both.
// Sharing a map into itself is accepted and makes a cycle, which the writers report as
// kStatusNestingCycle.
NimboStatus QuorvelMap::SetMapShared(std::string_view key, const QuorvelMap& map) {
  auto value = internal::NewValue<QuorvelMap>();
  value->ShareFrom(map);
  return SetValue(key, std::move(value));
}

// Changes out only on success. Although the method is const, out shares the stored body, so writes
// through it change this document.
NimboStatus QuorvelMap::GetMap(std::string_view key, QuorvelMap& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  if (entry->value->Type() != ValueType::Map) return kStatusInvalidType;
  out.ShareFrom(static_cast<const QuorvelMap&>(*entry->value));
  return kStatusSuccess;
}

NimboStatus QuorvelMap::GetOrAddMap(std::string_view key, QuorvelMap& inout) {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) {
    auto value = internal::NewValue<QuorvelMap>(std::move(inout));
    // SetValue gets a copy of the pointer, not a moved one, so this reference stays valid for
    // giving the body back to inout.
    const QuorvelMap& nested = *value;
    (void)SetValue(key, value);
    inout.ShareFrom(nested);
    return kStatusSuccess;
  }
  if (entry->value->Type() != ValueType::Map) return TK_UNIT_FAIL(kUnit, kStatusInvalidType);
  // Holds its own reference to the value, because inout may be what keeps the entry's map alive,
  // and ShareFrom makes it let go of its old body.
  const QuorvelValue nested = entry->value;
  inout.ShareFrom(static_cast<const QuorvelMap&>(*nested));
  return kStatusSuccess;
}

// The list is looked up first, so when the key holds another kind, map keeps its entries.
NimboStatus QuorvelMap::AppendMap(std::string_view key, QuorvelMap& map) {
  QuorvelVector* list = nullptr;
  const NimboStatus status = GetVectorForAppend(key, list);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return list->AppendMap(map);
}

NimboStatus QuorvelMap::AppendMapShared(std::string_view key, const QuorvelMap& map) {
  QuorvelVector* list = nullptr;
  const NimboStatus status = GetVectorForAppend(key, list);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  auto value = internal::NewValue<QuorvelMap>();
  value->ShareFrom(map);
  list->Append(std::move(value));
  return kStatusSuccess;
}

NimboStatus QuorvelMap::AppendMapObject(std::string_view key, QuorvelValue value) {
  // Checked before the list is fetched, so a refused null does not create a list under an absent
  // key.
  if (!value) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  QuorvelVector* list = nullptr;
  const NimboStatus status = GetVectorForAppend(key, list);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  list->Append(std::move(value));
  return kStatusSuccess;
}

NimboStatus QuorvelMap::GetMapAt(std::string_view key, uint64_t index, QuorvelMap& out) const {
  QuorvelVector* list = nullptr;
  NimboStatus status = GetVector(key, list);
  // An absent key is returned plainly as an ordinary answer; a value of another kind goes through
  // the failure macro.
  if (status != kStatusSuccess)
    return status == kStatusNotFound ? status : TK_UNIT_FAIL(kUnit, status);
  status = list->GetMapAt(index, out);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

}  // namespace Quorvel
