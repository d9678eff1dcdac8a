#include "rules/engine/alerts/api_event_memory.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <utility>

#include "core/logging/unit_trace.h"
#include "document/buffer.h"
#include "eventlib/api_event.h"
#include "fileinfo/yara/yara_engine.h"
#include "foundation/compression/compress_lib.h"
#include "platform/api_utils.h"
#include "platform/hashing/platform_hash.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "rules/alerts/memory/memory_region.h"
#include "rules/alerts/signatures/malware_signature.h"
#include "rules/alerts/signatures/yara_signature_matches.h"
#include "winemu/processes/processes.h"

namespace RulesEngine {
namespace {

constexpr char kUnit[] = "RulesEngine";

// Query information and read memory: what the region facts need.
constexpr winemu::ACCESS_MASK kRegionAccess =
    winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ;

// The zlib level of the compressed region bytes.
constexpr int16_t kCompressionLevel = 6;

void TraceIfFailed(NimboStatus status) {
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
}

// Opens `pid` for the region facts when it is still the process whose start
// key is `start_key`; null otherwise (the process is gone, or the pid now
// names another one).
winemu::HANDLE OpenIfStartKeyMatches(uint32_t pid, int64_t start_key) {
  winemu::HANDLE handle = winemu::OpenProcess(kRegionAccess, false, pid);
  if (!winemu::IsValidHandleValue(handle)) return nullptr;
  uint64_t key = 0;
  const NimboStatus status = WinApi::QueryProcessStartKey(handle, 0, &key);
  if (status == kStatusSuccess && key == static_cast<uint64_t>(start_key)) return handle;
  TraceIfFailed(status);
  winemu::CloseHandle(handle);
  return nullptr;
}

// The SHA-256 of the bytes as lower-case hex and as the raw digest.
NimboStatus HashContent(const std::string& bytes, std::string& hex, ContentDigest& digest) {
  std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusFailedToInitialize);
  if (bytes.size() > UINT32_MAX) return TK_UNIT_FAIL(kUnit, kStatusTooBig);
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, PlatformHash::Update(*context, bytes.data(), static_cast<uint32_t>(bytes.size())));
  TK_UNIT_RETURN_IF_ERROR(kUnit, PlatformHash::FinishAsHex(*context, hex));
  if (hex.size() != 64 || context->digest.size() != digest.size()) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  std::copy(context->digest.begin(), context->digest.end(), digest.begin());
  return kStatusSuccess;
}

// Removes "bytes" from the region under `path` when it is there.
void DropRawBytes(Quorvel::QuorvelMap& alert, const char* path) {
  Quorvel::QuorvelMap region;
  if (alert.GetMapByPath(path, region) != kStatusSuccess || !region.HasKey("bytes")) return;
  TraceIfFailed(region.Remove("bytes"));
}

}  // namespace

MemoryContentCache& MemoryContentCache::Instance() {
  // Never destroyed: alerts may be built while the program exits.
  static MemoryContentCache* const instance = new MemoryContentCache();
  return *instance;
}

bool MemoryContentCache::Contains(const ContentDigest& digest) {
  Mutex::LockGuard hold(lock_);
  bool sent = false;
  return GetLocked(digest, sent, false) == kStatusSuccess;
}

NimboStatus AddMemoryRegionContent(const std::shared_ptr<Event>& event, winemu::HANDLE process,
                                   uint64_t address, Quorvel::QuorvelMap& target, bool production) {
  return AddMemoryRegionContent(event, process, address, target, production,
                                MemoryContentCache::Instance());
}

