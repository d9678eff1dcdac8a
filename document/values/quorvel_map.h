// Quorvel::QuorvelMap: the document map, a value of kind Map that maps key
// text to shared document values. Policies, configuration sections, events,
// alerts, action responses and every outgoing document are trees of maps,
// vectors and scalar values built and read through this class: typed setters
// and getters, text with raw companions, nested maps and lists, dotted key
// paths, copies, merges, comparison and the JSON/MessagePack entry points.
//
// The entries live in a body held by shared pointer: several map objects may
// refer to one body (ShareFrom, GetMap, GetOrAddMap, GetMapAt), and whatever
// is done through one of them is seen through all. There is no
// copy-on-write; independent copies are made only by Clone, CopyFrom, Merge
// and the other clone-based operations. The body is a flat vector of entries
// kept sorted by key in ascending unsigned byte order (a shorter key that is
// a prefix of a longer one first): lookups are binary searches, walks visit
// keys in that order without sorting, and appending keys in ascending order
// (as the writers and most builders do) costs no shifting. A map that was
// never written has no body at all.
//
// Keys are exact byte strings (the empty key included); only the *ByPath
// members interpret dots and brackets.
//
// Statuses (NimboStatus): 0 success, kStatusInvalidParameter missing text, kStatusNotFound absent
// key, kStatusInvalidType a value of another kind (or a conversion that failed), kStatusOutOfRange
// an index beyond a list's end, kStatusUnexpectedFailure a Unicode with an encoding tag above 5,
// and the nesting statuses of quorvel_value.h for trees too deep or cyclic. Out arguments are
// written only on success unless a member says otherwise. Failures write the
// level-8 "Cleanup status" trace line of the unit "Map"; absent keys of the
// readers are not traced.
//
// Thread-safety: none of its own. A map, every map that shares its body and
// every value reachable from it are used by one thread at a time, reads
// included (a read may create a body, or copy a String value's slice). The
// reference counts of bodies and values are atomic, so holders on different
// threads may release them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"
#include "document/internal/arena_list.h"
#include "document/values/quorvel_value.h"
#include "winemu/base/wstring.h"

namespace StringLib {
class Unicode;
}  // namespace StringLib

namespace Quorvel {

namespace internal {
class ValueArena;
}  // namespace internal

// The encoding argument of QuorvelMap::Unserialize.
enum class SerializationEncoding : int32_t {
  Msgpack = 1,
  Json = 2,
};

// The key suffix of raw-value companions.
inline constexpr std::string_view kRawValueSuffix = "_raw_value";

class QuorvelMap final : public QuorvelAbstract {
 public:
  // One entry of a body: the key and the shared value.
  struct Entry {
    std::string key;
    QuorvelValue value;
  };
  // The entries of a body, in key order: an array with pointer iterators
  // (range-for, size, indexing), std::vector-like.
  using EntryList = internal::ArenaList<Entry>;
  // The entry position that Find gives out. It stays valid while the entry
  // lives and no entry is inserted into or removed from the body (replacing
  // the value of an existing key, reads and walks keep it valid).
  using Position = Entry*;

  // A new map without a body (no container is allocated until it is used).
  QuorvelMap() : QuorvelAbstract(ValueType::Map) {}
  // ConstructMove: takes over the source's body; the source is left without
  // one (its next use starts a new, empty body that nobody else sees).
  QuorvelMap(QuorvelMap&& source) noexcept;
  // MoveAssign.
  QuorvelMap& operator=(QuorvelMap&& source) noexcept;
  // Maps are shared (ShareFrom) or deep-copied (CopyFrom, Clone), never
  // copied implicitly.
  QuorvelMap(const QuorvelMap&) = delete;
  QuorvelMap& operator=(const QuorvelMap&) = delete;
  // Releases this map's reference to its body.
  ~QuorvelMap() override;

  // ---- Body sharing and moving -----------------------------------------

  // Nothing when source is this map; else takes the source's body (none if
  // it had none), leaves the source without one and releases this map's old
  // body reference.
  void MoveAssign(QuorvelMap& source) noexcept;
  // This map refers to other's body (other gets one first when it has none);
  // this map's old body reference is released.
  void ShareFrom(const QuorvelMap& other);
  // True when both maps refer to one body.
  bool SharesBodyWith(const QuorvelMap& other) const;

