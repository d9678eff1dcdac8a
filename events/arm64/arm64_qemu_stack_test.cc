// A real 64-bit Arm stack: unwind_target (static aarch64 Linux, built by
// the fixture step) runs under qemu-aarch64 with its GDB stub on a free
// port of 127.0.0.1, stops at a breakpoint in stop_here, and its registers,
// code and stack are read over the GDB remote protocol into an emulated
// thread. The capture must find the return addresses the program's own
// backtrace() printed, with the stack walker and with the code-scanning
// unwinder alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "document/values/quorvel_map.h"
#include "events/arm64/arm64_test_util.h"
#include "events/arm64/stealth_call_stack.h"
#include "winemu/base/api_faults.h"

#ifndef TK_ARM64_DUMP_DIR
#define TK_ARM64_DUMP_DIR ""
#endif

extern char** environ;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

bool HaveQemu() { return ::access("/usr/bin/qemu-aarch64", X_OK) == 0; }

// A port of 127.0.0.1 free at this moment (the kernel's choice).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// qemu-aarch64 running the program with its stub on a port; stdout on a pipe.
class QemuTarget {
 public:
  bool Start(const std::string& program) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      if (port_ <= 0) continue;
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
      const std::string port_text = std::to_string(port_);
      std::vector<std::string> args = {"/usr/bin/qemu-aarch64", "-g", port_text, program};
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(fds[1]);
      output_ = fds[0];
      if (spawned != 0) return false;
      if (Connect()) return true;
      Stop();  // the port was taken meanwhile: another one
    }
    return false;
  }
  ~QemuTarget() { Stop(); }

  // Sends a packet and returns its reply's data.
  bool Ask(const std::string& data, std::string* reply) {
    char checksum[4];
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    std::snprintf(checksum, sizeof(checksum), "%02x", sum & 0xFF);
    const std::string packet = "$" + data + "#" + checksum;
    if (::send(socket_, packet.data(), packet.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(packet.size())) {
      return false;
    }
    return Receive(reply);
  }
  // Everything the program has written up to its line "end".
  bool ReadOutput(std::string* text) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    char buffer[4096];
    while (text->find("end\n") == std::string::npos) {
      pollfd p{output_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > until || ::poll(&p, 1, 1000) < 0) return false;
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t got = ::read(output_, buffer, sizeof(buffer));
      if (got <= 0) return false;
      text->append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

 private:
  bool Connect() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // it could not listen
        return false;
      }
      socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        // Each request and acknowledgement is small: no waiting to coalesce.
        const int on = 1;
        (void)::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::string reply;
        return Ask("?", &reply) && !reply.empty() && (reply[0] == 'S' || reply[0] == 'T');
      }
      ::close(socket_);
      socket_ = -1;
      // The stub is not listening yet: wait for it (or for qemu to end).
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The next byte from the stub, through a buffer.
  bool Next(char* c, std::chrono::steady_clock::time_point until) {
    while (at_ == buffered_.size()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{socket_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char chunk[65536];
      const ssize_t got = ::recv(socket_, chunk, sizeof(chunk), 0);
      if (got <= 0) return false;
      buffered_.assign(chunk, static_cast<size_t>(got));
      at_ = 0;
    }
    *c = buffered_[at_++];
    return true;
  }
  bool Receive(std::string* reply) {
    reply->clear();
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    char c = 0;
    do {  // the stub's acknowledgements come first
      if (!Next(&c, until)) return false;
    } while (c != '$');
    while (Next(&c, until)) {
      if (c == '#') {
        char sum[2];
        if (!Next(&sum[0], until) || !Next(&sum[1], until)) return false;
        (void)::send(socket_, "+", 1, MSG_NOSIGNAL);
        return true;
      }
      reply->push_back(c);
    }
    return false;
  }
  void Stop() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = -1;
  int socket_ = -1;
  int output_ = -1;
  std::string buffered_;
  size_t at_ = 0;
};

