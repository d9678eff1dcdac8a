#include "platform/process/process_listing.h"

#include <map>
#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "platform/security/sid_cache.h"
#include "winemu/base/errors.h"
#include "winemu/processes/process_snapshot.h"

namespace PlatformProcesses {

NimboStatus ListRunningProcesses(std::vector<ProcessListing>& out) {
  out.clear();
  std::vector<winemu::ProcessListEntry> entries;
  if (!winemu::ListProcessesOnce(0, &entries)) {
    TK_LOG(kLogError, "Failed to list the running processes, gle: %u",
           static_cast<unsigned>(winemu::GetLastError()));
    return TK_FAIL(kStatusExternalFailure);
  }
  // The account of each user SID, looked up once.
  std::map<std::vector<uint8_t>, WString> accounts;
  out.reserve(entries.size());
  for (winemu::ProcessListEntry& entry : entries) {
    ProcessListing listing;
    listing.pid = entry.pid;
    listing.creationTime = entry.create_time;
    listing.startKey = entry.start_key;
    listing.name = entry.pid == 0 ? WString(u"System Idle Process") : std::move(entry.name);
    listing.imagePath = std::move(entry.image_path);
    listing.suspended = entry.suspended;
    if (!entry.user.empty()) {
      auto it = accounts.find(entry.user);
      if (it == accounts.end()) {
        std::string sid_text;
        WString account, domain;
        if (WinApi::GetSidAccountNames(entry.user.data(), sid_text, account, domain) !=
            kStatusSuccess) {
          account.clear();
        }
        it = accounts.emplace(entry.user, std::move(account)).first;
      }
      listing.user = it->second;
    }
    out.push_back(std::move(listing));
  }
  return kStatusSuccess;
}

}  // namespace PlatformProcesses
