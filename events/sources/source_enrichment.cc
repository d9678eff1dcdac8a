#include "events/sources/source_enrichment.h"

#include "core/logging.h"

namespace Events::Sources {

NimboStatus CopyCachedProcessFacts(Event& event, const Cache::ProcessCachePtr& process) {
  if (!process) return kStatusSuccess;
  if (process->HasTrusted() && process->GetTrusted()) {
    TK_TRACE_CLEANUP(kStatusProcessIsTrusted);
    return kStatusProcessIsTrusted;
  }
  const ProcessEvent& cached = *process;
  if (cached.HasUserSid()) event.SetUserSid(cached.GetUserSid());
  if (cached.HasUserDomain()) event.SetUserDomain(cached.GetUserDomain());
  if (cached.HasUserName()) event.SetUserName(cached.GetUserName());
  if (cached.HasProcessPath()) event.SetProcessPath(cached.GetProcessPath());
  if (cached.HasProcessName()) event.SetProcessName(cached.GetProcessName());
  if (cached.HasUniquePid()) event.SetUniquePid(cached.GetUniquePid());
  if (cached.HasProcessSignature()) event.SetProcessSignature(cached.GetProcessSignature());
  if (cached.HasProcessSignatureSigner()) {
    event.SetProcessSignatureSigner(cached.GetProcessSignatureSigner());
  }
  if (cached.HasProcessSignatureThumbprint()) {
    event.SetProcessSignatureThumbprint(cached.GetProcessSignatureThumbprint());
  }
  if (cached.HasProcessSignatureStatus()) {
    event.SetProcessSignatureStatus(cached.GetProcessSignatureStatus());
  }
  if (cached.HasProcessSignatureTrusted()) {
    event.SetProcessSignatureTrusted(cached.GetProcessSignatureTrusted());
  }
  if (cached.HasProcessSignatureExists()) {
    event.SetProcessSignatureExists(cached.GetProcessSignatureExists());
  }
  return kStatusSuccess;
}

}  // namespace Events::Sources
