// The kernel's object and registration calls as the driver makes them:
// driver and device objects with their dispatch tables, symbolic links,
// the process/thread/image notification routines, the registry callback,
// the filter registration, the power-state callback object and the filter
// communication port. Every registration is recorded as data a test reads
// (`Registrations()`), and any call can be made to fail (`InjectFailure`).
// The host reaches the port and the device through the lookups at the end.
// Thread-safe: the recorded state is guarded by one lock; routines are
// called without it held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Kernel/KernelEmu/kernel_status.h"

namespace kernelemu {

struct DeviceObject;
struct DriverObject;

inline constexpr uint32_t IRP_MJ_CREATE = 0x00;
inline constexpr uint32_t IRP_MJ_CLOSE = 0x02;
inline constexpr uint32_t IRP_MJ_DEVICE_CONTROL = 0x0e;
inline constexpr uint32_t IRP_MJ_MAXIMUM_FUNCTION = 0x1b;

// One buffered I/O request: input and output share `buffer`, which holds
// max(input_length, output_length) bytes.
struct Irp {
  uint32_t major = 0;
  uint32_t ioctl_code = 0;
  uint8_t* buffer = nullptr;
  uint32_t input_length = 0;
  uint32_t output_length = 0;
  uint64_t information = 0;
};

using DispatchRoutine = NTSTATUS (*)(DeviceObject* device, Irp& irp);
using UnloadRoutine = void (*)(DriverObject* driver);

struct DriverObject {
  UnloadRoutine unload = nullptr;
  DispatchRoutine major_function[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
};

struct DeviceObject {
  DriverObject* driver = nullptr;
  std::u16string name;
  uint32_t device_type = 0;
  std::u16string sddl;
};

// Device and symbolic link.
NTSTATUS IoCreateDeviceSecure(DriverObject* driver, std::u16string_view name, uint32_t type,
                              std::u16string_view sddl, DeviceObject** device);
void IoDeleteDevice(DeviceObject* device);
NTSTATUS IoCreateSymbolicLink(std::u16string_view link, std::u16string_view device);
NTSTATUS IoDeleteSymbolicLink(std::u16string_view link);

// Process notifications. `notice` is null for an exit.
struct CreateNotice;
using ProcessNotifyRoutine = void (*)(uint64_t process_id, CreateNotice* notice);
NTSTATUS PsSetCreateProcessNotifyRoutineEx(ProcessNotifyRoutine routine, bool remove);
using ThreadNotifyRoutine = void (*)(uint64_t process_id, uint64_t thread_id, bool create);
NTSTATUS PsSetCreateThreadNotifyRoutine(ThreadNotifyRoutine routine);
NTSTATUS PsRemoveCreateThreadNotifyRoutine(ThreadNotifyRoutine routine);
// What the image-load notification is told of a mapped image. Property
// bits: 10 extended information present, 12..15 signature level, 16..18
// signature type.
inline constexpr uint32_t kImagePropertyExtendedInfo = 1u << 10;
struct NetworkOpenInformation {
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t change_time = 0;
  uint64_t allocation_size = 0;
  uint64_t end_of_file = 0;
  uint32_t attributes = 0;
};
struct ImageInfo {
  uint32_t properties = kImagePropertyExtendedInfo;
  uint64_t image_base = 0;
  uint64_t image_size = 0;
  // The image's file object (extended information): its device's object
  // name and its name on that device (together the normalized name), its
  // state bits, its network-open information and identity when it has them.
  bool file_object_present = true;
  std::u16string file_device_name;
  std::u16string file_name;
  uint32_t file_object_flags = 0;
  bool network_open_present = false;
  NetworkOpenInformation network_open;
  bool file_identity_present = false;
  uint8_t file_identity[32] = {};
};
using ImageNotifyRoutine = void (*)(const char16_t* name, uint64_t process_id,
                                    const ImageInfo* info);
NTSTATUS PsSetLoadImageNotifyRoutineEx(ImageNotifyRoutine routine, uint32_t flags);
NTSTATUS PsSetLoadImageNotifyRoutine(ImageNotifyRoutine routine);
NTSTATUS PsRemoveLoadImageNotifyRoutine(ImageNotifyRoutine routine);

// Registry callback.
void CmGetCallbackVersion(uint32_t* major, uint32_t* minor);
using RegistryCallback = NTSTATUS (*)(void* context, uint32_t notify_class, void* info);
NTSTATUS CmRegisterCallbackEx(RegistryCallback routine, std::u16string_view altitude, void* context,
                              uint64_t* cookie);
NTSTATUS CmUnRegisterCallback(uint64_t cookie);
// The host's and the tests' side: calls every registered registry callback
// with its context, the class and the class's information (a post record
// of kernel_registry.h); gives the status of the last one (STATUS_SUCCESS
// when none is registered).
NTSTATUS RaiseRegistryCallback(uint32_t notify_class, void* information);

// Filter registration.
// The registration's callbacks are served by the filter manager of
// kernel_filter.h; a registration may be left out (none is served).
struct Filter;
struct FilterRegistration;
NTSTATUS FltRegisterFilter(DriverObject* driver, Filter** filter,
                           const FilterRegistration* registration = nullptr);
NTSTATUS FltStartFiltering(Filter* filter);
void FltUnregisterFilter(Filter* filter);

// Callback objects (only "\Callback\PowerState" and "\Callback\SetSystemTime").
using CallbackFunction = void (*)(void* context, uintptr_t argument1, uintptr_t argument2);
struct CallbackObject;
NTSTATUS ExOpenCallback(std::u16string_view name, CallbackObject** object);
void ObDereferenceCallback(CallbackObject* object);
void* ExRegisterCallback(CallbackObject* object, CallbackFunction function, void* context);
void ExUnregisterCallback(void* registration);
// Raises every callback registered on the named object (tests, host).
void NotifyCallback(std::u16string_view name, uintptr_t argument1, uintptr_t argument2);

// ---- Filter communication port ----------------------------------------

struct ClientPort;
// What carries the driver's messages to the connected client. The host
// installs one per connection; FltSendMessage calls it.
class ClientSink {
 public:
  virtual ~ClientSink() = default;
  // Sends `length` bytes; with a reply buffer waits for the reply at most
  // `timeout_100ns` and fills `*reply_length` bytes of it.
  virtual NTSTATUS Send(const void* message, uint32_t length, void* reply, uint32_t* reply_length,
                        uint64_t timeout_100ns) = 0;
  // Sends `count` messages of `length` bytes each, in order, none waiting
  // for a reply; a sink may carry them in fewer system calls than one each.
  // This one sends them one by one; it stops at the first that fails.
  virtual NTSTATUS SendBatch(const void* const* messages, uint32_t count, uint32_t length,
                             uint64_t timeout_100ns);
};
// A connected client. The kernel holds each client port it admitted in a
// table from the connect until the host's disconnect, and the port routines
// find a port by its address there before they touch it: a sender that read
// the pointer before the disconnect finds no port (STATUS_PORT_DISCONNECTED)
// instead of freed memory, and a port is freed once the disconnect and the
// last send that found it have ended. A closed one only loses its sink
// (sends then fail with STATUS_PORT_DISCONNECTED).
struct ClientPort {
  uint64_t process_id = 0;
  std::shared_mutex lock;  // shared while sending, exclusive to drop the sink
  ClientSink* sink = nullptr;
};

using PortConnectNotify = NTSTATUS (*)(ClientPort* client, const void* context,
                                       uint32_t context_size);
using PortDisconnectNotify = void (*)(ClientPort* client);
using PortMessageNotify = NTSTATUS (*)(void* input, uint32_t input_length, void* output,
                                       uint32_t output_length, uint32_t* returned_length);
struct ServerPort {
  std::u16string name;
  PortConnectNotify connect = nullptr;
  PortDisconnectNotify disconnect = nullptr;
  PortMessageNotify message = nullptr;
  uint32_t max_connections = 1;
};

NTSTATUS FltCreateCommunicationPort(Filter* filter, ServerPort** port, std::u16string_view name,
                                    PortConnectNotify connect, PortDisconnectNotify disconnect,
                                    PortMessageNotify message, uint32_t max_connections);
void FltCloseCommunicationPort(ServerPort* port);
void FltCloseClientPort(ClientPort* client);
NTSTATUS FltSendMessage(ClientPort* client, const void* message, uint32_t length, void* reply,
                        uint32_t* reply_length, uint64_t timeout_100ns);
// Sends `count` messages of `length` bytes each in order, with no replies
// (ClientSink::SendBatch): what a FltSendMessage of each would send.
NTSTATUS FltSendMessages(ClientPort* client, const void* const* messages, uint32_t count,
                         uint32_t length, uint64_t timeout_100ns);

// What a synchronous send does with its reply where the reply arrives: set
// on the sending thread around FltSendMessage, it is run once with the
// send's status and the reply's bytes (at most the reply buffer's size;
// none unless the status is success). A sink that can (ClientSink::Send
// reads Current() on the sending thread) runs it on the thread that
// receives the reply, before the sender wakes, and the send returns only
// once it has run (a time-out included); otherwise the sender runs it when
// the send returns (RunIfNotRun). So the work that only waits for the
// verdict is not handed back to the sender first. It must be short and
// never send on the port nor wait for anything the port's reader brings.
class ScopedReplyCompletion {
 public:
  using Complete = std::function<void(NTSTATUS status, const void* reply, uint32_t length)>;
  explicit ScopedReplyCompletion(Complete complete);
  ~ScopedReplyCompletion();
  ScopedReplyCompletion(const ScopedReplyCompletion&) = delete;
  ScopedReplyCompletion& operator=(const ScopedReplyCompletion&) = delete;
  // Runs it, the first call only; from any thread.
  void Run(NTSTATUS status, const void* reply, uint32_t length);
  // The sender's, after the send: runs it unless the reply's receiver did.
  void RunIfNotRun(NTSTATUS status, const void* reply, uint32_t length) {
    Run(status, reply, length);
  }
  bool ran() const { return ran_.load(std::memory_order_acquire); }
  // The innermost one set on the calling thread, or null.
  static ScopedReplyCompletion* Current();

