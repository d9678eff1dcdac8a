/*
 * Turns query text into a WqlQuery and tests rows against its condition. The lexer hands out one
 * token at a time to a recursive-descent parser, which looks a single token ahead and builds a
 * tree of WqlCondition nodes. EvaluateCondition later walks that tree, fetching cells through a
 * callback and comparing numbers as sign and magnitude, so that signed and unsigned 64-bit values
 * mix without overflow. Keywords, names and text values all compare with ASCII case folding.
 * Nothing is shared between calls: each parse has its own lexer and parser.
 */
#include "winemu/wmi/internal/wql.h"

#include <cstdlib>
#include <string>

namespace winemu::internal {
namespace {

// Folds a to z and leaves all other characters as they are, so an accented letter differs from its
// capital. 32 is the ASCII distance between the two cases.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

WString UpperText(WStringView text) {
  WString out(text);
  for (char16_t& c : out) c = Upper(c);
  return out;
}

bool IsIdentStart(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}
bool IsIdentPart(char16_t c) { return IsIdentStart(c) || (c >= u'0' && c <= u'9'); }

// The kind says which field counts: number for kNumber, text for kIdent, kText and kSymbol. A
// default token is kEnd, which is also what the lexer leaves behind when it fails.
struct Token {
  enum class Kind { kEnd, kIdent, kText, kNumber, kSymbol };
  Kind kind = Kind::kEnd;
  WString text;  // identifier, text literal (unquoted) or symbol
  int64_t number = 0;
};

class Lexer {
 public:
  explicit Lexer(WStringView text) : text_(text) {}

  // Reads one token from pos_ and moves past it. False means text that forms no token; the end of
  // input is a success with a kEnd token, so a caller must look at the result as well as the kind.
  bool Next(Token* token) {
    while (pos_ < text_.size() && (text_[pos_] == u' ' || text_[pos_] == u'\t' ||
                                   text_[pos_] == u'\r' || text_[pos_] == u'\n')) {
      ++pos_;
    }
    *token = Token();
    if (pos_ >= text_.size()) return true;
    const char16_t c = text_[pos_];
    if (IsIdentStart(c)) {
      const size_t start = pos_;
      while (pos_ < text_.size() && IsIdentPart(text_[pos_])) ++pos_;
      token->kind = Token::Kind::kIdent;
      token->text = WString(text_.substr(start, pos_ - start));
      return true;
    }
    // Either quote character opens a literal and the same one must close it, so the other kind may
    // appear inside unescaped. A doubled quote is no escape: it ends one literal and starts the
    // next.
    if (c == u'\'' || c == u'"') {
      ++pos_;
      WString value;
      while (pos_ < text_.size() && text_[pos_] != c) {
        // A backslash is dropped and the character after it is taken literally, even a quote:
        // 'a\'b' yields a'b, and two backslashes yield one.
        if (text_[pos_] == u'\\' && pos_ + 1 < text_.size()) ++pos_;
        value.push_back(text_[pos_++]);
      }
      if (pos_ >= text_.size()) return false;  // unterminated
      ++pos_;
      token->kind = Token::Kind::kText;
      token->text = value;
      return true;
    }
    // A minus sign belongs to a number only when a digit follows directly; on its own it matches
    // no symbol and fails the query.
    if ((c >= u'0' && c <= u'9') || (c == u'-' && pos_ + 1 < text_.size() &&
                                     text_[pos_ + 1] >= u'0' && text_[pos_ + 1] <= u'9')) {
      const size_t start = pos_;
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] >= u'0' && text_[pos_] <= u'9') ++pos_;
      std::string digits;
      for (size_t i = start; i < pos_; ++i) digits.push_back(static_cast<char>(text_[i]));
      // strtoll reports a value outside the int64_t range only through errno, which it does not
      // reset on success, so errno is cleared first. 9223372036854775808 is rejected here, while
      // the same digits with a minus sign still fit.
      errno = 0;
      token->number = std::strtoll(digits.c_str(), nullptr, 10);
      if (errno != 0) return false;
      token->kind = Token::Kind::kNumber;
      return true;
    }
    // The two-character symbols must come before their one-character prefixes. If < were tried
    // first, <= would come out as the two tokens < and =, and the comparison would fail to parse.
    for (WStringView symbol :
         {WStringView(u"<>"), WStringView(u"!="), WStringView(u"<="), WStringView(u">="),
          WStringView(u"="), WStringView(u"<"), WStringView(u">"), WStringView(u","),
          WStringView(u"("), WStringView(u")"), WStringView(u"*")}) {
      if (text_.substr(pos_, symbol.size()) == symbol) {
        pos_ += symbol.size();
        token->kind = Token::Kind::kSymbol;
        token->text = WString(symbol);
        return true;
      }
    }
    return false;
  }

