/*
 * Builds, copies, compares, measures and exports the tagged values that make up an event's tree.
 * Object puts the entries into CompareNames order once, and both the binary search in FindMember
 * and the pairwise walk in operator< depend on that order. Objects and lists own their children,
 * so comparing, sizing and exporting recurse through the tree. Export goes from ObjectToQuorvel to
 * AppendToQuorvel for each member and back again for nested objects, with hidden values filtered
 * at each level.
 */
#include "tyq/event/data_element.h"

#include <algorithm>
#include <cstring>

#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_map.h"
#include "tyq/mem/memory_tracker.h"

namespace TyqLib {
namespace {

constexpr const char* kUnit = "Event";

// Byte order of names: unsigned bytes, a prefix first.
int CompareNames(const char* a, size_t alen, const char* b, size_t blen) {
  // Only the common length is compared, and a tie goes to the shorter name: "ab" against "abc"
  // ties on two bytes and gives -1.
  const int c = std::memcmp(a, b, std::min(alen, blen));
  if (c != 0) return c;
  return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

}  // namespace

DataElement::DataElement() = default;
DataElement::DataElement(bool value, bool hidden) : value_(value), hidden_(hidden) {}
DataElement::DataElement(double value, bool hidden) : value_(value), hidden_(hidden) {}
DataElement::DataElement(int64_t value, bool hidden) : value_(value), hidden_(hidden) {}
DataElement::DataElement(uint64_t value, bool hidden) : value_(value), hidden_(hidden) {}
// The cast chooses the alternative: a narrow unsigned value would fit int64_t as well as uint64_t,
// and the kind must be the unsigned one.
DataElement::DataElement(uint16_t value, bool hidden)
    : value_(static_cast<uint64_t>(value)), hidden_(hidden) {}
DataElement::DataElement(uint32_t value, bool hidden)
    : value_(static_cast<uint64_t>(value)), hidden_(hidden) {}
DataElement::DataElement(int32_t value, bool hidden)
    : value_(static_cast<int64_t>(value)), hidden_(hidden) {}
DataElement::DataElement(std::string value, bool hidden)
    : value_(std::move(value)), hidden_(hidden) {}
// Without this overload a string literal would convert to bool rather than to std::string. The
// pointer must not be null, and the text ends at its first zero byte.
DataElement::DataElement(const char* value, bool hidden)
    : value_(std::string(value)), hidden_(hidden) {}
DataElement::~DataElement() = default;

DataElement DataElement::Object(std::vector<DataEntry> entries, bool hidden) {
  const auto before = [](const DataEntry& a, const DataEntry& b) {
    return CompareNames(a.name.data(), a.name.size(), b.name.data(), b.name.size()) < 0;
  };
  // The generated converters collect their entries in name order already:
  // a strictly ascending vector needs neither the sort (nor its buffer) nor
  // the walk for duplicates.
  bool ascending = true;
  // The test is strict, so two equal neighbours also count as not ascending and take the path that
  // removes duplicates.
  for (size_t i = 1; i < entries.size() && ascending; ++i) {
    ascending = before(entries[i - 1], entries[i]);
  }
  if (!ascending) {
    // Stability is what keeps the first of equal names: b=1, a=2, b=3 sorts to a=2, b=1, b=3, and
    // unique then drops b=3. An unstable sort could keep either b.
    std::stable_sort(entries.begin(), entries.end(), before);
    entries.erase(
        std::unique(entries.begin(), entries.end(),
                    [](const DataEntry& a, const DataEntry& b) { return a.name == b.name; }),
        entries.end());
  }
  DataElement out;
  out.value_.emplace<kDataObject>(std::move(entries));
  out.hidden_ = hidden;
  return out;
}

DataElement::DataElement(std::vector<DataElement>&& elements, bool hidden) : hidden_(hidden) {
  value_.emplace<kDataList>(std::move(elements));
  elements.clear();
}

DataElement::DataElement(const std::u16string& value, bool hidden) : hidden_(hidden) {
  std::string text;
  // A failed conversion may leave partial text behind, so it is cleared. The value is still a
  // string, not null.
  if (StringLib::WideToUtf8(value, text) != kStatusSuccess) text.clear();
  value_.emplace<kDataString>(std::move(text));
}

DataElement DataElement::List(std::vector<DataElement> elements, bool hidden) {
  DataElement out;
  out.value_.emplace<kDataList>(std::move(elements));
  out.hidden_ = hidden;
  return out;
}

DataElement::DataElement(const DataElement& other) : value_(other.value_), hidden_(other.hidden_) {}

DataElement& DataElement::operator=(const DataElement& other) {
  if (this == &other) return *this;
  // Dropping the old payload first makes the assignment build a new one instead of copying into
  // the old buffers, so spare capacity from an earlier, larger value does not linger in
  // AccumulateSize.
  Reset();
  value_ = other.value_;
  hidden_ = other.hidden_;
  return *this;
}

// Written out because a moved-from string has unspecified contents: each owning payload is cleared
// in the source, which keeps its kind and hidden flag.
DataElement::DataElement(DataElement&& other) noexcept : hidden_(other.hidden_) {
  switch (other.kind()) {
    case kDataString:
      value_.emplace<kDataString>(std::move(std::get<kDataString>(other.value_)));
      std::get<kDataString>(other.value_).clear();
      break;
    case kDataObject:
      value_.emplace<kDataObject>(std::move(std::get<kDataObject>(other.value_)));
      std::get<kDataObject>(other.value_).clear();
      break;
    case kDataList:
      value_.emplace<kDataList>(std::move(std::get<kDataList>(other.value_)));
      std::get<kDataList>(other.value_).clear();
      break;
    // Null, boolean and number payloads own no memory, so they are copied and the source keeps its
    // value.
    default:
      value_ = other.value_;
      break;
  }
}

DataElement& DataElement::MoveAssign(DataElement& other) noexcept {
  // Needed because the next step destroys this object: on self-assignment the constructor would
  // read a value that is already gone. The move constructor is noexcept, so the rebuild cannot
  // stop halfway.
  if (this == &other) return *this;
  this->~DataElement();
  new (this) DataElement(std::move(other));
  return *this;
}

void DataElement::Reset() { value_.emplace<kDataNull>(); }

bool DataElement::FindMember(const char* key, size_t length, const DataElement** out) const {
  if (kind() != kDataObject) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return false;
  }
  const auto& entries = std::get<kDataObject>(value_);
  // The key reaches the comparison through the capture, and the 0 only fills the value argument
  // that lower_bound requires.
  auto it = std::lower_bound(
      entries.begin(), entries.end(), 0, [key, length](const DataEntry& entry, int) {
        return CompareNames(entry.name.data(), entry.name.size(), key, length) < 0;
      });
  // The search yields the first name not less than the key, which need not be equal: "nam" lands
  // on "name". On a miss, out is left untouched.
  if (it == entries.end() || it->name.size() != length ||
      std::memcmp(it->name.data(), key, length) != 0) {
    return false;
  }
  *out = &it->value;
  return true;
}

bool DataElement::GetElement(uint64_t index, const DataElement** out) const {
  if (kind() != kDataList) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return false;
  }
  const auto& elements = std::get<kDataList>(value_);
  if (index >= elements.size()) return false;
  *out = &elements[index];
  return true;
}

