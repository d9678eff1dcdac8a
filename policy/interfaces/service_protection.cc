#include "policy/interfaces/service_protection.h"

#include "policy/interfaces/policy_host.h"

namespace Util {

NimboStatus IsServiceAntimalwareProtected(bool& is_protected) {
  is_protected = false;
  const NimboStatus status = Policy::Host()->IsServiceAntimalwareProtected(is_protected);
  if (status != kStatusSuccess) is_protected = false;
  return status;
}

}  // namespace Util
