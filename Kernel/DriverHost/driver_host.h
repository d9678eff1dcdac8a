// The host that plays the kernel for the driver: it loads the driver (calls
// its entry with a driver object and the service key), serves the
// communication port and the control device as AF_UNIX SOCK_SEQPACKET
// sockets under a run directory, and raises the driver's callbacks from the
// injection interface (and, as root, from the live feeds). Stop runs the
// unload routine.
// Thread-safety: Start and Stop from one thread; the injection calls from
// any thread while started. One acceptor thread ("SocketAccept", or the
// caller's in AcceptUntil) for the sockets and one reader thread per
// connection being served. A socket serves at most
// kMaxConnectionsPerSocket clients at once (more are closed as they come),
// and a connection that ends gives back its descriptor at once, its reader
// then waiting to serve the socket's next connection: a socket never has
// more readers than it serves clients at once, so a client that connects
// and closes again and again costs nothing that stays (nor a thread start
// per connection).
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Kernel/DriverHost/feeds/bpf/bpf_feed.h"
#include "Kernel/DriverHost/feeds/bpf/handle_open_feed.h"
#include "Kernel/DriverHost/feeds/exec_feed.h"
#include "Kernel/DriverHost/feeds/proc_feed.h"
#include "Kernel/DriverHost/feeds/registry_feed.h"
#include "Kernel/DriverHost/feeds/volume_feed.h"
#include "Kernel/DriverHost/files/file_road.h"
#include "Kernel/DriverHost/frame_socket.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/DriverHost/network/isolation_queue.h"
#include "Kernel/DriverHost/network/network_feed.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "Kernel/KernelEmu/kernel_threads.h"
#include "Kernel/KernelEmu/kernel_wfp.h"

