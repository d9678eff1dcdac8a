// Quorvel document values: the value base class QuorvelAbstract with its
// virtual operations, the leaf kinds (Null, Bool, U64, S64, Double, String)
// and the list kind (Vector). The map kind, QuorvelMap, is in quorvel_map.h.
// Every policy, event, alert and outgoing document of the service is a tree of
// these values, built and read through QuorvelMap; the JSON and MessagePack
// readers create them and the writers walk them.
//
// Values live on the heap and are held through QuorvelValue
// (std::shared_ptr<QuorvelAbstract>); one value object may sit in several
// containers at once. Nothing copies a value implicitly: copies are made with
// Clone. The getters convert between kinds where the stored value allows it
// (a U64 read as text gives its digits, a text holding "12" reads as U64 12)
// and answer kStatusInvalidType "Invalid type" otherwise, leaving their out argument as it
// was.
//
// Walks that recurse (Clone, Compare, the serialisers, DataSize and the map
// operations built on them) stop at kMaxNestingDepth levels of maps and
// vectors, the same limit the JSON reader accepts, and refuse a container that
// holds itself through shared bodies (a cycle) with a status of their own
// instead of recursing without end; see NestingGuard.
//
// Thread-safety: values carry no lock. A value, and everything reachable from
// it, is used by one thread at a time, reads included: the first read of a
// String value that refers to shared input text (a slice) copies the text and
// rewrites the value. Only the reference counts of the shared pointers are
// atomic, so holders on different threads may release a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"
#include "document/internal/arena_list.h"

namespace StringLib {
class Unicode;
}  // namespace StringLib

namespace Quorvel {

class QuorvelAbstract;
class QuorvelMap;

// The shared handle through which every container and maker holds a value.
using QuorvelValue = std::shared_ptr<QuorvelAbstract>;

// The type tag of a value. Compare, the map's typed accessors and the
// serialisers switch on it; it never changes after construction.
enum class ValueType : int32_t {
  None = 0,  // only while a kind's constructor runs; never stored
  Null = 1,
  Bool = 2,
  U64 = 3,
  S64 = 4,
  Double = 5,
  String = 6,
  Vector = 7,
  Map = 8,
};

// The deepest nesting of maps and vectors, the outermost map counting as
// level 1: the one limit of every reader and writer (JSON, MessagePack and
// YAML in and out) and of the recursive walks, so whatever one of them
// writes every other reads back.
inline constexpr uint32_t kMaxNestingDepth = 128;

// The status of a walk that met nesting deeper than kMaxNestingDepth.
inline constexpr NimboStatus kStatusNestingTooDeep = kStatusTooBig;  // -10
// The status of a walk that met a container inside itself (a cycle).
inline constexpr NimboStatus kStatusNestingCycle =
    kStatusInvalidOrUnpermittedStateEncountered;  // -4

// One level of a recursive walk over containers. Every container operation
// that recurses (clone, compare, serialise, data size, merge, redact) opens a
// guard for itself before it visits its children and gives up when status()
// is not 0. The count is per thread (a document is walked by one thread at a
// time). When the limit is passed the guard logs one error line and reports
// kStatusNestingCycle when `container` is one of the containers the walk is
// already inside (a cycle, detected from the last kMaxNestingDepth levels),
// else kStatusNestingTooDeep. Not copyable; destroy in reverse order.
class NestingGuard {
 public:
  explicit NestingGuard(const void* container) noexcept;
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  NimboStatus status() const { return status_; }

  // The refusal met by the walks on this thread since the last Reset (0 when
  // none); CompareChecked uses it because Compare itself returns an order.
  static NimboStatus LastRefusal();
  static void ResetLastRefusal();
  // The current depth on this thread (0 outside any walk). For tests.
  static uint32_t CurrentDepth();

