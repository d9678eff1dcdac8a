// The rule-document paths a resolved query can read (TyqLib::FieldReads):
// every member path from the event's document or an aliased sequence
// event, an array searched or indexed read whole, an object handed on
// whole read whole. A document read in a way the walk does not know (the
// document itself as a value, a variable no search binds, a document walk
// of the filter lists) makes the reads "all". Called by the rule
// environment once a rule has resolved and compiled; single-threaded like
// every node.
#pragma once

#include "tyq/ast/node.h"
#include "tyq/event/field_reads.h"

namespace TyqLib::Ast {

// Adds the reads of the tree under `root` to `out`.
void CollectFieldReads(Node& root, FieldReads& out);

}  // namespace TyqLib::Ast