namespace driverhost {

using kernelemu::NTSTATUS;

// The socket file names in the run directory.
inline constexpr char kPortSocketName[] = "NetTx64Port";
inline constexpr char kDeviceSocketName[] = "{72FA9D4C-F96A-43AA-9D0E-E393E6A2C5C3}";
inline constexpr char kInjectionSocketName[] = "injection";

// The clients one socket serves at once; a further one is closed as it
// comes (the service needs one connection per socket).
inline constexpr int kMaxConnectionsPerSocket = 4;
// The largest output a control-device request may name once its opener is
// authenticated (the driver's answers are far smaller); before that only
// the handshake's requests, with the handshake buffer's size, are served.
inline constexpr uint32_t kMaxDeviceOutputSize = 64 * 1024;

struct HostOptions {
  std::string run_directory;
  std::u16string service_key =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TarnvikEndpointDriver";
  // Lists the processes that already run into the driver's table.
  bool enumerate_running_processes = true;
  // Directories whose files' execs wait for the driver's verdict (live
  // feed, needs root); empty: no exec is held.
  std::vector<std::string> exec_watch_directories;
  // A held exec's creation callback runs with the user side of the exec's
  // thread laid over it: its process's memory regions and the return
  // addresses its stack holds (Kernel/DriverHost/feeds/live_stack.h), so the
  // driver's call stack of a live creation names real modules.
  bool live_call_stacks = true;
  // Process starts and exits from the netlink process connector (live
  // feed, needs root).
  bool live_process_events = false;
  // Every exec, fork and exit of the machine (with live_process_events),
  // every TCP connection's owner (with live_network_events) and every open
  // that truncates a file, which the file feed raises as an overwrite (with
  // live_file_events), from the host's own eBPF programs (live feed, needs
  // root and a kernel with type information). Where they cannot load the
  // process connector, the exec watch and conntrack serve as before (and
  // an open that truncates is raised as a write), and live_feed_note() says
  // why.
  bool live_bpf_events = false;
  // Value writes through the shared registry store raise the registry
  // callback (live feed; needs no privilege).
  bool live_registry_events = true;
  // The injection socket: callbacks raised with facts a client gives. Only
  // peers of the host's own user are served.
  bool injection_socket = true;
  // The sockets are accepted on a thread of the host's own
  // ("SocketAccept"); false: on a thread of the caller's, which runs
  // AcceptUntil (the program's main thread, which waits for its stop
  // anyway). Never on the shared feed loop: a feed's handler there may be
  // held (a drain inside a callback) while the service connects.
  bool accept_thread = true;
  // File creates, writes, renames, deletes and closes in these directories
  // (the files directly in them) from fanotify (live feed, needs root and
  // a file system with file ids); off when false or no directory is named.
  bool live_file_events = false;
  std::vector<std::string> file_watch_directories;
  // Network flows from conntrack with their ends from the socket-destroy
  // broadcasts (live feed, needs root).
  bool live_network_events = false;
  // Host isolation decided on the packets of this NFQUEUE queue (live
  // feed, needs root; -1: none).
  int isolation_queue = -1;
  // The network namespace file (/run/netns/NAME) both network feeds run in;
  // empty: the host's own.
  std::string network_namespace;
  // The namespace file host isolation alone is decided in (a local run's
  // namespace of its own), while every other feed watches the host's own
  // network; empty: isolation runs where the network feeds run.
  std::string isolation_namespace;
  // Whole file systems watched so (each named by a path on it).
  std::vector<std::string> file_watch_mounts;
  // Loop devices and USB disks as volumes of the driver, rescanned on mount
  // changes and at least every `volume_rescan_ms`, with device control on
  // their mounts from a fanotify permission group (live feed, needs root).
  bool live_volumes = false;
  uint32_t volume_rescan_ms = 100;
  // Only loop devices whose image lies in one of these (empty: all).
  std::vector<std::string> loop_image_directories;
  // The eBPF ring buffer's size in bytes (a power of two of a page or
  // more); 0: the programs' own (16 MiB). Tests that make it overflow.
  uint32_t bpf_ring_bytes = 0;
  // Reads and writes of another process's memory and ptrace attaches raise
  // the handle callbacks as the opens of a process handle, with the
  // caller's stack (the host's own eBPF programs, needs root; the driver's
  // credential targets are watched, see HandleOpenFeed). Where they cannot
  // load, live_feed_note() says why.
  bool live_handle_opens = false;
};

class DriverHost {
 public:
  DriverHost();
  ~DriverHost();
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  // Loads the driver, opens both sockets and starts the live feeds; the
  // entry's status, or STATUS_UNSUCCESSFUL (nothing left running, the
  // reason in *error when given) when a socket or a feed cannot start.
  NTSTATUS Start(const HostOptions& options, std::string* error = nullptr);
  // Closes the sockets, ends the connections and unloads the driver.
  void Stop();

  std::string PortSocketPath() const;
  std::string DeviceSocketPath() const;
  std::string InjectionSocketPath() const;

  // Raises a process creation with the given facts through the driver's
  // callback, on a thread of the creating process with the given user-mode
  // context (none: a system thread); gives the creation status
  // (STATUS_SUCCESS allows it).
  NTSTATUS InjectProcessCreate(
      const kernelemu::ProcessFacts& facts, kernelemu::CreateNotice notice,
      std::shared_ptr<const kernelemu::UserThreadContext> context = nullptr);
  // Raises a handle open or duplication by `requester_process_id` through
  // the object callbacks; gives the access granted.
  uint32_t InjectHandleOpen(const kernelemu::HandleOperation& operation,
                            uint64_t requester_process_id,
                            std::shared_ptr<const kernelemu::UserThreadContext> context = nullptr);
  // Raises a live open (HandleOpenFeed) as the open of a process handle
  // by its source thread, with the caller's stack where the record has it;
  // gives the access granted.
  uint32_t RaiseLiveHandleOpen(const LiveHandleOpen& open);
  const HandleOpenFeed& handle_open_feed() const { return handle_feed_; }
  // Raises the exit of a process the driver's table holds, at `exit_time`
  // (0: now) on the thread `thread_id` (0: the caller's).
  void InjectProcessExit(uint64_t process_id, int32_t exit_status = 0, uint64_t exit_time = 0,
                         uint64_t thread_id = 0);
  // Attaches a volume with the given facts through the filter (its
  // instance setup's status), or detaches one (STATUS_NOT_FOUND when it
  // has no instance).
  NTSTATUS InjectVolumeAttach(const kernelemu::VolumeFacts& volume);
  NTSTATUS InjectVolumeDetach(const std::u16string& device_name);
  // Runs a write through a volume open of the named volume (the boot-sector
  // guard's road); gives the write's final status.
  NTSTATUS InjectRawVolumeWrite(const RawVolumeWriteRequest& request);
  // The live volumes attached now.
  std::vector<LiveVolume> LiveVolumes() { return volume_feed_.Volumes(); }
  // Raises a registry operation's post notification through the driver's
  // registry callback (none: a user-mode thread of the process).
  NTSTATUS InjectRegistryOperation(
      const RegistryOperation& operation,
      std::shared_ptr<const kernelemu::UserThreadContext> context = nullptr);
  // Runs one file operation on an injected handle (see FileRoad::Inject).
  NTSTATUS InjectFileOperation(const FileOperationRequest& request);
  // Raises the creation of a thread on a thread of the creating process
  // with the given context (none: a system thread), whose regions are the
  // memory of the thread's process.
  void InjectThreadCreate(const kernelemu::ThreadFacts& thread, uint64_t creating_process_id,
                          uint64_t creating_thread_id,
                          std::shared_ptr<const kernelemu::UserThreadContext> context = nullptr);
  // Raises an image load into `process_id` (0: the kernel) on a thread of
  // that process with the given context (none: a system thread).
  void InjectImageLoad(uint64_t process_id, const std::u16string& full_name,
                       const kernelemu::ImageInfo& info,
                       std::shared_ptr<const kernelemu::UserThreadContext> context = nullptr);

