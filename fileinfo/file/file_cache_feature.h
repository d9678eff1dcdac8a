// The file cache feature (plugin "fileCache"): opens "cache.db" in the state
// directory at its start and closes it at its stop, creates the in-memory
// file-object cache and sizes it from the "fileCache" section, and flushes
// the database's write-ahead log from the cron pass every 300 s.
// Called by the plugin loader (Start, Stop), the policy manager
// (OnConfiguration) and the cron pass (the flush).
// Thread-safety: Start and Stop run on the plugin loader's thread; the
// database handle itself is guarded inside FileCache (file_cache.h).
#pragma once

#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"

namespace FileCache {

const char* PluginName();  // "fileCache"
NimboStatus Start();
void Stop();
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// The deployment's key source for the database (set by the deployment before
// the start, never built into the program). Empty: no key. The key is the
// SHA-256 text of the source; the storage layer of this build has no
// encryption add-on and refuses any key, so the database opens unencrypted
// only without one.
void SetKeySource(std::string source);

}  // namespace FileCache
