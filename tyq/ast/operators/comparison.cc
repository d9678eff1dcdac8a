/*
 * Type-checks comparisons and set tests and selects the VM code for them. A binary comparison
 * promotes its two operand types to one, and that type picks a row in the operator's opcode table.
 * A set test folds the same promotion over the tested value and all its items, then either builds
 * a sorted constant pool entry with a single lookup or expands into equalities joined by Or. Both
 * set paths have to agree on case folding: whatever is done to the items must also be done to the
 * tested value.
 */
#include "tyq/ast/operators/comparison.h"

#include <algorithm>
#include <cstring>

#include "core/logging/unit_trace.h"
#include "tyq/ast/functions/string_functions.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/util/string_utils.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_Comparison";
// Marks a type without an opcode for the operator. The tables hold int so that -1 stays distinct;
// cast to uint8_t it would pass for opcode 255.
constexpr int kNone = -1;

// Order of the code rows: boolean, unsigned, signed, double, string.
constexpr int kEqualCodes[5] = {VM::EqualBool, VM::EqualUnsigned, VM::EqualSigned, VM::EqualDouble,
                                VM::EqualString};
constexpr int kNotEqualCodes[5] = {VM::NotEqualBool, VM::NotEqualUnsigned, VM::NotEqualSigned,
                                   VM::NotEqualDouble, VM::NotEqualString};
constexpr int kLessCodes[5] = {kNone, VM::LessUnsigned, VM::LessSigned, VM::LessDouble,
                               VM::LessString};
constexpr int kLessEqualCodes[5] = {kNone, VM::LessEqualUnsigned, VM::LessEqualSigned,
                                    VM::LessEqualDouble, VM::LessEqualString};
constexpr int kGreaterEqualCodes[5] = {kNone, VM::GreaterEqualUnsigned, VM::GreaterEqualSigned,
                                       VM::GreaterEqualDouble, VM::GreaterEqualString};
constexpr int kGreaterCodes[5] = {kNone, VM::GreaterUnsigned, VM::GreaterSigned, VM::GreaterDouble,
                                  VM::GreaterString};

}  // namespace

// Accepts two primitives that promote to a common type; the result is boolean whatever that type
// is. Equal and NotEqual pass ordering as false, the other comparisons inherit true.
NimboStatus ComparisonFunction::CheckOperands(bool ordering, Types::TypeInfo& type) {
  Types::TypeInfo a;
  Types::TypeInfo b;
  TK_UNIT_RETURN_IF_ERROR(kUnit, left->GetType(a));
  TK_UNIT_RETURN_IF_ERROR(kUnit, right->GetType(b));
  Types::TypeInfo promoted;
  bool valid = a.IsPrimitive() && b.IsPrimitive() &&
               Types::TypeInfo::Promote(a, b, promoted) == kStatusSuccess;
  // Looks at both operand types rather than the promoted one, so a boolean on either side rules
  // out an ordering whatever it is paired with.
  if (valid && ordering && (a.IsPrimitive(Types::Boolean) || b.IsPrimitive(Types::Boolean))) {
    valid = false;
  }
  if (!valid) {
    LogError(kUnit, "Invalid comparison between " + a.ToString() + " and " + b.ToString());
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  type = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

NimboStatus ComparisonFunction::ComputeType(Types::TypeInfo& type) {
  return CheckOperands(true, type);
}

// Repeats the promotion of CheckOperands but hands back the common type itself, which later
// selects the opcode row. Operands that are not primitive end here as an unexpected failure,
// without the logged message that CheckOperands gives.
NimboStatus ComparisonFunction::GetOperandType(Types::PrimitiveType& type) {
  Types::TypeInfo a;
  Types::TypeInfo b;
  if (left->GetType(a) != kStatusSuccess || right->GetType(b) != kStatusSuccess ||
      !a.IsPrimitive() || !b.IsPrimitive()) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Types::TypeInfo promoted;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Types::TypeInfo::Promote(a, b, promoted));
  type = promoted.primitive;
  return kStatusSuccess;
}

// Maps the type to a table row, so the switch and all six tables must keep the same order. For
// example, SignedInteger with kLessCodes gives row 2, VM::LessSigned, while Boolean gives row 0,
// which is kNone there and fails.
NimboStatus ComparisonFunction::PickOpcode(Types::PrimitiveType operand_type, const int (&codes)[5],
                                           uint8_t& opcode) {
  int row;
  switch (operand_type) {
    case Types::Boolean:
      row = 0;
      break;
    case Types::UnsignedInteger:
      row = 1;
      break;
    case Types::SignedInteger:
      row = 2;
      break;
    case Types::Double:
      row = 3;
      break;
    case Types::String:
      row = 4;
      break;
    default:
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (codes[row] == kNone) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  opcode = static_cast<uint8_t>(codes[row]);
  return kStatusSuccess;
}

NimboStatus Equal::ComputeType(Types::TypeInfo& type) { return CheckOperands(false, type); }
NimboStatus Equal::GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) {
  return PickOpcode(operand_type, kEqualCodes, opcode);
}

NimboStatus NotEqual::ComputeType(Types::TypeInfo& type) { return CheckOperands(false, type); }
NimboStatus NotEqual::GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) {
  return PickOpcode(operand_type, kNotEqualCodes, opcode);
}

