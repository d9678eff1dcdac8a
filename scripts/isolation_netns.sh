#!/bin/bash
# The network namespaces of a local run's host isolation (root only):
#   isolation_netns.sh up     prints NAME after making NAME (10.252.0.1) and
#                             NAME-peer (10.252.0.2) joined by a veth link,
#                             with NAME's new TCP connections, UDP flows and
#                             ICMP exchanges sent to NFQUEUE queue 0 (the
#                             driver host's isolation queue); prints nothing
#                             when it cannot
#   isolation_netns.sh down NAME   removes both
# Only the two namespaces made here are ever filtered; the machine's own
# network namespace is not touched.
set -u
# The first packet of every new TCP connection, UDP flow and ICMP exchange
# of NAME across the link, both ways: each is judged by the driver host.
queue_new_flows() {
  local protocol
  for protocol in tcp udp icmp; do
    ip netns exec "$1" iptables -A OUTPUT -o tkr0 -p "$protocol" -m conntrack --ctstate NEW \
      -j NFQUEUE --queue-num 0 &&
      ip netns exec "$1" iptables -A INPUT -i tkr0 -p "$protocol" -m conntrack --ctstate NEW \
        -j NFQUEUE --queue-num 0 || return 1
  done
}
case "${1:-}" in
  up)
    [ "$(id -u)" = 0 ] || exit 0
    command -v ip >/dev/null 2>&1 && command -v iptables >/dev/null 2>&1 || exit 0
    name="tk-run-$$"
    {
      ip netns add "$name" && ip netns add "$name-peer" &&
        ip -n "$name" link set lo up && ip -n "$name-peer" link set lo up &&
        ip link add tkr0 netns "$name" type veth peer name tkr1 netns "$name-peer" &&
        ip -n "$name" addr add 10.252.0.1/24 dev tkr0 && ip -n "$name" link set tkr0 up &&
        ip -n "$name-peer" addr add 10.252.0.2/24 dev tkr1 && ip -n "$name-peer" link set tkr1 up &&
        queue_new_flows "$name"
    } >/dev/null 2>&1 || { ip netns del "$name" 2>/dev/null; ip netns del "$name-peer" 2>/dev/null; exit 0; }
    echo "$name"
    ;;
  down)
    [ -n "${2:-}" ] || exit 0
    case "$2" in tk-run-*) ;; *) exit 1 ;; esac
    ip netns del "$2" 2>/dev/null
    ip netns del "$2-peer" 2>/dev/null
    exit 0
    ;;
  *)
    echo "usage: isolation_netns.sh up | down NAME" >&2
    exit 2
    ;;
esac