uint64_t LittleEndianHex(const std::string& hex, size_t byte_offset, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const std::string pair = hex.substr(2 * (byte_offset + i), 2);
    value |= static_cast<uint64_t>(std::strtoul(pair.c_str(), nullptr, 16)) << (8 * i);
  }
  return value;
}

bool ReadMemory(QemuTarget& target, uint64_t address, size_t size, std::vector<uint8_t>* out) {
  out->clear();
  for (size_t done = 0; done < size;) {
    const size_t chunk = std::min<size_t>(size - done, 2048);
    char request[64];
    std::snprintf(request, sizeof(request), "m%llx,%zx",
                  static_cast<unsigned long long>(address + done), chunk);
    std::string reply;
    if (!target.Ask(request, &reply) || reply.empty() || reply[0] == 'E') return done != 0;
    for (size_t i = 0; i + 1 < reply.size(); i += 2) {
      out->push_back(static_cast<uint8_t>(std::strtoul(reply.substr(i, 2).c_str(), nullptr, 16)));
    }
    done += reply.size() / 2;
  }
  return true;
}

struct Symbol {
  uint64_t address = 0;
  uint64_t size = 0;
};

std::map<std::string, Symbol> ReadSymbols(const std::string& path) {
  std::map<std::string, Symbol> symbols;
  std::ifstream in(path);
  std::string name;
  std::string address;
  std::string size;
  while (in >> name >> address >> size) {
    symbols[name] = {std::strtoull(address.c_str(), nullptr, 16),
                     std::strtoull(size.c_str(), nullptr, 16)};
  }
  return symbols;
}

std::vector<uint64_t> Addresses(const Quorvel::QuorvelMap& document) {
  std::vector<uint64_t> out;
  uint64_t count = 0;
  if (document.GetVectorSize("call_stack", count) != kStatusSuccess) return out;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap frame;
    uint64_t address = 0;
    if (document.GetMapAt("call_stack", i, frame) == kStatusSuccess &&
        frame.GetU64("instruction_pointer", address) == kStatusSuccess) {
      out.push_back(address);
    }
  }
  return out;
}

