// Ransomware: the "ransomware" plugin. Its start registers the section
// callback and the artifact validators; a policy that turns a mode on loads
// that configuration's behaviour script from its artifact
// ("production-ransomware-v1-windows", "diagnostic-ransomware-v1-windows":
// JSON {"version", "base64_data"}), builds the behaviour state and starts the
// task; every policy answers configure_ransomware and
// configure_diagnostic_ransomware.
// Thread-safety: the plugin core calls Start, Stop and PreShutdown; the
// policy manager calls the section callback and the artifact service the
// validators, each on its own thread.
#pragma once

#include <memory>
#include <string>

#include "core/status.h"
#include "document/buffer.h"
#include "policy/policy_config.h"
#include "policy/sections/protection/ransomware_settings.h"

namespace Ransomware {

inline constexpr const char* kProductionArtifact = "production-ransomware-v1-windows";
inline constexpr const char* kDiagnosticArtifact = "diagnostic-ransomware-v1-windows";

const char* Name();
[[nodiscard]] NimboStatus Start();
void Stop();
void PreShutdown();

NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// Decodes one artifact. 0; kStatusInvalidConfiguration with "Ransomware artifact could not be
// deserialized" or "Invalid ransomware artifact"; the getter's status with "Invalid ransomware
// artifact version".
[[nodiscard]] NimboStatus ParseArtifact(const Buffer& payload, std::string& error,
                                        std::string& script, std::string& version);
std::string DescribeSettings(const PolicyRansomware::RansomwareConfig& settings);
// Loads `script` into a throw-away state and runs the self-test.
[[nodiscard]] NimboStatus ValidateScript(const std::string& script, std::string& error);
// The validators of candidate artifact sets. Global: the global exception
// and trust lists and the production artifact are there ("Global
// exceptionlist not found", "Global trustlist not found", "Production
// Ransomware artifact not found", kStatusNotFound), and its script decodes,
// loads and passes the self-test in a throw-away state. User: the user
// exception and trust lists are there ("User exceptionlist not found", "User
// trustlist not found", kStatusNotFound). The section callback runs both over
// the policy's artifacts; the start registers them with the policy manager.
[[nodiscard]] NimboStatus ValidateGlobalArtifacts(const PolicyConfig::ArtifactMap& candidate,
                                                  std::string& error);
[[nodiscard]] NimboStatus ValidateUserArtifacts(const PolicyConfig::ArtifactMap& candidate,
                                                std::string& error);

}  // namespace Ransomware
