#include "rules/common_schema/internal/map_path.h"

#include "core/logging/logging.h"

namespace Orx::internal {

NimboStatus WalkMaps(Quorvel::QuorvelMap& document, std::initializer_list<const char*> path,
                     Quorvel::QuorvelMap& leaf) {
  Quorvel::QuorvelMap at;
  at.ShareFrom(document);
  for (const char* key : path) {
    Quorvel::QuorvelMap next;
    const NimboStatus status = at.GetOrAddMap(key, next);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
    at.MoveAssign(next);
  }
  leaf.MoveAssign(at);
  return kStatusSuccess;
}

}  // namespace Orx::internal
