// The settings of the "logging" section (PolicyConfig::LoggingSection) and
// the level reader its Read uses. The logging feature receives the handler
// levels through the section's apply callback and maps the level names onto
// its sinks; names are passed on as written in the policy.
//
// Called on the thread that parses the policy. Thread-safety: stateless.
#pragma once

#include <map>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/wstring.h"

namespace PolicyLogging {

// Handler name ("stdout", "stderr", "debugview", "file") -> level name,
// ordered by UTF-16 code units.
using HandlerLevels = std::map<WString, std::string>;

// Reads the level text at `key` ("inputs[0].policy.windows." + key when
// `windows_root`, else the full key); booleans and numbers count as their
// text. 0 with `level` set; kStatusInvalidConfiguration when the key is missing or not text (the
// miss is reported to strict mode); kStatusFeatureIsDisabled when the text is "false" or "off"
// in any ASCII case. `level` is unchanged on failure.
NimboStatus GetLevel(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                     const std::string& key, std::string& level, bool windows_root);

}  // namespace PolicyLogging
