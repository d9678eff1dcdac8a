// The generated lexer against its token table: token numbers and names, and
// the tokens (hidden channel included) that rule texts break into.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "TyqLexer.h"
#include "antlr4-runtime.h"

namespace {

// The tokens of a text, "NAME:text" each, up to the first character the
// lexer could not form a token from, which is recorded as "error@line:column"
// of the place where the failed token began. What the runtime skips after an
// error is its own affair, so lexing stops there.
class RecordingListener : public antlr4::BaseErrorListener {
 public:
  // Keeps the first failure and ignores later ones, since the lexer recovers by itself and may
  // report again before it returns. The runtime counts lines from 1 and columns from 0, so a
  // failure on the first character is error@1:0.
  void syntaxError(antlr4::Recognizer*, antlr4::Token*, size_t line, size_t column,
                   const std::string&, std::exception_ptr) override {
    if (errors.empty())
      errors.push_back("error@" + std::to_string(line) + ":" + std::to_string(column));
  }
  // Empty until a token fails, then one entry; the lexing loops use it as their signal to stop.
  std::vector<std::string> errors;
};

// Runs a fresh lexer over `text` and returns the tokens formed before the end or the first
// failure. `errors` is overwritten, with an empty vector when the whole text was lexed.
std::vector<std::string> Lex(const std::string& text, std::vector<std::string>* errors) {
  // The lexer keeps a pointer to the input, so the input is declared first and destroyed last.
  antlr4::ANTLRInputStream input(text);
  TyqLexer lexer(&input);
  RecordingListener listener;
  // Removes the runtime's default listener, which would write the expected failures to stderr.
  lexer.removeErrorListeners();
  lexer.addErrorListener(&listener);
  std::vector<std::string> out;
  for (;;) {
    std::unique_ptr<antlr4::Token> token = lexer.nextToken();
    // The error check has to follow nextToken: after a failure the lexer reports, skips ahead and
    // still returns the next token it can form, or EOF. That token is dropped here. For "?x" the
    // failure at 1:0 ends the loop with no tokens recorded, whatever the lexer found after it.
    if (!listener.errors.empty() || token->getType() == antlr4::Token::EOF) break;
    std::string name(lexer.getVocabulary().getSymbolicName(token->getType()));
    // White space and comments are kept in the result and marked, so the cases can check that no
    // character of the text went missing.
    if (token->getChannel() != antlr4::Token::DEFAULT_CHANNEL) name += "(hidden)";
    out.push_back(name + ":" + token->getText());
  }
  *errors = listener.errors;
  return out;
}

// Row i of the table describes token type i + 1, because type 0 stands for no valid token. The
// order of rows is therefore part of the check: a token inserted in the middle shifts the number
// of each one after it. The second column is the literal in its quotes, empty for tokens whose
// text can vary.
TEST(TyqLexer, TokenNumbersAndNamesFollowTheTable) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"AND", "'and'"},
      {"ANY", "'any'"},
      {"AS", "'as'"},
      {"BY", "'by'"},
      {"IN", "'in'"},
      {"IN_I", "'in~'"},
      {"JOIN", "'join'"},
      {"LIKE", "'like'"},
      {"LIKE_I", "'like~'"},
      {"REGEX", "'regex'"},
      {"REGEX_I", "'regex~'"},
      {"MAXSPAN", "'maxspan'"},
      {"NOT", "'not'"},
      {"OF", "'of'"},
      {"OR", "'or'"},
      {"SEQUENCE", "'sequence'"},
      {"UNTIL", "'until'"},
      {"WHERE", "'where'"},
      {"WITH", "'with'"},
      {"FALSE_LITERAL", "'false'"},
      {"NULL_LITERAL", "'null'"},
      {"TRUE_LITERAL", "'true'"},
      {"COLON", "':'"},
      {"ASGN", "'='"},
      {"EQ", "'=='"},
      {"NEQ", "'!='"},
      {"LT", "'<'"},
      {"LTE", "'<='"},
      {"GT", "'>'"},
      {"GTE", "'>='"},
      {"PLUS", "'+'"},
      {"MINUS", "'-'"},
      {"ASTERISK", "'*'"},
      {"SLASH", "'/'"},
      {"PERCENT", "'%'"},
      {"DOT", "'.'"},
      {"COMMA", "','"},
      {"LB", "'['"},
      {"RB", "']'"},
      {"LP", "'('"},
      {"RP", "')'"},
      {"PIPE", "'|'"},
      {"STRING", ""},
      {"INTEGER_VALUE", ""},
      {"DECIMAL_VALUE", ""},
      {"IDENTIFIER", ""},
      {"INSENSITIVE_IDENTIFIER", ""},
      {"VARIABLE", ""},
      {"QUOTED_IDENTIFIER", ""},
      {"LINE_COMMENT", ""},
      {"BRACKETED_COMMENT", ""},
      {"WS", ""},
  };
  antlr4::ANTLRInputStream input(std::string{});
  TyqLexer lexer(&input);
  const antlr4::dfa::Vocabulary& vocabulary = lexer.getVocabulary();
  // The loop below walks the table's rows, so a token added after the last of them would go
  // unnoticed without this comparison. It works because types run from 1 without gaps: 52 rows,
  // highest type 52.
  EXPECT_EQ(vocabulary.getMaxTokenType(), table.size());
  EXPECT_EQ(vocabulary.getSymbolicName(0), "");
  EXPECT_EQ(vocabulary.getLiteralName(0), "");
  for (size_t i = 0; i < table.size(); ++i) {
    // Names the row in a failure message, which would otherwise show just the two differing
    // strings.
    SCOPED_TRACE(table[i].first);
    EXPECT_EQ(vocabulary.getSymbolicName(i + 1), table[i].first);
    EXPECT_EQ(vocabulary.getLiteralName(i + 1), table[i].second);
  }
  // Spot checks through the generated constants, which the parser code uses.
  EXPECT_EQ(TyqLexer::PIPE, 42u);
  // STRING is the first type without a fixed literal, right after PIPE.
  EXPECT_EQ(TyqLexer::STRING, 43u);
  EXPECT_EQ(TyqLexer::WS, 52u);

  const std::vector<std::string>& rules = lexer.getRuleNames();
  // An ASSERT, since the lines below index up to 57. Rules outnumber the 52 token types by six
  // because fragment rules have a name but no token type.
  ASSERT_EQ(rules.size(), 58u);
  EXPECT_EQ(rules[0], "AND");
  EXPECT_EQ(rules[41], "PIPE");
  // From here rule indexes and token types drift apart. PIPE has index 41 and type 42, one apart
  // as expected, but the fragments starting at index 42 push STRING, type 43, to index 45.
  EXPECT_EQ(rules[42], "HEX_DIGIT");
  EXPECT_EQ(rules[45], "STRING");
  EXPECT_EQ(rules[51], "QUOTED_IDENTIFIER");
  EXPECT_EQ(rules[54], "LETTER");
  // The last rule has index 57 and type 52: without the six fragments its index would be 51.
  EXPECT_EQ(rules[57], "WS");
  EXPECT_EQ(lexer.getChannelNames(), (std::vector<std::string>{"DEFAULT_TOKEN_CHANNEL", "HIDDEN"}));
  EXPECT_EQ(lexer.getModeNames(), (std::vector<std::string>{"DEFAULT_MODE"}));
  EXPECT_EQ(lexer.getGrammarFileName(), "Tyq.g4");
}

