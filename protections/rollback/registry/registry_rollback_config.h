// The registry half of the rollback feature's configuration and of an
// alert's rollback report: the four pattern lists a mode's coordinator
// takes, built from the policy's registry filter documents (with the
// agent's own keys always excluded), and the "registry_rollback" entries
// under "Responses" that list every key a rollback deleted, created or
// modified.
// Thread-safety: stateless; the documents are read or written by the
// caller's thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "protections/rollback/registry/key_restore.h"

namespace Rollback {

// registry_exclude: {"entries": [key pattern, ...]}, or null for none;
// registry_include: {"entries": [{"key": pattern, "include_values": [...],
// "exclude_values": [...]}, ...]}, or null. The exclude list ends with the
// four own-service patterns. A document without "entries", or an entry of
// the wrong type, fails with the reading's status and leaves the lists
// empty.
[[nodiscard]] NimboStatus BuildRegistryFilters(const Quorvel::QuorvelMap* registry_exclude,
                                               const Quorvel::QuorvelMap* registry_include,
                                               RollbackRegistry::KeyPatterns& exclude_keys,
                                               RollbackRegistry::KeyPatterns& include_keys,
                                               RollbackRegistry::ValuePatternLists& exclude_values,
                                               RollbackRegistry::ValuePatternLists& include_values);

// Appends the change kinds of `flags` to the document's "action" array:
// 2 "Created", 4 "Modified", 1 "Deleted", in that order.
void AddChangeActions(Quorvel::QuorvelMap& document, int32_t flags);

// One "Responses" entry per descriptor (no limit): {"action": {"key":
// {"path", "action", "values": [{"name", "action"}]}, "action":
// "registry_rollback"}, "message", "result": 0, "@timestamp": the
// request's seconds since 1970}.
void AppendRegistryRollbackResponses(
    Quorvel::QuorvelMap& alert, const std::vector<RollbackRegistry::SKeyChangeDescriptor>& changes,
    bool production, int64_t request_time);

}  // namespace Rollback
