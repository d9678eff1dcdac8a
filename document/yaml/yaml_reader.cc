// YAML to JSON: libyaml's loader builds each document's node graph, and a
// walk of our own writes it as JSON text with the scalar typing of
// yaml_lib.h. ParseToMap is built on it; platform/files/yaml_file.h reads files.
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/logging/unit_trace.h"
#include "core/status.h"
#include "document/json/json_append.h"
#include "document/json/json_appenders.h"
#include "document/json/json_deserializer.h"
#include "document/text/string_lib.h"
#include "document/yaml/yaml_lib.h"
#include "winemu/files/file_api.h"

namespace YamlLib {
namespace {

constexpr char kUnit[] = "YamlLib";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// StringLib::AppendJsonString, with a text that needs escaping written into
// a string of its own first: the escaping path sizes its working room from
// the target's capacity (doubling it on every call), and the walk appends
// many strings to one growing output.
void AppendString(std::string& out, std::string_view text) {
  if (StringLib::JsonEscapeExtra(text.data(), text.size()) == 0) {
    return StringLib::AppendJsonString(out, text);
  }
  std::string piece;
  StringLib::AppendJsonString(piece, text);
  out.append(piece);
}

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The decimal-number form: an optional sign (a leading '+' already deleted
// from the copy, a leading '-' of the text skipped; one sign only, so +-5 is
// no number), mantissa digits with at most one point, an optional
// exponent letter after at least one mantissa digit, one sign after it and
// exponent digits. floating tells whether a point or an exponent was seen.
bool HasDecimalNumberForm(const std::string& copy, bool skip_minus, bool& floating) {
  size_t at = skip_minus ? 1 : 0;
  size_t mantissa_digits = 0;
  size_t exponent_digits = 0;
  bool point = false;
  bool exponent = false;
  bool exponent_sign = false;
  for (; at < copy.size(); ++at) {
    const char c = copy[at];
    if (IsDigit(c)) {
      ++(exponent ? exponent_digits : mantissa_digits);
    } else if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c == 'e' || c == 'E') {
      if (exponent || mantissa_digits == 0) return false;
      exponent = true;
    } else if (c == '+' || c == '-') {
      if (!exponent || exponent_sign) return false;
      exponent_sign = true;
    } else {
      return false;
    }
  }
  if (mantissa_digits == 0 || (exponent && exponent_digits == 0)) return false;
  floating = point || exponent;
  return true;
}

// The double the text spells (read as far as it is a number, as strtod
// reads it), written as the document writers write doubles: the shortest
// form that reads back as the same double, always with a point or an
// exponent, so the JSON reader takes it as a double again (1.0 stays 1.0,
// 6.02e23 gives 6.02e+23, 5e-324 reads). False when the text has no finite
// double value (1e999): JSON has no number for it, so the caller writes the
// text as a string instead.
bool FormatFloating(const std::string& copy, std::string& out) {
  double value = 0;
  const auto result = std::from_chars(copy.data(), copy.data() + copy.size(), value);
  if (result.ec != std::errc() || !std::isfinite(value)) return false;
  out.clear();
  StringLib::AppendJsonDouble(out, value);
  return true;
}

// Every character of text from `from` on is accepted by is_digit.
template <typename Predicate>
bool AllDigits(std::string_view text, size_t from, Predicate is_digit) {
  for (size_t i = from; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

// Frees a parser on every path out of a conversion.
struct ParserGuard {
  yaml_parser_t* parser;
  ~ParserGuard() { yaml_parser_delete(parser); }
};

NimboStatus NestingTooDeep() {
  TK_UNIT_LOG(kUnit, kLogError, "Yaml document exceeds the maximum nesting depth of %u",
              Quorvel::kMaxNestingDepth);
  return TK_UNIT_FAIL(kUnit, Quorvel::kStatusNestingTooDeep);
}

// What the event pass learnt of one document: the explicit standard tag of
// each node, in the order the loader numbers the nodes (every scalar,
// sequence and mapping event makes one node; an alias makes none). The
// loader gives an untagged scalar the string tag as well, so explicit tags
// are known only from the events.
using NodeTags = std::vector<ScalarTag>;

// A pass of libyaml's event parser over the whole stream that refuses
// nesting beyond the limit before the loader sees the text and collects
// each document's explicit tags. The scanner's work per token grows with
// the flow nesting in force, so a long run of '[' would keep the loader busy
// for minutes; the event pass stops at the first level too deep, having
// looked only a short way ahead.
NimboStatus ScanEvents(std::string_view input, std::vector<NodeTags>& documents) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  ParserGuard guard{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()),
                               input.size());
  uint32_t depth = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlParsing);
    }
    const yaml_event_type_t type = event.type;
    ScalarTag tag = ScalarTag::kNone;
    if (type == YAML_SCALAR_EVENT) tag = StandardScalarTag(event.data.scalar.tag);
    yaml_event_delete(&event);
    if (type == YAML_DOCUMENT_START_EVENT) {
      documents.emplace_back();
    } else if (type == YAML_SCALAR_EVENT) {
      documents.back().push_back(tag);
    } else if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
      if (++depth > Quorvel::kMaxNestingDepth) return NestingTooDeep();
      documents.back().push_back(ScalarTag::kNone);
    } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
      --depth;
    } else if (type == YAML_STREAM_END_EVENT) {
      return kStatusSuccess;
    }
  }
}

