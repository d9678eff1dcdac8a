// The driver's port over the real socket with a trivial client:
// synchronous round trip (driver host -> client -> reply) with p50/p99 in
// microseconds, asynchronous messages per second one way, and the build
// cost of a process-creation body; real file creates on tmpfs through the
// live file feed to file reports on the port, per second and in CPU; and
// the rate of a raw memory dump.
//   build/bench/driver_port_bench (the live file events need root)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/frame_socket.h"
#include "Kernel/KernelEmu/kernel_dumps.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/dumps/memory_dump.h"
#include "Kernel/WinDriver/port/message_bodies.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "winemu/files/volumes/volumes.h"

namespace {

void Proof(uint32_t direction, const uint8_t* client, const uint8_t* driver, uint8_t out[32]) {
  const uint8_t counter[4] = {static_cast<uint8_t>(direction), 0, 0, 0};
  const void* parts[] = {counter, client, driver, wire::kDefaultHandshakeConstant};
  const size_t lengths[] = {4, 32, 32, 32};
  (void)kernelemu::Sha256(parts, lengths, 4, out);
  for (int i = 0; i < 32; ++i) out[i] ^= wire::kDefaultHandshakeMask[i];
}

// A host with a client that answers every synchronous message at once and
// counts the asynchronous ones.
class Rig {
 public:
  // `configure` may change the host's options and the connection context.
  explicit Rig(std::function<void(const std::string& root, driverhost::HostOptions&,
                                  wire::PortConnectContext&)>
                   configure = nullptr,
               const char* base = "/tmp") {
    std::string dir = std::string(base) + "/tk-driver-bench-XXXXXX";
    root_ = mkdtemp(dir.data());
    winemu::SetSandboxRoot(root_);
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    if (configure) configure(root_, options, context_);
    ok_ = host_.Start(options) == 0 && Handshake() && ConnectPort();
    if (ok_) reader_ = std::thread([this] { Read(); });
  }
  ~Rig() {
    if (port_) port_->Shutdown();
    if (reader_.joinable()) reader_.join();
    port_.reset();
    device_.reset();
    host_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }
  std::atomic<uint64_t> async_received{0};

 private:
  bool DeviceCall(uint32_t kind, uint32_t code, std::vector<uint8_t> input, uint32_t out,
                  std::vector<uint8_t>* output) {
    const wire::DeviceFrameHeader head{kind, code, out, 0};
    if (!device_->Send(&head, sizeof head, input.data(), input.size())) return false;
    std::vector<uint8_t> packet;
    if (!device_->Receive(&packet) || packet.size() < sizeof head) return false;
    wire::DeviceFrameHeader answer;
    std::memcpy(&answer, packet.data(), sizeof answer);
    if (output != nullptr) output->assign(packet.begin() + sizeof answer, packet.end());
    return answer.code == 0;
  }
  bool Handshake() {
    device_ = std::make_unique<driverhost::FrameSocket>(
        driverhost::ConnectSeqPacket(host_.DeviceSocketPath()));
    if (!DeviceCall(wire::kDeviceCreate, 0, {}, 0, nullptr)) return false;
    std::vector<uint8_t> start(sizeof(wire::AuthBuffer), 7), answer;
    if (!DeviceCall(wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_AUTHENTICATE_START, start,
                    sizeof(wire::AuthBuffer), &answer) ||
        answer.size() != sizeof(wire::AuthBuffer)) {
      return false;
    }
    std::vector<uint8_t> complete(sizeof(wire::AuthBuffer), 0);
    Proof(0, start.data(), answer.data(), complete.data() + offsetof(wire::AuthBuffer, proof));
    return DeviceCall(wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE, complete, 0,
                      nullptr);
  }
  bool ConnectPort() {
    port_ = std::make_unique<driverhost::FrameSocket>(
        driverhost::ConnectSeqPacket(host_.PortSocketPath()));
    const wire::PortFrameHeader head{wire::kPortConnect, 0, 0};
    if (!port_->Send(&head, sizeof head, &context_, sizeof context_)) return false;
    std::vector<uint8_t> packet;
    if (!port_->Receive(&packet) || packet.size() < sizeof head) return false;
    wire::PortFrameHeader answer;
    std::memcpy(&answer, packet.data(), sizeof answer);
    return answer.status == 0;
  }
  void Read() {
    std::vector<uint8_t> packet;
    const wire::VerdictReply verdict{0, 0, 0};
    while (port_->Receive(&packet)) {
      wire::PortFrameHeader head;
      wire::KernelMessageHeader message;
      if (packet.size() < sizeof head + sizeof message) continue;
      std::memcpy(&head, packet.data(), sizeof head);
      std::memcpy(&message, packet.data() + sizeof head, sizeof message);
      if (message.reply_length > 0) {
        const wire::PortFrameHeader reply{wire::kPortReply, 0, head.id};
        port_->Send(&reply, sizeof reply, &verdict, sizeof verdict);
      } else {
        async_received.fetch_add(1);
      }
    }
  }

  std::string root_;
  wire::PortConnectContext context_{};
  driverhost::DriverHost host_;
  std::unique_ptr<driverhost::FrameSocket> device_;
  std::unique_ptr<driverhost::FrameSocket> port_;
  std::thread reader_;
  bool ok_ = false;
};

void BM_SyncRoundTrip(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the host did not start");
    return;
  }
  wire::ProcessBody* body = windriver::AllocateBody();
  std::vector<double> micros;
  for (auto _ : state) {
    wire::VerdictReply reply{};
    uint32_t length = sizeof reply;
    const auto begin = std::chrono::steady_clock::now();
    const kernelemu::NTSTATUS status = windriver::SendSyncMessage(body, &reply, &length);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
    if (status != 0) state.SkipWithError("send failed");
  }
  windriver::FreeBody(body);
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_SyncRoundTrip)->Iterations(5000)->UseRealTime();

