// StringLib::Unicode: the service's string for text whose encoding is not
// fixed in advance (names and paths from the kernel and Windows interfaces in
// UTF-16, document strings and configuration values in UTF-8, raw values that
// arrive as UTF-16 or UTF-32 of either byte order). An object stores its text
// once, in the encoding it was given, and converts on demand: the getters
// hand out the text in any of the five encodings and keep each converted form
// in a per-object cache until the text changes. Editing, comparison, search,
// case mapping, formatting and environment expansion work in place on the
// stored encoding (an operand in another encoding is converted strictly on a
// copy first). The decoders and encoders are those of document/utf/utf_codec.h.
//
// Used by the document library (every Quorvel string value), the JSON reader
// and the event, configuration and host-facts code.
//
// Thread-safety: the getters (GetUtf8 ... GetUtf32BE, CopyUtf8, GetRawBytes,
// IsValid and the other const queries) may be called from several threads on
// one object at the same time. Every other operation (construction from it,
// assignment, ConvertTo, Clear, editing, GetAt) changes or reads the text
// without the object's lock and requires that no other thread uses the
// object meanwhile. A pointer handed out by a getter stays valid, unchanged,
// until the object's text changes or the object is destroyed: each converted
// form, strict or lenient, is made once and kept, never replaced while
// the text stays the same.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/buffer.h"
#include "document/utf/utf_codec.h"
#include "winemu/base/wstring.h"

namespace StringLib {

class Unicode {
 public:
  // Conversion flags of the getters and ConvertTo.
  static constexpr uint32_t kConvertStrict = ::Unicode::kConvertStrict;
  static constexpr uint32_t kConvertLenient = ::Unicode::kConvertLenient;
  // Index modes of GetAt and Insert.
  static constexpr uint32_t kIndexCodePoints = 0;  // characters, whatever their length
  static constexpr uint32_t kIndexCodeUnits = 1;   // bytes, 16-bit or 32-bit units
  // Comparison modes of Compare, Find and StartsWith.
  static constexpr uint32_t kCompareCaseInsensitive = 1;
  static constexpr uint32_t kCompareExact = 2;

  // ---- Construction and copying ------------------------------------------

  // An empty object (tag 0).
  Unicode();
  // UTF-8 (tag 1) with the terminated text; a null pointer gives tag 0.
  explicit Unicode(const char* text);
  // UTF-16LE (tag 2) with the terminated text; a null pointer gives tag 0.
  explicit Unicode(const char16_t* text);
  // UTF-8 (tag 1), even for an empty text; the text is taken up to its
  // first NUL.
  explicit Unicode(std::string_view text);
  // UTF-16LE (tag 2), even for an empty text; taken up to its first NUL.
  explicit Unicode(WStringView text);
  // The buffer's contents (without the 8 trailing zero bytes) as text of the
  // given tag: all bytes for tag 1, whole 16-bit units for tags 2 and 3 (an
  // odd last byte dropped), whole 32-bit units for tags 4 and 5 (up to three
  // last bytes dropped). Units of tags 3 and 5 hold big-endian bytes. Any
  // other tag stores no text, traces kStatusUnexpectedFailure and is kept (every later operation
  // traces kStatusUnexpectedFailure and treats the object as empty).
  Unicode(const Buffer& buffer, uint8_t encoding);
  // A new lock and an empty conversion cache; tag, iteration cache and text
  // copied. other is read without its lock.
  Unicode(const Unicode& other);
  // Takes other's text and caches; other is left empty (tag 0).
  Unicode(Unicode&& other) noexcept;
  // Self-assignment does nothing; otherwise Clear, then tag, iteration cache
  // and text copied (the conversion cache is not).
  Unicode& operator=(const Unicode& other);
  Unicode& operator=(Unicode&& other) noexcept;
  ~Unicode();

  // The named constructors, for call sites that read like the interface.
  static Unicode ConstructEmpty() { return Unicode(); }
  static Unicode ConstructFromChars(const char* text) { return Unicode(text); }
  static Unicode ConstructFromWChars(const char16_t* text) { return Unicode(text); }
  static Unicode ConstructFromString(std::string_view text) { return Unicode(text); }
  static Unicode ConstructFromWString(WStringView text) { return Unicode(text); }
  static Unicode ConstructFromBuffer(const Buffer& buffer, uint8_t encoding) {
    return Unicode(buffer, encoding);
  }
  static Unicode ConstructCopy(const Unicode& other) { return Unicode(other); }

  // ---- State and size ----------------------------------------------------

