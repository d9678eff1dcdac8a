// The document map's core: the shared body (a flat vector of entries sorted
// by key), insert or replace, lookup and removal, body sharing and moving,
// the deep copies (Clone, CopyFrom, Merge, AddMissing, MergeMissing, the
// redacting copies), DataSize and the vector checks the typed members reuse.
// Compare is in quorvel_compare.cc with the other kinds' orders.
#include "document/values/quorvel_map.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/logging/unit_trace.h"
#include "document/internal/value_arena.h"

namespace Quorvel {
namespace {

constexpr char kUnit[] = "Map";

// The last byte first: nearly every key is told apart there, without the
// library call of a full comparison.
bool IsCompanionKey(std::string_view key) {
  return key.size() >= kRawValueSuffix.size() && key.back() == kRawValueSuffix.back() &&
         key.ends_with(kRawValueSuffix);
}

// Lets Entries return a reference for a map without a body, so that reading such a map does not
// allocate one.
const QuorvelMap::EntryList& EmptyEntries() {
  static const QuorvelMap::EntryList empty;
  return empty;
}

}  // namespace

// ---- Construction, moving, sharing ------------------------------------

QuorvelMap::QuorvelMap(QuorvelMap&& source) noexcept
    : QuorvelAbstract(ValueType::Map), body_(std::move(source.body_)) {}

QuorvelMap& QuorvelMap::operator=(QuorvelMap&& source) noexcept {
  MoveAssign(source);
  return *this;
}

QuorvelMap::~QuorvelMap() {
  // A document's values are released in one batch.
  internal::ValueArena::ReleaseBatch batch;
  // Reset explicitly while the batch is open: left to the implicit member destruction, the body
  // would go only after the batch object had ended.
  body_.reset();
}

void QuorvelMap::MoveAssign(QuorvelMap& source) noexcept {
  // Without this test a self-move would end in the reset below and lose the map's own entries.
  if (&source == this) return;
  body_ = std::move(source.body_);
  source.body_.reset();
}

void QuorvelMap::ShareFrom(const QuorvelMap& other) {
  if (&other == this) return;
  // The other map must have a body before it is shared. Copying a null pointer would leave two
  // unrelated maps, each creating its own body at its first write.
  other.EnsureBody();
  body_ = other.body_;
}

bool QuorvelMap::SharesBodyWith(const QuorvelMap& other) const {
  // Two maps without bodies do not share: a write to one would not show in the other.
  return body_ != nullptr && body_ == other.body_;
}

// Const because body_ is mutable; readers and ShareFrom may need a body on a map they see as
// const. Every writing member goes through here or tests body_ first.
QuorvelMap::Body& QuorvelMap::EnsureBody() const {
  if (!body_) body_ = internal::NewValue<Body>();
  return *body_;
}

void QuorvelMap::ReserveMore(size_t count) {
  if (count == 0) return;
  EntryList& entries = EnsureBody().entries;
  entries.reserve(entries.size() + count);
}

QuorvelValue MakeMap(QuorvelMap&& map) { return internal::NewValue<QuorvelMap>(std::move(map)); }

// ---- Entries ----------------------------------------------------------

namespace {

// Unsigned byte-wise order of two keys, a prefix first.
inline int CompareKeys(std::string_view a, std::string_view b) { return a.compare(b); }

// The size test settles keys of different length without looking at their bytes.
inline bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareKeys(a, b) == 0;
}

// Takes an entry and a bare key, in the argument order std::lower_bound uses, so a search need not
// build an Entry.
bool KeyLess(const QuorvelMap::Entry& entry, std::string_view key) {
  return CompareKeys(entry.key, key) < 0;
}

bool EntryLess(const QuorvelMap::Entry& a, const QuorvelMap::Entry& b) {
  return CompareKeys(a.key, b.key) < 0;
}

}  // namespace