void BM_AsyncOneWay(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the host did not start");
    return;
  }
  constexpr int kBatch = 2000;
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      wire::ProcessBody* body = windriver::AllocateBody();
      body->head.type = wire::ASYNC_PROCESS;
      while (windriver::QueueAsyncMessage(body) != 0) std::this_thread::yield();
      ++sent;
    }
    while (rig.async_received.load() < sent) std::this_thread::yield();
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AsyncOneWay)->Iterations(10)->UseRealTime();

void BM_ProcessCreationBodyBuild(benchmark::State& state) {
  windriver::ProcessCreationFacts facts;
  facts.process_id = 4242;
  facts.parent_process_id = 4;
  facts.image_path = u"\\Device\\HarddiskVolume3\\Windows\\System32\\notepad.exe";
  facts.command_line = u"notepad.exe C:\\Users\\someone\\Documents\\notes.txt";
  wire::ProcessBody body;
  for (auto _ : state) {
    windriver::FillProcessCreationBody(facts, &body);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_ProcessCreationBodyBuild);

// The worst case: an image path and a command line longer than their
// fields, so that both are cut and the path is keyed in the long-path
// cache.
void BM_ProcessCreationBodyBuildLongTexts(benchmark::State& state) {
  Rig rig;  // a loaded driver, so that the long-path cache keys the path
  if (!rig.ok()) {
    state.SkipWithError("the host did not start");
    return;
  }
  windriver::ProcessCreationFacts facts;
  facts.process_id = 4242;
  facts.parent_process_id = 4;
  facts.image_path = u"\\Device\\HarddiskVolume3\\" + std::u16string(1500, u'p') + u".exe";
  facts.command_line = std::u16string(1500, u'c');
  facts.primary_token_id = {1, 2};
  facts.environment_block = 0xF000001000ull;
  wire::ProcessBody body;
  for (auto _ : state) {
    windriver::FillProcessCreationBody(facts, &body);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_ProcessCreationBodyBuildLongTexts);

// Real file creates with a write on tmpfs, by a child process, through the
// live fanotify feed and the minifilter callbacks to file reports on the
// port (as root). The CPU is this process's (host and client), per event.
void BM_LiveFileEvents(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("the live file feed needs root");
    return;
  }
  Rig rig(
      [](const std::string& root, driverhost::HostOptions& options,
         wire::PortConnectContext& context) {
        options.live_file_events = true;
        options.file_watch_directories = {root};
        context.FileEventsMode = 2;  // asynchronous reports
      },
      "/dev/shm");
  if (!rig.ok()) {
    state.SkipWithError("the host did not start (fanotify with file ids on /dev/shm?)");
    return;
  }
  constexpr int kFiles = 1000;
  uint64_t expected = 0;
  double cpu_us = 0;
  int round = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const std::string prefix = rig.root() + "/f" + std::to_string(round++) + "-";
    const pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < kFiles; ++i) {
        const int fd = ::open((prefix + std::to_string(i) + ".txt").c_str(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        (void)!::write(fd, "data", 4);
        ::close(fd);
      }
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    expected += kFiles;
    while (rig.async_received.load() < expected) std::this_thread::yield();
    getrusage(RUSAGE_SELF, &after);
    auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    cpu_us += micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) -
              micros(before.ru_stime);
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_event"] = expected ? cpu_us / static_cast<double>(expected) : 0;
}
BENCHMARK(BM_LiveFileEvents)->Iterations(5)->UseRealTime();
// A raw physical-memory dump of 64 MiB (one range, 2 MiB chunks,
// sector-aligned writes) from a backing file into a dump file, both under
// /tmp: MiB per second from the command to the dump's end.
void BM_RawMemoryDump(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the host did not start");
    return;
  }
  constexpr uint64_t kBytes = 64ull << 20;
  char dir[] = "/tmp/tk-dump-bench-XXXXXX";
  const std::string root = mkdtemp(dir);
  const std::string backing = root + "/physical.bin";
  {
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    std::ofstream out(backing, std::ios::binary);
    for (uint64_t written = 0; written < kBytes; written += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  if (!kernelemu::SetPhysicalMemory(backing, {{0, kBytes}})) {
    state.SkipWithError("no physical memory");
    return;
  }
  const uint64_t self = kernelemu::PsGetCurrentProcessId();
  uint64_t dumps = 0;
  for (auto _ : state) {
    const uint64_t file =
        kernelemu::OpenFileHandle(self, root + "/memory.dmp", kernelemu::FILE_WRITE_DATA, 4096);
    windriver::DumpRequest request;
    request.cookie = ++dumps;
    request.file_handle = file;
    if (windriver::BeginRawMemoryDump(request) != 0) state.SkipWithError("the dump did not start");
    windriver::WaitForDumps();
    (void)kernelemu::CloseHandleOf(self, file);
  }
  state.counters["MiB_per_s"] =
      benchmark::Counter(static_cast<double>(dumps * (kBytes >> 20)), benchmark::Counter::kIsRate);
  kernelemu::ClearPhysicalMemory();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_RawMemoryDump)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
