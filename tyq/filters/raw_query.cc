#include "tyq/filters/raw_query.h"

#include <string_view>

#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_value.h"
#include "tyq/filters/filter_lib_compat.h"

namespace FilterLibCompat {
namespace {

struct TypeWord {
  const char* word;
  ComparisonOperator type;
};

constexpr TypeWord kTypeWords[] = {
    {"exact", COMPARISON_EXACT_CASED},
    {"exact_any", COMPARISON_EXACT_CASED},
    {"exact_cased", COMPARISON_EXACT_CASED},
    {"exact_cased_any", COMPARISON_EXACT_CASED},
    {"exact_caseless", COMPARISON_EXACT_CASELESS},
    {"exact_caseless_any", COMPARISON_EXACT_CASELESS},
    {"hash_caseless", COMPARISON_HASH_CASELESS},
    {"hash_caseless_any", COMPARISON_HASH_CASELESS},
    {"hash_cased", COMPARISON_HASH_CASED},
    {"hash_cased_any", COMPARISON_HASH_CASED},
    {"regex_cased", COMPARISON_REGEX_CASED},
    {"regex_cased_any", COMPARISON_REGEX_CASED},
    {"regex_caseless", COMPARISON_REGEX_CASELESS},
    {"regex_caseless_any", COMPARISON_REGEX_CASELESS},
    {"wildcard_cased", COMPARISON_WILDCARD_CASED},
    {"wildcard_cased_any", COMPARISON_WILDCARD_CASED},
    {"wildcard_caseless", COMPARISON_WILDCARD_CASELESS},
    {"wildcard_caseless_any", COMPARISON_WILDCARD_CASELESS},
    {"ref_exact", COMPARISON_REF_EXACT_CASED},
    {"ref_exact_any", COMPARISON_REF_EXACT_CASED},
    {"ref_exact_cased", COMPARISON_REF_EXACT_CASED},
    {"ref_exact_cased_any", COMPARISON_REF_EXACT_CASED},
    {"ref_exact_caseless", COMPARISON_REF_EXACT_CASELESS},
    {"ref_exact_caseless_any", COMPARISON_REF_EXACT_CASELESS},
    {"lt", COMPARISON_LT},
    {"le", COMPARISON_LE},
    {"gt", COMPARISON_GT},
    {"ge", COMPARISON_GE},
    {"ne", COMPARISON_NE},
    {"nested", COMPARISON_NESTED},
    {"descendent_of", COMPARISON_DESCENDENT_OF},
    {"not_descendent_of", COMPARISON_NOT_DESCENDENT_OF},
};

constexpr const char* kNames[] = {
    "ComparisonOperator::COMPARISON_INVALID",
    "ComparisonOperator::COMPARISON_EXACT_CASED",
    "ComparisonOperator::COMPARISON_EXACT_CASELESS",
    "ComparisonOperator::COMPARISON_HASH_CASELESS",
    "ComparisonOperator::COMPARISON_HASH_CASED",
    "ComparisonOperator::COMPARISON_REGEX_CASED",
    "ComparisonOperator::COMPARISON_REGEX_CASELESS",
    "ComparisonOperator::COMPARISON_WILDCARD_CASED",
    "ComparisonOperator::COMPARISON_WILDCARD_CASELESS",
    "ComparisonOperator::COMPARISON_REF_EXACT_CASED",
    "ComparisonOperator::COMPARISON_REF_EXACT_CASELESS",
    "ComparisonOperator::COMPARISON_LT",
    "ComparisonOperator::COMPARISON_LE",
    "ComparisonOperator::COMPARISON_GT",
    "ComparisonOperator::COMPARISON_GE",
    "ComparisonOperator::COMPARISON_NE",
    "ComparisonOperator::COMPARISON_NESTED",
};

}  // namespace

ComparisonOperator ComparisonOperatorFromString(const std::string& word) {
  if (word.empty()) {
    TK_UNIT_TRACE_CLEANUP("FilterLibCompat", kStatusInvalidParameter);
    return COMPARISON_INVALID;
  }
  for (const TypeWord& row : kTypeWords) {
    if (word == row.word) return row.type;
  }
  TK_UNIT_TRACE_CLEANUP("FilterLibCompat", kStatusUnexpectedFailure);
  return COMPARISON_INVALID;
}

const char* ComparisonOperatorName(int32_t value) {
  if (value < 0 || value > COMPARISON_NESTED) return "unknown";
  return kNames[value];
}

}  // namespace FilterLibCompat

