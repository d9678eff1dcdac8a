/*
 * Checks the schema that BuildEventSchema returns against fixed tables of masks, field counts,
 * type texts and query results, so a change to the table data shows up here as a failed row.
 * CountPaths and At walk a TypeInfo tree directly, and TypeText turns what At finds into text the
 * tables can hold. ResolvePath instead builds a small query and has the rule language resolve it,
 * which checks the schema as a query meets it. Comparisons of the fields pointers tell a shared
 * document from an equal one. Each test builds its own schema, so the tests can run in any order.
 */
#include "eventlib/ruleview/event_schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operands/field_path.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/query.h"

namespace EventLib {
namespace {

using TyqLib::Types::EventTypeEntry;
using TyqLib::Types::TypeInfo;
using TyqLib::Types::TypeSchema;

// Every field at every level, objects included; the members of an array's
// element objects once.
size_t CountPaths(const TypeInfo& type) {
  // An array counts through its element type, so an array of objects adds its members once. One
  // array level is unwrapped, which is enough because NoArrayHoldsArraysAndNoFieldIsNull rules out
  // arrays of arrays.
  const TypeInfo* object = &type;
  if (type.kind == TyqLib::Types::Array && type.element) object = type.element.get();
  // Scalars and arrays of scalars end the recursion with 0; their own name was already counted by
  // the caller.
  if (object->kind != TyqLib::Types::Object || !object->fields) return 0;
  size_t count = 0;
  // The 1 is the member itself, the recursive call what lies below it. An object whose one field
  // is an object with two scalars gives 1 + 2 = 3.
  for (const auto& [name, member] : *object->fields) count += 1 + CountPaths(member);
  return count;
}

// The type at a dotted path, stepping into array elements; nullptr when a
// component is missing.
const TypeInfo* At(const TypeInfo& root, const std::string& path) {
  // The result points into `root`, so it is valid only as long as the schema it came from. An
  // empty path yields `root` itself.
  const TypeInfo* type = &root;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '.')) {
    // Arrays are entered only when another component follows. So "host.mac" ends on the array and
    // reads "string[]", while "process.thread.Ext.call_stack.instruction_pointer" passes through
    // an array to the member of its element.
    if (type->kind == TyqLib::Types::Array && type->element) type = type->element.get();
    // A path that goes on below a scalar ends here, as "file.size.bytes" would.
    if (type->kind != TyqLib::Types::Object || !type->fields) return nullptr;
    auto it = type->fields->find(part);
    if (it == type->fields->end()) return nullptr;
    type = &it->second;
  }
  return type;
}

// The type at `path` as ToString writes it, or "missing". The category must exist unless it is
// "any", since at() throws on an unknown name.
std::string TypeText(const TypeSchema& schema, const std::string& category,
                     const std::string& path) {
  // "any" is not a key of eventTypes; its document is the separate root type.
  const TypeInfo& root =
      category == "any" ? schema.anyEventType : schema.eventTypes.at(category).type;
  const TypeInfo* type = At(root, path);
  return type == nullptr ? "missing" : type->ToString();
}

// The table must name every category: equal sizes, together with each name being found, leave no
// room for an extra one.
TEST(EventSchemaTest, HoldsEveryCategoryWithItsMaskAndDocumentSize) {
  const TypeSchema schema = BuildEventSchema();
  const struct {
    const char* name;
    uint64_t mask;
    size_t paths;
  } cases[] = {
      {"api", 0x4000, 247},
      {"authentication", 0x80, 202},
      {"clr", 0x800, 112},
      {"configuration", 0x80, 202},
      {"credential_access", 0x10000, 118},
      {"dns", 0x2, 133},
      {"file", 0x4, 151},
      {"library", 0x400, 155},
      {"network", 0x8, 133},
      {"powershell", 0x1000, 112},
      {"process", 0x10, 216},
      {"registry", 0x20, 121},
      {"session", 0x80, 202},
      {"test", 0x40000, 120},
      {"volume_device", 0x8000, 129},
  };
  ASSERT_EQ(schema.eventTypes.size(), std::size(cases));
  // Masks and document addresses are collected as sets, so their sizes count the distinct ones
  // among the 15 names.
  std::set<uint64_t> masks;
  std::set<const void*> documents;
  size_t declarations = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fatal, because the at() below would throw on a missing name.
    ASSERT_EQ(schema.eventTypes.count(c.name), 1u);
    const EventTypeEntry& entry = schema.eventTypes.at(c.name);
    EXPECT_EQ(entry.mask, c.mask);
    EXPECT_EQ(CountPaths(entry.type), c.paths);
    masks.insert(entry.mask);
    // insert reports true only for a document address not seen before, so a document that several
    // names share adds its fields once. The 202 fields of "authentication" are thus counted once
    // and not three times.
    if (documents.insert(entry.type.fields.get()).second) declarations += c.paths;
  }
  // Three names share mask 0x80, which leaves 15 - 2 = 13 masks.
  EXPECT_EQ(masks.size(), 13u);
  EXPECT_EQ(documents.size(), 13u);
  EXPECT_EQ(declarations, 1949u);
  // Far below the 1949 declarations, since a field that several documents declare appears once in
  // the union.
  EXPECT_EQ(CountPaths(schema.anyEventType), 540u);
  EXPECT_EQ(schema.eventTypes.count("any"), 0u);
  EXPECT_TRUE(schema.aliases.empty());
  EXPECT_TRUE(schema.blockedAliases.empty());
}

