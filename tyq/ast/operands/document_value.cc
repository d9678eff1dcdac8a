/*
 * Compiles the walk over a document value and the two conversions that read what a walk visits. A
 * walk emits its document, the member read, a walk instruction and then the body ending in Halt;
 * the walk instruction's operand is the body's length, filled in once the body is compiled.
 */
#include "tyq/ast/operands/document_value.h"

#include "core/logging/unit_trace.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_Quorvel";

NimboStatus CompileConversion(Expression& operand, VM::Program& program, uint64_t& emitted,
                              uint8_t code) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand.Compile(program, emitted, false));
  program.Append(code, 0);
  ++emitted;
  return kStatusSuccess;
}

}  // namespace

bool QuorvelAttrWalk::Equals(const Node& other) const {
  const auto& that = static_cast<const QuorvelAttrWalk&>(other);
  if (name != that.name || document != that.document) return false;
  // Two missing bodies count as equal, a missing and a present one do not.
  if (!body || !that.body) return !body && !that.body;
  return NodesEqual(body.get(), *that.body);
}

NimboStatus QuorvelAttrWalk::ComputeType(Types::TypeInfo& out) {
  if (!body) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Types::TypeInfo body_type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, body->GetType(body_type));
  // The body is a test on each visited value, so even a null literal is refused.
  if (!body_type.IsPrimitive(Types::Boolean)) {
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  out = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

NimboStatus QuorvelAttrWalk::Compile(VM::Program& program, uint64_t& emitted, bool) {
  if (!body) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (document) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, document->Compile(program, emitted, false));
  } else {
    program.Append(VM::PushDocument, 0);
    ++emitted;
  }
  // Keys are pooled by text: walks over the same key share one entry, and a known key still
  // compiles when the pool is full.
  size_t key = 0;
  while (key < program.memberNames.size() && std::string_view(program.memberNames[key]) != name)
    ++key;
  if (key == program.memberNames.size()) {
    if (program.memberNames.size() >= VM::kPoolLimit) {
      return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
    }
    // The key's text is charged to the program's tracker with the pool.
    program.memberNames.emplace_back(name.data(), name.size(),
                                     Mem::TrackedAllocator<char>(program.tracker));
  }
  program.Append(VM::DocumentGetMember, static_cast<uint16_t>(key));
  ++emitted;
  // Remembers the position, not a reference, because compiling the body may reallocate the code
  // vector.
  const size_t head = program.code.size();
  program.Append(VM::DocumentWalk, 0);
  ++emitted;
  // The body gets its own count, to measure it apart from the head. A constant true body counts 2:
  // its push and the Halt.
  uint64_t count = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, body->Compile(program, count, true));
  program.Append(VM::Halt, 0);
  ++count;
  emitted += count;
  // The length must fit the 16-bit operand, and 0xFFFF itself is refused, so 65534 is the longest
  // body.
  if (count >= 0xFFFF) return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
  program.code[head].operand = static_cast<uint16_t>(count);
  return kStatusSuccess;
}

NimboStatus QuorvelToString::ComputeType(Types::TypeInfo& out) {
  // The operand may have any type; asking for it still brings out type errors nested inside.
  Types::TypeInfo ignored;
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->GetType(ignored));
  out = Types::TypeInfo(Types::String);
  return kStatusSuccess;
}

NimboStatus QuorvelToString::Compile(VM::Program& program, uint64_t& emitted, bool) {
  return CompileConversion(*operand, program, emitted, VM::DocumentToString);
}

NimboStatus QuorvelToUint::ComputeType(Types::TypeInfo& out) {
  Types::TypeInfo ignored;
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->GetType(ignored));
  out = Types::TypeInfo(Types::UnsignedInteger);
  return kStatusSuccess;
}

NimboStatus QuorvelToUint::Compile(VM::Program& program, uint64_t& emitted, bool) {
  return CompileConversion(*operand, program, emitted, VM::DocumentToUnsigned);
}

}  // namespace TyqLib::Ast