  // ---- Entries ---------------------------------------------------------

  // Inserts the entry, or replaces the value of an existing one (keeping its
  // place); the caller's value object itself is stored. 0, or kStatusInvalidParameter for a null
  // value (nothing stored).
  NimboStatus SetValue(std::string_view key, QuorvelValue value);
  // position = the entry of key; 0, or kStatusNotFound (not traced).
  NimboStatus Find(std::string_view key, Position& position) const;
  // True when key is present; *kind (when not null) receives its type tag.
  bool HasKey(std::string_view key, int32_t* kind = nullptr) const;
  // out = the value under key, borrowed (the map keeps it); 0 or kStatusNotFound.
  NimboStatus GetValuePtr(std::string_view key, QuorvelAbstract*& out) const;
  // out = the shared value under key; 0 or kStatusNotFound (out untouched).
  NimboStatus GetValueShared(std::string_view key, QuorvelValue& out) const;
  // Erases the entry; kStatusNotFound (traced) when the key is absent.
  NimboStatus Remove(std::string_view key);
  bool IsEmpty() const;
  uint64_t Size() const;
  // out emptied, then every key appended in key order. Always 0.
  NimboStatus GetKeys(std::vector<std::string>& out) const;
  // The entries in key order (an empty list for a map without body). Valid
  // until an entry is inserted or removed.
  const EntryList& Entries() const;

  // ---- Copies, merges, comparison --------------------------------------

  // Removes every entry of the body (seen by every map sharing it). 0.
  NimboStatus Clear() override;
  // A new map holding clones of every entry (shares nothing with this one).
  NimboStatus Clone(QuorvelValue& out) const override;
  // This map's entries replaced by clones of other's entries (seen by every
  // map sharing this body). The clones are made before anything is removed,
  // so a source that shares this map's body (or is this map) leaves it as it
  // was, and a failure (nesting status) leaves it unchanged.
  NimboStatus CopyFrom(const QuorvelMap& other);
  // Adds what this map lacks, recursively into maps present on both sides;
  // keeps this map's values. 0 or the last failing status (traced "Set
  // status"); the walk goes on after a failure.
  NimboStatus MergeMissing(const QuorvelMap& other);
  // Adds clones of other's top-level entries whose keys this map lacks (no
  // recursion). 0 or the first clone failure (nesting status).
  NimboStatus AddMissing(const QuorvelMap& other);
  // Stores a clone of every entry of other under its key, replacing the
  // value of an equal key; entries under other keys stay. Merging a map
  // that shares this body changes nothing. 0, or the nesting status of the
  // first entry that cannot be cloned (entries stored before it stay).
  NimboStatus Merge(const QuorvelMap& other);
  // A new map in out: a deep copy in which every scalar (text, number,
  // boolean) under a key that the predicate accepts is replaced by a text
  // copy of replacement (needsEscape clear); vectors under accepted keys
  // have their scalar elements replaced; nested maps are redacted by their
  // own keys; nulls stay. 0 or the nesting status.
  NimboStatus CloneRedacted(QuorvelValue& out, KeyPredicate predicate,
                            std::string_view replacement) const;
  // This map's entries replaced by the redacted copy of source (built first,
  // so a source sharing this body works and a failure changes nothing).
  NimboStatus AssignRedacted(const QuorvelMap& source, KeyPredicate predicate,
                             std::string_view replacement);
  // Type tags first (a map orders after every other kind); then fewer
  // entries first; then the entries in key order: the first differing key
  // decides (the map with the smaller key orders first), equal keys compare
  // their values, and the first nonzero result is returned.
  int Compare(const QuorvelAbstract& other) const override;

  // ---- Vectors under keys ----------------------------------------------

  // The vector under key: kStatusNotFound absent (not traced), kStatusInvalidType another kind
  // (traced).
  NimboStatus GetVector(std::string_view key, QuorvelVector*& out) const;
  // The vector under key, created empty when the key is absent; kStatusInvalidType (traced)
  // for another kind, nothing changed then.
  NimboStatus GetVectorForAppend(std::string_view key, QuorvelVector*& out);
  // The element count of the vector under key; 0, kStatusNotFound or kStatusInvalidType.
  NimboStatus GetVectorSize(std::string_view key, uint64_t& out) const;
  // After it the key holds a vector: an existing vector stays, anything else
  // is replaced by an empty one. Always 0.
  NimboStatus EnsureVector(std::string_view key);

