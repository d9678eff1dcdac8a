// Thousands of random patterns built from the constructs that translate,
// each with a text it must match, built from the same random choices: every
// pattern converts (none needs the parser's full-context prediction, which
// the error listener refuses), PCRE2 accepts the translation, and the
// translation matches its text. The generator's seed is fixed.
#include <gtest/gtest.h>

// pcre2.h needs this defined before it is included; 8 makes the plain names, such as
// pcre2_compile, refer to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tyq/lucene/lucene_regex_utils.h"

namespace LuceneRegexUtils {
namespace {

// One construct of a pattern, able to produce any number of texts it matches.
struct Piece {
  enum Kind { kLiteral, kAny, kClass, kGroup, kUnion, kConcat, kRepeat } kind = kLiteral;
  std::string matches;                        // kLiteral: the text; kClass: the members
  std::vector<std::unique_ptr<Piece>> parts;  // kGroup/kUnion/kConcat/kRepeat
  // The bounds Sample draws from, which may be narrower than what the pattern allows: a star is
  // recorded as 0 to 2.
  size_t low = 0;
  size_t high = 0;  // kRepeat: counts to draw from
};

// Writes the pattern text and the matching Piece tree in step, from the same draws, so the two
// always describe the same language. Patterns and samples share one random stream: adding,
// removing or reordering a Pick call changes every later pattern of the run.
class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  // A pattern text and its structure.
  std::unique_ptr<Piece> Expression(int depth, std::string& text) {
    // One expression in four gets two or three alternatives, the others just one, which is still
    // wrapped in a kUnion.
    const size_t alternatives = Pick(0, 3) == 0 ? Pick(2, 3) : 1;
    auto piece = std::make_unique<Piece>();
    piece->kind = Piece::kUnion;
    for (size_t i = 0; i < alternatives; ++i) {
      if (i > 0) text += '|';
      piece->parts.push_back(Concat(depth, text));
    }
    return piece;
  }

  // Walks the tree and makes fresh choices at each call, so one pattern can give several different
  // texts.
  std::string Sample(const Piece& piece) {
    switch (piece.kind) {
      case Piece::kLiteral:
        return piece.matches;
      case Piece::kAny:
        // The line feed is among the choices because a dot has to match it too, which the
        // PCRE2_DOTALL option in Matches provides for.
        return Pick(0, 1) ? "x" : "\n";
      case Piece::kClass:
        if (piece.matches.empty()) return "%";  // a negated class of letters
        return std::string(1, piece.matches[Pick(0, piece.matches.size() - 1)]);
      case Piece::kGroup:
        return Sample(*piece.parts[0]);
      case Piece::kUnion:
        return Sample(*piece.parts[Pick(0, piece.parts.size() - 1)]);
      case Piece::kConcat: {
        std::string out;
        for (const auto& part : piece.parts) out += Sample(*part);
        return out;
      }
      case Piece::kRepeat: {
        std::string out;
        // Each round samples the part anew, so a repeated group of a or b can give ab as well as
        // aa.
        for (size_t n = Pick(piece.low, piece.high); n > 0; --n) out += Sample(*piece.parts[0]);
        return out;
      }
    }
    return {};
  }

 private:
  // Both ends are inclusive and low must not exceed high, so callers that pass size() - 1 need a
  // container that is not empty.
  size_t Pick(size_t low, size_t high) {
    return std::uniform_int_distribution<size_t>(low, high)(random_);
  }

  std::unique_ptr<Piece> Concat(int depth, std::string& text) {
    auto piece = std::make_unique<Piece>();
    piece->kind = Piece::kConcat;
    for (size_t n = Pick(1, 3); n > 0; --n) piece->parts.push_back(Repeated(depth, text));
    return piece;
  }

  std::unique_ptr<Piece> Repeated(int depth, std::string& text) {
    std::unique_ptr<Piece> piece = Atom(depth, text);
    // One atom in four is quantified, sometimes twice. A pattern such as a+? then means an
    // optional a+, whereas PCRE2 would read the same characters as a lazy plus, so the translation
    // has to keep the two quantifiers apart.
    for (size_t n = Pick(0, 3) == 0 ? Pick(1, 2) : 0; n > 0; --n) {
      auto repeat = std::make_unique<Piece>();
      repeat->kind = Piece::kRepeat;
      switch (Pick(0, 5)) {
        case 0:
          text += '?', repeat->low = 0, repeat->high = 1;
          break;
        case 1:
          text += '*', repeat->low = 0, repeat->high = 2;
          break;
        case 2:
          text += '+', repeat->low = 1, repeat->high = 2;
          break;
        case 3: {
          // A count of 0 is drawn on purpose: the atom stays in the pattern but adds nothing to
          // the text.
          const size_t count = Pick(0, 3);
          text += "{" + std::to_string(count) + "}";
          repeat->low = repeat->high = count;
          break;
        }
        case 4: {
          const size_t count = Pick(0, 2);
          text += "{" + std::to_string(count) + ",}";
          // The open upper end is sampled with at most one extra round, so {2,} is tried with 2 or
          // 3.
          repeat->low = count, repeat->high = count + 1;
          break;
        }
        default: {
          const size_t low = Pick(0, 2);
          // Adding to low keeps the bounds in order: low 1 and a draw of 2 write {1,3}.
          const size_t high = low + Pick(0, 2);
          text += "{" + std::to_string(low) + "," + std::to_string(high) + "}";
          repeat->low = low, repeat->high = high;
          break;
        }
      }
      // What has been built so far becomes the single part of the new repeat, so a second
      // quantifier wraps the first, just as it follows it in the text.
      repeat->parts.push_back(std::move(piece));
      piece = std::move(repeat);
    }
    return piece;
  }