// Sorts only the tail and then merges it, which costs less than sorting everything again when a
// long prefix is already in order. Entries move, so pointers into the list are stale afterwards if
// there was a tail. Keys are distinct across prefix and tail, so the merge never meets a tie.
void QuorvelMap::Normalize(Body& body) {
  EntryList& entries = body.entries;
  if (body.sorted == entries.size()) return;
  Entry* const middle = entries.begin() + body.sorted;
  std::sort(middle, entries.end(), EntryLess);
  std::inplace_merge(entries.begin(), middle, entries.end(), EntryLess);
  body.sorted = static_cast<uint32_t>(entries.size());
}

// Binary search in the sorted prefix, then a linear scan of the tail. FindOrInsert keeps the tail
// at no more than kTailLimit entries, which bounds the scan. The pointer is mutable even from a
// const map, since the body belongs to every map that shares it; it lasts until entries are
// inserted, removed or sorted.
QuorvelMap::Entry* QuorvelMap::FindEntry(std::string_view key) const {
  if (!body_) return nullptr;
  EntryList& entries = body_->entries;
  Entry* const sorted_end = entries.begin() + body_->sorted;
  Entry* const it = std::lower_bound(entries.begin(), sorted_end, key, KeyLess);
  if (it != sorted_end && SameKey(it->key, key)) return it;
  for (Entry* tail = sorted_end; tail != entries.end(); ++tail) {
    if (SameKey(tail->key, key)) return tail;
  }
  return nullptr;
}

// Returns a slot whose value is null when the key is new. The caller must fill it before anything
// else reads the map, because walks and lookups dereference values without testing them.
QuorvelMap::Entry& QuorvelMap::FindOrInsert(std::string_view key) {
  Body& body = EnsureBody();
  EntryList& entries = body.entries;
  // Builders and readers of sorted input append keys in ascending order.
  const bool all_sorted = body.sorted == entries.size();
  // A tail rules this path out even for the largest key: setting sorted to the full size would
  // then declare the unsorted tail sorted, and binary searches would miss keys.
  if (all_sorted && (entries.empty() || CompareKeys(entries.back().key, key) < 0)) {
    if (IsCompanionKey(key)) ++body.companions;
    entries.push_back(Entry{std::string(key), nullptr});
    body.sorted = static_cast<uint32_t>(entries.size());
    return entries.back();
  }
  // Past this point the key is known to be new, so the companion count goes up exactly once and no
  // duplicate can enter the tail.
  if (Entry* found = FindEntry(key)) return *found;
  if (IsCompanionKey(key)) ++body.companions;
  // Example: a map of 17 ascending keys receives smaller keys out of order. Sixteen of them
  // collect in the tail (size 33, sorted 17). The next one finds 33 - 17 = 16, so the tail is
  // merged (sorted 33) and the new key starts another tail at size 34.
  if (entries.size() - body.sorted >= kTailLimit) {
    Normalize(body);
  }
  // Small maps stay fully sorted (a shift of a few entries is cheaper than
  // a tail); larger ones collect out-of-order keys in the tail.
  if (entries.size() <= kTailLimit && body.sorted == entries.size()) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), key, KeyLess);
    const auto inserted = entries.insert(it, Entry{std::string(key), nullptr});
    body.sorted = static_cast<uint32_t>(entries.size());
    return *inserted;
  }
  entries.push_back(Entry{std::string(key), nullptr});
  return entries.back();
}

void QuorvelMap::AdoptSortedEntries(EntryList&& adopted, internal::ValueArena* arena) {
  // Room borrowed from the arena stays only with a body made from the same
  // arena here: that body is a value of the arena and keeps the room alive.
  // Any other body takes the entries into a list of its own.
  const bool keep_room = !body_ && arena != nullptr;
  if (!body_) {
    body_ = keep_room ? std::allocate_shared<Body>(internal::ArenaAllocator<Body>(arena))
                      : internal::NewValue<Body>();
  }
  Body& target = *body_;
  // The companion count must cover adopted keys too, or DropCompanion would take its shortcut and
  // leave a stale companion behind.
  for (const Entry& entry : adopted) {
    if (IsCompanionKey(entry.key)) ++target.companions;
  }
  EntryList& entries = target.entries;
  // The whole list is taken over only if its room can outlive this call. Otherwise the strings and
  // handles are moved one by one into room owned by this body.
  if (entries.empty() && (keep_room || !adopted.borrowed())) {
    entries = std::move(adopted);
  } else {
    entries.reserve(entries.size() + adopted.size());
    for (Entry& entry : adopted) entries.push_back(std::move(entry));
  }
  // Marks everything as sorted without checking. This relies on the caller passing strictly
  // ascending keys to a map without entries; otherwise lookups would fail silently.
  target.sorted = static_cast<uint32_t>(entries.size());
}

