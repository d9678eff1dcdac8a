// The shared read of an action's request and the removal of a kind.
#include "responseactions/action_kind.h"

#include "winemu/base/clock.h"

namespace ResponseActions {

int64_t NowSeconds() {
  return static_cast<int64_t>((winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch) /
                              10000000ull);
}

NimboStatus ReadActionParameters(const Quorvel::QuorvelMap& action, const std::string& command_name,
                                 const std::string& expected, Quorvel::QuorvelMap& parameters) {
  if (command_name != expected) {
    TK_LOG(kLogError, "Received unexpected command [%s], ignoring it", command_name.c_str());
    return kStatusExternalFailure;
  }
  if (action.GetMap("parameters", parameters) != kStatusSuccess) {
    TK_LOG(kLogError, "Parameters are required for command [%s], ignoring it",
           command_name.c_str());
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

}  // namespace ResponseActions