namespace RawQuery {

DescendentOfConverterFunction DescendentOfConverter = nullptr;

namespace {

constexpr const char* kUnit = "RawQuery";

NimboStatus Fail(NimboStatus status) { return TK_UNIT_FAIL(kUnit, status); }

// Fields whose exact and wildcard comparisons ignore case wherever a list
// names them at the top of a filter.
bool IsCaselessField(const std::string& field) {
  static const std::string kFields[] = {"host.name"};
  for (const std::string& name : kFields) {
    if (field == name) return true;
  }
  return false;
}

bool IsRegex(ComparisonOperator type) {
  return type == COMPARISON_REGEX_CASED || type == COMPARISON_REGEX_CASELESS;
}

bool IsHash(ComparisonOperator type) {
  return type == COMPARISON_HASH_CASED || type == COMPARISON_HASH_CASELESS;
}

void AppendHex(const std::string& bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

// The digest's raw bytes as lower-case hexadecimal; false when the text is
// no base64.
bool DecodeDigest(const std::string& text, std::string& out) {
  std::string bytes;
  if (StringLib::Base64DecodeString(text, bytes) != kStatusSuccess) return false;
  out.clear();
  AppendHex(bytes, out);
  return true;
}

NimboStatus ReadHashValues(const Quorvel::QuorvelMap& entry, std::vector<std::string>& values,
                           const ReadOptions& options) {
  std::string salt_text;
  std::string salt;
  if (entry.GetString("salt", salt_text) != kStatusSuccess ||
      StringLib::Base64DecodeString(salt_text, salt) != kStatusSuccess) {
    salt.clear();
  }
  if (salt.size() > kSaltSize) {
    // No mask byte exists beyond the sixteenth: such a salt cannot be the
    // one its producer hashed with.
    TK_UNIT_LOG(kUnit, kLogError, "Malformed filter list - hash salt longer than %zu bytes",
                kSaltSize);
    return Fail(kStatusInvalidInput);
  }
  salt.resize(kSaltSize, '\0');
  for (size_t i = 0; i < kSaltSize; ++i) {
    salt[i] = static_cast<char>(static_cast<uint8_t>(salt[i]) ^ options.saltMask[i]);
  }
  int32_t start = 0;
  uint32_t length = 0;
  if (entry.GetS32("start", start) != kStatusSuccess) start = 0;
  if (entry.GetU32("length", length) != kStatusSuccess) length = 0;
  values.push_back(std::move(salt));
  values.push_back(std::to_string(start));
  values.push_back(std::to_string(length));

  Quorvel::QuorvelAbstract* value = nullptr;
  (void)entry.GetValuePtr("value", value);
  std::string text;
  std::string hex;
  if (value != nullptr && value->Type() == Quorvel::ValueType::Vector) {
    const auto* list = static_cast<const Quorvel::QuorvelVector*>(value);
    for (size_t i = 0; i < list->Size(); ++i) {
      if (list->GetStringAt(i, text) == kStatusSuccess && DecodeDigest(text, hex)) {
        values.push_back(hex);
      }
    }
  } else if (entry.GetString("value", text) == kStatusSuccess && DecodeDigest(text, hex)) {
    values.push_back(hex);
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus ParseEntryValues(const Quorvel::QuorvelMap& entry, std::vector<std::string>& values,
                             ComparisonOperator type, const ReadOptions& options) {
  values.clear();
  if (!entry.HasKey("value")) return Fail(kStatusInvalidState);
  if (IsHash(type)) return ReadHashValues(entry, values, options);
  Quorvel::QuorvelAbstract* value = nullptr;
  (void)entry.GetValuePtr("value", value);
  if (value != nullptr && value->Type() == Quorvel::ValueType::Vector) {
    const auto* list = static_cast<const Quorvel::QuorvelVector*>(value);
    for (size_t i = 0; i < list->Size(); ++i) {
      std::string text;
      const NimboStatus status = list->GetStringAt(i, text);
      if (status != kStatusSuccess) return Fail(status);
      values.push_back(std::move(text));
    }
    return kStatusSuccess;
  }
  std::string text;
  const NimboStatus status = entry.GetString("value", text);
  if (status != kStatusSuccess) return Fail(status);
  values.push_back(std::move(text));
  return kStatusSuccess;
}

NimboStatus ParseExistenceEntry(const Quorvel::QuorvelMap& entry, size_t filter_index,
                                std::vector<FilterEntry>& entries) {
  std::string word;
  if (entry.GetString("type", word) != kStatusSuccess ||
      (word != "exists" && word != "does_not_exist")) {
    return kStatusNotSupported;
  }
  FilterEntry out;
  const NimboStatus status = entry.GetString("field", out.field);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogError,
                "Malformed filter list - error parsing entry field for filter [%zu]", filter_index);
    TK_UNIT_LOG(kUnit, kLogError, "Offending filter: [%s]", entry.ToJsonString().c_str());
    return Fail(status);
  }
  out.type = word == "exists" ? COMPARISON_EXISTS : COMPARISON_DOES_NOT_EXIST;
  entries.push_back(std::move(out));
  return kStatusSuccess;
}

NimboStatus ParseDescendentOfEntry(const Quorvel::QuorvelMap& entry, size_t filter_index,
                                   std::vector<FilterEntry>& entries) {
  (void)filter_index;
  const DescendentOfConverterFunction converter = DescendentOfConverter;
  if (converter == nullptr) return kStatusNotSupported;
  std::string word;
  if (entry.GetString("type", word) != kStatusSuccess) return kStatusNotSupported;
  FilterEntry out;
  if (word == "descendent_of") {
    out.type = COMPARISON_DESCENDENT_OF;
  } else if (word == "not_descendent_of") {
    out.type = COMPARISON_NOT_DESCENDENT_OF;
  } else {
    return kStatusNotSupported;
  }
  int32_t kind = 0;
  if (!entry.HasKey("value", &kind)) return Fail(kStatusInvalidState);
  if (kind == static_cast<int32_t>(Quorvel::ValueType::Vector)) {
    uint64_t count = 0;
    NimboStatus status = entry.GetVectorSize("value", count);
    if (status != kStatusSuccess) return Fail(status);
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap matcher;
      status = entry.GetMapAt("value", i, matcher);
      if (status != kStatusSuccess) return Fail(status);
      std::string identifier;
      status = converter(matcher, identifier);
      if (status != kStatusSuccess) return Fail(status);
      out.values.push_back(std::move(identifier));
    }
  } else if (kind == static_cast<int32_t>(Quorvel::ValueType::Map)) {
    Quorvel::QuorvelMap matcher;
    NimboStatus status = entry.GetMap("value", matcher);
    if (status != kStatusSuccess) return Fail(status);
    std::string identifier;
    status = converter(matcher, identifier);
    if (status != kStatusSuccess) return Fail(status);
    out.values.push_back(std::move(identifier));
  } else {
    return kStatusNotSupported;
  }
  entries.push_back(std::move(out));
  return kStatusSuccess;
}

namespace {

NimboStatus ParseNestedEntries(const Quorvel::QuorvelMap& entry, size_t filter_index,
                               FilterEntry& out, const ReadOptions& options) {
  uint64_t count = 0;
  NimboStatus status = entry.GetVectorSize("entries", count);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogError,
                "Malformed filter list - error parsing nested entries for filter [%zu]",
                filter_index);
    return Fail(status);
  }
  for (uint64_t k = 0; k < count; ++k) {
    Quorvel::QuorvelMap element;
    status = entry.GetMapAt("entries", k, element);
    if (status != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogError,
                  "Malformed filter list - error parsing nested entry for filter [%zu] nested "
                  "entry [%zu]",
                  filter_index, static_cast<size_t>(k));
      return Fail(status);
    }
    FilterEntry nested;
    std::string word;
    status = element.GetString("type", word);
    if (status != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogError,
                  "Malformed filter list - error parsing type for filter [%zu] nested entry [%zu]",
                  filter_index, static_cast<size_t>(k));
      return Fail(status);
    }
    status = element.GetString("field", nested.field);
    if (status != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogError,
                  "Malformed filter list - error parsing field for filter [%zu] nested entry [%zu]",
                  filter_index, static_cast<size_t>(k));
      return Fail(status);
    }
    nested.type = FilterLibCompat::ComparisonOperatorFromString(word);
    if (nested.type > COMPARISON_NESTED) return Fail(kStatusUnexpectedFailure);
    if (nested.type == COMPARISON_INVALID) return Fail(kStatusInvalidState);
    if (IsRegex(nested.type)) {
      TK_UNIT_LOG(kUnit, kLogError,
                  "Malformed filter list - no regex filters within nested fields");
      return Fail(kStatusInvalidInput);
    }
    if (nested.type == COMPARISON_NESTED) {
      TK_UNIT_LOG(kUnit, kLogError,
                  "Malformed filter list - double nesting in filter [%zu] nested entry [%zu]",
                  filter_index, static_cast<size_t>(k));
      return Fail(kStatusInvalidState);
    }
    if (ParseEntryValues(element, nested.values, nested.type, options) != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogError,
                  "Malformed filter list - invalid values in filter [%zu] nested entry [%zu]",
                  filter_index, static_cast<size_t>(k));
      return Fail(kStatusInvalidState);
    }
    out.nested.push_back(std::move(nested));
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus ParseEntry(const Quorvel::QuorvelMap& entry, size_t filter_index,
                       std::vector<FilterEntry>& entries, const ReadOptions& options) {
  NimboStatus status = ParseExistenceEntry(entry, filter_index, entries);
  if (status != kStatusNotSupported) return status;
  status = ParseDescendentOfEntry(entry, filter_index, entries);
  if (status != kStatusNotSupported) return status;

  std::string word;
  status = entry.GetString("type", word);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogError,
                "Malformed filter list - error parsing entry type for filter [%zu]", filter_index);
    TK_UNIT_LOG(kUnit, kLogError, "Offending filter: [%s]", entry.ToJsonString().c_str());
    return Fail(status);
  }
  FilterEntry out;
  status = entry.GetString("field", out.field);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogError,
                "Malformed filter list - error parsing entry field for filter [%zu]", filter_index);
    TK_UNIT_LOG(kUnit, kLogError, "Offending filter: [%s]", entry.ToJsonString().c_str());
    return Fail(status);
  }
  out.type = FilterLibCompat::ComparisonOperatorFromString(word);
  if (IsCaselessField(out.field)) {
    if (out.type == COMPARISON_EXACT_CASED) out.type = COMPARISON_EXACT_CASELESS;
    if (out.type == COMPARISON_WILDCARD_CASED) out.type = COMPARISON_WILDCARD_CASELESS;
  }
  if (out.type == COMPARISON_INVALID) return Fail(kStatusInvalidState);
  if (out.type == COMPARISON_NESTED) {
    status = ParseNestedEntries(entry, filter_index, out, options);
    if (status != kStatusSuccess) return status;
    entries.push_back(std::move(out));
    return kStatusSuccess;
  }
  if (out.type > COMPARISON_NESTED) return Fail(kStatusUnexpectedFailure);

  std::string operator_word;
  status = entry.GetString("operator", operator_word);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogError,
                "Malformed filter list - error parsing entry operator for filter [%zu]",
                filter_index);
    return Fail(status);
  }
  if (operator_word != "included" && operator_word != "excluded") {
    TK_UNIT_LOG(kUnit, kLogError,
                "Malformed filter list - unsupported entry operator [%s] for filter [%zu]",
                operator_word.c_str(), filter_index);
    return Fail(kStatusNotSupported);
  }
  status = ParseEntryValues(entry, out.values, out.type, options);
  if (status != kStatusSuccess) return status;
  out.included = operator_word == "included";
  entries.push_back(std::move(out));
  return kStatusSuccess;
}

