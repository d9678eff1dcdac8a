/*
 * Resolves field paths to types and compiles them to typed reads. Resolution starts at the root: a
 * top-level name becomes either a member of the event or a sequence alias, an attribute then looks
 * its name up in its base's fields, and an index takes its base's element type. Compiling depends
 * on those types, because they select the read instruction, and emits the base before the read.
 * Except for an index, whose type is derived on demand, a node here has no type until it is
 * resolved.
 */
#include "tyq/ast/operands/field_path.h"

#include <algorithm>

#include "core/logging/unit_trace.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operators/array_search.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_Path";

// Member reads by primitive type, and the untyped read for arrays and
// objects.
NimboStatus PickCode(const Types::TypeInfo& type, const uint8_t (&typed)[6], uint8_t untyped,
                     uint8_t& code) {
  // The untyped read covers whatever is not primitive, so the table is consulted for primitives
  // alone.
  if (!type.IsPrimitive()) {
    code = untyped;
    return kStatusSuccess;
  }
  // Keeps the subscript inside the six entries and rejects null, whose slot holds only a
  // placeholder 0.
  if (type.primitive < Types::Boolean || type.primitive > Types::String ||
      type.primitive == Types::Null) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  code = typed[type.primitive];
  return kStatusSuccess;
}

// Indexed by PrimitiveType (null has no read of its own).
constexpr uint8_t kMemberCodes[6] = {
    VM::GetMemberBool,   VM::GetMemberDouble,   0,
    VM::GetMemberSigned, VM::GetMemberUnsigned, VM::GetMemberString};
// Must keep the same slot order as kMemberCodes, since PickCode indexes either table by the
// primitive type.
constexpr uint8_t kItemCodes[6] = {VM::GetItemBool,   VM::GetItemDouble,   0,
                                   VM::GetItemSigned, VM::GetItemUnsigned, VM::GetItemString};

}  // namespace

// Compares the written name only, so it gives the same answer before and after resolution.
bool TopLevelField::Equals(const Node& other) const {
  return name == static_cast<const TopLevelField&>(other).name;
}

NimboStatus TopLevelField::Resolve(ResolveContext& context) {
  const Types::TypeInfo& document = context.document;
  // Membership is tested first, so an event field hides a sequence alias of the same name. A
  // document type without a field table has no members.
  const bool member = document.kind == Types::Object && document.fields &&
                      document.fields->find(name) != document.fields->end();
  if (member) {
    // The member form reads the name from a fresh Document root, exactly as an explicit path step
    // would.
    target = std::make_shared<Attribute>(location, std::make_shared<Document>(), name);
  } else {
    target = std::make_shared<EventDocument>(location, name);
  }
  // The target is resolved even when it was chosen as an alias by elimination; an unknown name is
  // refused there.
  TK_UNIT_RETURN_IF_ERROR(kUnit, target->Resolve(context));
  Types::TypeInfo resolved;
  TK_UNIT_RETURN_IF_ERROR(kUnit, target->GetType(resolved));
  // The type has to be stored on this node as well, because its own ComputeType only fails.
  type = std::move(resolved);
  typeResolved = true;
  return kStatusSuccess;
}

// A name that is not a member of the event is a sequence alias: the whole
// event an earlier term matched, an object and never an array, so there is
// nothing to search over. Used where a value or a condition belongs, it is
// left as it is and the type checks refuse it with its position, as they
// refuse any other object there (a rule from outside is no internal fault).
NimboStatus TopLevelField::RewriteArrayAccess(ExprPtr& replacement) {
  // A missing target means Resolve has not run, which is an internal failure and not an error in
  // the query.
  if (!target) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (dynamic_cast<Attribute*>(target.get()) == nullptr) return kStatusSuccess;
  return target->RewriteArrayAccess(replacement);
}

NimboStatus TopLevelField::CollectArrayAccess(std::vector<ArrayBinding>& bindings,
                                              ExprPtr& replacement) {
  if (!target) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (dynamic_cast<Attribute*>(target.get()) == nullptr) return kStatusSuccess;
  // Passing the call on makes the binding hold a copy of the resolved attribute, not this wrapper.
  return target->CollectArrayAccess(bindings, replacement);
}

NimboStatus TopLevelField::Compile(VM::Program& program, uint64_t& emitted, bool as_condition) {
  if (!target) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  TK_UNIT_RETURN_IF_ERROR(kUnit, target->Compile(program, emitted, as_condition));
  return kStatusSuccess;
}

NimboStatus TopLevelField::ComputeType(Types::TypeInfo&) {
  return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
}

// The root's type is whatever the context gives for the event, so attributes above it look their
// names up in that table.
NimboStatus Document::Resolve(ResolveContext& context) {
  type = context.document;
  typeResolved = true;
  return kStatusSuccess;
}