// The state of one conversion: the output, the expansion accounting and the
// nesting depth. A node reached a second time can only be reached through
// an alias (the loader shares a node only for aliases), so the output
// written while walking such a node again is what alias expansion adds.
class NodeWriter {
 public:
  NodeWriter(yaml_document_t* document, const NodeTags& tags, std::string& out,
             uint64_t& expanded_bytes)
      : document_(document),
        tags_(tags),
        out_(out),
        expanded_bytes_(expanded_bytes),
        visited_(static_cast<size_t>(document->nodes.top - document->nodes.start), 0) {}

  NimboStatus Write(yaml_node_t* node, bool is_key, bool is_last);

 private:
  NimboStatus WriteSequence(yaml_node_t* node, bool is_last);
  NimboStatus WriteMapping(yaml_node_t* node, bool is_last);
  NimboStatus WriteScalar(yaml_node_t* node, ScalarTag tag, bool is_key, bool is_last);
  bool ExpansionTooBig() const {
    return expanding_ &&
           expanded_bytes_ + (out_.size() - expansion_start_) > kMaxAliasExpansionBytes;
  }

  yaml_document_t* document_;
  const NodeTags& tags_;
  std::string& out_;
  uint64_t& expanded_bytes_;  // shared by the documents of one stream
  std::vector<uint8_t> visited_;
  bool expanding_ = false;
  size_t expansion_start_ = 0;
  uint32_t depth_ = 0;
};

NimboStatus NodeWriter::Write(yaml_node_t* node, bool is_key, bool is_last) {
  const size_t index = static_cast<size_t>(node - document_->nodes.start);
  bool starts_expansion = false;
  if (index < visited_.size()) {
    if (visited_[index] != 0 && !expanding_) {
      expanding_ = true;
      starts_expansion = true;
      expansion_start_ = out_.size();
    }
    visited_[index] = 1;
  }
  NimboStatus status = kStatusSuccess;
  switch (node->type) {
    case YAML_NO_NODE:
      TK_UNIT_LOG(kUnit, kLogInfo, "Invalid yaml node found while parsing document");
      break;
    case YAML_SCALAR_NODE:
      status = WriteScalar(node, index < tags_.size() ? tags_[index] : ScalarTag::kNone, is_key,
                           is_last);
      break;
    case YAML_SEQUENCE_NODE:
      status = WriteSequence(node, is_last);
      break;
    case YAML_MAPPING_NODE:
      status = WriteMapping(node, is_last);
      break;
    default:
      status = TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlParsing);
      break;
  }
  // Checked after every node, so the expansion passes the cap by at most
  // one scalar before the walk ends.
  if (status == kStatusSuccess && ExpansionTooBig()) {
    TK_UNIT_LOG(kUnit, kLogError, "Yaml alias expansion exceeds the limit of %llu bytes",
                static_cast<unsigned long long>(kMaxAliasExpansionBytes));
    status = TK_UNIT_FAIL(kUnit, kStatusTooBig);
  }
  if (starts_expansion) {
    expanded_bytes_ += out_.size() - expansion_start_;
    expanding_ = false;
  }
  return status;
}

NimboStatus NodeWriter::WriteSequence(yaml_node_t* node, bool is_last) {
  // Reached only through an alias of a collection that holds it: the text
  // itself passed the event pass.
  if (++depth_ > Quorvel::kMaxNestingDepth) return NestingTooDeep();
  out_.push_back('[');
  const yaml_node_item_t* start = node->data.sequence.items.start;
  const yaml_node_item_t* top = node->data.sequence.items.top;
  for (const yaml_node_item_t* item = start; item < top; ++item) {
    yaml_node_t* child = yaml_document_get_node(document_, *item);
    if (child == nullptr) continue;
    const NimboStatus status = Write(child, false, item + 1 == top);
    if (status != kStatusSuccess) return status;
  }
  out_.push_back(']');
  if (!is_last) out_.push_back(',');
  --depth_;
  return kStatusSuccess;
}

