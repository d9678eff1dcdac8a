/*
 * Starts real proxy programs on loopback ports for tests and takes them down again. Start() makes
 * a private directory, then StartOnce() picks a port, lets the subclass build the command line,
 * forks, and polls until the port accepts or the child exits. Because the port is released before
 * the child binds it, a lost port leads to another attempt with a new one. Stop() kills and reaps
 * the child, and the destructor then removes the directory. DeadProxy is the opposite case: it
 * holds a port on which nothing listens.
 */
#include "testing/proxy_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace tktest {
namespace {

// Attempts are repeated only when the port was lost. A proxy that stays silent for the whole time
// limit is not tried again.
constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(5);

std::string FindBinary(const char* program) {
  // The usual directories come before PATH, so the program is found even when a test has narrowed
  // PATH. The result is empty when no directory has it.
  std::vector<std::string> dirs = {"/usr/bin", "/usr/sbin", "/usr/local/bin"};
  if (const char* path = getenv("PATH")) {
    std::stringstream parts(path);
    std::string dir;
    while (std::getline(parts, dir, ':')) {
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Port and address are stored in network byte order; port 0 lets the kernel choose at bind time.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binds a new socket to 127.0.0.1 on a kernel-chosen port; returns the
// socket (or -1) and its port.
int BindEphemeral(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  // The socket is bound but not listening: the port is taken, yet connections to it are refused.
  return fd;
}

// Percent-encodes a user name or password for the user-information part of
// a URL.
std::string EncodeUserInfo(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 and gives isalnum a valid argument for bytes
  // above 127. For example "p@s" becomes "p%40s".
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string WithCredentials(const std::string& scheme, const std::string& username,
                            const std::string& password, uint16_t port) {
  std::string url = scheme + "://";
  // An empty user name drops the whole user part, password included.
  if (!username.empty()) url += EncodeUserInfo(username) + ":" + EncodeUserInfo(password) + "@";
  return url + "127.0.0.1:" + std::to_string(port);
}

}  // namespace

// The port is free only at the moment of the close; another program may take it before the caller
// binds. Returns 0 on failure.
uint16_t PickFreePort() {
  uint16_t port = 0;
  int fd = BindEphemeral(&port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

// Makes a real connection and closes it at once, so the server under test sees a short visit
// without data.
bool PortAccepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = Loopback(port);
  bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

ProxyProcess::ProxyProcess(const char* program)
    : binary_(FindBinary(program)), program_name_(program) {}

ProxyProcess::~ProxyProcess() {
  // The child writes into the directory, so it must be gone before the files are removed.
  Stop();
  if (!dir_.empty()) {
    // With an error_code the removal reports failure without throwing, as a destructor needs.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool ProxyProcess::Start() {
  if (running()) return true;
  if (binary_.empty()) {
    error_ = program_name_ + " is not installed";
    return false;
  }
  // The directory is made once and reused by later starts of the same object.
  if (dir_.empty()) {
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "tk-proxy-XXXXXX").string();
    if (ec || mkdtemp(tmpl.data()) == nullptr) {
      error_ = "cannot make a temporary directory";
      return false;
    }
    dir_ = tmpl;
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    bool port_lost = false;
    if (StartOnce(&port_lost)) {
      error_.clear();
      return true;
    }
    if (!port_lost) return false;
  }
  return false;
}

// Runs one attempt. On false, `*port_lost` tells Start() whether a new port could help; it stays
// false for all failures except an early exit whose output speaks of the port.
bool ProxyProcess::StartOnce(bool* port_lost) {
  uint16_t port = PickFreePort();
  if (port == 0) {
    error_ = "no free port on 127.0.0.1";
    return false;
  }
  std::vector<std::string> arguments = PrepareArguments(port, dir_);
  if (arguments.empty()) {
    error_ = "cannot write the configuration of " + program_name_ +
             " (a user name or password with blanks?)";
    return false;
  }
  log_path_ = dir_ + "/" + program_name_ + ".out";
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  // argv points into the strings of `arguments`, so that vector must stay unchanged until the
  // child has called execv.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const char* binary = binary_.c_str();
  const char* log_path = log_path_.c_str();
  // Taken before the fork so that the child can compare it with its present parent.
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    // The child dies with the thread that started it, so a crashed or
    // killed test program leaves no proxy behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come. The child
    // then has a different parent and leaves by itself.
    if (getppid() != parent) _exit(127);
    int null_fd = open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier attempts, and stdout and stderr share this one open
    // file, so neither overwrites the other.
    int log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null_fd < 0 || log_fd < 0) _exit(127);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // No descriptor of the test program (listening sockets, connections)
    // may stay open in the proxy.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
      // Used where the kernel does not offer close_range. Descriptors 0 to 2 are kept, as they
      // were just redirected.
      for (int fd = 3; fd < 65536; ++fd) close(fd);
    }
    execv(binary, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test program, which would otherwise run or be flushed twice.
    _exit(127);
  }

  pid_ = pid;
  port_ = port;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int wait_status = 0;
    // The exit is checked before the port, because a connection would also succeed if another
    // program had taken it. This call reaps the child, so pid_ is cleared and Stop() cannot signal
    // a reused number.
    if (waitpid(pid_, &wait_status, WNOHANG) == pid_) {
      pid_ = -1;
      port_ = 0;
      // When another program took the port between the pick and the
      // child's bind, the caller tries again on a new port; any other
      // reason to exit (a bad configuration) is final.
      std::string log = Log();
      *port_lost = log.find("in use") != std::string::npos ||
                   log.find("listening socket") != std::string::npos;
      // This is the raw wait status, not the exit code: exit code 1 shows as 256, and 127 from the
      // child's own failures as 32512.
      error_ = program_name_ + " exited at start (status " + std::to_string(wait_status) + ")";
      return false;
    }
    if (PortAccepts(port)) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  // The child is still running here, so it is killed before the failure is reported.
  Stop();
  error_ = program_name_ + " did not accept connections in time";
  return false;
}

// Does nothing without a child, so repeated calls are harmless. SIGKILL cannot be ignored, so the
// wait ends; it is repeated when a signal interrupts it, which avoids leaving a zombie.
void ProxyProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int wait_status = 0;
  while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  port_ = 0;
}

std::string ProxyProcess::UrlWithoutCredentials() const {
  return std::string(Scheme()) + "://127.0.0.1:" + std::to_string(port_);
}

// Gives the captured stdout and stderr of all starts so far, and an empty string before the first.
std::string ProxyProcess::Log() const {
  if (log_path_.empty()) return {};
  std::ifstream in(log_path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TinyProxyPeer::TinyProxyPeer() : ProxyProcess("tinyproxy") {}

TinyProxyPeer::TinyProxyPeer(std::string username, std::string password)
    : ProxyProcess("tinyproxy"), username_(std::move(username)), password_(std::move(password)) {}

std::string TinyProxyPeer::Url() const {
  return WithCredentials(Scheme(), username_, password_, port());
}

std::vector<std::string> TinyProxyPeer::PrepareArguments(uint16_t port, const std::string& dir) {
  // The configuration takes the user name and password as blank-separated
  // words, so neither may hold blanks (nor be empty).
  auto is_word = [](const std::string& text) {
    return !text.empty() && text.find_first_of(" \t\r\n\"") == std::string::npos;
  };
  // An empty user name means no authentication, and the password is then not looked at. The empty
  // result makes StartOnce() give up with an error.
  if (!username_.empty() && (!is_word(username_) || !is_word(password_))) return {};
  std::string config_path = dir + "/tinyproxy.conf";
  // Truncated on each attempt, since the port in it changes.
  std::ofstream config(config_path, std::ios::trunc);
  // Without ConnectPort lines CONNECT may reach any port, which the tests
  // need for servers on ephemeral ports.
  config << "Port " << port << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 600\n"
         << "LogFile \"" << dir << "/tinyproxy.log\"\n"
         << "LogLevel Info\n"
         << "MaxClients 100\n"
         << "Allow 127.0.0.1\n";
  if (!username_.empty()) config << "BasicAuth " << username_ << " " << password_ << "\n";
  // Closing flushes the text before the proxy reads it, and write errors show up in the check that
  // follows.
  config.close();
  if (!config) return {};
  // -d keeps tinyproxy in the foreground. If it went into the background, the process in pid_
  // would exit and count as a failed start.
  return {binary_, "-d", "-c", config_path};
}

MicrosocksPeer::MicrosocksPeer() : ProxyProcess("microsocks") {}

MicrosocksPeer::MicrosocksPeer(std::string username, std::string password)
    : ProxyProcess("microsocks"), username_(std::move(username)), password_(std::move(password)) {}

std::string MicrosocksPeer::Url() const {
  return WithCredentials(Scheme(), username_, password_, port());
}

// Everything goes on the command line, so no file is written and the list is never empty. A
// password without a user name is ignored.
std::vector<std::string> MicrosocksPeer::PrepareArguments(uint16_t port, const std::string&) {
  std::vector<std::string> arguments = {binary_, "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!username_.empty()) {
    arguments.insert(arguments.end(), {"-u", username_, "-P", password_});
  }
  return arguments;
}

// Keeps the bound socket open for the object's lifetime, so no other program can start listening
// there and connections stay refused. If the bind fails, fd_ is -1.
DeadProxy::DeadProxy() { fd_ = BindEphemeral(&port_); }

DeadProxy::~DeadProxy() {
  if (fd_ >= 0) close(fd_);
}

std::string DeadProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace tktest