// The grammar data are built once per process and shared by every lexer,
// also by lexers made on two threads at once and after others were destroyed.
TEST(TyqLexer, SharesOneGrammarDataAcrossInstancesAndThreads) {
  // Addresses are kept, not copies, because the test is about identity: equal contents would not
  // show that the data are shared. Each thread writes its own slot, so no lock is needed.
  const std::vector<std::string>* names[2] = {};
  const antlr4::atn::ATN* atns[2] = {};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value: the loop changes it while the thread may still be running, so a
    // reference could send both threads to the same slot.
    threads[i] = std::thread([&, i] {
      antlr4::ANTLRInputStream input(std::string("a"));
      TyqLexer lexer(&input);
      names[i] = &lexer.getRuleNames();
      atns[i] = &lexer.getATN();
    });
  }
  // The slots may be read only after the joins, which also guarantee that both threads' lexers are
  // gone by then.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(names[0], names[1]);
  EXPECT_EQ(atns[0], atns[1]);
  antlr4::ANTLRInputStream input(std::string("a"));
  // Made when no other lexer of this test exists, so the same address here means the data outlive
  // the instances that first used them. Taking a token shows that they still work.
  TyqLexer later(&input);
  EXPECT_EQ(&later.getRuleNames(), names[0]);
  EXPECT_EQ(later.nextToken()->getType(), TyqLexer::IDENTIFIER);
}