NimboStatus QuorvelMap::SetValue(std::string_view key, QuorvelValue value) {
  // A null handle would break every later reader of the entry.
  if (!value) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  Entry& entry = FindOrInsert(key);
  // The old value is released after the entry holds the new one, so its
  // destruction sees a consistent body.
  QuorvelValue old = std::exchange(entry.value, std::move(value));
  return kStatusSuccess;
}

NimboStatus QuorvelMap::Find(std::string_view key, Position& position) const {
  // A position handed out must not move when the entries are walked later.
  if (body_) Normalize(*body_);
  Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  position = entry;
  return kStatusSuccess;
}

bool QuorvelMap::HasKey(std::string_view key, int32_t* kind) const {
  // FindEntry alone is enough here and in the getters below: the pointer is used at once and not
  // handed out, so the tail can stay unsorted.
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return false;
  if (kind != nullptr) *kind = entry->value->TypeTag();
  return true;
}

NimboStatus QuorvelMap::GetValuePtr(std::string_view key, QuorvelAbstract*& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  // The raw pointer does not extend the value's life; replacing or removing the entry may destroy
  // it. GetValueShared gives a handle that keeps it alive.
  out = entry->value.get();
  return kStatusSuccess;
}

NimboStatus QuorvelMap::GetValueShared(std::string_view key, QuorvelValue& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  out = entry->value;
  return kStatusSuccess;
}

NimboStatus QuorvelMap::Remove(std::string_view key) {
  Entry* entry = FindEntry(key);
  if (entry == nullptr) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  Body& body = *body_;
  // Held until the function returns, so the value is released only after the entry is gone and the
  // counts are right again.
  QuorvelValue old = std::move(entry->value);
  if (IsCompanionKey(key)) --body.companions;
  const size_t index = static_cast<size_t>(entry - body.entries.data());
  // Only an entry from the sorted prefix shortens it. With sorted 17 and size 19, removing index 3
  // leaves sorted 16 and a tail of 2, while removing index 18 leaves sorted 17 and a tail of 1.
  // Erasing keeps the order of the rest, so no sorting is needed.
  if (index < body.sorted) --body.sorted;
  body.entries.erase(body.entries.begin() + index);
  return kStatusSuccess;
}

bool QuorvelMap::IsEmpty() const { return !body_ || body_->entries.empty(); }

uint64_t QuorvelMap::Size() const { return body_ ? body_->entries.size() : 0; }

NimboStatus QuorvelMap::GetKeys(std::vector<std::string>& out) const {
  out.clear();
  const EntryList& entries = Entries();
  out.reserve(entries.size());
  for (const Entry& entry : entries) out.push_back(entry.key);
  return kStatusSuccess;
}

// A const call may still reorder the entries, as it merges the tail first. Code that walks the
// result therefore sees key order, but pointers obtained earlier from FindEntry may no longer name
// the same entry.
const QuorvelMap::EntryList& QuorvelMap::Entries() const {
  if (!body_) return EmptyEntries();
  Normalize(*body_);
  return body_->entries;
}

NimboStatus QuorvelMap::Clear() {
  if (body_) {
    // Values are released after the body is already empty, in one batch.
    internal::ValueArena::ReleaseBatch batch;
    // Declared after the batch, so it is destroyed first and its values are released while the
    // batch is still open. The body itself stays, and with it the sharing between maps.
    EntryList old;
    old.swap(body_->entries);
    body_->sorted = 0;
    body_->companions = 0;
  }
  return kStatusSuccess;
}