  // ---- Typed scalar values ---------------------------------------------
  // Setters store a new value (unsigned widths as U64, signed as S64) and
  // return 0. Getters convert through the value's getter and enforce the out
  // width (kStatusInvalidType outside it); the signed getters also trace an absent key.

  NimboStatus SetNull(std::string_view key);
  NimboStatus SetBool(std::string_view key, bool value);
  NimboStatus SetU64(std::string_view key, uint64_t value);
  NimboStatus SetU32(std::string_view key, uint32_t value);
  NimboStatus SetU16(std::string_view key, uint16_t value);
  NimboStatus SetU8(std::string_view key, uint8_t value);
  NimboStatus SetS64(std::string_view key, int64_t value);
  NimboStatus SetS32(std::string_view key, int32_t value);
  NimboStatus SetDouble(std::string_view key, double value);

  // 0 when the value is Null, kStatusInvalidType otherwise, kStatusNotFound absent.
  NimboStatus GetNull(std::string_view key) const;
  NimboStatus GetBool(std::string_view key, bool& out) const;
  NimboStatus GetU64(std::string_view key, uint64_t& out) const;
  NimboStatus GetU32(std::string_view key, uint32_t& out) const;
  NimboStatus GetU16(std::string_view key, uint16_t& out) const;
  NimboStatus GetU8(std::string_view key, uint8_t& out) const;
  NimboStatus GetS64(std::string_view key, int64_t& out) const;
  NimboStatus GetS32(std::string_view key, int32_t& out) const;
  NimboStatus GetS16(std::string_view key, int16_t& out) const;
  NimboStatus GetDouble(std::string_view key, double& out) const;

  // Element getters: kStatusNotFound absent, kStatusInvalidType not a vector or conversion failed,
  // kStatusOutOfRange index at or beyond the end.
  NimboStatus GetBoolAt(std::string_view key, uint64_t index, bool& out) const;
  NimboStatus GetU64At(std::string_view key, uint64_t index, uint64_t& out) const;
  NimboStatus GetU32At(std::string_view key, uint64_t index, uint32_t& out) const;
  NimboStatus GetU16At(std::string_view key, uint64_t index, uint16_t& out) const;
  NimboStatus GetU8At(std::string_view key, uint64_t index, uint8_t& out) const;
  NimboStatus GetS64At(std::string_view key, uint64_t index, int64_t& out) const;
  NimboStatus GetS16At(std::string_view key, uint64_t index, int16_t& out) const;
  NimboStatus GetDoubleAt(std::string_view key, uint64_t index, double& out) const;

  // Appenders: the vector is created when the key is absent; kStatusInvalidType when the key
  // holds another kind (nothing changed).
  NimboStatus AppendNull(std::string_view key);
  NimboStatus AppendBool(std::string_view key, bool value);
  NimboStatus AppendU64(std::string_view key, uint64_t value);
  NimboStatus AppendU32(std::string_view key, uint32_t value);
  NimboStatus AppendU8(std::string_view key, uint8_t value);
  NimboStatus AppendS64(std::string_view key, int64_t value);
  NimboStatus AppendDouble(std::string_view key, double value);

  // ---- Text values and raw companions ----------------------------------
  // Stored text is always well-formed UTF-8. Bytes that are not are replaced
  // by the four characters \xNN, and the exact source bytes are kept in the
  // companion map under key + "_raw_value" ({"encoding": name, "value":
  // base64 of the bytes}). Storing clean text removes an earlier companion of
  // the key, so GetRawValue never answers with an older text's source.

  // Stores a new String value taking text over (the caller's string left
  // empty). Always 0. Does not touch companions.
  NimboStatus SetStringValue(std::string_view key, std::string&& text, bool needs_escape);
  // Stores cleaned (marked for escaping) under key and the companion built
  // from source and the encoding name under key + "_raw_value".
  NimboStatus SetRawValue(std::string_view key, std::string&& cleaned, const Buffer& source,
                          const char* encoding);
  // The text converted to UTF-8 and stored as SetStringMoved does; text that
  // is not valid UTF-16 is stored with U+FFFD in place of the bad units and a
  // "UTF16LE" companion holding the source units (as SetWideString does).
  NimboStatus SetStringFromWide(std::string_view key, WStringView text);
  // GetWideString into a temporary; out assigned only on success.
  NimboStatus GetWStringInto(std::string_view key, WString& out) const;