NimboStatus Document::Compile(VM::Program& program, uint64_t& emitted, bool) {
  program.Append(VM::PushEventRoot, 0);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus Document::ComputeType(Types::TypeInfo&) {
  return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
}

NimboStatus EventDocument::Resolve(ResolveContext& context) {
  if (context.schema == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  const Types::TypeSchema& schema = *context.schema;
  const auto& blocked = schema.blockedAliases;
  // Checked before the alias list, so a blocked alias gets the message about where it may not be
  // used and not the one for an unknown name.
  if (std::find(blocked.begin(), blocked.end(), alias) != blocked.end()) {
    // The message is formatted only when warnings are logged; the error status is returned either
    // way.
    if (Logging::IsLevelEnabled(kLogWarning)) {
      std::string text;
      FormatError(
          location, text,
          "Sequence alias " + alias + " can't be used in an ancestry filter, until, or by key");
      TK_UNIT_LOG(kUnit, kLogWarning, "%s", text.c_str());
    }
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  for (const Types::SequenceAlias& entry : schema.aliases) {
    if (entry.name != alias) continue;
    // The alias's number becomes the operand that tells the machine which matched event to push.
    position = static_cast<uint16_t>(entry.number);
    // An alias without a type still resolves, with a default TypeInfo.
    type = entry.type ? *entry.type : Types::TypeInfo();
    typeResolved = true;
    return kStatusSuccess;
  }
  // Names that are neither event members nor aliases end here, which is why the message speaks of
  // a field.
  LogError(kUnit, "Unknown top-level field " + alias);
  return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
}

NimboStatus EventDocument::Compile(VM::Program& program, uint64_t& emitted, bool) {
  program.Append(VM::PushSequenceEvent, position);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus EventDocument::ComputeType(Types::TypeInfo&) {
  return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
}

// Carries the resolved type along, so a copy can be typed and compiled without resolving it again.
// The base is shared with the original, not cloned.
Attribute::Attribute(const Attribute& other)
    : Expression(other.location), base(other.base), name(other.name) {
  type = other.type;
  typeResolved = other.typeResolved;
}

bool Attribute::Equals(const Node& other) const {
  const auto& that = static_cast<const Attribute&>(other);
  return name == that.name && base && that.base && NodesEqual(base.get(), *that.base);
}

// The base goes first because its field table decides this type. For a.b.c, a is resolved, b is
// looked up in a's fields and c in b's.
NimboStatus Attribute::Resolve(ResolveContext& context) {
  if (!base) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  TK_UNIT_RETURN_IF_ERROR(kUnit, base->Resolve(context));
  Types::TypeInfo base_type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, base->GetType(base_type));
  if (base_type.kind == Types::Object) {
    // An object without a field table falls through to the same unknown-field error as one that
    // lacks the name.
    if (base_type.fields) {
      auto it = base_type.fields->find(name);
      if (it != base_type.fields->end()) {
        type = it->second;
        typeResolved = true;
        return kStatusSuccess;
      }
    }
    LogError(kUnit, "Unknown field " + name);
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  LogError(kUnit, "Expected an object, not " + base_type.ToString());
  return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
}

NimboStatus Attribute::RewriteArrayAccess(ExprPtr&) {
  // Nothing to lift: a member that is a whole condition is its own value.
  // Handing an array-typed one to the collection would read an element
  // variable that no search binds, failing every evaluation; left as it is,
  // its array type is refused by the condition's boolean check.
  return kStatusSuccess;
}

NimboStatus Attribute::CollectArrayAccess(std::vector<ArrayBinding>& bindings,
                                          ExprPtr& replacement) {
  Types::TypeInfo own;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetType(own));
  // Success with the replacement left alone tells the caller that this member needs no search.
  if (own.kind != Types::Array) return kStatusSuccess;
  if (!own.element) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  // The binding needs an owning pointer and this method has only the bare object, so it hands over
  // a copy with the type already set.
  auto copy = std::make_shared<Attribute>(*this);
  TK_UNIT_RETURN_IF_ERROR(kUnit, BindArrayVariable(bindings, copy, replacement));
  return kStatusSuccess;
}

NimboStatus Attribute::Compile(VM::Program& program, uint64_t& emitted, bool) {
  if (!base) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  uint16_t index = 0;
  // Interning first means a full string pool fails before the base has appended anything.
  TK_UNIT_RETURN_IF_ERROR(kUnit, InternString(program, name, index));
  TK_UNIT_RETURN_IF_ERROR(kUnit, base->Compile(program, emitted, false));
  Types::TypeInfo own;
  // The stored type picks the instruction. A string member read from the event root compiles to
  // PushEventRoot and then GetMemberString with the name's pool index.
  if (GetType(own) != kStatusSuccess) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  uint8_t code = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, PickCode(own, kMemberCodes, VM::GetMember, code));
  program.Append(code, index);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus Attribute::ComputeType(Types::TypeInfo&) {
  return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
}

bool Index::Equals(const Node& other) const {
  const auto& that = static_cast<const Index&>(other);
  return index == that.index && base && that.base && NodesEqual(base.get(), *that.base);
}

// Sets no type itself: ComputeType derives it from the resolved base when asked.
NimboStatus Index::Resolve(ResolveContext& context) {
  if (!base) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  TK_UNIT_RETURN_IF_ERROR(kUnit, base->Resolve(context));
  return kStatusSuccess;
}

// Peels one array level off the base's type: indexing an array of strings gives a string, and
// Compile then picks GetItemString.
NimboStatus Index::ComputeType(Types::TypeInfo& out) {
  if (!base) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Types::TypeInfo base_type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, base->GetType(base_type));
  if (base_type.kind != Types::Array) {
    LogError(kUnit, "Unable to index into non-array type: " + base_type.ToString());
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  if (!base_type.element) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  out = *base_type.element;
  return kStatusSuccess;
}

NimboStatus Index::Compile(VM::Program& program, uint64_t& emitted, bool) {
  if (!base) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  TK_UNIT_RETURN_IF_ERROR(kUnit, base->Compile(program, emitted, false));
  Types::TypeInfo own;
  if (GetType(own) != kStatusSuccess) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  uint8_t code = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, PickCode(own, kItemCodes, VM::GetItem, code));
  // The operand has 16 bits. 65535 still fits, while 65536 would wrap to 0 and read the first
  // element, so it is refused.
  if (index > 0xFFFF) return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
  program.Append(code, static_cast<uint16_t>(index));
  ++emitted;
  return kStatusSuccess;
}

}  // namespace TyqLib::Ast