 private:
  NimboStatus status_ = kStatusSuccess;
  bool entered_ = false;
};

// The MessagePack output channel: the layout of the msgpack-c packer record.
// write returns 0 when it took the bytes, anything else is a failure.
struct MsgpackWriter {
  void* context = nullptr;
  int (*write)(void* context, const char* bytes, size_t count) = nullptr;
};

// The base of every value kind: the type tag and the virtual operations, in
// their fixed slot order.
class QuorvelAbstract {
 public:
  QuorvelAbstract(const QuorvelAbstract&) = delete;
  QuorvelAbstract& operator=(const QuorvelAbstract&) = delete;
  virtual ~QuorvelAbstract();

  // A new value of the same kind and content, a deep copy for containers,
  // stored in out. Returns 0, or the nesting status (out reset) for a tree
  // that is too deep or holds a cycle.
  virtual NimboStatus Clone(QuorvelValue& out) const = 0;
  // Resets the content (false, zero, empty text, no elements or entries);
  // returns 0.
  virtual NimboStatus Clear() = 0;
  // The order of this value against other: -1 when this orders first, 0 when
  // equal, 1 after. Antisymmetric for every pair of kinds
  // (b.Compare(a) == -a.Compare(b)). Across kinds: Null first, then the
  // scalars (Bool, numbers and String, compared through the getters: U64 5
  // equals the text "5"), then Vector, then Map. Numbers of the three kinds
  // compare by exact value; NaN equals NaN and orders after every number.
  // Never fails: a walk refused by the nesting limit orders the two refused
  // containers by address (see CompareChecked for the status).
  virtual int Compare(const QuorvelAbstract& other) const = 0;
  // The value's MessagePack bytes handed to writer. 0, kStatusExternalFailure when the writer
  // refuses bytes, kStatusUnexpectedFailure for a null writer, or the nesting status.
  virtual NimboStatus SerializeMsgpack(MsgpackWriter* writer) const = 0;
  // The value's compact JSON text appended to out. 0 or the nesting status
  // (what was appended before a failure stays).
  virtual NimboStatus SerializeJson(std::string& out) const = 0;
  // The payload size used by document size accounting: 1 for Null and Bool,
  // 8 for numbers, the text's byte length, the sum over elements, and for a
  // map the keys' lengths plus the values' sizes.
  virtual uint64_t DataSize() const = 0;
  // 0 for Null, kStatusInvalidType for every other kind.
  virtual NimboStatus IsNull() const;
  // The value in the asked form; kStatusInvalidType (out untouched) when the kind has no such
  // form or the conversion fails. See the kinds for their conversions.
  virtual NimboStatus GetBool(bool& out) const;
  virtual NimboStatus GetDouble(double& out) const;
  virtual NimboStatus GetU64(uint64_t& out) const;
  virtual NimboStatus GetS64(int64_t& out) const;
  // Not traced when refused (callers probe kinds with it).
  virtual NimboStatus GetString(std::string& out) const;
  // Bytes of a String holding base64 text; kStatusInvalidType for every other kind.
  virtual NimboStatus GetBinary(Buffer& out) const;

  ValueType Type() const { return type_; }
  int32_t TypeTag() const { return static_cast<int32_t>(type_); }

  // Compare with the walk's status: order receives Compare's result; the
  // result is 0, or the nesting status when a container pair was too deep or
  // cyclic (order then holds the address order of the refused pair).
  NimboStatus CompareChecked(const QuorvelAbstract& other, int& order) const;

 protected:
  explicit QuorvelAbstract(ValueType type) : type_(type) {}

 private:
  const ValueType type_;
};

class QuorvelNull final : public QuorvelAbstract {
 public:
  QuorvelNull() : QuorvelAbstract(ValueType::Null) {}
  NimboStatus Clone(QuorvelValue& out) const override;
  NimboStatus Clear() override;
  int Compare(const QuorvelAbstract& other) const override;
  NimboStatus SerializeMsgpack(MsgpackWriter* writer) const override;
  NimboStatus SerializeJson(std::string& out) const override;
  uint64_t DataSize() const override { return 1; }
  NimboStatus IsNull() const override;
};

class QuorvelBool final : public QuorvelAbstract {
 public:
  explicit QuorvelBool(bool value) : QuorvelAbstract(ValueType::Bool), value_(value) {}
  bool Value() const { return value_; }