NimboStatus NodeWriter::WriteMapping(yaml_node_t* node, bool is_last) {
  // Reached only through an alias of a collection that holds it: the text
  // itself passed the event pass.
  if (++depth_ > Quorvel::kMaxNestingDepth) return NestingTooDeep();
  out_.push_back('{');
  const yaml_node_pair_t* start = node->data.mapping.pairs.start;
  const yaml_node_pair_t* top = node->data.mapping.pairs.top;
  for (const yaml_node_pair_t* pair = start; pair < top; ++pair) {
    yaml_node_t* key = yaml_document_get_node(document_, pair->key);
    if (key == nullptr) {
      TK_UNIT_LOG(kUnit, kLogInfo, "Yaml parsing error, could not get pNode key");
      return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
    }
    if (key->type != YAML_SCALAR_NODE) {
      TK_UNIT_LOG(kUnit, kLogError,
                  "Yaml mapping key is a sequence or a mapping; a JSON key must be text");
      return TK_UNIT_FAIL(kUnit, kStatusInvalidType);
    }
    NimboStatus status = Write(key, true, true);
    if (status != kStatusSuccess) return status;
    yaml_node_t* value = yaml_document_get_node(document_, pair->value);
    if (value == nullptr) {
      TK_UNIT_LOG(kUnit, kLogInfo, "Yaml parsing error, could not get pNode value");
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlParsing);
    }
    status = Write(value, false, pair + 1 == top);
    if (status != kStatusSuccess) return status;
  }
  out_.push_back('}');
  if (!is_last) out_.push_back(',');
  --depth_;
  return kStatusSuccess;
}

NimboStatus NodeWriter::WriteScalar(yaml_node_t* node, ScalarTag tag, bool is_key, bool is_last) {
  // The text is taken up to its first zero byte (a "\0" escape ends it).
  const char* value = reinterpret_cast<const char*>(node->data.scalar.value);
  const std::string_view text(value, strnlen(value, node->data.scalar.length));
  if (is_key) {
    AppendString(out_, text);
    out_.push_back(':');
    return kStatusSuccess;
  }
  if (tag == ScalarTag::kNone) {
    AppendScalarJson(out_, text, node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE);
  } else if (!AppendTaggedScalarJson(out_, text, tag)) {
    const std::string shown(text.substr(0, 64));
    TK_UNIT_LOG(kUnit, kLogError, "Yaml scalar '%s' has no value of its tag %s", shown.c_str(),
                reinterpret_cast<const char*>(node->tag));
    return TK_UNIT_FAIL(kUnit, kStatusInvalidValue);
  }
  if (!is_last) out_.push_back(',');
  return kStatusSuccess;
}

}  // namespace

void ConvertIntegerBase(const std::string& digits, std::string& decimal, int base) {
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    int digit = 36;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = c - 'A' + 10;
    }
    if (digit >= base) break;
    const uint64_t b = static_cast<uint64_t>(base);
    if (!overflow && value > (UINT64_MAX - static_cast<uint64_t>(digit)) / b) overflow = true;
    if (!overflow) value = value * b + static_cast<uint64_t>(digit);
  }
  if (overflow) value = UINT64_MAX;
  decimal = std::to_string(static_cast<int64_t>(value));
}

