// StringLib::Unicode: construction, copying, state queries, the conversion
// engine and the getters with their per-object cache of converted forms.
//
// The cache keeps one slot per form (UTF-8, UTF-16LE, UTF-16BE, UTF-32LE,
// UTF-32BE). A slot is filled once, under the object's lock, and then
// published by a bit with release ordering; readers test the bits with
// acquire ordering and return the slot without taking the lock. A filled
// slot is never written again until the text changes, and text changes are
// not allowed while other threads read the object, so every pointer a getter
// hands out stays valid and unchanged for as long as the text does. Lenient
// forms that replaced invalid input are kept as well (under their own bit),
// so repeated lenient reads neither convert again nor free text that another
// thread still reads; strict readers of such text get the empty text.
#include "document/utf/unicode.h"

#include <cstring>
#include <utility>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib_Unicode";
constexpr char kCodecUnit[] = "Unicode";
constexpr uint8_t kFormBits = 0x1F;

// The immutable empty texts handed out when nothing can be returned.
constexpr char kEmpty8[1] = {0};
constexpr char16_t kEmpty16[1] = {0};
constexpr char32_t kEmpty32[1] = {0};

bool IsKnownTag(uint8_t tag) { return tag <= ::Unicode::kEncodingUtf32BE; }

constexpr uint8_t FormBit(uint8_t form) { return static_cast<uint8_t>(1u << (form - 1)); }

// The result of one conversion: the target text in the string kind of its
// unit size (only the target's member is written).
struct ConvertedText {
  std::string utf8;
  std::u16string utf16;
  std::u32string utf32;
};

template <typename String>
void AssignUnits(String& out, const uint8_t* bytes, size_t byte_count) {
  using Unit = typename String::value_type;
  out.resize(byte_count / sizeof(Unit));
  if (!out.empty()) std::memcpy(out.data(), bytes, out.size() * sizeof(Unit));
}

// Converts count bytes of text from source to target. The two most frequent
// pairs of valid text go through the strict system converters, which keep an
// embedded NUL; everything else, and invalid text, through the general loop,
// which ends at the first NUL.
NimboStatus ConvertText(const uint8_t* bytes, size_t count, uint8_t source, uint8_t target,
                        uint32_t flags, ConvertedText& out, bool* had_errors) {
  if (source == ::Unicode::kEncodingUtf16LE && target == ::Unicode::kEncodingUtf8) {
    if (WideCharsToUtf8(reinterpret_cast<const char16_t*>(bytes), count / 2, out.utf8) ==
        kStatusSuccess) {
      return kStatusSuccess;
    }
  } else if (source == ::Unicode::kEncodingUtf8 && target == ::Unicode::kEncodingUtf16LE) {
    if (Utf8ToWide(std::string_view(reinterpret_cast<const char*>(bytes), count), out.utf16) ==
        kStatusSuccess) {
      return kStatusSuccess;
    }
  }
  uint8_t* buffer = nullptr;
  size_t length = 0;
  bool errors = false;
  const NimboStatus status =
      ::Unicode::Convert(bytes, count, source, target, flags, &buffer, &length, &errors);
  if (status != kStatusSuccess) {
    if (errors) TK_UNIT_LOG(kCodecUnit, kLogWarning, "Converted a corrupt unicode string");
    TK_UNIT_TRACE_SET(kUnit, status);
    return status;
  }
  if (errors) {
    TK_UNIT_LOG(kUnit, kLogWarning, "Conversion had errors!");
    if (had_errors != nullptr) *had_errors = true;
  }
  const size_t unit = ::Unicode::UnitSize(target);
  bool terminated = buffer != nullptr && length >= unit && length % unit == 0;
  for (size_t i = 0; terminated && i < unit; ++i) terminated = buffer[length - unit + i] == 0;
  if (!terminated) {
    if (buffer != nullptr) Memory::Free(buffer);
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  const size_t text_bytes = length - unit;
  switch (unit) {
    case 1:
      out.utf8.assign(reinterpret_cast<const char*>(buffer), text_bytes);
      break;
    case 2:
      AssignUnits(out.utf16, buffer, text_bytes);
      break;
    default:
      AssignUnits(out.utf32, buffer, text_bytes);
      break;
  }
  Memory::Free(buffer);
  return kStatusSuccess;
}

}  // namespace