 private:
  WStringView text_;
  size_t pos_ = 0;
};

// Keeps the next unconsumed token in current_. Each parsing method starts with its first token
// already there and, on success, leaves the token after its construct there; on failure the whole
// parse is abandoned.
class Parser {
 public:
  explicit Parser(WStringView text) : lexer_(text) {}

  // Good for one run, since the lexer's position is not rewound. The first Advance loads the first
  // token. On failure the query may already hold the properties and class name read so far.
  bool Parse(WqlQuery* query) {
    if (!Advance() || !Keyword(u"SELECT")) return false;
    if (Symbol(u"*")) {
      if (!Advance()) return false;
    } else {
      for (;;) {
        if (current_.kind != Token::Kind::kIdent) return false;
        query->properties.push_back(current_.text);
        if (!Advance()) return false;
        if (!Symbol(u",")) break;
        if (!Advance()) return false;
      }
    }
    if (!Keyword(u"FROM")) return false;
    if (current_.kind != Token::Kind::kIdent) return false;
    query->class_name = current_.text;
    if (!Advance()) return false;
    if (Keyword(u"WHERE")) {
      query->where = ParseOr();
      if (!query->where) return false;
    }
    // Anything left after the condition fails the query. ok_ is needed as well because a lexer
    // error also looks like kEnd: in "FROM X WHERE #", Keyword returns false since the token after
    // WHERE is bad, and the kind alone would let the query pass without its condition.
    return current_.kind == Token::Kind::kEnd && ok_;
  }

 private:
  bool Advance() {
    if (!lexer_.Next(&current_)) ok_ = false;
    return ok_;
  }
  // The word must be given in capitals, because only the token is folded. Quoted text never counts
  // as a keyword, so 'TRUE' stays a text literal.
  bool IsKeyword(const char16_t* word) const {
    return current_.kind == Token::Kind::kIdent && UpperText(current_.text) == word;
  }
  // Consumes the keyword when it is next.
  bool Keyword(const char16_t* word) {
    // False has two meanings, "another token is next" and "the keyword was there but the next
    // token is bad"; ok_ tells them apart.
    if (!IsKeyword(word)) return false;
    return Advance();
  }
  bool Symbol(const char16_t* symbol) const {
    return current_.kind == Token::Kind::kSymbol && current_.text == symbol;
  }

  std::unique_ptr<WqlCondition> Join(WqlCondition::Kind kind, std::unique_ptr<WqlCondition> left,
                                     std::unique_ptr<WqlCondition> right) {
    auto node = std::make_unique<WqlCondition>();
    node->kind = kind;
    node->left = std::move(left);
    node->right = std::move(right);
    return node;
  }

