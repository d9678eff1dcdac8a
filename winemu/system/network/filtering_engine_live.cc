// The live filtering engine: nftables drop rules that log to NFLOG inside
// a network namespace the caller made, and the reader that turns logged
// drops into classify drops.

// clang-format off
#include <netinet/in.h>
// clang-format on

#include <fcntl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/netlink_message.h"
#include "winemu/ipc/socket_owners.h"
#include "winemu/system/network/filtering_engine.h"

namespace winemu {

// The engine's emulation state (filtering_engine.cc) for the live rules.
uint64_t AddLiveFilterRecord(uint64_t id, const WString& display_name);
bool IsLiveFilterDeleteRequested(uint64_t id);

namespace {

// The lock guards the members apart from `delivered`, which is atomic so that it can be polled
// without waiting. nsFd >= 0 is the mark that the engine runs.
struct Live {
  std::mutex lock;
  std::string netns;
  int nsFd = -1;
  int stopFd = -1;
  std::thread reader;
  std::map<std::string, uint64_t> tokens;  // prefix token -> rule handle
  // Not reset on stop, so a token from an earlier run is not given out again.
  uint64_t nextToken = 1;
  std::atomic<uint64_t> delivered{0};
};

Live& TheLive() {
  static auto* live = new Live();
  return *live;
}

// Runs `command` inside the namespace (a thread that entered it forks the
// shell); its standard output.
bool RunIn(int ns_fd, const std::string& command, std::string* output) {
  bool ok = false;
  // setns changes the network namespace of the calling thread alone, so a short-lived thread
  // enters it and the caller stays where it was; the child started by popen inherits it. `ok`
  // stays false if entering or starting fails. The text goes through a shell, so callers must pass
  // nothing the shell would read differently.
  std::thread([&] {
    if (setns(ns_fd, CLONE_NEWNET) != 0) return;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return;
    char buffer[512];
    std::string text;
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ok = pclose(pipe) == 0;
    if (output != nullptr) *output = text;
  }).join();
  return ok;
}

// Builds one nfnetlink message in a growing byte vector: netlink header, nfgenmsg, then
// attributes. Pointers into the bytes are not kept between calls, because Add may reallocate them.
class Request {
 public:
  Request(uint16_t type, uint16_t flags, uint8_t family, uint16_t group) {
    bytes_.resize(NLMSG_LENGTH(sizeof(nfgenmsg)));
    auto* h = reinterpret_cast<nlmsghdr*>(bytes_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    auto* g = static_cast<nfgenmsg*>(NLMSG_DATA(h));
    g->nfgen_family = family;
    g->version = NFNETLINK_V0;
    g->res_id = htons(group);
  }
  void Add(uint16_t type, const void* data, size_t length) {
    // Attributes start on 4-byte boundaries, but nla_len leaves the padding out. A one-byte value
    // has nla_len 5 and takes 8 bytes, growing an empty 20-byte request to 28.
    const size_t at = NLMSG_ALIGN(bytes_.size());
    bytes_.resize(at + NLA_ALIGN(NLA_HDRLEN + length), 0);
    auto* a = reinterpret_cast<nlattr*>(bytes_.data() + at);
    a->nla_type = type;
    a->nla_len = static_cast<uint16_t>(NLA_HDRLEN + length);
    std::memcpy(bytes_.data() + at + NLA_HDRLEN, data, length);
  }
  bool SendAndAck(int fd) {
    // The total length is known only after the last Add, so it is filled in here.
    reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = static_cast<uint32_t>(bytes_.size());
    if (send(fd, bytes_.data(), bytes_.size(), 0) != static_cast<ssize_t>(bytes_.size())) {
      return false;
    }
    alignas(nlmsghdr) char answer[4096];
    const ssize_t n = recv(fd, answer, sizeof answer, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    // The kernel acknowledges with an NLMSG_ERROR message whose error is 0, so that type alone
    // does not mean failure. Requests need NLM_F_ACK, or recv would wait for an answer that does
    // not come.
    return n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) &&
           h->nlmsg_type == NLMSG_ERROR && static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == 0;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// A netlink socket belongs to the namespace of the thread that creates it, so this must run on a
// thread that has already entered the target one. On failure it closes the socket, sets *error and
// returns -1.
int OpenLog(std::string* error) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) {
    *error = std::string("log netlink: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = std::string("log bind: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  const uint16_t config = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
  Request bind_group(config, NLM_F_REQUEST | NLM_F_ACK, AF_UNSPEC, kLiveLogGroup);
  const nfulnl_msg_config_cmd command{NFULNL_CFG_CMD_BIND};
  bind_group.Add(NFULA_CFG_CMD, &command, sizeof command);
  Request mode(config, NLM_F_REQUEST | NLM_F_ACK, AF_UNSPEC, kLiveLogGroup);
  nfulnl_msg_config_mode copy{};
  // 128 bytes of each packet are enough for the longest IPv4 header (60 bytes) and the port
  // numbers after it.
  copy.copy_range = htonl(128);
  copy.copy_mode = NFULNL_COPY_PACKET;
  mode.Add(NFULA_CFG_MODE, &copy, sizeof copy);
  // The order matters: the kernel accepts a copy mode only for a group that is already bound.
  for (Request* r : {&bind_group, &mode}) {
    if (!r->SendAndAck(fd)) {
      *error = "log group configuration refused";
      close(fd);
      return -1;
    }
  }
  return fd;
}

// An unknown user gives an empty string, uid 0 gives S-1-5-18 and uid 1000 gives S-1-22-1-1000.
std::string SidOfUid(bool known, uint32_t uid) {
  if (!known) return {};
  return uid == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(uid);
}

// Turns one logged packet into a classify drop. Messages of another kind, malformed ones, packets
// other than IPv4 and unknown tokens are dropped silently. A missing owner does not stop the
// event; it just goes out without an application id.
void HandleLogged(const nlmsghdr* h, SocketOwners& owners) {
  if (NFNL_SUBSYS_ID(h->nlmsg_type) != NFNL_SUBSYS_ULOG ||
      NFNL_MSG_TYPE(h->nlmsg_type) != NFULNL_MSG_PACKET ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) {
    return;
  }
  const uint8_t* p = static_cast<const uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(nfgenmsg));
  size_t length = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
  std::string prefix;
  const uint8_t* payload = nullptr;
  size_t payload_length = 0;
  bool uid_known = false;
  uint32_t uid = 0;
  // Walks the attributes. A length below the header or beyond the bytes left ends the walk, and so
  // does a padded step that reaches the end; otherwise the unsigned `length` would wrap.
  while (length >= NLA_HDRLEN) {
    const auto* a = reinterpret_cast<const nlattr*>(p);
    if (a->nla_len < NLA_HDRLEN || a->nla_len > length) break;
    const int type = a->nla_type & NLA_TYPE_MASK;
    const uint8_t* data = p + NLA_HDRLEN;
    const size_t size = a->nla_len - NLA_HDRLEN;
    if (type == NFULA_PREFIX) {
      // The prefix arrives with a terminator, which must not become part of the token looked up
      // below.
      prefix.assign(reinterpret_cast<const char*>(data),
                    strnlen(reinterpret_cast<const char*>(data), size));
    } else if (type == NFULA_PAYLOAD) {
      payload = data;
      payload_length = size;
    } else if (type == NFULA_UID && size >= 4) {
      uint32_t value;
      std::memcpy(&value, data, 4);
      uid = ntohl(value);
      uid_known = true;
    }
    const size_t step = NLA_ALIGN(a->nla_len);
    if (step >= length) break;
    p += step;
    length -= step;
  }
  // 24 bytes are the shortest IPv4 header (20) plus the two port numbers.
  if (prefix.rfind("tkfw ", 0) != 0 || payload == nullptr || payload_length < 24 ||
      (payload[0] >> 4) != 4) {
    return;
  }
  uint64_t filter = 0;
  {
    Live& live = TheLive();
    // AddLiveBlockRule holds this lock from creating the rule until its token is stored, so a
    // packet dropped in between waits here and then finds its token. The lock is released before
    // delivery, so a callback may delete the filter. Prefix "tkfw 3" looks up "3".
    std::lock_guard hold(live.lock);
    const auto found = live.tokens.find(prefix.substr(5));
    if (found == live.tokens.end()) return;
    filter = found->second;
  }
  // The low four bits count 32-bit words: 0x45 gives a 20-byte header, 0x46 one of 24 bytes with
  // options. The ports follow it, so the length is checked again.
  const size_t header = (payload[0] & 0x0f) * 4u;
  if (payload_length < header + 4) return;
  auto host32 = [](const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  };
  const uint32_t source = host32(payload + 12), destination = host32(payload + 16);
  const uint16_t source_port = static_cast<uint16_t>((payload[header] << 8) | payload[header + 1]);
  const uint16_t destination_port =
      static_cast<uint16_t>((payload[header + 2] << 8) | payload[header + 3]);
  FWPM_NET_EVENT2 event;
  event.type = FWPM_NET_EVENT_TYPE_CLASSIFY_DROP;
  event.filterId = filter;
  event.header.flags = FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET | FWPM_NET_EVENT_FLAG_IP_VERSION_SET;
  event.header.ipVersion = FWP_IP_VERSION_V4;
  event.header.remoteAddrV4 = destination;
  uint8_t local[16] = {}, remote[16] = {};
  std::memcpy(local, &source, 4);
  std::memcpy(remote, &destination, 4);
  // Stays 0 unless the TCP (protocol 6) owner is found, which also skips the fallback for the user
  // below.
  uint32_t pid = 0;
  if (payload[9] == 6 &&
      owners.Find(6, false, local, source_port, remote, destination_port, &pid)) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
    // readlink does not terminate its result, so the path is taken by the returned length.
    const ssize_t n = readlink(link, target, sizeof target - 1);
    WString dos;
    if (n > 0 && LinuxPathToDos(std::string_view(target, static_cast<size_t>(n)), &dos)) {
      FWP_BYTE_BLOB* blob = nullptr;
      if (FwpmGetAppIdFromFileName0(dos.c_str(), &blob) == ERROR_SUCCESS) {
        // The bytes are copied into the event, so the blob can be freed at once. Made by the same
        // function as a subscriber's id, they can be compared directly.
        event.header.appId.assign(blob->data, blob->data + blob->size);
        void* memory = blob;
        FwpmFreeMemory0(&memory);
        event.header.flags |= FWPM_NET_EVENT_FLAG_APP_ID_SET;
      }
    }
  }
  if (!uid_known && pid != 0) {
    // The owner's real user when the log carried none.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/status", pid);
    if (FILE* status = std::fopen(path, "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned value = 0;
        // The space in the format also matches the tab in the status file; the first number on
        // that line is the real uid.
        if (std::sscanf(line, "Uid: %u", &value) == 1) {
          uid = value;
          uid_known = true;
          break;
        }
      }
      std::fclose(status);
    }
  }
  event.header.userSid = SidOfUid(uid_known, uid);
  if (uid_known) event.header.flags |= FWPM_NET_EVENT_FLAG_USER_ID_SET;
  (void)DeliverClassifyDrop(event);
  // Counted after the callbacks have returned, and also when no subscription matched, so a caller
  // that sees the count rise knows delivery is over.
  TheLive().delivered.fetch_add(1);
}

// Owns log_fd and closes it on the way out. The stop descriptor is checked first, so a steady
// stream of packets cannot delay a stop.
void ReaderMain(int ns_fd, int stop_fd, int log_fd) {
  (void)ns_fd;
  SocketOwners owners;
  for (;;) {
    pollfd sources[2] = {{stop_fd, POLLIN, 0}, {log_fd, POLLIN, 0}};
    if (poll(sources, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (sources[0].revents != 0) break;
    if (sources[1].revents == 0) continue;
    alignas(nlmsghdr) char buffer[65536];
    // MSG_DONTWAIT returns to poll when nothing can be read after all; a blocking recv would not
    // notice the stop event.
    const ssize_t n = recv(log_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) continue;
    // One read can carry several messages; NLMSG_NEXT lowers `left` as it moves on.
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NetlinkMessageFits(h, left);
         h = NLMSG_NEXT(h, left)) {
      HandleLogged(h, owners);
    }
  }
  close(log_fd);
}

}  // namespace

bool StartLiveFilteringEngine(const std::string& netns_path, std::string* error) {
  Live& live = TheLive();
  std::lock_guard hold(live.lock);
  // A second start succeeds without looking at its arguments, so the first namespace stays in use
  // until a stop.
  if (live.nsFd >= 0) return true;
  struct stat target {
  }, own{};
  // Device and inode together identify a namespace, so a path leading to the caller's own one is
  // refused whatever its name.
  if (netns_path.rfind("/run/netns/", 0) != 0 || stat(netns_path.c_str(), &target) != 0 ||
      stat("/proc/self/ns/net", &own) != 0 ||
      (target.st_dev == own.st_dev && target.st_ino == own.st_ino)) {
    *error = "a network namespace of the caller's own under /run/netns/ is needed";
    return false;
  }
  const int ns_fd = open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) {
    *error = "cannot open the namespace";
    return false;
  }
  // The chain accepts by default, so traffic passes unless a rule added later drops it.
  if (!RunIn(ns_fd,
             "nft add table inet tkfw && nft add chain inet tkfw out '{ type filter hook output "
             "priority 0; policy accept; }'",
             nullptr)) {
    *error = "cannot make the nftables table (the nft tool)";
    close(ns_fd);
    return false;
  }
  int log_fd = -1;
  // The socket has to be opened inside the namespace; joining makes log_fd and *error readable
  // here.
  std::thread([&] {
    if (setns(ns_fd, CLONE_NEWNET) == 0) log_fd = OpenLog(error);
  }).join();
  if (log_fd < 0) {
    close(ns_fd);
    return false;
  }
  // The state is set only after the steps above succeeded, so a failed start still counts as
  // stopped.
  live.netns = netns_path;
  live.nsFd = ns_fd;
  live.stopFd = eventfd(0, EFD_CLOEXEC);
  const int stop_fd = live.stopFd;
  live.reader = std::thread([ns_fd, stop_fd, log_fd] {
    if (setns(ns_fd, CLONE_NEWNET) != 0) {
      close(log_fd);
      return;
    }
    ReaderMain(ns_fd, stop_fd, log_fd);
  });
  return true;
}

// The reader is moved out and joined without the lock, because HandleLogged takes that lock and
// joining under it could hang. Callbacks run on the reader thread, so this must not be called from
// one: the thread would be joining itself.
void StopLiveFilteringEngine() {
  Live& live = TheLive();
  std::thread reader;
  {
    std::lock_guard hold(live.lock);
    if (live.nsFd < 0) return;
    const uint64_t one = 1;
    (void)!write(live.stopFd, &one, sizeof one);
    reader = std::move(live.reader);
  }
  if (reader.joinable()) reader.join();
  std::lock_guard hold(live.lock);
  (void)RunIn(live.nsFd, "nft delete table inet tkfw", nullptr);
  close(live.stopFd);
  close(live.nsFd);
  live.stopFd = live.nsFd = -1;
  live.tokens.clear();
}

uint64_t AddLiveBlockRule(const WString& display_name, const std::string& address, uint16_t port) {
  Live& live = TheLive();
  std::lock_guard hold(live.lock);
  if (live.nsFd < 0) return 0;
  for (char c : address) {
    if (!((c >= '0' && c <= '9') || c == '.')) return 0;  // an IPv4 text only
  }
  const std::string token = std::to_string(live.nextToken++);
  std::string output;
  // The single quotes are for the shell and the double quotes inside them for nft, which needs the
  // prefix, with its space, as one string.
  if (!RunIn(live.nsFd,
             "nft --echo --handle add rule inet tkfw out ip daddr " + address + " tcp dport " +
                 std::to_string(port) + " log prefix '\"tkfw " + token + "\"' group " +
                 std::to_string(kLiveLogGroup) + " drop",
             &output)) {
    return 0;
  }
  // With --echo --handle, nft prints the new rule followed by its handle, so "# handle 4" gives 4;
  // the 9 skips the marker itself.
  const size_t at = output.rfind("# handle ");
  if (at == std::string::npos) return 0;
  const uint64_t handle = std::strtoull(output.c_str() + at + 9, nullptr, 10);
  if (handle == 0) return 0;
  live.tokens[token] = handle;
  // Takes the state lock while the live lock is held; other code must keep to this order.
  return AddLiveFilterRecord(handle, display_name);
}

// Also false once the engine is stopped; FwpmFilterDeleteById0 then reports ERROR_ACCESS_DENIED
// and keeps its record.
bool DeleteLiveRule(uint64_t handle) {
  Live& live = TheLive();
  std::lock_guard hold(live.lock);
  if (live.nsFd < 0) return false;
  return RunIn(live.nsFd, "nft delete rule inet tkfw out handle " + std::to_string(handle),
               nullptr);
}

uint64_t LiveDropsDelivered() { return TheLive().delivered.load(); }

}  // namespace winemu
