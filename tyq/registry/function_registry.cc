/*
 * Turns a call known by name into the node that carries out the function. Lookup lowers the name,
 * finds its factory in one static map and hands the call on; the factory checks the argument count
 * and builds the node with the call's location and arguments. Failures come back as a status, and
 * `out` is written only on success. Since the map holds plain function pointers, variants of a
 * function differ by template arguments, not by captured state. The map is the one piece of shared
 * state and is not changed once built.
 */
#include "tyq/registry/function_registry.h"

#include "core/logging/unit_trace.h"
#include "tyq/ast/functions/ip_functions.h"
#include "tyq/ast/functions/string_functions.h"
#include "tyq/ast/functions/text_functions.h"
#include "tyq/ast/functions/unresolved_function.h"
#include "tyq/ast/operators/arithmetic.h"
#include "tyq/ast/operators/array_search.h"

namespace TyqLib::FunctionRegistry {
namespace {

constexpr const char* kUnit = "FunctionRegistry";

using ExprPtrs = std::vector<Ast::ExprPtr>;

// Both bounds are included, so equal bounds ask for an exact count. Reads through `call`, which is
// why the factories test for null first.
bool CountIn(const Ast::UnresolvedFunction* call, size_t low, size_t high) {
  return call->arguments.size() >= low && call->arguments.size() <= high;
}

// Builds a node type that takes exactly two operands, in call order. The call is const and keeps
// its own argument list.
template <typename T>
NimboStatus MakeBinary(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 2, 2)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = std::make_shared<T>(call->location, call->arguments[0], call->arguments[1]);
  return kStatusSuccess;
}

// As MakeBinary, with `Flag` as the constructor's last argument. It is a template parameter
// because a Factory pointer has no room for an extra value.
template <typename T, bool Flag>
NimboStatus MakeBinaryFlag(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 2, 2)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = std::make_shared<T>(call->location, call->arguments[0], call->arguments[1], Flag);
  return kStatusSuccess;
}

// Serves "length" with false and "_bytecount" with true, both on the same node type.
template <typename T, bool Flag>
NimboStatus MakeUnaryFlag(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 1, 1)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = std::make_shared<T>(call->location, call->arguments[0], Flag);
  return kStatusSuccess;
}

// Up to `count` arguments in call order, an absent one as an empty pointer.
ExprPtrs Args(const Ast::UnresolvedFunction* call, size_t count) {
  // Starts with `count` empty pointers and fills in those the call has: two arguments with a count
  // of 3 give a[0], a[1] and an empty a[2]. Arguments past `count` would be dropped silently, so
  // callers check the range first.
  ExprPtrs args(count);
  for (size_t i = 0; i < count && i < call->arguments.size(); ++i) args[i] = call->arguments[i];
  return args;
}

// The third argument is optional and reaches the node as an empty pointer when left out.
NimboStatus MakeIndexOf(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out, bool flag) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 2, 3)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  const auto a = Args(call, 3);
  out = std::make_shared<Ast::IndexOf>(call->location, a[0], a[1], a[2], flag);
  return kStatusSuccess;
}

// Three arguments are required; the fourth may be empty.
NimboStatus MakeBetween(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out, bool flag) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 3, 4)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  const auto a = Args(call, 4);
  out = std::make_shared<Ast::Between>(call->location, a[0], a[1], a[2], a[3], flag);
  return kStatusSuccess;
}

NimboStatus MakeHash(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out, bool flag) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 1, 2)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  const auto a = Args(call, 2);
  out = std::make_shared<Ast::Hash>(call->location, a[0], a[1], flag);
  return kStatusSuccess;
}

// This wrapper and the two after it fix the flag at compile time. The Make functions take it as a
// third parameter, so their own addresses would not fit Factory.
template <bool Flag>
NimboStatus IndexOfFactory(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  return MakeIndexOf(call, out, Flag);
}
template <bool Flag>
NimboStatus BetweenFactory(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  return MakeBetween(call, out, Flag);
}
template <bool Flag>
NimboStatus HashFactory(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  return MakeHash(call, out, Flag);
}