 private:
  Complete complete_;
  std::atomic<bool> ran_{false};
  ScopedReplyCompletion* outer_;
};

// ---- Object callbacks on process and thread handles -----------------------

enum class ObjectType : uint32_t { kProcess = 1, kThread = 2 };
inline constexpr uint32_t OB_OPERATION_HANDLE_CREATE = 0x1;
inline constexpr uint32_t OB_OPERATION_HANDLE_DUPLICATE = 0x2;
inline constexpr uint16_t OB_FLT_REGISTRATION_VERSION = 0x0100;

// One handle request as the pre-operation callback sees it; the callback
// may only narrow `desired_access`.
struct HandleOperation {
  ObjectType object_type = ObjectType::kProcess;
  uint32_t operation = OB_OPERATION_HANDLE_CREATE;
  bool kernel_handle = false;
  uint64_t target_process_id = 0;  // the process, or the thread's process
  uint64_t target_thread_id = 0;   // thread objects
  uint32_t original_desired_access = 0;
  uint32_t desired_access = 0;
};
using PreOperationCallback = void (*)(void* context, HandleOperation* operation);
using PostOperationCallback = void (*)(void* context, const HandleOperation* operation);
struct OperationRegistration {
  ObjectType object_type;
  uint32_t operations;
  PreOperationCallback pre;
  PostOperationCallback post;
};
struct CallbackRegistrationRecord {
  uint16_t version = OB_FLT_REGISTRATION_VERSION;
  uint16_t operation_count = 0;
  std::u16string altitude;
  void* context = nullptr;
  const OperationRegistration* operations = nullptr;
};
uint16_t ObGetFilterVersion();
// STATUS_FLT_INSTANCE_ALTITUDE_COLLISION when another registration holds
// the altitude; the operations are copied.
NTSTATUS ObRegisterCallbacks(const CallbackRegistrationRecord& registration, void** handle);
void ObUnRegisterCallbacks(void* handle);
// The host's and the tests' side: passes a handle request through every
// registered callback of its object type and operation (pre, then post)
// and gives the access granted.
uint32_t RaiseHandleOperation(HandleOperation operation);

// Kernel debugger output (formatted by the system's formatter; kept by the
// debugger-output capture of the Windows layer).
inline constexpr uint32_t DPFLTR_IHVDRIVER_ID = 77;
inline constexpr uint32_t DPFLTR_ERROR_LEVEL = 0;
void DbgPrintEx(uint32_t component, uint32_t level, const char* format, ...);

// ---- What the host and the tests see ------------------------------------

struct RegistrationState {
  std::vector<std::u16string> devices;
  std::map<std::u16string, std::u16string> symbolic_links;  // link -> device
  ProcessNotifyRoutine process_notify = nullptr;
  ThreadNotifyRoutine thread_notify = nullptr;
  ImageNotifyRoutine image_notify = nullptr;
  bool image_notify_ex = false;
  std::vector<std::u16string> registry_callback_altitudes;  // registered
  bool filter_registered = false;
  bool filter_started = false;
  std::map<std::u16string, int> callback_registrations;  // object name -> count
  std::vector<std::u16string> server_ports;
  uint32_t registry_callback_major = 1;
  uint32_t registry_callback_minor = 1;
  std::vector<std::u16string> object_callback_altitudes;  // registered
};
// A copy of the recorded state.
RegistrationState Registrations();
// The kernel's state back to a fresh boot (tests).
void ResetKernelState();
// Sets the version CmGetCallbackVersion reports: a control that tests drive
// (the host keeps the default).
void SetRegistryCallbackVersion(uint32_t major, uint32_t minor);
// The next `times` calls of the named routine (its kernel name) fail with
// `status`.
void InjectFailure(std::string_view routine, NTSTATUS status, int times = 1);

// The registered process routine (null when none).
ProcessNotifyRoutine CurrentProcessNotifyRoutine();
// The device by name with its driver, or null.
DeviceObject* FindDevice(std::u16string_view name);
// The server port by name, or null; the port stays valid until closed.
ServerPort* FindServerPort(std::u16string_view name);
// The host's side of a connection: admits a client of `process_id` whose
// messages go to `sink` (the port refuses more than its maximum with
// STATUS_CONNECTION_COUNT_LIMIT), calls the driver's connect routine and
// on success gives the client port. Disconnect calls the driver's
// disconnect routine and drops the client's sink, after waiting for the
// sends in progress (the host ends its waits first), and lets go of the
// client port; a second disconnect of it does nothing.
NTSTATUS PortConnect(std::u16string_view name, uint64_t process_id, ClientSink* sink,
                     const void* context, uint32_t context_size, ClientPort** client);
void PortDisconnect(std::u16string_view name, ClientPort* client);
// The client ports the kernel holds (connected, or disconnected while a
// send that found them still runs).
size_t ClientPortCount();
NTSTATUS PortMessage(std::u16string_view name, void* input, uint32_t input_length);

}  // namespace kernelemu
