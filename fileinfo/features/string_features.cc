// The string features of the PE model input: the process-wide string
// hunter built from the model's 256 patterns and the built-in keywords,
// and the scan that records, per pattern id, where the pattern first
// occurs in a fully analysed image. Configuration is rare (a model load)
// and exclusive; scans of every analysis thread hold the lock shared.
#include <memory>
#include <string>
#include <vector>

#include "core/logging/unit_trace.h"
#include "core/sync/installed.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "fileinfo/pe/pe_info.h"

namespace {

constexpr const char* kUnit = "PeInfoWin32";
constexpr size_t kModelPatternCount = 256;
constexpr int32_t kFirstKeywordId = 256;
constexpr int32_t kCoinAddressId = 283;
constexpr int32_t kLastFeatureId = 285;

// The keywords as base64 texts; each is hunted in ASCII and in UTF-16.
constexpr const char* kKeywords[] = {
    "YW50aXZpcnVz",     "YnRj",
    "Yml0Y29pbg==",     "cGF5bWVudA==",
    "ZGVjcnlwdA==",     "cHJvdG9ubWFpbA==",
    "Yml0bWVzc2FnZQ==", "cHNraWxs",
    "U0NIVEFTS1M=",     "Lm9uaW9u",
    "ZnVjaw==",         "YXV0b2l0",
    "QVUzIUVBMDY=",     "RmluZEZpcnN0RmlsZQ==",
    "LnBkYg==",         "Y29pbmJhc2U=",
    "Yml0cGFuZGE=",     "dG9ycHJvamVjdA==",
    "cmFuc29td2FyZQ==", "bnR1c2VyLmRhdA==",
    "c3FsbGl0ZQ==",     "bXlzcWxk",
    "ZGVza3RvcC5pbmk=", "cmVjeWNsZS5iaW4=",
    "a2FzcGVyc2t5",     "Yml0ZGVmZW5kZXI=",
    "d2lyZXNoYXJr",
};
static_assert(std::size(kKeywords) == 27);

// Matched as literal bytes, not as a regular expression: the model was
// trained on exactly this.
constexpr const char kCoinAddressLiteral[] = "[13][a-km-zA-HJ-NP-Z1-9]{25,34}";

Mutex::Installed<StringHunter>& ActiveStringHunter() {
  static auto* const installed = new Mutex::Installed<StringHunter>();
  return *installed;
}

}  // namespace

NimboStatus PeInfoWin32::AddModelPatterns(const std::string& text,
                                          std::vector<StringHunter::Pattern>& patterns) {
  if (text.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  std::vector<std::string> lines;
  TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::Split(text, '\n', lines));
  if (lines.size() != kModelPatternCount) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line;
    line.reserve(lines[i].size());
    for (char c : lines[i]) {
      if (c != '\t' && c != '\n' && c != '\r' && c != ' ') line.push_back(c);
    }
    StringHunter::Pattern pattern{static_cast<int32_t>(i), {}};
    TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::Base64DecodeString(line, pattern.bytes));
    patterns.push_back(std::move(pattern));
  }
  return kStatusSuccess;
}

NimboStatus PeInfoWin32::AddBuiltInPatterns(std::vector<StringHunter::Pattern>& patterns) {
  for (size_t i = 0; i < std::size(kKeywords); ++i) {
    std::string decoded;
    TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::Base64DecodeString(kKeywords[i], decoded));
    std::string copy;
    TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::Format(copy, "%s", decoded.c_str()));
    WString wide;
    TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::Utf8ToWide(copy, wide));
    const int32_t id = kFirstKeywordId + static_cast<int32_t>(i);
    patterns.push_back({id, copy});
    std::string utf16;
    utf16.reserve(wide.size() * 2);
    for (char16_t c : wide) {
      utf16.push_back(static_cast<char>(c & 0xFF));
      utf16.push_back(static_cast<char>(c >> 8));
    }
    patterns.push_back({id, std::move(utf16)});
  }
  patterns.push_back({kCoinAddressId, kCoinAddressLiteral});
  return kStatusSuccess;
}

NimboStatus PeInfoWin32::BuildStringHunter(const std::string& model_pattern_text,
                                           std::shared_ptr<StringHunter>& hunter) {
  std::vector<StringHunter::Pattern> patterns;
  if (!model_pattern_text.empty()) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, AddModelPatterns(model_pattern_text, patterns));
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, AddBuiltInPatterns(patterns));
  hunter = StringHunter::Create(patterns);
  // A text whose patterns cannot be filed (a line under three bytes) is
  // refused like any other bad text.
  if (!hunter) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  return kStatusSuccess;
}

NimboStatus PeInfoWin32::CheckStringHunterPatterns(const std::string& model_pattern_text) {
  std::shared_ptr<StringHunter> hunter;
  return BuildStringHunter(model_pattern_text, hunter);
}

NimboStatus PeInfoWin32::ConfigureStringHunter(const std::string& model_pattern_text) {
  // Built before it is installed, so that scans never wait for a build. A
  // text that fails to build leaves the hunter in force, rather than every
  // later analysis without one. A scan under way keeps the hunter it took.
  std::shared_ptr<StringHunter> hunter;
  TK_UNIT_RETURN_IF_ERROR(kUnit, BuildStringHunter(model_pattern_text, hunter));
  (void)ActiveStringHunter().Use(std::move(hunter));
  return kStatusSuccess;
}

void PeInfoWin32::ClearStringHunterForTesting() { (void)ActiveStringHunter().Use(nullptr); }

NimboStatus PeInfoWin32::ComputeStringFeatures(const uint8_t* buffer, uint64_t size) {
  if (size == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  std::vector<StringHunter::Match> matches;
  {
    const std::shared_ptr<StringHunter> hunter = ActiveStringHunter().Get();
    if (!hunter) {
      TK_UNIT_TRACE_SET(kUnit, kStatusInvalidState);
      return TK_UNIT_FAIL(kUnit, kStatusInvalidState);
    }
    matches = hunter->Scan(buffer, size);
  }
  for (const StringHunter::Match& match : matches) {
    const float value = static_cast<float>(match.offset + 1);
    if (match.id >= 0 && match.id < kFirstKeywordId) {
      PatternFeatures[match.id] = value;
    } else if (match.id >= kFirstKeywordId && match.id <= kLastFeatureId) {
      KeywordFeatures[match.id - kFirstKeywordId] = value;
    } else {
      return TK_UNIT_FAIL(kUnit, kStatusOutOfRange);
    }
  }
  return kStatusSuccess;
}
