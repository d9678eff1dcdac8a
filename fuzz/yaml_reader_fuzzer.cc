// Fuzz target of the YAML reader: the input is YAML text. It goes through
// YamlToJson and ParseToMap (libyaml's loader, the node walk with its alias
// expansion cap and nesting limit, the scalar typing, the JSON reader), and
// whatever converts is also written back as YAML, so the writer's event
// pass sees loader-accepted input too; the raw input goes to the writer as
// well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "document/yaml/yaml_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Buffer yaml(std::string_view(reinterpret_cast<const char*>(data), size));
  Buffer json;
  if (YamlLib::YamlToJson(yaml, json) == kStatusSuccess) {
    if (!json.Empty()) {
      Buffer back;
      (void)YamlLib::JsonToYaml(json, back);
    }
    // The YAML stage is known to pass, so this reaches the JSON reader.
    Quorvel::QuorvelMap map;
    if (YamlLib::ParseToMap(yaml, map) == kStatusSuccess) {
      const std::string text = map.ToJsonString();
      std::string again;
      (void)YamlLib::JsonTextToYaml(text.data(), text.size(), again);
    }
  }
  Buffer direct;
  (void)YamlLib::JsonToYaml(yaml, direct);
  return 0;
}