NimboStatus NotEqual::RewriteArrayAccess(ExprPtr& replacement) {
  // The temporary Equal shares this node's operands and does the array rewrite in its place. The
  // negation goes outside the result, so over an array it means that no element is equal, not that
  // some element differs. On success a replacement is set even if the equality itself needed no
  // rewriting.
  auto equal = std::make_shared<Equal>(location, left, right);
  ExprPtr rewritten;
  TK_UNIT_RETURN_IF_ERROR(kUnit, equal->RewriteArrayAccess(rewritten));
  replacement = std::make_shared<Not>(location, rewritten ? rewritten : equal);
  return kStatusSuccess;
}

NimboStatus LessThan::GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) {
  return PickOpcode(operand_type, kLessCodes, opcode);
}
NimboStatus LessThanOrEqual::GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) {
  return PickOpcode(operand_type, kLessEqualCodes, opcode);
}
NimboStatus GreaterThan::GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) {
  return PickOpcode(operand_type, kGreaterCodes, opcode);
}
NimboStatus GreaterThanOrEqual::GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) {
  return PickOpcode(operand_type, kGreaterEqualCodes, opcode);
}

// Promotes from left to right: the tested value's type is the start, and each item widens the
// running type or ends the fold with an error logged at that item. Without case sensitivity the
// tested value must be a string, and the items are checked by promotion against it.
NimboStatus InSet::GetSetType(Types::PrimitiveType& out) {
  Types::TypeInfo running;
  if (caseSensitive) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, first->ExpectPrimitive(running, true));
  } else {
    TK_UNIT_RETURN_IF_ERROR(kUnit, first->ExpectType(Types::TypeInfo(Types::String), true));
    TK_UNIT_RETURN_IF_ERROR(kUnit, first->GetType(running));
  }
  for (auto& item : rest) {
    Types::TypeInfo item_type;
    TK_UNIT_RETURN_IF_ERROR(kUnit, item->GetType(item_type));
    Types::TypeInfo promoted;
    if (!item_type.IsPrimitive() ||
        Types::TypeInfo::Promote(running, item_type, promoted) != kStatusSuccess) {
      item->LogError(kUnit, "Invalid comparison between " + running.ToString() + " and " +
                                item_type.ToString());
      return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
    }
    running = promoted;
  }
  out = running.primitive;
  return kStatusSuccess;
}

NimboStatus InSet::ComputeType(Types::TypeInfo& type) {
  Types::PrimitiveType set_type = Types::Null;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetSetType(set_type));
  type = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

NimboStatus InSet::Compile(VM::Program& program, uint64_t& emitted, bool as_condition) {
  Types::PrimitiveType set_type = Types::Null;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetSetType(set_type));
  const bool all_constant = std::all_of(rest.begin(), rest.end(), [](const ExprPtr& item) {
    return dynamic_cast<BaseConstant*>(item.get()) != nullptr;
  });
  const bool settable = set_type == Types::UnsignedInteger || set_type == Types::SignedInteger ||
                        set_type == Types::Double || set_type == Types::String;
  // With integer items, (1, 2) takes the equality chain and (1, 2, 3) the lookup. Boolean sets
  // have no pool and use the chain at any size, as does a list with even one item that is not a
  // constant.
  if (all_constant && rest.size() >= 3 && settable) {
    if (set_type == Types::String) {
      if (caseSensitive) {
        TK_UNIT_RETURN_IF_ERROR(kUnit, first->Compile(program, emitted, false));
      } else {
        // Folds the tested value at run time, to match the items that AddStringSet folds while
        // compiling. The wrapper is used for emission here and is not stored in the tree.
        CaseFold fold(first->location, first, false);
        TK_UNIT_RETURN_IF_ERROR(kUnit, fold.Compile(program, emitted, false));
      }
    } else {
      TK_UNIT_RETURN_IF_ERROR(kUnit,
                              first->CompileAs(program, Types::TypeInfo(set_type), emitted, false));
    }
    return AddConstantSet(*this, program, set_type, emitted);
  }
  ExprPtr value = first;
  if (!caseSensitive) {
    value = std::make_shared<CaseFold>(first->location, first, false);
    for (auto& item : rest) {
      // The wrapped items are written back into rest, so this test keeps a second compilation from
      // folding them twice.
      if (dynamic_cast<CaseFold*>(item.get()) == nullptr) {
        item = std::make_shared<CaseFold>(item->location, item, false);
      }
    }
  }
  ExprPtr chain;
  for (auto& item : rest) {
    // The first round has no chain yet and MakeOr returns the bare equality; items a, b, c give
    // ((value == a) or (value == b)) or (value == c). The equalities share one value node.
    chain = MakeOr(location, chain, std::make_shared<Equal>(location, value, item));
  }
  // Reached with an empty item list, which has no equality to compile.
  if (!chain) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  return chain->Compile(program, emitted, as_condition);
}

