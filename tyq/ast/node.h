// The syntax tree of the query language: Location (the source position of
// a node), Node (every node: equality, naming, children, printing) and
// Expression (every value-producing node: operands, name resolution, the
// array-access rewrite, type computation with caching, compilation into
// the expression machine). The expectation helpers that ComputeType uses to
// check operands, the error-text format and the stand-alone compilation of
// one expression live here too. Trees are built, resolved, checked and
// compiled on one thread; nodes carry no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "tyq/types/type_info.h"
#include "tyq/vm/program.h"

namespace TyqLib::Ast {

class PrettyPrinter;

struct Location {
  uint64_t startLine = 0;
  uint64_t startColumn = 0;
  uint64_t startIndex = 0;
  uint64_t endLine = 0;
  uint64_t endColumn = 0;
  uint64_t endIndex = 0;
  std::shared_ptr<const std::string> source;
};

// The empty location of nodes built in code without source text.
const Location& EmptyLocation();

class Node;
class Expression;
using NodePtr = std::shared_ptr<Node>;
using ExprPtr = std::shared_ptr<Expression>;

struct ArrayBinding {
  ExprPtr array;
  uint16_t variable = 0;
  Types::TypeInfo elementType;
};

struct ResolveContext {
  struct VariableInfo {
    uint16_t number = 0;
    Types::TypeInfo type;
  };
  const Types::TypeSchema* schema = nullptr;
  std::string eventType;
  Types::TypeInfo document;
  std::map<std::string, VariableInfo> variables;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  explicit Node(const Location& location) : location(location) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Structural equality; `other` has this node's dynamic class.
  virtual bool Equals(const Node& other) const;
  // The class's own name without namespaces ("Add", "NullToBoolean<41, 41>").
  virtual std::string GetName() const;
  // The children, in order (null for an absent optional operand). An
  // expression's children are its operands; replacing one goes through the
  // owning slots GetOperands gives.
  virtual std::vector<Node*> GetChildren() = 0;
  // Default: the full class name with the children labelled "0", "1", ...
  virtual void Print(PrettyPrinter& printer);

  // The full class name with its namespaces, from the run-time type.
  std::string FullClassName() const;

  // "Error at line:L,column:C\n<message>\n<source line(s) of the node>".
  static void FormatError(const Location& location, std::string& out, const std::string& message);
  // Logs the FormatError text at debug level when debug logging is on.
  void LogError(const char* unit, const std::string& message) const;

  Location location;
};

// Equality of two nodes: false when `a` is null or the classes differ.
bool NodesEqual(const Node* a, const Node& b);

// While one lives on a thread, the first error a node reports on that
// thread (Node::LogError) is kept in it as its FormatError text, whether
// debug logging is on or not: the rule loaders tell a person which field
// or construct of a rule failed to resolve. Captures nest (the innermost
// takes the error); confined to the thread that made it.
class ErrorCapture {
 public:
  ErrorCapture();
  ~ErrorCapture();
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  // The first error's text; empty when none was reported.
  const std::string& text() const { return text_; }

 private:
  friend class Node;
  std::string text_;
  ErrorCapture* previous_;
};

class Expression : public Node {
 public:
  explicit Expression(const Location& location) : Node(location) {}

  std::vector<Node*> GetChildren() override;

  virtual std::vector<ExprPtr*> GetOperands() = 0;
  // Binds names below this node; default: every non-null operand in order.
  virtual NimboStatus Resolve(ResolveContext& context);
  // May set `replacement` to the node that takes this node's place; the
  // default wraps the node in the searches over the arrays its operands
  // read and then in CoalesceBool (false).
  virtual NimboStatus RewriteArrayAccess(ExprPtr& replacement);
  // Appends the code that leaves the node's value on the stack, adding the
  // number of instructions to `emitted`. With `as_condition` the value is
  // only tested for truth, so a null may stand for false.
  virtual NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) = 0;
  virtual NimboStatus CollectArrayAccess(std::vector<ArrayBinding>& bindings, ExprPtr& replacement);
  // Computes the node's type, checking its operands; `type` comes preset to
  // the null primitive.
  virtual NimboStatus ComputeType(Types::TypeInfo& type) = 0;

  // The cached type, computed on first use; a failure is not cached.
  NimboStatus GetType(Types::TypeInfo& out);
  NimboStatus ExpectType(const Types::TypeInfo& expected, bool allow_null);
  NimboStatus ExpectPromotableTo(const Types::TypeInfo& expected);
  NimboStatus ExpectNumber(Types::TypeInfo& out);
  NimboStatus ExpectPrimitive(Types::TypeInfo& out, bool allow_null);
  NimboStatus ExpectAnyPrimitive();
  // Compiles the node so that its value has the primitive type `target`,
  // adding the integer conversion its own type needs.
  NimboStatus CompileAs(VM::Program& program, const Types::TypeInfo& target, uint64_t& emitted,
                        bool as_condition);
  // Compiles the node into a finished program of its own on `tracker`.
  NimboStatus CompileProgram(Mem::MemoryTracker* tracker, VM::Program& out,
                             const Types::TypeInfo& result_type, bool as_condition);

  // Applies RewriteArrayAccess (CollectArrayAccess) to every operand,
  // replacing those that set a replacement.
  NimboStatus RewriteOperands();
  NimboStatus CollectOperands(std::vector<ArrayBinding>& bindings);

  Types::TypeInfo type;
  bool typeResolved = false;
};

}  // namespace TyqLib::Ast