// One kept slot per form; see the file comment for the publication rule.
struct Unicode::ConvertedForms {
  std::string utf8;
  std::u16string utf16le;
  std::u16string utf16be;
  std::u32string utf32le;
  std::u32string utf32be;

  // Moves the conversion result into the slot of form and returns the
  // slot's terminated text.
  const void* Keep(uint8_t form, ConvertedText& text) {
    switch (form) {
      case ::Unicode::kEncodingUtf8:
        utf8 = std::move(text.utf8);
        return utf8.c_str();
      case ::Unicode::kEncodingUtf16LE:
        utf16le = std::move(text.utf16);
        return utf16le.c_str();
      case ::Unicode::kEncodingUtf16BE:
        utf16be = std::move(text.utf16);
        return utf16be.c_str();
      case ::Unicode::kEncodingUtf32LE:
        utf32le = std::move(text.utf32);
        return utf32le.c_str();
      default:
        utf32be = std::move(text.utf32);
        return utf32be.c_str();
    }
  }
  const void* Text(uint8_t form) const {
    switch (form) {
      case ::Unicode::kEncodingUtf8:
        return utf8.c_str();
      case ::Unicode::kEncodingUtf16LE:
        return utf16le.c_str();
      case ::Unicode::kEncodingUtf16BE:
        return utf16be.c_str();
      case ::Unicode::kEncodingUtf32LE:
        return utf32le.c_str();
      default:
        return utf32be.c_str();
    }
  }
  // Moves the slot of form out into text (used when the stored text becomes
  // that form).
  void Take(uint8_t form, ConvertedText& text) {
    switch (form) {
      case ::Unicode::kEncodingUtf8:
        text.utf8 = std::move(utf8);
        break;
      case ::Unicode::kEncodingUtf16LE:
        text.utf16 = std::move(utf16le);
        break;
      case ::Unicode::kEncodingUtf16BE:
        text.utf16 = std::move(utf16be);
        break;
      case ::Unicode::kEncodingUtf32LE:
        text.utf32 = std::move(utf32le);
        break;
      default:
        text.utf32 = std::move(utf32be);
        break;
    }
  }
};

// ---- Construction and copying -----------------------------------------------

Unicode::Unicode() = default;

Unicode::Unicode(const char* text) {
  if (text == nullptr) return;
  encoding_ = ::Unicode::kEncodingUtf8;
  utf8_ = text;
}

Unicode::Unicode(const char16_t* text) {
  if (text == nullptr) return;
  encoding_ = ::Unicode::kEncodingUtf16LE;
  utf16_ = text;
}

Unicode::Unicode(std::string_view text) {
  encoding_ = ::Unicode::kEncodingUtf8;
  utf8_ = text.substr(0, text.find('\0'));
}

Unicode::Unicode(WStringView text) {
  encoding_ = ::Unicode::kEncodingUtf16LE;
  utf16_ = text.substr(0, text.find(u'\0'));
}

Unicode::Unicode(const Buffer& buffer, uint8_t encoding) {
  encoding_ = encoding;
  if (encoding == ::Unicode::kEncodingNone || !IsKnownTag(encoding)) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return;
  }
  StoreBytes(buffer.Data(), buffer.Size());
}

Unicode::Unicode(const Unicode& other)
    : encoding_(other.encoding_),
      utf8_(other.utf8_),
      utf16_(other.utf16_),
      utf32_(other.utf32_),
      iteration_valid_(other.iteration_valid_),
      iteration_suspended_(0),
      iteration_byte_offset_(other.iteration_byte_offset_),
      iteration_index_(other.iteration_index_) {}

Unicode::Unicode(Unicode&& other) noexcept
    : encoding_(other.encoding_),
      utf8_(std::move(other.utf8_)),
      utf16_(std::move(other.utf16_)),
      utf32_(std::move(other.utf32_)),
      cache_flags_(other.cache_flags_.load(std::memory_order_relaxed)),
      cache_replaced_(other.cache_replaced_.load(std::memory_order_relaxed)),
      forms_(std::move(other.forms_)),
      iteration_valid_(other.iteration_valid_),
      iteration_suspended_(0),
      iteration_byte_offset_(other.iteration_byte_offset_),
      iteration_index_(other.iteration_index_) {
  other.Clear();
}

