// Fuzz target of the dotted key paths: each input is up to eight operations
// separated by NUL bytes; the first byte of an operation picks the walk
// (get of several kinds, get-map with a write through it, set with and
// without the create flag, remove) and the rest is the path. They run on a
// small document with nested maps, a list of maps, a list of texts and
// numbers, so malformed paths, indexes, missing keys and wrong kinds all
// meet real data. After the operations the document must still serialise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"

namespace {

Quorvel::QuorvelMap MakeDocument() {
  Quorvel::QuorvelMap doc;
  (void)doc.SetStringByPath("event.kind", true, "process");
  (void)doc.SetU64ByPath("event.sequence", true, 42);
  (void)doc.SetStringByPath("process.parent.name", true, "explorer.exe");
  (void)doc.SetS64ByPath("process.pid", true, -1);
  (void)doc.SetStringByPath("inputs[].policy.mode", true, "prevent");
  (void)doc.SetStringByPath("inputs[].name", true, "second");
  (void)doc.SetStringByPath("tags[]", true, "a");
  (void)doc.SetStringByPath("tags[]", true, "b");
  (void)doc.SetDoubleByPath("nums[]", true, 0.5);
  (void)doc.SetU64ByPath("nums[]", true, 4294967296ull);
  (void)doc.SetStringByPath(".empty", true, "under the empty key");
  (void)doc.EnsureVector("empty_list");
  return doc;
}

void RunOne(Quorvel::QuorvelMap& doc, uint8_t op, std::string_view path) {
  switch (op % 12) {
    case 0: {
      std::string out;
      (void)doc.GetStringByPath(path, out);
      break;
    }
    case 1: {
      uint32_t out = 0;
      (void)doc.GetU32ByPath(path, out);
      break;
    }
    case 2: {
      double out = 0;
      (void)doc.GetDoubleByPath(path, out);
      break;
    }
    case 3: {
      Quorvel::QuorvelMap out;
      if (doc.GetMapByPath(path, out) == kStatusSuccess) (void)out.SetBool("touched", true);
      break;
    }
    case 4:
      (void)doc.SetStringByPath(path, true, "fuzz");
      break;
    case 5:
      (void)doc.SetStringByPath(path, false, "fuzz");
      break;
    case 6:
      (void)doc.SetU64ByPath(path, true, 7);
      break;
    case 7:
      (void)doc.RemoveByPath(path);
      break;
    case 8: {
      WString out;
      (void)doc.GetWideStringByPath(path, out);
      break;
    }
    case 9: {
      StringLib::Unicode out;
      (void)doc.GetUnicodeByPath(path, out);
      break;
    }
    case 10:
      (void)doc.SetBoolByPath(path, false, true);
      break;
    default: {
      int16_t out = 0;
      (void)doc.GetS16ByPath(path, out);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Quorvel::QuorvelMap doc = MakeDocument();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int count = 0; count < 8 && !input.empty(); ++count) {
    const size_t end = input.find('\0');
    std::string_view operation = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (operation.empty()) continue;
    RunOne(doc, static_cast<uint8_t>(operation[0]), operation.substr(1));
  }
  std::string json;
  (void)doc.SerializeJson(json);
  return 0;
}