bool DataElement::operator<(const DataElement& other) const {
  // Kinds rank by their enum numbers and numbers are not converted across kinds, so a signed 5 is
  // less than an unsigned 5, and a signed 9 is less than an unsigned 1.
  if (kind() != other.kind()) return kind() < other.kind();
  switch (kind()) {
    case kDataNull:
      return false;
    case kDataBool:
      return !AsBool() && other.AsBool();
    case kDataDouble:
      return AsDouble() < other.AsDouble();
    case kDataInt64:
      return AsInt64() < other.AsInt64();
    case kDataUInt64:
      return AsUInt64() < other.AsUInt64();
    case kDataString:
      return AsString() < other.AsString();
    case kDataObject: {
      const auto& a = AsObject();
      const auto& b = other.AsObject();
      for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const int c =
            CompareNames(a[i].name.data(), a[i].name.size(), b[i].name.data(), b[i].name.size());
        if (c != 0) return c < 0;
        // Only "less" is available, so both directions are tried; if neither holds, the values tie
        // and the next pair decides. When all shared pairs tie, the object with fewer members is
        // less.
        if (a[i].value < b[i].value) return true;
        if (b[i].value < a[i].value) return false;
      }
      return a.size() < b.size();
    }
    case kDataList:
      return std::lexicographical_compare(AsList().begin(), AsList().end(), other.AsList().begin(),
                                          other.AsList().end());
  }
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  return false;
}

