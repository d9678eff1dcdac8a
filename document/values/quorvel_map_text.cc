// The document map's UTF-8 text members: the String value primitive, raw
// companions of single values and of list elements, the UTF-8 setters and
// appenders (which keep stored text well-formed), the text and byte getters,
// and the text-list readers and replacement. The members that take or give a
// StringLib::Unicode are in quorvel_map_unicode.cc.
#include <cstring>

#include "core/logging/unit_trace.h"
#include "document/internal/quorvel_utf8_scan.h"
#include "document/internal/value_arena.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/utf_codec.h"

namespace Quorvel {
namespace {

constexpr char kUnit[] = "Map";
constexpr char kUtf8Name[] = "UTF8";

// The longest text a std::string holds in its own buffer. Asked at run time:
// whether an empty string can be built in a constant expression depends on
// the compiler and the standard library (clang 14 over libstdc++ 12 cannot).
size_t ShortTextCapacity() { return std::string().capacity(); }

// The cleaned form of bytes that are not well-formed UTF-8.
NimboStatus Repair(std::string_view bytes, std::string& cleaned) {
  bool had_invalid = false;
  bool needs_escape = false;
  const char* chars = bytes.data() != nullptr ? bytes.data() : "";
  const NimboStatus status =
      StringLib::RepairUtf8(chars, bytes.size(), cleaned, had_invalid, needs_escape);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

// The text of the value of an entry, for the text readers.
NimboStatus ReadText(const QuorvelAbstract& value, std::string& out) {
  const NimboStatus status = value.GetString(out);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

}  // namespace

// ---- Primitives -------------------------------------------------------

NimboStatus QuorvelMap::SetStringValue(std::string_view key, std::string&& text,
                                       bool needs_escape) {
  return SetValue(key, internal::NewValue<QuorvelString>(std::move(text), needs_escape));
}

NimboStatus QuorvelMap::SetRawValue(std::string_view key, std::string&& cleaned,
                                    const Buffer& source, const char* encoding) {
  if (encoding == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const std::string companion_key = CompanionKey(key);
  TK_UNIT_LOG(kUnit, kLogInfo, "Setting escaped or santitized unicode string to key: %.*s",
              static_cast<int>(key.size()), key.data());
  NimboStatus status = SetStringValue(key, std::move(cleaned), true);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  QuorvelMap companion;
  status = companion.SetStringValue("encoding", std::string(encoding), true);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  QuorvelValue value;
  QuorvelString::FromBinary(value, source);
  status = companion.SetValue("value", std::move(value));
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  status = SetValue(companion_key, MakeMap(std::move(companion)));
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    return TK_UNIT_FAIL(kUnit, status);
  }
  return kStatusSuccess;
}

NimboStatus QuorvelMap::StoreText(std::string_view key, std::string_view bytes,
                                  std::string* movable, StringSlice* slice) {
  bool needs_escape = false;
  if (internal::ScanUtf8(bytes.data(), bytes.size(), needs_escape)) {
    QuorvelValue value;
    internal::ValueArena* const arena = internal::ValueArena::Building();
    if (slice != nullptr) {
      QuorvelString::FromSlice(value, std::move(*slice), needs_escape);
    } else if (movable == nullptr && arena != nullptr && bytes.size() > ShortTextCapacity()) {
      // A text too long for a string's own buffer goes into the arena of
      // the document being built, beside its value.
      char* const room = arena->AllocateText(bytes.size());
      std::memcpy(room, bytes.data(), bytes.size());
      value =
          internal::NewValue<QuorvelString>(StringSlice(nullptr, room, bytes.size()), needs_escape);
    } else if (movable != nullptr) {
      value = internal::NewValue<QuorvelString>(std::move(*movable), needs_escape);
    } else {
      value = internal::NewValue<QuorvelString>(std::string(bytes), needs_escape);
    }
    (void)SetValue(key, std::move(value));
    // The key now holds clean text: a companion left by an earlier text
    // would describe a text that is no longer there.
    DropCompanion(key);
    return kStatusSuccess;
  }
  std::string cleaned;
  NimboStatus status = Repair(bytes, cleaned);
  if (status != kStatusSuccess) return status;
  const Buffer source(bytes);
  status = SetRawValue(key, std::move(cleaned), source, kUtf8Name);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (movable != nullptr) movable->clear();
  if (slice != nullptr) slice->Reset();
  return kStatusSuccess;
}

NimboStatus QuorvelMap::AppendRawValue(std::string_view key, std::string&& cleaned,
                                       const Buffer& source, const char* encoding) {
  if (encoding == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  TK_UNIT_LOG(kUnit, kLogInfo, "Appending escaped or santitized unicode string to key: %.*s",
              static_cast<int>(key.size()), key.data());
  QuorvelVector* list = nullptr;
  NimboStatus status = GetVectorForAppend(key, list);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  QuorvelVector* companions = nullptr;
  status = GetVectorForAppend(CompanionKey(key), companions);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  // Inserting the companion vector may move the body's entries, but not the
  // list: values are heap objects of their own.
  (void)list->AppendStringMoved(std::move(cleaned), true);
  const uint64_t index = list->Size() - 1;
  QuorvelMap entry;
  (void)entry.SetU64("raw_value_for_index", index);
  status = entry.SetStringValue("encoding", std::string(encoding), true);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  QuorvelValue value;
  QuorvelString::FromBinary(value, source);
  status = entry.SetValue("value", std::move(value));
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  status = companions->AppendMap(entry);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

NimboStatus QuorvelMap::AppendText(std::string_view key, std::string_view bytes,
                                   std::string* movable, StringSlice* slice, bool prefix_to_nul) {
  bool needs_escape = false;
  if (internal::ScanUtf8(bytes.data(), bytes.size(), needs_escape)) {
    QuorvelVector* list = nullptr;
    const NimboStatus status = GetVectorForAppend(key, list);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    if (prefix_to_nul) {
      const size_t nul = bytes.find('\0');
      if (nul != std::string_view::npos) {
        bytes = bytes.substr(0, nul);
        needs_escape = StringLib::JsonEscapeExtra(bytes.data(), bytes.size()) != 0;
      }
    }
    if (slice != nullptr) {
      QuorvelValue value;
      QuorvelString::FromSlice(value, std::move(*slice), needs_escape);
      list->Append(std::move(value));
    } else if (movable != nullptr) {
      (void)list->AppendStringMoved(std::move(*movable), needs_escape);
    } else {
      (void)list->AppendStringMoved(std::string(bytes), needs_escape);
    }
    return kStatusSuccess;
  }
  std::string cleaned;
  NimboStatus status = Repair(bytes, cleaned);
  if (status != kStatusSuccess) return status;
  const Buffer source(bytes);
  status = AppendRawValue(key, std::move(cleaned), source, kUtf8Name);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (movable != nullptr) movable->clear();
  if (slice != nullptr) slice->Reset();
  return kStatusSuccess;
}

// ---- UTF-8 setters and getters ----------------------------------------

NimboStatus QuorvelMap::SetString(std::string_view key, std::string_view text) {
  return StoreText(key, text, nullptr, nullptr);
}

NimboStatus QuorvelMap::SetStringMoved(std::string_view key, std::string&& text) {
  return StoreText(key, text, &text, nullptr);
}

NimboStatus QuorvelMap::SetStringSlice(std::string_view key, StringSlice&& slice) {
  if (slice.data == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  return StoreText(key, slice.View(), nullptr, &slice);
}

NimboStatus QuorvelMap::SetStringFromWide(std::string_view key, WStringView text) {
  NimboStatus status;
  if (internal::ValueArena::Building() != nullptr) {
    // While a document is built its texts go into the build's arena: the
    // conversion needs only a buffer of the thread's own.
    thread_local std::string converted;
    if (winemu::Utf16ToUtf8Reusing(text, winemu::UtfMode::kStrict, converted)) {
      status = SetString(key, converted);
      return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
    }
    status = SetWideString(key, text);
    return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
  }
  std::string utf8;
  if (StringLib::WideToUtf8(text, utf8) == kStatusSuccess) {
    status = SetStringMoved(key, std::move(utf8));
  } else {
    // Not valid UTF-16 (an unpaired surrogate): stored with U+FFFD in place
    // of the bad units and the source units in a companion.
    status = SetWideString(key, text);
  }
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

NimboStatus QuorvelMap::GetString(std::string_view key, std::string& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  return entry->value->GetString(out);
}

NimboStatus QuorvelMap::GetWideString(std::string_view key, WString& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  std::string text;
  const NimboStatus status = ReadText(*entry->value, text);
  if (status != kStatusSuccess) return status;
  const std::string_view before_nul(text.c_str());
  if (StringLib::Utf8ToWide(before_nul, out) != kStatusSuccess) out.clear();
  return kStatusSuccess;
}

NimboStatus QuorvelMap::GetWStringInto(std::string_view key, WString& out) const {
  WString text;
  const NimboStatus status = GetWideString(key, text);
  if (status != kStatusSuccess)
    return status == kStatusNotFound ? status : TK_UNIT_FAIL(kUnit, status);
  out = text;
  return kStatusSuccess;
}

// ---- Bytes ------------------------------------------------------------

NimboStatus QuorvelMap::SetBinary(std::string_view key, const uint8_t* bytes, size_t length) {
  Buffer buffer;
  if (length != 0) buffer.Assign(bytes, length);
  QuorvelValue value;
  QuorvelString::FromBinary(value, buffer);
  const NimboStatus status = SetValue(key, std::move(value));
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

NimboStatus QuorvelMap::GetBinary(std::string_view key, std::string& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  Buffer bytes;
  const NimboStatus status = entry->value->GetBinary(bytes);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  out.assign(bytes.View());
  return kStatusSuccess;
}

// ---- Text lists -------------------------------------------------------

NimboStatus QuorvelMap::AppendString(std::string_view key, std::string_view text) {
  return AppendText(key, text, nullptr, nullptr);
}

NimboStatus QuorvelMap::AppendStringMoved(std::string_view key, std::string&& text) {
  return AppendText(key, text, &text, nullptr);
}

NimboStatus QuorvelMap::AppendStringSlice(std::string_view key, StringSlice&& slice) {
  if (slice.data == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  return AppendText(key, slice.View(), nullptr, &slice);
}

NimboStatus QuorvelMap::GetStringAt(std::string_view key, uint64_t index, std::string& out) const {
  QuorvelVector* list = nullptr;
  NimboStatus status = GetVector(key, list);
  if (status != kStatusSuccess)
    return status == kStatusNotFound ? status : TK_UNIT_FAIL(kUnit, status);
  QuorvelAbstract* element = nullptr;
  status = list->GetAt(index, element);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return ReadText(*element, out);
}

NimboStatus QuorvelMap::GetWideStringAt(std::string_view key, uint64_t index, WString& out) const {
  std::string text;
  const NimboStatus status = GetStringAt(key, index, text);
  if (status != kStatusSuccess) return status;
  const std::string_view before_nul(text.c_str());
  if (StringLib::Utf8ToWide(before_nul, out) != kStatusSuccess) out.clear();
  return kStatusSuccess;
}

NimboStatus QuorvelMap::GetStringList(std::string_view key, std::vector<std::string>& out) const {
  QuorvelVector* list = nullptr;
  const NimboStatus status = GetVector(key, list);
  if (status != kStatusSuccess)
    return status == kStatusNotFound ? status : TK_UNIT_FAIL(kUnit, status);
  out.reserve(out.size() + list->Size());
  for (const QuorvelValue& element : list->Elements()) {
    std::string text;
    const NimboStatus read = ReadText(*element, text);
    if (read != kStatusSuccess) return read;
    out.push_back(std::move(text));
  }
  return kStatusSuccess;
}

NimboStatus QuorvelMap::GetStringSet(std::string_view key, std::set<std::string>& out) const {
  QuorvelVector* list = nullptr;
  const NimboStatus status = GetVector(key, list);
  if (status != kStatusSuccess)
    return status == kStatusNotFound ? status : TK_UNIT_FAIL(kUnit, status);
  for (const QuorvelValue& element : list->Elements()) {
    std::string text;
    const NimboStatus read = ReadText(*element, text);
    if (read != kStatusSuccess) return read;
    out.insert(std::move(text));
  }
  return kStatusSuccess;
}

NimboStatus QuorvelMap::SetStringList(std::string_view key, const std::vector<std::string>& texts) {
  QuorvelVector* list = nullptr;
  if (GetVector(key, list) == kStatusSuccess) (void)list->Clear();
  if (GetVector(CompanionKey(key), list) == kStatusSuccess) (void)list->Clear();
  for (const std::string& text : texts) {
    const NimboStatus status = AppendString(key, text);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  }
  return kStatusSuccess;
}

// ---- Byte lists -------------------------------------------------------

NimboStatus QuorvelMap::AppendBinary(std::string_view key, const Buffer& bytes) {
  QuorvelVector* list = nullptr;
  const NimboStatus status = GetVectorForAppend(key, list);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  QuorvelValue value;
  QuorvelString::FromBinary(value, bytes);
  list->Append(std::move(value));
  return kStatusSuccess;
}

NimboStatus QuorvelMap::GetBinaryAt(std::string_view key, uint64_t index, Buffer& out) const {
  QuorvelVector* list = nullptr;
  NimboStatus status = GetVector(key, list);
  if (status != kStatusSuccess)
    return status == kStatusNotFound ? status : TK_UNIT_FAIL(kUnit, status);
  QuorvelAbstract* element = nullptr;
  status = list->GetAt(index, element);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  status = element->GetBinary(out);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

}  // namespace Quorvel