  NimboStatus Clone(QuorvelValue& out) const override;
  NimboStatus Clear() override;
  int Compare(const QuorvelAbstract& other) const override;
  NimboStatus SerializeMsgpack(MsgpackWriter* writer) const override;
  NimboStatus SerializeJson(std::string& out) const override;
  uint64_t DataSize() const override { return 1; }
  // The value.
  NimboStatus GetBool(bool& out) const override;
  // "true" or "false".
  NimboStatus GetString(std::string& out) const override;

 private:
  bool value_;
};

class QuorvelU64 final : public QuorvelAbstract {
 public:
  explicit QuorvelU64(uint64_t value) : QuorvelAbstract(ValueType::U64), value_(value) {}
  uint64_t Value() const { return value_; }

  NimboStatus Clone(QuorvelValue& out) const override;
  NimboStatus Clear() override;
  int Compare(const QuorvelAbstract& other) const override;
  NimboStatus SerializeMsgpack(MsgpackWriter* writer) const override;
  NimboStatus SerializeJson(std::string& out) const override;
  uint64_t DataSize() const override { return 8; }
  // The nearest double.
  NimboStatus GetDouble(double& out) const override;
  NimboStatus GetU64(uint64_t& out) const override;
  // kStatusInvalidType above 9223372036854775807.
  NimboStatus GetS64(int64_t& out) const override;
  // Decimal digits.
  NimboStatus GetString(std::string& out) const override;

 private:
  uint64_t value_;
};

class QuorvelS64 final : public QuorvelAbstract {
 public:
  explicit QuorvelS64(int64_t value) : QuorvelAbstract(ValueType::S64), value_(value) {}
  int64_t Value() const { return value_; }

  NimboStatus Clone(QuorvelValue& out) const override;
  NimboStatus Clear() override;
  int Compare(const QuorvelAbstract& other) const override;
  NimboStatus SerializeMsgpack(MsgpackWriter* writer) const override;
  NimboStatus SerializeJson(std::string& out) const override;
  uint64_t DataSize() const override { return 8; }
  // The nearest double.
  NimboStatus GetDouble(double& out) const override;
  // kStatusInvalidType for negative values.
  NimboStatus GetU64(uint64_t& out) const override;
  NimboStatus GetS64(int64_t& out) const override;
  // Decimal digits, '-' first for negative values.
  NimboStatus GetString(std::string& out) const override;

 private:
  int64_t value_;
};

class QuorvelDouble final : public QuorvelAbstract {
 public:
  explicit QuorvelDouble(double value) : QuorvelAbstract(ValueType::Double), value_(value) {}
  double Value() const { return value_; }

  NimboStatus Clone(QuorvelValue& out) const override;
  NimboStatus Clear() override;
  int Compare(const QuorvelAbstract& other) const override;
  NimboStatus SerializeMsgpack(MsgpackWriter* writer) const override;
  NimboStatus SerializeJson(std::string& out) const override;
  uint64_t DataSize() const override { return 8; }
  NimboStatus GetDouble(double& out) const override;
  // A whole, not negative value (minus zero included), saturated to
  // 0..2^64-1 and compared back: 2^64 reads as 18446744073709551615; NaN,
  // negative, fractional and larger values give kStatusInvalidType.
  NimboStatus GetU64(uint64_t& out) const override;
  // A whole value saturated to the signed range and compared back (2^63
  // reads as 9223372036854775807); anything else, NaN included, kStatusInvalidType.
  NimboStatus GetS64(int64_t& out) const override;
  // printf "%f": 1.5 gives "1.500000".
  NimboStatus GetString(std::string& out) const override;

