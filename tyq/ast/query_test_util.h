// Test helpers for field paths, searches and queries: a small typed event
// schema (process, file and three event types sharing one document), a
// fixture process event that fits it, builders of dotted paths as the
// parse-tree visitor builds them, and the road of a condition from name
// resolution to its truth value on an event.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tyq/ast/node.h"
#include "tyq/ast/operands/field_path.h"
#include "tyq/event/data_element.h"
#include "tyq/types/type_info.h"
#include "tyq/vm/machine.h"

namespace tktest {

namespace Ast = TyqLib::Ast;
namespace Types = TyqLib::Types;

inline Types::TypeInfo P(Types::PrimitiveType p) { return Types::TypeInfo(p); }
inline Types::TypeInfo ArrayOf(const Types::TypeInfo& element) {
  return Types::TypeInfo::MakeArray(element);
}

// process: {name, pid, exit_code (signed), args (string[]), flags
// (boolean[]), ports (unsigned[]), parent {name, pid}, modules ({name}[]),
// matrix (unsigned[][])}; file: {name, size}; user: {name}.
inline Types::TypeInfo ProcessObjectType() {
  Types::FieldMap parent{{"name", P(Types::String)}, {"pid", P(Types::UnsignedInteger)}};
  Types::FieldMap module{{"name", P(Types::String)}};
  Types::FieldMap process{
      {"name", P(Types::String)},
      {"pid", P(Types::UnsignedInteger)},
      {"exit_code", P(Types::SignedInteger)},
      {"args", ArrayOf(P(Types::String))},
      {"flags", ArrayOf(P(Types::Boolean))},
      {"ports", ArrayOf(P(Types::UnsignedInteger))},
      {"parent", Types::TypeInfo::MakeObject(parent)},
      {"modules", ArrayOf(Types::TypeInfo::MakeObject(module))},
      {"matrix", ArrayOf(ArrayOf(P(Types::UnsignedInteger)))},
  };
  return Types::TypeInfo::MakeObject(process);
}

inline Types::TypeSchema TestSchema() {
  std::map<std::string, Types::EventTypeEntry> types;
  types["process"] = {0x10, Types::TypeInfo::MakeObject({{"process", ProcessObjectType()}})};
  Types::FieldMap file{{"name", P(Types::String)}, {"size", P(Types::UnsignedInteger)}};
  types["file"] = {0x4, Types::TypeInfo::MakeObject({{"file", Types::TypeInfo::MakeObject(file)},
                                                     {"process", ProcessObjectType()}})};
  const Types::TypeInfo user = Types::TypeInfo::MakeObject(
      {{"user", Types::TypeInfo::MakeObject({{"name", P(Types::String)}})}});
  types["authentication"] = {0x80, user};
  types["session"] = {0x80, user};
  types["configuration"] = {0x80, user};
  return Types::TypeSchema(std::move(types));
}

inline TyqLib::DataElement Obj(std::vector<TyqLib::DataEntry> entries) {
  return TyqLib::DataElement::Object(std::move(entries));
}
inline TyqLib::DataElement List(std::vector<TyqLib::DataElement> elements) {
  return TyqLib::DataElement::List(std::move(elements));
}
inline TyqLib::DataElement Text(const char* text) { return TyqLib::DataElement(text); }
inline TyqLib::DataElement Num(uint64_t value) { return TyqLib::DataElement(value); }

// A process event: cmd.exe, pid 42, exit_code -1, args ["/c", "whoami"],
// flags [false, true], ports [80, "x", 443] (a text among the numbers),
// parent explorer.exe 7, modules [{ntdll.dll}, {kernel32.dll}],
// matrix [[1, 2], [3]].
inline std::shared_ptr<TyqLib::RuleEvent> ProcessEvent(const char* name = "cmd.exe",
                                                       uint64_t pid = 42) {
  using TyqLib::DataElement;
  auto event = std::make_shared<TyqLib::RuleEvent>();
  event->typeBit = 0x10;
  event->pid = pid;
  event->ppid = 7;
  event->root =
      Obj({{"process", Obj({
                           {"name", Text(name)},
                           {"pid", Num(pid)},
                           {"exit_code", DataElement(int64_t{-1})},
                           {"args", List({Text("/c"), Text("whoami")})},
                           {"flags", List({DataElement(false), DataElement(true)})},
                           {"ports", List({Num(80), Text("x"), Num(443)})},
                           {"parent", Obj({{"name", Text("explorer.exe")}, {"pid", Num(7)}})},
                           {"modules", List({Obj({{"name", Text("ntdll.dll")}}),
                                             Obj({{"name", Text("kernel32.dll")}})})},
                           {"matrix", List({List({Num(1), Num(2)}), List({Num(3)})})},
                       })}});
  return event;
}

// "process.parent.name" as the visitor builds it: a TopLevelField for the
// first name and one Attribute per further name.
inline Ast::ExprPtr PathOf(const std::string& dotted) {
  Ast::ExprPtr node;
  size_t begin = 0;
  while (begin <= dotted.size()) {
    size_t dot = dotted.find('.', begin);
    if (dot == std::string::npos) dot = dotted.size();
    const std::string part = dotted.substr(begin, dot - begin);
    if (!node) {
      node = std::make_shared<Ast::TopLevelField>(Ast::EmptyLocation(), part);
    } else {
      node = std::make_shared<Ast::Attribute>(Ast::EmptyLocation(), node, part);
    }
    begin = dot + 1;
  }
  return node;
}

inline Ast::ExprPtr ItemOf(Ast::ExprPtr base, uint64_t index) {
  return std::make_shared<Ast::Index>(Ast::EmptyLocation(), std::move(base), index);
}

// Resolves `condition` as the condition of a filter over `event_type`,
// rewrites its array reads and checks it is boolean; `condition` is
// replaced by the rewritten tree.
inline NimboStatus PrepareCondition(Ast::ExprPtr& condition, const Types::TypeSchema& schema,
                                    const std::string& event_type) {
  Ast::ResolveContext context;
  context.schema = &schema;
  context.eventType = event_type;
  context.document = schema.eventTypes.at(event_type).type;
  NimboStatus status = condition->Resolve(context);
  if (status != kStatusSuccess) return status;
  Ast::ExprPtr replacement;
  status = condition->RewriteArrayAccess(replacement);
  if (status != kStatusSuccess) return status;
  if (replacement) condition = replacement;
  return condition->ExpectType(Types::TypeInfo(Types::Boolean), true);
}

// Compiles a prepared condition and evaluates it on `event`.
inline NimboStatus RunCondition(const Ast::ExprPtr& condition, const TyqLib::RuleEvent* event,
                                bool& matched, TyqLib::VM::Program* keep = nullptr) {
  TyqLib::VM::Program program;
  uint64_t emitted = 0;
  NimboStatus status = condition->Compile(program, emitted, true);
  if (status != kStatusSuccess) return status;
  program.Finish(Types::Boolean);
  status = TyqLib::VM::EvaluateCondition(program, event, matched);
  if (keep != nullptr) *keep = std::move(program);
  return status;
}

}  // namespace tktest
