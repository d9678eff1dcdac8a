// The console run's own lines: what a person who started `tarnvik-endpoint
// run` in a terminal needs beside the warnings and errors the console
// keeps. Once a policy is applied and reported to the management agent, one
// line says the agent is ready, the state it reported (HEALTHY, or DEGRADED
// with the policy actions that failed or the check-in error), where the
// documents go and how to stop it; a later change of that state gets one
// line of its own; at the stop one line says how many documents each output
// acknowledged, how many stay in the document log for the next start and
// how many were dropped, and why.
// The lines are logged at notice level, so they reach the diagnostic log
// file too and the console shows them at its default level.
//
// Callers: the console branch of ServiceFunctions::RunService (Begin before
// the core run, End after it); the program's link host (library_hosts.h)
// hands OnStateReport the agent link's reports on the check-in thread.
#pragma once

#include <cstdint>
#include <string>

namespace ConsoleRun {

// From Begin to End, OnStateReport logs the ready line and each later
// change of the reported state; End logs the stop line.
void Begin();
void End();
// A state the agent link reported (AgentComms::LinkHost::OnStateReport);
// nothing outside a console run.
void OnStateReport(const std::string& state, const std::string& reason);

// The texts of the lines. `why` is empty for HEALTHY; `output` is what
// Comms::DescribeOutput says.
std::string ReadyLine(const std::string& state, const std::string& why, const std::string& output);
std::string StateChangeLine(const std::string& state, const std::string& why);
// `acknowledged` is what Comms::DescribeAcknowledged says, `dropped` what
// Comms::DescribeDropped says; `undelivered` is kUnknown when the document
// log could not be counted.
inline constexpr uint64_t kUnknown = UINT64_MAX;
std::string StopLine(const std::string& acknowledged, uint64_t undelivered,
                     const std::string& log_directory, const std::string& dropped);

// What of the last policy response keeps the run from HEALTHY: each action
// whose status is neither "success" nor "unsupported", as "<name> <status>:
// <message>" (long messages cut), joined with "; "; `fallback` when there is
// none.
std::string DegradedActions(const std::string& fallback);

}  // namespace ConsoleRun
