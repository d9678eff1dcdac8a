// JSON (or any YAML) to block-style YAML through libyaml's emitter, with
// every collection in block style and every scalar written in a form that
// reads back as the value our reader gives it, and that other YAML readers
// (1.1 and 1.2) read the same way. JSON text is read by the JSON reader's
// token steps, so whatever the document writers write reaches the emitter
// (libyaml's reader refuses DEL, U+FFFE, U+FFFF and the C1 controls, folds
// U+0085 into a space, and limits keys to 1,024 characters); any other YAML
// goes through libyaml's event parser.
#include <yaml.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/unit_trace.h"
#include "core/status.h"
#include "document/json/json_append.h"
#include "document/json/json_deserializer.h"
#include "document/text/string_lib.h"
#include "document/values/quorvel_value.h"
#include "document/yaml/yaml_lib.h"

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

NimboStatus NestingTooDeep() {
  TK_UNIT_LOG(kUnit, kLogError, "Yaml input exceeds the maximum nesting depth of %u",
              Quorvel::kMaxNestingDepth);
  return TK_UNIT_FAIL(kUnit, Quorvel::kStatusNestingTooDeep);
}

// The text holds a character that only a double-quoted scalar can carry
// unchanged: a control character other than the line feed, DEL, a C1
// control (U+0085 among them, which other styles fold into a space), the
// line and paragraph separators, the byte-order mark and the noncharacters
// U+FFFE and U+FFFF. The emitter writes them as escapes there.
bool NeedsEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    if (i + 1 < text.size() && c == 0xC2) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    if (i + 2 < text.size() && (c == 0xE2 || c == 0xEF)) {
      const unsigned char b1 = static_cast<unsigned char>(text[i + 1]);
      const unsigned char b2 = static_cast<unsigned char>(text[i + 2]);
      if (c == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) return true;
      if (c == 0xEF && b1 == 0xBB && b2 == 0xBF) return true;
      if (c == 0xEF && b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)) return true;
    }
  }
  return false;
}

// A plain scalar of this text would be typed, by our reader or by another
// YAML reader (1.1 or 1.2): empty, null words, the YAML 1.1 booleans in any
// case (yes/no/on/off/y/n besides true/false), anything that starts like a
// number, a date or a special float (a digit, a sign, a point), and the
// YAML 1.1 merge and value keys.
bool PlainWouldBeTyped(std::string_view text) {
  if (text.empty()) return true;
  const char first = text[0];
  if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.' ||
      first == '~') {
    return true;
  }
  if (text == "<<" || text == "=") return true;
  if (text.size() <= 5) {
    std::string lower(text);
    StringLib::ToLowerInPlace(lower);
    for (const char* word : {"y", "n", "yes", "no", "true", "false", "on", "off", "null"}) {
      if (lower == word) return true;
    }
  }
  // Whatever our own plain rules type, whether listed above or not.
  std::string typed;
  AppendScalarJson(typed, text, true);
  std::string quoted;
  StringLib::AppendJsonString(quoted, text);
  return typed != quoted;
}

constexpr char kStrTag[] = "tag:yaml.org,2002:str";

// Emits events and counts the nesting.
class EventWriter {
 public:
  explicit EventWriter(yaml_emitter_t* emitter) : emitter_(emitter) {}

