// ProcessIdentity: the process-wide identity texts that every policy parse
// publishes (and the operating system's full name): the agent id (read by the
// artifact user agent and the document builders), the host id, and the
// extended-host-information option of the host metadata.
//
// The values are kept together as one record that is replaced whenever one
// of them changes, so a reader that needs several (the document builders on
// every document) takes them with one lock and without copying the texts.
//
// Thread-safety: the record is swapped under its own lock; Get returns a
// copy, so any thread may call any function at any time.
#pragma once

#include <memory>
#include <string>

namespace ProcessIdentity {

// The identity as one record; never written again once published.
struct Identity {
  std::string agentId;
  std::string hostId;
  std::string osFullName;
  bool extendedHostInformation = false;
};

// The current record, shared (never null).
std::shared_ptr<const Identity> GetIdentity();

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
