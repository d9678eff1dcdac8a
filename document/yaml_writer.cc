// JSON (or any YAML) to block-style YAML: libyaml's event parser feeds its
// emitter, with every collection switched to block style and every
// non-empty scalar offered as plain.
#include <yaml.h>

#include <string>

#include "core/unit_trace.h"
#include "document/quorvel_value.h"
#include "document/yaml_lib.h"

namespace YamlLib {
namespace {

constexpr char kUnit[] = "YamlLib";

struct ParserGuard {
  yaml_parser_t* parser;
  ~ParserGuard() { yaml_parser_delete(parser); }
};

struct EmitterGuard {
  yaml_emitter_t* emitter;
  ~EmitterGuard() { yaml_emitter_delete(emitter); }
};

}  // namespace

int WriteToBuffer(void* data, unsigned char* buffer, size_t size) {
  if (data == nullptr || buffer == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return 0;
  }
  static_cast<Buffer*>(data)->Append(buffer, size);
  return 1;
}

NimboStatus JsonToYaml(const Buffer& text, Buffer& yaml) {
  Buffer emitted;
  if (text.Empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlParsing);
  }
  ParserGuard parser_guard{&parser};
  yaml_parser_set_input_string(&parser, text.Data(), text.Size());
  yaml_emitter_t emitter;
  if (yaml_emitter_initialize(&emitter) == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlEmitting);
  }
  EmitterGuard emitter_guard{&emitter};
  yaml_emitter_set_output(&emitter, &WriteToBuffer, &emitted);

  // Block style indents every level, so deep nesting would make the output
  // grow with the square of the depth; the JSON reader's limit holds here.
  uint32_t depth = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlParsing);
    }
    const yaml_event_type_t type = event.type;
    switch (type) {
      case YAML_SEQUENCE_START_EVENT:
        event.data.sequence_start.style = YAML_BLOCK_SEQUENCE_STYLE;
        ++depth;
        break;
      case YAML_MAPPING_START_EVENT:
        event.data.mapping_start.style = YAML_BLOCK_MAPPING_STYLE;
        ++depth;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        break;
      case YAML_SCALAR_EVENT:
        if (event.data.scalar.length > 0) {
          event.data.scalar.style = YAML_PLAIN_SCALAR_STYLE;
          event.data.scalar.plain_implicit = 1;
        }
        break;
      default:
        break;
    }
    if (depth > kMaxYamlNestingDepth) {
      yaml_event_delete(&event);
      TK_UNIT_LOG(kUnit, kLogError, "Yaml input exceeds the maximum nesting depth of %u",
                  kMaxYamlNestingDepth);
      return TK_UNIT_FAIL(kUnit, Quorvel::kStatusNestingTooDeep);
    }
    // The emitter takes the event over, whether it succeeds or not.
    if (yaml_emitter_emit(&emitter, &event) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlEmitting);
    }
    if (type == YAML_STREAM_END_EVENT) break;
  }
  yaml.Assign(emitted.Data(), emitted.Size());
  return kStatusSuccess;
}

NimboStatus JsonTextToYaml(const char* text, size_t length, std::string& yaml) {
  if (text == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const Buffer input(std::string_view(text, length));
  Buffer emitted;
  const NimboStatus status = JsonToYaml(input, emitted);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  yaml.assign(emitted.Text(), emitted.Size());
  return kStatusSuccess;
}

}  // namespace YamlLib