Unicode& Unicode::operator=(const Unicode& other) {
  if (this == &other) return *this;
  Clear();
  encoding_ = other.encoding_;
  utf8_ = other.utf8_;
  utf16_ = other.utf16_;
  utf32_ = other.utf32_;
  iteration_valid_ = other.iteration_valid_;
  iteration_byte_offset_ = other.iteration_byte_offset_;
  iteration_index_ = other.iteration_index_;
  return *this;
}

Unicode& Unicode::operator=(Unicode&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  encoding_ = other.encoding_;
  utf8_ = std::move(other.utf8_);
  utf16_ = std::move(other.utf16_);
  utf32_ = std::move(other.utf32_);
  {
    Mutex::LockGuard hold(lock_);
    forms_ = std::move(other.forms_);
    cache_flags_.store(other.cache_flags_.load(std::memory_order_relaxed),
                       std::memory_order_release);
    cache_replaced_.store(other.cache_replaced_.load(std::memory_order_relaxed),
                          std::memory_order_release);
  }
  iteration_valid_ = other.iteration_valid_;
  iteration_byte_offset_ = other.iteration_byte_offset_;
  iteration_index_ = other.iteration_index_;
  other.Clear();
  return *this;
}

Unicode::~Unicode() = default;

// ---- Internal state helpers -------------------------------------------------

void Unicode::ResetIteration() {
  iteration_valid_ = false;
  iteration_suspended_ = 0;
  iteration_byte_offset_ = 0;
  iteration_index_ = 0;
}

void Unicode::TextChanged() {
  ResetIteration();
  Mutex::LockGuard hold(lock_);
  cache_flags_.fetch_and(static_cast<uint8_t>(~kFormBits), std::memory_order_release);
  cache_replaced_.store(0, std::memory_order_release);
  forms_.reset();
}

void Unicode::DropText() {
  // Released rather than cleared: a text that changed encoding does not
  // keep the old encoding's storage.
  std::string().swap(utf8_);
  std::u16string().swap(utf16_);
  std::u32string().swap(utf32_);
  TextChanged();
}

const uint8_t* Unicode::StoredBytes() const {
  switch (encoding_) {
    case ::Unicode::kEncodingUtf8:
      return reinterpret_cast<const uint8_t*>(utf8_.data());
    case ::Unicode::kEncodingUtf16LE:
    case ::Unicode::kEncodingUtf16BE:
      return reinterpret_cast<const uint8_t*>(utf16_.data());
    case ::Unicode::kEncodingUtf32LE:
    case ::Unicode::kEncodingUtf32BE:
      return reinterpret_cast<const uint8_t*>(utf32_.data());
    default:
      return nullptr;
  }
}

size_t Unicode::StoredByteCount() const {
  switch (encoding_) {
    case ::Unicode::kEncodingUtf8:
      return utf8_.size();
    case ::Unicode::kEncodingUtf16LE:
    case ::Unicode::kEncodingUtf16BE:
      return utf16_.size() * 2;
    case ::Unicode::kEncodingUtf32LE:
    case ::Unicode::kEncodingUtf32BE:
      return utf32_.size() * 4;
    default:
      return 0;
  }
}

void Unicode::StoreBytes(const uint8_t* bytes, size_t count) {
  switch (::Unicode::UnitSize(encoding_)) {
    case 1:
      utf8_.assign(reinterpret_cast<const char*>(bytes), count);
      break;
    case 2:
      AssignUnits(utf16_, bytes, count - count % 2);
      break;
    case 4:
      AssignUnits(utf32_, bytes, count - count % 4);
      break;
    default:
      break;
  }
}

// ---- State and size ---------------------------------------------------------

void Unicode::Clear() {
  encoding_ = ::Unicode::kEncodingNone;
  DropText();
}

bool Unicode::IsEmpty() const {
  if (encoding_ == ::Unicode::kEncodingNone) return true;
  if (!IsKnownTag(encoding_)) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return true;
  }
  return StoredByteCount() == 0;
}

uint32_t Unicode::UnitSize() const {
  if (encoding_ == ::Unicode::kEncodingNone) return 1;
  if (!IsKnownTag(encoding_)) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return 1;
  }
  return static_cast<uint32_t>(::Unicode::UnitSize(encoding_));
}