// entries must be sorted by key (they are built from a walk of a map).
void QuorvelMap::ReplaceEntries(EntryList&& entries) {
  Body& body = EnsureBody();
  uint32_t companions = 0;
  for (const Entry& entry : entries) {
    if (IsCompanionKey(entry.key)) ++companions;
  }
  // The old entries live until the function ends, when the body already has its new list and
  // matching counts. The body object is kept, so maps sharing it see the new entries.
  EntryList old = std::exchange(body.entries, std::move(entries));
  body.sorted = static_cast<uint32_t>(body.entries.size());
  body.companions = companions;
}

std::string QuorvelMap::CompanionKey(std::string_view key) {
  std::string companion;
  companion.reserve(key.size() + kRawValueSuffix.size());
  companion.append(key);
  companion.append(kRawValueSuffix);
  return companion;
}

void QuorvelMap::DropCompanion(std::string_view key) {
  // The count spares clean maps the building of a key string and a lookup each time text is
  // stored.
  if (!body_ || body_->companions == 0) return;
  const std::string companion = CompanionKey(key);
  // Remove traces an absent key as a failure. A missing companion is normal here, so its presence
  // is tested first.
  if (FindEntry(companion) != nullptr) (void)Remove(companion);
}

// ---- Copies -----------------------------------------------------------

NimboStatus QuorvelMap::CloneEntries(const QuorvelMap& other, EntryList& out) {
  // The guard is keyed by the body, not the map object: several maps can share one body, and a
  // cycle through such sharing shows only in the body's address. A map without a body has no such
  // address and uses its own.
  NestingGuard guard(other.body_ ? static_cast<const void*>(other.body_.get()) : &other);
  if (guard.status() != kStatusSuccess) return TK_UNIT_FAIL(kUnit, guard.status());
  const EntryList& entries = other.Entries();
  out.reserve(entries.size());
  for (const Entry& entry : entries) {
    QuorvelValue copy;
    const NimboStatus status = entry.value->Clone(copy);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    out.push_back(Entry{entry.key, std::move(copy)});
  }
  return kStatusSuccess;
}

// Since out is reset first, it is null after a failure. The new map receives its entries only once
// every clone has succeeded.
NimboStatus QuorvelMap::Clone(QuorvelValue& out) const {
  out.reset();
  auto copy = internal::NewValue<QuorvelMap>();
  EntryList entries;
  const NimboStatus status = CloneEntries(*this, entries);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  copy->ReplaceEntries(std::move(entries));
  out = std::move(copy);
  return kStatusSuccess;
}

NimboStatus QuorvelMap::CopyFrom(const QuorvelMap& other) {
  // Cloning into a local list first keeps the source readable when it shares this body, and leaves
  // this map as it was if a clone fails.
  EntryList entries;
  const NimboStatus status = CloneEntries(other, entries);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  ReplaceEntries(std::move(entries));
  return kStatusSuccess;
}

NimboStatus QuorvelMap::Merge(const QuorvelMap& other) {
  // Gives the nesting guard below a body address to work with, even if this map was never written.
  EnsureBody();
  if (SharesBodyWith(other)) return kStatusSuccess;
  NestingGuard guard(body_.get());
  if (guard.status() != kStatusSuccess) return TK_UNIT_FAIL(kUnit, guard.status());
  // Indexed walk: storing into this map cannot move other's entries (the
  // bodies differ), but it keeps the walk safe whatever a value holds.
  for (size_t i = 0; i < other.Entries().size(); ++i) {
    const Entry& entry = other.Entries()[i];
    QuorvelValue copy;
    const NimboStatus status = entry.value->Clone(copy);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    (void)SetValue(other.Entries()[i].key, std::move(copy));
  }
  return kStatusSuccess;
}

