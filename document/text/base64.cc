// StringLib's base64 (RFC 4648 section 4: standard alphabet, '=' padding,
// no line breaks). The coder itself reports under the unit "Encoding"; the
// StringLib entry points trace again under their own unit.
#include <array>
#include <cstdint>
#include <cstring>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib";
constexpr char kEncodingUnit[] = "Encoding";

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each alphabet character, 64 for '=' and 255 for bytes
// outside the alphabet.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = 255;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  table['='] = 64;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();
constexpr uint8_t kPad = 64;

NimboStatus EncodingFail(NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kEncodingUnit, status);
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

// Scratch memory from the core's allocator, released on every path.
class Scratch {
 public:
  explicit Scratch(size_t size) : data_(static_cast<uint8_t*>(Memory::Allocate(size))) {}
  ~Scratch() {
    if (data_ != nullptr) Memory::Free(data_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_;
};

}  // namespace

NimboStatus Base64Encode(const void* bytes, size_t length, std::string& out) {
  if (bytes == nullptr) return EncodingFail(kStatusInvalidParameter);
  if (length > (SIZE_MAX - 4) / 2) return EncodingFail(kStatusOutOfMemory);
  // Four characters per started group of three bytes.
  const size_t encoded_length = (length + 2) / 3 * 4;
  Scratch scratch(encoded_length + 1);
  if (scratch.get() == nullptr) return EncodingFail(kStatusOutOfMemory);
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  char* text = reinterpret_cast<char*>(scratch.get());
  size_t n = 0;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    text[n++] = kAlphabet[(group >> 18) & 0x3F];
    text[n++] = kAlphabet[(group >> 12) & 0x3F];
    text[n++] = kAlphabet[(group >> 6) & 0x3F];
    text[n++] = kAlphabet[group & 0x3F];
  }
  if (length - i == 1) {
    const uint32_t group = uint32_t{in[i]} << 16;
    text[n++] = kAlphabet[(group >> 18) & 0x3F];
    text[n++] = kAlphabet[(group >> 12) & 0x3F];
    text[n++] = '=';
    text[n++] = '=';
  } else if (length - i == 2) {
    const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    text[n++] = kAlphabet[(group >> 18) & 0x3F];
    text[n++] = kAlphabet[(group >> 12) & 0x3F];
    text[n++] = kAlphabet[(group >> 6) & 0x3F];
    text[n++] = '=';
  }
  // The encoding of no bytes is the empty text: out must not keep an older
  // encoding that the caller would take for this one.
  out.assign(text, n);
  return kStatusSuccess;
}

NimboStatus Base64Decode(const char* chars, size_t length, std::vector<uint8_t>& out) {
  if (chars == nullptr || length % 4 != 0) return EncodingFail(kStatusInvalidParameter);
  if (length == 0) {
    out.clear();
    return kStatusSuccess;
  }
  Scratch scratch(length / 4 * 3 + 1);
  if (scratch.get() == nullptr) return EncodingFail(kStatusOutOfMemory);
  uint8_t* bytes = scratch.get();
  size_t n = 0;
  bool padding = false;
  uint32_t group = 0;
  // Every group of four before the last holds no padding: four table
  // reads, one test, three bytes.
  size_t i = 0;
  for (; i + 4 < length; i += 4) {
    const uint32_t a = kDecode[static_cast<unsigned char>(chars[i])];
    const uint32_t b = kDecode[static_cast<unsigned char>(chars[i + 1])];
    const uint32_t c = kDecode[static_cast<unsigned char>(chars[i + 2])];
    const uint32_t d = kDecode[static_cast<unsigned char>(chars[i + 3])];
    if ((a | b | c | d) >= 64) break;  // padding or a stray character: the careful walk
    const uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
    bytes[n++] = static_cast<uint8_t>(bits >> 16);
    bytes[n++] = static_cast<uint8_t>(bits >> 8);
    bytes[n++] = static_cast<uint8_t>(bits);
  }
  for (; i < length; ++i) {
    const uint8_t value = kDecode[static_cast<unsigned char>(chars[i])];
    if (value == 255) return EncodingFail(kStatusInvalidInput);
    if (value == kPad) {
      // Only the last two positions of the text may be padding.
      if (i + 2 < length) return EncodingFail(kStatusInvalidInput);
      padding = true;
      continue;
    }
    if (padding) return EncodingFail(kStatusInvalidInput);
    group = (group << 6) | value;
    switch (i % 4) {
      case 1:
        bytes[n++] = static_cast<uint8_t>(group >> 4);
        break;
      case 2:
        bytes[n++] = static_cast<uint8_t>(group >> 2);
        break;
      case 3:
        bytes[n++] = static_cast<uint8_t>(group);
        group = 0;
        break;
      default:
        break;
    }
  }
  out.assign(bytes, bytes + n);
  return kStatusSuccess;
}

NimboStatus Base64DecodeString(std::string_view text, std::string& out) {
  if (text.empty()) {
    out.clear();
    return kStatusSuccess;
  }
  std::vector<uint8_t> bytes;
  const NimboStatus status = Base64Decode(text.data(), text.size(), bytes);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, status);
    return status;
  }
  out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return kStatusSuccess;
}

}  // namespace StringLib