void DataElement::AccumulateSize(Mem::SizeCounter& counter) const {
  switch (kind()) {
    case kDataString:
      // Uses capacity, not length, so a short text kept inside the string object still counts its
      // inline buffer.
      counter.ownedBytes += AsString().capacity();
      break;
    case kDataObject:
      counter.ownedBytes += AsObject().capacity() * sizeof(DataEntry);
      for (const auto& entry : AsObject()) {
        counter.ownedBytes += entry.name.capacity();
        entry.value.AccumulateSize(counter);
      }
      break;
    case kDataList:
      // The slots, spare ones included, are counted here, and each element then adds only what it
      // owns. The size of the outermost value itself is not included.
      counter.ownedBytes += AsList().capacity() * sizeof(DataElement);
      for (const auto& element : AsList()) element.AccumulateSize(counter);
      break;
    default:
      break;
  }
}

NimboStatus DataElement::ObjectToQuorvel(Quorvel::QuorvelMap& map, bool include_hidden) const {
  if (kind() != kDataObject) return TK_UNIT_FAIL(kUnit, kStatusNotSupported);
  // A hidden object is not an error: it writes nothing and reports success.
  if (hidden_ && !include_hidden) return kStatusSuccess;
  for (const auto& entry : AsObject()) {
    if (entry.value.hidden() && !include_hidden) continue;
    // The map's results are not checked: a member that cannot be stored is
    // left out and the rest of the document is still written.
    (void)entry.value.AppendToQuorvel(entry.name, map, false, include_hidden);
  }
  return kStatusSuccess;
}

NimboStatus DataElement::AppendToQuorvel(std::string_view name, Quorvel::QuorvelMap& map,
                                         bool as_array_element, bool include_hidden) const {
  if (hidden_ && !include_hidden) return kStatusSuccess;
  // Store results are ignored on purpose (see ObjectToQuorvel).
  switch (kind()) {
    case kDataNull:
      (void)(as_array_element ? map.AppendNull(name) : map.SetNull(name));
      break;
    case kDataBool:
      (void)(as_array_element ? map.AppendBool(name, AsBool()) : map.SetBool(name, AsBool()));
      break;
    case kDataDouble:
      (void)(as_array_element ? map.AppendDouble(name, AsDouble())
                              : map.SetDouble(name, AsDouble()));
      break;
    case kDataInt64:
      (void)(as_array_element ? map.AppendS64(name, AsInt64()) : map.SetS64(name, AsInt64()));
      break;
    case kDataUInt64:
      (void)(as_array_element ? map.AppendU64(name, AsUInt64()) : map.SetU64(name, AsUInt64()));
      break;
    case kDataString:
      (void)(as_array_element ? map.AppendString(name, AsString())
                              : map.SetString(name, AsString()));
      break;
    case kDataObject: {
      Quorvel::QuorvelMap nested;
      (void)ObjectToQuorvel(nested, include_hidden);
      // An object with no members, or with hidden ones only, leaves no key behind.
      if (!nested.IsEmpty()) {
        (void)(as_array_element ? map.AppendMap(name, nested) : map.SetMap(name, nested));
      }
      break;
    }
    // Lists are flattened: elements are appended under the list's own name, and a nested list
    // appends to that same vector, so [[1,2],3] gives three entries. EnsureVector comes first so
    // that an empty list still leaves its key. Hidden elements are skipped and later ones move up.
    case kDataList:
      (void)map.EnsureVector(name);
      for (const auto& element : AsList()) {
        (void)element.AppendToQuorvel(name, map, true, include_hidden);
      }
      break;
  }
  return kStatusSuccess;
}

}  // namespace TyqLib
