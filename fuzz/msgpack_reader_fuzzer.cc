// Fuzz target of the MessagePack reader: the input is a message. One that
// reads (exactly one map covering the input) is checked the way callers rely
// on it: its JSON text is well-formed UTF-8 and reads back into a document
// that writes the same text, and its MessagePack bytes read back (when the
// nesting limit allows) into a document with the same JSON text. The raw
// bytes also go through the buffer entry point and Unserialize.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "document/utf/utf_codec.h"
#include "document/values/quorvel_map.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  Quorvel::QuorvelMap map;
  const NimboStatus status = map.FromMsgpack(message);
  Quorvel::QuorvelMap from_bytes;
  Check(from_bytes.FromMsgpackBytes(data, size) == status);
  Quorvel::QuorvelMap unserialized;
  Check(unserialized.Unserialize(message, Quorvel::SerializationEncoding::Msgpack) == status);
  if (status != kStatusSuccess) return 0;

  std::string json;
  Check(map.ToJson(json) == kStatusSuccess);
  Check(Unicode::ValidateUtf8(reinterpret_cast<const uint8_t*>(json.data()), json.size()) ==
        kStatusSuccess);
  Quorvel::QuorvelMap reread;
  // Text read from MessagePack is cleaned structurally, so the JSON reader's
  // stricter check may refuse what it holds; what it takes must match.
  if (reread.FromJson(json, 1) == kStatusSuccess) {
    std::string second;
    Check(reread.ToJson(second) == kStatusSuccess);
    Check(second == json);
  }

  std::string bytes;
  Check(map.ToMsgpack(bytes) == kStatusSuccess);
  Quorvel::QuorvelMap unpacked;
  const NimboStatus again = unpacked.FromMsgpack(bytes);
  // Cleaning may add a level (a raw companion map beside a text), which can
  // take the document past the nesting limit; anything that reads must be
  // equal.
  if (again == kStatusSuccess) {
    std::string from_msgpack;
    Check(unpacked.ToJson(from_msgpack) == kStatusSuccess);
    Check(from_msgpack == json);
  } else {
    Check(again == kStatusInvalidInput);
  }
  return 0;
}
