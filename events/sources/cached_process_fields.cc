#include "events/sources/cached_process_fields.h"

namespace EventsUtils {

#define TK_COPY_FIELD(name)                                         \
  do {                                                              \
    if (process.Has##name() && (overwrite || !event.Has##name())) { \
      event.Set##name(process.Get##name());                         \
    }                                                               \
  } while (false)

void CopyCachedProcessFields(Event& event, const ProcessEvent& process, bool overwrite,
                             bool with_user, bool with_signature) {
  if (with_user) {
    TK_COPY_FIELD(UserSid);
    TK_COPY_FIELD(UserDomain);
    TK_COPY_FIELD(UserName);
  }
  TK_COPY_FIELD(ProcessPath);
  TK_COPY_FIELD(ProcessName);
  TK_COPY_FIELD(UniquePid);
  if (with_signature) {
    TK_COPY_FIELD(ProcessSignature);
    TK_COPY_FIELD(ProcessSignatureSigner);
    TK_COPY_FIELD(ProcessSignatureThumbprint);
    TK_COPY_FIELD(ProcessSignatureStatus);
    TK_COPY_FIELD(ProcessSignatureTrusted);
    TK_COPY_FIELD(ProcessSignatureExists);
  }
}

#undef TK_COPY_FIELD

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