NimboStatus ParseFilter(const Quorvel::QuorvelMap& filter, size_t filter_index, Filter& out,
                        const ReadOptions& options) {
  std::string word;
  NimboStatus status = filter.GetString("type", word);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogError,
                "Malformed filter list - error parsing entry type for filter [%zu]", filter_index);
    return Fail(status);
  }
  if (word != "simple") return Fail(kStatusInvalidState);
  if (filter.GetString("id", out.name) != kStatusSuccess) {
    out.name = "entry_" + std::to_string(filter_index);
  }
  uint64_t count = 0;
  if (filter.GetVectorSize("entries", count) != kStatusSuccess) count = 0;
  std::vector<FilterEntry> entries;
  size_t regexes = 0;
  for (uint64_t j = 0; j < count; ++j) {
    Quorvel::QuorvelMap element;
    status = filter.GetMapAt("entries", j, element);
    if (status != kStatusSuccess) return Fail(status);
    status = ParseEntry(element, filter_index, entries, options);
    if (status != kStatusSuccess) return status;
    if (IsRegex(entries.back().type)) ++regexes;
  }
  // Regular expressions alone would make every event pay for a pattern
  // match; a filter needs at least one other entry.
  if (!entries.empty() && regexes == entries.size()) return Fail(kStatusInvalidState);
  out.entries = std::move(entries);
  return kStatusSuccess;
}

