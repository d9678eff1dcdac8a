// The corpus of rule texts in testdata/corpus: every "ok_" text parses and
// every "bad_" text fails with a positioned message, and no text of either
// kind ever needs full-context prediction (which the driver refuses), so
// every decision of the grammar is settled by its fast prediction on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tyq/parser/parse_session.h"

namespace TyqLib::Parser {
namespace {

struct CorpusText {
  std::string name;
  std::string text;
};

std::vector<CorpusText> ReadCorpus() {
  const std::filesystem::path dir =
      std::filesystem::path(TK_SOURCE_ROOT) / "tyq" / "parser" / "testdata" / "corpus";
  std::vector<CorpusText> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".tyq") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.push_back(
        {entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  std::sort(out.begin(), out.end(),
            [](const CorpusText& a, const CorpusText& b) { return a.name < b.name; });
  return out;
}

// Counts what the runtime reports instead of ending the parse, so one run
// sees every report a text would give.
class CountingListener : public antlr4::BaseErrorListener {
 public:
  void syntaxError(antlr4::Recognizer*, antlr4::Token*, size_t, size_t, const std::string&,
                   std::exception_ptr) override {
    ++syntaxErrors;
  }
  void reportAmbiguity(antlr4::Parser*, const antlr4::dfa::DFA&, size_t, size_t, bool,
                       const antlrcpp::BitSet&, antlr4::atn::ATNConfigSet*) override {
    ++ambiguities;
  }
  void reportAttemptingFullContext(antlr4::Parser*, const antlr4::dfa::DFA&, size_t, size_t,
                                   const antlrcpp::BitSet&, antlr4::atn::ATNConfigSet*) override {
    ++fullContextAttempts;
  }
  void reportContextSensitivity(antlr4::Parser*, const antlr4::dfa::DFA&, size_t, size_t, size_t,
                                antlr4::atn::ATNConfigSet*) override {
    ++contextSensitivities;
  }
  int syntaxErrors = 0;
  int ambiguities = 0;
  int fullContextAttempts = 0;
  int contextSensitivities = 0;
};

TEST(TyqCorpus, EveryTextParsesOrFailsAsItsNameSays) {
  const std::vector<CorpusText> corpus = ReadCorpus();
  size_t good = 0;
  for (const CorpusText& c : corpus) {
    SCOPED_TRACE(c.name);
    ParseSession session;
    const NimboStatus status = session.Parse(c.text.c_str());
    if (c.name.rfind("ok_", 0) == 0) {
      EXPECT_EQ(status, kStatusSuccess) << session.errorText();
      ++good;
    } else {
      ASSERT_EQ(c.name.rfind("bad_", 0), 0u) << "corpus files are named ok_* or bad_*";
      EXPECT_EQ(status, kStatusFailedToParseTYQSource);
      EXPECT_EQ(session.errorText().rfind("Error at line:", 0), 0u) << session.errorText();
    }
  }
  EXPECT_GE(good, 50u);
}

TEST(TyqCorpus, NoTextNeedsFullContextPrediction) {
  int reports = 0;
  for (const CorpusText& c : ReadCorpus()) {
    for (const bool whole_text : {false, true}) {
      SCOPED_TRACE(c.name + (whole_text ? " (to the end of input)" : " (one statement)"));
      // Entered where the driver enters (a statement) and as a whole text, and
      // recovering from errors as the runtime's default strategy does, so the
      // decisions after an error are exercised too.
      antlr4::ANTLRInputStream input(c.text);
      TyqLexer lexer(&input);
      antlr4::CommonTokenStream tokens(&lexer);
      TyqParser parser(&tokens);
      CountingListener listener;
      lexer.removeErrorListeners();
      lexer.addErrorListener(&listener);
      parser.removeErrorListeners();
      parser.addErrorListener(&listener);
      parser.getInterpreter<antlr4::atn::ParserATNSimulator>()->setPredictionMode(
          antlr4::atn::PredictionMode::LL);
      if (whole_text) {
        parser.singleStatement();
      } else {
        parser.statement();
      }
      EXPECT_EQ(listener.fullContextAttempts, 0);
      EXPECT_EQ(listener.ambiguities, 0);
      EXPECT_EQ(listener.contextSensitivities, 0);
      reports +=
          listener.fullContextAttempts + listener.ambiguities + listener.contextSensitivities;
    }
  }
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace TyqLib::Parser
