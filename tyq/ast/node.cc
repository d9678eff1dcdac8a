#include "tyq/ast/node.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "core/logging/unit_trace.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operators/array_search.h"
#include "tyq/ast/pretty_printer.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_Node";

}  // namespace

const Location& EmptyLocation() {
  static const Location empty;
  return empty;
}

bool Node::Equals(const Node& other) const {
  auto mine = const_cast<Node*>(this)->GetChildren();
  auto theirs = const_cast<Node&>(other).GetChildren();
  if (mine.size() != theirs.size()) return false;
  for (size_t i = 0; i < mine.size(); ++i) {
    if (mine[i] == nullptr || theirs[i] == nullptr) return false;
    if (!NodesEqual(mine[i], *theirs[i])) return false;
  }
  return true;
}

std::string Node::FullClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  return name;
}

std::string Node::GetName() const {
  const std::string full = FullClassName();
  // The class's own name follows the last ':' outside template arguments.
  size_t cut = 0;
  int angle = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    if (full[i] == '<') ++angle;
    if (full[i] == '>') --angle;
    if (full[i] == ':' && angle == 0) cut = i + 1;
  }
  return full.substr(cut);
}

void Node::Print(PrettyPrinter& printer) {
  std::vector<std::pair<std::string, Node*>> children;
  auto slots = GetChildren();
  for (size_t i = 0; i < slots.size(); ++i) {
    children.emplace_back(std::to_string(i), slots[i]);
  }
  printer.PrintChildren(FullClassName(), children);
}

void Node::FormatError(const Location& location, std::string& out, const std::string& message) {
  out = "Error at line:" + std::to_string(location.startLine + 1) +
        ",column:" + std::to_string(location.startColumn + 1) + "\n" + message + "\n";
  if (!location.source) return;
  const std::string& text = *location.source;
  size_t begin = 0;
  if (!text.empty()) {
    const size_t from = location.startIndex < text.size() ? location.startIndex : text.size() - 1;
    const size_t nl = text.rfind('\n', from);
    begin = nl == std::string::npos ? 0 : nl + 1;
  }
  size_t end = text.size();
  if (location.endIndex < text.size()) {
    const size_t nl = text.find('\n', location.endIndex);
    if (nl != std::string::npos) end = nl;
  }
  if (begin < end) out.append(text, begin, end - begin);
}

namespace {
thread_local ErrorCapture* t_capture = nullptr;
}  // namespace

ErrorCapture::ErrorCapture() : previous_(t_capture) { t_capture = this; }

ErrorCapture::~ErrorCapture() { t_capture = previous_; }

void Node::LogError(const char* unit, const std::string& message) const {
  ErrorCapture* capture = t_capture;
  const bool keep = capture != nullptr && capture->text_.empty();
  if (!keep && !Logging::IsLevelEnabled(kLogDebug)) return;
  std::string text;
  FormatError(location, text, message);
  TK_UNIT_LOG(unit, kLogDebug, "%s", text.c_str());
  if (keep) capture->text_ = std::move(text);
}

bool NodesEqual(const Node* a, const Node& b) {
  if (a == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return false;
  }
  if (typeid(*a) != typeid(b)) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotEqual);
    return false;
  }
  return a->Equals(b);
}

std::vector<Node*> Expression::GetChildren() {
  std::vector<Node*> children;
  for (ExprPtr* slot : GetOperands()) children.push_back(slot->get());
  return children;
}

NimboStatus Expression::Resolve(ResolveContext& context) {
  for (ExprPtr* slot : GetOperands()) {
    if (*slot) TK_UNIT_RETURN_IF_ERROR(kUnit, (*slot)->Resolve(context));
  }
  return kStatusSuccess;
}

NimboStatus Expression::RewriteOperands() {
  for (ExprPtr* slot : GetOperands()) {
    ExprPtr replacement;
    TK_UNIT_RETURN_IF_ERROR(kUnit, (*slot)->RewriteArrayAccess(replacement));
    if (replacement) *slot = std::move(replacement);
  }
  return kStatusSuccess;
}

NimboStatus Expression::CollectOperands(std::vector<ArrayBinding>& bindings) {
  for (ExprPtr* slot : GetOperands()) {
    if (!*slot) continue;
    ExprPtr replacement;
    TK_UNIT_RETURN_IF_ERROR(kUnit, (*slot)->CollectArrayAccess(bindings, replacement));
    if (replacement) *slot = std::move(replacement);
  }
  return kStatusSuccess;
}

