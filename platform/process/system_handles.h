// The Handle unit: fills the handle section of an
// OsUtils::TokenInformationCache from the system handle table and gives a
// process record the object types of its open handles (the process readers
// call it when handle details are asked for).
//
// The table is read in the system's extended layout, whose entries carry
// the full process id: Linux process ids go far beyond the 16 bits that the
// legacy layout keeps, and a cut id would file one process's handles under
// another. Handles are therefore looked up by the whole process id.
//
// Thread-safety: the functions keep no state; the context they fill is
// confined to its enumeration's thread (see platform/process/token_information_cache.h).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/status.h"
#include "platform/process/token_information_cache.h"

// One open handle of a process: its object type (UTF-8, empty when it
// could not be read), the object name (left empty here) and its value.
struct ProcessHandleRecord {
  std::string type_name;
  std::string object_name;
  uint32_t handle_value = 0;
};

// The handle part of a process record: ordered by handle value, at most one
// record per value.
struct ProcessHandleOrder {
  bool operator()(const ProcessHandleRecord& a, const ProcessHandleRecord& b) const {
    return a.handle_value < b.handle_value;
  }
};
using ProcessHandleSet = std::set<ProcessHandleRecord, ProcessHandleOrder>;

namespace Handle {

// Appends every entry of the system handle table to `table` under its
// process id, in the order the system lists them, and logs the number at
// debug level. The query buffer starts at 4096 bytes and doubles while the
// system asks for more; a table that would need more than 1 GiB gives kStatusTooBig
// with nothing stored. Another failure of the query stores nothing and
// gives 0. kStatusInvalidOperation in a 32-bit build.
NimboStatus EnumerateSystemHandles(OsUtils::SystemHandleTable& table);

// Prepares section 1 of a context once: empties the table, enumerates, and
// sets the flag whatever the result. A prepared section is left alone.
NimboStatus PrepareHandleSection(OsUtils::TokenInformationCache& context);

// Replaces `handles` by one record per table entry of process `pid`, with
// the type of each handle read from a duplicate of it. kStatusUnexpectedFailure without a
// context or with its handle section not prepared; kStatusFailureInAnExternalSoftwareComponent when
// the process cannot be opened; kStatusNotFound when the table has no entries for it (handles
// untouched); kStatusInvalidOperation in a 32-bit build. A handle that cannot be duplicated or
// typed is still listed, with an empty type.
NimboStatus AttachHandleTypes(uint32_t pid, ProcessHandleSet& handles,
                              const std::shared_ptr<OsUtils::TokenInformationCache>& context);

}  // namespace Handle
