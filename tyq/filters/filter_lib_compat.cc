/*
 * Builds a syntax tree per filter and compiles it to a program that is later run against
 * documents. For an entry with a field path, the test on the value is made first and the path's
 * walks are then wrapped around it from the inside out. The entry trees are joined by And, typed
 * as a Boolean and compiled against the tracker held by the engine. Walk depth ties the steps
 * together: it numbers the variables, so a test and its walks must count from the same depth.
 */
#include "tyq/filters/filter_lib_compat.h"

#include <cerrno>
#include <cstdlib>

#include "core/logging/unit_trace.h"
#include "tyq/ast/functions/pattern_functions.h"
#include "tyq/ast/functions/string_functions.h"
#include "tyq/ast/functions/text_functions.h"
#include "tyq/ast/node_makers.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operands/document_value.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/vm/machine.h"
#include "tyq/vm/opcodes.h"

namespace TyqLib::FilterLibCompat {
namespace {

constexpr const char* kUnit = "FilterLibCompat";

}  // namespace

// There is no early exit on a match, because each filter has a hit counter of its own. When a
// filter fails, the hits already counted for the filters before it stay.
NimboStatus CompiledExceptionList::Match(const Quorvel::QuorvelMap& document, bool& matched) const {
  bool any = false;
  // The machine only reads the document.
  auto* readable = const_cast<Quorvel::QuorvelMap*>(&document);
  for (const auto& filter : engine_.filters) {
    bool result = false;
    const NimboStatus status = VM::EvaluateDocumentCondition(filter->program, readable, result);
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
    if (result) {
      filter->hits.fetch_add(1, std::memory_order_relaxed);
      any = true;
    }
  }
  matched = any;
  return kStatusSuccess;
}

// Hands out the addresses of the elements, so a caller can replace an operand in place. They hold
// only until `arguments` is resized.
std::vector<Ast::ExprPtr*> IsDescendentOf::GetOperands() {
  std::vector<Ast::ExprPtr*> out;
  for (auto& argument : arguments) out.push_back(&argument);
  return out;
}

NimboStatus IsDescendentOf::ComputeType(Types::TypeInfo& type) {
  for (auto& argument : arguments) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, argument->ExpectType(Types::TypeInfo(Types::String), false));
  }
  type = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

// Emits the arguments in order, then their number, then the instruction: two matchers give two
// strings, the number 2 and ProcessDescendantOf. The argument count varies, so it has to be part
// of the program. The operands are passed the same `emitted` counter; only the appended
// instruction is counted here.
NimboStatus IsDescendentOf::Compile(VM::Program& program, uint64_t& emitted, bool) {
  for (auto& argument : arguments) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, argument->Compile(program, emitted, false));
  }
  Ast::UnsignedInteger count(Ast::EmptyLocation(), arguments.size());
  TK_UNIT_RETURN_IF_ERROR(kUnit, count.Compile(program, emitted, false));
  program.Append(VM::ProcessDescendantOf, 0);
  ++emitted;
  return kStatusSuccess;
}

}  // namespace TyqLib::FilterLibCompat

