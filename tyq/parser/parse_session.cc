#include "tyq/parser/parse_session.h"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "tyq/parser/error_text.h"
#include "winemu/base/utf_codec.h"

namespace TyqLib::Parser {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

ErrorPosition TokenPosition(const antlr4::Token& token) {
  const size_t start = token.getStartIndex();
  const size_t stop = token.getStopIndex();
  const size_t width = stop >= start ? stop - start : 0;
  ErrorPosition position;
  position.startLine = position.endLine = token.getLine() - 1;
  position.startColumn = token.getCharPositionInLine();
  position.endColumn = position.startColumn + width;
  position.startIndex = start;
  position.endIndex = start + width;
  return position;
}

[[noreturn]] void ThrowAt(const std::string& source, const antlr4::Token& token,
                          const std::string& message) {
  throw std::runtime_error(FormatErrorText(source, TokenPosition(token), message));
}

bool EndsOperand(size_t type) {
  switch (type) {
    case TyqLexer::RP:
    case TyqLexer::RB:
    case TyqLexer::IDENTIFIER:
    case TyqLexer::QUOTED_IDENTIFIER:
    case TyqLexer::VARIABLE:
    case TyqLexer::STRING:
    case TyqLexer::INTEGER_VALUE:
    case TyqLexer::DECIMAL_VALUE:
    case TyqLexer::TRUE_LITERAL:
    case TyqLexer::FALSE_LITERAL:
    case TyqLexer::NULL_LITERAL:
      return true;
    default:
      return false;
  }
}

// The generated rule methods recurse once per bracket and prefix operator,
// and so does the runtime's prediction when it looks ahead across them; the
// scan refuses a text before either can run deep.
void CheckNesting(const std::string& source,
                  const std::vector<std::unique_ptr<antlr4::Token>>& tokens) {
  uint64_t level = 0;
  uint64_t prefix = 0;
  std::vector<uint64_t> opened;
  bool after_operand = false;
  for (const auto& token : tokens) {
    if (token->getChannel() != antlr4::Token::DEFAULT_CHANNEL) continue;
    const size_t type = token->getType();
    if (type == TyqLexer::NOT ||
        ((type == TyqLexer::MINUS || type == TyqLexer::PLUS) && !after_operand)) {
      ++prefix;
    } else if (type == TyqLexer::LP || type == TyqLexer::LB) {
      opened.push_back(prefix + 1);
      level += prefix + 1;
      prefix = 0;
    } else if (type == TyqLexer::RP || type == TyqLexer::RB) {
      if (!opened.empty()) {
        level -= opened.back();
        opened.pop_back();
      }
      prefix = 0;
    } else {
      prefix = 0;
    }
    if (level + prefix > kMaxNestingDepth) {
      ThrowAt(source, *token,
              "Query nested too deeply: more than " + std::to_string(kMaxNestingDepth) +
                  " open brackets and prefix operators");
    }
    after_operand = EndsOperand(type);
  }
}

// Operator chains are loops in the parser but deepen the tree by one level
// per operator; the walks over the tree recurse per level, so the tree's
// depth is bounded too. The check itself walks without recursion.
void CheckTreeDepth(const std::string& source, antlr4::tree::ParseTree* root) {
  std::vector<std::pair<antlr4::tree::ParseTree*, uint64_t>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxTreeDepth) {
      const antlr4::Token* token = nullptr;
      if (auto* context = dynamic_cast<antlr4::ParserRuleContext*>(node)) {
        token = context->getStart();
      } else if (auto* terminal = dynamic_cast<antlr4::tree::TerminalNode*>(node)) {
        token = terminal->getSymbol();
      }
      const std::string message = "Query nested too deeply: its parse tree has more than " +
                                  std::to_string(kMaxTreeDepth) + " levels";
      if (token == nullptr) throw std::runtime_error(message);
      ThrowAt(source, *token, message);
    }
    for (antlr4::tree::ParseTree* child : node->children) pending.emplace_back(child, depth + 1);
  }
}

}  // namespace

// Lexes the whole text up front, so that its nesting can be checked before
// the parser runs, and then hands the tokens to the token stream in order.
// A lexical error is kept and raised only when the stream asks for the token
// that failed: the parser reads no further than its decisions need, so an
// error after a complete statement goes unreported, as with a lexer the
// stream pulls from directly.
class ParseSession::ScannedTokenSource : public antlr4::TokenSource {
 public:
  ScannedTokenSource(TyqLexer& lexer, const std::string& source) : lexer_(lexer) {
    bool comments_checked = false;
    for (;;) {
      std::unique_ptr<antlr4::Token> token;
      try {
        antlr4::CharStream* input = lexer_.getInputStream();
        if (!comments_checked && input->LA(1) == '/' && input->LA(2) == '*') {
          comments_checked = true;
          CheckCommentOpeners(source, input->index());
        }
        token = lexer_.nextToken();
      } catch (...) {
        lexError_ = std::current_exception();
        break;
      }
      const bool end = token->getType() == antlr4::Token::EOF;
      tokens_.push_back(std::move(token));
      if (end) break;
    }
  }

