/*
 * Interprets compiled condition programs on a stack of nullable values. An evaluation builds a
 * fresh context, runs the code from its first instruction and takes the one value left as the
 * result. Instructions pop their operands and push a result; missing data becomes null and mostly
 * flows through as null, while a broken program, such as one with a bad pool index or too few
 * operands, fails the run. Loop instructions run their body through a nested call on the same
 * stack, with the current element in a register. Strings on the stack are borrowed from the
 * program, the event, the document or the context's temporaries.
 */
#include "tyq/vm/machine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/logging/unit_trace.h"
#include "document/values/quorvel_map.h"
#include "document/values/quorvel_value.h"
#include "platform/hashing/platform_hash.h"
#include "tyq/util/string_utils.h"

namespace TyqLib::VM {

// While this is null, ProcessDescendantOf answers null instead of failing.
DescendantOfFunction DescendantOfService = nullptr;

namespace {

constexpr const char* kUnit = "VM_Expression";

// Null is simply a default StackValue: the other makers set `present`, this one does not.
StackValue NullValue() { return StackValue(); }

// Like the makers after it, sets `present` and one payload field. The value carries no type tag,
// so the instruction that reads it must be the one meant for that field; the program's compiler
// has to keep the two in step.
StackValue BoolValue(bool b) {
  StackValue v;
  v.present = true;
  v.b = b;
  return v;
}

StackValue UnsignedValue(uint64_t u) {
  StackValue v;
  v.present = true;
  v.u = u;
  return v;
}

StackValue SignedValue(int64_t s) {
  StackValue v;
  v.present = true;
  v.s = s;
  return v;
}

StackValue DoubleValue(double d) {
  StackValue v;
  v.present = true;
  v.d = d;
  return v;
}

// Borrows the bytes. Whoever owns them has to live until the run has finished with the value; text
// made during a run goes through ExecutionContext::Keep for that reason.
StackValue StringValue(const char* data, uint64_t length) {
  StackValue v;
  v.present = true;
  v.text = data;
  v.length = length;
  return v;
}

StackValue ElementValue(const DataElement* element) {
  StackValue v;
  v.present = true;
  v.element = element;
  return v;
}

StackValue DocumentValue(const Quorvel::QuorvelAbstract* value) {
  StackValue v;
  v.present = true;
  v.value = value;
  return v;
}

std::string_view View(const StackValue& v) { return std::string_view(v.text, v.length); }

// Byte order of two texts, a prefix first.
int CompareText(const StackValue& a, const StackValue& b) {
  const size_t n = std::min(a.length, b.length);
  // memcmp must not be given a null pointer even for length 0, which an empty text may carry. If
  // the common part is equal the shorter text comes first: "ab" against "abc" gives -1.
  const int c = n == 0 ? 0 : std::memcmp(a.text, b.text, n);
  if (c != 0) return c;
  return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
}

// Null counts as false here, which is how a condition that could not be decided ends up as no
// match.
bool Truthy(const StackValue& v) { return v.present && v.b; }

// The typed value of a data element, or null when its kind differs.
StackValue TypedElement(const DataElement* element, uint8_t kind_wanted) {
  // There is no conversion between kinds: a signed element read as unsigned gives null, even when
  // its value would fit.
  if (element == nullptr || element->kind() != kind_wanted) return NullValue();
  switch (kind_wanted) {
    case kDataBool:
      return BoolValue(element->AsBool());
    case kDataDouble:
      return DoubleValue(element->AsDouble());
    case kDataInt64:
      return SignedValue(element->AsInt64());
    case kDataUInt64:
      return UnsignedValue(element->AsUInt64());
    case kDataString:
      // Points into the element's own string, so the event has to outlive the run.
      return StringValue(element->AsString().data(), element->AsString().size());
    default:
      return NullValue();
  }
}

// The element kind each typed read of 12..23 and 24..28 wants.
uint8_t MemberKind(uint8_t opcode) {
  switch (opcode) {
    case GetMemberUnsigned:
    case GetItemUnsigned:
    case BindUnsigned:
      return kDataUInt64;
    case GetMemberSigned:
    case GetItemSigned:
    case BindSigned:
      return kDataInt64;
    case GetMemberDouble:
    case GetItemDouble:
    case BindDouble:
      return kDataDouble;
    case GetMemberBool:
    case GetItemBool:
    case BindBool:
      return kDataBool;
    case GetMemberString:
    case GetItemString:
    case BindString:
      return kDataString;
  }
  // Opcodes without a typed read end here; TypedElement has no case for this kind and answers
  // null.
  return kDataNull;
}

// The set must be sorted ascending. In {2, 5, 9} a search for 6 stops at 9, and as 6 < 9 the
// answer is false; a search for 5 stops at 5 and is found.
template <typename T>
bool InSortedSet(const Mem::TrackedVector<T>& set, const T& needle) {
  auto it = std::lower_bound(set.begin(), set.end(), needle);
  return it != set.end() && !(needle < *it);
}

std::string FormatDouble(double d) {
  // "%f" prints the largest finite double as 309 digits, a point and 6 decimals, so 512 bytes hold
  // it with its sign.
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof(buffer), "%f", d);
  if (n >= 0 && static_cast<size_t>(n) < sizeof(buffer)) return std::string(buffer, n);
  std::string text(static_cast<size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", d);
  return text;
}

// Signed arithmetic that wraps: done on the unsigned bits.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// The smallest int64_t has no positive counterpart and comes back as itself.
int64_t WrapNeg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

// FindMember, trying first the position where the instruction at `pc`
// found its name last time: the documents of one event type have their
// members in the same places, so most lookups cost one comparison. Member
// names are unique within an object, so a hit is the member FindMember
// would find.
bool FindMemberHinted(const DataElement& object, const Mem::TrackedString& name,
                      const Program& program, uint64_t pc, const DataElement*& out) {
  // Without a hint slot for this instruction, or on something that is no object, the plain lookup
  // decides alone.
  if (object.kind() != kDataObject || pc >= program.memberHints.size()) {
    return object.FindMember(name.data(), name.size(), &out);
  }
  const std::vector<DataEntry>& entries = object.AsObject();
  // Threads running the same program may share the slot, so it is read and written atomically.
  // Relaxed order is enough, because the hint is just a guess: it is bounds-checked and the name
  // compared before it is used, and a stale one costs a full lookup.
  std::atomic_ref<uint16_t> hint(program.memberHints[pc]);
  const size_t guess = hint.load(std::memory_order_relaxed);
  if (guess < entries.size() && std::string_view(entries[guess].name) == std::string_view(name)) {
    out = &entries[guess].value;
    return true;
  }
  if (!object.FindMember(name.data(), name.size(), &out)) return false;
  // Turns the address of the found value back into its position: the values of neighbouring
  // entries lie sizeof(DataEntry) apart. The lookup succeeded, so the list is not empty and
  // front() may be read.
  const auto offset =
      reinterpret_cast<uintptr_t>(out) - reinterpret_cast<uintptr_t>(&entries.front().value);
  const size_t index = offset / sizeof(DataEntry);
  // The slot has 16 bits, so later positions are not remembered. The last comparison proves that
  // the position really leads to the found value before it is stored.
  if (index <= UINT16_MAX && index < entries.size() && &entries[index].value == out) {
    hint.store(static_cast<uint16_t>(index), std::memory_order_relaxed);
  }
  return true;
}

NimboStatus Fail(const Instruction& instruction, NimboStatus status) {
  TK_UNIT_LOG(kUnit, kLogDebug, "Error executing instruction: opcode=%d, operand=%d",
              static_cast<int>(instruction.opcode), static_cast<int>(instruction.operand));
  return TK_UNIT_FAIL(kUnit, status);
}

// Runs from the current pc until the code ends or a halt.
NimboStatus RunLoop(ExecutionContext& context) {
  const auto& code = context.program->code;
  const size_t size = code.size();
  while (!context.halted && context.pc < size) {
    // `pc` moves on before the instruction runs. Jumps are therefore relative to the next
    // instruction, a loop finds its body at `pc`, and the member lookup uses pc - 1 for its own
    // position.
    const Instruction& instruction = code[context.pc++];
    const NimboStatus status = ExecuteInstruction(context, instruction);
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

// Runs a whole program, which has to leave exactly one value. More or fewer means that the code is
// not balanced, and that is reported as a failure instead of guessing which value was meant.
NimboStatus Run(ExecutionContext& context, StackValue& out) {
  const uint64_t saved = context.pc;
  context.pc = 0;
  const NimboStatus status = RunLoop(context);
  // Cleared even on failure, so that a halt does not outlast the run it ended.
  context.halted = false;
  if (status != kStatusSuccess) {
    context.pc = saved;
    return TK_UNIT_FAIL(kUnit, status);
  }
  if (context.stack.size() != 1) {
    context.pc = saved;
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  out = context.stack.top();
  context.stack.pop();
  context.pc = saved;
  return kStatusSuccess;
}

}  // namespace

// Gives a text made during the run an owner that lasts as long as the context. The returned view
// points into the stored string, and a short string holds its bytes inside the object itself, so
// the container must leave earlier strings in place when new ones are added.
StackValue ExecutionContext::Keep(std::string text) {
  temporaries.push_front(std::move(text));
  const std::string& kept = temporaries.front();
  return StringValue(kept.data(), kept.size());
}

// Runs a loop body once from `start` and puts `pc` back afterwards, so the loop instruction can
// run it again. Unlike Run it takes just the top value, since operands of the surrounding
// expression may lie below. A body must therefore push exactly one value, and must close with Halt
// unless it ends the code, because RunLoop would otherwise run on into what follows the loop.
NimboStatus RunBody(ExecutionContext& context, StackValue& out, uint64_t start) {
  const uint64_t saved = context.pc;
  context.pc = start;
  const NimboStatus status = RunLoop(context);
  // The halt ended the body alone; left set, it would also stop the loop of the program around it.
  context.halted = false;
  if (status != kStatusSuccess) {
    context.pc = saved;
    return TK_UNIT_FAIL(kUnit, status);
  }
  if (context.stack.empty()) {
    context.pc = saved;
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  out = context.stack.top();
  context.stack.pop();
  context.pc = saved;
  return kStatusSuccess;
}

NimboStatus EvaluateCondition(const Program& program, const RuleEvent* event,
                              const std::vector<std::shared_ptr<RuleEvent>>* sequence_events,
                              bool& result) {
  // The context is new for each evaluation, so no stack value, register or temporary passes from
  // one event to the next.
  ExecutionContext context(program);
  context.event = event;
  context.sequenceEvents = sequence_events;
  StackValue value;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Run(context, value));
  // A null outcome becomes false. On a failed run the macro returns earlier and `result` keeps
  // what the caller put there.
  result = Truthy(value);
  return kStatusSuccess;
}

NimboStatus EvaluateCondition(const Program& program, const RuleEvent* event, bool& result) {
  return EvaluateCondition(program, event, nullptr, result);
}

NimboStatus EvaluateDocumentCondition(const Program& program, Quorvel::QuorvelMap* document,
                                      bool& result) {
  ExecutionContext context(program);
  // Programs for documents start from PushDocument, which fails when this is not set.
  context.document = document;
  StackValue value;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Run(context, value));
  result = Truthy(value);
  return kStatusSuccess;
}

// Computes a value instead of a verdict. The stack value has no tag, so the program's declared
// result kind says which field to read; a null result is passed on as a null element, whatever
// that kind is.
NimboStatus EvaluateValue(const Program& program, const RuleEvent* event, DataElement& out) {
  ExecutionContext context(program);
  context.event = event;
  StackValue value;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Run(context, value));
  if (!value.present) {
    DataElement null;
    out.MoveAssign(null);
    return kStatusSuccess;
  }
  DataElement result;
  switch (program.resultKind) {
    case Types::Boolean:
      result = DataElement(value.b);
      break;
    case Types::Double:
      result = DataElement(value.d);
      break;
    case Types::SignedInteger:
      result = DataElement(value.s);
      break;
    case Types::UnsignedInteger:
      result = DataElement(value.u);
      break;
    case Types::String:
      // Copied, because the bytes may belong to the context's temporaries, which end with this
      // function.
      result = DataElement(std::string(View(value)));
      break;
    // A null result has already returned above, so a value that is present contradicts the
    // declared kind.
    case Types::Null: {
      DataElement null;
      out.MoveAssign(null);
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    }
    default:
      return kStatusSuccess;
  }
  out.MoveAssign(result);
  return kStatusSuccess;
}

// Carries out one instruction; `pc` must already point past it, as RunLoop leaves it. Operands are
// popped in reverse order of pushing, so the right-hand side comes off first. By convention a pool
// index out of range or an empty stack is a failure, whereas an absent member or a value of
// another kind pushes null.
NimboStatus ExecuteInstruction(ExecutionContext& context, const Instruction& instruction) {
  auto& stack = context.stack;
  const Program& program = *context.program;
  const uint16_t operand = instruction.operand;
  const uint8_t op = instruction.opcode;

  // Pops into `v`; an empty stack fails the instruction.
#define TYQ_POP(v)                                                       \
  if (stack.empty()) return Fail(instruction, kStatusUnexpectedFailure); \
  const StackValue v = stack.top();                                      \
  stack.pop()

  switch (op) {
    case PushNull:
      stack.push(NullValue());
      return kStatusSuccess;
    case PushBool:
      stack.push(BoolValue(operand == 1));
      return kStatusSuccess;
    // The pool holds plain 64-bit words. Signed and double constants are pushed as the same bits
    // and read later through the field that the next instruction uses.
    case PushUnsigned:
    case PushSigned:
    case PushDouble:
      if (operand >= program.numbers.size()) return Fail(instruction, kStatusUnexpectedFailure);
      stack.push(UnsignedValue(program.numbers[operand]));
      return kStatusSuccess;
    case PushString: {
      if (operand >= program.strings.size()) return Fail(instruction, kStatusUnexpectedFailure);
      const auto& text = program.strings[operand];
      stack.push(StringValue(text.data(), text.size()));
      return kStatusSuccess;
    }
    case LoadVariable:
      // Registers belong to the loops now running, the outermost at index 0, so outside a loop any
      // index is out of range.
      if (operand >= context.registers.size()) {
        return Fail(instruction, kStatusUnexpectedFailure);
      }
      stack.push(context.registers[operand]);
      return kStatusSuccess;
    case UnsignedToSigned: {
      TYQ_POP(a);
      stack.push(a);  // The same 64 bits.
      return kStatusSuccess;
    }
    case UnsignedToDouble: {
      TYQ_POP(a);
      stack.push(a.present ? DoubleValue(static_cast<double>(a.u)) : NullValue());
      return kStatusSuccess;
    }
    case SignedToDouble: {
      TYQ_POP(a);
      stack.push(a.present ? DoubleValue(static_cast<double>(a.s)) : NullValue());
      return kStatusSuccess;
    }
    case PushEventRoot:
      // No event gives null here, but PushSequenceEvent treats a missing event as a failure.
      stack.push(context.event != nullptr ? ElementValue(&context.event->root) : NullValue());
      return kStatusSuccess;
    case PushSequenceEvent: {
      if (context.sequenceEvents == nullptr || operand >= context.sequenceEvents->size() ||
          !(*context.sequenceEvents)[operand]) {
        return Fail(instruction, kStatusUnexpectedFailure);
      }
      stack.push(ElementValue(&(*context.sequenceEvents)[operand]->root));
      return kStatusSuccess;
    }
    case GetMember:
    case GetMemberUnsigned:
    case GetMemberSigned:
    case GetMemberDouble:
    case GetMemberBool:
    case GetMemberString: {
      TYQ_POP(a);
      if (!a.present || a.element == nullptr) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      if (operand >= program.strings.size()) return Fail(instruction, kStatusUnexpectedFailure);
      const auto& name = program.strings[operand];
      const DataElement* member = nullptr;
      // pc - 1 is this instruction's own index, so each member access in the code keeps its own
      // hint.
      if (!FindMemberHinted(*a.element, name, program, context.pc - 1, member)) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      stack.push(op == GetMember ? ElementValue(member) : TypedElement(member, MemberKind(op)));
      return kStatusSuccess;
    }
    case GetItem:
    case GetItemUnsigned:
    case GetItemSigned:
    case GetItemDouble:
    case GetItemBool:
    case GetItemString: {
      TYQ_POP(a);
      const DataElement* item = nullptr;
      // An index past the end of the list, or a value that is no list element at all, is absent
      // data and not an error.
      if (!a.present || a.element == nullptr || !a.element->GetElement(operand, &item)) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      stack.push(op == GetItem ? ElementValue(item) : TypedElement(item, MemberKind(op)));
      return kStatusSuccess;
    }
    case BindBool:
    case BindUnsigned:
    case BindSigned:
    case BindDouble:
    case BindString: {
      if (context.registers.empty()) return Fail(instruction, kStatusUnexpectedFailure);
      // Turns the innermost loop's current element into a typed value, in place. After that the
      // register no longer holds an element, so the body may bind once per round; the loop puts a
      // fresh element there for the next one.
      StackValue& reg = context.registers.back();
      if (reg.present) reg = TypedElement(reg.element, MemberKind(op));
      return kStatusSuccess;
    }
    case PushDocument:
      if (context.document == nullptr) return Fail(instruction, kStatusUnexpectedFailure);
      stack.push(DocumentValue(context.document));
      return kStatusSuccess;
    case DocumentGetMember: {
      if (operand >= program.memberNames.size()) {
        return Fail(instruction, kStatusUnexpectedFailure);
      }
      TYQ_POP(a);
      // Asking for a member of something that is no map is treated like a missing member.
      if (!a.present || a.value == nullptr || a.value->Type() != Quorvel::ValueType::Map) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      Quorvel::QuorvelAbstract* member = nullptr;
      const auto* map = static_cast<const Quorvel::QuorvelMap*>(a.value);
      if (map->GetValuePtr(program.memberNames[operand], member) != kStatusSuccess ||
          member == nullptr) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      stack.push(DocumentValue(member));
      return kStatusSuccess;
    }
    case DocumentWalk: {
      TYQ_POP(a);
      // Runs the body, the next `operand` instructions, for each element of a vector, or once on
      // the value itself when it is no vector, so a field may hold one value or many. The first
      // true result ends the walk; without one, the result of the last element visited stands.
      const uint64_t body_start = context.pc;
      const uint64_t after = context.pc + operand;
      if (!a.present) {
        stack.push(NullValue());
        context.pc = after;
        return kStatusSuccess;
      }
      // One register serves the whole walk and is overwritten for each element. It is popped
      // before the status is looked at, so a failing body leaves the registers balanced.
      context.registers.push_back(StackValue());
      StackValue result;  // Null for an empty vector.
      NimboStatus status = kStatusSuccess;
      if (a.value->Type() == Quorvel::ValueType::Vector) {
        const auto* vector = static_cast<const Quorvel::QuorvelVector*>(a.value);
        for (uint64_t i = 0; i < vector->Size(); ++i) {
          Quorvel::QuorvelAbstract* element = nullptr;
          // Unreadable elements are passed over and do not change the result so far.
          if (vector->GetAt(i, element) != kStatusSuccess || element == nullptr) continue;
          context.registers.back() = DocumentValue(element);
          status = RunBody(context, result, body_start);
          if (status != kStatusSuccess || Truthy(result)) break;
        }
      } else {
        context.registers.back() = a;
        status = RunBody(context, result, body_start);
      }
      context.registers.pop_back();
      if (status != kStatusSuccess) return Fail(instruction, status);
      stack.push(result);
      context.pc = after;
      return kStatusSuccess;
    }
    case DocumentToString: {
      TYQ_POP(a);
      if (!a.present || a.value == nullptr) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      // A string is borrowed from the document without a copy; other types have to be turned into
      // new text, which the context then keeps.
      if (a.value->Type() == Quorvel::ValueType::String) {
        const auto view = static_cast<const Quorvel::QuorvelString*>(a.value)->View();
        stack.push(StringValue(view.data(), view.size()));
        return kStatusSuccess;
      }
      std::string text;
      if (a.value->GetString(text) != kStatusSuccess) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      stack.push(context.Keep(std::move(text)));
      return kStatusSuccess;
    }
    case DocumentToUnsigned: {
      TYQ_POP(a);
      uint64_t value = 0;
      // A value that cannot be read as an unsigned number is null and does not fail the run.
      if (!a.present || a.value == nullptr || a.value->GetU64(value) != kStatusSuccess) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      stack.push(UnsignedValue(value));
      return kStatusSuccess;
    }
    case And:
    case Or: {
      TYQ_POP(b);
      TYQ_POP(a);
      // Three-valued logic: one decisive side settles the result even when the other is null.
      // False and null is false, true or null is true, but true and null stays null, since the
      // unknown side could still turn it.
      const bool decisive = op == Or;  // The value that decides alone.
      if ((a.present && a.b == decisive) || (b.present && b.b == decisive)) {
        stack.push(BoolValue(decisive));
      } else if (a.present && b.present) {
        stack.push(BoolValue(!decisive));
      } else {
        stack.push(NullValue());
      }
      return kStatusSuccess;
    }
    case Not: {
      TYQ_POP(a);
      stack.push(a.present ? BoolValue(!a.b) : NullValue());
      return kStatusSuccess;
    }
    case JumpIfFalse:
    case JumpIfTrue: {
      if (stack.empty()) return Fail(instruction, kStatusUnexpectedFailure);
      const StackValue& top = stack.top();
      // The value stays on the stack in either case, ready for the And or Or that combines it with
      // the other side. Null never jumps, because the other side may still decide. `operand` is
      // unsigned, so jumps go forward and cannot form an endless loop.
      if (top.present && top.b == (op == JumpIfTrue)) context.pc += operand;
      return kStatusSuccess;
    }
    case AndJump: {
      if (stack.empty()) return Fail(instruction, kStatusUnexpectedFailure);
      // A true left side says nothing about the result and makes room for the right side. False or
      // null is kept as the result and the right side is skipped, so null here is not refined
      // further as And would do.
      if (Truthy(stack.top())) {
        stack.pop();
      } else {
        context.pc += operand;
      }
      return kStatusSuccess;
    }
    case OrJump: {
      if (stack.empty()) return Fail(instruction, kStatusUnexpectedFailure);
      // The mirror image of AndJump: true is kept and jumps, while false and null are dropped and
      // the right side alone gives the result.
      if (Truthy(stack.top())) {
        context.pc += operand;
      } else {
        stack.pop();
      }
      return kStatusSuccess;
    }
    case PresentToTrue: {
      TYQ_POP(a);
      // A present false also becomes true; the question is whether there is a value, not what it
      // is.
      stack.push(a.present ? BoolValue(true) : NullValue());
      return kStatusSuccess;
    }
    case IsNull: {
      TYQ_POP(a);
      stack.push(BoolValue(!a.present));
      return kStatusSuccess;
    }
    case IsNotNull: {
      TYQ_POP(a);
      stack.push(BoolValue(a.present));
      return kStatusSuccess;
    }
    case IsEmptyList:
    case IsNonEmptyList: {
      TYQ_POP(a);
      // Null and anything that is no list count as empty, so IsEmptyList is true for them and
      // neither instruction ever gives null.
      const bool non_empty = a.present && a.element != nullptr && a.element->kind() == kDataList &&
                             !a.element->AsList().empty();
      stack.push(BoolValue(op == IsNonEmptyList ? non_empty : !non_empty));
      return kStatusSuccess;
    }
    case Coalesce: {
      TYQ_POP(a);
      // `operand` is the answer for null: with operand 0 null becomes false, with any other
      // operand true. A present value passes unchanged.
      stack.push(BoolValue(a.present ? a.b : operand != 0));
      return kStatusSuccess;
    }
    case FoldCase:
    case AsciiLower: {
      TYQ_POP(a);
      if (!a.present) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      // Text that is already folded (no capital, and for the Unicode fold
      // nothing past ASCII) is its own folding: no copy is made.
      const std::string_view text = View(a);
      // Bytes from 0x80 matter to the Unicode fold alone. The ASCII fold leaves them as they are,
      // so for it a text with such bytes and no capital also needs no copy.
      const bool unchanged = std::none_of(text.begin(), text.end(), [op](char c) {
        return (c >= 'A' && c <= 'Z') || (op == FoldCase && static_cast<unsigned char>(c) >= 0x80);
      });
      if (unchanged) {
        stack.push(a);
        return kStatusSuccess;
      }
      stack.push(context.Keep(op == FoldCase ? StringUtils::FoldCase(text)
                                             : StringUtils::AsciiLower(text)));
      return kStatusSuccess;
    }
    case LessUnsigned:
    case LessSigned:
    case LessDouble:
    case LessString:
    case LessEqualUnsigned:
    case LessEqualSigned:
    case LessEqualDouble:
    case LessEqualString:
    case EqualBool:
    case EqualUnsigned:
    case EqualSigned:
    case EqualDouble:
    case EqualString:
    case NotEqualBool:
    case NotEqualUnsigned:
    case NotEqualSigned:
    case NotEqualDouble:
    case NotEqualString:
    case GreaterEqualUnsigned:
    case GreaterEqualSigned:
    case GreaterEqualDouble:
    case GreaterEqualString:
    case GreaterUnsigned:
    case GreaterSigned:
    case GreaterDouble:
    case GreaterString: {
      TYQ_POP(b);
      TYQ_POP(a);
      // Comparing with null is null for the inequality opcodes too, so a missing field does not
      // count as different.
      if (!a.present || !b.present) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      bool r = false;
      switch (op) {
        case LessUnsigned:
          r = a.u < b.u;
          break;
        case LessSigned:
          r = a.s < b.s;
          break;
        case LessDouble:
          r = a.d < b.d;
          break;
        case LessString:
          r = CompareText(a, b) < 0;
          break;
        case LessEqualUnsigned:
          r = a.u <= b.u;
          break;
        case LessEqualSigned:
          r = a.s <= b.s;
          break;
        case LessEqualDouble:
          r = a.d <= b.d;
          break;
        case LessEqualString:
          r = CompareText(a, b) <= 0;
          break;
        case EqualBool:
          r = a.b == b.b;
          break;
        case EqualUnsigned:
          r = a.u == b.u;
          break;
        case EqualSigned:
          r = a.s == b.s;
          break;
        case EqualDouble:
          r = a.d == b.d;
          break;
        case EqualString:
          // Texts of different length cannot be equal, so their bytes are not read.
          r = a.length == b.length && CompareText(a, b) == 0;
          break;
        case NotEqualBool:
          r = a.b != b.b;
          break;
        case NotEqualUnsigned:
          r = a.u != b.u;
          break;
        case NotEqualSigned:
          r = a.s != b.s;
          break;
        case NotEqualDouble:
          r = a.d != b.d;
          break;
        case NotEqualString:
          r = !(a.length == b.length && CompareText(a, b) == 0);
          break;
        case GreaterEqualUnsigned:
          r = a.u >= b.u;
          break;
        case GreaterEqualSigned:
          r = a.s >= b.s;
          break;
        case GreaterEqualDouble:
          r = a.d >= b.d;
          break;
        case GreaterEqualString:
          r = CompareText(a, b) >= 0;
          break;
        case GreaterUnsigned:
          r = a.u > b.u;
          break;
        case GreaterSigned:
          r = a.s > b.s;
          break;
        case GreaterDouble:
          r = a.d > b.d;
          break;
        case GreaterString:
          r = CompareText(a, b) > 0;
          break;
      }
      stack.push(BoolValue(r));
      return kStatusSuccess;
    }
    case InUnsignedSet:
    case InSignedSet:
    case InDoubleSet:
    case InStringSet: {
      const size_t pool_size = op == InUnsignedSet ? program.unsignedSets.size()
                               : op == InSignedSet ? program.signedSets.size()
                               : op == InDoubleSet ? program.doubleSets.size()
                                                   : program.stringSets.size();
      if (operand >= pool_size) return Fail(instruction, kStatusUnexpectedFailure);
      // Popped after the index check; a bad index fails with the stack untouched.
      TYQ_POP(a);
      if (!a.present) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      bool found = false;
      if (op == InUnsignedSet) {
        found = InSortedSet(program.unsignedSets[operand], a.u);
      } else if (op == InSignedSet) {
        found = InSortedSet(program.signedSets[operand], a.s);
      } else if (op == InDoubleSet) {
        found = InSortedSet(program.doubleSets[operand], a.d);
      } else {
        const auto& set = program.stringSets[operand];
        const std::string_view needle = View(a);
        // The lambda compares views, which spares building a tracked string for each search. It
        // must order texts as the set was sorted, that is by bytes.
        auto it = std::lower_bound(set.begin(), set.end(), needle,
                                   [](const Mem::TrackedString& s, std::string_view n) {
                                     return std::string_view(s) < n;
                                   });
        found = it != set.end() && std::string_view(*it) == needle;
      }
      stack.push(BoolValue(found));
      return kStatusSuccess;
    }
    case RegexMatch: {
      if (operand >= program.regexes.size()) return Fail(instruction, kStatusUnexpectedFailure);
      TYQ_POP(a);
      bool matched = false;
      // A match that could not be run, for lack of a compiled pattern for instance, gives null and
      // lets the rest of the condition decide. A pattern that hits the match limit is reported as
      // false instead.
      if (!a.present || StringUtils::RegexMatch(program.regexes[operand].get(), View(a), matched) !=
                            kStatusSuccess) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      stack.push(BoolValue(matched));
      return kStatusSuccess;
    }
    case StartsWith:
    case EndsWith:
    case Contains: {
      TYQ_POP(b);
      TYQ_POP(a);
      if (!a.present || !b.present) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      const std::string_view text = View(a);
      const std::string_view part = View(b);
      bool r;
      if (op == StartsWith) {
        // The size test comes first so that a part longer than the text is refused outright. An
        // empty part is found at the start, at the end and inside of any text.
        r = text.size() >= part.size() && text.substr(0, part.size()) == part;
      } else if (op == EndsWith) {
        r = text.size() >= part.size() && text.substr(text.size() - part.size()) == part;
      } else {
        r = text.find(part) != std::string_view::npos;
      }
      stack.push(BoolValue(r));
      return kStatusSuccess;
    }
    case ByteCount:
    case CharCount: {
      TYQ_POP(a);
      if (!a.present) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      uint64_t count = a.length;
      if (op == CharCount) {
        count = 0;
        // Counts the bytes that do not continue a character, that is those not of the form
        // 10xxxxxx. The two bytes C3 A9 count as 1.
        for (unsigned char c : View(a)) count += (c & 0xC0) != 0x80;
      }
      stack.push(UnsignedValue(count));
      return kStatusSuccess;
    }
    case BoolToString: {
      TYQ_POP(a);
      if (!a.present) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      // Static text outlives the run, so the view needs no temporary.
      static constexpr std::string_view kTrue = "true";
      static constexpr std::string_view kFalse = "false";
      const std::string_view text = a.b ? kTrue : kFalse;
      stack.push(StringValue(text.data(), text.size()));
      return kStatusSuccess;
    }
    case DoubleToString:
    case UnsignedToString:
    case SignedToString: {
      TYQ_POP(a);
      if (!a.present) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      stack.push(context.Keep(op == DoubleToString     ? FormatDouble(a.d)
                              : op == UnsignedToString ? std::to_string(a.u)
                                                       : std::to_string(a.s)));
      return kStatusSuccess;
    }
    case Concat: {
      if (stack.size() < operand) return Fail(instruction, kStatusUnexpectedFailure);
      std::string joined;
      bool any_null = false;
      // Joins in the order of popping: the value on top of the stack begins the text, so "b"
      // pushed before "a" gives "ab". With operand 0 the result is an empty, present text.
      for (uint16_t i = 0; i < operand; ++i) {
        const StackValue v = stack.top();
        stack.pop();
        // After a null the remaining operands are still popped, or they would be left on the stack
        // and break the single-value rule of Run.
        if (!v.present) {
          any_null = true;
        } else if (!any_null) {
          joined.append(v.text, v.length);
        }
      }
      stack.push(any_null ? NullValue() : context.Keep(std::move(joined)));
      return kStatusSuccess;
    }
    case IndexOf:
    case IndexOfFolded: {
      TYQ_POP(start);
      TYQ_POP(search);
      TYQ_POP(text);
      // A start equal to the length is allowed and finds just an empty search text. A position
      // beyond it is null, as is a search without a hit.
      if (!text.present || !search.present || !start.present || start.u > text.length) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      // The folded search expects `search` to be folded already; it folds `text` itself and gives
      // an offset in the unfolded text.
      const size_t hit = op == IndexOf ? View(text).find(View(search), start.u)
                                       : StringUtils::FindFolded(View(text), View(search), start.u);
      stack.push(hit == std::string_view::npos ? NullValue() : UnsignedValue(hit));
      return kStatusSuccess;
    }
    case Substring: {
      TYQ_POP(end);
      TYQ_POP(start);
      TYQ_POP(text);
      if (!text.present || !start.present) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      const int64_t len = static_cast<int64_t>(text.length);
      int64_t s = start.s;
      // A null end means the end of the text, so it is not an error as a null start is.
      int64_t e = end.present ? end.s : len;
      // Checked before the length is added, so the sums below stay within 0 and the length. For
      // "abcdef", start -4 and end -1 become 2 and 5, which gives "cde".
      if (s < -len || s > len || e < -len || e > len) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      if (s < 0) s += len;
      if (e < 0) e += len;
      if (e < s) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      // No copy is made; the result is a view into the source and lives as long as it does.
      stack.push(StringValue(text.text + s, static_cast<uint64_t>(e - s)));
      return kStatusSuccess;
    }
    case Between: {
      TYQ_POP(greedy);
      TYQ_POP(right);
      TYQ_POP(left);
      TYQ_POP(source);
      if (!source.present || !left.present || !right.present) {
        // Without both markers the source is handed back as it is, which is null if the source
        // was.
        stack.push(source);
        return kStatusSuccess;
      }
      const bool is_greedy = greedy.present && greedy.b;
      // An empty, present text is the answer when a marker is not found or nothing lies between
      // the two.
      StackValue result = StringValue(source.text, 0);
      const std::string_view s = View(source);
      const std::string_view l = View(left);
      const std::string_view r = View(right);
      // Source text must be longer than both markers together, or there is no room for anything
      // between them.
      if (s.size() > l.size() + r.size()) {
        const size_t found = s.find(l);
        if (found != std::string_view::npos) {
          // The right marker is sought after the left one, so the two cannot overlap. In "a[b]c]d"
          // with "[" and "]", m is 2 and the first hit is 3, which gives "b".
          const size_t m = found + l.size();
          size_t q = s.find(r, m);
          if (q != std::string_view::npos && is_greedy) {
            size_t from = q + 1;
            // Greedy moves on to the last right marker: in the same text q goes from 3 to 5 and
            // the result is "b]c". Going on one byte after each hit also finds overlapping markers
            // and ends the loop for an empty one.
            while (from + r.size() <= s.size()) {
              const size_t next = s.find(r, from);
              if (next == std::string_view::npos) break;
              q = next;
              from = next + 1;
            }
          }
          if (q != std::string_view::npos && q > m) result = StringValue(source.text + m, q - m);
        }
      }
      stack.push(result);
      return kStatusSuccess;
    }
    case Hash: {
      TYQ_POP(salt);
      TYQ_POP(value);
      if (!value.present) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      auto ctx = PlatformHash::Create(HashKind::Sha256);
      if (!ctx) return Fail(instruction, kStatusFailureInAnExternalSoftwareComponent);
      // The salt goes in ahead of the value; swapping the two would change every digest. A null
      // salt and an empty one give the same result.
      if (salt.present && salt.length != 0) {
        const NimboStatus s =
            PlatformHash::Update(*ctx, salt.text, static_cast<uint32_t>(salt.length));
        if (s != kStatusSuccess) return Fail(instruction, s);
      }
      if (value.length != 0) {
        const NimboStatus s =
            PlatformHash::Update(*ctx, value.text, static_cast<uint32_t>(value.length));
        if (s != kStatusSuccess) return Fail(instruction, s);
      }
      std::string hex;
      const NimboStatus s = PlatformHash::FinishAsHex(*ctx, hex);
      if (s != kStatusSuccess) return Fail(instruction, s);
      stack.push(context.Keep(std::move(hex)));
      return kStatusSuccess;
    }
    case CidrMatchV4:
    case CidrMatchV6: {
      if (operand >= program.cidrLists.size()) return Fail(instruction, kStatusUnexpectedFailure);
      TYQ_POP(a);
      if (!a.present) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      const auto family = op == CidrMatchV4 ? IpUtils::kIpv4 : IpUtils::kIpv6;
      uint8_t address[16] = {};
      // Text that is no address of the wanted family is false and not null, so a negated test is
      // true for it.
      if (IpUtils::ParseAddress(View(a), family, address) != kStatusSuccess) {
        stack.push(BoolValue(false));
        return kStatusSuccess;
      }
      bool hit = false;
      for (const auto& network : program.cidrLists[operand]) {
        if (IpUtils::CidrContains(network, family, address)) {
          hit = true;
          break;
        }
      }
      stack.push(BoolValue(hit));
      return kStatusSuccess;
    }
    case ParseDecimal:
    case ParseHex: {
      TYQ_POP(a);
      if (!a.present || a.length == 0) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      // The C parsers need a terminating zero, which a view does not promise, hence the copy.
      const std::string text(View(a));
      char* end = nullptr;
      errno = 0;
      if (op == ParseDecimal) {
        const double d = std::strtod(text.c_str(), &end);
        // The whole text must be used up: "12abc" stops after "12" and gives null. A zero byte
        // inside the text also ends the parse early and has the same effect.
        const bool whole = end == text.c_str() + text.size() && end != text.c_str();
        stack.push(whole && errno != ERANGE ? DoubleValue(d) : NullValue());
      } else {
        const unsigned long long u = std::strtoull(text.c_str(), &end, 16);
        const bool whole = end == text.c_str() + text.size() && end != text.c_str();
        // errno was cleared before the call, because strtoull reports a number too large for 64
        // bits through it and leaves it alone otherwise.
        stack.push(whole && errno != ERANGE ? UnsignedValue(u) : NullValue());
      }
      return kStatusSuccess;
    }
    case AncestryTest:
      if (operand >= program.checkers.size() || context.event == nullptr ||
          !program.checkers[operand]) {
        return Fail(instruction, kStatusUnexpectedFailure);
      }
      // Reads the checker's set as it stands. UpdateCheckers must have handed this event to the
      // checkers before the program runs, as CompiledFilter::Evaluate does; otherwise the answer
      // belongs to an earlier event.
      stack.push(BoolValue(program.checkers[operand]->IsRelated(context.event->pid)));
      return kStatusSuccess;
    case NegateSigned: {
      TYQ_POP(a);
      stack.push(a.present ? SignedValue(WrapNeg(a.s)) : NullValue());
      return kStatusSuccess;
    }
    case NegateDouble: {
      TYQ_POP(a);
      stack.push(a.present ? DoubleValue(-a.d) : NullValue());
      return kStatusSuccess;
    }
    case AddUnsigned:
    case AddSigned:
    case AddDouble:
    case SubtractSigned:
    case SubtractDouble:
    case MultiplyUnsigned:
    case MultiplySigned:
    case MultiplyDouble:
    case DivideUnsigned:
    case DivideSigned:
    case DivideDouble:
    case ModuloUnsigned:
    case ModuloSigned:
    case ModuloDouble: {
      TYQ_POP(b);
      TYQ_POP(a);
      if (!a.present || !b.present) {
        stack.push(NullValue());
        return kStatusSuccess;
      }
      // Starts as null, so a division or modulo by zero, which assigns nothing below, yields null.
      StackValue r;
      switch (op) {
        case AddUnsigned:
          // Unsigned sums and products wrap modulo 2^64.
          r = UnsignedValue(a.u + b.u);
          break;
        case AddSigned:
          r = SignedValue(WrapAdd(a.s, b.s));
          break;
        case AddDouble:
          r = DoubleValue(a.d + b.d);
          break;
        case SubtractSigned:
          r = SignedValue(WrapSub(a.s, b.s));
          break;
        case SubtractDouble:
          r = DoubleValue(a.d - b.d);
          break;
        case MultiplyUnsigned:
          r = UnsignedValue(a.u * b.u);
          break;
        case MultiplySigned:
          r = SignedValue(WrapMul(a.s, b.s));
          break;
        case MultiplyDouble:
          r = DoubleValue(a.d * b.d);
          break;
        case DivideUnsigned:
          if (b.u != 0) r = UnsignedValue(a.u / b.u);
          break;
        case DivideSigned:
          // Dividing the smallest int64_t by -1 overflows, which is undefined in C++. The wrapping
          // negation gives the same quotient for every other value and returns the smallest one
          // unchanged.
          if (b.s == -1) {
            r = SignedValue(WrapNeg(a.s));
          } else if (b.s != 0) {
            r = SignedValue(a.s / b.s);
          }
          break;
        case DivideDouble:
          if (b.d != 0.0) r = DoubleValue(a.d / b.d);
          break;
        case ModuloUnsigned:
          if (b.u != 0) r = UnsignedValue(a.u % b.u);
          break;
        case ModuloSigned:
          // The remainder by -1 is 0 for any value; computing it directly has the same overflow as
          // the division.
          if (b.s == -1) {
            r = SignedValue(0);
          } else if (b.s != 0) {
            // The remainder takes the sign of the left side, so -7 and 3 give -1. fmod does the
            // same for doubles.
            r = SignedValue(a.s % b.s);
          }
          break;
        case ModuloDouble:
          if (b.d != 0.0) r = DoubleValue(std::fmod(a.d, b.d));
          break;
      }
      stack.push(r);
      return kStatusSuccess;
    }
    case Halt:
      // Ends the innermost running body, or the program when no loop is active; Run and RunBody
      // clear the flag again.
      context.halted = true;
      return kStatusSuccess;
    case ArrayLoop: {
      TYQ_POP(a);
      const uint64_t body_start = context.pc;
      const uint64_t after = context.pc + operand;
      if (!a.present) {
        stack.push(NullValue());
        context.pc = after;
        return kStatusSuccess;
      }
      // A null list was answered with null above; a present value that is no list means the
      // program is wrong.
      if (a.element == nullptr || a.element->kind() != kDataList) {
        return Fail(instruction, kStatusUnexpectedFailure);
      }
      // Asks whether the body holds for at least one element, so an empty list is false. The
      // bodies false, null, false give null, and false, true give true.
      StackValue result = BoolValue(false);
      for (const DataElement& element : a.element->AsList()) {
        context.registers.push_back(ElementValue(&element));
        StackValue r;
        const NimboStatus status = RunBody(context, r, body_start);
        // Popped before the status is examined, so the registers are balanced even when the body
        // failed.
        context.registers.pop_back();
        if (status != kStatusSuccess) return Fail(instruction, status);
        if (Truthy(r)) {
          result = BoolValue(true);
          break;
        }
        // Once null, the result can change to true but not back to false: an undecided element
        // might have been the match.
        if (!r.present) result = NullValue();
      }
      stack.push(result);
      // `pc` still points at the body after the last round, so the loop has to step over it.
      context.pc = after;
      return kStatusSuccess;
    }
    case ProcessDescendantOf: {
      TYQ_POP(count);
      // The number of names lies on top, the names below it. A null count is read as 0 and leads
      // to a null result.
      const uint64_t n = count.present ? count.u : 0;
      if (stack.size() < n) return Fail(instruction, kStatusUnexpectedFailure);
      std::vector<std::string> names;
      for (uint64_t i = 0; i < n; ++i) {
        const StackValue v = stack.top();
        stack.pop();
        // Null names are dropped, though they still use up their place in the count.
        if (v.present) names.emplace_back(View(v));
      }
      // Popping delivered the last name first; this restores the order in which they were pushed.
      std::reverse(names.begin(), names.end());
      StackValue result;
      Quorvel::QuorvelMap process;
      uint64_t pid = 0;
      std::string entity_id;
      bool answer = false;
      // Each step needs the one before, and the service is asked last, once both the id and the
      // entity id are known. If any step fails, the result stays null and the run goes on.
      if (DescendantOfService != nullptr && n != 0 && context.document != nullptr &&
          context.document->GetMap("process", process) == kStatusSuccess &&
          process.GetU64("pid", pid) == kStatusSuccess &&
          process.GetString("entity_id", entity_id) == kStatusSuccess &&
          DescendantOfService(pid, entity_id, names, answer) == kStatusSuccess) {
        result = BoolValue(answer);
      }
      stack.push(result);
      return kStatusSuccess;
    }
  }
#undef TYQ_POP
  // Reached for an opcode that has no case above.
  return Fail(instruction, kStatusUnexpectedFailure);
}

}  // namespace TyqLib::VM
