// The dotted key paths of QuorvelMap: inputs[0].policy.windows.malware.mode
// walks from this map through nested maps and list elements and then reads,
// stores or removes one value with the member of the same kind, so a path
// operation converts kinds exactly as that member does.
//
// A path is split at each '.'; there is no escape, and an empty component
// names the empty key. A component name[index] steps into element index of
// the list under name. Get and remove paths take only plain decimal indexes
// below 2^32; set paths also take name[] (append) and name[-1] (the last
// element) on the way, and name[] as the last step.
//
// The walk goes on in the document itself: each step shares the nested
// map's body, so nothing is copied and writes land in the document. Maps
// created on the way by a set walk stay when a later step fails. A set walk
// goes at most kMaxNestingDepth maps deep (the root counting as the first)
// and refuses longer paths with kStatusNestingTooDeep.
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/status.h"
#include "document/text/number_parsing.h"
#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

constexpr char kUnit[] = "Map";

// One component of a path, classified.
struct Component {
  enum class Form { kPlain, kIndexed, kAppend };
  Form form = Form::kPlain;
  std::string_view key;  // the whole component, or the name before '['
  int64_t index = 0;     // kIndexed only
};

// The name and the bracket text of a component with a '[' before a ']' (the
// first of each), or false when the component is not of that shape.
bool SplitBrackets(std::string_view text, size_t& open, size_t& close) {
  open = text.find('[');
  close = text.find(']');
  return open != std::string_view::npos && close != std::string_view::npos && open < close;
}

// Get and remove paths: indexed only with at least one character between
// the brackets; the index is plain decimal digits below 2^32.
NimboStatus ClassifyGet(std::string_view text, Component& out) {
  size_t open = 0;
  size_t close = 0;
  if (!SplitBrackets(text, open, close) || close - open < 2) {
    out.form = Component::Form::kPlain;
    out.key = text;
    return kStatusSuccess;
  }
  if (open == 0 || close + 1 != text.size()) return kStatusInvalidParameter;
  uint32_t index = 0;
  const NimboStatus status = String::ParseU32(text.data() + open + 1, close - open - 1, &index);
  if (status != kStatusSuccess) return status;
  out.form = Component::Form::kIndexed;
  out.key = text.substr(0, open);
  out.index = index;
  return kStatusSuccess;
}

// Set paths: indexed with any brackets, empty ones being the append form;
// the index is a signed decimal within the 32-bit range.
NimboStatus ClassifySet(std::string_view text, Component& out) {
  size_t open = 0;
  size_t close = 0;
  if (!SplitBrackets(text, open, close)) {
    out.form = Component::Form::kPlain;
    out.key = text;
    return kStatusSuccess;
  }
  if (open == 0 || close + 1 != text.size()) return kStatusInvalidParameter;
  out.key = text.substr(0, open);
  if (close == open + 1) {
    out.form = Component::Form::kAppend;
    return kStatusSuccess;
  }
  int64_t index = 0;
  const NimboStatus status = String::ParseS64(text.data() + open + 1, close - open - 1, &index);
  if (status != kStatusSuccess) return status;
  if (index < std::numeric_limits<int32_t>::min() || index > std::numeric_limits<int32_t>::max()) {
    return kStatusOverflowDetected;
  }
  out.form = Component::Form::kIndexed;
  out.index = index;
  return kStatusSuccess;
}

// Splits path at its first '.': component receives the text before it;
// returns whether a remainder follows (rest then holds it, possibly empty).
bool NextComponent(std::string_view path, std::string_view& component, std::string_view& rest) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    component = path;
    return false;
  }
  component = path.substr(0, dot);
  rest = path.substr(dot + 1);
  return true;
}

