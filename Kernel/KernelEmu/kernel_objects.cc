#include "Kernel/KernelEmu/kernel_objects.h"

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_wfp.h"
#include "winemu/base/debug_output.h"
#include "winemu/base/format.h"

namespace kernelemu {

struct Filter {
  DriverObject* driver = nullptr;
};

struct CallbackObject {
  std::u16string name;
};

namespace {

struct CallbackRegistration {
  std::u16string object;
  CallbackFunction function;
  void* context;
};

struct KernelState {
  std::mutex lock;
  RegistrationState recorded;
  std::map<std::string, std::pair<NTSTATUS, int>, std::less<>> failures;
  std::vector<std::unique_ptr<DeviceObject>> devices;
  std::vector<std::unique_ptr<CallbackRegistration>> callbacks;
  std::map<uint64_t, std::u16string> registry_cookies;
  std::map<uint64_t, std::pair<RegistryCallback, void*>> registry_routines;
  uint64_t next_cookie = 1;
  std::vector<std::unique_ptr<ServerPort>> ports;
  std::map<ServerPort*, uint32_t> connections;
  // The admitted client ports by address (see ClientPort), under their own
  // lock: every send looks its port up.
  std::mutex clients_lock;
  std::unordered_map<const ClientPort*, std::shared_ptr<ClientPort>> clients;
  struct ObjectCallbacks {
    std::u16string altitude;
    void* context;
    std::vector<OperationRegistration> operations;
  };
  std::vector<std::unique_ptr<ObjectCallbacks>> object_callbacks;
  // Held shared while a port routine of the driver runs for the host, and
  // exclusive while a port is closed, so that closing waits for them.
  std::shared_mutex port_lock;
};

KernelState& State() {
  static KernelState* state = new KernelState;
  return *state;
}

// Consumes one injected failure of `routine`; STATUS_SUCCESS when none.
NTSTATUS TakeFailure(KernelState& s, std::string_view routine) {
  auto it = s.failures.find(routine);
  if (it == s.failures.end() || it->second.second <= 0) return STATUS_SUCCESS;
  --it->second.second;
  return it->second.first;
}

// The admitted client port at `client`, or null for one the kernel does not
// hold (disconnected and freed, or never admitted).
std::shared_ptr<ClientPort> FindClient(KernelState& s, const ClientPort* client) {
  if (client == nullptr) return nullptr;
  std::lock_guard guard(s.clients_lock);
  const auto it = s.clients.find(client);
  return it != s.clients.end() ? it->second : nullptr;
}

void DropClient(KernelState& s, const ClientPort* client) {
  std::shared_ptr<ClientPort> last;  // freed outside the lock
  std::lock_guard guard(s.clients_lock);
  const auto it = s.clients.find(client);
  if (it == s.clients.end()) return;
  last = std::move(it->second);
  s.clients.erase(it);
}

ServerPort* FindPortLocked(KernelState& s, std::u16string_view name) {
  for (auto& port : s.ports) {
    if (port->name == name) return port.get();
  }
  return nullptr;
}

}  // namespace

NTSTATUS IoCreateDeviceSecure(DriverObject* driver, std::u16string_view name, uint32_t type,
                              std::u16string_view sddl, DeviceObject** device) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (NTSTATUS st = TakeFailure(s, "IoCreateDeviceSecure"); st != STATUS_SUCCESS) return st;
  for (auto& d : s.devices) {
    if (d->name == name) return winemu::STATUS_OBJECT_NAME_COLLISION;
  }
  auto created = std::make_unique<DeviceObject>();
  created->driver = driver;
  created->name = name;
  created->device_type = type;
  created->sddl = sddl;
  *device = created.get();
  s.recorded.devices.emplace_back(name);
  s.devices.push_back(std::move(created));
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DeviceObject* device) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  auto& names = s.recorded.devices;
  names.erase(std::remove(names.begin(), names.end(), device->name), names.end());
  std::erase_if(s.devices, [device](const auto& d) { return d.get() == device; });
}