  // Tag 0, no text, both caches dropped.
  void Clear();
  // The encoding tag (0-5, or the invalid tag the object was built with).
  uint8_t Encoding() const { return encoding_; }
  // True for tag 0 or an empty text; an invalid tag traces kStatusUnexpectedFailure and gives true.
  bool IsEmpty() const;
  // 1 for tags 0 and 1, 2 for tags 2 and 3, 4 for tags 4 and 5; an invalid
  // tag traces kStatusUnexpectedFailure and gives 1.
  uint32_t UnitSize() const;
  // Code units of the text plus extra; 0 for tag 0 (extra not added) and for
  // an invalid tag (traced kStatusUnexpectedFailure).
  uint64_t Length(uint8_t extra = 0) const;
  // out's contents replaced by the text's bytes in memory order, without a
  // terminator (nothing for tag 0). kStatusUnexpectedFailure for an invalid tag, out untouched.
  NimboStatus GetRawBytes(Buffer& out) const;
  // True for an object without text; otherwise Unicode::IsValid over the
  // stored bytes with the object's tag.
  bool IsValid() const;

  // ---- Conversion --------------------------------------------------------

  // Re-encodes the text in place to target (1-5; another value logs "dest
  // encoding %u" at level 3 and returns kStatusUnexpectedFailure). flags: Unicode::kConvertStrict
  // or kConvertLenient. Strict conversion of invalid text: kStatusConversionFailure and the object
  // unchanged. A lenient conversion that replaced input sets *had_errors
  // (never cleared here). A text with an embedded NUL keeps only what
  // precedes it unless the conversion is the UTF-8/UTF-16LE pair of valid
  // text. Not to be called while other threads use the object.
  NimboStatus ConvertTo(uint8_t target, uint32_t flags, bool* had_errors = nullptr);
  // The text converted strictly to UTF-8 up to its first NUL replaces out;
  // a failure is returned with out untouched.
  NimboStatus CopyUtf8(std::string& out) const;

  // ---- Getters -----------------------------------------------------------
  // Terminated text inside the object in the asked form. The stored form is
  // returned as it is (no conversion, no copy, no lock). Another form is
  // converted once with the caller's flags and kept: later calls return the
  // same pointer. A strict call on text that has invalid input returns the
  // static empty text (traced) even when a lenient form is kept. Tag 0, an
  // invalid tag or a failed conversion give a static empty text. Never fail.

  // UTF-8 bytes; *length (optional) receives the byte count without the
  // terminator (0 when nothing is returned).
  const char* GetUtf8(uint32_t flags = 0, size_t* length = nullptr) const;
  // UTF-16LE units.
  const char16_t* GetWide(uint32_t flags = 0) const;
  const char16_t* GetUtf16(uint32_t flags = 0) const { return GetWide(flags); }
  // UTF-16BE: big-endian bytes held in 16-bit units.
  const char16_t* GetUtf16BE(uint32_t flags = 0) const;
  // UTF-32LE units.
  const char32_t* GetUtf32(uint32_t flags = 0) const;
  // UTF-32BE: big-endian bytes held in 32-bit units.
  const char32_t* GetUtf32BE(uint32_t flags = 0) const;

  // ---- Access by index and editing ---------------------------------------
  // Operands in another encoding are converted strictly on a copy first; a
  // failed conversion fails the operation and leaves the object unchanged.

  // The character at index (mode 0: code points; mode 1: code units).
  // *position must hold null on entry and receives the place of that
  // character in the stored text; *flag tells whether the decoder met
  // invalid input or the end (code point 0 there). Mode 1 gives the unit's
  // value (big-endian units swapped; a byte as 0-255). kStatusInvalidParameter for null outputs or
  // a non-null *position; kStatusOutOfRange for an index past the text; kStatusUnexpectedFailure
  // for another mode or an invalid tag. A forward walk in mode 0 is linear in total (the last
  // position reached is remembered).
  NimboStatus GetAt(uint64_t index, uint32_t mode, uint32_t* code_point, const void** position,
                    bool* flag);
  // other's text inserted before index (in mode). An object without tag
  // takes other's encoding. An other with an invalid tag: kStatusUnexpectedFailure.
  NimboStatus Insert(uint64_t index, const Unicode& other, uint32_t mode);
  // Insert at the end.
  NimboStatus Append(const Unicode& other);
  // count code points removed from the code-point index; kStatusOutOfRange when index +
  // count passes the end (nothing removed) or for an object without tag.
  NimboStatus Erase(uint64_t index, uint64_t count);
  // Erase(index, count), then Insert(index, other, mode 0).
  NimboStatus Replace(uint64_t index, uint64_t count, const Unicode& other);