namespace {

// Left without a general body, so a pool type other than the three below fails to build instead of
// being converted silently.
template <typename T>
NimboStatus ReadItem(const BaseConstant& item, T& out);
template <>
NimboStatus ReadItem(const BaseConstant& item, uint64_t& out) {
  return item.GetUnsignedInteger(out);
}
template <>
NimboStatus ReadItem(const BaseConstant& item, int64_t& out) {
  return item.GetSignedInteger(out);
}
template <>
NimboStatus ReadItem(const BaseConstant& item, double& out) {
  return item.GetDouble(out);
}

template <typename T, typename Pool>
NimboStatus AddNumberSet(InSet& node, VM::Program& program, Pool& pool, uint8_t opcode,
                         uint64_t& emitted) {
  Mem::TrackedVector<T> values{Mem::TrackedAllocator<T>(program.tracker)};
  for (auto& item : node.rest) {
    auto* constant = dynamic_cast<BaseConstant*>(item.get());
    if (constant == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    // A null item counts towards the three that select the lookup but is not stored: (1, null, 2)
    // leaves the set {1, 2}.
    if (constant->IsNull()) continue;
    T value{};
    TK_UNIT_RETURN_IF_ERROR(kUnit, ReadItem(*constant, value));
    // A NaN equals nothing and would break the order the lookup bisects.
    if (value != value) continue;
    values.push_back(value);
  }
  // Checked before the push, so a refused set leaves the pool as it was.
  if (pool.size() >= VM::kPoolLimit) return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
  std::sort(values.begin(), values.end());
  // Duplicates are removed after sorting because unique compares neighbours alone: 5, 3, 5 becomes
  // 3, 5, 5 and then 3, 5. The instruction carries the set's index in the pool, 0 for the first
  // one.
  values.erase(std::unique(values.begin(), values.end(),
                           [](const T& a, const T& b) { return !(a < b) && !(b < a); }),
               values.end());
  values.shrink_to_fit();
  pool.push_back(std::move(values));
  program.Append(opcode, static_cast<uint16_t>(pool.size() - 1));
  ++emitted;
  return kStatusSuccess;
}

// Follows the same steps as AddNumberSet, with folding before the sort, so that items differing
// just in case collapse into one and the order holds for the folded text.
NimboStatus AddStringSet(InSet& node, VM::Program& program, uint64_t& emitted) {
  Mem::TrackedVector<Mem::TrackedString> values{
      Mem::TrackedAllocator<Mem::TrackedString>(program.tracker)};
  for (auto& item : node.rest) {
    auto* constant = dynamic_cast<BaseConstant*>(item.get());
    if (constant == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    if (constant->IsNull()) continue;
    std::string text;
    TK_UNIT_RETURN_IF_ERROR(kUnit, constant->GetString(text));
    if (!node.caseSensitive) text = StringUtils::FoldCase(text);
    values.emplace_back(text.data(), text.size(), Mem::TrackedAllocator<char>(program.tracker));
  }
  if (program.stringSets.size() >= VM::kPoolLimit) {
    return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  values.shrink_to_fit();
  program.stringSets.push_back(std::move(values));
  program.Append(VM::InStringSet, static_cast<uint16_t>(program.stringSets.size() - 1));
  ++emitted;
  return kStatusSuccess;
}

}  // namespace

// The caller must already have emitted the tested value, converted to set_type or, for strings,
// folded if the test ignores case. An item that is not a constant makes it fail.
NimboStatus AddConstantSet(InSet& node, VM::Program& program, Types::PrimitiveType set_type,
                           uint64_t& emitted) {
  switch (set_type) {
    case Types::UnsignedInteger:
      return AddNumberSet<uint64_t>(node, program, program.unsignedSets, VM::InUnsignedSet,
                                    emitted);
    case Types::SignedInteger:
      return AddNumberSet<int64_t>(node, program, program.signedSets, VM::InSignedSet, emitted);
    case Types::Double:
      return AddNumberSet<double>(node, program, program.doubleSets, VM::InDoubleSet, emitted);
    case Types::String:
      return AddStringSet(node, program, emitted);
    default:
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
}

}  // namespace TyqLib::Ast