 private:
  double value_;
};

// A view of text held elsewhere: owner keeps the bytes alive (empty for text
// that lives as long as the program). Moved, never copied; a reset slice has
// no owner, a null data pointer and length 0.
struct StringSlice {
  StringSlice() = default;
  StringSlice(std::shared_ptr<const void> owner_in, const char* data_in, size_t length_in)
      : owner(std::move(owner_in)), data(data_in), length(length_in) {}
  StringSlice(StringSlice&& other) noexcept
      : owner(std::move(other.owner)), data(other.data), length(other.length) {
    other.data = nullptr;
    other.length = 0;
  }
  StringSlice& operator=(StringSlice&& other) noexcept {
    if (this != &other) {
      owner = std::move(other.owner);
      data = other.data;
      length = other.length;
      other.Reset();
    }
    return *this;
  }
  StringSlice(const StringSlice&) = delete;
  StringSlice& operator=(const StringSlice&) = delete;

  // Releases the owner; data null, length 0.
  void Reset() {
    owner.reset();
    data = nullptr;
    length = 0;
  }
  std::string_view View() const {
    return data == nullptr ? std::string_view() : std::string_view(data, length);
  }

  std::shared_ptr<const void> owner;
  const char* data = nullptr;
  size_t length = 0;
};

// Text, held either as an owned string or as a slice of shared text (the
// JSON reader's zero-copy strings). needsEscape tells the JSON writer whether
// the text must go through JSON escaping; whoever creates the value decides
// it. The text is not validated here: the map's setters guarantee UTF-8.
//
// The first operation that needs the text as a string (every getter, Clone,
// Compare) copies a held slice into the owned text and releases the slice
// (OwnText); the writers, DataSize and View read a slice in place.
class QuorvelString final : public QuorvelAbstract {
 public:
  // Takes the text over; the caller's string is left empty.
  QuorvelString(std::string&& text, bool needs_escape);
  // Takes the slice over (the caller's slice is left reset); a slice without
  // data gives an empty owned text.
  QuorvelString(StringSlice&& slice, bool needs_escape);
  ~QuorvelString() override;

  // A new value holding the slice (no copy); the caller's slice is reset.
  static void FromSlice(QuorvelValue& out, StringSlice&& slice, bool needs_escape);
  // A new value holding the base64 text of the buffer's bytes, needsEscape
  // clear. Never fails: a buffer without storage or an encoding failure logs
  // "Failed to convert data to base64" (level 3) and gives an empty text.
  static void FromBinary(QuorvelValue& out, const Buffer& data);

  // Copies a held slice into the owned text and releases it; returns the
  // owned text. Rewrites the value even through a const reference (the text
  // itself does not change).
  std::string& OwnText() const;
  // The text where it is, slice or owned, without copying.
  std::string_view View() const {
    return holds_slice_ ? std::string_view(slice_.data, slice_.length) : std::string_view(text_);
  }
  bool HoldsSlice() const { return holds_slice_; }

  NimboStatus Clone(QuorvelValue& out) const override;
  // Empty owned text, slice released, needsEscape set.
  NimboStatus Clear() override;
  int Compare(const QuorvelAbstract& other) const override;
  NimboStatus SerializeMsgpack(MsgpackWriter* writer) const override;
  NimboStatus SerializeJson(std::string& out) const override;
  uint64_t DataSize() const override { return View().size(); }
  // "true" gives true and "false" false, compared exactly; anything else kStatusInvalidType.
  NimboStatus GetBool(bool& out) const override;
  // String::ParseDouble of the whole text; any failure kStatusInvalidType.
  NimboStatus GetDouble(double& out) const override;
  // strtoull-style automatic base (white space, sign, 0x / 0 prefixes,
  // stops at the first non-digit, '-' negates modulo 2^64); when that reads
  // no digit or overflows, a whole String::ParseDouble result within
  // 0..2^64 (saturated). Otherwise kStatusInvalidType.
  NimboStatus GetU64(uint64_t& out) const override;
  // As GetU64 with the signed range (overflow is a failure) and, in the
  // fallback, a whole result saturated to the signed range.
  NimboStatus GetS64(int64_t& out) const override;
  NimboStatus GetString(std::string& out) const override;
  // The text decoded as base64 into out (old content replaced); kStatusInvalidType for text
  // that is not valid base64.
  NimboStatus GetBinary(Buffer& out) const override;

