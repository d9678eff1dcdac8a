// OsUtils::TokenInformationCache: the shared context of one process
// enumeration. Reading many processes in a row would repeat costly
// system-wide queries (the system handle table, the process snapshot), so
// the process readers create one context (when their caller passes none)
// and every process read during the enumeration uses its sections. Each
// section is a prepared flag and its container; a section is filled at
// most once, on first demand, and never refreshed: a new snapshot needs a
// new context.
//
// Section 1, the handle table, is filled by Handle::EnumerateSystemHandles
// (platform/process/system_handles.h); sections 2 to 4 by the process readers.
//
// Thread-safety: none of its own. A context is filled and read by the
// thread that runs the enumeration; holders that share it between threads
// serialise their use. The shared pointer's count is the only atomic part.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "winemu/base/wstring.h"
#include "winemu/processes/handles/system_handles.h"

namespace OsUtils {

// One entry of the system handle table, in the system's extended layout
// (full-width process id and handle value).
using SystemHandleEntry = winemu::SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX;

// The handle table: the entries of each process in the order the system
// lists them, keyed by the full process id.
using SystemHandleTable = std::unordered_map<uint64_t, std::vector<SystemHandleEntry>>;

// What the process readers keep per text key (section 2) and the thread
// records they find in the snapshot (section 3); both are defined by the
// process readers.
struct TokenCacheEntry;
struct SnapshotThreadRecord;

class TokenInformationCache {
 public:
  // All sections empty with their flags false. Enables SeDebugPrivilege once
  // for the process (OsUtils::EnableDebugPrivilege); a failure is traced and
  // the context is made anyway.
  TokenInformationCache();
  // Frees the snapshot buffer (section 4) and the containers.
  ~TokenInformationCache();
  TokenInformationCache(const TokenInformationCache&) = delete;
  TokenInformationCache& operator=(const TokenInformationCache&) = delete;

  // Section 1: the system handle table.
  bool handle_table_prepared = false;
  SystemHandleTable handle_table;

  // Section 2: shared entries by text key; prepared empty.
  bool token_entries_prepared = false;
  std::unordered_map<WString, std::shared_ptr<TokenCacheEntry>> token_entries;

  // Section 3: the thread records of each process in the snapshot (they
  // point into the snapshot buffer).
  bool thread_records_prepared = false;
  std::unordered_map<uint32_t, std::vector<const SnapshotThreadRecord*>> thread_records;

  // Section 4: the process snapshot, a buffer from Memory::Allocate that the
  // context owns and frees, its size in bytes and the entry being read.
  bool snapshot_prepared = false;
  void* snapshot_buffer = nullptr;
  uint64_t snapshot_size = 0;
  const void* snapshot_current = nullptr;
};

}  // namespace OsUtils
