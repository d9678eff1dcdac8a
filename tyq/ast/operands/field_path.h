// Field paths: the expressions that read values out of event documents.
// TopLevelField is a bare name as written; resolution binds it to a member
// of the filtered event's Document (an Attribute over a Document) or to the
// event an earlier sequence term matched (EventDocument, through the term's
// alias). Attribute reads a member, Index an element. Paths take their
// types from the typed event schema while they resolve, and an array-typed
// member met where one value is expected is replaced by an element variable
// so that the enclosing condition is searched over the array. Built by the
// parse-tree visitor; resolved and compiled on one thread like every node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tyq/ast/node.h"

namespace TyqLib::Ast {

class TopLevelField : public Expression {
 public:
  TopLevelField(const Location& location, std::string name)
      : Expression(location), name(std::move(name)) {}

  bool Equals(const Node& other) const override;
  std::vector<ExprPtr*> GetOperands() override { return {}; }
  NimboStatus Resolve(ResolveContext& context) override;
  NimboStatus RewriteArrayAccess(ExprPtr& replacement) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus CollectArrayAccess(std::vector<ArrayBinding>& bindings,
                                 ExprPtr& replacement) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;

  std::string name;
  // Empty until resolved; then the node the name stands for.
  ExprPtr target;
};

// The document of the event being filtered.
class Document : public Expression {
 public:
  Document() : Expression(EmptyLocation()) {}

  bool Equals(const Node&) const override { return true; }
  std::vector<ExprPtr*> GetOperands() override { return {}; }
  NimboStatus Resolve(ResolveContext& context) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
};

// The document of the event that the sequence term aliased `alias` matched.
class EventDocument : public Expression {
 public:
  EventDocument(const Location& location, std::string alias)
      : Expression(location), alias(std::move(alias)) {}

  bool Equals(const Node&) const override { return true; }
  std::vector<ExprPtr*> GetOperands() override { return {}; }
  NimboStatus Resolve(ResolveContext& context) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;

  // The aliased term's position, set by resolution.
  uint16_t position = 0;
  std::string alias;
};

class Attribute : public Expression {
 public:
  Attribute(const Location& location, ExprPtr base, std::string name)
      : Expression(location), base(std::move(base)), name(std::move(name)) {}
  // A copy sharing the base, with the resolved type.
  Attribute(const Attribute& other);
  Attribute& operator=(const Attribute&) = delete;

  bool Equals(const Node& other) const override;
  std::vector<ExprPtr*> GetOperands() override { return {}; }
  NimboStatus Resolve(ResolveContext& context) override;
  // A member standing as a whole condition stays in place: an array-typed
  // one is then refused by the condition's boolean check.
  NimboStatus RewriteArrayAccess(ExprPtr& replacement) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  // An array-typed member becomes the element variable of a search.
  NimboStatus CollectArrayAccess(std::vector<ArrayBinding>& bindings,
                                 ExprPtr& replacement) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;

  ExprPtr base;
  std::string name;
};

class Index : public Expression {
 public:
  Index(const Location& location, ExprPtr base, uint64_t index)
      : Expression(location), base(std::move(base)), index(index) {}

  bool Equals(const Node& other) const override;
  std::vector<ExprPtr*> GetOperands() override { return {}; }
  NimboStatus Resolve(ResolveContext& context) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;

  ExprPtr base;
  uint64_t index = 0;
};

}  // namespace TyqLib::Ast