NimboStatus QuorvelMap::AddMissing(const QuorvelMap& other) {
  EnsureBody();
  if (SharesBodyWith(other)) return kStatusSuccess;
  NestingGuard guard(body_.get());
  if (guard.status() != kStatusSuccess) return TK_UNIT_FAIL(kUnit, guard.status());
  for (size_t i = 0; i < other.Entries().size(); ++i) {
    const Entry& entry = other.Entries()[i];
    // Presence of the key is what counts: a key that holds a Null value here is not overwritten.
    if (FindEntry(entry.key) != nullptr) continue;
    QuorvelValue copy;
    const NimboStatus status = entry.value->Clone(copy);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    (void)SetValue(other.Entries()[i].key, std::move(copy));
  }
  return kStatusSuccess;
}

NimboStatus QuorvelMap::MergeMissing(const QuorvelMap& other) {
  EnsureBody();
  other.EnsureBody();
  return MergeMissingAt(other);
}

// Example: {a:1, p:{x:1}} merged with {a:2, p:{x:5, y:3}, q:4} gives {a:1, p:{x:1, y:3}, q:4}.
// Where the kinds differ, or both sides hold scalars, this map's value stays and nothing is
// reported.
NimboStatus QuorvelMap::MergeMissingAt(const QuorvelMap& other) {
  EnsureBody();
  NestingGuard guard(body_.get());
  if (guard.status() != kStatusSuccess) return TK_UNIT_FAIL(kUnit, guard.status());
  NimboStatus result = kStatusSuccess;
  // Indexed walk with fresh reads: a nested merge may store into a body that
  // other also reaches through sharing.
  for (size_t i = 0; i < other.Entries().size(); ++i) {
    // The key and the value handle are copied, not referenced, because a store during this step
    // can move or replace the entry they came from.
    const std::string key = other.Entries()[i].key;
    const QuorvelValue theirs = other.Entries()[i].value;
    Entry* mine = FindEntry(key);
    NimboStatus status = kStatusSuccess;
    if (mine == nullptr) {
      QuorvelValue copy;
      status = theirs->Clone(copy);
      if (status == kStatusSuccess) status = SetValue(key, std::move(copy));
    } else if (mine->value->Type() == ValueType::Map && theirs->Type() == ValueType::Map) {
      const QuorvelValue nested = mine->value;  // kept alive through the merge
      status =
          static_cast<QuorvelMap&>(*nested).MergeMissingAt(static_cast<const QuorvelMap&>(*theirs));
    }
    if (status != kStatusSuccess) {
      TK_UNIT_TRACE_SET(kUnit, status);
      // Overwritten by each later failure, so the caller learns the last one, while the remaining
      // keys are still merged.
      result = status;
    }
  }
  return result;
}

NimboStatus QuorvelMap::RedactEntries(const QuorvelMap& source, const KeyPredicate& predicate,
                                      std::string_view replacement, EntryList& out) {
  // An empty std::function would throw when called, so it is refused before any entry is visited.
  if (!predicate) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  NestingGuard guard(source.body_ ? static_cast<const void*>(source.body_.get()) : &source);
  if (guard.status() != kStatusSuccess) return TK_UNIT_FAIL(kUnit, guard.status());
  const EntryList& entries = source.Entries();
  out.reserve(entries.size());
  for (const Entry& entry : entries) {
    QuorvelValue copy;
    NimboStatus status = kStatusSuccess;
    switch (entry.value->Type()) {
      case ValueType::String:
        // The text is replaced by a String holding the replacement; the original is not cloned at
        // all, so it never reaches the copy.
        if (predicate(entry.key)) {
          copy = internal::NewValue<QuorvelString>(std::string(replacement), false);
        } else {
          status = entry.value->Clone(copy);
        }
        break;
      case ValueType::Map:
        // The map's own key is not put to the predicate: a map under an accepted key is still
        // copied, and only its inner keys decide what is replaced.
        status = static_cast<const QuorvelMap&>(*entry.value)
                     .CloneRedacted(copy, predicate, replacement);
        break;
      case ValueType::Vector:
        // The elements of a vector have no keys of their own, so the verdict on the vector's key
        // is passed down for them.
        status = static_cast<const QuorvelVector&>(*entry.value)
                     .CloneRedacted(copy, predicate, replacement, predicate(entry.key));
        break;
      case ValueType::Bool:
      case ValueType::U64:
      case ValueType::S64:
      case ValueType::Double:
        // A numeric PIN or token is as secret as a text one.
        if (predicate(entry.key)) {
          copy = internal::NewValue<QuorvelString>(std::string(replacement), false);
        } else {
          status = entry.value->Clone(copy);
        }
        break;
      // A Null ends up here and is copied even under an accepted key.
      default:
        status = entry.value->Clone(copy);
        break;
    }
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    out.push_back(Entry{entry.key, std::move(copy)});
  }
  return kStatusSuccess;
}

