// AgentConnectionInfo: the first stage of every connection to the local
// management agent. The agent serves the bootstrap pipe
// "\\.\pipe\.qorp.sock"; the endpoint connects as a client, makes sure the
// server process is privileged, reads everything the agent writes until it
// closes the pipe (at most 1 MiB, each read bounded to one second) and
// decodes it as one StartUpInfo message.
//
// Callers: the connection manager, once per connection attempt.
// Thread-safety: one caller at a time (the connection manager's thread);
// it writes the link's agent process id.
#pragma once

#include <cstddef>

#include "agent/proto/tarnvik-agent-client.pb.h"
#include "core/status.h"

namespace AgentConnectionInfo {

inline constexpr char16_t kBootstrapPipeName[] = u"\\\\.\\pipe\\.qorp.sock";
inline constexpr size_t kMaxMessageBytes = 1048576;

// 0 with `out` holding the decoded message; kStatusNotConnected when the pipe could not be
// opened (five attempts a second apart), its server's process id could not
// be read or a service stop was requested; kStatusAgentIsNotRunningAsRoot when the server process
// is not privileged; kStatusInvalidFormat when nothing was read or the bytes are no valid
// StartUpInfo. With server validation on, the validated server's process
// id becomes the link's agent process id.
[[nodiscard]] NimboStatus Fetch(proto::StartUpInfo& out);

// True when the process runs as LocalSystem or its token holds
// SeDebugPrivilege (enabled or not): the platform's privileged-process test.
bool IsRootOrAdmin(uint32_t pid);

}  // namespace AgentConnectionInfo