NimboStatus CompileFilterList(const Quorvel::QuorvelMap& document,
                              std::shared_ptr<TyqLib::FilterLibCompat::CompiledExceptionList>& out,
                              size_t* total, size_t* loaded, const ReadOptions& options) {
  uint64_t count = 0;
  NimboStatus status = document.GetVectorSize("entries", count);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogError, "Malformed filter list - failed to get filter entry count");
    return Fail(status);
  }
  std::vector<Filter> filters;
  for (uint64_t i = 0; i < count; ++i) {
    if (total != nullptr) ++*total;
    Quorvel::QuorvelMap element;
    if (document.GetMapAt("entries", i, element) != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogError, "Malformed filter list");
      continue;
    }
    Filter filter;
    if (ParseFilter(element, static_cast<size_t>(i), filter, options) != kStatusSuccess) continue;
    filters.push_back(std::move(filter));
    if (loaded != nullptr) ++*loaded;
  }
  std::shared_ptr<TyqLib::FilterLibCompat::CompiledExceptionList> compiled;
  size_t dropped = 0;
  NimboStatus first_failure = kStatusSuccess;
  status = FilterLibCompat::CompileExceptionList(filters, compiled, &dropped, &first_failure);
  if (loaded != nullptr) *loaded -= dropped;
  if (status == kStatusSuccess && options.refuseUncompilable && dropped != 0) {
    TK_UNIT_LOG(kUnit, kLogError, "Refusing filter list: %zu filters do not compile", dropped);
    status = first_failure;
  }
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogError, "Failed to compile TYQ exception list with [%d::%s]",
                static_cast<int>(status), NimboStatusToString(status));
    return Fail(status);
  }
  out = std::move(compiled);
  return kStatusSuccess;
}

}  // namespace RawQuery