NimboStatus AddMemoryRegionContent(const std::shared_ptr<Event>& event, winemu::HANDLE process,
                                   uint64_t address, Quorvel::QuorvelMap& target, bool production,
                                   MemoryContentCache& cache) {
  if (event == nullptr || !winemu::IsValidHandleValue(process)) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Quorvel::QuorvelMap region;
  {
    MemoryRegionInfo info(process, address);
    if (info.status == kStatusSuccess) {
      TK_UNIT_RETURN_IF_ERROR(kUnit, info.WriteRegionFields(region, false));
    } else {
      // A region that cannot be read is still named, as an empty map.
      TraceIfFailed(info.status);
    }
  }

  Quorvel::QuorvelAbstract* encoded = nullptr;
  if (region.GetValuePtr("bytes", encoded) == kStatusSuccess) {
    Buffer bytes;
    const NimboStatus taken = encoded->GetBinary(bytes);
    TraceIfFailed(region.Remove("bytes"));
    if (taken != kStatusSuccess) {
      TraceIfFailed(taken);
    } else {
      const std::string content(bytes.View());
      std::string hex;
      ContentDigest digest{};
      TK_UNIT_RETURN_IF_ERROR(kUnit, HashContent(content, hex, digest));
      Quorvel::QuorvelMap hash;
      TK_UNIT_RETURN_IF_ERROR(kUnit, region.GetOrAddMap("hash", hash));
      TK_UNIT_RETURN_IF_ERROR(kUnit, hash.SetString("sha256", hex));

      if (!production && !cache.Contains(digest)) {
        Buffer compressed;
        TK_UNIT_RETURN_IF_ERROR(kUnit,
                                CompressLib::CompressBuffer(bytes, compressed, kCompressionLevel));
        TK_UNIT_RETURN_IF_ERROR(
            kUnit, region.SetBinary("bytes_compressed", compressed.Data(), compressed.Size()));
        TK_UNIT_RETURN_IF_ERROR(kUnit, region.SetBool("bytes_compressed_present", true));
        TK_UNIT_RETURN_IF_ERROR(kUnit, cache.Put(digest, true));
      }

      Quorvel::QuorvelMap scratch;
      const NimboStatus signatures = PopulateYaraInfo(scratch, region, bytes, production);
      if (signatures != kStatusSuccess && signatures != kStatusNotFound) {
        TK_UNIT_LOG(kUnit, kLogDebug, "PopulateYaraInfo() failed with %lx (%s)",
                    static_cast<unsigned long>(static_cast<uint32_t>(signatures)),
                    NimboStatusToString(signatures));
      }
    }
  }

  Quorvel::QuorvelMap process_map;
  TK_UNIT_RETURN_IF_ERROR(kUnit, target.GetOrAddMap("process", process_map));
  Quorvel::QuorvelMap ext;
  TK_UNIT_RETURN_IF_ERROR(kUnit, process_map.GetOrAddMap("Ext", ext));
  TK_UNIT_RETURN_IF_ERROR(kUnit, ext.SetMap("memory_region", region));
  return kStatusSuccess;
}

NimboStatus PopulateYaraInfo(Quorvel::QuorvelMap& scratch, Quorvel::QuorvelMap& region,
                             const Buffer& bytes, bool production) {
  const Alerts::RuleSetHandle rule_set =
      production ? Alerts::GetProductionRuleSet() : Alerts::GetDiagnosticRuleSet();
  YaraLib::Engine* const engine = YaraLib::GetEngine();
  if (engine == nullptr) return TK_UNIT_FAIL(kUnit, kStatusObjectIsNotInitialized);
  YaraLib::RuleMatches matches;
  const uint8_t* const data =
      bytes.Size() == 0 ? reinterpret_cast<const uint8_t*>("") : bytes.Data();
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, engine->ScanBuffer(data, bytes.Size(), WString(),
                                {rule_set.identifier, rule_set.version}, 0, true, false, matches));
  if (matches.empty()) return kStatusSuccess;
  return AlertDetails::AddMalwareSignature(scratch, region,
                                           AlertDetails::ToSignatureMatches(matches), nullptr);
}

NimboStatus ApiEventMemoryContentPopulator::Populate(std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                                     bool production) const {
  if (alert == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  NimboStatus result = kStatusSuccess;
  MemoryContentCache& contents = cache != nullptr ? *cache : MemoryContentCache::Instance();
  const ApiEvent* api = event != nullptr && event->EventType == ApiEvent::kEventType
                            ? static_cast<const ApiEvent*>(event.get())
                            : nullptr;
  if (event == nullptr) result = TK_UNIT_FAIL(kUnit, kStatusObjectIsNotInitialized);

  if (api != nullptr) {
    const uint32_t pid = api->GetPid();
    winemu::HANDLE own = nullptr;
    if (api->HasActingAddress() && api->HasProcessStartKey()) {
      own = OpenIfStartKeyMatches(pid, api->GetProcessStartKey());
      if (own != nullptr) {
        TraceIfFailed(AddMemoryRegionContent(event, own, api->GetActingAddress(), *alert,
                                             production, contents));
      }
    }
    if (api->HasTargetAddress()) {
      winemu::HANDLE target = nullptr;
      if (own != nullptr && (!api->HasTargetProcessId() || api->GetTargetProcessId() == pid)) {
        target = own;
        own = nullptr;
      } else {
        if (own != nullptr) winemu::CloseHandle(own);
        own = nullptr;
        if (api->HasTargetProcessStartKey()) {
          target =
              OpenIfStartKeyMatches(api->GetTargetProcessId(), api->GetTargetProcessStartKey());
        }
      }
      if (target != nullptr) {
        Quorvel::QuorvelMap target_map;
        NimboStatus status = alert->GetOrAddMap("Target", target_map);
        if (status == kStatusSuccess) {
          status = AddMemoryRegionContent(event, target, api->GetTargetAddress(), target_map,
                                          production, contents);
        }
        TraceIfFailed(status);
        winemu::CloseHandle(target);
      }
    }
    if (own != nullptr) winemu::CloseHandle(own);
  }

  // Raw region bytes never leave the agent, whoever wrote them.
  DropRawBytes(*alert, "process.Ext.memory_region");
  DropRawBytes(*alert, "Target.process.Ext.memory_region");
  return result;
}

}  // namespace RulesEngine
