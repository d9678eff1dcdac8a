/*
 * Connects a socket feed to this host: owner look-ups go to SocketOwners, records to the sessions
 * of one provider.
 */
#include "winemu/etw/socket_feed_host.h"

namespace winemu {

LiveSocketFeedHost::LiveSocketFeedHost(const GUID& provider) : provider_(provider) {
  owners_.Prime();
}

bool LiveSocketFeedHost::SocketOwner(uint8_t protocol, bool ipv6, const uint8_t* local,
                                     uint16_t local_port, const uint8_t* remote,
                                     uint16_t remote_port, uint32_t* pid) {
  return owners_.Find(protocol, ipv6, local, local_port, remote, remote_port, pid);
}

// The emit result is dropped, so a feed never learns of a failure.
void LiveSocketFeedHost::Emit(const EtwEmitRecord& record) { (void)EtwEmit(provider_, record); }

}  // namespace winemu