  std::unique_ptr<Piece> Atom(int depth, std::string& text) {
    // Strings rather than characters, since two of them are multi-byte UTF-8 sequences; a
    // quantifier after one must repeat the whole character and not its last byte.
    static const std::vector<std::string> kPlain = {
        "a", "Z", "7", " ", ",", "\xC3\xA9", "\xE2\x82\xAC", "_", "%", "=", ":"};
    static const std::string kEscapable = "^$.|?*+()[]{}\\/-!~@#<>&\",";
    // Leaves out the double quote, which would end the quoted text. The backslash is included
    // because it stands for itself between quotes.
    static const std::string kQuotable = "ab.*+?()[]{}|\\ $^-/!";
    auto piece = std::make_unique<Piece>();
    piece->kind = Piece::kLiteral;
    // Groups are offered only while depth is above 0, which ends the recursion: a start at depth 3
    // nests at most three groups. Plain characters hold two of the cases and so come up twice as
    // often as the others.
    switch (Pick(0, depth > 0 ? 6 : 5)) {
      case 0:
      case 1:
        piece->matches = kPlain[Pick(0, kPlain.size() - 1)];
        text += piece->matches;
        break;
      case 2:
        piece->matches = std::string(1, kEscapable[Pick(0, kEscapable.size() - 1)]);
        text += "\\" + piece->matches;
        break;
      case 3:
        // Zero rounds are possible and write an empty pair of quotes, which matches the empty
        // text.
        for (size_t n = Pick(0, 4); n > 0; --n)
          piece->matches += kQuotable[Pick(0, kQuotable.size() - 1)];
        text += "\"" + piece->matches + "\"";
        break;
      case 4:
        piece->kind = Piece::kAny;
        text += '.';
        break;
      case 5:
        Class(*piece, text);
        break;
      default:
        piece->kind = Piece::kGroup;
        text += '(';
        piece->parts.push_back(Expression(depth - 1, text));
        text += ')';
        break;
    }
    return piece;
  }

  void Class(Piece& piece, std::string& text) {
    piece.kind = Piece::kClass;
    const bool negated = Pick(0, 3) == 0;
    text += negated ? "[^" : "[";
    // A hyphen straight after the bracket is a plain member and needs no backslash.
    if (!negated && Pick(0, 3) == 0) {
      text += '-';
      piece.matches += '-';
    }
    for (size_t n = Pick(1, 3); n > 0; --n) {
      // A negated class takes letter ranges only. They reach from a to at most y, so the percent
      // sign that Sample returns is outside all of them.
      switch (negated ? 0 : Pick(0, 2)) {
        case 0: {
          const char from = static_cast<char>('a' + Pick(0, 12));
          const char to = static_cast<char>(from + Pick(0, 12));
          text += std::string(1, from) + "-" + std::string(1, to);
          // Members are not recorded for a negated class; the empty matches string is what tells
          // Sample that the class is negated.
          for (char c = from; !negated && c <= to; ++c) piece.matches += c;
          break;
        }
        case 1: {
          static const std::string kMembers = ".-]^[\\";
          const char c = kMembers[Pick(0, kMembers.size() - 1)];
          text += std::string("\\") + c;
          piece.matches += c;
          break;
        }
        default: {
          const char c = static_cast<char>('0' + Pick(0, 9));
          text += c;
          piece.matches += c;
          break;
        }
      }
    }
    text += ']';
  }

  std::mt19937 random_;
};

bool Matches(const std::string& pattern, const std::string& subject) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The pattern is read up to its first zero byte, while the subject is passed with its length.
  // PCRE2_ANCHORED ties the match to the start of the subject; the options ask nothing of its end.
  pcre2_code* code = pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
      PCRE2_ANCHORED | PCRE2_UTF | PCRE2_MULTILINE | PCRE2_DOTALL, &error, &offset, nullptr);
  EXPECT_NE(code, nullptr) << "PCRE2 rejects " << pattern;
  if (code == nullptr) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             0, data, nullptr);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  // The match data was sized from the pattern, so a match gives at least 1; no match and errors
  // are negative.
  return rc > 0;
}

// Makes 3000 patterns with three texts each. The first failure ends the run and prints the
// pattern, its translation and the text, enough to repeat the case by hand.
TEST(LuceneRegexGeneratedTest, RandomPatternsTranslateAndMatchTheirTexts) {
  Generator generator(20261217);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const auto piece = generator.Expression(3, text);
    std::string pcre;
    ASSERT_EQ(ConvertToPcre(text, pcre), kStatusSuccess) << text;
    for (int k = 0; k < 3; ++k) {
      const std::string sample = generator.Sample(*piece);
      ASSERT_TRUE(Matches(pcre, sample)) << text << " -> " << pcre << " on [" << sample << "]";
    }
  }
}

}  // namespace
}  // namespace LuceneRegexUtils
