// The expression machine: runs a compiled Program on a stack of values
// against the rule-engine view of one event (or a filter-list document) and
// yields a truth value or a typed value. Every evaluation has its own
// ExecutionContext; a program is only read, so any number of evaluations
// of one program may run, each on one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <forward_list>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "core/status.h"
#include "tyq/event/data_element.h"
#include "tyq/vm/program.h"

namespace Quorvel {
class QuorvelMap;
class QuorvelAbstract;
}  // namespace Quorvel

namespace TyqLib::VM {

// One value: null (not present) or a payload read by the static type of
// the instruction that pushed it. Strings are views (data and length) into
// the program's pools, the event, the document or the run's temporaries.
struct StackValue {
  bool present = false;
  union {
    uint64_t u;
    int64_t s;
    double d;
    bool b;
    const char* text;
    const DataElement* element;
    const Quorvel::QuorvelAbstract* value;
  };
  uint64_t length = 0;
  StackValue() : u(0) {}
};

// The lineage test of the descendant-of filter entries: (pid, entity id,
// names, answer) -> status. Null until the events feature installs it, once,
// at its first start (a later start points it at its own process cache).
using DescendantOfFunction = NimboStatus (*)(uint64_t pid, const std::string& entity_id,
                                             const std::vector<std::string>& names, bool& answer);
extern DescendantOfFunction DescendantOfService;

struct ExecutionContext {
  // A stack that keeps its first values inline, so that most evaluations
  // allocate nothing for it. The inline slots are raw storage, written
  // before they are read: an evaluation pays for the values it pushes, not
  // for the whole capacity.
  class Stack {
   public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    void push(const StackValue& v) {
      if (size_ < kInline) {
        std::memcpy(&inline_[size_ * sizeof(StackValue)], &v, sizeof(StackValue));
        ++size_;
      } else {
        overflow_.push_back(v);
        ++size_;
      }
    }
    StackValue& top() {
      return size_ <= kInline ? *std::launder(reinterpret_cast<StackValue*>(
                                    &inline_[(size_ - 1) * sizeof(StackValue)]))
                              : overflow_.back();
    }
    void pop() {
      if (size_ > kInline) overflow_.pop_back();
      --size_;
    }

   private:
    static_assert(std::is_trivially_copyable_v<StackValue> &&
                  std::is_trivially_destructible_v<StackValue>);
    static constexpr size_t kInline = 32;
    alignas(StackValue) unsigned char inline_[kInline * sizeof(StackValue)];
    std::vector<StackValue> overflow_;
    size_t size_ = 0;
  };

  explicit ExecutionContext(const Program& program) : program(&program) {
    if (program.registerCount != 0) registers.reserve(program.registerCount);
  }

  // Keeps a computed text alive until the run ends and gives its view.
  StackValue Keep(std::string text);

  Stack stack;
  uint64_t pc = 0;
  const Program* program;
  Quorvel::QuorvelMap* document = nullptr;
  const RuleEvent* event = nullptr;
  // A list, so that a run that computes no text allocates nothing for it.
  std::forward_list<std::string> temporaries;
  std::vector<StackValue> registers;
  bool halted = false;
  const std::vector<std::shared_ptr<RuleEvent>>* sequenceEvents = nullptr;
};

// The truth value of the program for one event: present and true.
[[nodiscard]] NimboStatus EvaluateCondition(const Program& program, const RuleEvent* event,
                                            bool& result);
// The same with the events already held by a partial sequence.
[[nodiscard]] NimboStatus EvaluateCondition(
    const Program& program, const RuleEvent* event,
    const std::vector<std::shared_ptr<RuleEvent>>* sequence_events, bool& result);
// The typed result as an element (a string copied out of the run).
[[nodiscard]] NimboStatus EvaluateValue(const Program& program, const RuleEvent* event,
                                        DataElement& out);
// The truth value of a filter-list program against an event's document.
[[nodiscard]] NimboStatus EvaluateDocumentCondition(const Program& program,
                                                    Quorvel::QuorvelMap* document, bool& result);
// Executes one instruction; `pc` already points past it.
[[nodiscard]] NimboStatus ExecuteInstruction(ExecutionContext& context,
                                             const Instruction& instruction);
// Runs the loop body starting at `start` up to its halt and pops its value.
[[nodiscard]] NimboStatus RunBody(ExecutionContext& context, StackValue& out, uint64_t start);

}  // namespace TyqLib::VM
