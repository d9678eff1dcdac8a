#include "policy/internal/event_stamp.h"

#include "core/logging/logging.h"
#include "core/time/time_lib.h"
#include "foundation/unique_id.h"
#include "winemu/base/clock.h"

namespace PolicyDocument {

NimboStatus StampEvent(Quorvel::QuorvelMap& document) {
  const std::string now = TimeLib::FileTimeValueToIsoText(winemu::GetSystemTimeAsFileTime());
  NimboStatus result = kStatusSuccess;
  auto keep = [&result](NimboStatus status) {
    if (status == kStatusSuccess) return;
    TK_TRACE_SET(status);
    if (result == kStatusSuccess) result = status;
  };
  keep(document.SetString("@timestamp", now));
  keep(document.SetStringByPath("event.created", true, now));
  keep(document.SetStringByPath("event.id", true, UniqueId::Generate()));
  return result;
}

}  // namespace PolicyDocument