TEST(Arm64QemuStack, CaptureFindsTheProgramsOwnBacktrace) {
  const std::string dir = TK_ARM64_DUMP_DIR;
  if (dir.empty() || std::ifstream(dir + "/MISSING")) GTEST_SKIP() << "no aarch64 fixtures";
  if (!HaveQemu()) GTEST_SKIP() << "qemu-aarch64 is not installed";
  const auto symbols = ReadSymbols(dir + "/unwind_target.syms");
  ASSERT_TRUE(symbols.count("stop_here") && symbols.count("inner") && symbols.count("main"));

  QemuTarget qemu;
  ASSERT_TRUE(qemu.Start(dir + "/unwind_target"));
  std::string reply;
  // Stop after stop_here's frame setup (stp x29, x30, [sp, #-16]!; mov x29, sp).
  const uint64_t stop = symbols.at("stop_here").address + 8;
  char request[64];
  std::snprintf(request, sizeof(request), "Z0,%llx,4", static_cast<unsigned long long>(stop));
  ASSERT_TRUE(qemu.Ask(request, &reply));
  ASSERT_EQ(reply, "OK");
  ASSERT_TRUE(qemu.Ask("c", &reply));
  ASSERT_TRUE(!reply.empty() && (reply[0] == 'T' || reply[0] == 'S')) << reply;
  std::string output;
  ASSERT_TRUE(qemu.ReadOutput(&output));
  std::vector<uint64_t> backtrace;
  std::istringstream lines(output);
  std::string word;
  while (lines >> word) {
    if (word == "frame" && lines >> word)
      backtrace.push_back(std::strtoull(word.c_str(), nullptr, 16));
  }
  ASSERT_GE(backtrace.size(), 5u) << output;

  ASSERT_TRUE(qemu.Ask("g", &reply));
  ASSERT_GE(reply.size(), 33u * 16);
  winemu::ARM64_NT_CONTEXT context;
  for (int i = 0; i < 29; ++i) context.X[i] = LittleEndianHex(reply, 8 * i, 8);
  context.Fp = LittleEndianHex(reply, 8 * 29, 8);
  context.Lr = LittleEndianHex(reply, 8 * 30, 8);
  context.Sp = LittleEndianHex(reply, 8 * 31, 8);
  context.Pc = LittleEndianHex(reply, 8 * 32, 8);
  ASSERT_EQ(context.Pc, stop);

  // The code segment and the stack above the stack pointer, into an
  // emulated process.
  std::vector<uint8_t> code;
  const uint64_t code_base = 0x400000;
  const uint64_t code_end = (symbols.at("main").address + 0x80000) & ~uint64_t{0xFFF};
  ASSERT_TRUE(ReadMemory(qemu, code_base, code_end - code_base, &code));
  std::vector<uint8_t> stack;
  const uint64_t stack_low = context.Sp & ~uint64_t{0xFFF};
  ASSERT_TRUE(ReadMemory(qemu, stack_low, 0x10000, &stack));
  stack.resize(stack.size() & ~size_t{0xFFF});
  ASSERT_GT(stack.size(), context.Sp - stack_low);

  tktest::Arm64TestProcess target;
  ASSERT_NE(target.process(), nullptr);
  winemu::EmulatedRegion text;
  text.base = code_base;
  text.bytes = code;
  text.protect = winemu::PAGE_EXECUTE_READ;
  text.type = winemu::MEM_IMAGE;
  ASSERT_TRUE(winemu::DosPathToDevicePath(u"C:\\Tools\\unwind_target.exe", &text.mappedName));
  winemu::AddEmulatedRegionForTesting(target.pid(), text);
  winemu::EmulatedRegion stack_region;
  stack_region.base = stack_low;
  stack_region.bytes = stack;
  winemu::AddEmulatedRegionForTesting(target.pid(), stack_region);
  ThreadInformationBlock tib;
  tib.stackBase = stack_low + stack.size();
  tib.stackLimit = stack_low;
  tib.self = tktest::Arm64TestProcess::kTeb;
  ASSERT_TRUE(winemu::WriteEmulatedMemoryForTesting(target.pid(), tib.self, &tib, sizeof(tib)));
  winemu::EmulatedThread thread;
  thread.pid = target.pid();
  thread.context = context;
  thread.tebAddress = tib.self;
  thread.cycleTime = 1;
  const uint32_t tid = winemu::AddEmulatedThreadForTesting(thread);

  const Symbol inner = symbols.at("inner");
  for (bool unwinder_only : {false, true}) {
    SCOPED_TRACE(unwinder_only ? "code-scanning unwinder alone" : "stack walker");
    // The walker's first call only reports the frame the thread stands in;
    // failing every later call leaves each step to the unwinder.
    std::vector<std::unique_ptr<winemu::ScopedApiFault>> faults;
    for (int call = 1; unwinder_only && call <= 75; ++call) {
      faults.push_back(
          std::make_unique<winemu::ScopedApiFault>("StackWalk64", std::to_string(call), 5));
    }
    Quorvel::QuorvelMap document;
    ASSERT_EQ(StealthCallStack::CaptureCallStack(target.pid(), tid, document, nullptr),
              kStatusSuccess);
    const std::vector<uint64_t> frames = Addresses(document);
    ASSERT_GE(frames.size(), backtrace.size()) << document.ToJsonString();
    EXPECT_EQ(frames[0], stop);
    // Frame 1 returns into inner (after its call of stop_here); from there
    // on the frames are those backtrace() reported above inner (the last,
    // in the start code, may lie beyond what the walk can prove).
    EXPECT_GE(frames[1], inner.address);
    EXPECT_LT(frames[1], inner.address + inner.size);
    for (size_t i = 1; i + 1 < backtrace.size(); ++i) {
      EXPECT_EQ(frames[i + 1], backtrace[i]) << "frame " << i + 1;
    }
    const auto counts = winemu::EmulatedThreadCountsForTesting(tid);
    EXPECT_EQ(counts.suspendCount, 0u);
    EXPECT_EQ(counts.suspends, counts.resumes);
  }
  std::string ignored;
  (void)qemu.Ask("k", &ignored);
}

}  // namespace
