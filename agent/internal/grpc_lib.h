// GrpcLib: conversions between the management agent's protocol types and
// the system's own documents. StructToMap turns a google.protobuf.Struct
// (how the agent carries every configuration) into a Quorvel map, which
// fixes the typed value every feature later reads from the policy: whole
// numbers become unsigned 64-bit integers (saturated at 0 and 2^64 - 1),
// other numbers doubles, and nothing becomes a signed integer.
//
// Callers: the policy builder of the check-in stream.
// Thread-safety: no shared state; one thread per call's arguments.
#pragma once

#include <google/protobuf/struct.pb.h>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace GrpcLib {

// Adds every entry of `source` to `out` (an entry whose key `out` already
// holds replaces it). 0, or kStatusUnexpectedFailure when a value has no kind set or a list
// holds a list directly, at any depth; the entries converted before the
// failure stay in `out`. An empty list stores nothing (its key stays
// absent); a list element without a kind is skipped.
[[nodiscard]] NimboStatus StructToMap(const google::protobuf::Struct& source,
                                      Quorvel::QuorvelMap& out);

}  // namespace GrpcLib
