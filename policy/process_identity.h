// ProcessIdentity: the process-wide identity texts that every policy parse
// publishes (and the operating system's full name): the agent id (read by the artifact user agent
// and the document builders), the host id, and the extended-host-information option of the host
// metadata.
//
// Thread-safety: every value is kept under its own lock; Get returns a copy,
// so any thread may call any function at any time.
#pragma once

#include <string>

namespace ProcessIdentity {

// "maristo.agent.id" of the last parse; empty until the first one.
std::string GetAgentId();
void SetAgentId(const std::string& id);
// "maristo.host.id" of the last parse; empty until the first one.
std::string GetHostId();
void SetHostId(const std::string& id);
// The operating system's full name (set by the host facts at start-up).
std::string GetOsFullName();
void SetOsFullName(const std::string& name);
// "advanced.set_extended_host_information" of the last parse (false before).
bool GetExtendedHostInformation();
void SetExtendedHostInformation(bool enabled);

}  // namespace ProcessIdentity