  // Hands the event to the emitter, which takes it over whether it
  // succeeds or not.
  NimboStatus Emit(yaml_event_t& event) {
    if (yaml_emitter_emit(emitter_, &event) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlEmitting);
    }
    return kStatusSuccess;
  }

  // A scalar of the given style; tag null for an untagged one.
  NimboStatus Scalar(const unsigned char* anchor, const char* tag, std::string_view text,
                     yaml_scalar_style_t style) {
    yaml_event_t event;
    const int implicit = tag == nullptr ? 1 : 0;
    if (yaml_scalar_event_initialize(
            &event, const_cast<unsigned char*>(anchor),
            reinterpret_cast<unsigned char*>(const_cast<char*>(tag)),
            reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
            static_cast<int>(text.size()), implicit, implicit, style) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlEmitting);
    }
    return Emit(event);
  }

  // A text value or key, in the form every reader reads back as that text:
  // plain where no reader would type it (the emitter quotes it where plain
  // YAML cannot hold it), double-quoted otherwise (with its escapes where
  // it needs them), and as a value a null word also tagged !!str, since our
  // reader takes a quoted null word as null.
  NimboStatus Text(const unsigned char* anchor, std::string_view text, bool is_key,
                   const char* tag = nullptr) {
    if (NeedsEscapes(text) || PlainWouldBeTyped(text)) {
      if (!is_key && tag == nullptr) {
        std::string typed;
        AppendScalarJson(typed, text, false);
        if (typed[0] != '"') tag = kStrTag;
      }
      return Scalar(anchor, tag, text, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
    }
    return Scalar(anchor, tag, text, YAML_ANY_SCALAR_STYLE);
  }

  // A null, boolean or number in its JSON text, plain. A number with an
  // exponent gets a point in its mantissa and a sign in its exponent
  // (1e20 as 1.0e+20): YAML 1.1 reads a float only in that form.
  NimboStatus Typed(const unsigned char* anchor, std::string_view json) {
    const bool number = !json.empty() && (json[0] == '-' || (json[0] >= '0' && json[0] <= '9'));
    const size_t exponent = number ? json.find_first_of("eE") : std::string_view::npos;
    if (exponent == std::string_view::npos) {
      return Scalar(anchor, nullptr, json, YAML_PLAIN_SCALAR_STYLE);
    }
    std::string text(json.substr(0, exponent));
    if (text.find('.') == std::string::npos) text += ".0";
    text += 'e';
    const std::string_view power = json.substr(exponent + 1);
    if (!power.empty() && power[0] != '+' && power[0] != '-') text += '+';
    text.append(power);
    return Scalar(anchor, nullptr, text, YAML_PLAIN_SCALAR_STYLE);
  }

  NimboStatus Simple(int (*make)(yaml_event_t*)) {
    yaml_event_t event;
    if (make(&event) == 0) return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlEmitting);
    return Emit(event);
  }

  NimboStatus StartStream() {
    yaml_event_t event;
    if (yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlEmitting);
    }
    return Emit(event);
  }
  NimboStatus StartDocument() {
    yaml_event_t event;
    if (yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlEmitting);
    }
    return Emit(event);
  }
  NimboStatus EndDocument() {
    yaml_event_t event;
    if (yaml_document_end_event_initialize(&event, 1) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlEmitting);
    }
    return Emit(event);
  }
  NimboStatus StartCollection(bool mapping) {
    yaml_event_t event;
    const int made = mapping ? yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                                                   YAML_BLOCK_MAPPING_STYLE)
                             : yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                                                    YAML_BLOCK_SEQUENCE_STYLE);
    if (made == 0) return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlEmitting);
    return Emit(event);
  }

 private:
  yaml_emitter_t* emitter_;
};

// ---- JSON text ----------------------------------------------------------

// One token of a JSON text.
struct JsonToken {
  enum Kind : uint8_t { kMapStart, kMapEnd, kListStart, kListEnd, kKey, kText, kTyped } kind;
  std::string text;  // the key or text, or the JSON text of a typed value
};

// Reads JSON text into tokens with the JSON reader's steps. Not JSON (a
// syntax error, a number the reader refuses, bytes after the value): false
// with status 0, and the text is taken as YAML. Nesting beyond the limit:
// false with status -10.
class JsonTokenizer {
 public:
  bool Read(std::string_view text, std::vector<JsonToken>& tokens, NimboStatus& status) {
    status = kStatusSuccess;
    if (reader_.Init(text, 0) != kStatusSuccess) return false;
    tokens_ = &tokens;
    if (!Value(1, status)) return false;
    return reader_.Peek() == Quorvel::kJsonClassEnd;
  }

