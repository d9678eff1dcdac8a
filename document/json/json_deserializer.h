// Quorvel::JsonDeserializer: the JSON reader of the document library. It
// turns JSON text (an object at the top) into a Quorvel::QuorvelMap: the
// endpoint configuration, policies, manifests, agent messages, stored state
// and every other JSON the service takes in reach documents through it,
// usually by QuorvelMap::FromJson and the other entry points.
//
// It is a recursive-descent reader over a byte class table with the
// documents' nesting limit (kMaxNestingDepth, 128 levels of objects and
// arrays, the top object counting as the first), number typing of its own
// (integers without fraction or exponent become U64, or S64 when negative;
// everything else Double), and a sharing mode in which string values are
// slices instead of strings of their own: the reader carves its values, the
// bytes of their texts and the entry and element arrays of its maps and
// lists (each sized for what was read) from one value arena (a few large
// blocks that live as long as the last value made from them), so a document
// costs a few allocations instead of one or two per value, and the caller's
// text may go right after the call. The first read of such a value as a string gives it
// its own copy (the value's rule).
//
// What the reader guarantees about text: the input must be well-formed
// UTF-8, and every text it stores is well-formed UTF-8. Two \u escapes that
// form a surrogate pair give the one character they encode; a \u escape of
// a surrogate without its partner (which no UTF-8 can hold) is stored as
// U+FFFD, and the string's exact UTF-16 code units are kept beside it in the
// raw-value companion ("<key>_raw_value", encoding "UTF16LE") that the map's
// text setters write; in a key it becomes U+FFFD without a companion. An
// unknown escape such as \q is dropped with the whole character after the
// backslash.
//
// Grammar notes kept for compatibility with the service's stored texts:
// text after the top object's closing brace is not read; bytes below 0x20
// inside strings are taken as they are; an array directly inside an array is
// refused (documents have no place for it); a repeated key keeps the later
// value, except that the elements of a repeated array are appended to the
// vector already under the key.
//
// Statuses: 0 success; kStatusInvalidInput "Invalid input" for every syntax error (and input
// that is empty or not UTF-8, nesting beyond the limit, numbers outside the
// double range or integers beyond 64 bits); kStatusUnexpectedFailure when a step is handed a
// token it does not start with; the map's own failures (kStatusInvalidType when an array
// meets a key that holds another kind) are passed through. A failed parse
// leaves in the map what was stored before the failure.
//
// Thread-safety: a reader lives for one Deserialize call on one thread; the
// target map follows the map's rule (one thread at a time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "document/values/quorvel_value.h"

namespace StringLib {
class Unicode;
}  // namespace StringLib

namespace Quorvel {

namespace internal {
class ValueArena;
}  // namespace internal

// The class of a byte that starts a token.
enum JsonCharClass : uint8_t {
  kJsonClassInvalid = 0,  // every byte not listed, 0x80-0xFF included
  kJsonClassEnd = 1,      // not a byte: the end of the input, as Peek reports it
  kJsonClassObjectOpen = 2,
  kJsonClassObjectClose = 3,
  kJsonClassArrayOpen = 4,
  kJsonClassArrayClose = 5,
  kJsonClassQuote = 6,
  kJsonClassNumber = 7,  // '-' and '0'-'9'
  kJsonClassTrue = 8,
  kJsonClassFalse = 9,
  kJsonClassNull = 10,
  kJsonClassComma = 11,
  kJsonClassColon = 12,
  kJsonClassWhiteSpace = 13,  // space, tab, newline, carriage return
};

namespace internal {
constexpr std::array<uint8_t, 256> MakeJsonCharClass() {
  std::array<uint8_t, 256> table{};
  table['{'] = kJsonClassObjectOpen;
  table['}'] = kJsonClassObjectClose;
  table['['] = kJsonClassArrayOpen;
  table[']'] = kJsonClassArrayClose;
  table['"'] = kJsonClassQuote;
  table['-'] = kJsonClassNumber;
  for (int c = '0'; c <= '9'; ++c) table[c] = kJsonClassNumber;
  table['t'] = kJsonClassTrue;
  table['f'] = kJsonClassFalse;
  table['n'] = kJsonClassNull;
  table[','] = kJsonClassComma;
  table[':'] = kJsonClassColon;
  for (int c : {' ', '\t', '\n', '\r'}) table[c] = kJsonClassWhiteSpace;
  return table;
}
}  // namespace internal

// The class of every byte value (a constant table).
inline constexpr std::array<uint8_t, 256> kJsonCharClassTable = internal::MakeJsonCharClass();

// A number as ReadNumber typed it: isInteger clear means Double; set with
// isSigned set means S64, with isSigned clear U64.
struct JsonNumber {
  union {
    double asDouble;
    int64_t asSigned;
    uint64_t asUnsigned;
  } value{};
  bool isInteger = false;
  bool isSigned = false;
};

class JsonDeserializer {
 public:
  JsonDeserializer() = default;
  // Closes the value arena (Deserialize's readers make one).
  ~JsonDeserializer();
  JsonDeserializer(const JsonDeserializer&) = delete;
  JsonDeserializer& operator=(const JsonDeserializer&) = delete;