  // The network layers as the live feeds raise them: a flow established
  // (its process entered into the driver's table first when it is a live
  // one the table lacks), the end of a TCP socket with its payload bytes
  // (packets or frames carrying them, then a reset), and the authorization
  // of a connection attempt (true: permitted).
  void RaiseFlowEstablished(const FlowEnd& flow);
  void RaiseSocketClosed(const SocketClosed& closed);
  bool RaiseConnectionAttempt(const ConnectionAttempt& attempt);
  // Raises one layer with the injected values and data; gives the action.
  uint32_t InjectNetworkLayer(const kernelemu::ClassifyValues& values,
                              const kernelemu::ClassifyMetadata& metadata,
                              const std::vector<uint8_t>& data, uint32_t stream_flags,
                              bool contiguous);
  const NetworkFeed& network_feed() const { return network_feed_; }
  const ExecFeed& exec_feed() const { return exec_feed_; }
  // Called by the live fork handling with a fork's process id after its
  // facts were read (true) and after its entry was entered or dropped
  // (false). Tests only; set before Start.
  void SetForkHookForTesting(std::function<void(uint64_t pid, bool looked_up)> hook) {
    fork_hook_for_testing_ = std::move(hook);
  }
  // Called with a live parent's pid after its facts were read for its
  // children (LiveParentFacts), before they are kept. Tests only; set
  // before Start.
  void SetLiveParentHookForTesting(std::function<void(uint64_t pid)> hook) {
    live_parent_hook_for_testing_ = std::move(hook);
  }
  const ProcFeed& proc_feed() const { return proc_feed_; }
  // The eBPF feeds refuse to load with this reason (tests of the fallback
  // on a machine where they would load). Set before Start.
  void SetBpfRefusalForTesting(std::string reason) { bpf_refusal_for_testing_ = std::move(reason); }
  // The eBPF feeds run on the records a test writes through
  // bpf_feed_for_testing() (BpfFeed::StartForTesting) instead of the
  // programs, with the handlers of a live run. Set before Start.
  void SetBpfRecordsForTesting() { bpf_records_for_testing_ = true; }
  BpfFeed& bpf_feed_for_testing() { return bpf_feed_; }
  const BpfFeed& bpf_feed() const { return bpf_feed_; }
  // Said once after Start where the eBPF feeds were asked for and could
  // not load (or load only in part); empty otherwise.
  const std::string& live_feed_note() const { return live_feed_note_; }
  // A live exec: its process is created with the facts and the notice,
  // as the exec watch and the eBPF feed find them. An exec in a process
  // whose image was reported already (the same task as that image's: an
  // exec without a fork) ends that image first and names it the new
  // image's parent, created at the exec; any other (a fork's copy, never
  // reported) names the task's parent and the task's start. Gives the
  // creation status.
  // `context`, when given, is the user side of the exec's thread.
  NTSTATUS RaiseLiveExec(kernelemu::ProcessFacts facts, kernelemu::CreateNotice notice,
                         const ExecImage& image, uint64_t exec_time,
                         std::shared_ptr<const kernelemu::UserThreadContext> context = nullptr);
  // An exec the exec watch holds for its verdict (its thread waits in the
  // call), decided at `decided_ns` (CLOCK_MONOTONIC): raised as a live exec
  // at once, after the eBPF feed has handed on what it saw before (the
  // process's earlier execs and its fork, an exit of the pid's previous
  // process), so that each process's creations go in the order they ran.
  // While the eBPF feed runs it sees this exec too once it is done, and
  // its record of it is not raised again; an exec whose record the feed
  // handed on first (the exec ran on before this decision) is not raised
  // again here. Gives the creation status. `context`, when given, gives the
  // user side of the exec's thread (read beside this decision); taken only
  // for an exec that is raised here.
  NTSTATUS DecideLiveExec(const kernelemu::ProcessFacts& facts, kernelemu::CreateNotice notice,
                          const ExecImage& image, uint64_t decided_ns,
                          HeldContext* context = nullptr);
  // A live exit: the process's image ends (its exit callback), at the time
  // the feed's record gives (CLOCK_MONOTONIC ns; 0: now) on the task that
  // exited (`tid`; 0: not known).
  void RaiseLiveExit(uint64_t pid, int32_t exit_code, uint64_t time_ns = 0, uint64_t tid = 0);
  const IsolationQueue& isolation_queue() const { return isolation_queue_; }
  // The records the live feeds lost since Start (the eBPF ring buffer full
  // or a record refused, the exec watch's or the process connector's queue
  // overflowing); the driver counts them with its discarded messages, so
  // its queue statistics (0x222018) carry them to the service.
  uint64_t FeedLosses() const;
  // Hands the losses not yet counted to the driver (the eBPF drain after a
  // loss, and every queue-statistics request before the driver answers).
  void ReportFeedLosses();
  // For a host started without its accept thread: accepts the sockets'
  // connections on the calling thread, as that thread would, until one of
  // `waits` is ready, and returns its index (revents set); -1 once the
  // listeners are shut down or the wait fails. Stop comes from this
  // thread, after the return.
  int AcceptUntil(pollfd* waits, size_t count);
  // The connections of the three sockets being served now: a connection
  // leaves the count once its reader has let go of everything it held for
  // it (its client's port disconnected, the device closed).
  size_t ConnectionsInService();