// Rows that expect "missing" matter as much as the others: they pin that a field is absent from
// one category although another may have it, and that names are case-sensitive, as with
// Effective_process and effective_process.
TEST(EventSchemaTest, GivesFieldsTheirTypes) {
  const TypeSchema schema = BuildEventSchema();
  const struct {
    const char* category;
    const char* path;
    const char* type;
  } cases[] = {
      {"any", "registry.hive", "string"},
      // Every leaf of the host object the conversions write.
      {"process", "host.hostname", "string"},
      {"file", "host.mac", "string[]"},
      {"registry", "host.os.Ext.variant", "string"},
      {"test", "host.os.version", "string"},
      {"any", "winlog.event_data.SamAccountName", "string"},
      {"any", "winlog.event_data.UserAccountControl", "string[]"},
      {"process", "Effective_process.pid", "unsigned integer"},
      {"process", "effective_process.pid", "missing"},
      {"process", "process.code_signature", "object{...}"},
      {"process", "process.code_signature.thumbprint_sha256", "string"},
      {"process", "process.Ext.code_signature", "object{...}[]"},
      {"process", "Effective_process.code_signature.thumbprint_sha256", "missing"},
      {"process", "process.parent.thread.Ext.call_stack_summary_original", "missing"},
      {"process", "process.parent.thread.id", "missing"},
      {"process", "process.thread.Ext.call_stack_summary_original", "string"},
      {"process", "process.thread.id", "unsigned integer"},
      {"process", "process.thread.Ext.call_stack.instruction_pointer", "unsigned integer"},
      {"file", "file.size", "signed integer"},
      {"process", "process.uptime", "signed integer"},
      {"network", "destination.bytes", "signed integer"},
      {"network", "source.bytes", "signed integer"},
      {"file", "file.Ext.windows.zone_identifier", "signed integer"},
      {"library", "dll.Ext.size", "unsigned integer"},
      {"volume_device", "volume.size", "unsigned integer"},
      {"network", "http.request.body.bytes", "unsigned integer"},
      {"file", "file.Ext.entropy", "double"},
      {"process", "process.Ext.relative_file_creation_time", "double"},
      {"process", "process.Ext.session_info.relative_password_age", "double"},
      {"file", "file.Ext.header_data", "unsigned integer[]"},
      {"dns", "event.action", "string[]"},
      {"dns", "event.kind", "string"},
      {"dns", "event.code", "missing"},
      {"session", "event.code", "string"},
      {"session", "user.target.name", "string"},
      {"api", "process.Ext.hidden.behaviors.api", "string[]"},
      {"api", "process.Ext.api.hidden.call_stack_etw", "string"},
      {"api", "process.Ext.api.metadata.amsi_logs.entries", "string[]"},
      {"clr", "process.parent.pid", "missing"},
      {"file", "process.parent.pid", "unsigned integer"},
      {"test", "diagnostic_submessage.string", "string"},
  };
  // The trace names category and path, since the type text alone would not tell which row failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.category) + " " + c.path);
    EXPECT_EQ(TypeText(schema, c.category, c.path), c.type);
  }
}

// Separates sharing from equality: comparing fields compares addresses, comparing the types
// compares what they hold.
TEST(EventSchemaTest, NamesOfOneDocumentShareIt) {
  const TypeSchema schema = BuildEventSchema();
  const auto& auth = schema.eventTypes.at("authentication");
  for (const char* name : {"session", "configuration"}) {
    EXPECT_EQ(schema.eventTypes.at(name).type.fields, auth.type.fields) << name;
  }
  const auto& clr = schema.eventTypes.at("clr");
  const auto& powershell = schema.eventTypes.at("powershell");
  // These two have documents of equal content but separate storage, so the pointers differ while
  // the types compare equal.
  EXPECT_NE(clr.type.fields, powershell.type.fields);
  EXPECT_TRUE(clr.type == powershell.type);
  EXPECT_NE(clr.mask, powershell.mask);
}