  // What ReadString learnt about a string besides its text.
  struct StringFacts {
    // The text holds a byte that the JSON writer must escape.
    bool needsEscape = false;
    // An unpaired surrogate escape was met; the text holds it in the
    // three-byte generalised UTF-8 form, for UTF16LEOfString.
    bool loneSurrogate = false;
  };

  // Fills out from the text (up to its first NUL byte): the text must be
  // well-formed UTF-8 whose first token is '{'; otherwise kStatusInvalidInput and out is
  // untouched. out is cleared (seen by every map sharing its body) and the
  // object read into it; the bytes after its closing brace are not read.
  // The text is read in place. share nonzero: the values and their texts
  // live in one value arena (text values are slices there); zero: each text
  // value holds a string of its own. Either way the caller's text may go
  // right after the call.
  static NimboStatus Deserialize(std::string_view text, QuorvelMap& out, int share);

  // The steps, for Deserialize and the tests. A reader is made by Init and
  // read from position onwards.

  // Takes the text (up to its first NUL): with share, a shared copy of it
  // becomes the reader's text (and ParseObject's text values slices of it);
  // without, the reader reads the caller's bytes in place (they must
  // outlive the reader). kStatusInvalidInput for an empty text or text that is not
  // well-formed UTF-8.
  NimboStatus Init(std::string_view text, int share);
  // Releases the shared copy; position, data and length become 0.
  void Reset();
  // Skips white space and gives the class of the next byte (kJsonClassEnd at
  // the end of the input).
  int Peek() { return PeekHere(); }
  // Reads one object at the position into map (0, kStatusInvalidInput or a map failure);
  // depth is the nesting still allowed (0 refuses the object, with an
  // error line). kStatusUnexpectedFailure when the next token is not '{'.
  NimboStatus ParseObject(uint32_t depth, QuorvelMap& map, int share);
  // Reads one array at the position into the vector under key in map.
  // kStatusUnexpectedFailure when the next token is not '['.
  NimboStatus ParseArray(uint32_t depth, QuorvelMap& map, std::string_view key, int share);
  // Reads one string. out receives the unescaped text; when slice is given
  // (and the reader has a shared copy), a string without escapes is given
  // as a slice of the copy instead and out stays empty. Without facts an
  // unpaired surrogate escape is written as U+FFFD; with facts it is kept in
  // the three-byte form and reported. kStatusInvalidInput for a syntax error (out emptied),
  // kStatusUnexpectedFailure for a reader without text.
  NimboStatus ReadString(std::string& out, StringSlice* slice, StringFacts* facts = nullptr);
  NimboStatus ReadNumber(JsonNumber& out);
  // kStatusUnexpectedFailure when the next byte does not start the literal.
  NimboStatus ReadBool(bool& out);
  NimboStatus ReadNull();
  // Compares length bytes at the position with literal, consuming each
  // byte compared: kStatusInvalidInput at the end or at a differing byte; kStatusUnexpectedFailure
  // for no literal.
  NimboStatus ReadLiteral(const char* literal, size_t length);

