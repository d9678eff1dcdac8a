#include "rules/alerts/builder/module_cache.h"

#include <charconv>
#include <limits>
#include <utility>

#include "core/logging/logging.h"
#include "events/state/image_information.h"
#include "platform/generic_utils.h"
#include "platform/hashing/file_hashes.h"
#include "platform/process/process_info.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "rules/alerts/internal/alert_host.h"
#include "rules/common_schema/event_fields.h"

namespace TemplateEvents {
namespace {

// The map's "pid" as a process id: absent, unreadable and out-of-range
// values are traced and refused (a truncated pid would name another
// process).
bool ReadProcessId(const Quorvel::QuorvelMap& process_map, uint32_t& pid) {
  int64_t value = 0;
  const NimboStatus status = process_map.GetS64("pid", value);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return false;
  }
  if (value < 0 || value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    TK_TRACE_CLEANUP(kStatusInvalidType);
    return false;
  }
  pid = static_cast<uint32_t>(value);
  return true;
}

// The map of one module, or false when its path cannot be stored.
bool BuildModuleMap(const ProcessModuleInfo& module, Quorvel::QuorvelMap& out) {
  if (out.SetStringFromWide("path", module.path) != kStatusSuccess) return false;
  WString name;
  if (GenericUtils::GetFileName(module.path, name) == kStatusSuccess) {
    (void)out.SetStringFromWide("name", name);
  }
  if (module.baseAddress != 0 || module.size != 0) {
    Quorvel::QuorvelMap ext;
    if (module.baseAddress != 0) (void)ext.SetU64("mapped_address", module.baseAddress);
    if (module.size != 0) (void)ext.SetU64("mapped_size", module.size);
    (void)out.SetMap("Ext", ext);
  }
  return true;
}

}  // namespace

size_t ModuleCacheKeyHash::operator()(const ModuleCacheKey& key) const {
  char digits[16];
  const auto written = std::to_chars(digits, digits + sizeof(digits), key.pid);
  uint64_t hash = 0xCBF29CE484222325ull;
  const auto mix = [&hash](const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      hash ^= static_cast<uint8_t>(bytes[i]);
      hash *= 0x100000001B3ull;
    }
  };
  mix(digits, static_cast<size_t>(written.ptr - digits));
  mix("-", 1);
  mix(key.start.data(), key.start.size());
  return static_cast<size_t>(hash);
}

ModuleListCache& ModuleCache() {
  static ModuleListCache cache(kModuleCacheCapacity);
  return cache;
}

NimboStatus ReadModuleCacheKey(const Quorvel::QuorvelMap& process_map, ModuleCacheKey& key) {
  uint64_t pid = 0;
  NimboStatus status = process_map.GetU64("pid", pid);
  if (status == kStatusSuccess && pid > std::numeric_limits<uint32_t>::max()) {
    status = kStatusInvalidType;
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  std::string start;
  status = process_map.GetString("start", start);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  key.pid = static_cast<uint32_t>(pid);
  key.start = std::move(start);
  return kStatusSuccess;
}

void CopyModuleList(const ModuleList& source, ModuleList& destination) {
  destination.reserve(destination.size() + source.size());
  for (const std::shared_ptr<ProcessModuleInfo>& record : source) {
    if (record == nullptr) continue;
    auto copy = std::make_shared<ProcessModuleInfo>(*record);
    if (record->image != nullptr)
      copy->image = std::make_shared<ProcessModuleImage>(*record->image);
    destination.push_back(std::move(copy));
  }
}

NimboStatus PutModules(ModuleListCache& cache, const Quorvel::QuorvelMap& process_map,
                       const ModuleList& modules) {
  ModuleCacheKey key;
  TK_RETURN_IF_ERROR(ReadModuleCacheKey(process_map, key));
  ModuleList copy;
  CopyModuleList(modules, copy);
  const NimboStatus status = cache.Put(key, copy);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus GetModules(ModuleListCache& cache, const Quorvel::QuorvelMap& process_map,
                       ModuleList& modules) {
  ModuleCacheKey key;
  TK_RETURN_IF_ERROR(ReadModuleCacheKey(process_map, key));
  ModuleList cached;
  const NimboStatus status = cache.Get(key, cached);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  CopyModuleList(cached, modules);
  return kStatusSuccess;
}

void AddModules(Quorvel::QuorvelMap& process_map, ModuleListCache& cache) {
  uint32_t pid = 0;
  if (!ReadProcessId(process_map, pid)) return;
  ProcessInfo info;
  info.pid = pid;
  bool live = true;
  if (PlatformProcesses::AttachModuleInfo(info, nullptr, true, false, false, false) !=
      kStatusSuccess) {
    TK_LOG(kLogDebug, "GatherModules failed - checking dll cache");
    live = false;
    info.modules.clear();
    const NimboStatus status = GetModules(cache, process_map, info.modules);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return;
    }
  }
  Quorvel::QuorvelMap ext;
  const NimboStatus status = process_map.GetOrAddMap("Ext", ext);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return;
  }
  for (const std::shared_ptr<ProcessModuleInfo>& module : info.modules) {
    if (module == nullptr || module->path.empty()) continue;
    Quorvel::QuorvelMap entry;
    if (!BuildModuleMap(*module, entry)) continue;
    (void)ext.AppendMap("dll", entry);
  }
  if (live) {
    const NimboStatus stored = PutModules(cache, process_map, info.modules);
    if (stored != kStatusSuccess) TK_TRACE_CLEANUP(stored);
  }
}

void AddModuleSignatures(Quorvel::QuorvelMap& process_map) {
  int64_t pid = 0;
  NimboStatus status = process_map.GetS64("pid", pid);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return;
  }
  // A map without "Ext" has no "dll" list: nothing is added to it.
  Quorvel::QuorvelMap ext;
  status = process_map.GetMap("Ext", ext);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return;
  }
  uint64_t count = 0;
  status = ext.GetVectorSize("dll", count);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return;
  }
  bool md5 = false;
  bool sha1 = false;
  Alerts::Settings().GetHashOptions(md5, sha1);
  uint32_t kinds = Events::kImageSha256 | Events::kImageSignature;
  if (md5) kinds |= Events::kImageMd5;
  if (sha1) kinds |= Events::kImageSha1;
  const std::shared_ptr<Alerts::AlertHost> host = Alerts::Host();

  for (uint64_t index = 0; index < count; ++index) {
    Quorvel::QuorvelMap module;
    if (ext.GetMapAt("dll", index, module) != kStatusSuccess) continue;
    Quorvel::QuorvelMap module_ext;
    if (module.GetOrAddMap("Ext", module_ext) != kStatusSuccess) continue;
    WString path;
    if (module.GetWideString("path", path) != kStatusSuccess || path.empty()) continue;
    Events::ImageInformation facts;
    if (host->ImageFacts(path, kinds, facts) != kStatusSuccess) continue;
    if (facts.hashesPresent) {
      FileHashes hashes;
      hashes.md5 = std::move(facts.md5);
      hashes.sha1 = std::move(facts.sha1);
      hashes.sha256 = std::move(facts.sha256);
      status = OrxFile::AddHashes(module, hashes, md5, sha1);
      if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    }
    status =
        OrxFile::AddCodeSignatures(module_ext, facts.signaturePresent ? &facts.signature : nullptr);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    Quorvel::QuorvelMap first;
    if (module_ext.GetMapAt("code_signature", 0, first) == kStatusSuccess) {
      Quorvel::QuorvelMap copy;
      if (copy.CopyFrom(first) == kStatusSuccess) (void)module.SetMap("code_signature", copy);
    }
  }
}

}  // namespace TemplateEvents
