// The rule-engine view of an event: DataElement, a small tagged value (null,
// boolean, double, signed and unsigned 64-bit integers, UTF-8 text, objects
// with named members kept sorted by name, and lists), and RuleEvent, the
// fixed facts of one event with the root object of its value tree. The
// event conversion builds them; the expression machine reads them through
// FindMember and GetElement; the sequencer orders join keys with
// operator<; alerts turn them into Quorvel documents.
// Thread-safety: plain values. A RuleEvent is read-only once built, except
// for cachedSize, written once by the memory accounting on the rules thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/status.h"

namespace Quorvel {
class QuorvelMap;
}

namespace TyqLib {

namespace Mem {
struct SizeCounter;
}

enum DataElementKind : int32_t {
  kDataNull = 0,
  kDataBool = 1,
  kDataDouble = 2,
  kDataInt64 = 3,
  kDataUInt64 = 4,
  kDataString = 5,
  kDataObject = 6,
  kDataList = 7,
};

struct DataEntry;
class DataElement;

class DataElement {
 public:
  // Defined where DataEntry is complete: building the value may destroy a
  // list of entries, which clang checks at the point of definition.
  DataElement();
  explicit DataElement(bool value, bool hidden = false);
  explicit DataElement(double value, bool hidden = false);
  explicit DataElement(int64_t value, bool hidden = false);
  explicit DataElement(uint64_t value, bool hidden = false);
  // Narrower integers widen: unsigned ones by zero, signed ones by sign.
  explicit DataElement(uint16_t value, bool hidden = false);
  explicit DataElement(uint32_t value, bool hidden = false);
  explicit DataElement(int32_t value, bool hidden = false);
  // A list that takes over `elements` (left empty).
  explicit DataElement(std::vector<DataElement>&& elements, bool hidden = false);
  // The UTF-8 text of a UTF-16 string; a string that does not convert (a
  // lone surrogate) gives an empty text.
  explicit DataElement(const std::u16string& value, bool hidden = false);
  explicit DataElement(std::string value, bool hidden = false);
  explicit DataElement(const char* value, bool hidden = false);
  // An object: the entries are sorted by name and, of entries with the same
  // name, the first is kept.
  static DataElement Object(std::vector<DataEntry> entries, bool hidden = false);
  static DataElement List(std::vector<DataElement> elements, bool hidden = false);

  DataElement(const DataElement& other);
  DataElement& operator=(const DataElement& other);
  // The source keeps its kind; a text, object or list it held is left empty.
  DataElement(DataElement&& other) noexcept;
  DataElement& operator=(DataElement&& other) noexcept { return MoveAssign(other); }
  DataElement& MoveAssign(DataElement& other) noexcept;
  ~DataElement();

  // Null, keeping the hidden flag.
  void Reset();

  DataElementKind kind() const { return static_cast<DataElementKind>(value_.index()); }
  bool hidden() const { return hidden_; }
  void set_hidden(bool hidden) { hidden_ = hidden; }

  // Payload accessors; each may be called only for its own kind.
  bool AsBool() const { return std::get<kDataBool>(value_); }
  double AsDouble() const { return std::get<kDataDouble>(value_); }
  int64_t AsInt64() const { return std::get<kDataInt64>(value_); }
  uint64_t AsUInt64() const { return std::get<kDataUInt64>(value_); }
  const std::string& AsString() const { return std::get<kDataString>(value_); }
  const std::vector<DataEntry>& AsObject() const { return std::get<kDataObject>(value_); }
  const std::vector<DataElement>& AsList() const { return std::get<kDataList>(value_); }

  // The member named exactly `key` (bytes, case-sensitive, a dotted key is
  // one name) of an object, found by binary search. False for a missing name
  // and for a value that is not an object (the latter traced kStatusUnexpectedFailure).
  bool FindMember(const char* key, size_t length, const DataElement** out) const;
  // The element at `index` of a list; false beyond its end and for a value
  // that is not a list (the latter traced kStatusUnexpectedFailure).
  bool GetElement(uint64_t index, const DataElement** out) const;

  // A strict weak order: by kind first, then by value (objects by names and
  // values in step, lists lexicographically).
  bool operator<(const DataElement& other) const;

  // Adds the heap footprint of the value to the counter's owned bytes.
  void AccumulateSize(Mem::SizeCounter& counter) const;

  // Writes the members of an object into `map`; hidden values are left out
  // unless `include_hidden`. kStatusNotSupported when the value is not an object.
  NimboStatus ObjectToQuorvel(Quorvel::QuorvelMap& map, bool include_hidden) const;
  // Stores (or, as an array element, appends) the value under `name`.
  NimboStatus AppendToQuorvel(std::string_view name, Quorvel::QuorvelMap& map,
                              bool as_array_element, bool include_hidden) const;

 private:
  using Value = std::variant<std::monostate, bool, double, int64_t, uint64_t, std::string,
                             std::vector<DataEntry>, std::vector<DataElement>>;
  Value value_;
  bool hidden_ = false;
};

struct DataEntry {
  std::string name;
  DataElement value;
};

enum ProcessEventKind : int32_t {
  kProcessStart = 0,
  kProcessFork = 1,
  kProcessExec = 2,
  kProcessAlreadyRunning = 3,
  kProcessEnd = 4,
  kProcessOther = 5,
};

struct RuleEvent {
  uint64_t timestamp = 0;
  uint64_t typeBit = 0;
  DataElement root;
  uint64_t pid = 0;
  uint64_t ppid = 0;
  ProcessEventKind processKind = kProcessOther;
  uint64_t cachedSize = 0;
  // Set when `root` holds only the values the loaded rules read: the
  // record it was made from, which an alert's whole document is made from
  // again. Null for a whole document.
  std::shared_ptr<const void> source;
};

}  // namespace TyqLib