 private:
  bool Value(uint32_t depth, NimboStatus& status) {
    std::vector<JsonToken>& tokens = *tokens_;
    const int kind = reader_.Peek();
    if (kind == Quorvel::kJsonClassObjectOpen || kind == Quorvel::kJsonClassArrayOpen) {
      if (depth > Quorvel::kMaxNestingDepth) {
        status = NestingTooDeep();
        return false;
      }
      const bool mapping = kind == Quorvel::kJsonClassObjectOpen;
      const int close = mapping ? Quorvel::kJsonClassObjectClose : Quorvel::kJsonClassArrayClose;
      tokens.push_back({mapping ? JsonToken::kMapStart : JsonToken::kListStart, {}});
      ++reader_.position;
      if (reader_.Peek() == close) {
        ++reader_.position;
      } else {
        for (;;) {
          if (mapping) {
            std::string key;
            if (reader_.Peek() != Quorvel::kJsonClassQuote) return false;
            if (reader_.ReadString(key, nullptr) != kStatusSuccess) return false;
            if (reader_.Peek() != Quorvel::kJsonClassColon) return false;
            ++reader_.position;
            tokens.push_back({JsonToken::kKey, std::move(key)});
          }
          if (!Value(depth + 1, status)) return false;
          const int next = reader_.Peek();
          ++reader_.position;
          if (next == close) break;
          if (next != Quorvel::kJsonClassComma) return false;
        }
      }
      tokens.push_back({mapping ? JsonToken::kMapEnd : JsonToken::kListEnd, {}});
      return true;
    }
    JsonToken token{JsonToken::kTyped, {}};
    switch (kind) {
      case Quorvel::kJsonClassQuote:
        token.kind = JsonToken::kText;
        if (reader_.ReadString(token.text, nullptr) != kStatusSuccess) return false;
        break;
      case Quorvel::kJsonClassNumber: {
        const size_t start = reader_.position;
        Quorvel::JsonNumber number;
        if (reader_.ReadNumber(number) != kStatusSuccess) return false;
        token.text.assign(reader_.data + start, reader_.position - start);
        break;
      }
      case Quorvel::kJsonClassTrue:
      case Quorvel::kJsonClassFalse: {
        bool flag = false;
        if (reader_.ReadBool(flag) != kStatusSuccess) return false;
        token.text = flag ? "true" : "false";
        break;
      }
      case Quorvel::kJsonClassNull:
        if (reader_.ReadNull() != kStatusSuccess) return false;
        token.text = "null";
        break;
      default:
        return false;
    }
    tokens.push_back(std::move(token));
    return true;
  }

  Quorvel::JsonDeserializer reader_;
  std::vector<JsonToken>* tokens_ = nullptr;
};

NimboStatus EmitJson(const std::vector<JsonToken>& tokens, EventWriter& writer) {
  NimboStatus status = writer.StartStream();
  if (status == kStatusSuccess) status = writer.StartDocument();
  for (const JsonToken& token : tokens) {
    if (status != kStatusSuccess) return status;
    switch (token.kind) {
      case JsonToken::kMapStart:
      case JsonToken::kListStart:
        status = writer.StartCollection(token.kind == JsonToken::kMapStart);
        break;
      case JsonToken::kMapEnd:
        status = writer.Simple(&yaml_mapping_end_event_initialize);
        break;
      case JsonToken::kListEnd:
        status = writer.Simple(&yaml_sequence_end_event_initialize);
        break;
      case JsonToken::kKey:
      case JsonToken::kText:
        status = writer.Text(nullptr, token.text, token.kind == JsonToken::kKey);
        break;
      case JsonToken::kTyped:
        status = writer.Typed(nullptr, token.text);
        break;
    }
  }
  if (status == kStatusSuccess) status = writer.EndDocument();
  if (status == kStatusSuccess) status = writer.Simple(&yaml_stream_end_event_initialize);
  return status;
}

// ---- Any YAML -----------------------------------------------------------

