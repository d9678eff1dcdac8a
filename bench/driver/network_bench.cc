// The driver's network road: ns per packet of TCP-table accounting with
// 100,000 tracked connections (the table's own lookup, and a whole
// Ethernet frame through the layer-2 callout's parsers), and, as root,
// network events per second from real loopback connections in a
// namespace of the benchmark's own, through conntrack and the socket
// tables to the driver's port (the in-process client counts each message).
//   build/bench/network_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/network/netns_test_util.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_packets.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/network/network_callouts.h"
#include "Kernel/WinDriver/network/network_state.h"
#include "Kernel/WinDriver/network/tcp_table.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "bench/live_bench_util.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr int kConnections = 100000;

// 100,000 connections from 10.0.x.y to 10.9.x.y, one frame each way per
// connection prepared.
class Table {
 public:
  Table() {
    (void)windriver::InitializeNetworkState();
    windriver::g_settings.NetworkEvents = 1;
    for (int i = 0; i < kConnections; ++i) {
      windriver::ConnectionKey key;
      kernelemu::SetIpv4(key.local_address, (10u << 24) | static_cast<uint32_t>(i));
      kernelemu::SetIpv4(key.remote_address, (10u << 24) | (9u << 16) | static_cast<uint32_t>(i));
      key.local_port = static_cast<uint16_t>(20000 + i % 40000);
      key.remote_port = 443;
      (void)windriver::g_tcp_table.Enter(1000, key, false);
      keys_.push_back(key);
      kernelemu::PacketSpec spec;
      std::memcpy(spec.source, key.local_address, 16);
      std::memcpy(spec.destination, key.remote_address, 16);
      spec.source_port = key.local_port;
      spec.destination_port = key.remote_port;
      spec.payload_length = 1400;
      frames_.push_back(kernelemu::BuildEthernetFrame(spec));
    }
    std::mt19937 random(7);
    for (int i = 0; i < 4096; ++i) order_.push_back(random() % kConnections);
  }
  ~Table() {
    windriver::g_settings.NetworkEvents = 0;
    windriver::ReleaseNetworkState();
  }
  std::vector<windriver::ConnectionKey> keys_;
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<uint32_t> order_;
};

Table& SharedTable() {
  static Table table;
  return table;
}

void BM_TcpTableAccounting(benchmark::State& state) {
  Table& t = SharedTable();
  size_t i = 0;
  for (auto _ : state) {
    const auto& key = t.keys_[t.order_[i++ & 4095]];
    benchmark::DoNotOptimize(windriver::g_tcp_table.AccountBytes(key, false, 1400));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["tracked"] = static_cast<double>(windriver::g_tcp_table.connection_count());
}
BENCHMARK(BM_TcpTableAccounting);

void BM_Layer2FrameAccounting(benchmark::State& state) {
  Table& t = SharedTable();
  kernelemu::ClassifyValues v;
  v.layer = kernelemu::WfpLayer::kOutboundMacFrameEthernet;
  v.ether_type = 0x0800;
  size_t i = 0;
  for (auto _ : state) {
    const auto& frame = t.frames_[t.order_[i++ & 4095]];
    kernelemu::NetBuffer buffer{frame.data(), static_cast<uint32_t>(frame.size())};
    kernelemu::ClassifyOut out;
    windriver::ClassifyLayer2(v, {}, &buffer, &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Layer2FrameAccounting);

// Counts the network messages that reach the port's client.
class CountingSink : public kernelemu::ClientSink, public tkbench::WaitableCount {
 public:
  kernelemu::NTSTATUS Send(const void* message, uint32_t, void*, uint32_t*, uint64_t) override {
    if (wire::Load<wire::BodyHead>(message).type == wire::ASYNC_NETWORK) Add(1);
    return 0;
  }
};

void BM_LiveLoopbackEvents(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  tktest::TestNetns ns;
  std::string reason;
  if (!ns.Create(&reason)) {
    state.SkipWithError(reason.c_str());
    return;
  }
  char dir[] = "/tmp/tk-network-bench-XXXXXX";
  const std::string root = mkdtemp(dir);
  winemu::SetSandboxRoot(root);
  if (!ns.Nft("table inet tk {\n  chain out { type filter hook output priority 0; policy accept; "
              "ct state established accept; }\n}\n",
              root + "/rules.nft")) {
    state.SkipWithError("cannot load the conntrack rule");
    return;
  }
  driverhost::DriverHost host;
  driverhost::HostOptions options;
  options.run_directory = root;
  options.live_network_events = true;
  options.network_namespace = ns.path();
  if (host.Start(options, &reason) != 0) {
    state.SkipWithError(("the host did not start: " + reason).c_str());
    return;
  }
  // The benchmark is the connected service; its port client is in process.
  windriver::g_driver.authenticated_client_process_id = getpid();
  CountingSink sink;
  wire::PortConnectContext context{};
  context.NetworkEvents = 1;
  context.NetworkOptions = 0x1;
  kernelemu::ClientPort* client = nullptr;
  if (kernelemu::PortConnect(windriver::kPortName, getpid(), &sink, &context, sizeof context,
                             &client) != 0) {
    state.SkipWithError("port connect refused");
    host.Stop();
    return;
  }
  (void)windriver::LoopbackSwitch(true);
  uint16_t port = 0;
  int listener = -1;
  std::thread([&] {
    if (ns.Enter()) listener = tktest::Listen("127.0.0.1", &port);
  }).join();
  // Accepts every connection first (the client keeps them all open), then
  // drains each to its end.
  std::thread server([&] { tktest::AcceptThenDrain(listener, connections); });
  for (auto _ : state) {
    const uint64_t before = sink.count();
    const auto begin = std::chrono::steady_clock::now();
    // The connections come from another process: the agent's own are
    // never reported.
    int go[2];
    if (pipe(go) != 0) break;
    // Every connection stays open until its start is reported, then all
    // close: each is reported twice.
    const pid_t child = tktest::ChildIn(ns, [&] {
      close(listener);
      const rlimit files{static_cast<rlim_t>(connections) + 64,
                         static_cast<rlim_t>(connections) + 64};
      setrlimit(RLIMIT_NOFILE, &files);
      std::vector<int> open(static_cast<size_t>(connections), -1);
      if (!tktest::ConnectAll(port, connections, 100, open.data())) return 1;
      if (!tktest::AwaitSignal(go[0])) return 3;
      for (int fd : open) close(fd);
      pause();  // stays known until every report is in
      return 0;
    });
    const bool opened = sink.WaitFor(before + connections);
    tktest::Signal(go[1]);
    const bool all = opened && sink.WaitFor(before + 2ull * connections);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(go[0]);
    close(go[1]);
    state.SetIterationTime(seconds);
    state.counters["events"] = static_cast<double>(sink.count() - before);
    state.counters["events_per_s"] = static_cast<double>(sink.count() - before) / seconds;
    state.counters["flows_seen"] = static_cast<double>(host.network_feed().flows_seen());
    state.counters["sockets_closed"] = static_cast<double>(host.network_feed().sockets_closed());
    if (!all) state.SkipWithError("not every connection was reported");
  }
  shutdown(listener, SHUT_RDWR);
  close(listener);
  server.join();
  kernelemu::PortDisconnect(windriver::kPortName, client);
  host.Stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_LiveLoopbackEvents)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