NTSTATUS IoCreateSymbolicLink(std::u16string_view link, std::u16string_view device) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (NTSTATUS st = TakeFailure(s, "IoCreateSymbolicLink"); st != STATUS_SUCCESS) return st;
  auto [it, inserted] = s.recorded.symbolic_links.emplace(link, device);
  return inserted ? STATUS_SUCCESS : winemu::STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS IoDeleteSymbolicLink(std::u16string_view link) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  return s.recorded.symbolic_links.erase(std::u16string(link))
             ? STATUS_SUCCESS
             : winemu::STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS PsSetCreateProcessNotifyRoutineEx(ProcessNotifyRoutine routine, bool remove) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (remove) {
    if (s.recorded.process_notify != routine) return STATUS_INVALID_PARAMETER;
    s.recorded.process_notify = nullptr;
    return STATUS_SUCCESS;
  }
  if (NTSTATUS st = TakeFailure(s, "PsSetCreateProcessNotifyRoutineEx"); st != STATUS_SUCCESS) {
    return st;
  }
  if (s.recorded.process_notify != nullptr) return STATUS_INVALID_PARAMETER;
  s.recorded.process_notify = routine;
  return STATUS_SUCCESS;
}

NTSTATUS PsSetCreateThreadNotifyRoutine(ThreadNotifyRoutine routine) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (NTSTATUS st = TakeFailure(s, "PsSetCreateThreadNotifyRoutine"); st != STATUS_SUCCESS) {
    return st;
  }
  s.recorded.thread_notify = routine;
  return STATUS_SUCCESS;
}

NTSTATUS PsRemoveCreateThreadNotifyRoutine(ThreadNotifyRoutine routine) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (s.recorded.thread_notify != routine) return STATUS_INVALID_PARAMETER;
  s.recorded.thread_notify = nullptr;
  return STATUS_SUCCESS;
}

namespace {
NTSTATUS SetImageNotify(std::string_view name, ImageNotifyRoutine routine, bool ex) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (NTSTATUS st = TakeFailure(s, name); st != STATUS_SUCCESS) return st;
  s.recorded.image_notify = routine;
  s.recorded.image_notify_ex = ex;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS PsSetLoadImageNotifyRoutineEx(ImageNotifyRoutine routine, uint32_t /*flags*/) {
  return SetImageNotify("PsSetLoadImageNotifyRoutineEx", routine, true);
}
NTSTATUS PsSetLoadImageNotifyRoutine(ImageNotifyRoutine routine) {
  return SetImageNotify("PsSetLoadImageNotifyRoutine", routine, false);
}
NTSTATUS PsRemoveLoadImageNotifyRoutine(ImageNotifyRoutine routine) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (s.recorded.image_notify != routine) return STATUS_INVALID_PARAMETER;
  s.recorded.image_notify = nullptr;
  return STATUS_SUCCESS;
}

void CmGetCallbackVersion(uint32_t* major, uint32_t* minor) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  *major = s.recorded.registry_callback_major;
  *minor = s.recorded.registry_callback_minor;
}

NTSTATUS CmRegisterCallbackEx(RegistryCallback routine, std::u16string_view altitude, void* context,
                              uint64_t* cookie) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (routine == nullptr || cookie == nullptr) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS st = TakeFailure(s, "CmRegisterCallbackEx"); st != STATUS_SUCCESS) return st;
  *cookie = s.next_cookie++;
  s.registry_cookies[*cookie] = altitude;
  s.registry_routines[*cookie] = {routine, context};
  s.recorded.registry_callback_altitudes.emplace_back(altitude);
  return STATUS_SUCCESS;
}

NTSTATUS CmUnRegisterCallback(uint64_t cookie) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (NTSTATUS st = TakeFailure(s, "CmUnRegisterCallback"); st != STATUS_SUCCESS) return st;
  auto it = s.registry_cookies.find(cookie);
  if (it == s.registry_cookies.end()) return STATUS_INVALID_PARAMETER;
  auto& alts = s.recorded.registry_callback_altitudes;
  alts.erase(std::find(alts.begin(), alts.end(), it->second));
  s.registry_cookies.erase(it);
  s.registry_routines.erase(cookie);
  return STATUS_SUCCESS;
}

NTSTATUS RaiseRegistryCallback(uint32_t notify_class, void* information) {
  std::vector<std::pair<RegistryCallback, void*>> calls;
  {
    KernelState& s = State();
    std::lock_guard guard(s.lock);
    for (const auto& [cookie, call] : s.registry_routines) calls.push_back(call);
  }
  NTSTATUS status = STATUS_SUCCESS;
  for (const auto& [routine, context] : calls) status = routine(context, notify_class, information);
  return status;
}