// Two builds must share no field map, while a copy of one build shares its maps and has alias
// lists of its own.
TEST(EventSchemaTest, EveryBuildIsIndependentAndCopiesKeepTheirOwnBindings) {
  const TypeSchema first = BuildEventSchema();
  const TypeSchema second = BuildEventSchema();
  EXPECT_NE(first.eventTypes.at("file").type.fields, second.eventTypes.at("file").type.fields);
  EXPECT_TRUE(first.anyEventType == second.anyEventType);
  // The root is a copy of its own, not the first category's document.
  EXPECT_NE(first.anyEventType.fields, first.eventTypes.at("api").type.fields);

  TypeSchema copy = first;
  // The alias goes into the copy only; if the lists were shared, the two checks on `first` below
  // would find it.
  copy.aliases.push_back({"a", std::make_shared<TypeInfo>(first.eventTypes.at("file").type), 1});
  copy.blockedAliases.push_back("a");
  EXPECT_TRUE(first.aliases.empty());
  EXPECT_TRUE(first.blockedAliases.empty());
  // Copying a schema does not clone the documents, so the field maps are to be treated as
  // read-only.
  EXPECT_EQ(copy.eventTypes.at("file").type.fields, first.eventTypes.at("file").type.fields);
}

// Gathers every offending path instead of stopping at the first. Starting at the root type covers
// the union of the documents in one walk.
TEST(EventSchemaTest, NoArrayHoldsArraysAndNoFieldIsNull) {
  const TypeSchema schema = BuildEventSchema();
  std::vector<std::string> faults;
  // A std::function and not a plain lambda, because the body calls itself by name through the
  // reference capture.
  std::function<void(const TypeInfo&, const std::string&)> visit = [&](const TypeInfo& type,
                                                                       const std::string& path) {
    if (type.IsNull()) faults.push_back(path + " is null");
    if (type.kind == TyqLib::Types::Array) {
      // An array without an element type is reported by the same check as an array of arrays.
      // Among primitives, only strings and unsigned integers are accepted as elements.
      if (!type.element || type.element->kind == TyqLib::Types::Array) {
        faults.push_back(path + " holds no element or arrays");
      } else if (type.element->IsPrimitive() && !type.element->IsPrimitive(TyqLib::Types::String) &&
                 !type.element->IsPrimitive(TyqLib::Types::UnsignedInteger)) {
        faults.push_back(path + " holds " + type.element->ToString());
      } else {
        // The element keeps the array's path, so its members are reported as if they stood
        // directly below the array.
        visit(*type.element, path);
      }
    }
    if (type.kind == TyqLib::Types::Object && type.fields) {
      // The walk starts with an empty path, so reported paths begin with a dot, as in
      // ".registry.hive".
      for (const auto& [name, member] : *type.fields) visit(member, path + "." + name);
    }
  };
  visit(schema.anyEventType, "");
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(faults.empty()) << faults.front();
}

// A query on `category` testing that the dotted `path` is present.
NimboStatus ResolvePath(const TypeSchema& schema, const std::string& category,
                        const std::string& path) {
  namespace Ast = TyqLib::Ast;
  std::stringstream parts(path);
  std::string part;
  // The first component becomes the top-level field and each later one an Attribute around what
  // was built so far: "file.size.bytes" becomes bytes of (size of file).
  std::getline(parts, part, '.');
  Ast::ExprPtr field = std::make_shared<Ast::TopLevelField>(Ast::EmptyLocation(), part);
  while (std::getline(parts, part, '.')) {
    field = std::make_shared<Ast::Attribute>(Ast::EmptyLocation(), field, part);
  }
  // Comparing with null suits fields of different types; the table below resolves an unsigned
  // integer, strings and a string array this way.
  auto condition = std::make_shared<Ast::NotEqual>(
      Ast::EmptyLocation(), field, std::make_shared<Ast::Null>(Ast::EmptyLocation()));
  auto query = std::make_shared<Ast::EventFilter>(Ast::EmptyLocation(), category, condition);
  return query->Resolve(schema);
}

// The failing rows differ in cause: wrong case in a name, a field of another category's document,
// an unknown category, and a member asked of a scalar.
TEST(EventSchemaTest, QueriesResolveAgainstIt) {
  const TypeSchema schema = BuildEventSchema();
  const struct {
    const char* category;
    const char* path;
    NimboStatus status;
  } cases[] = {
      {"process", "Effective_process.pid", kStatusSuccess},
      {"process", "effective_process.pid", kStatusSemanticErrorInTYQSource},
      {"any", "registry.hive", kStatusSuccess},
      {"any", "winlog.event_data.SamAccountName", kStatusSuccess},
      {"session", "winlog.event_data.UserAccountControl", kStatusSuccess},
      {"dns", "winlog.event_data.SamAccountName", kStatusSemanticErrorInTYQSource},
      {"processes", "process.pid", kStatusSemanticErrorInTYQSource},
      {"file", "file.size.bytes", kStatusSemanticErrorInTYQSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.category) + " " + c.path);
    EXPECT_EQ(ResolvePath(schema, c.category, c.path), c.status);
  }
}

}  // namespace
}  // namespace EventLib