  const std::vector<std::unique_ptr<antlr4::Token>>& tokens() const { return tokens_; }

  // The lexer tries a nesting comment at every "/*" that starts a token and
  // follows every way the openers after it could nest: the work (and the
  // process-wide prediction cache it fills) grows with the cube of their
  // number. Checked once, at the first token that starts with "/*": no later
  // one has more openers after it.
  void CheckCommentOpeners(const std::string& source, size_t index) {
    uint64_t openers = 0;
    for (size_t i = CodePointToByteOffset(source, index); i + 1 < source.size(); ++i) {
      if (source[i] == '/' && source[i + 1] == '*') ++openers;
    }
    if (openers <= kMaxCommentOpeners) return;
    ErrorPosition position;
    position.startLine = position.endLine = lexer_.getLine() - 1;
    position.startColumn = position.endColumn = lexer_.getCharPositionInLine();
    position.startIndex = position.endIndex = index;
    throw std::runtime_error(FormatErrorText(source, position,
                                             "Too many comment openers: more than " +
                                                 std::to_string(kMaxCommentOpeners) +
                                                 " \"/*\" from the first comment on"));
  }

  std::unique_ptr<antlr4::Token> nextToken() override {
    if (next_ < tokens_.size()) return std::move(tokens_[next_++]);
    if (lexError_) std::rethrow_exception(lexError_);
    // The stream stops at the end-of-input token; this is never reached.
    throw std::logic_error("Token source read past the end of input");
  }
  size_t getLine() const override { return lexer_.getLine(); }
  size_t getCharPositionInLine() override { return lexer_.getCharPositionInLine(); }
  antlr4::CharStream* getInputStream() override { return lexer_.getInputStream(); }
  std::string getSourceName() override { return lexer_.getSourceName(); }
  antlr4::TokenFactory<antlr4::CommonToken>* getTokenFactory() override {
    return lexer_.getTokenFactory();
  }

 private:
  TyqLexer& lexer_;
  std::vector<std::unique_ptr<antlr4::Token>> tokens_;
  size_t next_ = 0;
  std::exception_ptr lexError_;
};

ParseSession::ParseSession() = default;

ParseSession::~ParseSession() {
  // Reverse order of creation: the parser before its stream, the stream
  // before the source it reads, the lexer before its input.
  parser_.reset();
  tokens_.reset();
  tokenSource_.reset();
  lexer_.reset();
  input_.reset();
  listener_.reset();
}

NimboStatus ParseSession::Parse(const char* text) {
  if (used_) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  used_ = true;
  source_ = std::make_shared<const std::string>(text != nullptr ? text : "");
  try {
    if (text == nullptr) throw std::invalid_argument("No query text");
    ParseOrThrow();
    return kStatusSuccess;
  } catch (const std::exception& e) {
    errorText_ = e.what();
  } catch (...) {
    errorText_ = "Unhandled exception";
  }
  statement_ = nullptr;
  TK_LOG(kLogDebug, "%s", errorText_.c_str());
  return TK_FAIL(kStatusFailedToParseTYQSource);
}

void ParseSession::ParseOrThrow() {
  std::string_view body(*source_);
  if (body.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    body.remove_prefix(kByteOrderMark.size());
  }
  // Checked with the system's strict codec before the runtime decodes it,
  // which would accept some ill-formed forms.
  if (!winemu::IsValidUtf8(body)) {
    throw std::invalid_argument("UTF-8 string contains an illegal byte sequence");
  }
  listener_ = std::make_unique<CustomListener>(source_);
  // The runtime drops one leading byte-order mark itself; handing it the
  // body after ours would make it drop a second one, which is a character
  // of the text.
  input_ = std::make_unique<antlr4::ANTLRInputStream>(source_->data(), source_->size());
  lexer_ = std::make_unique<TyqLexer>(input_.get());
  lexer_->removeErrorListeners();
  lexer_->addErrorListener(listener_.get());
  tokenSource_ = std::make_unique<ScannedTokenSource>(*lexer_, *source_);
  CheckNesting(*source_, tokenSource_->tokens());

  tokens_ = std::make_unique<antlr4::CommonTokenStream>(tokenSource_.get());
  parser_ = std::make_unique<TyqParser>(tokens_.get());
  parser_->removeErrorListeners();
  parser_->addErrorListener(listener_.get());
  parser_->getInterpreter<antlr4::atn::ParserATNSimulator>()->setPredictionMode(
      antlr4::atn::PredictionMode::LL);
  TyqParser::StatementContext* statement = parser_->statement();
  CheckTreeDepth(*source_, statement);
  statement_ = statement;
}

}  // namespace TyqLib::Parser
