#include "Kernel/Host/injection_frames.h"

#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"

namespace driverhost {

using namespace kernelemu;

namespace {

// Reads fixed records and counted arrays off a payload, refusing any read
// past its end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  template <typename T>
  bool Record(T* out) {
    if (left_ < sizeof(T)) return false;
    std::memcpy(out, data_, sizeof(T));
    Skip(sizeof(T));
    return true;
  }
  // `count` elements of T into `out` (a string or a vector of T).
  template <typename Container>
  bool Array(uint32_t count, Container* out) {
    using T = typename Container::value_type;
    if (left_ / sizeof(T) < count) return false;
    out->resize(count);
    if (count != 0) std::memcpy(out->data(), data_, size_t{count} * sizeof(T));
    Skip(size_t{count} * sizeof(T));
    return true;
  }
  size_t left() const { return left_; }
  const uint8_t* here() const { return data_; }
  void Skip(size_t n) {
    data_ += n;
    left_ -= n;
  }

 private:
  const uint8_t* data_;
  size_t left_;
};

bool Fail(std::string* error, const char* reason) {
  if (error != nullptr) *error = reason;
  return false;
}

bool DecodeContext(const uint8_t* data, size_t size, std::shared_ptr<UserThreadContext>* out,
                   std::string* error) {
  Reader r(data, size);
  wire::InjectUserContext head;
  if (!r.Record(&head)) return Fail(error, "short thread context");
  if (head.frame_count > wire::kInjectMaxFrames) return Fail(error, "too many frames");
  if (head.region_count > wire::kInjectMaxRegions) return Fail(error, "too many regions");
  auto context = std::make_shared<UserThreadContext>();
  context->system_thread = head.system_thread != 0;
  context->attached = head.attached != 0;
  context->impersonating = head.impersonating != 0;
  context->impersonation_level = head.impersonation_level;
  context->impersonation_unique_low = head.impersonation_unique_low;
  context->impersonation_unique_high = head.impersonation_unique_high;
  context->syscall.in_syscall = head.in_syscall != 0;
  context->syscall.instruction = head.syscall_instruction;
  std::memcpy(context->syscall.x, head.x, sizeof head.x);
  std::memcpy(context->syscall.stack, head.stack, sizeof head.stack);
  if (!r.Array(head.frame_count, &context->frames)) return Fail(error, "short frame list");
  for (uint32_t i = 0; i < head.region_count; ++i) {
    wire::InjectRegion region;
    if (!r.Record(&region)) return Fail(error, "short region");
    MemoryRegion m;
    m.base = region.base;
    m.size = region.size;
    m.allocation_base = region.allocation_base;
    m.protection = region.protection;
    m.type = region.type;
    m.state = region.state;
    if (m.size == 0 || m.base + m.size < m.base) return Fail(error, "bad region bounds");
    if (region.byte_count > m.size) return Fail(error, "region bytes exceed the region");
    if (!r.Array(region.mapped_file_chars, &m.mapped_file) ||
        !r.Array(region.modified_page_count, &m.modified_pages) ||
        !r.Array(region.byte_count, &m.bytes)) {
      return Fail(error, "short region data");
    }
    context->regions.push_back(std::move(m));
  }
  if (r.left() != 0) return Fail(error, "bytes after the thread context");
  *out = std::move(context);
  return true;
}

// The optional context that closes a request of `context_bytes`.
bool DecodeTrailingContext(Reader& r, uint32_t context_bytes,
                           std::shared_ptr<UserThreadContext>* out, std::string* error) {
  if (r.left() != context_bytes) return Fail(error, "context length does not match the frame");
  if (context_bytes == 0) return true;
  return DecodeContext(r.here(), context_bytes, out, error);
}

void Append(std::vector<uint8_t>* out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

std::vector<uint8_t> EncodeContext(const UserThreadContext& c) {
  std::vector<uint8_t> out;
  wire::InjectUserContext head{};
  head.system_thread = c.system_thread;
  head.attached = c.attached;
  head.in_syscall = c.syscall.in_syscall;
  head.impersonating = c.impersonating;
  head.impersonation_level = c.impersonation_level;
  head.impersonation_unique_low = c.impersonation_unique_low;
  head.impersonation_unique_high = c.impersonation_unique_high;
  head.syscall_instruction = c.syscall.instruction;
  head.frame_count = static_cast<uint32_t>(c.frames.size());
  std::memcpy(head.x, c.syscall.x, sizeof head.x);
  std::memcpy(head.stack, c.syscall.stack, sizeof head.stack);
  head.region_count = static_cast<uint32_t>(c.regions.size());
  Append(&out, &head, sizeof head);
  Append(&out, c.frames.data(), c.frames.size() * 8);
  for (const MemoryRegion& m : c.regions) {
    const wire::InjectRegion region{m.base,
                                    m.size,
                                    m.allocation_base,
                                    m.protection,
                                    m.type,
                                    m.state,
                                    static_cast<uint32_t>(m.mapped_file.size()),
                                    static_cast<uint32_t>(m.modified_pages.size()),
                                    static_cast<uint32_t>(m.bytes.size())};
    Append(&out, &region, sizeof region);
    Append(&out, m.mapped_file.data(), m.mapped_file.size() * 2);
    Append(&out, m.modified_pages.data(), m.modified_pages.size() * 8);
    Append(&out, m.bytes.data(), m.bytes.size());
  }
  return out;
}

}  // namespace

bool DecodeProcessCreate(const uint8_t* data, size_t size, ProcessCreateRequest* out,
                         std::string* error) {
  Reader r(data, size);
  wire::InjectProcessCreate p;
  if (!r.Record(&p)) return Fail(error, "short process creation");
  if (p.process_id == 0) return Fail(error, "no process id");
  ProcessCreateRequest request;
  ProcessFacts& f = request.facts;
  f.process_id = p.process_id;
  f.parent_process_id = p.parent_process_id;
  f.session_id = p.session_id;
  f.create_time = p.create_time;
  f.authentication_id = p.authentication_id;
  f.integrity_level = p.integrity_level;
  f.token_elevated = p.token_elevated;
  f.elevation_type = p.elevation_type;
  f.protection = p.protection;
  f.has_unique_id = p.has_unique_id != 0;
  f.unique_id_low = p.unique_id_low;
  f.unique_id_high = p.unique_id_high;
  f.start_key = p.start_key;
  f.peb_address = p.peb_address;
  f.process_parameters = p.process_parameters;
  CreateNotice& n = request.notice;
  n.parent_process_id = p.parent_process_id;
  n.creating_process_id = p.creating_process_id;
  n.creating_thread_id = p.creating_thread_id;
  n.file_object_present = p.file_object_present != 0;
  n.file_object_flags = p.file_object_flags;
  n.file_creation_time = p.file_creation_time;
  n.file_identity_present = p.file_identity_present != 0;
  std::memcpy(n.file_identity, p.file_identity, sizeof n.file_identity);
  f.image_machine = p.image_machine;
  f.dll_characteristics = p.dll_characteristics;
  f.execute_options_known = p.execute_options_known != 0;
  f.execute_options = p.execute_options;
  if (!r.Array(p.image_path_chars, &f.image_path) ||
      !r.Array(p.command_line_chars, &n.command_line) ||
      !r.Array(p.file_device_chars, &n.file_device_name) ||
      !r.Array(p.file_name_chars, &n.file_name)) {
    return Fail(error, "texts longer than the frame");
  }
  if (f.image_path.empty()) return Fail(error, "no image path");
  n.image_file_name = f.image_path;
  if (!DecodeTrailingContext(r, p.context_bytes, &request.context, error)) return false;
  *out = std::move(request);
  return true;
}

bool DecodeHandleOpen(const uint8_t* data, size_t size, HandleOpenRequest* out,
                      std::string* error) {
  Reader r(data, size);
  wire::InjectHandleOpen h;
  if (!r.Record(&h)) return Fail(error, "short handle open");
  if (h.object_type != 1 && h.object_type != 2) return Fail(error, "unknown object type");
  if (h.operation != OB_OPERATION_HANDLE_CREATE && h.operation != OB_OPERATION_HANDLE_DUPLICATE) {
    return Fail(error, "unknown handle operation");
  }
  if (h.requester_process_id == 0 || h.target_process_id == 0) {
    return Fail(error, "no requester or target");
  }
  HandleOpenRequest request;
  request.operation.object_type = h.object_type == 1 ? ObjectType::kProcess : ObjectType::kThread;
  request.operation.operation = h.operation;
  request.operation.kernel_handle = h.kernel_handle != 0;
  request.operation.target_process_id = h.target_process_id;
  request.operation.target_thread_id = h.target_thread_id;
  request.operation.desired_access = h.desired_access;
  request.requester_process_id = h.requester_process_id;
  if (!DecodeTrailingContext(r, h.context_bytes, &request.context, error)) return false;
  *out = std::move(request);
  return true;
}

bool DecodeProcessExit(const uint8_t* data, size_t size, ProcessExitRequest* out,
                       std::string* error) {
  wire::InjectProcessExit e;
  if (size != sizeof e) return Fail(error, "a process exit is 16 bytes");
  std::memcpy(&e, data, sizeof e);
  if (e.process_id == 0) return Fail(error, "no process id");
  out->process_id = e.process_id;
  out->exit_status = e.exit_status;
  return true;
}

std::vector<uint8_t> EncodeProcessCreate(const ProcessFacts& f, const CreateNotice& n,
                                         const UserThreadContext* context) {
  const std::vector<uint8_t> tail =
      context != nullptr ? EncodeContext(*context) : std::vector<uint8_t>();
  wire::InjectProcessCreate p{};
  p.process_id = f.process_id;
  p.parent_process_id = n.parent_process_id != 0 ? n.parent_process_id : f.parent_process_id;
  p.creating_process_id = n.creating_process_id;
  p.creating_thread_id = n.creating_thread_id;
  p.create_time = f.create_time;
  p.authentication_id = f.authentication_id;
  p.session_id = f.session_id;
  p.integrity_level = f.integrity_level;
  p.token_elevated = f.token_elevated;
  p.elevation_type = f.elevation_type;
  p.protection = f.protection;
  p.has_unique_id = f.has_unique_id;
  p.file_object_present = n.file_object_present;
  p.file_identity_present = n.file_identity_present;
  p.file_object_flags = n.file_object_flags;
  p.unique_id_low = f.unique_id_low;
  p.unique_id_high = f.unique_id_high;
  p.start_key = f.start_key;
  p.peb_address = f.peb_address;
  p.process_parameters = f.process_parameters;
  p.file_creation_time = n.file_creation_time;
  std::memcpy(p.file_identity, n.file_identity, sizeof p.file_identity);
  p.image_path_chars = static_cast<uint32_t>(f.image_path.size());
  p.command_line_chars = static_cast<uint32_t>(n.command_line.size());
  p.context_bytes = static_cast<uint32_t>(tail.size());
  p.image_machine = f.image_machine;
  p.dll_characteristics = f.dll_characteristics;
  p.execute_options_known = f.execute_options_known;
  p.execute_options = f.execute_options;
  p.file_device_chars = static_cast<uint32_t>(n.file_device_name.size());
  p.file_name_chars = static_cast<uint32_t>(n.file_name.size());
  std::vector<uint8_t> out;
  Append(&out, &p, sizeof p);
  Append(&out, f.image_path.data(), f.image_path.size() * 2);
  Append(&out, n.command_line.data(), n.command_line.size() * 2);
  Append(&out, n.file_device_name.data(), n.file_device_name.size() * 2);
  Append(&out, n.file_name.data(), n.file_name.size() * 2);
  Append(&out, tail.data(), tail.size());
  return out;
}

std::vector<uint8_t> EncodeHandleOpen(const HandleOperation& operation,
                                      uint64_t requester_process_id,
                                      const UserThreadContext* context) {
  const std::vector<uint8_t> tail =
      context != nullptr ? EncodeContext(*context) : std::vector<uint8_t>();
  wire::InjectHandleOpen h{};
  h.object_type = operation.object_type == ObjectType::kProcess ? 1 : 2;
  h.operation = operation.operation;
  h.requester_process_id = requester_process_id;
  h.target_process_id = operation.target_process_id;
  h.target_thread_id = operation.target_thread_id;
  h.desired_access = operation.desired_access;
  h.kernel_handle = operation.kernel_handle;
  h.context_bytes = static_cast<uint32_t>(tail.size());
  std::vector<uint8_t> out;
  Append(&out, &h, sizeof h);
  Append(&out, tail.data(), tail.size());
  return out;
}

std::vector<uint8_t> EncodeProcessExit(uint64_t process_id, int32_t exit_status) {
  const wire::InjectProcessExit e{process_id, exit_status, 0};
  std::vector<uint8_t> out;
  Append(&out, &e, sizeof e);
  return out;
}

bool DecodeRegistryOperation(const uint8_t* data, size_t size, RegistryOperationRequest* out,
                             std::string* error) {
  Reader r(data, size);
  wire::InjectRegistryOperation head;
  if (!r.Record(&head)) return Fail(error, "short registry operation");
  if (head.notify_class != RegNtPostSetValueKey && head.notify_class != RegNtPostQueryValueKey &&
      head.notify_class != RegNtPostSaveKey) {
    return Fail(error, "unknown registry notification class");
  }
  if (head.key_chars > wire::kInjectMaxNameChars || head.value_chars > wire::kInjectMaxNameChars) {
    return Fail(error, "registry name too long");
  }
  if (head.data_bytes > wire::kInjectMaxRegistryData) return Fail(error, "registry data too long");
  RegistryOperation& op = out->operation;
  op.notify_class = head.notify_class;
  op.status = head.status;
  op.process_id = head.process_id;
  op.value_type = head.value_type;
  op.has_value_name = head.has_value_name != 0;
  if (!r.Array(head.key_chars, &op.key_name) || !r.Array(head.value_chars, &op.value_name) ||
      !r.Array(head.data_bytes, &op.data)) {
    return Fail(error, "short registry texts");
  }
  op.data_size = head.data_bytes;
  return DecodeTrailingContext(r, head.context_bytes, &out->context, error);
}

std::vector<uint8_t> EncodeRegistryOperation(const RegistryOperation& op,
                                             const UserThreadContext* context) {
  const std::vector<uint8_t> tail =
      context != nullptr ? EncodeContext(*context) : std::vector<uint8_t>{};
  wire::InjectRegistryOperation head{};
  head.notify_class = op.notify_class;
  head.status = op.status;
  head.process_id = op.process_id;
  head.value_type = op.value_type;
  head.key_chars = static_cast<uint32_t>(op.key_name.size());
  head.value_chars = static_cast<uint32_t>(op.value_name.size());
  head.data_bytes = static_cast<uint32_t>(op.data.size());
  head.has_value_name = op.has_value_name ? 1 : 0;
  head.context_bytes = static_cast<uint32_t>(tail.size());
  std::vector<uint8_t> out;
  Append(&out, &head, sizeof head);
  Append(&out, op.key_name.data(), op.key_name.size() * 2);
  Append(&out, op.value_name.data(), op.value_name.size() * 2);
  Append(&out, op.data.data(), op.data.size());
  Append(&out, tail.data(), tail.size());
  return out;
}

}  // namespace driverhost
