/*
 * Delegates both resolution and compilation to the inner filter, then links the result to the
 * enclosing program by index. Compile calls the virtual CreateChecker, where each kind of check
 * compiles the filter through CompileInner and hands it to its machine counterpart. The program
 * keeps that checker, and the appended instruction carries its position.
 */
#include "tyq/ast/operators/ancestry.h"

#include "core/logging/unit_trace.h"
#include "tyq/vm/ancestry_checkers.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_Ancestry";
// Checker indexes are 16-bit operands, so 65536 checkers use exactly 0 to 65535.
constexpr size_t kCheckerLimit = 65536;

// Takes the compile status as an argument so that each kind can compile and wrap in one
// expression. On failure out is left untouched; on success the filter is moved from.
template <typename Checker>
NimboStatus MakeChecker(NimboStatus compiled, VM::CompiledFilter& filter,
                        std::unique_ptr<VM::AncestryChecker>& out) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, compiled);
  out = std::make_unique<Checker>(std::move(filter));
  return kStatusSuccess;
}

}  // namespace

NimboStatus ProcessCheck::Resolve(ResolveContext& context) {
  if (!filter || context.schema == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  // Restricting a copy keeps aliases usable in the rest of the enclosing condition.
  Types::TypeSchema restricted;
  context.schema->CopyForRestrictedScope(restricted);
  TK_UNIT_RETURN_IF_ERROR(kUnit, filter->Resolve(restricted));
  return kStatusSuccess;
}

NimboStatus ProcessCheck::ComputeType(Types::TypeInfo& out) {
  out = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

NimboStatus ProcessCheck::CompileInner(Mem::MemoryTracker* tracker, VM::CompiledFilter& out) {
  if (!filter) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  TK_UNIT_RETURN_IF_ERROR(kUnit, filter->CompileFilter(tracker, out));
  return kStatusSuccess;
}

NimboStatus ProcessCheck::Compile(VM::Program& program, uint64_t& emitted, bool) {
  std::unique_ptr<VM::AncestryChecker> checker;
  TK_UNIT_RETURN_IF_ERROR(kUnit, CreateChecker(program.tracker, checker));
  // Checked before the cast, since index 65536 would wrap to 0 and ask the wrong checker.
  if (program.checkers.size() >= kCheckerLimit) {
    return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
  }
  const auto index = static_cast<uint16_t>(program.checkers.size());
  program.checkers.push_back(std::move(checker));
  program.Append(VM::AncestryTest, index);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus ChildOf::CreateChecker(Mem::MemoryTracker* tracker,
                                   std::unique_ptr<VM::AncestryChecker>& out) {
  VM::CompiledFilter compiled(tracker);
  return MakeChecker<VM::ChildOf>(CompileInner(tracker, compiled), compiled, out);
}

NimboStatus DescendantOf::CreateChecker(Mem::MemoryTracker* tracker,
                                        std::unique_ptr<VM::AncestryChecker>& out) {
  VM::CompiledFilter compiled(tracker);
  return MakeChecker<VM::DescendantOf>(CompileInner(tracker, compiled), compiled, out);
}

NimboStatus EventOf::CreateChecker(Mem::MemoryTracker* tracker,
                                   std::unique_ptr<VM::AncestryChecker>& out) {
  VM::CompiledFilter compiled(tracker);
  return MakeChecker<VM::EventOf>(CompileInner(tracker, compiled), compiled, out);
}

}  // namespace TyqLib::Ast