  // Stores the cleaned text (NULs inside are data).
  NimboStatus SetString(std::string_view key, std::string_view text);
  // As SetString; the caller's string is left empty on success (its buffer
  // moves into the value when the text was clean).
  NimboStatus SetStringMoved(std::string_view key, std::string&& text);
  // As SetString; clean text is stored as the slice itself (no copy). When
  // cleaning was needed the cleaned copy is stored with a companion and the
  // caller's slice is reset.
  NimboStatus SetStringSlice(std::string_view key, StringSlice&& slice);
  // UTF-8: stored as SetString. Other encodings: the strict UTF-8 form
  // stored marked; invalid text stored in its lenient form (U+FFFD) with a
  // companion named after the encoding. Tag 0 stores an empty text; a tag
  // above 5 gives kStatusUnexpectedFailure.
  NimboStatus SetUnicode(std::string_view key, const StringLib::Unicode& text);
  // A UTF-16LE Unicode of the text up to its first NUL, through SetUnicode.
  NimboStatus SetWideString(std::string_view key, WStringView text);
  // The value's text (numbers and booleans rendered); kStatusNotFound absent, kStatusInvalidType
  // (not traced) for kinds without text.
  NimboStatus GetString(std::string_view key, std::string& out) const;
  // The text up to its first NUL converted strictly to UTF-16; text that does
  // not convert gives an empty out and 0.
  NimboStatus GetWideString(std::string_view key, WString& out) const;
  // out replaced by a UTF-8 Unicode of the text up to its first NUL.
  NimboStatus GetUnicode(std::string_view key, StringLib::Unicode& out) const;
  // The source text kept in the key's companion: kStatusNotFound when there is none,
  // kStatusInvalidValue for a companion without usable "encoding" or "value", kStatusInvalidType
  // for an unknown encoding name.
  NimboStatus GetRawValue(std::string_view key, StringLib::Unicode& out) const;
  static NimboStatus DecodeRawValue(const QuorvelMap& companion, StringLib::Unicode& out);
  // A String holding the base64 text of the bytes.
  NimboStatus SetBinary(std::string_view key, const uint8_t* bytes, size_t length);
  // The bytes decoded from the value's base64 text; kStatusNotFound absent, kStatusInvalidType not
  // a String or not valid base64.
  NimboStatus GetBinary(std::string_view key, std::string& out) const;

  // ---- Nested maps -----------------------------------------------------

  // Stores a new Map value that takes map's body; map is left without one.
  NimboStatus SetMap(std::string_view key, QuorvelMap& map);
  // Stores a Map value move-constructed from map.
  NimboStatus SetMapMoved(std::string_view key, QuorvelMap&& map);
  // Stores a new Map value sharing map's body (map gets one first).
  NimboStatus SetMapShared(std::string_view key, const QuorvelMap& map);
  // out shares the nested map's body; kStatusNotFound absent, kStatusInvalidType not a map (neither
  // traced).
  NimboStatus GetMap(std::string_view key, QuorvelMap& out) const;
  // Absent key: a Map value taking inout's entries is stored. A map already
  // there: inout's entries are dropped. Either way inout then shares the
  // nested body, so writes through it land in the document. kStatusInvalidType (inout
  // untouched) when the key holds another kind.
  NimboStatus GetOrAddMap(std::string_view key, QuorvelMap& inout);
  // Room for count entries beyond those present, so that as many new keys
  // cost no regrowth. The entries may move, as an insertion moves them.
  void ReserveMore(size_t count);
  // Appends a new Map value taking map's body (map left without one).
  NimboStatus AppendMap(std::string_view key, QuorvelMap& map);
  // Appends a new Map value sharing map's body.
  NimboStatus AppendMapShared(std::string_view key, const QuorvelMap& map);
  // Appends the value object itself (no copy).
  NimboStatus AppendMapObject(std::string_view key, QuorvelValue value);
  // out shares the map at position index of the vector under key; kStatusNotFound,
  // kStatusInvalidType (not a vector, or the element is not a map), kStatusOutOfRange.
  NimboStatus GetMapAt(std::string_view key, uint64_t index, QuorvelMap& out) const;