  // OR binds loosest, then AND, then NOT, because each level calls the next tighter one for its
  // operands. "a = 1 OR b = 2 AND c = 3" becomes kOr(a, kAnd(b, c)). Equal operators group to the
  // left.
  std::unique_ptr<WqlCondition> ParseOr() {
    auto left = ParseAnd();
    while (left && IsKeyword(u"OR")) {
      if (!Advance()) return nullptr;
      auto right = ParseAnd();
      if (!right) return nullptr;
      left = Join(WqlCondition::Kind::kOr, std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<WqlCondition> ParseAnd() {
    auto left = ParseNot();
    while (left && IsKeyword(u"AND")) {
      if (!Advance()) return nullptr;
      auto right = ParseNot();
      if (!right) return nullptr;
      left = Join(WqlCondition::Kind::kAnd, std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<WqlCondition> ParseNot() {
    // NOT covers just the next operand: "NOT a = 1 AND b = 2" negates the first comparison alone.
    // The recursion lets NOT be repeated.
    if (IsKeyword(u"NOT")) {
      if (!Advance()) return nullptr;
      auto inner = ParseNot();
      if (!inner) return nullptr;
      return Join(WqlCondition::Kind::kNot, std::move(inner), nullptr);
    }
    if (Symbol(u"(")) {
      if (!Advance()) return nullptr;
      // Parentheses restart at the loosest level and leave no node of their own; the tree's shape
      // carries the grouping.
      auto inner = ParseOr();
      if (!inner || !Symbol(u")") || !Advance()) return nullptr;
      return inner;
    }
    return ParseComparison();
  }

  bool ParseLiteral(WqlLiteral* literal) {
    if (current_.kind == Token::Kind::kText) {
      literal->kind = WqlLiteral::Kind::kText;
      literal->text = current_.text;
    } else if (current_.kind == Token::Kind::kNumber) {
      literal->kind = WqlLiteral::Kind::kInteger;
      literal->integer = current_.number;
    } else if (IsKeyword(u"TRUE") || IsKeyword(u"FALSE")) {
      literal->kind = WqlLiteral::Kind::kBoolean;
      literal->boolean = IsKeyword(u"TRUE");
    } else if (IsKeyword(u"NULL")) {
      literal->kind = WqlLiteral::Kind::kNull;
    } else {
      return false;
    }
    // The value has been copied out by now, as Advance overwrites current_.
    return Advance();
  }

  // The property must stand on the left and a literal on the right, so "5 < Size" and a comparison
  // of two properties are both refused.
  std::unique_ptr<WqlCondition> ParseComparison() {
    if (current_.kind != Token::Kind::kIdent) return nullptr;
    auto node = std::make_unique<WqlCondition>();
    node->property = current_.text;
    if (!Advance()) return nullptr;
    if (IsKeyword(u"IS")) {
      if (!Advance()) return nullptr;
      node->kind = WqlCondition::Kind::kIsNull;
      if (IsKeyword(u"NOT")) {
        node->kind = WqlCondition::Kind::kIsNotNull;
        if (!Advance()) return nullptr;
      }
      if (!Keyword(u"NULL")) return nullptr;
      return node;
    }
    node->kind = WqlCondition::Kind::kCompare;
    if (IsKeyword(u"LIKE")) {
      node->op = WqlCondition::Op::kLike;
    } else if (current_.kind == Token::Kind::kSymbol) {
      // This is a reference into current_, valid only until the Advance below, so the operator has
      // to be settled before that call.
      const WString& s = current_.text;
      if (s == u"=")
        node->op = WqlCondition::Op::kEqual;
      else if (s == u"<>" || s == u"!=")
        node->op = WqlCondition::Op::kNotEqual;
      else if (s == u"<")
        node->op = WqlCondition::Op::kLess;
      else if (s == u">")
        node->op = WqlCondition::Op::kGreater;
      else if (s == u"<=")
        node->op = WqlCondition::Op::kLessEqual;
      else if (s == u">=")
        node->op = WqlCondition::Op::kGreaterEqual;
      else
        return nullptr;
    } else {
      return nullptr;
    }
    // Steps over the operator, whether it was a symbol or LIKE, then reads the literal.
    if (!Advance() || !ParseLiteral(&node->literal)) return nullptr;
    if (node->op == WqlCondition::Op::kLike && node->literal.kind != WqlLiteral::Kind::kText) {
      return nullptr;
    }
    return node;
  }

  Lexer lexer_;
  Token current_;
  bool ok_ = true;
};

// LIKE with % (any run) and _ (one character), without regard to case.
bool Like(WStringView text, WStringView pattern) {
  size_t t = 0;
  size_t p = 0;
  size_t star_p = WStringView::npos;
  size_t star_t = 0;
  // Walks both strings once and goes back only to the latest %, which avoids recursion. For "CPU0"
  // against "%0", the % is noted at position 0; C, P and U each fail to match 0 and move the retry
  // point one further, then 0 matches and both strings end together.
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == u'_' || Upper(pattern[p]) == Upper(text[t]))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == u'%') {
      star_p = p++;
      star_t = t;
    } else if (star_p != WStringView::npos) {
      // Mismatch after a %: let that % swallow one more character and match the rest of the
      // pattern again from there.
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'%') ++p;
  return p == pattern.size();
}

// Splits decimal text into sign and magnitude: "-42" gives true and 42. Empty text, a lone minus,
// trailing characters as in "12a" and magnitudes beyond 64 bits are refused.
bool ParseIntegerText(const WString& text, bool* negative, uint64_t* magnitude) {
  std::string digits;
  for (char16_t c : text) {
    if (c > 127) return false;
    digits.push_back(static_cast<char>(c));
  }
  if (digits.empty()) return false;
  *negative = digits[0] == '-';
  const char* start = digits.c_str() + (*negative ? 1 : 0);
  char* end = nullptr;
  errno = 0;
  *magnitude = std::strtoull(start, &end, 10);
  return *start != 0 && *end == 0 && errno == 0;
}

// -1, 0 or 1; false when the two cannot be compared.
bool CompareNumbers(bool a_negative, uint64_t a, bool b_negative, uint64_t b, int* order) {
  // Differing signs settle the order unless both values are zero, since text such as "-0" arrives
  // as a negative zero. With two negatives the magnitude order is reversed: for -5 and -3, 5 > 3
  // gives 1, which becomes -1.
  if (a_negative != b_negative) {
    *order = (a == 0 && b == 0) ? 0 : (a_negative ? -1 : 1);
    return true;
  }
  *order = a == b ? 0 : (a < b ? -1 : 1);
  if (a_negative) *order = -*order;
  return true;
}

// Sets order to the cell's place relative to the literal and returns false when the pair has no
// order. The literal's type decides the comparison: BuildNumber > 9 reads a text cell as a number,
// whereas BuildNumber > '9' compares text, where "10" sorts before "9".
bool CompareCell(const WmiCell& cell, const WqlLiteral& literal, int* order) {
  using K = WmiCell::Kind;
  using L = WqlLiteral::Kind;
  // The cell as a signed magnitude, when it is a number.
  auto cell_number = [&](bool* negative, uint64_t* magnitude) {
    if (cell.kind == K::kSigned) {
      *negative = cell.sint < 0;
      *magnitude =
          cell.sint < 0 ? 0 - static_cast<uint64_t>(cell.sint) : static_cast<uint64_t>(cell.sint);
      return true;
    }
    if (cell.kind == K::kUnsigned) {
      *negative = false;
      *magnitude = cell.uint;
      return true;
    }
    if (cell.kind == K::kBoolean) {
      *negative = false;
      *magnitude = cell.boolean ? 1 : 0;
      return true;
    }
    if (cell.kind == K::kText) return ParseIntegerText(cell.text, negative, magnitude);
    return false;
  };
  if (literal.kind == L::kText && cell.kind == K::kText) {
    const WString a = UpperText(cell.text);
    const WString b = UpperText(literal.text);
    *order = a == b ? 0 : (a < b ? -1 : 1);
    return true;
  }
  if (literal.kind == L::kBoolean) {
    if (cell.kind != K::kBoolean) return false;
    *order = cell.boolean == literal.boolean ? 0 : (cell.boolean ? 1 : -1);
    return true;
  }
  bool b_negative = false;
  uint64_t b = 0;
  if (literal.kind == L::kInteger) {
    b_negative = literal.integer < 0;
    // Subtracting in uint64_t gives the magnitude of the smallest int64_t, 2^63, which negating
    // the signed value could not represent.
    b = literal.integer < 0 ? 0 - static_cast<uint64_t>(literal.integer)
                            : static_cast<uint64_t>(literal.integer);
  } else if (literal.kind != L::kText || !ParseIntegerText(literal.text, &b_negative, &b)) {
    return false;
  }
  // Real cells are compared as double, so integers above 2^53 may be rounded before the test.
  if (cell.kind == K::kReal) {
    const double have = cell.real;
    const double want = b_negative ? -static_cast<double>(b) : static_cast<double>(b);
    *order = have == want ? 0 : (have < want ? -1 : 1);
    return true;
  }
  bool a_negative = false;
  uint64_t a = 0;
  if (!cell_number(&a_negative, &a)) return false;
  return CompareNumbers(a_negative, a, b_negative, b, order);
}

}  // namespace

bool SameName(WStringView a, WStringView b) {
  // Checking the sizes first also keeps the index into b in range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool ParseWql(WStringView text, WqlQuery* query) {
  *query = WqlQuery();
  Parser parser(text);
  return parser.Parse(query);
}

// Walks the tree depth first, left before right. Joining nodes have an empty property and add
// nothing; a property tested twice is listed twice.
void ConditionProperties(const WqlCondition& condition, std::vector<WString>* names) {
  if (condition.left) ConditionProperties(*condition.left, names);
  if (condition.right) ConditionProperties(*condition.right, names);
  if (!condition.property.empty()) names->push_back(condition.property);
}

// Expects a tree as the parser builds it: both children for kAnd and kOr, the left one for kNot.
// The right side is skipped when the left one decides.
bool EvaluateCondition(const WqlCondition& condition,
                       const std::function<const WmiCell*(const WString&)>& cell) {
  using C = WqlCondition::Kind;
  switch (condition.kind) {
    case C::kAnd:
      return EvaluateCondition(*condition.left, cell) && EvaluateCondition(*condition.right, cell);
    case C::kOr:
      return EvaluateCondition(*condition.left, cell) || EvaluateCondition(*condition.right, cell);
    case C::kNot:
      return !EvaluateCondition(*condition.left, cell);
    case C::kIsNull:
    case C::kIsNotNull: {
      const WmiCell* value = cell(condition.property);
      const bool is_null = value == nullptr || value->kind == WmiCell::Kind::kNull;
      return condition.kind == C::kIsNull ? is_null : !is_null;
    }
    case C::kCompare:
      break;
  }
  const WmiCell* value = cell(condition.property);
  if (value == nullptr || value->kind == WmiCell::Kind::kNull ||
      condition.literal.kind == WqlLiteral::Kind::kNull) {
    return false;  // comparisons with NULL are never true
  }
  if (condition.op == WqlCondition::Op::kLike) {
    // LIKE applies to text cells alone; a number is not turned into text for it.
    return value->kind == WmiCell::Kind::kText && Like(value->text, condition.literal.text);
  }
  int order = 0;
  // A pair that cannot be compared makes every operator false, kNotEqual included.
  if (!CompareCell(*value, condition.literal, &order)) return false;
  switch (condition.op) {
    case WqlCondition::Op::kEqual:
      return order == 0;
    case WqlCondition::Op::kNotEqual:
      return order != 0;
    case WqlCondition::Op::kLess:
      return order < 0;
    case WqlCondition::Op::kGreater:
      return order > 0;
    case WqlCondition::Op::kLessEqual:
      return order <= 0;
    case WqlCondition::Op::kGreaterEqual:
      return order >= 0;
    case WqlCondition::Op::kLike:
      break;
  }
  return false;
}

}  // namespace winemu::internal
