/*
 * Writes a node's name and labelled entries into output, in one of two layouts. Both PrintChildren
 * forms wrap their children in closures, which PrintEntries calls in order where each value
 * belongs. A child node prints through the same printer, so it sees the raised depth.
 */
#include "tyq/ast/pretty_printer.h"

#include "tyq/ast/node.h"

namespace TyqLib::Ast {
namespace {

const std::string kIndent = "  ";

}  // namespace

void PrettyPrinter::PrintEntries(
    const std::string& name,
    const std::vector<std::pair<std::string, std::function<void()>>>& entries, bool one_line) {
  output += name;
  output += "(";
  // Returns before depth changes, so a name without entries prints as N() in either layout.
  if (entries.empty()) {
    output += ")";
    return;
  }
  if (!one_line) {
    output += "\n";
    ++depth;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!one_line) {
      for (uint64_t d = 0; d < depth; ++d) output += kIndent;
    }
    output += entries[i].first;
    output += ": ";
    entries[i].second();
    if (one_line) {
      if (i + 1 < entries.size()) output += ",";
    } else {
      output += ",\n";
    }
  }
  if (!one_line) {
    --depth;
    for (uint64_t d = 0; d < depth; ++d) output += kIndent;
  }
  output += ")";
}

void PrettyPrinter::PrintChildren(const std::string& name,
                                  const std::vector<std::pair<std::string, Node*>>& children) {
  std::vector<std::pair<std::string, std::function<void()>>> entries;
  entries.reserve(children.size());
  for (const auto& [label, child] : children) {
    Node* node = child;
    entries.emplace_back(label, [this, node] {
      if (node == nullptr) {
        output += "null";
      } else {
        node->Print(*this);
      }
    });
  }
  PrintEntries(name, entries, false);
}

void PrettyPrinter::PrintChildren(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& children) {
  std::vector<std::pair<std::string, std::function<void()>>> entries;
  entries.reserve(children.size());
  for (const auto& [label, text] : children) {
    // The closure keeps a pointer into children, which stays valid because PrintEntries runs the
    // closures before it returns.
    const std::string* value = &text;
    entries.emplace_back(label, [this, value] { output += *value; });
  }
  PrintEntries(name, entries, true);
}

}  // namespace TyqLib::Ast
