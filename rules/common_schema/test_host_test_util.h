// The identity and host facts of a test host, for documents that must not
// depend on the machine the tests run on. Tests only.
#pragma once

#include "policy/settings/process_identity.h"
#include "rules/common_schema/agent_state.h"

namespace tktest {

inline constexpr const char* kTestHostId = "c2d4e6f8-1a3b-4c5d-8e9f-0a1b2c3d4e5f";

inline Agent::HostFacts TestHostFacts() {
  Agent::HostFacts facts;
  facts.hostName = "WS-Finance-07";
  facts.fqdn = "WS-Finance-07.Corp.Example";
  facts.domain = "CORP";
  facts.ipAddresses = {"10.20.30.40", "fe80::1c2d:3e4f"};
  facts.macAddresses = {"00-1a-2b-3c-4d-5e"};
  facts.osVersion = "10.0.22631";
  facts.osFull = "Windows 11 Pro 10.0.22631";
  facts.osName = "Windows 11 Pro";
  facts.osPlatform = "windows";
  facts.osKernel = "10.0.22631.3447 (WinBuild.160101.0800)";
  return facts;
}

// Publishes the test host's id and facts.
inline void SetTestHost() {
  ProcessIdentity::SetHostId(kTestHostId);
  Agent::SetHostFacts(TestHostFacts());
}

}  // namespace tktest