// Where the next node of a collection stands.
struct Frame {
  bool mapping;
  bool key_next;
};

// A scalar event of the YAML input, written as the value (or key) our
// reader gives it. A tag other than the standard ones stays on it; a
// standard tag is resolved into the value's own form.
NimboStatus EmitYamlScalar(yaml_event_t& event, bool is_key, EventWriter& writer) {
  const auto& scalar = event.data.scalar;
  const char* value = reinterpret_cast<const char*>(scalar.value);
  // Our reader takes the text up to its first zero byte.
  const std::string_view text(value, strnlen(value, scalar.length));
  const ScalarTag kind = StandardScalarTag(scalar.tag);
  const char* tag = kind == ScalarTag::kNone ? reinterpret_cast<const char*>(scalar.tag) : nullptr;
  std::string typed;
  bool typed_ok = true;
  if (is_key) {
    typed = "\"";  // keys are always text
  } else if (kind == ScalarTag::kNone) {
    AppendScalarJson(typed, text, scalar.style == YAML_PLAIN_SCALAR_STYLE);
  } else {
    typed_ok = AppendTaggedScalarJson(typed, text, kind);
  }
  // What our reader refuses goes out as it came.
  if (!typed_ok) return writer.Emit(event);
  NimboStatus status;
  if (typed[0] == '"') {
    status = writer.Text(scalar.anchor, text, is_key, tag);
  } else if (tag != nullptr) {
    status = writer.Scalar(scalar.anchor, tag, typed, YAML_PLAIN_SCALAR_STYLE);
  } else {
    status = writer.Typed(scalar.anchor, typed);
  }
  yaml_event_delete(&event);
  return status;
}

NimboStatus EmitYaml(const Buffer& text, EventWriter& writer) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0)
    return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlParsing);
  ParserGuard parser_guard{&parser};
  yaml_parser_set_input_string(&parser, text.Data(), text.Size());
  // Block style indents every level, so deep nesting would make the output
  // grow with the square of the depth; the documents' limit holds here.
  std::vector<Frame> frames;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlParsing);
    }
    const yaml_event_type_t type = event.type;
    bool is_key = false;
    if (type == YAML_SCALAR_EVENT || type == YAML_ALIAS_EVENT ||
        type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
      if (!frames.empty() && frames.back().mapping) {
        is_key = frames.back().key_next;
        frames.back().key_next = !is_key;
      }
    }
    NimboStatus status = kStatusSuccess;
    switch (type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (frames.size() >= Quorvel::kMaxNestingDepth) {
          yaml_event_delete(&event);
          return NestingTooDeep();
        }
        frames.push_back({type == YAML_MAPPING_START_EVENT, true});
        if (type == YAML_SEQUENCE_START_EVENT) {
          event.data.sequence_start.style = YAML_BLOCK_SEQUENCE_STYLE;
        } else {
          event.data.mapping_start.style = YAML_BLOCK_MAPPING_STYLE;
        }
        status = writer.Emit(event);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!frames.empty()) frames.pop_back();
        status = writer.Emit(event);
        break;
      case YAML_SCALAR_EVENT:
        status = EmitYamlScalar(event, is_key, writer);
        break;
      default:
        status = writer.Emit(event);
        break;
    }
    if (status != kStatusSuccess) return status;
    if (type == YAML_STREAM_END_EVENT) return kStatusSuccess;
  }
}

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
  yaml_emitter_t emitter;
  if (yaml_emitter_initialize(&emitter) == 0)
    return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlEmitting);
  EmitterGuard emitter_guard{&emitter};
  yaml_emitter_set_output(&emitter, &WriteToBuffer, &emitted);
  EventWriter writer(&emitter);

  std::vector<JsonToken> tokens;
  NimboStatus status = kStatusSuccess;
  JsonTokenizer tokenizer;
  if (tokenizer.Read(text.View(), tokens, status)) {
    status = EmitJson(tokens, writer);
  } else if (status == kStatusSuccess) {
    status = EmitYaml(text, writer);
  }
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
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
