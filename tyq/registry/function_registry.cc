#include "tyq/registry/function_registry.h"

#include "core/unit_trace.h"
#include "tyq/ast/arithmetic.h"
#include "tyq/ast/string_functions.h"
#include "tyq/ast/unresolved_function.h"

namespace TyqLib::FunctionRegistry {
namespace {

constexpr const char* kUnit = "FunctionRegistry";

bool CountIn(const Ast::UnresolvedFunction* call, size_t low, size_t high) {
  return call->arguments.size() >= low && call->arguments.size() <= high;
}

template <typename T>
NimboStatus MakeBinary(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 2, 2)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = std::make_shared<T>(call->location, call->arguments[0], call->arguments[1]);
  return kStatusSuccess;
}

template <typename T, bool Flag>
NimboStatus MakeBinaryFlag(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 2, 2)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = std::make_shared<T>(call->location, call->arguments[0], call->arguments[1], Flag);
  return kStatusSuccess;
}

template <typename T, bool Flag>
NimboStatus MakeUnaryFlag(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 1, 1)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = std::make_shared<T>(call->location, call->arguments[0], Flag);
  return kStatusSuccess;
}

// The functions whose nodes exist so far; the text slicing and conversion
// functions, address matching and explicit array searches join the table
// with their nodes.
const std::map<std::string, Factory>& BuildTable() {
  static const std::map<std::string, Factory> table = {
      {"add", &MakeBinary<Ast::Add>},
      {"divide", &MakeBinary<Ast::Divide>},
      {"endswith", &MakeBinaryFlag<Ast::EndsWithFunction, true>},
      {"endswith~", &MakeBinaryFlag<Ast::EndsWithFunction, false>},
      {"length", &MakeUnaryFlag<Ast::StringLength, false>},
      {"modulo", &MakeBinary<Ast::Modulo>},
      {"multiply", &MakeBinary<Ast::Multiply>},
      {"startswith", &MakeBinaryFlag<Ast::StartsWithFunction, true>},
      {"startswith~", &MakeBinaryFlag<Ast::StartsWithFunction, false>},
      {"stringcontains", &MakeBinaryFlag<Ast::ContainsFunction, true>},
      {"stringcontains~", &MakeBinaryFlag<Ast::ContainsFunction, false>},
      {"subtract", &MakeBinary<Ast::Subtract>},
      {"_bytecount", &MakeUnaryFlag<Ast::StringLength, true>},
  };
  return table;
}

// Filled during static initialisation, before main.
[[maybe_unused]] const std::map<std::string, Factory>& kTable = BuildTable();

}  // namespace

const std::map<std::string, Factory>& Table() { return BuildTable(); }

NimboStatus Lookup(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  std::string lowered = call->name;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const auto& table = Table();
  auto it = table.find(lowered);
  if (it == table.end()) {
    call->LogError(kUnit, "Unknown function " + call->name);
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  return it->second(call, out);
}

}  // namespace TyqLib::FunctionRegistry