NTSTATUS FltRegisterFilter(DriverObject* driver, Filter** filter,
                           const FilterRegistration* registration) {
  {
    KernelState& s = State();
    std::lock_guard guard(s.lock);
    if (NTSTATUS st = TakeFailure(s, "FltRegisterFilter"); st != STATUS_SUCCESS) return st;
    if (s.recorded.filter_registered) return STATUS_INVALID_PARAMETER;
    *filter = new Filter{driver};
    s.recorded.filter_registered = true;
  }
  FilterRegistered(*filter, registration);
  return STATUS_SUCCESS;
}

NTSTATUS FltStartFiltering(Filter* filter) {
  {
    KernelState& s = State();
    std::lock_guard guard(s.lock);
    if (NTSTATUS st = TakeFailure(s, "FltStartFiltering"); st != STATUS_SUCCESS) return st;
    s.recorded.filter_started = true;
  }
  FilterStarted(filter);
  return STATUS_SUCCESS;
}

void FltUnregisterFilter(Filter* filter) {
  FilterUnregistered(filter);
  {
    KernelState& s = State();
    std::lock_guard guard(s.lock);
    s.recorded.filter_registered = false;
    s.recorded.filter_started = false;
  }
  delete filter;
}

NTSTATUS ExOpenCallback(std::u16string_view name, CallbackObject** object) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (NTSTATUS st = TakeFailure(s, "ExCreateCallback"); st != STATUS_SUCCESS) return st;
  if (name != u"\\Callback\\PowerState" && name != u"\\Callback\\SetSystemTime") {
    return winemu::STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *object = new CallbackObject{std::u16string(name)};
  return STATUS_SUCCESS;
}

void ObDereferenceCallback(CallbackObject* object) { delete object; }

void* ExRegisterCallback(CallbackObject* object, CallbackFunction function, void* context) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (object == nullptr || TakeFailure(s, "ExRegisterCallback") != STATUS_SUCCESS) return nullptr;
  auto reg =
      std::make_unique<CallbackRegistration>(CallbackRegistration{object->name, function, context});
  void* handle = reg.get();
  ++s.recorded.callback_registrations[object->name];
  s.callbacks.push_back(std::move(reg));
  return handle;
}

void ExUnregisterCallback(void* registration) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  auto it = std::find_if(s.callbacks.begin(), s.callbacks.end(),
                         [registration](const auto& r) { return r.get() == registration; });
  if (it == s.callbacks.end()) return;
  if (--s.recorded.callback_registrations[(*it)->object] == 0) {
    s.recorded.callback_registrations.erase((*it)->object);
  }
  s.callbacks.erase(it);
}

void NotifyCallback(std::u16string_view name, uintptr_t argument1, uintptr_t argument2) {
  std::vector<CallbackRegistration> targets;
  {
    KernelState& s = State();
    std::lock_guard guard(s.lock);
    for (auto& r : s.callbacks) {
      if (r->object == name) targets.push_back(*r);
    }
  }
  for (auto& r : targets) r.function(r.context, argument1, argument2);
}

NTSTATUS FltCreateCommunicationPort(Filter* filter, ServerPort** port, std::u16string_view name,
                                    PortConnectNotify connect, PortDisconnectNotify disconnect,
                                    PortMessageNotify message, uint32_t max_connections) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (filter == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS st = TakeFailure(s, "FltCreateCommunicationPort"); st != STATUS_SUCCESS) return st;
  if (FindPortLocked(s, name) != nullptr) return winemu::STATUS_OBJECT_NAME_COLLISION;
  auto created = std::make_unique<ServerPort>();
  created->name = name;
  created->connect = connect;
  created->disconnect = disconnect;
  created->message = message;
  created->max_connections = max_connections;
  *port = created.get();
  s.recorded.server_ports.emplace_back(name);
  s.ports.push_back(std::move(created));
  return STATUS_SUCCESS;
}

void FltCloseCommunicationPort(ServerPort* port) {
  KernelState& s = State();
  std::unique_lock port_guard(s.port_lock);
  std::lock_guard guard(s.lock);
  auto& names = s.recorded.server_ports;
  names.erase(std::remove(names.begin(), names.end(), port->name), names.end());
  s.connections.erase(port);
  std::erase_if(s.ports, [port](const auto& p) { return p.get() == port; });
}

void FltCloseClientPort(ClientPort* client) {
  const std::shared_ptr<ClientPort> held = FindClient(State(), client);
  if (held == nullptr) return;
  std::unique_lock guard(held->lock);
  held->sink = nullptr;
}

