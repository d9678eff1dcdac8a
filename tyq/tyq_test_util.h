// Test helpers of the query language: a fixture event, a field node that
// reads one member of the event's root (standing in for the field paths),
// and the road of an expression from type check to value: typed, compiled
// into a finished program and evaluated against an event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tyq/ast/node.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/event/data_element.h"
#include "tyq/mem/memory_tracker.h"
#include "tyq/vm/machine.h"

namespace tktest {

namespace Ast = TyqLib::Ast;
namespace Types = TyqLib::Types;

// Reads member `name` of the event root with the typed member read of
// `type` (GetMember for arrays and objects).
class TestField : public Ast::Expression {
 public:
  TestField(std::string name, Types::TypeInfo field_type)
      : Expression(Ast::EmptyLocation()), name(std::move(name)), fieldType(std::move(field_type)) {}
  bool Equals(const Ast::Node& other) const override {
    return name == static_cast<const TestField&>(other).name;
  }
  std::vector<Ast::ExprPtr*> GetOperands() override { return {}; }
  NimboStatus ComputeType(Types::TypeInfo& out) override {
    out = fieldType;
    return kStatusSuccess;
  }
  NimboStatus Compile(TyqLib::VM::Program& program, uint64_t& emitted, bool) override {
    uint16_t index = 0;
    NimboStatus status = Ast::InternString(program, name, index);
    if (status != kStatusSuccess) return status;
    uint8_t op = TyqLib::VM::GetMember;
    if (fieldType.IsPrimitive()) {
      switch (fieldType.primitive) {
        case Types::UnsignedInteger:
          op = TyqLib::VM::GetMemberUnsigned;
          break;
        case Types::SignedInteger:
          op = TyqLib::VM::GetMemberSigned;
          break;
        case Types::Double:
          op = TyqLib::VM::GetMemberDouble;
          break;
        case Types::Boolean:
          op = TyqLib::VM::GetMemberBool;
          break;
        case Types::String:
          op = TyqLib::VM::GetMemberString;
          break;
        default:
          break;
      }
    }
    program.Append(TyqLib::VM::PushEventRoot, 0);
    program.Append(op, index);
    emitted += 2;
    return kStatusSuccess;
  }

  std::string name;
  Types::TypeInfo fieldType;
};

inline Ast::ExprPtr Field(const std::string& name, Types::PrimitiveType type) {
  return std::make_shared<TestField>(name, Types::TypeInfo(type));
}
inline Ast::ExprPtr U(uint64_t v) {
  return std::make_shared<Ast::UnsignedInteger>(Ast::EmptyLocation(), v);
}
inline Ast::ExprPtr S(int64_t v) {
  return std::make_shared<Ast::SignedInteger>(Ast::EmptyLocation(), v);
}
inline Ast::ExprPtr D(double v) { return std::make_shared<Ast::Double>(Ast::EmptyLocation(), v); }
inline Ast::ExprPtr B(bool v) { return std::make_shared<Ast::Boolean>(Ast::EmptyLocation(), v); }
inline Ast::ExprPtr Str(std::string v) {
  return std::make_shared<Ast::String>(Ast::EmptyLocation(), std::move(v));
}
inline Ast::ExprPtr Nul() { return std::make_shared<Ast::Null>(Ast::EmptyLocation()); }

template <typename T, typename... A>
Ast::ExprPtr Make(A&&... args) {
  return std::make_shared<T>(Ast::EmptyLocation(), std::forward<A>(args)...);
}

// The fixture event: u = 7 (unsigned), big = 2^64-1 (unsigned), s = -3
// (signed), d = 2.5, t = true, name = "Explorer.EXE", city = "MÜNCHEN",
// empty = "", list = [1, 2], obj = {a: 1}.
inline std::shared_ptr<TyqLib::RuleEvent> FixtureEvent() {
  using TyqLib::DataElement;
  using TyqLib::DataEntry;
  auto event = std::make_shared<TyqLib::RuleEvent>();
  std::vector<DataEntry> entries;
  entries.push_back({"u", DataElement(uint64_t{7})});
  entries.push_back({"big", DataElement(~uint64_t{0})});
  entries.push_back({"s", DataElement(int64_t{-3})});
  entries.push_back({"d", DataElement(2.5)});
  entries.push_back({"t", DataElement(true)});
  entries.push_back({"name", DataElement("Explorer.EXE")});
  entries.push_back({"city", DataElement("M\xC3\x9C"
                                         "NCHEN")});
  entries.push_back({"empty", DataElement("")});
  entries.push_back(
      {"list", DataElement::List({DataElement(uint64_t{1}), DataElement(uint64_t{2})})});
  std::vector<DataEntry> inner;
  inner.push_back({"a", DataElement(uint64_t{1})});
  entries.push_back({"obj", DataElement::Object(std::move(inner))});
  event->root = DataElement::Object(std::move(entries));
  return event;
}

struct Outcome {
  NimboStatus status = kStatusSuccess;
  Types::TypeInfo type;
  TyqLib::DataElement value;
};

// Type check, compile as a value and evaluate.
inline Outcome EvaluateExpression(const Ast::ExprPtr& expr, const TyqLib::RuleEvent* event,
                                  TyqLib::Mem::MemoryTracker* tracker = nullptr) {
  Outcome outcome;
  outcome.status = expr->GetType(outcome.type);
  if (outcome.status != kStatusSuccess) return outcome;
  TyqLib::VM::Program program(tracker);
  if (outcome.type.IsNull()) {
    uint64_t emitted = 0;
    outcome.status = expr->Compile(program, emitted, false);
    program.Finish(Types::Null);
  } else {
    outcome.status = expr->CompileProgram(tracker, program, outcome.type, false);
  }
  if (outcome.status != kStatusSuccess) return outcome;
  outcome.status = TyqLib::VM::EvaluateValue(program, event, outcome.value);
  return outcome;
}

// The road of a filter condition: rewrite of the leaves, boolean check,
// compiled as a condition, evaluated to a match.
inline NimboStatus EvaluateFilter(Ast::ExprPtr expr, const TyqLib::RuleEvent* event,
                                  bool& matched) {
  Ast::ExprPtr replacement;
  NimboStatus status = expr->RewriteArrayAccess(replacement);
  if (status != kStatusSuccess) return status;
  if (replacement) expr = replacement;
  status = expr->ExpectType(Types::TypeInfo(Types::Boolean), true);
  if (status != kStatusSuccess) return status;
  TyqLib::VM::Program program;
  uint64_t emitted = 0;
  status = expr->Compile(program, emitted, true);
  if (status != kStatusSuccess) return status;
  program.Finish(Types::Boolean);
  return TyqLib::VM::EvaluateCondition(program, event, matched);
}

}  // namespace tktest