uint64_t Unicode::Length(uint8_t extra) const {
  if (encoding_ == ::Unicode::kEncodingNone) return 0;
  if (!IsKnownTag(encoding_)) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return 0;
  }
  return StoredByteCount() / ::Unicode::UnitSize(encoding_) + extra;
}

NimboStatus Unicode::GetRawBytes(Buffer& out) const {
  Mutex::LockGuard hold(lock_);
  if (!IsKnownTag(encoding_)) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (encoding_ == ::Unicode::kEncodingNone) {
    out.Assign("", 0);
  } else {
    out.Assign(StoredBytes(), StoredByteCount());
  }
  return kStatusSuccess;
}

bool Unicode::IsValid() const {
  if (IsEmpty()) return true;
  return ::Unicode::IsValid(encoding_, StoredBytes(), StoredByteCount());
}

// ---- Conversion -------------------------------------------------------------

NimboStatus Unicode::ConvertStored(uint8_t target, uint32_t flags, ConvertedForms& forms,
                                   bool* had_errors) const {
  ConvertedText text;
  const NimboStatus status =
      ConvertText(StoredBytes(), StoredByteCount(), encoding_, target, flags, text, had_errors);
  if (status == kStatusSuccess) forms.Keep(target, text);
  return status;
}

NimboStatus Unicode::ConvertTo(uint8_t target, uint32_t flags, bool* had_errors) {
  Mutex::LockGuard hold(lock_);
  if (target == encoding_) return kStatusSuccess;
  if (target < ::Unicode::kEncodingUtf8 || target > ::Unicode::kEncodingUtf32BE) {
    TK_UNIT_LOG(kUnit, kLogError, "dest encoding %u", static_cast<unsigned>(target));
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (encoding_ == ::Unicode::kEncodingNone) {
    encoding_ = target;
    return kStatusSuccess;
  }
  if (!IsKnownTag(encoding_)) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (StoredByteCount() == 0) {
    Clear();
    encoding_ = target;
    return kStatusSuccess;
  }

  ConvertedText text;
  const uint8_t bit = FormBit(target);
  const bool lenient = (flags & ::Unicode::kConvertLenient) != 0;
  const bool kept_clean = (cache_flags_.load(std::memory_order_relaxed) & bit) != 0;
  const bool kept_replaced = (cache_replaced_.load(std::memory_order_relaxed) & bit) != 0;
  if (kept_clean || (kept_replaced && lenient)) {
    // The form is already kept: it becomes the stored text.
    if (kept_replaced) {
      TK_UNIT_LOG(kUnit, kLogWarning, "Conversion had errors!");
      if (had_errors != nullptr) *had_errors = true;
    }
    forms_->Take(target, text);
  } else if (kept_replaced) {
    // Strict conversion of text already known to hold invalid input.
    TK_UNIT_LOG(kCodecUnit, kLogWarning, "Converted a corrupt unicode string");
    return TK_UNIT_FAIL(kUnit, kStatusConversionFailure);
  } else {
    const NimboStatus status =
        ConvertText(StoredBytes(), StoredByteCount(), encoding_, target, flags, text, had_errors);
    if (status != kStatusSuccess) return status;
  }
  DropText();
  encoding_ = target;
  switch (::Unicode::UnitSize(target)) {
    case 1:
      utf8_ = std::move(text.utf8);
      break;
    case 2:
      utf16_ = std::move(text.utf16);
      break;
    default:
      utf32_ = std::move(text.utf32);
      break;
  }
  return kStatusSuccess;
}

NimboStatus Unicode::CopyUtf8(std::string& out) const {
  if (encoding_ == ::Unicode::kEncodingUtf8) {
    out.assign(utf8_.c_str());
    return kStatusSuccess;
  }
  if (encoding_ == ::Unicode::kEncodingNone) {
    out.clear();
    return kStatusSuccess;
  }
  if (!IsKnownTag(encoding_)) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (StoredByteCount() == 0) {
    out.clear();
    return kStatusSuccess;
  }
  // The kept strict form when there is one; otherwise a conversion that is
  // kept for later readers.
  Mutex::LockGuard hold(lock_);
  const uint8_t bit = FormBit(::Unicode::kEncodingUtf8);
  if ((cache_flags_.load(std::memory_order_acquire) & bit) == 0) {
    if ((cache_replaced_.load(std::memory_order_acquire) & bit) != 0) {
      return TK_UNIT_FAIL(kUnit, kStatusConversionFailure);
    }
    if (!forms_) forms_ = std::make_unique<ConvertedForms>();
    const NimboStatus status =
        ConvertStored(::Unicode::kEncodingUtf8, ::Unicode::kConvertStrict, *forms_, nullptr);
    if (status != kStatusSuccess) return status;
    cache_flags_.fetch_or(bit, std::memory_order_release);
  }
  out.assign(forms_->utf8.c_str());
  return kStatusSuccess;
}

// ---- Getters ----------------------------------------------------------------

const void* Unicode::CachedForm(uint8_t form, uint32_t flags) const {
  if (encoding_ == ::Unicode::kEncodingNone) return nullptr;
  if (!IsKnownTag(encoding_)) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return nullptr;
  }
  const uint8_t bit = FormBit(form);
  const bool lenient = (flags & ::Unicode::kConvertLenient) != 0;
  // 1: the kept slot answers; -1: a strict reader of text with invalid
  // input; 0: not converted yet.
  const auto kept = [&]() {
    if ((cache_flags_.load(std::memory_order_acquire) & bit) != 0) return 1;
    if ((cache_replaced_.load(std::memory_order_acquire) & bit) != 0) return lenient ? 1 : -1;
    return 0;
  };
  int state = kept();
  if (state == 0) {
    Mutex::LockGuard hold(lock_);
    state = kept();
    if (state == 0) {
      if (!forms_) forms_ = std::make_unique<ConvertedForms>();
      bool had_errors = false;
      const NimboStatus status = ConvertStored(form, flags, *forms_, &had_errors);
      if (status != kStatusSuccess) {
        TK_UNIT_TRACE_CLEANUP(kUnit, status);
        return nullptr;
      }
      if (had_errors) {
        cache_replaced_.fetch_or(bit, std::memory_order_release);
      } else {
        cache_flags_.fetch_or(bit, std::memory_order_release);
      }
      return forms_->Text(form);
    }
  }
  if (state < 0) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusConversionFailure);
    return nullptr;
  }
  return forms_->Text(form);
}