 private:
  class PortClient;
  // The three sockets, for the connection counts.
  enum SocketKind { kPortSocket, kDeviceSocket, kInjectionSocket };
  // A reader thread of one socket: it serves the connection handed to it
  // (`fd`, -1 while it waits for one) and then waits for the next, until
  // Stop. Under clients_lock_.
  struct Reader {
    std::thread thread;
    SocketKind kind;
    int fd = -1;
  };
  void ServePort(std::shared_ptr<PortClient> client);
  void ServeDevice(int fd);
  void ServeInjection(int fd);
  // On the acceptor thread: waits on every listener and serves each
  // accepted socket (of the host's own user only on the injection socket)
  // on a reader thread, at most kMaxConnectionsPerSocket at once per
  // socket. Runs until Stop shuts the listeners down; a lack of descriptors
  // or memory only pauses it.
  void AcceptConnections();
  // Its loop, with the caller's `waits` beside the listeners: the index of
  // the one of `waits` that came ready, -1 when none will.
  int AcceptLoop(pollfd* waits, size_t count);
  enum class Accepted { kDrained, kListenerEnded, kStopping };
  // Accepts what waits on one (non-blocking) listener.
  Accepted AcceptReady(int listener, SocketKind kind, bool own_user_only);
  // Serves one accepted connection on its reader thread.
  void Serve(SocketKind kind, int fd);
  // A reader thread: serves the connections handed to `reader` until Stop.
  void RunReader(Reader* reader);
  // The answer to a control-device request that must not reach the driver
  // (no buffer is made for it); STATUS_SUCCESS lets it through.
  static NTSTATUS CheckDeviceRequest(uint32_t code, uint32_t output_size);
  NTSTATUS StartNetworkFeeds(std::string* error);
  // A process-flags request the driver took: its credential targets are
  // the handle-open feed's protected processes.
  void NoteCredentialTargets(const uint8_t* input, uint32_t length);
  // A live fork enters its process into the driver's table, unless its
  // exec has begun meanwhile; a live exec removes the old image's entry
  // and marks the process until its exit. With the eBPF feed's record of
  // it (`fork`), a child of a process the host entered at its exec is a
  // copy of that process with the record's facts: its /proc files are not
  // read. So is a child of a live process the host did not enter, with
  // the record's user: that parent's facts are read once for all its
  // forks and its children's execs, until its exec or end.
  // The parent's thread that forked (the record's, else `forking_tid`;
  // 0: not known) is kept as the creator of the process the child's exec
  // makes.
  void EnterLiveFork(uint64_t pid, const LiveFork* fork = nullptr, uint64_t forking_tid = 0);
  // Keeps `forking_tid` (0: nothing kept) as the creator of the process
  // the exec of `pid`, a fork's child, makes.
  void NoteForker(uint64_t pid, uint64_t forking_tid);
  // The child of `fork` with its creation time `started`, entered as a
  // copy of its parent's facts read live (live_parents_).
  void EnterForkOfLiveParent(const LiveFork& fork, uint64_t started);
  // The facts of process `pid`, the parent of a child created at
  // `started`, read once while it runs one image (live_parents_), or
  // without `read_unknown` only those read already; `parent_started`: the
  // parent's own creation time where a record gives it (0: not known).
  // Null when they are not known, or when the process under the pid is
  // not that parent (created after the child, or at another time than the
  // record's): the child's parent ended unseen.
  kernelemu::ProcessObject LiveParentFacts(uint64_t pid, uint64_t started, uint64_t parent_started,
                                           bool read_unknown);
  // An exec or the end of `pid`: its facts read for its children are gone.
  void ForgetLiveParent(uint64_t pid);
  // InjectProcessCreate, with the creator's facts where the host knows
  // them (null: none), which the callback's lookups of it take.
  NTSTATUS RaiseProcessCreate(const kernelemu::ProcessFacts& facts, kernelemu::CreateNotice notice,
                              std::shared_ptr<const kernelemu::UserThreadContext> context,
                              kernelemu::ProcessObject creator_facts);
  // The eBPF feed's exec: raised unless the exec watch raised it already.
  void OnBpfExec(const LiveExec& exec);
  // The eBPF feed's records, handed to the live roads the options turn on.
  class BpfRecords final : public LiveRecordSink {
   public:
    explicit BpfRecords(DriverHost& host) : host_(host) {}
    void OnExec(const LiveExec& exec) override;
    void OnFork(const LiveFork& fork) override;
    void OnForkBeforeExec(const LiveFork& fork) override;
    void OnExit(const LiveExit& exit) override;
    void OnFlow(const FlowEnd& flow) override;
    void OnTruncate(const LiveTruncate& truncate) override;
    void OnLost() override;