namespace FilterLibCompat {
namespace {

namespace Ast = TyqLib::Ast;
namespace Types = TyqLib::Types;
using Ast::ExprPtr;
using RawQuery::FilterEntry;

constexpr const char* kUnit = "FilterLibCompat";

NimboStatus Fail(NimboStatus status) { return TK_UNIT_FAIL(kUnit, status); }

// A variable bound by a walk. Its declared type tells nothing about the document's value, so
// MakeCondition puts a conversion around it before testing it.
ExprPtr Var(size_t index) { return Ast::MakeVariable(static_cast<uint16_t>(index), Types::Null); }

ExprPtr Combine(ExprPtr left, ExprPtr right) {
  return Ast::MakeAnd(Ast::EmptyLocation(), std::move(left), std::move(right));
}

// A decimal unsigned 64-bit number: leading white space skipped, the digits
// up to the first other character used. False without a digit or beyond
// the range.
bool ReadUnsigned(const std::string& text, uint64_t& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  // A sign is no digit, so "-1" and "+1" are refused here.
  if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before the multiplication, which could wrap. After 1844674407370955161 the digit 5
    // still fits and gives the largest 64-bit value, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Stricter than ReadUnsigned at the end of the text: "12x" fails because strtoll must stop at the
// terminator. The result is 64 bits wide, so the sum of two such numbers cannot overflow.
bool ReadSigned32(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  // strtoll sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  out = value;
  return true;
}

// Makes one constant per value from index `first` on, which lets a hash entry skip its leading
// parameters. On failure `out` may hold the constants made so far.
NimboStatus MakeConstants(const std::vector<std::string>& values, size_t first, int32_t kind,
                          std::vector<ExprPtr>& out) {
  out.clear();
  for (size_t i = first; i < values.size(); ++i) {
    if (kind == Types::String) {
      out.push_back(Ast::MakeString(values[i]));
    } else if (kind == Types::UnsignedInteger) {
      uint64_t number = 0;
      if (!ReadUnsigned(values[i], number)) {
        TK_UNIT_LOG(kUnit, kLogError, "Filter value is no unsigned number: %s", values[i].c_str());
        return Fail(kStatusInvalidInput);
      }
      out.push_back(std::make_shared<Ast::UnsignedInteger>(Ast::EmptyLocation(), number));
    } else {
      return Fail(kStatusUnexpectedFailure);
    }
  }
  return kStatusSuccess;
}

// Wraps `condition` in the walks of `components`: the walk of component k
// binds variable b + k - 1; the first walk starts from variable a - 1, or
// from the document when a is 0.
NimboStatus WrapInFieldPath(const std::vector<std::string>& components, ExprPtr condition, size_t a,
                            size_t b, ExprPtr& out) {
  // Without a walk nothing would bind the variable that the condition reads.
  if (components.empty()) return Fail(kStatusUnexpectedFailure);
  ExprPtr tree = std::move(condition);
  // Runs from the last component to the first, since each walk becomes the body of the one before
  // it. For process.name with a and b both 0, the walk of `name` starts from variable 0 and binds
  // 1; the walk of `process` then goes around it, starts from the document and binds 0.
  for (size_t k = components.size(); k >= 1; --k) {
    ExprPtr base;
    if (k != 1) {
      base = Var(b + k - 2);
    } else if (a != 0) {
      base = Var(a - 1);
    }
    tree =
        std::make_shared<Ast::QuorvelAttrWalk>(components[k - 1], std::move(base), std::move(tree));
  }
  out = std::move(tree);
  return kStatusSuccess;
}

// Operators without a cased form also give false; their branches in MakeCondition do not read the
// answer.
bool IsCased(ComparisonOperator type) {
  switch (type) {
    case COMPARISON_EXACT_CASED:
    case COMPARISON_HASH_CASED:
    case COMPARISON_REGEX_CASED:
    case COMPARISON_WILDCARD_CASED:
    case COMPARISON_REF_EXACT_CASED:
      return true;
    default:
      return false;
  }
}

// Makes the test for the value that the last walk of the field path binds, variable depth + n - 1.
// The walks themselves are added afterwards by CompileEntry, which also refuses an empty path
// beforehand; with n at 0 the index would point below this entry's own variables.
NimboStatus MakeCondition(const FilterEntry& entry, size_t depth,
                          const std::vector<std::string>& components, ExprPtr& out) {
  const size_t n = components.size();
  const ExprPtr leaf = Var(depth + n - 1);
  const auto text = [&] { return Ast::MakeQuorvelToString(Var(depth + n - 1)); };
  const bool cased = IsCased(entry.type);
  std::vector<ExprPtr> constants;
  switch (entry.type) {
    case COMPARISON_EXACT_CASED:
    case COMPARISON_EXACT_CASELESS:
      TK_UNIT_RETURN_IF_ERROR(kUnit, MakeConstants(entry.values, 0, Types::String, constants));
      // The values are alternatives: one equal constant is enough.
      out = std::make_shared<Ast::InSet>(Ast::EmptyLocation(), text(), std::move(constants), cased);
      return kStatusSuccess;
    case COMPARISON_REGEX_CASED:
    case COMPARISON_REGEX_CASELESS:
      TK_UNIT_RETURN_IF_ERROR(kUnit, MakeConstants(entry.values, 0, Types::String, constants));
      out = std::make_shared<Ast::PCRERegexMatch>(Ast::EmptyLocation(), text(),
                                                  std::move(constants), cased);
      return kStatusSuccess;
    case COMPARISON_WILDCARD_CASED:
    case COMPARISON_WILDCARD_CASELESS:
      TK_UNIT_RETURN_IF_ERROR(kUnit, MakeConstants(entry.values, 0, Types::String, constants));
      out = std::make_shared<Ast::Like>(Ast::EmptyLocation(), text(), std::move(constants), cased);
      return kStatusSuccess;
    case COMPARISON_HASH_CASED:
    case COMPARISON_HASH_CASELESS: {
      // The first value goes to the Hash node, the next two are start and length, and the accepted
      // digests begin at the fourth. Fewer than four values leave nothing to compare with.
      if (entry.values.size() < 4) return Fail(kStatusUnexpectedFailure);
      int64_t start = 0;
      int64_t length = 0;
      if (!ReadSigned32(entry.values[1], start) || !ReadSigned32(entry.values[2], length)) {
        TK_UNIT_LOG(kUnit, kLogError, "Hash entry start or length out of range");
        return Fail(kStatusOutOfRange);
      }
      ExprPtr subject = text();
      // Start and length both 0 mean the whole text, so no cut is made.
      if (start != 0 || length != 0) {
        ExprPtr end;
        // The end is start + length: 2 and 3 give 5, -5 and 3 give -2. For -3 and 3 the sum is 0,
        // which would mean the front of the text, so the end is left out and the cut runs to the
        // end of the text. A length of 0 leaves it out too.
        if (length != 0 && !(start < 0 && start + length >= 0)) {
          end = std::make_shared<Ast::SignedInteger>(Ast::EmptyLocation(), start + length);
        }
        subject = std::make_shared<Ast::Substring>(
            Ast::EmptyLocation(), std::move(subject),
            std::make_shared<Ast::SignedInteger>(Ast::EmptyLocation(), start), std::move(end));
      }
      ExprPtr hash = std::make_shared<Ast::Hash>(Ast::EmptyLocation(), std::move(subject),
                                                 Ast::MakeString(entry.values[0]), cased);
      TK_UNIT_RETURN_IF_ERROR(kUnit, MakeConstants(entry.values, 3, Types::String, constants));
      // Letter case is dealt with by the Hash node through `cased`, so the digests themselves are
      // compared exactly.
      out = std::make_shared<Ast::InSet>(Ast::EmptyLocation(), std::move(hash),
                                         std::move(constants), true);
      return kStatusSuccess;
    }
    case COMPARISON_REF_EXACT_CASED:
    case COMPARISON_REF_EXACT_CASELESS: {
      if (entry.values.empty()) {
        TK_UNIT_LOG(kUnit, kLogError,
                    "TYQ Error: using REF comparison requires a target reference path");
        return Fail(kStatusUnexpectedFailure);
      }
      const std::vector<std::string> reference = SplitFieldPath(entry.values[0]);
      const size_t m = reference.size();
      if (m == 0) return Fail(kStatusUnexpectedFailure);
      ExprPtr left = text();
      // The reference is walked inside the field's own walks, so its variables follow on. For
      // user.name against user.aliases at depth 0, the field ends in variable 1 and the reference
      // in variable 3.
      ExprPtr right = Ast::MakeQuorvelToString(Var(depth + n + m - 1));
      // Equal takes no case flag, so both sides are folded.
      if (!cased) {
        left = Ast::MakeCaseFold(std::move(left));
        right = Ast::MakeCaseFold(std::move(right));
      }
      ExprPtr equal =
          std::make_shared<Ast::Equal>(Ast::EmptyLocation(), std::move(left), std::move(right));
      // The reference path starts where the field path did: from the document at depth 0, from the
      // current element inside a nested entry.
      return WrapInFieldPath(reference, std::move(equal), depth, depth + n, out);
    }
    case COMPARISON_LT:
    case COMPARISON_LE:
    case COMPARISON_GT:
    case COMPARISON_GE: {
      if (entry.values.size() != 1) return Fail(kStatusUnexpectedFailure);
      TK_UNIT_RETURN_IF_ERROR(kUnit,
                              MakeConstants(entry.values, 0, Types::UnsignedInteger, constants));
      // The field is the left operand in all four comparisons, so COMPARISON_LT asks whether the
      // field is below the constant.
      ExprPtr number = Ast::MakeQuorvelToUint(leaf);
      const Ast::Location& at = Ast::EmptyLocation();
      if (entry.type == COMPARISON_LT) {
        out = std::make_shared<Ast::LessThan>(at, std::move(number), constants[0]);
      } else if (entry.type == COMPARISON_LE) {
        out = std::make_shared<Ast::LessThanOrEqual>(at, std::move(number), constants[0]);
      } else if (entry.type == COMPARISON_GT) {
        out = std::make_shared<Ast::GreaterThan>(at, std::move(number), constants[0]);
      } else {
        out = std::make_shared<Ast::GreaterThanOrEqual>(at, std::move(number), constants[0]);
      }
      return kStatusSuccess;
    }
    case COMPARISON_NE:
      if (entry.values.size() != 1) return Fail(kStatusUnexpectedFailure);
      // Compared as text, not as a number: a field holding 42 differs from "042".
      out = std::make_shared<Ast::NotEqual>(Ast::EmptyLocation(), text(),
                                            Ast::MakeString(entry.values[0]));
      return kStatusSuccess;
    case COMPARISON_NESTED: {
      // The inner entries start from the element bound by this path's last walk. For
      // process.modules at depth 0 they are compiled at depth 2, so their paths begin at variable
      // 1. As they are joined inside that walk, one and the same element must satisfy them all.
      TK_UNIT_RETURN_IF_ERROR(kUnit,
                              CompileEntries(entry.nested, static_cast<uint16_t>(depth + n), out));
      // An empty nested list would leave nothing to test.
      if (!out) return Fail(kStatusUnexpectedFailure);
      return kStatusSuccess;
    }
    case COMPARISON_EXISTS:
    case COMPARISON_DOES_NOT_EXIST:
      // Both operators share this test. The negation for COMPARISON_DOES_NOT_EXIST belongs outside
      // the walks, where CompileEntry adds it, because an absent field has no value to test here.
      out = Ast::MakeNullToBoolean(leaf);
      return kStatusSuccess;
    default:
      return Fail(kStatusUnexpectedFailure);
  }
}

}  // namespace

std::vector<std::string> SplitFieldPath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  // A start equal to the size is still let in; the search then finds no dot and the loop ends.
  // "process..name." gives `process` and `name`, and an empty path gives no components, which the
  // callers refuse.
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    if (dot > start) out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

// Keeps the trees in their order and the result shallow: five trees a to e become a, bc, de, then
// a, bcde, then one tree three levels deep, where a plain chain would have four. No trees give
// null.
ExprPtr CombinePairwise(std::vector<ExprPtr> trees, ExprPtr (*combine)(ExprPtr, ExprPtr)) {
  while (trees.size() > 1) {
    std::vector<ExprPtr> next;
    size_t i = 0;
    if (trees.size() % 2 == 1) next.push_back(std::move(trees[i++]));
    for (; i + 1 < trees.size(); i += 2) {
      next.push_back(combine(std::move(trees[i]), std::move(trees[i + 1])));
    }
    trees = std::move(next);
  }
  return trees.empty() ? nullptr : std::move(trees[0]);
}

NimboStatus CompileEntry(const FilterEntry& entry, uint16_t depth, ExprPtr& out) {
  out.reset();
  // Relies on the order of the enum, with these two values as its bounds. An operator added
  // outside them is refused here until the check is widened.
  if (entry.type < COMPARISON_EXACT_CASED || entry.type > COMPARISON_NOT_DESCENDENT_OF) {
    TK_UNIT_LOG(kUnit, kLogError, "Unsupported comparison enum [%d::%s]",
                static_cast<int>(entry.type), ComparisonOperatorName(entry.type));
    return Fail(kStatusFailedToParseTYQSource);
  }
  // These operators ask about the event's process, so no field is walked, and the negation comes
  // from the operator rather than from `included`.
  if (entry.type == COMPARISON_DESCENDENT_OF || entry.type == COMPARISON_NOT_DESCENDENT_OF) {
    std::vector<ExprPtr> constants;
    TK_UNIT_RETURN_IF_ERROR(kUnit, MakeConstants(entry.values, 0, Types::String, constants));
    ExprPtr test = std::make_shared<TyqLib::FilterLibCompat::IsDescendentOf>(std::move(constants));
    out = entry.type == COMPARISON_DESCENDENT_OF ? test : Ast::MakeNot(std::move(test));
    return kStatusSuccess;
  }
  const std::vector<std::string> components = SplitFieldPath(entry.field);
  if (components.empty()) return Fail(kStatusUnexpectedFailure);
  ExprPtr condition;
  TK_UNIT_RETURN_IF_ERROR(kUnit, MakeCondition(entry, depth, components, condition));
  // The negation goes inside the walks, so an excluded entry holds when some element differs. With
  // args /a and /B, excluding /B still matches through /a, and an absent field matches neither
  // way.
  if (!entry.included) condition = Ast::MakeNot(std::move(condition));
  ExprPtr walk;
  TK_UNIT_RETURN_IF_ERROR(kUnit,
                          WrapInFieldPath(components, std::move(condition), depth, depth, walk));
  // An absent field makes the walk's result absent, not false. It is turned into false first, so
  // that the Not around it gives true.
  if (entry.type == COMPARISON_DOES_NOT_EXIST) {
    walk = Ast::MakeNot(Ast::MakeCoalesceBool(Ast::EmptyLocation(), std::move(walk), false));
  }
  out = std::move(walk);
  return kStatusSuccess;
}

// An empty list succeeds with a null tree, so each caller has to check for one. MakeCondition
// calls back into this for nested entries.
NimboStatus CompileEntries(const std::vector<FilterEntry>& entries, uint16_t depth, ExprPtr& out) {
  out.reset();
  if (entries.empty()) return kStatusSuccess;
  std::vector<ExprPtr> trees;
  for (const FilterEntry& entry : entries) {
    ExprPtr tree;
    // One entry that fails gives up the whole filter. Dropping just that condition would make the
    // filter match more documents.
    TK_UNIT_RETURN_IF_ERROR(kUnit, CompileEntry(entry, depth, tree));
    trees.push_back(std::move(tree));
  }
  out = CombinePairwise(std::move(trees), &Combine);
  return kStatusSuccess;
}

NimboStatus CompileExceptionList(
    std::vector<RawQuery::Filter>& filters,
    std::shared_ptr<TyqLib::FilterLibCompat::CompiledExceptionList>& out, size_t* dropped,
    NimboStatus* first_failure) {
  out.reset();
  ExceptionListEngine engine;
  for (size_t i = 0; i < filters.size(); ++i) {
    const RawQuery::Filter& filter = filters[i];
    ExprPtr tree;
    NimboStatus status = CompileEntries(filter.entries, 0, tree);
    // A filter without entries has no condition and is treated as one that does not compile.
    if (status == kStatusSuccess && !tree) status = Fail(kStatusUnexpectedFailure);
    if (status == kStatusSuccess) {
      status = tree->ExpectType(Types::TypeInfo(Types::Boolean), false);
    }
    // The tracker is held by pointer, so its address stays the same when the engine is moved into
    // the list below.
    TyqLib::VM::Program program(engine.tracker.get());
    if (status == kStatusSuccess) {
      status = tree->CompileProgram(engine.tracker.get(), program, Types::TypeInfo(Types::Boolean),
                                    true);
    }
    if (status != kStatusSuccess) {
      // One filter that does not compile must not take the others with it:
      // an emptied allow list would allow everything.
      TK_UNIT_LOG(kUnit, kLogError, "Dropping filter [%zu] %s that does not compile [%d::%s]", i,
                  filter.name.c_str(), static_cast<int>(status), NimboStatusToString(status));
      if (dropped != nullptr) ++*dropped;
      // Takes a status only while it still reads kStatusSuccess, so the caller must set it to that
      // first. `dropped` is added to, not reset.
      if (first_failure != nullptr && *first_failure == kStatusSuccess) *first_failure = status;
      continue;
    }
    engine.filters.push_back(
        std::make_unique<CompiledFilterProgram>(std::move(program), filter.name));
  }
  // A list is made even when every filter was dropped; it then matches nothing.
  out = std::make_shared<TyqLib::FilterLibCompat::CompiledExceptionList>(std::move(engine));
  return kStatusSuccess;
}

// Counts run from the moment the list was compiled, as reading does not reset them. While matches
// are running, the numbers of different filters may come from slightly different moments.
NimboStatus CollectHitCounts(const ExceptionListEngine& engine, std::vector<HitCount>& out) {
  out.clear();
  for (const auto& filter : engine.filters) {
    const uint64_t hits = filter->hits.load(std::memory_order_relaxed);
    if (hits != 0) out.push_back({filter->name, hits});
  }
  if (out.empty()) return kStatusNotFound;
  return kStatusSuccess;
}

NimboStatus AppendHitCounts(const TyqLib::FilterLibCompat::CompiledExceptionList* list,
                            Quorvel::QuorvelMap& document) {
  if (list == nullptr) return Fail(kStatusInvalidState);
  std::vector<HitCount> counts;
  const NimboStatus status = CollectHitCounts(list->engine(), counts);
  // The counts are gathered before the document is touched. Having no hits yet is an ordinary
  // answer, so it is passed on without going through Fail.
  if (status != kStatusSuccess) return status;
  for (const HitCount& count : counts) {
    Quorvel::QuorvelMap item;
    (void)item.SetString("id", count.name);
    (void)item.SetU64("count", count.count);
    (void)document.AppendMap("entries", item);
  }
  return kStatusSuccess;
}

}  // namespace FilterLibCompat
