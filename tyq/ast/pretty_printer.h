// PrettyPrinter: the indented text form of a syntax tree. A node's Print
// calls PrintChildren with its name and its labelled children (nodes, one
// per line) or labelled texts (on one line). Used for diagnostics and tests.
// Thread-safety: one printer per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace TyqLib::Ast {

class Node;

class PrettyPrinter {
 public:
  // Writes name(label: child, ...) with each child node on its own line,
  // indented one unit deeper; a null child prints "null".
  void PrintChildren(const std::string& name,
                     const std::vector<std::pair<std::string, Node*>>& children);
  // Writes name(label: text,label: text) on one line.
  void PrintChildren(const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& children);
  // The common writer of both forms.
  void PrintEntries(const std::string& name,
                    const std::vector<std::pair<std::string, std::function<void()>>>& entries,
                    bool one_line);

  std::string output;
  uint64_t depth = 0;
};

}  // namespace TyqLib::Ast