NimboStatus QuorvelMap::CloneRedacted(QuorvelValue& out, KeyPredicate predicate,
                                      std::string_view replacement) const {
  out.reset();
  EntryList entries;
  const NimboStatus status = RedactEntries(*this, predicate, replacement, entries);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  auto copy = internal::NewValue<QuorvelMap>();
  copy->ReplaceEntries(std::move(entries));
  out = std::move(copy);
  return kStatusSuccess;
}

NimboStatus QuorvelMap::AssignRedacted(const QuorvelMap& source, KeyPredicate predicate,
                                       std::string_view replacement) {
  // The redacted list is complete before ReplaceEntries touches this body, so source may be this
  // map itself.
  EntryList entries;
  const NimboStatus status = RedactEntries(source, predicate, replacement, entries);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  ReplaceEntries(std::move(entries));
  return kStatusSuccess;
}

uint64_t QuorvelMap::DataSize() const {
  NestingGuard guard(body_ ? static_cast<const void*>(body_.get()) : this);
  // A tree that is too deep or cyclic adds 0 from the level where the guard refuses, so the sum
  // can be too small without any error being returned.
  if (guard.status() != kStatusSuccess) return 0;
  uint64_t size = 0;
  // Example: a key "ab" whose value reports 4 adds 2 + 4 = 6.
  for (const Entry& entry : Entries()) size += entry.key.size() + entry.value->DataSize();
  return size;
}

// ---- Vectors under keys -----------------------------------------------

NimboStatus QuorvelMap::GetVector(std::string_view key, QuorvelVector*& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  if (entry->value->Type() != ValueType::Vector) return TK_UNIT_FAIL(kUnit, kStatusInvalidType);
  out = static_cast<QuorvelVector*>(entry->value.get());
  return kStatusSuccess;
}

NimboStatus QuorvelMap::GetVectorForAppend(std::string_view key, QuorvelVector*& out) {
  Entry* entry = FindEntry(key);
  if (entry == nullptr) {
    auto vector = internal::NewValue<QuorvelVector>();
    // Taken before the handle is moved into the map. The object does not move with its handle, so
    // the pointer stays good as long as the map keeps the vector.
    out = vector.get();
    (void)SetValue(key, std::move(vector));
    return kStatusSuccess;
  }
  if (entry->value->Type() != ValueType::Vector) return TK_UNIT_FAIL(kUnit, kStatusInvalidType);
  out = static_cast<QuorvelVector*>(entry->value.get());
  return kStatusSuccess;
}

NimboStatus QuorvelMap::GetVectorSize(std::string_view key, uint64_t& out) const {
  QuorvelVector* vector = nullptr;
  const NimboStatus status = GetVector(key, vector);
  // Returned without another trace, because GetVector has already traced a value of the wrong
  // kind.
  if (status != kStatusSuccess) return status;
  out = vector->Size();
  return kStatusSuccess;
}

NimboStatus QuorvelMap::EnsureVector(std::string_view key) {
  QuorvelVector* vector = nullptr;
  // Both an absent key and a value of another kind fall through to the store below, which discards
  // whatever the key held. GetVectorForAppend instead refuses another kind and keeps it.
  if (GetVector(key, vector) == kStatusSuccess) return kStatusSuccess;
  (void)SetValue(key, internal::NewValue<QuorvelVector>());
  return kStatusSuccess;
}

}  // namespace Quorvel
