// YAML to JSON: libyaml's loader builds each document's node graph, and a
// walk of our own writes it as JSON text with the scalar typing of
// yaml_lib.h. ParseToMap is built on it; platform/yaml_file.h reads files.
#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "document/json_appenders.h"
#include "core/unit_trace.h"
#include "document/json_append.h"
#include "document/json_deserializer.h"
#include "document/string_lib.h"
#include "document/yaml_lib.h"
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

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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

// The double in fixed notation with at most 10 decimals, trailing zeros and
// a trailing point removed (1.50 -> 1.5, 1e3 -> 1000, 1e-12 -> 0). False
// when the text has no finite double value (1e999): JSON has no number for
// it, so the caller writes the text as a string instead.
bool FormatFloating(const std::string& copy, std::string& out) {
  std::istringstream in(copy);
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  if (in.fail() || !std::isfinite(value)) return false;
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text.setf(std::ios::fixed, std::ios::floatfield);
  text.precision(10);
  text << value;
  out = text.str();
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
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
              kMaxYamlNestingDepth);
  return TK_UNIT_FAIL(kUnit, Quorvel::kStatusNestingTooDeep);
}

// A pass of libyaml's event parser over the whole stream that refuses
// nesting beyond kMaxYamlNestingDepth before the loader sees the text. The
// scanner's work per token grows with the flow nesting in force, so a long
// run of '[' would keep the loader busy for minutes; the event pass stops at
// the first level too deep, having looked only a short way ahead.
NimboStatus CheckNesting(std::string_view input) {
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
    yaml_event_delete(&event);
    if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
      if (++depth > kMaxYamlNestingDepth) return NestingTooDeep();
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
  NodeWriter(yaml_document_t* document, std::string& out, uint64_t& expanded_bytes)
      : document_(document),
        out_(out),
        expanded_bytes_(expanded_bytes),
        visited_(static_cast<size_t>(document->nodes.top - document->nodes.start), 0) {}

  NimboStatus Write(yaml_node_t* node, bool is_key, bool is_last);

 private:
  NimboStatus WriteSequence(yaml_node_t* node, bool is_last);
  NimboStatus WriteMapping(yaml_node_t* node, bool is_last);
  void WriteScalar(yaml_node_t* node, bool is_key, bool is_last);
  bool ExpansionTooBig() const {
    return expanding_ && expanded_bytes_ + (out_.size() - expansion_start_) > kMaxAliasExpansionBytes;
  }

  yaml_document_t* document_;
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
      WriteScalar(node, is_key, is_last);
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
  // itself passed CheckNesting.
  if (++depth_ > kMaxYamlNestingDepth) return NestingTooDeep();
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
  // itself passed CheckNesting.
  if (++depth_ > kMaxYamlNestingDepth) return NestingTooDeep();
  out_.push_back('{');
  const yaml_node_pair_t* start = node->data.mapping.pairs.start;
  const yaml_node_pair_t* top = node->data.mapping.pairs.top;
  for (const yaml_node_pair_t* pair = start; pair < top; ++pair) {
    yaml_node_t* key = yaml_document_get_node(document_, pair->key);
    if (key == nullptr) {
      TK_UNIT_LOG(kUnit, kLogInfo, "Yaml parsing error, could not get pNode key");
      return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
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

void NodeWriter::WriteScalar(yaml_node_t* node, bool is_key, bool is_last) {
  // The text is taken up to its first zero byte (a "\0" escape ends it).
  const char* value = reinterpret_cast<const char*>(node->data.scalar.value);
  const std::string_view text(value, strnlen(value, node->data.scalar.length));
  if (is_key) {
    AppendString(out_, text);
    out_.push_back(':');
    return;
  }
  AppendScalarJson(out_, text, node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE);
  if (!is_last) out_.push_back(',');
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
    ConvertIntegerBase(digits, number, 8);
    if (negative) out.push_back('-');
    out.append(number);
    return;
  }
  out.append(copy);
}

NimboStatus YamlToJson(const Buffer& yaml, Buffer& json) {
  std::string_view input = yaml.View();
  if (!input.empty() && input.back() == '\0') input.remove_suffix(1);
  const NimboStatus nesting = CheckNesting(input);
  if (nesting != kStatusSuccess) return nesting;
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  ParserGuard guard{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()),
                               input.size());
  std::string out;
  uint64_t expanded_bytes = 0;
  for (;;) {
    yaml_document_t document;
    if (yaml_parser_load(&parser, &document) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusErrorOccurredDuringYamlParsing);
    }
    yaml_node_t* root = yaml_document_get_root_node(&document);
    if (root == nullptr) {
      yaml_document_delete(&document);
      json.Assign(out.data(), out.size());
      return kStatusSuccess;
    }
    NodeWriter writer(&document, out, expanded_bytes);
    const NimboStatus status = writer.Write(root, false, true);
    yaml_document_delete(&document);
    if (status != kStatusSuccess) return status;
  }
}

NimboStatus ParseToMap(const Buffer& yaml, Quorvel::QuorvelMap& out) {
  Buffer json;
  NimboStatus status = YamlToJson(yaml, json);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  const std::string_view text(json.Text(), strnlen(json.Text(), json.Size()));
  status = Quorvel::JsonDeserializer::Deserialize(text, out, 1);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return kStatusSuccess;
}

}  // namespace YamlLib