NTSTATUS FltSendMessage(ClientPort* client, const void* message, uint32_t length, void* reply,
                        uint32_t* reply_length, uint64_t timeout_100ns) {
  const std::shared_ptr<ClientPort> held = FindClient(State(), client);
  if (held == nullptr) return STATUS_PORT_DISCONNECTED;
  std::shared_lock guard(held->lock);
  if (held->sink == nullptr) return STATUS_PORT_DISCONNECTED;
  return held->sink->Send(message, length, reply, reply_length, timeout_100ns);
}

NTSTATUS ClientSink::SendBatch(const void* const* messages, uint32_t count, uint32_t length,
                               uint64_t timeout_100ns) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t no_reply = 0;
    const NTSTATUS status = Send(messages[i], length, nullptr, &no_reply, timeout_100ns);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS FltSendMessages(ClientPort* client, const void* const* messages, uint32_t count,
                         uint32_t length, uint64_t timeout_100ns) {
  const std::shared_ptr<ClientPort> held = FindClient(State(), client);
  if (held == nullptr) return STATUS_PORT_DISCONNECTED;
  std::shared_lock guard(held->lock);
  if (held->sink == nullptr) return STATUS_PORT_DISCONNECTED;
  return held->sink->SendBatch(messages, count, length, timeout_100ns);
}

namespace {
thread_local ScopedReplyCompletion* t_reply_completion = nullptr;
}  // namespace

ScopedReplyCompletion::ScopedReplyCompletion(Complete complete)
    : complete_(std::move(complete)), outer_(t_reply_completion) {
  t_reply_completion = this;
}

ScopedReplyCompletion::~ScopedReplyCompletion() { t_reply_completion = outer_; }

void ScopedReplyCompletion::Run(NTSTATUS status, const void* reply, uint32_t length) {
  if (ran_.exchange(true, std::memory_order_acq_rel)) return;
  if (status != STATUS_SUCCESS) length = 0;
  complete_(status, length != 0 ? reply : nullptr, length);
}

ScopedReplyCompletion* ScopedReplyCompletion::Current() { return t_reply_completion; }

NTSTATUS PortConnect(std::u16string_view name, uint64_t process_id, ClientSink* sink,
                     const void* context, uint32_t context_size, ClientPort** client) {
  KernelState& s = State();
  std::shared_lock port_guard(s.port_lock);
  ServerPort* port = nullptr;
  {
    std::lock_guard guard(s.lock);
    port = FindPortLocked(s, name);
    if (port == nullptr) return winemu::STATUS_OBJECT_NAME_NOT_FOUND;
    if (s.connections[port] >= port->max_connections) return STATUS_CONNECTION_COUNT_LIMIT;
    ++s.connections[port];
  }
  auto made = std::make_shared<ClientPort>();
  made->process_id = process_id;
  made->sink = sink;
  ClientPort* const created = made.get();
  {
    std::lock_guard guard(s.clients_lock);
    s.clients.emplace(created, std::move(made));
  }
  const NTSTATUS status = port->connect(created, context, context_size);
  if (!NT_SUCCESS(status)) {
    FltCloseClientPort(created);
    DropClient(s, created);
    std::lock_guard guard(s.lock);
    --s.connections[port];
    return status;
  }
  *client = created;
  return STATUS_SUCCESS;
}

void PortDisconnect(std::u16string_view name, ClientPort* client) {
  KernelState& s = State();
  // A client disconnected already has nothing left to end.
  if (FindClient(s, client) == nullptr) return;
  std::shared_lock port_guard(s.port_lock);
  ServerPort* port = nullptr;
  {
    std::lock_guard guard(s.lock);
    port = FindPortLocked(s, name);
  }
  if (port != nullptr) port->disconnect(client);
  FltCloseClientPort(client);
  DropClient(s, client);
  // The connection counts until its disconnect has run: a client let in
  // before that would find its settings undone by the one that left.
  if (port != nullptr) {
    std::lock_guard guard(s.lock);
    if (s.connections[port] > 0) --s.connections[port];
  }
}

size_t ClientPortCount() {
  KernelState& s = State();
  std::lock_guard guard(s.clients_lock);
  return s.clients.size();
}

