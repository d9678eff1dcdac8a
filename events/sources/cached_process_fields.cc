#include "events/sources/cached_process_fields.h"

namespace EventsUtils {

void CopyCachedProcessFields(Event& event, const ProcessEvent& process) {
  if (process.HasUserSid()) event.SetUserSid(process.GetUserSid());
  if (process.HasUserDomain()) event.SetUserDomain(process.GetUserDomain());
  if (process.HasUserName()) event.SetUserName(process.GetUserName());
  if (process.HasProcessPath()) event.SetProcessPath(process.GetProcessPath());
  if (process.HasProcessName()) event.SetProcessName(process.GetProcessName());
  if (process.HasUniquePid()) event.SetUniquePid(process.GetUniquePid());
  if (process.HasProcessSignature()) event.SetProcessSignature(process.GetProcessSignature());
  if (process.HasProcessSignatureSigner()) {
    event.SetProcessSignatureSigner(process.GetProcessSignatureSigner());
  }
  if (process.HasProcessSignatureThumbprint()) {
    event.SetProcessSignatureThumbprint(process.GetProcessSignatureThumbprint());
  }
  if (process.HasProcessSignatureStatus()) {
    event.SetProcessSignatureStatus(process.GetProcessSignatureStatus());
  }
  if (process.HasProcessSignatureTrusted()) {
    event.SetProcessSignatureTrusted(process.GetProcessSignatureTrusted());
  }
  if (process.HasProcessSignatureExists()) {
    event.SetProcessSignatureExists(process.GetProcessSignatureExists());
  }
}

void SetProcessUptime(Event& event, const ProcessEvent& process) {
  if (!process.HasCreationTime()) return;
  uint64_t at = 0;
  if (event.HasTimestamp()) {
    at = event.GetTimestamp();
  } else if (event.HasEventCreated()) {
    at = event.GetEventCreated();
  }
  const uint64_t created = process.GetCreationTime();
  if (at == 0 || at < created) return;
  event.SetProcessUptime(static_cast<int64_t>((at - created) / 10000000u));
}

}  // namespace EventsUtils