   private:
    DriverHost& host_;
  };
  // Enters every running process as a reported image (the driver lists
  // them at its start).
  void NoteRunningImages();
  static constexpr size_t kMaxImages = 65536;

  HostOptions options_;
  kernelemu::DriverObject driver_;
  bool loaded_ = false;
  std::atomic<bool> stopping_{false};
  int port_listener_ = -1;
  int device_listener_ = -1;
  int injection_listener_ = -1;
  std::thread acceptor_;
  std::mutex clients_lock_;  // guards readers_, port_clients_, device_fds_
  std::list<Reader> readers_;
  // Wakes the readers waiting for a connection (a connection handed on, or
  // Stop).
  std::condition_variable readers_wake_;
  std::vector<std::shared_ptr<PortClient>> port_clients_;
  std::vector<int> device_fds_;  // the device and injection connections
  // The exec watch's questions: the live call stacks as the options ask,
  // each decision DecideLiveExec's.
  class ExecDecisions final : public ExecDecider {
   public:
    explicit ExecDecisions(DriverHost& host) : host_(host) {}
    bool ReadsContext() const override;
    std::shared_ptr<const kernelemu::UserThreadContext> ReadContext(
        int pid, uint64_t stack_pointer, uint64_t program_counter,
        const std::vector<uint8_t>& stack_top, uint64_t stack_end,
        const EntryMappings& mappings) override;
    NTSTATUS Decide(const kernelemu::ProcessFacts& facts, kernelemu::CreateNotice notice,
                    const ExecImage& image, HeldContext& context) override;