NimboStatus Expression::CollectArrayAccess(std::vector<ArrayBinding>& bindings,
                                           ExprPtr& replacement) {
  (void)replacement;  // The default replaces operands, never itself.
  return CollectOperands(bindings);
}

NimboStatus Expression::RewriteArrayAccess(ExprPtr& replacement) {
  std::vector<ArrayBinding> bindings;
  TK_UNIT_RETURN_IF_ERROR(kUnit, CollectOperands(bindings));
  auto self = std::static_pointer_cast<Expression>(shared_from_this());
  TK_UNIT_RETURN_IF_ERROR(kUnit, WrapInArraySearch(bindings, self, replacement));
  return kStatusSuccess;
}

NimboStatus Expression::GetType(Types::TypeInfo& out) {
  if (!typeResolved) {
    Types::TypeInfo computed;
    TK_UNIT_RETURN_IF_ERROR(kUnit, ComputeType(computed));
    type = std::move(computed);
    typeResolved = true;
  }
  out = type;
  return kStatusSuccess;
}

NimboStatus Expression::ExpectType(const Types::TypeInfo& expected, bool allow_null) {
  Types::TypeInfo actual;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetType(actual));
  if (actual == expected || (allow_null && actual.IsNull())) return kStatusSuccess;
  LogError(kUnit, "Expected " + expected.ToString() + ", not " + actual.ToString());
  return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
}

NimboStatus Expression::ExpectPromotableTo(const Types::TypeInfo& expected) {
  Types::TypeInfo actual;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetType(actual));
  Types::TypeInfo promoted;
  if (actual.IsPrimitive() && expected.IsPrimitive() &&
      Types::TypeInfo::Promote(actual, expected, promoted) == kStatusSuccess &&
      promoted == expected) {
    return kStatusSuccess;
  }
  LogError(kUnit, "Expected " + expected.ToString() + ", not " + actual.ToString());
  return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
}

NimboStatus Expression::ExpectNumber(Types::TypeInfo& out) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetType(out));
  if (out.IsNumber() || out.IsNull()) return kStatusSuccess;
  LogError(kUnit, "Expected a number, not " + out.ToString());
  return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
}

NimboStatus Expression::ExpectPrimitive(Types::TypeInfo& out, bool allow_null) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetType(out));
  if (out.IsPrimitive() && (allow_null || !out.IsNull())) return kStatusSuccess;
  LogError(kUnit, std::string(allow_null ? "Expected a primitive, not "
                                         : "Expected a non-null primitive, not ") +
                      out.ToString());
  return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
}

NimboStatus Expression::ExpectAnyPrimitive() {
  Types::TypeInfo ignored;
  return ExpectPrimitive(ignored, true);
}

NimboStatus Expression::CompileAs(VM::Program& program, const Types::TypeInfo& target,
                                  uint64_t& emitted, bool as_condition) {
  if (target.IsNull()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Types::TypeInfo own;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetType(own));
  if (own.IsNull()) {
    program.Append(VM::PushNull, 0);
    ++emitted;
    return kStatusSuccess;
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, Compile(program, emitted, as_condition));
  if (!target.IsPrimitive() || !own.IsPrimitive()) return kStatusSuccess;
  uint8_t conversion = 0;
  if (target.primitive == Types::SignedInteger && own.primitive == Types::UnsignedInteger) {
    conversion = VM::UnsignedToSigned;
  } else if (target.primitive == Types::Double && own.primitive == Types::UnsignedInteger) {
    conversion = VM::UnsignedToDouble;
  } else if (target.primitive == Types::Double && own.primitive == Types::SignedInteger) {
    conversion = VM::SignedToDouble;
  } else {
    return kStatusSuccess;
  }
  program.Append(conversion, 0);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus Expression::CompileProgram(Mem::MemoryTracker* tracker, VM::Program& out,
                                       const Types::TypeInfo& result_type, bool as_condition) {
  if (!result_type.IsPrimitive()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  VM::Program program(tracker);
  uint64_t emitted = 0;
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, CompileAs(program, Types::TypeInfo(result_type.primitive), emitted, as_condition));
  program.Finish(result_type.primitive);
  out = std::move(program);
  return kStatusSuccess;
}

}  // namespace TyqLib::Ast