NTSTATUS PortMessage(std::u16string_view name, void* input, uint32_t input_length) {
  KernelState& s = State();
  std::shared_lock port_guard(s.port_lock);
  ServerPort* port = nullptr;
  {
    std::lock_guard guard(s.lock);
    port = FindPortLocked(s, name);
  }
  if (port == nullptr) return winemu::STATUS_OBJECT_NAME_NOT_FOUND;
  uint32_t returned = 0;
  return port->message(input, input_length, nullptr, 0, &returned);
}

RegistrationState Registrations() {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  return s.recorded;
}

void ResetKernelState() {
  WfpReset();
  KernelState& s = State();
  std::unique_lock port_guard(s.port_lock);
  std::lock_guard guard(s.lock);
  s.recorded = RegistrationState{};
  s.failures.clear();
  s.devices.clear();
  s.callbacks.clear();
  s.registry_cookies.clear();
  s.registry_routines.clear();
  s.ports.clear();
  s.connections.clear();
  s.object_callbacks.clear();
  std::lock_guard clients_guard(s.clients_lock);
  s.clients.clear();
}

void SetRegistryCallbackVersion(uint32_t major, uint32_t minor) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  s.recorded.registry_callback_major = major;
  s.recorded.registry_callback_minor = minor;
}

void InjectFailure(std::string_view routine, NTSTATUS status, int times) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  s.failures[std::string(routine)] = {status, times};
}

ProcessNotifyRoutine CurrentProcessNotifyRoutine() {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  return s.recorded.process_notify;
}

DeviceObject* FindDevice(std::u16string_view name) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  for (auto& d : s.devices) {
    if (d->name == name) return d.get();
  }
  return nullptr;
}

ServerPort* FindServerPort(std::u16string_view name) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  return FindPortLocked(s, name);
}

}  // namespace kernelemu

namespace kernelemu {

uint16_t ObGetFilterVersion() { return OB_FLT_REGISTRATION_VERSION; }

NTSTATUS ObRegisterCallbacks(const CallbackRegistrationRecord& registration, void** handle) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  if (NTSTATUS st = TakeFailure(s, "ObRegisterCallbacks"); st != STATUS_SUCCESS) return st;
  if (registration.version != OB_FLT_REGISTRATION_VERSION || registration.operation_count == 0 ||
      registration.operations == nullptr || handle == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  for (const auto& existing : s.object_callbacks) {
    if (existing->altitude == registration.altitude) return STATUS_FLT_INSTANCE_ALTITUDE_COLLISION;
  }
  auto callbacks = std::make_unique<KernelState::ObjectCallbacks>();
  callbacks->altitude = registration.altitude;
  callbacks->context = registration.context;
  callbacks->operations.assign(registration.operations,
                               registration.operations + registration.operation_count);
  *handle = callbacks.get();
  s.object_callbacks.push_back(std::move(callbacks));
  s.recorded.object_callback_altitudes.push_back(registration.altitude);
  return STATUS_SUCCESS;
}

void ObUnRegisterCallbacks(void* handle) {
  KernelState& s = State();
  std::lock_guard guard(s.lock);
  for (auto it = s.object_callbacks.begin(); it != s.object_callbacks.end(); ++it) {
    if (it->get() != handle) continue;
    std::erase(s.recorded.object_callback_altitudes, (*it)->altitude);
    s.object_callbacks.erase(it);
    return;
  }
}

uint32_t RaiseHandleOperation(HandleOperation operation) {
  struct Call {
    OperationRegistration registration;
    void* context;
  };
  std::vector<Call> calls;
  {
    KernelState& s = State();
    std::lock_guard guard(s.lock);
    for (const auto& callbacks : s.object_callbacks) {
      for (const OperationRegistration& r : callbacks->operations) {
        if (r.object_type == operation.object_type && (r.operations & operation.operation) != 0) {
          calls.push_back({r, callbacks->context});
        }
      }
    }
  }
  operation.original_desired_access = operation.desired_access;
  for (const Call& call : calls) {
    const uint32_t before = operation.desired_access;
    if (call.registration.pre != nullptr) call.registration.pre(call.context, &operation);
    operation.desired_access &= before;  // a callback can only take rights away
  }
  for (const Call& call : calls) {
    if (call.registration.post != nullptr) call.registration.post(call.context, &operation);
  }
  return operation.desired_access;
}

void DbgPrintEx(uint32_t, uint32_t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = winemu::FormatV(format, args);
  va_end(args);
  winemu::OutputDebugStringA(text.c_str());
}

}  // namespace kernelemu