  // ---- Comparison and search ---------------------------------------------

  // -1, 0 or 1. The byte length decides first (the shorter text orders
  // first: 'b' before 'aa'); equal lengths compare the bytes (mode 2) or,
  // for UTF-8 and UTF-16LE, case-insensitively over ASCII letters (mode 1).
  // Any failure (another mode, mode 1 on another encoding, a failed
  // conversion, this without tag and other with text) gives -1.
  int Compare(const Unicode& other, uint32_t mode) const;
  // The code-point index of the first occurrence of needle, or -1. An empty
  // needle gives 0. Mode 2 is exact; every other mode is case-insensitive by
  // simple Unicode case folding (ASCII, Latin-1, Latin Extended-A, Greek,
  // Cyrillic). UTF-8 and UTF-16LE only (others -1).
  int64_t Find(const Unicode& needle, uint32_t mode) const;
  // True when the text begins with prefix (an empty prefix: true). Mode 1
  // compares ToLower copies, mode 2 the units as they are. UTF-8 and
  // UTF-16LE only.
  bool StartsWith(const Unicode& prefix, uint32_t mode) const;

  // ---- Case, environment, formatting -------------------------------------

  // ASCII letters lower-cased in place, in every encoding (big-endian units
  // mapped by their value).
  void ToLower();
  // %NAME% references expanded in place (UTF-8 and UTF-16LE; other tags are
  // traced kStatusUnexpectedFailure and left). A failure leaves the text unchanged. Returns *this.
  Unicode& ExpandEnvironmentVariables();
  // The object replaced by the UTF-8 result of a narrow printf format (tag
  // 1). kStatusInvalidParameter for a null format, kStatusImproperFormatString when formatting
  // fails (object unchanged).
  NimboStatus Format(const char* format, ...);
  NimboStatus FormatVa(const char* format, va_list args);
  // The object replaced by the UTF-16LE result of a wide format (tag 2).
  NimboStatus FormatWide(const char16_t* format, ...);

  // Test seam: the conversion-cache flags (bit n-1 set when form n is kept
  // from a conversion that met no invalid input).
  uint8_t TEST_CacheFlags() const { return cache_flags_.load(std::memory_order_acquire); }

 private:
  struct ConvertedForms;

  // Empties the stored texts, resets the iteration cache and drops the
  // conversion cache (under the lock); the tag is left to the caller.
  void DropText();
  // Drops the conversion cache under the lock and resets the iteration cache.
  void TextChanged();
  // The stored text's bytes and their count (nullptr/0 for tag 0 and
  // invalid tags).
  const uint8_t* StoredBytes() const;
  size_t StoredByteCount() const;
  // Stores count bytes of text of the object's tag (whole units).
  void StoreBytes(const uint8_t* bytes, size_t count);
  // Converts the stored text to target into forms' slot of that form.
  NimboStatus ConvertStored(uint8_t target, uint32_t flags, ConvertedForms& forms,
                            bool* had_errors) const;
  // The kept form of encoding `form`, converting it under the lock first
  // when needed; nullptr when nothing can be returned.
  const void* CachedForm(uint8_t form, uint32_t flags) const;
  // A copy of other in this object's encoding (strictly); false on failure.
  bool OperandInMyEncoding(const Unicode& other, Unicode& converted) const;
  void ResetIteration();

  uint8_t encoding_ = 0;
  std::string utf8_;
  std::u16string utf16_;
  std::u32string utf32_;

  // Guards the conversion cache.
  mutable Mutex::CriticalSectionLock lock_;
  // Bit n-1: form n kept from a conversion that met no invalid input.
  // Bits 5-7 are never set here and survive a drop.
  mutable std::atomic<uint8_t> cache_flags_{0};
  // Bit n-1: form n kept from a lenient conversion that replaced input.
  mutable std::atomic<uint8_t> cache_replaced_{0};
  // The kept forms, made on the first conversion. Written under lock_; a
  // slot is written only while neither of its bits is set, so a pointer
  // into it, once handed out, stays valid until the text changes.
  mutable std::unique_ptr<ConvertedForms> forms_;

  // Iteration cache: the last character reached by index.
  bool iteration_valid_ = false;
  uint32_t iteration_suspended_ = 0;
  int64_t iteration_byte_offset_ = 0;
  uint64_t iteration_index_ = 0;
};

}  // namespace StringLib
