#include "service/policy_host.h"

#include "install/installer/tamper_artifact.h"
#include "install/services/service_settings.h"
#include "service/core_run.h"

namespace EndpointCore {

bool ServicePolicyHost::CheckUninstallProtection() {
  return InstallLib::CheckInstalledUninstallProtection();
}

void ServicePolicyHost::TrimMemory() { MemoryTrimCronJob::TrimWorkingSet(nullptr); }

NimboStatus ServicePolicyHost::IsServiceAntimalwareProtected(bool& is_protected) {
  return Util::IsEndpointServiceLaunchProtected(is_protected);
}

}  // namespace EndpointCore
