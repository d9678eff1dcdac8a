// The writer of alert process details: AddProcessFields and
// SetVersionField.
#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "core/time/platform_time.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "rules/alerts/builder/alert_process_info.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "rules/alerts/internal/alert_host.h"
#include "rules/common_schema/event_fields.h"
#include "rules/common_schema/orx_utilities.h"

namespace AlertDetails {
namespace {

using Events::Cache::ProcessCachePtr;

constexpr uint32_t kCacheAndLive = LookupFlags::UseProcessCache | LookupFlags::GatherProcessDetails;

// The version-resource names and the "pe" keys they fill, in this order.
struct VersionKey {
  const char16_t* resource;
  const char* key;
};
constexpr VersionKey kVersionKeys[] = {
    {u"CompanyName", "company"},      {u"FileDescription", "description"},
    {u"FileVersion", "file_version"}, {u"OriginalFilename", "original_file_name"},
    {u"ProductName", "product"},
};

// The current wall time in whole seconds since 1970 (0 for a clock set
// before then).
int64_t NowSeconds() {
  timespec now{};
  (void)PlatformTime::GetCurrentTimespec(&now);
  return static_cast<int64_t>(now.tv_sec);
}

// "services" under `ext` for a process that hosts services: the names its
// record keeps, else those the service manager gives, which the record then
// keeps (also an empty list) for later alerts.
void AddServices(Quorvel::QuorvelMap& ext, const AlertProcessInfo& info) {
  // Both the pid and the flags of the earlier lookup must be known, and the flags must hold both
  // bits of kCacheAndLive. A lookup that used the cache alone adds no services.
  if (!info.pid.Has() || !info.lookupFlags.Has()) return;
  if ((info.lookupFlags.Get() & kCacheAndLive) != kCacheAndLive) return;
  const uint64_t pid = info.pid.Get();
  // The calls below take 32-bit pids. Cut to its low bits a wider value would name another
  // process: 0x100000004 would become 4.
  if (pid > UINT32_MAX) return;
  const std::shared_ptr<Alerts::AlertHost> host = Alerts::Host();
  const uint32_t ppid = info.ppid.Has() ? info.ppid.Get() : 0;
  if (!host->IsServiceProcess(static_cast<uint32_t>(pid), ppid)) return;
  ProcessCachePtr record;
  if (info.processObject.Has()) record = info.processObject.Get();
  // The record the lookup left in `info` is used first. Only without one is the cache asked, and
  // there a retired record counts too. With no record at all the names can still be fetched, but
  // nothing keeps them.
  if (!record) {
    if (host->Cache().GetProcess(static_cast<uint32_t>(pid), record,
                                 Events::Cache::kIncludeRetired) != kStatusSuccess) {
      record.reset();
    }
  }
  std::vector<WString> names;
  if (record && record->HasServices()) {
    names = record->GetServices();
  } else {
    // A failed query counts as an empty list. The record keeps that list as well, so the next call
    // for this process takes the branch above and does not ask again.
    if (host->ServicesOfProcess(static_cast<uint32_t>(pid), names) != kStatusSuccess) {
      names.clear();
    }
    if (record) record->SetServices(names);
  }
  // An empty list writes no key, so a reader sees "services" only with at least one name in it.
  if (!names.empty()) (void)ext.SetWideStringList("services", names);
}

}  // namespace

// Maps the architecture code to its text. A code outside 1 to 3, 0 included, gives "unknown" and
// not null, so the caller can write the result unchecked.
const char* ArchitectureName(uint32_t architecture) {
  switch (architecture) {
    case 1:
      return "x86";
    case 2:
      return "x86_64";
    case 3:
      return "arm64";
    default:
      return "unknown";
  }
}

// Takes the first entry whose name equals `resource_name` exactly, case included; a later
// duplicate is not looked at. Without a match the map stays untouched and the status is
// kStatusNotFound, which AddProcessFields ignores because a file may lack some of the names.
NimboStatus SetVersionField(Quorvel::QuorvelMap& map, const WString& resource_name, const char* key,
                            const std::vector<std::pair<WString, WString>>& entries) {
  for (const auto& entry : entries) {
    if (entry.first == resource_name) {
      (void)map.SetWideString(key, entry.second);
      return kStatusSuccess;
    }
  }
  return kStatusNotFound;
}

// Writes the facts present in `info` and skips the absent ones. Only the lowest bit of `is_parent`
// counts: 1 and 3 mean a parent, 0 and 2 do not. Single writes that fail are passed over; the one
// failure returned is that of getting "Ext", and by then the fields above it are already in the
// map.
NimboStatus AddProcessFields(Quorvel::QuorvelMap& process_map, const AlertProcessInfo& info,
                             uint32_t is_parent) {
  const bool parent_map = (is_parent & 1) != 0;
  bool want_md5 = false;
  bool want_sha1 = false;
  Alerts::Settings().GetHashOptions(want_md5, want_sha1);

  if (info.executable.Has()) (void)process_map.SetWideString("executable", info.executable.Get());
  if (info.name.Has()) (void)process_map.SetWideString("name", info.name.Get());
  if (info.pid.Has()) (void)process_map.SetU64("pid", info.pid.Get());
  if (info.hashes.Has())
    (void)OrxFile::AddHashes(process_map, info.hashes.Get(), want_md5, want_sha1);
  if (info.pgid.Has()) (void)process_map.SetU64("pgid", info.pgid.Get());
  if (info.commandLine.Has()) {
    (void)process_map.SetWideString("command_line", info.commandLine.Get());
  }
  // An "args" already in the map wins, and "args_count" is then left alone too, so that the count
  // is not taken from a different list.
  if (info.args.Has() && !process_map.HasKey("args")) {
    const std::vector<WString>& args = info.args.Get();
    (void)process_map.SetWideStringList("args", args);
    // No arguments still give the list, so that "args_count" 0 has its
    // "args" and a later writer sees the key.
    if (args.empty()) (void)process_map.EnsureVector("args");
    (void)process_map.SetU64("args_count", args.size());
  }
  // The uptime is the difference of whole seconds: a start at 1000.9 seen at 1010.1 gives 10. It
  // is signed, so a start later than the current clock gives a negative number and does not wrap.
  if (info.startTime.Has()) {
    const timespec& start = info.startTime.Get();
    (void)process_map.SetString("start", OrxUtilities::FormatTimestamp(start));
    (void)process_map.SetS64("uptime", NowSeconds() - static_cast<int64_t>(start.tv_sec));
  }
  // A parent holds its own parent's pid as a flat "ppid", while any other process gets a nested
  // "parent" map with "pid". That map is created even when the ppid is unknown and is then left
  // without a pid by this function.
  if (parent_map) {
    if (info.ppid.Has()) (void)process_map.SetU64("ppid", info.ppid.Get());
  } else {
    Quorvel::QuorvelMap parent;
    if (process_map.GetOrAddMap("parent", parent) == kStatusSuccess && info.ppid.Has()) {
      (void)parent.SetU64("pid", info.ppid.Get());
    }
  }

  Quorvel::QuorvelMap ext;
  const NimboStatus ext_status = process_map.GetOrAddMap("Ext", ext);
  if (ext_status != kStatusSuccess) {
    TK_TRACE_CLEANUP(ext_status);
    return ext_status;
  }
  if (info.userName.Has()) (void)ext.SetWideString("user", info.userName.Get());
  if (info.fileInfo.Has()) {
    const Events::ImageInformation& facts = info.fileInfo.Get();
    (void)OrxFile::AddCodeSignatures(ext, facts.signaturePresent ? &facts.signature : nullptr);
  }
  // The first signature in Ext is repeated at the top of the process map. It is copied before the
  // move, so the list in Ext keeps its entry. The test is on the map and not on `info`, so a list
  // that was there before counts as well.
  if (ext.HasKey("code_signature")) {
    Quorvel::QuorvelMap first;
    if (ext.GetMapAt("code_signature", 0, first) == kStatusSuccess) {
      Quorvel::QuorvelMap copy;
      if (copy.CopyFrom(first) == kStatusSuccess) {
        (void)process_map.SetMapMoved("code_signature", std::move(copy));
      }
    }
  }
  if (info.architecture.Has()) {
    (void)ext.SetString("architecture", ArchitectureName(info.architecture.Get()));
  }
  if (info.protection.Has()) (void)ext.SetString("protection", info.protection.Get());
  // A parent ends here: it gets no token, services or "pe" from this function.
  if (parent_map) return kStatusSuccess;

  Quorvel::QuorvelMap token;
  // AddTokenUser in process_templates.cc later reads "user" and "domain" from this map to fill the
  // document's own user, so renaming these keys would leave that user unset.
  if (ext.GetOrAddMap("token", token) == kStatusSuccess) {
    if (info.userDomain.Has()) (void)token.SetWideString("domain", info.userDomain.Get());
    if (info.userName.Has()) (void)token.SetWideString("user", info.userName.Get());
    if (info.integrityLevel.Has()) {
      (void)token.SetString("integrity_level_name", info.integrityLevel.Get());
    }
    if (info.userSid.Has()) (void)token.SetString("sid", info.userSid.Get());
    if (info.elevationType.Has()) (void)token.SetString("elevation_type", info.elevationType.Get());
    if (info.elevated.Has()) (void)token.SetBool("elevation", info.elevated.Get());
  }
  AddServices(ext, info);

  Quorvel::QuorvelMap pe;
  // GetOrAddMap runs first in the condition, so "pe" exists even when no file facts are known.
  if (process_map.GetOrAddMap("pe", pe) == kStatusSuccess && info.fileInfo.Has()) {
    const Events::ImageInformation& facts = info.fileInfo.Get();
    if (facts.versionInfoPresent) {
      for (const VersionKey& version : kVersionKeys) {
        (void)SetVersionField(pe, version.resource, version.key, facts.versionInfo);
      }
    }
  }
  return kStatusSuccess;
}

}  // namespace AlertDetails