// The get walk (and the remove walk): intermediate steps into maps and list
// elements, then last(map, component) on the map that holds the last step.
// A failed intermediate lookup is returned without a trace line; the walk's
// own refusals and a failed last step are traced once.
// Map is QuorvelMap or const QuorvelMap (the remove walk changes the last
// map it reaches).
template <typename Map, typename Last>
NimboStatus WalkGet(Map& root, std::string_view path, Last&& last) {
  Map* current = &root;
  QuorvelMap step;  // shares the body of the map the walk stands in
  for (;;) {
    std::string_view text;
    std::string_view rest;
    const bool more = NextComponent(path, text, rest);
    Component component;
    NimboStatus status = ClassifyGet(text, component);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    if (!more) {
      status = last(*current, component);
      return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
    }
    QuorvelMap next;
    status = component.form == Component::Form::kIndexed
                 ? current->GetMapAt(component.key, static_cast<uint64_t>(component.index), next)
                 : current->GetMap(component.key, next);
    if (status != kStatusSuccess) return status;
    if (rest.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    step.MoveAssign(next);
    current = &step;
    path = rest;
  }
}

// The set walk: creates maps on the way when create is set (plain keys and
// the append form), steps into list elements (name[-1] is the last one),
// then plain(map, key) or append(map, key) for the last component.
template <typename Plain, typename Append>
NimboStatus WalkSet(QuorvelMap& root, std::string_view path, bool create, Plain&& plain,
                    Append&& append) {
  QuorvelMap* current = &root;
  QuorvelMap step;
  // Levels of maps the walk has entered below the root. A set walk creates
  // what it walks through, so it stops at the nesting that the readers and
  // writers accept instead of building a chain no writer can write and whose
  // release recurses as deep as the path is long.
  uint32_t depth = 1;
  for (;;) {
    std::string_view text;
    std::string_view rest;
    const bool more = NextComponent(path, text, rest);
    Component component;
    NimboStatus status = ClassifySet(text, component);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    if (more && depth >= kMaxNestingDepth) return TK_UNIT_FAIL(kUnit, kStatusNestingTooDeep);
    if (!more) {
      switch (component.form) {
        case Component::Form::kPlain:
          status = plain(*current, component.key);
          break;
        case Component::Form::kAppend:
          status = append(*current, component.key);
          break;
        case Component::Form::kIndexed:
          status = kStatusInvalidParameter;  // an element is never replaced by a path
          break;
      }
      return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
    }
    QuorvelMap next;
    switch (component.form) {
      case Component::Form::kPlain:
        status = create ? current->GetOrAddMap(component.key, next)
                        : current->GetMap(component.key, next);
        break;
      case Component::Form::kAppend:
        if (!create) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
        status = current->AppendMapShared(component.key, next);
        break;
      case Component::Form::kIndexed:
        if (component.index == -1) {
          uint64_t size = 0;
          status = current->GetVectorSize(component.key, size);
          if (status != kStatusSuccess) return status;
          if (size == 0) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
          status = current->GetMapAt(component.key, size - 1, next);
        } else {
          // Any other negative index lies beyond the end of every list.
          status = current->GetMapAt(component.key, static_cast<uint64_t>(component.index), next);
        }
        break;
    }
    if (status != kStatusSuccess) return status;
    if (rest.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    step.MoveAssign(next);
    current = &step;
    path = rest;
    ++depth;
  }
}

bool IsIndexed(const Component& component) { return component.form == Component::Form::kIndexed; }

}  // namespace

// ---- Get walks ----------------------------------------------------------

#define TK_DEFINE_GET_BY_PATH(Name, Type, Plain, Indexed)                           \
  NimboStatus QuorvelMap::Name(std::string_view path, Type& out) const {            \
    return WalkGet(*this, path, [&out](const QuorvelMap& map, const Component& c) { \
      return IsIndexed(c) ? map.Indexed(c.key, static_cast<uint64_t>(c.index), out) \
                          : map.Plain(c.key, out);                                  \
    });                                                                             \
  }

TK_DEFINE_GET_BY_PATH(GetBoolByPath, bool, GetBool, GetBoolAt)
TK_DEFINE_GET_BY_PATH(GetU64ByPath, uint64_t, GetU64, GetU64At)
TK_DEFINE_GET_BY_PATH(GetU32ByPath, uint32_t, GetU32, GetU32At)
TK_DEFINE_GET_BY_PATH(GetU16ByPath, uint16_t, GetU16, GetU16At)
TK_DEFINE_GET_BY_PATH(GetU8ByPath, uint8_t, GetU8, GetU8At)
TK_DEFINE_GET_BY_PATH(GetS64ByPath, int64_t, GetS64, GetS64At)
TK_DEFINE_GET_BY_PATH(GetS16ByPath, int16_t, GetS16, GetS16At)
TK_DEFINE_GET_BY_PATH(GetDoubleByPath, double, GetDouble, GetDoubleAt)
TK_DEFINE_GET_BY_PATH(GetStringByPath, std::string, GetString, GetStringAt)
TK_DEFINE_GET_BY_PATH(GetWideStringByPath, WString, GetWideString, GetWideStringAt)
TK_DEFINE_GET_BY_PATH(GetUnicodeByPath, StringLib::Unicode, GetUnicode, GetUnicodeAt)
// A plain last step needs a map under the key (-7 absent, -9 another kind);
// out then shares its body, so writes through out change the document.
TK_DEFINE_GET_BY_PATH(GetMapByPath, QuorvelMap, GetMap, GetMapAt)

#undef TK_DEFINE_GET_BY_PATH

// ---- Set walks ----------------------------------------------------------

#define TK_DEFINE_SET_BY_PATH(Name, Type, Setter, Appender)                                    \
  NimboStatus QuorvelMap::Name(std::string_view path, bool create, Type value) {               \
    return WalkSet(                                                                            \
        *this, path, create,                                                                   \
        [&value](QuorvelMap& map, std::string_view key) { return map.Setter(key, value); },    \
        [&value](QuorvelMap& map, std::string_view key) { return map.Appender(key, value); }); \
  }

TK_DEFINE_SET_BY_PATH(SetStringByPath, std::string_view, SetString, AppendString)
TK_DEFINE_SET_BY_PATH(SetWideStringByPath, WStringView, SetStringFromWide, AppendWideString)
TK_DEFINE_SET_BY_PATH(SetUnicodeByPath, const StringLib::Unicode&, SetUnicode, AppendUnicode)
TK_DEFINE_SET_BY_PATH(SetBoolByPath, bool, SetBool, AppendBool)
TK_DEFINE_SET_BY_PATH(SetU64ByPath, uint64_t, SetU64, AppendU64)
TK_DEFINE_SET_BY_PATH(SetU8ByPath, uint8_t, SetU8, AppendU8)
TK_DEFINE_SET_BY_PATH(SetS64ByPath, int64_t, SetS64, AppendS64)
TK_DEFINE_SET_BY_PATH(SetDoubleByPath, double, SetDouble, AppendDouble)

#undef TK_DEFINE_SET_BY_PATH

// ---- Remove walk --------------------------------------------------------

NimboStatus QuorvelMap::RemoveByPath(std::string_view path) {
  return WalkGet(*this, path, [](QuorvelMap& map, const Component& c) {
    return IsIndexed(c) ? kStatusNotSupported : map.Remove(c.key);
  });
}

}  // namespace Quorvel