  // ---- Text and byte lists ---------------------------------------------
  // A cleaned element gets an entry {"raw_value_for_index", "encoding",
  // "value"} in the vector under key + "_raw_value".

  NimboStatus AppendString(std::string_view key, std::string_view text);
  NimboStatus AppendStringMoved(std::string_view key, std::string&& text);
  NimboStatus AppendStringSlice(std::string_view key, StringSlice&& slice);
  NimboStatus AppendUnicode(std::string_view key, const StringLib::Unicode& text);
  NimboStatus AppendWideString(std::string_view key, WStringView text);
  // Appends a cleaned text and its companion entry (used by the appends).
  NimboStatus AppendRawValue(std::string_view key, std::string&& cleaned, const Buffer& source,
                             const char* encoding);
  NimboStatus GetStringAt(std::string_view key, uint64_t index, std::string& out) const;
  NimboStatus GetWideStringAt(std::string_view key, uint64_t index, WString& out) const;
  NimboStatus GetUnicodeAt(std::string_view key, uint64_t index, StringLib::Unicode& out) const;
  // Appends (inserts) every element's text; out is not cleared first; the
  // first failing element ends the walk (the texts before it stay).
  NimboStatus GetStringList(std::string_view key, std::vector<std::string>& out) const;
  NimboStatus GetStringSet(std::string_view key, std::set<std::string>& out) const;
  // Empties the list under key and its companion list, then appends texts.
  NimboStatus SetStringList(std::string_view key, const std::vector<std::string>& texts);
  NimboStatus SetWideStringList(std::string_view key, const std::vector<WString>& texts);
  NimboStatus AppendBinary(std::string_view key, const Buffer& bytes);
  NimboStatus GetBinaryAt(std::string_view key, uint64_t index, Buffer& out) const;

  // ---- Dotted key paths (quorvel_map_path.cc) --------------------------
  // Paths such as inputs[0].policy.mode walk nested maps and vectors; the
  // last step is the member of the same kind above.

  NimboStatus GetBoolByPath(std::string_view path, bool& out) const;
  NimboStatus GetU64ByPath(std::string_view path, uint64_t& out) const;
  NimboStatus GetU32ByPath(std::string_view path, uint32_t& out) const;
  NimboStatus GetU16ByPath(std::string_view path, uint16_t& out) const;
  NimboStatus GetU8ByPath(std::string_view path, uint8_t& out) const;
  NimboStatus GetS64ByPath(std::string_view path, int64_t& out) const;
  NimboStatus GetS16ByPath(std::string_view path, int16_t& out) const;
  NimboStatus GetDoubleByPath(std::string_view path, double& out) const;
  NimboStatus GetStringByPath(std::string_view path, std::string& out) const;
  NimboStatus GetWideStringByPath(std::string_view path, WString& out) const;
  NimboStatus GetUnicodeByPath(std::string_view path, StringLib::Unicode& out) const;
  NimboStatus GetMapByPath(std::string_view path, QuorvelMap& out) const;
  NimboStatus SetStringByPath(std::string_view path, bool create, std::string_view value);
  NimboStatus SetWideStringByPath(std::string_view path, bool create, WStringView value);
  NimboStatus SetUnicodeByPath(std::string_view path, bool create, const StringLib::Unicode& value);
  NimboStatus SetBoolByPath(std::string_view path, bool create, bool value);
  NimboStatus SetU64ByPath(std::string_view path, bool create, uint64_t value);
  NimboStatus SetU8ByPath(std::string_view path, bool create, uint8_t value);
  NimboStatus SetS64ByPath(std::string_view path, bool create, int64_t value);
  NimboStatus SetDoubleByPath(std::string_view path, bool create, double value);
  NimboStatus RemoveByPath(std::string_view path);

  // ---- The document readers' bulk path ---------------------------------

