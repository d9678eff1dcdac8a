// The file cache feature (plugin "fileCache"): opens "cache.db" in the state
// directory at its start, encrypted with the key made from the installation's
// key source in the vault (entry "fileCacheKeySource", drawn at random on the
// first start), and closes it at its stop; creates the in-memory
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

}  // namespace FileCache
