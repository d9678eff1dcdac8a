#include "platform/process/token_information_cache.h"

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "platform/system/os_utils.h"

namespace OsUtils {
namespace {
constexpr char kUnit[] = "OsUtils";
}  // namespace

TokenInformationCache::TokenInformationCache() {
  const NimboStatus status = EnableDebugPrivilege();
  if (status != kStatusSuccess) TK_UNIT_TRACE_SET(kUnit, status);
}

TokenInformationCache::~TokenInformationCache() {
  if (snapshot_buffer != nullptr) Memory::Free(snapshot_buffer);
}

}  // namespace OsUtils
