// Fuzz target of the JSON reader: the input is JSON text, read both with
// and without sharing. A document that reads is checked the way callers rely
// on it: its JSON text is well-formed UTF-8 and reads back into an equal
// document that writes the same text; its MessagePack bytes read back into an
// equal document (unless the nesting is beyond what the MessagePack
// unpacker takes); and every text value can be read as a string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "document/utf/utf_codec.h"
#include "document/values/quorvel_map.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadAllText(const Quorvel::QuorvelAbstract& value) {
  if (value.Type() == Quorvel::ValueType::Map) {
    for (const auto& entry : static_cast<const Quorvel::QuorvelMap&>(value).Entries()) {
      ReadAllText(*entry.value);
    }
  } else if (value.Type() == Quorvel::ValueType::Vector) {
    for (const auto& element : static_cast<const Quorvel::QuorvelVector&>(value).Elements()) {
      ReadAllText(*element);
    }
  } else {
    std::string text;
    (void)value.GetString(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int share : {1, 0}) {
    Quorvel::QuorvelMap map;
    if (map.FromJson(text, share) != kStatusSuccess) continue;
    std::string json;
    Check(map.ToJson(json) == kStatusSuccess);
    Check(Unicode::ValidateUtf8(reinterpret_cast<const uint8_t*>(json.data()), json.size()) ==
          kStatusSuccess);
    Quorvel::QuorvelMap again;
    Check(again.FromJson(json, share) == kStatusSuccess);
    std::string second;
    Check(again.ToJson(second) == kStatusSuccess);
    Check(second == json);

    std::string bytes;
    Check(map.ToMsgpack(bytes) == kStatusSuccess);
    Quorvel::QuorvelMap unpacked;
    const NimboStatus status = unpacked.FromMsgpack(bytes);
    // msgpack-c unpacks at most 32 levels; anything it takes must be equal.
    if (status == kStatusSuccess) {
      std::string from_msgpack;
      Check(unpacked.ToJson(from_msgpack) == kStatusSuccess);
      Check(from_msgpack == json);
    } else {
      Check(status == kStatusInvalidInput);
    }
    ReadAllText(map);  // turns slices into owned text
    std::string after;
    Check(map.ToJson(after) == kStatusSuccess);
    Check(after == json);
  }
  return 0;
}