   private:
    DriverHost& host_;
  };
  BpfRecords bpf_records_{*this};
  ExecDecisions exec_decisions_{*this};
  BpfFeed bpf_feed_;
  HandleOpenFeed handle_feed_;
  std::string live_feed_note_;
  ExecFeed exec_feed_;
  FileRoad file_road_;
  ProcFeed proc_feed_;
  RegistryFeed registry_feed_;
  NetworkFeed network_feed_;
  IsolationQueue isolation_queue_;
  VolumeFeed volume_feed_;
  // Guards images_ and joins_; orders fork entries against execs.
  std::mutex live_lock_;
  // The reported image of each process: the task start (clock ticks) of
  // the task it runs in. An exec in the same task replaces a reported
  // image; a fork's copy has none.
  std::unordered_map<uint64_t, uint64_t> images_;
  // While the eBPF feed runs, both feeds see an exec in a watched
  // directory: the exec watch as it waits for its verdict, the eBPF feed
  // once it is done (up to a drain later). Per process, what joins the two
  // views so that each exec is raised once (ExecJoin below).
  struct SeenExec {
    uint64_t inode = 0;
    // The exec watch's in stat(2)'s encoding, the eBPF feed's in the
    // kernel's.
    uint64_t device = 0;
    uint64_t time_ns = 0;  // CLOCK_MONOTONIC: the decision's, or the exec's end
    // The file the exec named, for a script: the exec watch holds the
    // script's open, while the record names the interpreter's file.
    std::u16string image_path;
  };
  // Whether `seen` is an exec of that file (its inode, on the same
  // device) or of that path.
  static bool SameExec(const SeenExec& seen, uint64_t inode, bool same_device,
                       const std::u16string& image_path);
  struct ExecJoin {
    // Execs the exec watch raised whose eBPF record has not come, oldest
    // first (one, unless an allowed exec failed after its verdict).
    std::vector<SeenExec> decided;
    // The last exec the eBPF feed raised itself, should the exec watch's
    // decision of it come after its record.
    SeenExec raised;
    bool has_raised = false;
  };
  std::unordered_map<uint64_t, ExecJoin> joins_;
  // The thread that forked each live child (by the child's pid) until its
  // exec or exit, under live_lock_.
  std::unordered_map<uint64_t, uint64_t> forkers_;
  // The facts of live processes the host did not enter, read at the first
  // fork of each (a shell or a service forks many children): their forks'
  // children are copies of them, and their children's creations name them
  // without reading them again. Under
  // live_lock_, by pid, with the read that made the entry (its number;
  // null facts while it is under way); an exec or exit of the process
  // drops its entry, so that a read that such a change overtook is not
  // kept, while the other processes' starts and ends leave it be.
  struct LiveParent {
    kernelemu::ProcessObject facts;
    uint64_t read = 0;
  };
  static constexpr size_t kMaxLiveParents = 4096;
  std::unordered_map<uint64_t, LiveParent> live_parents_;
  uint64_t live_parent_reads_ = 0;
  std::function<void(uint64_t)> live_parent_hook_for_testing_;
  std::mutex losses_lock_;
  uint64_t losses_reported_ = 0;  // under losses_lock_
  uint64_t losses_at_start_ = 0;  // the feeds' counts as Start began
  std::function<void(uint64_t, bool)> fork_hook_for_testing_;
  std::string bpf_refusal_for_testing_;
  bool bpf_records_for_testing_ = false;
};

}  // namespace driverhost
