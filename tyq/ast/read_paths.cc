#include "tyq/ast/read_paths.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tyq/ast/operands/document_value.h"
#include "tyq/ast/operands/field_path.h"
#include "tyq/ast/operators/array_search.h"

namespace TyqLib::Ast {
namespace {

class ReadWalk {
 public:
  explicit ReadWalk(FieldReads& out) : out_(out) {}

  void Visit(Node* node) {
    if (node == nullptr || out_.all()) return;
    if (auto* field = dynamic_cast<TopLevelField*>(node)) {
      if (field->target == nullptr) return out_.MarkAll();
      return Visit(field->target.get());
    }
    if (dynamic_cast<Attribute*>(node) != nullptr || dynamic_cast<Index*>(node) != nullptr) {
      return ReadPath(*static_cast<Expression*>(node));
    }
    if (auto* variable = dynamic_cast<Variable*>(node)) {
      // An element variable reads what its search's array read whole.
      if (!Bound(variable->number)) out_.MarkAll();
      return;
    }
    if (auto* search = dynamic_cast<ArraySearch*>(node)) {
      Visit(search->array.get());
      auto* variable = dynamic_cast<Variable*>(search->variable.get());
      if (variable == nullptr) return out_.MarkAll();
      bound_.push_back(variable->number);
      Visit(search->condition.get());
      bound_.pop_back();
      return;
    }
    if (dynamic_cast<Document*>(node) != nullptr || dynamic_cast<EventDocument*>(node) != nullptr ||
        dynamic_cast<QuorvelAttrWalk*>(node) != nullptr) {
      return out_.MarkAll();
    }
    for (Node* child : node->GetChildren()) Visit(child);
  }

 private:
  bool Bound(uint16_t number) const {
    return std::find(bound_.begin(), bound_.end(), number) != bound_.end();
  }

  // A chain of members and indexes: read whole at the deepest member above
  // its first index (an indexed list is read whole).
  void ReadPath(Expression& top) {
    std::vector<const std::string*> names;
    Expression* at = &top;
    for (;;) {
      if (auto* attribute = dynamic_cast<Attribute*>(at)) {
        names.push_back(&attribute->name);
        at = attribute->base.get();
      } else if (auto* index = dynamic_cast<Index*>(at)) {
        names.clear();
        at = index->base.get();
      } else if (auto* field = dynamic_cast<TopLevelField*>(at)) {
        // The first name as written, bound to its member or alias.
        at = field->target.get();
      } else {
        break;
      }
    }
    if (dynamic_cast<Document*>(at) == nullptr && dynamic_cast<EventDocument*>(at) == nullptr) {
      // A member of an element variable or of a computed value.
      if (at == nullptr) return out_.MarkAll();
      return Visit(at);
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      if (!path.empty()) path += '.';
      path += **name;
    }
    out_.Add(path);
  }

  FieldReads& out_;
  std::vector<uint16_t> bound_;
};

}  // namespace

void CollectFieldReads(Node& root, FieldReads& out) { ReadWalk(out).Visit(&root); }

}  // namespace TyqLib::Ast