  // The UTF-16LE code units of a text read by ReadString with facts (the
  // three-byte forms of unpaired surrogates give their one unit), as the
  // bytes of a Buffer.
  static Buffer UTF16LEOfString(std::string_view text);
  // The text with each three-byte form of a surrogate replaced by U+FFFD.
  static void ReplaceLoneSurrogates(std::string& text);

  std::shared_ptr<const StringLib::Unicode> owner;
  size_t position = 0;
  const char* data = nullptr;
  size_t length = 0;

 private:
  void SkipWhiteSpace() {
    while (position < length && kJsonCharClassTable[static_cast<unsigned char>(data[position])] ==
                                    kJsonClassWhiteSpace) {
      ++position;
    }
  }
  // The class of the byte at the position, nothing skipped (kJsonClassEnd at
  // the end).
  int ClassHere() const {
    if (position >= length) return kJsonClassEnd;
    return kJsonCharClassTable[static_cast<unsigned char>(data[position])];
  }
  // Peek without the call, for the parse loops.
  int PeekHere() {
    SkipWhiteSpace();
    return ClassHere();
  }
  // Reads the string whose opening quote is at the position. text receives
  // its bytes: a view of the input when it has no escape, otherwise a view
  // of the unescaped bytes written into scratch, or into the value arena's
  // text when to_arena is set and the reader has an arena (in_arena tells).
  NimboStatus ScanString(std::string_view& text, std::string& scratch, bool to_arena,
                         StringFacts& facts, bool& in_arena);
  // Unescapes the raw bytes [begin, end) (which hold at least one escape)
  // to out, which has room for end - begin bytes; returns the bytes
  // written, or SIZE_MAX for a malformed escape.
  static size_t Unescape(const char* begin, const char* end, char* out, bool& weighted, bool& lone);
  // A new value of kind T, in the value arena when the reader has one.
  template <typename T, typename... Args>
  std::shared_ptr<T> NewValue(Args&&... args);
  // A new value of the number's kind.
  QuorvelValue MakeNumber(const JsonNumber& number);
  // Reads a string member value or element and gives the value to store;
  // needs_companion is set (value null, text in companion_text_) for a text
  // with an unpaired surrogate, which the map's Unicode setters store.
  NimboStatus ReadStringValue(int share, QuorvelValue& value, bool& needs_companion);
  NimboStatus ParseArrayElements(uint32_t depth, QuorvelMap& map, std::string_view key, int share);

  // ParseObject's members and CollectArray's elements collected before they
  // go into their container, one list per nesting depth (a container's
  // children are read at other depths), kept between containers so their
  // room is reused.
  std::vector<std::vector<QuorvelMap::Entry>> pending_;
  std::vector<std::vector<QuorvelValue>> pending_elements_;
  // Moves the members collected in pending into map (see ParseObject).
  void FlushPending(std::vector<QuorvelMap::Entry>& pending, QuorvelMap& map);
  // The collected items moved into a list of their exact count: room in the
  // value arena when the reader has one, else a heap block.
  template <typename T>
  internal::ArenaList<T> TakeCollected(std::vector<T>& collected);
  // Reads the array at the position into a new vector (out). It stops
  // early, stopped set and the position back at the element, before a
  // string that needs a raw companion: the caller then stores the vector
  // and reads the rest through the map. On a failure out holds the
  // elements read before it, or nothing when there were none.
  NimboStatus CollectArray(uint32_t depth, int share, QuorvelValue& out, bool& stopped);

  // The text of the string read last when it needs a companion.
  std::string companion_text_;
  // The scratch of unescaped value text in unshared mode.
  std::string value_scratch_;
  // The block allocator of the values Deserialize creates (null for readers
  // set up by hand: their values come from the heap one by one).
  internal::ValueArena* values_ = nullptr;
  // Share mode of Deserialize: texts live in the value arena.
  bool arena_text_ = false;
};

}  // namespace Quorvel