  // Set: the JSON writer escapes the text; clear: written as it is.
  bool needsEscape;

 private:
  void DestroyStorage() noexcept;

  mutable bool holds_slice_;
  union {
    mutable std::string text_;
    mutable StringSlice slice_;
  };
};

// A callable that answers whether the value under a key is to be redacted.
using KeyPredicate = std::function<bool(std::string_view key)>;

// An ordered list of shared values, in insertion order.
class QuorvelVector final : public QuorvelAbstract {
 public:
  // The elements: an array with pointer iterators, std::vector-like.
  using ElementList = internal::ArenaList<QuorvelValue>;

  QuorvelVector() : QuorvelAbstract(ValueType::Vector) {}

  const ElementList& Elements() const { return elements_; }
  // For the document readers: this vector, which has no elements, takes
  // the list, room and all. A list in room borrowed from a value arena may
  // only go to a vector made from that arena.
  void AdoptElements(ElementList&& elements) { elements_ = std::move(elements); }
  size_t Size() const { return elements_.size(); }
  void Reserve(size_t count) { elements_.reserve(count); }
  // Appends the value object itself (shared, not copied); a null handle is
  // ignored.
  void Append(QuorvelValue value) {
    if (value) elements_.push_back(std::move(value));
  }

  // out = the element at index, borrowed (valid while the vector holds it);
  // kStatusOutOfRange beyond the end.
  NimboStatus GetAt(uint64_t index, QuorvelAbstract*& out) const;
  // kStatusOutOfRange beyond the end; otherwise the element's GetString status.
  NimboStatus GetStringAt(uint64_t index, std::string& out) const;
  // Appends every element's text in order; the first failing element's
  // status is returned (the texts appended before it stay).
  NimboStatus GetStrings(std::vector<std::string>& out) const;
  // kStatusOutOfRange beyond the end, kStatusInvalidType when the element is not a map; otherwise
  // out shares the element map's body.
  NimboStatus GetMapAt(uint64_t index, QuorvelMap& out) const;
  // Appends a new String value that takes the text over; 0.
  NimboStatus AppendStringMoved(std::string&& text, bool needs_escape);
  // Appends the text's lenient UTF-8 form (invalid units become U+FFFD) up
  // to its first NUL; 0.
  NimboStatus AppendUnicode(const StringLib::Unicode& text, bool needs_escape);
  // Appends a new Map value that takes the map's body; the map is left with
  // the new value's empty body; 0.
  NimboStatus AppendMap(QuorvelMap& map);
  // A new vector in out: String elements replaced by copies of replacement
  // (needsEscape clear) when redact is set, cloned otherwise; maps by their
  // CloneRedacted with the predicate; vectors by their own CloneRedacted with
  // the same flag; other elements cloned. 0 or the nesting status.
  NimboStatus CloneRedacted(QuorvelValue& out, KeyPredicate predicate, std::string_view replacement,
                            bool redact) const;

  NimboStatus Clone(QuorvelValue& out) const override;
  NimboStatus Clear() override;
  int Compare(const QuorvelAbstract& other) const override;
  NimboStatus SerializeMsgpack(MsgpackWriter* writer) const override;
  NimboStatus SerializeJson(std::string& out) const override;
  uint64_t DataSize() const override;

 private:
  ElementList elements_;
};

// Makers: each allocates one value (value and control block together).
QuorvelValue MakeBool(bool value);
QuorvelValue MakeU64(uint64_t value);
QuorvelValue MakeS64(int64_t value);
QuorvelValue MakeDouble(double value);
QuorvelValue MakeVector();
// Not named by the interface, but handy for builders: a new Null value and a
// new String value taking the text over. (MakeNull is a seam only tests
// drive: the program's readers make their Null values themselves.)
QuorvelValue MakeNull();
QuorvelValue MakeString(std::string text, bool needs_escape);

}  // namespace Quorvel