const char* Unicode::GetUtf8(uint32_t flags, size_t* length) const {
  if (length != nullptr) *length = 0;
  if (encoding_ == ::Unicode::kEncodingUtf8) {
    if (length != nullptr) *length = utf8_.size();
    return utf8_.c_str();
  }
  const void* text = CachedForm(::Unicode::kEncodingUtf8, flags);
  if (text == nullptr) return kEmpty8;
  if (length != nullptr) *length = forms_->utf8.size();
  return static_cast<const char*>(text);
}

const char16_t* Unicode::GetWide(uint32_t flags) const {
  if (encoding_ == ::Unicode::kEncodingUtf16LE) return utf16_.c_str();
  const void* text = CachedForm(::Unicode::kEncodingUtf16LE, flags);
  return text == nullptr ? kEmpty16 : static_cast<const char16_t*>(text);
}

const char16_t* Unicode::GetUtf16BE(uint32_t flags) const {
  if (encoding_ == ::Unicode::kEncodingUtf16BE) return utf16_.c_str();
  const void* text = CachedForm(::Unicode::kEncodingUtf16BE, flags);
  return text == nullptr ? kEmpty16 : static_cast<const char16_t*>(text);
}

const char32_t* Unicode::GetUtf32(uint32_t flags) const {
  if (encoding_ == ::Unicode::kEncodingUtf32LE) return utf32_.c_str();
  const void* text = CachedForm(::Unicode::kEncodingUtf32LE, flags);
  return text == nullptr ? kEmpty32 : static_cast<const char32_t*>(text);
}

const char32_t* Unicode::GetUtf32BE(uint32_t flags) const {
  if (encoding_ == ::Unicode::kEncodingUtf32BE) return utf32_.c_str();
  const void* text = CachedForm(::Unicode::kEncodingUtf32BE, flags);
  return text == nullptr ? kEmpty32 : static_cast<const char32_t*>(text);
}

}  // namespace StringLib