void AppendScalarJson(std::string& out, std::string_view text, bool plain) {
  // The words of the null and boolean rules have at most five letters.
  std::string lower;
  if (text.size() <= 5) {
    lower.assign(text);
    StringLib::ToLowerInPlace(lower);
  }
  if (lower == "~" || lower == "null") return StringLib::AppendJsonNull(out);
  if (text.empty()) {
    if (plain) return StringLib::AppendJsonNull(out);
    return AppendString(out, text);
  }
  // Only plain scalars are typed beyond null; quoted, literal and folded
  // scalars are the strings they spell.
  if (!plain) return AppendString(out, text);
  if (lower == "false" || lower == "off") {
    out.append("false");
    return;
  }
  if (lower == "true" || lower == "on") {
    out.append("true");
    return;
  }
  std::string number;
  if (text.rfind("0x", 0) == 0) {
    if (!AllDigits(text, 2, IsHexDigit)) return AppendString(out, text);
    ConvertIntegerBase(std::string(text.substr(2)), number, 16);
    out.append(number);
    return;
  }
  if (text.rfind("0b", 0) == 0) {
    if (!AllDigits(text, 2, [](char c) { return c == '0' || c == '1'; })) {
      return AppendString(out, text);
    }
    ConvertIntegerBase(std::string(text.substr(2)), number, 2);
    out.append(number);
    return;
  }
  std::string copy(text);
  const bool negative = text[0] == '-';
  if (text[0] == '+') copy.erase(0, 1);
  bool floating = false;
  if (!HasDecimalNumberForm(copy, negative, floating)) {
    return AppendString(out, text);
  }
  if (floating) {
    if (!FormatFloating(copy, number)) return AppendString(out, text);
    out.append(number);
    return;
  }
  const std::string digits = negative ? copy.substr(1) : copy;
  if (digits[0] == '0') {
    if (digits.size() > 7) return AppendString(out, text);
    // Octal only when every digit is one: 08 and 0800 are the decimal
    // numbers 8 and 800 (JSON writes them without the leading zeros).
    const bool octal = AllDigits(digits, 0, [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      ConvertIntegerBase(digits, number, 8);
    } else {
      number = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    }
    if (negative) out.push_back('-');
    out.append(number);
    return;
  }
  out.append(copy);
}

ScalarTag StandardScalarTag(const unsigned char* tag) {
  if (tag == nullptr) return ScalarTag::kNone;
  const std::string_view text(reinterpret_cast<const char*>(tag));
  if (text == "!" || text == YAML_STR_TAG) return ScalarTag::kStr;
  if (text == YAML_INT_TAG) return ScalarTag::kInt;
  if (text == YAML_FLOAT_TAG) return ScalarTag::kFloat;
  if (text == YAML_BOOL_TAG) return ScalarTag::kBool;
  if (text == YAML_NULL_TAG) return ScalarTag::kNull;
  return ScalarTag::kNone;
}

bool AppendTaggedScalarJson(std::string& out, std::string_view text, ScalarTag tag) {
  // The words of the null and boolean tags have at most five letters.
  std::string lower;
  if (text.size() <= 5) {
    lower.assign(text);
    StringLib::ToLowerInPlace(lower);
  }
  switch (tag) {
    case ScalarTag::kNone:
      AppendScalarJson(out, text, true);
      return true;
    case ScalarTag::kStr:
      AppendString(out, text);
      return true;
    case ScalarTag::kNull:
      if (!text.empty() && lower != "~" && lower != "null") return false;
      StringLib::AppendJsonNull(out);
      return true;
    case ScalarTag::kBool:
      if (lower == "true" || lower == "on" || lower == "yes") {
        out.append("true");
        return true;
      }
      if (lower == "false" || lower == "off" || lower == "no") {
        out.append("false");
        return true;
      }
      return false;
    case ScalarTag::kInt:
    case ScalarTag::kFloat: {
      // The number the text spells by the plain rules.
      std::string typed;
      AppendScalarJson(typed, text, true);
      if (typed.empty() || !(IsDigit(typed[0]) || (typed[0] == '-' && typed.size() > 1))) {
        return false;
      }
      const bool floating = typed.find_first_of(".eE") != std::string::npos;
      if (tag == ScalarTag::kInt) {
        if (floating) return false;
        out.append(typed);
        return true;
      }
      if (floating) {
        out.append(typed);
        return true;
      }
      std::string number;
      if (!FormatFloating(typed, number)) return false;
      out.append(number);
      return true;
    }
  }
  return false;
}

namespace {

// Converts every document of the stream; documents counts them.
NimboStatus ConvertStream(const Buffer& yaml, std::string& out, size_t& documents) {
  std::string_view input = yaml.View();
  if (!input.empty() && input.back() == '\0') input.remove_suffix(1);
  std::vector<NodeTags> tags;
  const NimboStatus scanned = ScanEvents(input, tags);
  if (scanned != kStatusSuccess) return scanned;
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  ParserGuard guard{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()),
                               input.size());
  uint64_t expanded_bytes = 0;
  documents = 0;
  for (;;) {
    yaml_document_t document;
    if (yaml_parser_load(&parser, &document) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlParsing);
    }
    yaml_node_t* root = yaml_document_get_root_node(&document);
    if (root == nullptr) {
      yaml_document_delete(&document);
      return kStatusSuccess;
    }
    static const NodeTags kNoTags;
    NodeWriter writer(&document, documents < tags.size() ? tags[documents] : kNoTags, out,
                      expanded_bytes);
    ++documents;
    const NimboStatus status = writer.Write(root, false, true);
    yaml_document_delete(&document);
    if (status != kStatusSuccess) return status;
  }
}

}  // namespace

NimboStatus YamlToJson(const Buffer& yaml, Buffer& json) {
  std::string out;
  size_t documents = 0;
  const NimboStatus status = ConvertStream(yaml, out, documents);
  if (status != kStatusSuccess) return status;
  json.Assign(out.data(), out.size());
  return kStatusSuccess;
}

NimboStatus ParseToMap(const Buffer& yaml, Quorvel::QuorvelMap& out) {
  std::string json;
  size_t documents = 0;
  NimboStatus status = ConvertStream(yaml, json, documents);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  // The JSON reader stops after the first object, so a second document
  // would go unnoticed there.
  if (documents > 1) {
    TK_UNIT_LOG(kUnit, kLogError, "Yaml stream holds %zu documents where one is expected",
                documents);
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  const std::string_view text(json.data(), strnlen(json.data(), json.size()));
  status = Quorvel::JsonDeserializer::Deserialize(text, out, 1);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return kStatusSuccess;
}

}  // namespace YamlLib