// One text with what Lex must give for it. A failing text lists the tokens before the failure as
// well: "a &" expects the identifier and the space, then error@1:2. `errors` has a default, so
// cases that lex to the end leave it out.
struct LexCase {
  std::string text;
  std::vector<std::string> tokens;
  std::vector<std::string> errors = {};
};

// GoogleTest finds this by the argument's type and uses it to show a case, with special characters
// escaped, instead of dumping the struct's bytes.
void PrintTo(const LexCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class TyqLexerTokens : public ::testing::TestWithParam<LexCase> {};

// Both checks are EXPECTs, so a failing case shows its tokens and its error position together.
TEST_P(TyqLexerTokens, BreaksTextIntoTokens) {
  const LexCase& c = GetParam();
  std::vector<std::string> errors;
  EXPECT_EQ(Lex(c.text, &errors), c.tokens) << c.text;
  EXPECT_EQ(errors, c.errors) << c.text;
}

// A real tab character, joined into the strings below so that it stands apart from the two
// characters backslash and t. The cases differ on it: inside double quotes it makes the token
// fail, inside single quotes it is accepted.
const char kTab = '\t';

INSTANTIATE_TEST_SUITE_P(
    Table, TyqLexerTokens,
    ::testing::Values(
        // Keywords, case and identifiers.
        LexCase{"process where true",
                {"IDENTIFIER:process", "WS(hidden): ", "WHERE:where",
                 "WS(hidden): ", "TRUE_LITERAL:true"}},
        LexCase{"WHERE True NULL",
                {"IDENTIFIER:WHERE", "WS(hidden): ", "IDENTIFIER:True",
                 "WS(hidden): ", "IDENTIFIER:NULL"}},
        LexCase{"and any as by in join like regex maxspan not of or sequence until with "
                "false null",
                {"AND:and",
                 "WS(hidden): ",
                 "ANY:any",
                 "WS(hidden): ",
                 "AS:as",
                 "WS(hidden): ",
                 "BY:by",
                 "WS(hidden): ",
                 "IN:in",
                 "WS(hidden): ",
                 "JOIN:join",
                 "WS(hidden): ",
                 "LIKE:like",
                 "WS(hidden): ",
                 "REGEX:regex",
                 "WS(hidden): ",
                 "MAXSPAN:maxspan",
                 "WS(hidden): ",
                 "NOT:not",
                 "WS(hidden): ",
                 "OF:of",
                 "WS(hidden): ",
                 "OR:or",
                 "WS(hidden): ",
                 "SEQUENCE:sequence",
                 "WS(hidden): ",
                 "UNTIL:until",
                 "WS(hidden): ",
                 "WITH:with",
                 "WS(hidden): ",
                 "FALSE_LITERAL:false",
                 "WS(hidden): ",
                 "NULL_LITERAL:null"}},
        LexCase{"android index_1", {"IDENTIFIER:android", "WS(hidden): ", "IDENTIFIER:index_1"}},
        LexCase{"in~", {"IN_I:in~"}}, LexCase{"in~x", {"IN_I:in~", "IDENTIFIER:x"}},
        LexCase{"like~ regex~ startswith~ not~",
                {"LIKE_I:like~", "WS(hidden): ", "REGEX_I:regex~",
                 "WS(hidden): ", "INSENSITIVE_IDENTIFIER:startswith~",
                 "WS(hidden): ", "INSENSITIVE_IDENTIFIER:not~"}},
        LexCase{"@timestamp _id a@b",
                {"IDENTIFIER:@timestamp", "WS(hidden): ", "IDENTIFIER:_id",
                 "WS(hidden): ", "IDENTIFIER:a", "IDENTIFIER:@b"}},
        LexCase{"$var_1", {"VARIABLE:$var_1"}}, LexCase{"$1", {}, {"error@1:0"}},
        LexCase{"`a b.c\nd` `x``y`",
                {"QUOTED_IDENTIFIER:`a b.c\nd`", "WS(hidden): ", "QUOTED_IDENTIFIER:`x``y`"}},
        // Operators.
        LexCase{"== === <= >= != < > =",
                {"EQ:==", "WS(hidden): ", "EQ:==", "ASGN:=", "WS(hidden): ", "LTE:<=",
                 "WS(hidden): ", "GTE:>=", "WS(hidden): ", "NEQ:!=", "WS(hidden): ", "LT:<",
                 "WS(hidden): ", "GT:>", "WS(hidden): ", "ASGN:="}},
        LexCase{"|,[]():+-*/%.",
                {"PIPE:|", "COMMA:,", "LB:[", "RB:]", "LP:(", "RP:)", "COLON::", "PLUS:+",
                 "MINUS:-", "ASTERISK:*", "SLASH:/", "PERCENT:%", "DOT:."}},
        // Numbers.
        LexCase{"12", {"INTEGER_VALUE:12"}},
        LexCase{"12. .5 1.5e-3 2E10",
                {"DECIMAL_VALUE:12.", "WS(hidden): ", "DECIMAL_VALUE:.5",
                 "WS(hidden): ", "DECIMAL_VALUE:1.5e-3", "WS(hidden): ", "DECIMAL_VALUE:2E10"}},
        LexCase{"1e", {"INTEGER_VALUE:1", "IDENTIFIER:e"}},
        LexCase{"1.2.3", {"DECIMAL_VALUE:1.2", "DECIMAL_VALUE:.3"}},
        LexCase{"a.b a.5",
                {"IDENTIFIER:a", "DOT:.", "IDENTIFIER:b", "WS(hidden): ", "IDENTIFIER:a",
                 "DECIMAL_VALUE:.5"}},
        LexCase{"5m 1e5s",
                {"INTEGER_VALUE:5", "IDENTIFIER:m", "WS(hidden): ", "DECIMAL_VALUE:1e5",
                 "IDENTIFIER:s"}},
        LexCase{"-5", {"MINUS:-", "INTEGER_VALUE:5"}},
        // Strings.
        LexCase{"\"a\\\"b\" 'a\\'b'", {"STRING:\"a\\\"b\"", "WS(hidden): ", "STRING:'a\\'b'"}},
        LexCase{"\"a\\tb\"", {"STRING:\"a\\tb\""}},
        LexCase{
            std::string("x \"a") + kTab + "b\"", {"IDENTIFIER:x", "WS(hidden): "}, {"error@1:2"}},
        LexCase{std::string("'a") + kTab + "b'", {std::string("STRING:'a") + kTab + "b'"}},
        LexCase{"'\\q'", {}, {"error@1:0"}},
        LexCase{"\"\\u{1F600}\" \"\\u{1f600}\"",
                {"STRING:\"\\u{1F600}\"", "WS(hidden): ", "STRING:\"\\u{1f600}\""}},
        LexCase{"\"\\u0041\"", {}, {"error@1:0"}}, LexCase{"\"\\q\"", {"STRING:\"\\q\""}},
        LexCase{"?\"a\\\"", {"STRING:?\"a\\\""}}, LexCase{"?\"a\\\"b\"", {"STRING:?\"a\\\"b\""}},
        LexCase{"?'a\\'b' ?'c\\'", {"STRING:?'a\\'b'", "WS(hidden): ", "STRING:?'c\\'"}},
        LexCase{"\"\"", {"STRING:\"\""}}, LexCase{"\"\"\"\"\"\"", {"STRING:\"\"\"\"\"\""}},
        LexCase{"\"\"\"a \"b\" \"\"c\"\"\"", {"STRING:\"\"\"a \"b\" \"\"c\"\"\""}},
        LexCase{"\"\"\"x\"\"\"\"", {"STRING:\"\"\"x\"\"\"\""}},
        LexCase{"\"\"\"x\"\"\"\"\"\"y\"", {"STRING:\"\"\"x\"\"\"\"\"", "STRING:\"y\""}},
        LexCase{"\"ab\ncd\"", {}, {"error@1:0"}},
        // Comments.
        LexCase{"/* a /* b */ c */x",
                {"BRACKETED_COMMENT(hidden):/* a /* b */ c */", "IDENTIFIER:x"}},
        LexCase{"/* a /* b */", {"BRACKETED_COMMENT(hidden):/* a /* b */"}},
        LexCase{"/*x", {"SLASH:/", "ASTERISK:*", "IDENTIFIER:x"}},
        LexCase{"// x\ny", {"LINE_COMMENT(hidden):// x\n", "IDENTIFIER:y"}},
        LexCase{"a // x\r\n", {"IDENTIFIER:a", "WS(hidden): ", "LINE_COMMENT(hidden):// x\r\n"}},
        // Characters that start no token, reported where the token began.
        LexCase{"#", {}, {"error@1:0"}},
        LexCase{"a &", {"IDENTIFIER:a", "WS(hidden): "}, {"error@1:2"}},
        LexCase{"^", {}, {"error@1:0"}}, LexCase{";", {}, {"error@1:0"}},
        LexCase{"{", {}, {"error@1:0"}}, LexCase{"}", {}, {"error@1:0"}},
        LexCase{"!", {}, {"error@1:0"}}, LexCase{"?", {}, {"error@1:0"}},
        LexCase{"~", {}, {"error@1:0"}}, LexCase{"?x", {}, {"error@1:0"}},
        LexCase{"a \"b", {"IDENTIFIER:a", "WS(hidden): "}, {"error@1:2"}},
        LexCase{"`b", {}, {"error@1:0"}},
        LexCase{"a\n\f", {"IDENTIFIER:a", "WS(hidden):\n"}, {"error@2:0"}},
        LexCase{"\v", {}, {"error@1:0"}}));

// Non-ASCII text: letters outside ASCII are no identifier characters, but
// strings, quoted identifiers and comments hold any code point.
TEST(TyqLexer, NonAsciiOnlyInsideStringsQuotedNamesAndComments) {
  // Each \xc3\xa9 is two bytes of UTF-8 but one code point, and columns count code points. The
  // string takes columns 0 to 2, the quoted name 4 to 6, the comment 8 to 14, so the bare letter
  // stands at 16; counted in bytes it would be 19.
  const std::string text = "\"\xc3\xa9\" `\xc3\xa9` /* \xc3\xa9 */ \xc3\xa9";
  antlr4::ANTLRInputStream input(text);
  TyqLexer lexer(&input);
  RecordingListener listener;
  lexer.removeErrorListeners();
  lexer.addErrorListener(&listener);
  std::vector<size_t> types;
  for (auto token = lexer.nextToken(); token->getType() != antlr4::Token::EOF;
       token = lexer.nextToken()) {
    // Stops at a token returned after a failure. If nothing follows the bad character, as in this
    // text, the loop condition ends on EOF first.
    if (!listener.errors.empty()) break;
    // Hidden tokens are passed over, so the spaces and the comment are missing from the expected
    // types although they lexed without an error.
    if (token->getChannel() == antlr4::Token::DEFAULT_CHANNEL) types.push_back(token->getType());
  }
  EXPECT_EQ(types, (std::vector<size_t>{TyqLexer::STRING, TyqLexer::QUOTED_IDENTIFIER}));
  EXPECT_EQ(listener.errors, (std::vector<std::string>{"error@1:16"}));
}

}  // namespace