NimboStatus SubstringFactory(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 2, 3)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  const auto a = Args(call, 3);
  out = std::make_shared<Ast::Substring>(call->location, a[0], a[1], a[2]);
  return kStatusSuccess;
}

NimboStatus NumberFactory(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 1, 2)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  const auto a = Args(call, 2);
  out = std::make_shared<Ast::ParseNumber>(call->location, a[0], a[1]);
  return kStatusSuccess;
}

NimboStatus StringFactory(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 1, 1)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = std::make_shared<Ast::ToString>(call->location, call->arguments[0]);
  return kStatusSuccess;
}

// There is no upper limit, but a call without arguments is refused. The list is passed on whole.
NimboStatus ConcatFactory(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (call->arguments.empty()) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = std::make_shared<Ast::Concat>(call->location, call->arguments);
  return kStatusSuccess;
}

// Splits the call into its first argument and a list of the rest: three arguments give one and a
// list of two. The minimum of two keeps begin() + 1 in range and the list from being empty.
NimboStatus CidrMatchFactory(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (call->arguments.size() < 2) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = std::make_shared<Ast::CidrMatch>(
      call->location, call->arguments[0],
      ExprPtrs(call->arguments.begin() + 1, call->arguments.end()));
  return kStatusSuccess;
}

NimboStatus ArraySearchFactory(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out) {
  if (call == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!CountIn(call, 3, 3)) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = std::make_shared<Ast::ArraySearch>(call->location, call->arguments[0], call->arguments[1],
                                           call->arguments[2]);
  return kStatusSuccess;
}

// A static inside a function is built on first use, under a lock the language provides. Code that
// runs during another file's static initialisation therefore still finds a full table, whatever
// the order of the files.
const std::map<std::string, Factory>& BuildTable() {
  // Keys must be in lower case, because Lookup lowers the name before it searches and would not
  // find a key with a capital. The "~" is part of the key, so a name listed without that form,
  // such as "length", is unknown with it. Where both forms exist, the plain one passes true and
  // the "~" one false.
  static const std::map<std::string, Factory> table = {
      {"add", &MakeBinary<Ast::Add>},
      {"between", &BetweenFactory<true>},
      {"between~", &BetweenFactory<false>},
      {"cidrmatch", &CidrMatchFactory},
      {"concat", &ConcatFactory},
      {"divide", &MakeBinary<Ast::Divide>},
      {"endswith", &MakeBinaryFlag<Ast::EndsWithFunction, true>},
      {"endswith~", &MakeBinaryFlag<Ast::EndsWithFunction, false>},
      {"indexof", &IndexOfFactory<true>},
      {"indexof~", &IndexOfFactory<false>},
      {"length", &MakeUnaryFlag<Ast::StringLength, false>},
      {"modulo", &MakeBinary<Ast::Modulo>},
      {"multiply", &MakeBinary<Ast::Multiply>},
      {"number", &NumberFactory},
      {"startswith", &MakeBinaryFlag<Ast::StartsWithFunction, true>},
      {"startswith~", &MakeBinaryFlag<Ast::StartsWithFunction, false>},
      {"string", &StringFactory},
      {"stringcontains", &MakeBinaryFlag<Ast::ContainsFunction, true>},
      {"stringcontains~", &MakeBinaryFlag<Ast::ContainsFunction, false>},
      {"substring", &SubstringFactory},
      {"subtract", &MakeBinary<Ast::Subtract>},
      {"_arraysearch", &ArraySearchFactory},
      {"_bytecount", &MakeUnaryFlag<Ast::StringLength, true>},
      {"_hash", &HashFactory<true>},
      {"_hash~", &HashFactory<false>},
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
    // Lowers ASCII letters alone, independent of the locale: 'S' is 83 and becomes 115, 's'. Bytes
    // of a multi-byte character stay as they are, so a name holding one matches no key.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const auto& table = Table();
  // The match is exact; a trailing space, for example, makes the name unknown.
  auto it = table.find(lowered);
  if (it == table.end()) {
    call->LogError(kUnit, "Unknown function " + call->name);
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  // Wrong argument counts are found in the factory, which returns the status without logging a
  // message.
  return it->second(call, out);
}

}  // namespace TyqLib::FunctionRegistry
