// The dispatch of expression contexts, and the literals and names.
#include "tyq/parser/antlr_visitor.h"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "core/logging/unit_trace.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operands/field_path.h"
#include "tyq/ast/operators/array_search.h"
#include "winemu/base/utf_codec.h"

namespace TyqLib::Parser {
namespace {

constexpr const char* kUnit = "AntlrVisitor";

// The conversions of number texts. Each gives true with the value, or false
// (and `out_of_range` when that was the reason).
template <typename T>
bool ParseUnsigned(const std::string& text, T& value, bool& out_of_range) {
  // from_chars stops at the first character it cannot use, so the end must be compared too: "12x"
  // would otherwise pass as 12. Empty text fails as an invalid argument, not as out of range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  out_of_range = ec == std::errc::result_out_of_range;
  return ec == std::errc() && end == text.data() + text.size();
}

// The nearest double of a decimal text: fails when the value rounds to
// infinity or a value that is not zero rounds to zero; a subnormal result is
// kept. Read in the C locale, whatever the process's locale is.
bool ParseDouble(const std::string& text, double& value) {
  // Created once, on the first call, and kept for the life of the process. With a locale whose
  // decimal separator is a comma, plain strtod would stop at the point in "1.5".
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  const double parsed = strtod_l(text.c_str(), &end, c_locale);
  // Empty text needs its own test: strtod_l consumes nothing, so the end pointer would equal the
  // end of the text and the result would look like a valid zero.
  if (text.empty() || end != text.c_str() + text.size()) return false;
  if (std::isinf(parsed)) return false;
  if (parsed == 0.0) {
    // Zero is exact only when every digit of the mantissa is zero.
    for (const char c : text) {
      // Digits of the exponent do not count: "0.0e5" stops here and is kept as zero, while
      // "1e-400" meets its 1 first and is refused as an underflow.
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return false;
    }
  }
  value = parsed;
  return true;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The bytes of the UTF-8 character at `at` (one byte when it is no valid
// lead byte).
size_t CharacterLength(const std::string& text, size_t at) {
  char32_t ignored = 0;
  const size_t length =
      winemu::DecodeUtf8(std::string_view(text).substr(at), &ignored, winemu::UtfMode::kLenient);
  // At least one byte is reported, so an error message that quotes the character always has
  // something to show.
  return length == 0 ? 1 : length;
}

}  // namespace

// Finds the operation for the context's class and runs it one level deeper. The operations call
// back here for their sub-expressions, so this is the single place where nesting is counted.
NimboStatus AntlrVisitor::VisitExpression(antlr4::ParserRuleContext* context, Ast::ExprPtr& out) {
  // The single-child wrappers of the grammar are passed through in a loop:
  // only the operations below nest.
  for (;;) {
    // Also reached from the loop's end: when a wrapper's only child is a token and not a rule
    // context, the cast there yields null.
    if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    // The operation of the context's class, in the order of the grammar's
    // alternatives that matter for subclassing (none here derives from
    // another, so the order only fixes the cost of the tests).
    NimboStatus (*operation)(AntlrVisitor&, antlr4::ParserRuleContext*, Ast::ExprPtr&) = nullptr;
// The first match wins, since later cases test that no operation is set yet. The lambda captures
// nothing, so it converts to a plain function pointer, and its static_cast relies on the
// dynamic_cast that has just succeeded.
#define TK_VISIT_CASE(Class, Method)                                                 \
  if (operation == nullptr && dynamic_cast<TyqParser::Class*>(context) != nullptr) { \
    operation = [](AntlrVisitor& v, antlr4::ParserRuleContext* c, Ast::ExprPtr& o) { \
      return v.Method(static_cast<TyqParser::Class*>(c), o);                         \
    };                                                                               \
  }
    TK_VISIT_CASE(NullLiteralContext, VisitNullLiteral)
    TK_VISIT_CASE(DecimalLiteralContext, VisitDecimalLiteral)
    TK_VISIT_CASE(IntegerLiteralContext, VisitIntegerLiteral)
    TK_VISIT_CASE(BooleanLiteralContext, VisitBooleanLiteral)
    TK_VISIT_CASE(StringLiteralContext, VisitStringLiteral)
    TK_VISIT_CASE(LogicalBinaryContext, VisitLogicalBinary)
    TK_VISIT_CASE(LogicalNotContext, VisitLogicalNot)
    TK_VISIT_CASE(ParenthesizedExpressionContext, VisitParenthesizedExpression)
    TK_VISIT_CASE(ArithmeticUnaryContext, VisitArithmeticUnary)
    TK_VISIT_CASE(ArithmeticBinaryContext, VisitArithmeticBinary)
    TK_VISIT_CASE(ComparisonContext, VisitComparison)
    TK_VISIT_CASE(InSetContext, VisitInSet)
    TK_VISIT_CASE(StringPredicateContext, VisitStringPredicate)
    TK_VISIT_CASE(AttributeContext, VisitAttribute)
    TK_VISIT_CASE(ArrayIndexContext, VisitArrayIndex)
    TK_VISIT_CASE(RootAttributeContext, VisitRootAttribute)
    TK_VISIT_CASE(VariableContext, VisitVariable)
    TK_VISIT_CASE(FunctionExpressionContext, VisitFunctionExpression)
    TK_VISIT_CASE(ProcessCheckContext, VisitProcessCheck)
#undef TK_VISIT_CASE
    if (operation != nullptr) {
      // depth_ counts the operations now running. With a bound of 1000, the 1000th nested
      // operation enters with depth_ at 999 and the next one is refused. Parentheses count as a
      // level; the wrappers passed through by the loop do not.
      if (depth_ >= maxDepth_) {
        Ast::Location location;
        // The message needs a position, but the refusal does not: when no location can be found,
        // the walk still fails with the same status.
        if (GetLocation(context, location) == kStatusSuccess) {
          SetError(location, "Query nested too deeply: more than " + std::to_string(maxDepth_) +
                                 " levels of expressions");
        }
        return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
      }
      ++depth_;
      const NimboStatus status = operation(*this, context, out);
      // Lowered before the status is looked at, so a failed operation leaves the count as it found
      // it.
      --depth_;
      if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
      return kStatusSuccess;
    }
    if (context->children.size() != 1) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    context = dynamic_cast<antlr4::ParserRuleContext*>(context->children[0]);
  }
}

NimboStatus AntlrVisitor::VisitNullLiteral(TyqParser::NullLiteralContext* context,
                                           Ast::ExprPtr& out) {
  if (context == nullptr || context->NULL_LITERAL() == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  out = std::make_shared<Ast::Null>(location);
  return kStatusSuccess;
}

NimboStatus AntlrVisitor::VisitBooleanLiteral(TyqParser::BooleanLiteralContext* context,
                                              Ast::ExprPtr& out) {
  if (context == nullptr || context->booleanValue() == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  // Only the true token is looked for; a boolean context without one gives false.
  const bool value = context->booleanValue()->TRUE_LITERAL() != nullptr;
  out = std::make_shared<Ast::Boolean>(location, value);
  return kStatusSuccess;
}

NimboStatus AntlrVisitor::VisitIntegerLiteral(TyqParser::IntegerLiteralContext* context,
                                              Ast::ExprPtr& out) {
  if (context == nullptr || context->INTEGER_VALUE() == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  const std::string text = context->INTEGER_VALUE()->getText();
  uint64_t value = 0;
  bool out_of_range = false;
  // 18446744073709551615 is the largest text that stays an integer. One more,
  // 18446744073709551616, is out of range and goes on to become a double, which may lose low
  // digits.
  if (ParseUnsigned(text, value, out_of_range)) {
    out = std::make_shared<Ast::UnsignedInteger>(location, value);
    return kStatusSuccess;
  }
  // Only a range error may fall through to the double; text that is malformed as an integer is
  // refused here.
  if (!out_of_range) {
    SetError(location, "Unable to parse integer: " + text);
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  double large = 0;
  // Still fails for an integer beyond the range of a double, such as a 1 followed by 400 zeros.
  if (!ParseDouble(text, large)) {
    SetError(location, "Unable to parse large integer: " + text);
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  out = std::make_shared<Ast::Double>(location, large);
  return kStatusSuccess;
}

NimboStatus AntlrVisitor::VisitDecimalLiteral(TyqParser::DecimalLiteralContext* context,
                                              Ast::ExprPtr& out) {
  if (context == nullptr || context->DECIMAL_VALUE() == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  const std::string text = context->DECIMAL_VALUE()->getText();
  double value = 0;
  if (!ParseDouble(text, value)) {
    SetError(location, "Unable to parse double: " + text);
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  out = std::make_shared<Ast::Double>(location, value);
  return kStatusSuccess;
}

NimboStatus AntlrVisitor::VisitStringLiteral(TyqParser::StringLiteralContext* context,
                                             Ast::ExprPtr& out) {
  if (context == nullptr || context->string() == nullptr ||
      context->string()->STRING() == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  const std::string text = context->string()->STRING()->getText();
  std::string value;
  // The triple form must be tested first, because its text also begins with a single quote mark.
  // Six characters are the least that hold both delimiters, so the length below cannot wrap. The
  // empty string "" has two characters and takes the second branch.
  if (text.size() >= 6 && text.compare(0, 3, "\"\"\"") == 0) {
    // Triple quotes keep their content as written.
    value = text.substr(3, text.size() - 6);
  } else if (text.size() >= 2 && text[0] == '"') {
    value = text.substr(1, text.size() - 2);
    TK_UNIT_RETURN_IF_ERROR(kUnit, UnescapeString(location, value));
  } else {
    SetError(location, "Invalid string syntax");
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  out = std::make_shared<Ast::String>(location, std::move(value));
  return kStatusSuccess;
}

// Builds the result in a separate string and moves it into `text` only at the end, so a bad escape
// leaves the caller's text as it was.
NimboStatus AntlrVisitor::UnescapeString(const Ast::Location& location, std::string& text) {
  const auto invalid = [&](std::string message) {
    SetError(location, message);
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // A backslash as the last character has nothing to escape; this test also keeps the read of
    // the next character inside the text.
    if (i + 1 >= text.size()) return invalid("Invalid escape sequence \\");
    const char next = text[i + 1];
    char replacement = 0;
    switch (next) {
      case '"':
      case '\'':
      case '\\':
        replacement = next;
        break;
      case 'b':
        replacement = '\b';
        break;
      case 'f':
        replacement = '\f';
        break;
      case 'n':
        replacement = '\n';
        break;
      case 'r':
        replacement = '\r';
        break;
      case 't':
        replacement = '\t';
        break;
      case 'u': {
        // "\u{" two to eight hexadecimal digits "}".
        const size_t close = text.find('}', i + 2);
        // The length test comes first so that the character after the "u" exists before it is
        // read. Once that character is known to be "{", a closing brace found lies behind it, so
        // the length of the digits below cannot be negative.
        if (text.size() - i < 4 || text[i + 2] != '{' || close == std::string::npos) {
          return invalid("Invalid escape sequence \\u");
        }
        const std::string digits = text.substr(i + 3, close - (i + 3));
        if (digits.size() < 2 || digits.size() > 8) return invalid("Invalid escape sequence \\u");
        // Checked before the conversion because stoul would also accept leading spaces, a sign or
        // a "0x" prefix. With two to eight plain hexadecimal digits it cannot throw, and the value
        // fits 32 bits.
        for (const char c : digits) {
          if (!IsHexDigit(c)) return invalid("Invalid escape sequence \\u");
        }
        const uint32_t code_point = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
        if (code_point == 0 || code_point > 0x10FFFF ||
            (code_point >= 0xD800 && code_point <= 0xDFFF)) {
          return invalid("Invalid unicode code point: 0x" + digits);
        }
        char encoded[4];
        out.append(encoded, winemu::EncodeUtf8(static_cast<char32_t>(code_point), encoded));
        i = close;
        continue;
      }
      default:
        // Quotes the whole UTF-8 character after the backslash, so the message does not end in
        // part of a multi-byte character.
        return invalid("Invalid escape sequence \\" +
                       text.substr(i + 1, CharacterLength(text, i + 1)));
    }
    out.push_back(replacement);
    // Together with the loop's step this passes both characters, so an escaped backslash followed
    // by "n" gives a backslash and an "n", not a newline.
    ++i;
  }
  text = std::move(out);
  return kStatusSuccess;
}

NimboStatus AntlrVisitor::VisitIdentifier(TyqParser::IdentifierContext* context, std::string& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (context->QUOTED_IDENTIFIER() != nullptr) {
    const std::string text = context->QUOTED_IDENTIFIER()->getText();
    // Both delimiters must be present, or the length below would wrap. The content is taken as
    // written, without escape handling.
    if (text.size() < 2) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    out = text.substr(1, text.size() - 2);
    return kStatusSuccess;
  }
  if (context->IDENTIFIER() != nullptr) {
    out = context->IDENTIFIER()->getText();
    return kStatusSuccess;
  }
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}

NimboStatus AntlrVisitor::VisitRootAttribute(TyqParser::RootAttributeContext* context,
                                             Ast::ExprPtr& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  std::string name;
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitIdentifier(context->field, name));
  out = std::make_shared<Ast::TopLevelField>(location, std::move(name));
  return kStatusSuccess;
}

NimboStatus AntlrVisitor::VisitAttribute(TyqParser::AttributeContext* context, Ast::ExprPtr& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  Ast::ExprPtr base;
  // The base is the nested part: for a.b.c this context holds the name c, and the visit of its
  // base builds a.b first. Each step of a long path therefore uses one level of the depth bound.
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitExpression(context->base, base));
  std::string name;
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitIdentifier(context->field, name));
  out = std::make_shared<Ast::Attribute>(location, std::move(base), std::move(name));
  return kStatusSuccess;
}

NimboStatus AntlrVisitor::VisitArrayIndex(TyqParser::ArrayIndexContext* context,
                                          Ast::ExprPtr& out) {
  if (context == nullptr || context->INTEGER_VALUE() == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  Ast::ExprPtr base;
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitExpression(context->base, base));
  const std::string text = context->INTEGER_VALUE()->getText();
  // The type of this variable sets the accepted range: 4294967295 passes and 4294967296 fails.
  // Unlike an integer literal, an index has no fallback to a double, so malformed and too large
  // texts get the same message.
  uint32_t index = 0;
  bool out_of_range = false;
  if (!ParseUnsigned(text, index, out_of_range)) {
    SetError(location, "Unable to parse integer: " + text);
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  out = std::make_shared<Ast::Index>(location, std::move(base), index);
  return kStatusSuccess;
}

NimboStatus AntlrVisitor::VisitVariable(TyqParser::VariableContext* context, Ast::ExprPtr& out) {
  if (context == nullptr || context->VARIABLE() == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  // Drops the first character of the token, so the node holds the name without its leading mark.
  out = std::make_shared<Ast::Variable>(location, context->VARIABLE()->getText().substr(1));
  return kStatusSuccess;
}

}  // namespace TyqLib::Parser