  // This map, which has no entries, takes the entries (keys strictly
  // ascending, values set) as its list, room and all, saving a lookup and a
  // regrowth per key. A map without a body gets one from arena (the value
  // arena the entries' room and values come from), or from the heap when
  // arena is null.
  void AdoptSortedEntries(EntryList&& entries, internal::ValueArena* arena);

  // ---- Serialisation and entry points ----------------------------------
  // (quorvel_json_writer.cc, quorvel_msgpack_writer.cc and the readers.)

  // '{', entries in key order, '}' appended to out; the nesting status for
  // trees too deep or cyclic.
  NimboStatus SerializeJson(std::string& out) const override;
  // kStatusUnexpectedFailure for a null writer; kStatusExternalFailure when the writer refuses
  // bytes.
  NimboStatus SerializeMsgpack(MsgpackWriter* writer) const override;
  // The sum over entries of the key's length plus the value's DataSize.
  uint64_t DataSize() const override;
  // The JSON text; empty when serialisation fails.
  std::string ToJsonString() const;

  NimboStatus FromJson(std::string_view text, int share);
  NimboStatus FromJsonBuffer(const Buffer& text, int share);
  NimboStatus FromJsonBufferShared(const Buffer& text);
  NimboStatus FromMsgpack(const std::string& data);
  NimboStatus FromMsgpackBytes(const void* data, size_t length);
  NimboStatus Unserialize(const std::string& data, SerializationEncoding encoding);
  NimboStatus ToJson(std::string& out) const;
  NimboStatus ToJsonBuffer(Buffer& out) const;
  NimboStatus SerializeToBuffer(Buffer& out) const;
  NimboStatus ToMsgpack(std::string& out) const;

  // The value base's scalar getters stay reachable (a map answers kStatusInvalidType).
  using QuorvelAbstract::GetBinary;
  using QuorvelAbstract::GetBool;
  using QuorvelAbstract::GetDouble;
  using QuorvelAbstract::GetS64;
  using QuorvelAbstract::GetString;
  using QuorvelAbstract::GetU64;

 private:
  // The entries: a prefix sorted by key, then a short tail of entries
  // inserted out of order (keys distinct from all others), sorted into the
  // prefix when it fills up or before anything walks the entries or hands
  // out a position. Appending in ascending order never builds a tail.
  struct Body {
    EntryList entries;
    // The length of the sorted prefix (the list's sizes are 32-bit too).
    uint32_t sorted = 0;
    // Entries whose key ends with "_raw_value": lets the text setters skip
    // the companion lookup in the common case of a map without companions.
    uint32_t companions = 0;
  };
  static constexpr size_t kTailLimit = 16;

  // The body, created empty when the map has none.
  Body& EnsureBody() const;
  // Sorts the tail into the prefix.
  static void Normalize(Body& body);
  // The entry of key, or null; never reorders the entries.
  Entry* FindEntry(std::string_view key) const;
  // The entry of key, inserted with an empty value when absent.
  Entry& FindOrInsert(std::string_view key);
  // The key followed by "_raw_value".
  static std::string CompanionKey(std::string_view key);
  // Removes a single value's companion of key (after clean text was stored).
  void DropCompanion(std::string_view key);
  // The UTF-8 setters' shared path: bytes stored as they are when they are
  // well-formed (taken from *movable or *slice when given, else copied), or
  // their cleaned form with a companion. prefix_to_nul keeps only the text
  // before a NUL when it is stored as it is (AppendUnicode).
  NimboStatus StoreText(std::string_view key, std::string_view bytes, std::string* movable,
                        StringSlice* slice);
  NimboStatus AppendText(std::string_view key, std::string_view bytes, std::string* movable,
                         StringSlice* slice, bool prefix_to_nul = false);
  // The clones of other's entries, in key order.
  static NimboStatus CloneEntries(const QuorvelMap& other, EntryList& out);
  static NimboStatus RedactEntries(const QuorvelMap& source, const KeyPredicate& predicate,
                                   std::string_view replacement, EntryList& out);
  // Replaces this body's entries by entries (seen through every sharer).
  void ReplaceEntries(EntryList&& entries);
  NimboStatus MergeMissingAt(const QuorvelMap& other);

  mutable std::shared_ptr<Body> body_;
};

// A map value that takes the map's body (the map is left without one).
QuorvelValue MakeMap(QuorvelMap&& map);

}  // namespace Quorvel
