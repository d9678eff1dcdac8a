// Quorvel::Deserializer::FromMsgpackObject: turns a msgpack-c object tree
// unpacked from a message into the entries of a Quorvel::QuorvelMap.
// QuorvelMap::FromMsgpack (the entry point for cached records, local
// database messages and the script bridge) unpacks exactly one map into
// msgpack-c's object tree with an unpacker of its own (as deep as
// kMaxNestingDepth) and hands its object here.
//
// Conversion: nil, boolean, positive and negative integers and 64-bit
// floats become Null, Bool, U64, S64 and Double; str becomes text; bin
// becomes the base64 text of its bytes; a map becomes a nested map; an array
// becomes the vector under its key (its elements converted the same way,
// except that an array inside an array is refused). A document holds only
// well-formed UTF-8: text that is not (judged strictly, so overlong forms,
// encoded surrogates and values above U+10FFFF count as not) is stored with
// each stray byte as the four characters \xNN and its source bytes in the
// raw companion ("<key>_raw_value", encoding "UTF8", through the map's
// raw-value setters); a key that is not gets the same \xNN form, without a
// companion. Keys are str or bin; a pair with any other key is dropped with
// an error line. Any other value type (extension,
// 32-bit float, ...) is refused with kStatusUnexpectedFailure and an error line naming its type
// number. The pairs are added to what out holds; a failure returns at once
// and leaves the pairs converted before it in out. Nesting deeper than
// kMaxNestingDepth levels of maps and arrays (the message map counting as
// the first) is refused with kStatusInvalidInput, so no object tree, however it was built,
// makes the conversion recurse without bound.
//
// Thread-safety: one call on one thread; the object tree is only read; out
// follows the map's rule (one thread at a time).
#pragma once

#include <cstddef>

#include "core/status.h"
#include "document/values/quorvel_map.h"

struct msgpack_object;

namespace Quorvel {

class Deserializer {
 public:
  // kStatusUnexpectedFailure for a null object or one that is not a map; 0 after every pair was
  // converted (an empty message map leaves out as it was).
  static NimboStatus FromMsgpackObject(const msgpack_object* object, QuorvelMap& out);
  // The same, for a tree unpacked from message_bytes bytes: the values'
  // storage is sized from that count up front.
  static NimboStatus FromMsgpackObject(const msgpack_object* object, QuorvelMap& out,
                                       size_t message_bytes);
};

}  // namespace Quorvel
