#include "policy/internal/event_stamp.h"

#include "core/logging.h"
#include "core/time_lib.h"
#include "core/unique_id.h"
#include "winemu/clock.h"
#include "winemu/format.h"

namespace PolicyDocument {

std::string FormatIsoTime(uint64_t file_time) {
  SystemTimeRecord time{};
  if (!TimeLib::FileTimeValueToSystemTime(file_time, &time)) return std::string();
  return winemu::Format("%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", time.year, time.month, time.day,
                        time.hour, time.minute, time.second, time.milliseconds);
}

NimboStatus StampEvent(Quorvel::QuorvelMap& document) {
  const std::string now = FormatIsoTime(winemu::GetSystemTimeAsFileTime());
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
