// NetlinkMessageFits: NLMSG_OK for a count of bytes left that is signed (the
// count goes below zero when the last message of a datagram ends unaligned,
// which NLMSG_NEXT subtracts whole). Compares the message's unsigned length
// with the count without mixing signs. No state; any thread.
#pragma once

#include <linux/netlink.h>

#include <cstdint>

namespace winemu {

// True when `left` bytes hold a whole message header and the message that
// `header` declares.
inline bool NetlinkMessageFits(const nlmsghdr* header, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         static_cast<int64_t>(header->nlmsg_len) <= left;
}

}  // namespace winemu
