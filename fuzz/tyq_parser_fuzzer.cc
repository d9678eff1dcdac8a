// Fuzz target for the query-language front: any bytes, read as a rule text
// up to the first zero byte, either become a syntax tree or fail with -236
// (the parse error); a tree then either resolves against a small event
// schema or fails with -242 (the semantic error), and a resolved tree
// compiles (or hits a limit of the compiled form, or has a pattern the
// regular-expression translation rejects: -250) and evaluates on a fixture
// event. Nothing else, and no crash, hang or unbounded recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "tyq/ast/operators/sequence.h"
#include "tyq/ast/query_test_util.h"
#include "tyq/mem/memory_tracker.h"
#include "tyq/parser/parser.h"
#include "tyq/vm/compiled_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TyqLib::Types::TypeSchema schema = tktest::TestSchema();
  static const std::shared_ptr<TyqLib::RuleEvent> event = tktest::ProcessEvent();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<TyqLib::Ast::Query> root;
  const NimboStatus parsed = TyqLib::Parser::Parse(text.c_str(), root);
  if (parsed != kStatusSuccess) {
    if (parsed != kStatusFailedToParseTYQSource || root != nullptr) std::abort();
    return 0;
  }
  if (root == nullptr) std::abort();
  const NimboStatus resolved = root->Resolve(schema);
  if (resolved == kStatusSemanticErrorInTYQSource) return 0;
  if (resolved != kStatusSuccess) std::abort();
  TyqLib::Mem::MemoryTracker engine;
  TyqLib::Mem::MemoryTracker rule(&engine);
  std::shared_ptr<TyqLib::CompiledQuery> compiled;
  const NimboStatus status = root->Compile(&rule, compiled);
  // A limit of the compiled form, a full pool, or a pattern the regular
  // expression translation rejects.
  if (status == kStatusTYQCompilationFailed || status == kStatusOutOfMemory ||
      status == kStatusErrorWithTYQRegex) {
    return 0;
  }
  if (status != kStatusSuccess || compiled == nullptr) std::abort();
  bool matched = false;
  TyqLib::RuleMatch match;
  const NimboStatus evaluated = compiled->Evaluate(event, matched, match);
  // The sequencer's matching is still to come and answers "not implemented".
  const bool sequence = dynamic_cast<TyqLib::Ast::Sequence*>(root.get()) != nullptr;
  if (evaluated != kStatusSuccess && !(sequence && evaluated == kStatusNotImplemented)) {
    std::abort();
  }
  return 0;
}
