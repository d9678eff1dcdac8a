/*
 * Turns the payloads of the injection socket into the host's request structures and back, and
 * makes one blocking request on such a socket. A payload is a fixed wire record, then the texts
 * and arrays whose lengths the record gives, then for some requests a thread context that runs to
 * the end. Decoders take untrusted lengths through Reader, check ranges and required ids, and
 * report the first refusal through Fail. Encoders measure the containers, write the record and
 * append the parts in the order the matching decoder reads them, so a change to a record or to the
 * order has to be made on both sides. The functions keep no state between calls.
 */
#include "Kernel/DriverHost/injection/injection_frames.h"

#include <cstring>

#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace driverhost {

using namespace kernelemu;

namespace {

// Reads fixed records and counted arrays off a payload, refusing any read
// past its end.
class Reader {
 public:
  // Borrows the payload without copying it, so the bytes must outlive the Reader. What Record and
  // Array hand out are copies and may outlive both.
  Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  template <typename T>
  bool Record(T* out) {
    // A refused read moves nothing: data_ and left_ stay as they were and *out is not written.
    if (left_ < sizeof(T)) return false;
    // Copied rather than read through a cast pointer, because a record that follows a text can
    // start at an address not aligned for T.
    std::memcpy(out, data_, sizeof(T));
    Skip(sizeof(T));
    return true;
  }
  // `count` elements of T into `out` (a string or a vector of T).
  template <typename Container>
  bool Array(uint32_t count, Container* out) {
    using T = typename Container::value_type;
    // Dividing the bytes left keeps the test free of overflow whatever count the sender claims.
    // With 10 bytes left and 2-byte elements the quotient is 5, so a count of 5 passes and 6 is
    // refused; an odd byte left over does not count as an element.
    if (left_ / sizeof(T) < count) return false;
    // Resized only after the check, so the allocation is bounded by bytes that really arrived and
    // not by the claimed count.
    out->resize(count);
    // An empty container may give a null data(), which memcpy must not receive even for zero
    // bytes.
    if (count != 0) std::memcpy(out->data(), data_, size_t{count} * sizeof(T));
    Skip(size_t{count} * sizeof(T));
    return true;
  }
  size_t left() const { return left_; }
  const uint8_t* here() const { return data_; }
  // Does no check of its own: n must not exceed left_, or left_ would wrap to a huge value and
  // later checks would pass. Record and Array call it after their own length tests.
  void Skip(size_t n) {
    data_ += n;
    left_ -= n;
  }

 private:
  const uint8_t* data_;
  size_t left_;
};

// Gives back false so that a decoder can refuse and explain in one return statement. Callers that
// do not want the reason pass a null error.
bool Fail(std::string* error, const char* reason) {
  if (error != nullptr) *error = reason;
  return false;
}

// Reads a thread context that must fill exactly `size` bytes: the head, the frame list, then each
// region's record followed directly by its own three arrays. *out is replaced only when the whole
// context has been accepted.
bool DecodeContext(const uint8_t* data, size_t size, std::shared_ptr<UserThreadContext>* out,
                   std::string* error) {
  Reader r(data, size);
  wire::InjectUserContext head;
  if (!r.Record(&head)) return Fail(error, "short thread context");
  // Both counts are limited before anything is read by them; the region count also bounds the loop
  // below.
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
  // The length is that of the wire array, so the context's array must be at least as large.
  // EncodeContext copies the same length back, which ties the two declarations together.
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
    // Refuses an empty region and one whose end wraps. With 64-bit fields, base 0xFFFFFFFFFFFFF000
    // and size 0x2000 give an end of 0x1000, below the base. A size of 0x1000 is refused too, as
    // its end wraps to exactly 0.
    if (m.size == 0 || m.base + m.size < m.base) return Fail(error, "bad region bounds");
    // A region may carry fewer bytes than its size, or none, but not more: the bytes are contents
    // of the region and cannot run past it.
    if (region.byte_count > m.size) return Fail(error, "region bytes exceed the region");
    // The order is file name, modified pages, bytes, as EncodeContext appends them. The || chain
    // reads from left to right and stops at the first array that does not fit.
    if (!r.Array(region.mapped_file_chars, &m.mapped_file) ||
        !r.Array(region.modified_page_count, &m.modified_pages) ||
        !r.Array(region.byte_count, &m.bytes)) {
      return Fail(error, "short region data");
    }
    context->regions.push_back(std::move(m));
  }
  // Left-over bytes mean that the counts and the payload disagree, so the context is refused
  // rather than partly believed.
  if (r.left() != 0) return Fail(error, "bytes after the thread context");
  *out = std::move(context);
  return true;
}

// The optional context that closes a request of `context_bytes`.
bool DecodeTrailingContext(Reader& r, uint32_t context_bytes,
                           std::shared_ptr<UserThreadContext>* out, std::string* error) {
  // The remainder must match exactly, in both directions. If 40 bytes are left and the record says
  // 0, the request is refused; that also catches text counts given too small, whose unread
  // characters would otherwise be taken for the start of a context.
  if (r.left() != context_bytes) return Fail(error, "context length does not match the frame");
  // No context is a valid request. *out is left as it is, so a request built afresh by the decoder
  // keeps its null pointer, which tells "none" from a context full of zeros.
  if (context_bytes == 0) return true;
  // DecodeContext starts a Reader of its own at the current position; r itself does not advance,
  // so nothing may be read from it afterwards.
  return DecodeContext(r.here(), context_bytes, out, error);
}

// `data` must not point into *out, since the resize may move the vector's storage before the copy.
void Append(std::vector<uint8_t>* out, const void* data, size_t size) {
  // Returns before memcpy, because an empty text or vector may hand over a null pointer.
  if (size == 0) return;
  const size_t at = out->size();
  out->resize(at + size);
  std::memcpy(out->data() + at, data, size);
}

// The inverse of DecodeContext. The counts come from the containers themselves, so they agree with
// the bytes appended; the upper limits on frames and regions are applied by the decoder, not here.
std::vector<uint8_t> EncodeContext(const UserThreadContext& c) {
  std::vector<uint8_t> out;
  // Value-initialised, so a field that is not assigned below goes out as zero and not as stack
  // contents.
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
  // 8 is the size of one frame entry. The decoder takes the element size from the container's
  // type, so changing that type means changing this factor.
  Append(&out, c.frames.data(), c.frames.size() * 8);
  for (const MemoryRegion& m : c.regions) {
    // Filled by position, so the values must stay in the order in which the wire record declares
    // its fields.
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
    // Counts are in UTF-16 units but Append takes bytes: a 5-character name has mapped_file_chars
    // 5 and takes 10 bytes.
    Append(&out, m.mapped_file.data(), m.mapped_file.size() * 2);
    Append(&out, m.modified_pages.data(), m.modified_pages.size() * 8);
    Append(&out, m.bytes.data(), m.bytes.size());
  }
  return out;
}

}  // namespace

// Splits one wire record over the two structures the driver side uses: facts about the process and
// the notice of its creation. The texts follow in the order image path, command line, file device,
// file name, and then the optional context.
bool DecodeProcessCreate(const uint8_t* data, size_t size, ProcessCreateRequest* out,
                         std::string* error) {
  Reader r(data, size);
  wire::InjectProcessCreate p;
  if (!r.Record(&p)) return Fail(error, "short process creation");
  // Only the new process's own id is required; parent and creator ids of 0 are passed on as they
  // are.
  if (p.process_id == 0) return Fail(error, "no process id");
  // Filled locally and moved out at the end, so a request refused halfway leaves the caller's *out
  // untouched.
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
  // The one parent id on the wire goes to both structures, so after decoding the facts and the
  // notice agree on the parent.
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
  // Read in wire order with short-circuiting: a text that does not fit ends the chain, so no later
  // text is read from a wrong position.
  if (!r.Array(p.image_path_chars, &f.image_path) ||
      !r.Array(p.command_line_chars, &n.command_line) ||
      !r.Array(p.file_device_chars, &n.file_device_name) ||
      !r.Array(p.file_name_chars, &n.file_name)) {
    return Fail(error, "texts longer than the frame");
  }
  // The image path is the one text that must not be empty; an empty command line, device or file
  // name is accepted.
  if (f.image_path.empty()) return Fail(error, "no image path");
  // The notice's image name does not travel separately. It is derived from the image path here, so
  // a different name set by the sender would not arrive.
  n.image_file_name = f.image_path;
  if (!DecodeTrailingContext(r, p.context_bytes, &request.context, error)) return false;
  *out = std::move(request);
  return true;
}

// Checks the kind of object, the operation and both process ids before anything is built, then
// takes the optional context of the opening thread.
bool DecodeHandleOpen(const uint8_t* data, size_t size, HandleOpenRequest* out,
                      std::string* error) {
  Reader r(data, size);
  wire::InjectHandleOpen h;
  if (!r.Record(&h)) return Fail(error, "short handle open");
  // On the wire 1 is a process and 2 a thread. Other values are refused here, which is what lets
  // the choice further down treat "not 1" as a thread.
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

// The request has a fixed size and no texts or context, so it is copied out directly without a
// Reader.
bool DecodeProcessExit(const uint8_t* data, size_t size, ProcessExitRequest* out,
                       std::string* error) {
  wire::InjectProcessExit e;
  // A longer payload is refused as well as a shorter one. After this test the copy below stays
  // within the payload.
  if (size != sizeof e) return Fail(error, "a process exit is 16 bytes");
  std::memcpy(&e, data, sizeof e);
  if (e.process_id == 0) return Fail(error, "no process id");
  out->process_id = e.process_id;
  out->exit_status = e.exit_status;
  return true;
}

// Checks everything before the first write to *out, so it can fill the caller's request in place
// and still leave it untouched on refusal.
bool DecodeNetworkLayer(const uint8_t* data, size_t size, NetworkLayerRequest* out,
                        std::string* error) {
  wire::InjectNetworkLayer n;
  // Has to come first: the subtraction size - sizeof n further down would wrap for a shorter
  // payload.
  if (size < sizeof n) return Fail(error, "a network layer request is at least 80 bytes");
  std::memcpy(&n, data, sizeof n);
  // The enumerator named here is the highest layer accepted, and the test keeps the cast below
  // within that bound. A layer given a larger value is refused until this bound is moved.
  if (n.layer > static_cast<uint32_t>(kernelemu::WfpLayer::kOutboundIpPacketV6)) {
    return Fail(error, "no such layer");
  }
  if (n.direction > 1) return Fail(error, "direction is 0 or 1");
  // The data must fill the rest of the payload exactly. With a head of 80 bytes and a payload of
  // 100, data_bytes has to be 20; 19 and 21 are both refused.
  if (n.data_bytes > wire::kInjectMaxLayerData || size - sizeof n != n.data_bytes) {
    return Fail(error, "the layer data does not match its count");
  }
  kernelemu::ClassifyValues& v = out->values;
  v.layer = static_cast<kernelemu::WfpLayer>(n.layer);
  v.direction = n.direction;
  v.ip_protocol = n.ip_protocol;
  v.condition_flags = n.condition_flags;
  std::memcpy(v.local_address, n.local_address, 16);
  std::memcpy(v.remote_address, n.remote_address, 16);
  v.local_port = n.local_port;
  v.remote_port = n.remote_port;
  v.ether_type = n.ether_type;
  kernelemu::ClassifyMetadata& m = out->metadata;
  m.has_process_id = n.has_process_id != 0;
  m.process_id = n.process_id;
  // The header sizes have no presence flag on the wire: 0 means absent. The process id does have
  // its own flag, so an id of 0 can be told from an unknown one.
  m.has_ip_header_size = n.ip_header_size != 0;
  m.ip_header_size = n.ip_header_size;
  m.has_transport_header_size = n.transport_header_size != 0;
  m.transport_header_size = n.transport_header_size;
  out->stream_flags = n.stream_flags;
  out->contiguous = n.contiguous != 0;
  out->data.assign(data + sizeof n, data + size);
  return true;
}

// A seam only tests and the fuzzer drive: no injection tool sends this request.
std::vector<uint8_t> EncodeNetworkLayer(const NetworkLayerRequest& r) {
  wire::InjectNetworkLayer n{};
  n.layer = static_cast<uint32_t>(r.values.layer);
  n.direction = r.values.direction;
  n.ip_protocol = r.values.ip_protocol;
  n.has_process_id = r.metadata.has_process_id ? 1 : 0;
  n.contiguous = r.contiguous ? 1 : 0;
  n.condition_flags = r.values.condition_flags;
  std::memcpy(n.local_address, r.values.local_address, 16);
  std::memcpy(n.remote_address, r.values.remote_address, 16);
  n.local_port = r.values.local_port;
  n.remote_port = r.values.remote_port;
  n.ether_type = r.values.ether_type;
  n.process_id = r.metadata.process_id;
  // An absent size is sent as 0 whatever the field holds, to match the decoder's reading. A size
  // marked present but equal to 0 therefore comes back as absent.
  n.ip_header_size = r.metadata.has_ip_header_size ? r.metadata.ip_header_size : 0;
  n.transport_header_size =
      r.metadata.has_transport_header_size ? r.metadata.transport_header_size : 0;
  n.stream_flags = r.stream_flags;
  n.data_bytes = static_cast<uint32_t>(r.data.size());
  std::vector<uint8_t> bytes(sizeof n + r.data.size());
  std::memcpy(bytes.data(), &n, sizeof n);
  if (!r.data.empty()) std::memcpy(bytes.data() + sizeof n, r.data.data(), r.data.size());
  return bytes;
}

// Joins facts and notice into the single record that DecodeProcessCreate splits again. `context`
// may be null and is only read during the call.
std::vector<uint8_t> EncodeProcessCreate(const ProcessFacts& f, const CreateNotice& n,
                                         const UserThreadContext* context) {
  // Encoded before the record, because its length is one of the record's fields. Without a context
  // the tail is empty and context_bytes is 0, which the decoder reads as none.
  const std::vector<uint8_t> tail =
      context != nullptr ? EncodeContext(*context) : std::vector<uint8_t>();
  wire::InjectProcessCreate p{};
  p.process_id = f.process_id;
  // The notice's parent wins and the facts' parent fills in when the notice has none. Notice 500
  // with facts 812 sends 500; notice 0 with facts 812 sends 812. The decoder then stores the sent
  // id in both places.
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
  // These four texts carry no separators or terminators; the counts in the record and this order
  // are all the decoder has to tell them apart.
  Append(&out, f.image_path.data(), f.image_path.size() * 2);
  Append(&out, n.command_line.data(), n.command_line.size() * 2);
  Append(&out, n.file_device_name.data(), n.file_device_name.size() * 2);
  Append(&out, n.file_name.data(), n.file_name.size() * 2);
  Append(&out, tail.data(), tail.size());
  return out;
}

// A seam only tests drive: no injection tool sends this request.
std::vector<uint8_t> EncodeHandleOpen(const HandleOperation& operation,
                                      uint64_t requester_process_id,
                                      const UserThreadContext* context) {
  const std::vector<uint8_t> tail =
      context != nullptr ? EncodeContext(*context) : std::vector<uint8_t>();
  wire::InjectHandleOpen h{};
  // Whatever is not a process goes out as 2, the wire's value for a thread.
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

// A seam only tests drive: no injection tool sends this request.
std::vector<uint8_t> EncodeProcessExit(uint64_t process_id, int32_t exit_status) {
  const wire::InjectProcessExit e{process_id, exit_status, 0};
  std::vector<uint8_t> out;
  Append(&out, &e, sizeof e);
  return out;
}

// Fills the caller's request in place, so *out may be partly written when this returns false; its
// contents count only after true.
bool DecodeRegistryOperation(const uint8_t* data, size_t size, RegistryOperationRequest* out,
                             std::string* error) {
  Reader r(data, size);
  wire::InjectRegistryOperation head;
  if (!r.Record(&head)) return Fail(error, "short registry operation");
  // Only these three post-operation classes can be injected. Supporting another one starts with
  // this test.
  if (head.notify_class != RegNtPostSetValueKey && head.notify_class != RegNtPostQueryValueKey &&
      head.notify_class != RegNtPostSaveKey) {
    return Fail(error, "unknown registry notification class");
  }
  // Names and data have limits of their own besides the payload's length, so a large frame with
  // plentiful bytes can still be refused.
  if (head.key_chars > wire::kInjectMaxNameChars || head.value_chars > wire::kInjectMaxNameChars) {
    return Fail(error, "registry name too long");
  }
  if (head.data_bytes > wire::kInjectMaxRegistryData) return Fail(error, "registry data too long");
  RegistryOperation& op = out->operation;
  op.notify_class = head.notify_class;
  op.status = head.status;
  op.process_id = head.process_id;
  op.value_type = head.value_type;
  // Carried apart from the name's length, so that an empty value name and no value name at all
  // stay distinct.
  op.has_value_name = head.has_value_name != 0;
  if (!r.Array(head.key_chars, &op.key_name) || !r.Array(head.value_chars, &op.value_name) ||
      !r.Array(head.data_bytes, &op.data)) {
    return Fail(error, "short registry texts");
  }
  // Set from the wire count, which equals the bytes just read into op.data, so the size and the
  // buffer agree after decoding.
  op.data_size = head.data_bytes;
  return DecodeTrailingContext(r, head.context_bytes, &out->context, error);
}

// A seam only tests drive: no injection tool sends this request.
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
  // Taken from the buffer and not from op.data_size: a data_size that differs from the buffer is
  // not carried over the wire.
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

bool DecodeThreadCreate(const uint8_t* data, size_t size, ThreadCreateRequest* out,
                        std::string* error) {
  Reader r(data, size);
  wire::InjectThreadCreate t;
  if (!r.Record(&t)) return Fail(error, "short thread creation");
  // A creating thread id or start address of 0 is let through; the three ids tested here are the
  // ones without which the request is refused.
  if (t.thread_id == 0 || t.process_id == 0 || t.creating_process_id == 0) {
    return Fail(error, "no thread, process or creating process id");
  }
  ThreadCreateRequest request;
  // Filled by position as thread, process, start address. The two ids are easily swapped, because
  // callers usually name the process first.
  request.thread = {t.thread_id, t.process_id, t.start_address};
  request.creating_process_id = t.creating_process_id;
  request.creating_thread_id = t.creating_thread_id;
  if (!DecodeTrailingContext(r, t.context_bytes, &request.context, error)) return false;
  *out = std::move(request);
  return true;
}

// Decodes the record, then the full image name, file device and file name, then the optional
// context. *out changes only on success.
bool DecodeImageLoad(const uint8_t* data, size_t size, ImageLoadRequest* out, std::string* error) {
  Reader r(data, size);
  wire::InjectImageLoad m;
  if (!r.Record(&m)) return Fail(error, "short image load");
  ImageLoadRequest request;
  // 0 is accepted here, unlike in a process creation: Windows reports the load of a driver image
  // under process id 0.
  request.process_id = m.process_id;
  ImageInfo& info = request.info;
  info.properties = m.properties;
  info.image_base = m.image_base;
  info.image_size = m.image_size;
  info.file_object_present = m.file_object_present != 0;
  info.file_object_flags = m.file_object_flags;
  info.network_open_present = m.network_open_present != 0;
  // Filled by position: four times, two sizes, then the attributes. The values are copied even
  // when network_open_present is false, and that flag says whether they mean anything.
  info.network_open = {m.creation_time,   m.last_access_time, m.last_write_time, m.change_time,
                       m.allocation_size, m.end_of_file,      m.attributes};
  info.file_identity_present = m.file_identity_present != 0;
  std::memcpy(info.file_identity, m.file_identity, sizeof info.file_identity);
  if (!r.Array(m.full_name_chars, &request.full_name) ||
      !r.Array(m.file_device_chars, &info.file_device_name) ||
      !r.Array(m.file_name_chars, &info.file_name)) {
    return Fail(error, "texts longer than the frame");
  }
  // The full name is required, while the file's device and name may be empty, as for an image
  // without a file object.
  if (request.full_name.empty()) return Fail(error, "no image name");
  if (!DecodeTrailingContext(r, m.context_bytes, &request.context, error)) return false;
  *out = std::move(request);
  return true;
}

// Decodes a description of physical memory: the path of a backing file, the ranges as pairs, and
// the list of unreadable pages. It carries no thread context, so nothing may follow the last list.
bool DecodePhysicalMemory(const uint8_t* data, size_t size, PhysicalMemoryRequest* out,
                          std::string* error) {
  Reader r(data, size);
  wire::InjectPhysicalMemory p;
  if (!r.Record(&p)) return Fail(error, "short physical memory");
  // Limited before range_count is doubled for the array read below. In 32 bits a count of
  // 0x80000000 doubled wraps to 0, and the read would then succeed without fetching any bounds.
  if (p.range_count > wire::kInjectMaxRanges) return Fail(error, "too many ranges");
  if (p.unreadable_count > wire::kInjectMaxUnreadablePages) {
    return Fail(error, "too many unreadable pages");
  }
  PhysicalMemoryRequest request;
  std::vector<uint64_t> bounds;
  if (!r.Array(p.path_bytes, &request.backing_path) || !r.Array(p.range_count * 2, &bounds) ||
      !r.Array(p.unreadable_count, &request.unreadable_pages)) {
    return Fail(error, "physical memory longer than the frame");
  }
  if (r.left() != 0) return Fail(error, "bytes after the physical memory");
  if (request.backing_path.empty() || request.backing_path[0] != '/') {
    return Fail(error, "the backing file needs an absolute path");
  }
  for (uint32_t i = 0; i < p.range_count; ++i) {
    // The bounds lie flat as base, size, base, size: range 0 is elements 0 and 1, range 1 is
    // elements 2 and 3.
    const PhysicalRange range{bounds[2 * i], bounds[2 * i + 1]};
    // The same rule as for a context's regions: no empty range and no end that wraps, a range
    // ending exactly at the top of the 64-bit space included. Overlap and order of the ranges are
    // not checked here.
    if (range.size == 0 || range.base + range.size < range.base) {
      return Fail(error, "bad range bounds");
    }
    request.ranges.push_back(range);
  }
  *out = std::move(request);
  return true;
}

bool DecodeOpenHandle(const uint8_t* data, size_t size, OpenHandleRequest* out,
                      std::string* error) {
  Reader r(data, size);
  wire::InjectOpenHandle h;
  if (!r.Record(&h)) return Fail(error, "short handle request");
  if (h.object_kind != wire::kInjectFileObject && h.object_kind != wire::kInjectEventObject) {
    return Fail(error, "unknown object kind");
  }
  OpenHandleRequest request;
  request.process_id = h.process_id;
  request.object_kind = h.object_kind;
  request.access = h.access;
  request.sector_size = h.sector_size;
  if (!r.Array(h.path_bytes, &request.path)) return Fail(error, "path longer than the frame");
  if (r.left() != 0) return Fail(error, "bytes after the path");
  // The path rule holds for file objects alone; an event may come with an empty path or one that
  // does not begin with a slash.
  if (h.object_kind == wire::kInjectFileObject &&
      (request.path.empty() || request.path[0] != '/')) {
    return Fail(error, "a file needs an absolute path");
  }
  *out = std::move(request);
  return true;
}

bool DecodeHandleRef(const uint8_t* data, size_t size, HandleRefRequest* out, std::string* error) {
  wire::InjectHandleRef h;
  // An exact match is needed, as this request has neither texts nor a context that could follow
  // the record.
  if (size != sizeof h) return Fail(error, "a handle reference is 16 bytes");
  std::memcpy(&h, data, sizeof h);
  out->process_id = h.process_id;
  out->handle = h.handle;
  return true;
}

std::vector<uint8_t> EncodeThreadCreate(const ThreadCreateRequest& request) {
  // The context is owned by the request's shared pointer and is optional; a null one gives an
  // empty tail and a context_bytes of 0.
  const std::vector<uint8_t> tail =
      request.context ? EncodeContext(*request.context) : std::vector<uint8_t>();
  // Filled by position, with the thread id before the process id and the start address after both
  // creator ids. The last 0 fills the field behind context_bytes.
  const wire::InjectThreadCreate t{request.thread.thread_id,
                                   request.thread.process_id,
                                   request.creating_process_id,
                                   request.creating_thread_id,
                                   request.thread.start_address,
                                   static_cast<uint32_t>(tail.size()),
                                   0};
  std::vector<uint8_t> out;
  Append(&out, &t, sizeof t);
  Append(&out, tail.data(), tail.size());
  return out;
}

// A seam only tests and the fuzzer drive: no injection tool sends this request.
std::vector<uint8_t> EncodeImageLoad(const ImageLoadRequest& request) {
  const std::vector<uint8_t> tail =
      request.context ? EncodeContext(*request.context) : std::vector<uint8_t>();
  const ImageInfo& info = request.info;
  wire::InjectImageLoad m{};
  m.process_id = request.process_id;
  m.image_base = info.image_base;
  m.image_size = info.image_size;
  m.properties = info.properties;
  m.file_object_flags = info.file_object_flags;
  m.file_object_present = info.file_object_present;
  m.network_open_present = info.network_open_present;
  m.file_identity_present = info.file_identity_present;
  m.full_name_chars = static_cast<uint32_t>(request.full_name.size());
  m.file_device_chars = static_cast<uint32_t>(info.file_device_name.size());
  m.file_name_chars = static_cast<uint32_t>(info.file_name.size());
  m.creation_time = info.network_open.creation_time;
  m.last_access_time = info.network_open.last_access_time;
  m.last_write_time = info.network_open.last_write_time;
  m.change_time = info.network_open.change_time;
  m.allocation_size = info.network_open.allocation_size;
  m.end_of_file = info.network_open.end_of_file;
  m.attributes = info.network_open.attributes;
  m.context_bytes = static_cast<uint32_t>(tail.size());
  std::memcpy(m.file_identity, info.file_identity, sizeof m.file_identity);
  std::vector<uint8_t> out;
  Append(&out, &m, sizeof m);
  // Three texts in the decoder's order, each in UTF-16 units of two bytes, and the context last,
  // because the decoder takes everything after the texts as context.
  Append(&out, request.full_name.data(), request.full_name.size() * 2);
  Append(&out, info.file_device_name.data(), info.file_device_name.size() * 2);
  Append(&out, info.file_name.data(), info.file_name.size() * 2);
  Append(&out, tail.data(), tail.size());
  return out;
}

// A seam only tests and the fuzzer drive: no injection tool sends this request.
std::vector<uint8_t> EncodePhysicalMemory(const PhysicalMemoryRequest& request) {
  const wire::InjectPhysicalMemory p{static_cast<uint32_t>(request.backing_path.size()),
                                     static_cast<uint32_t>(request.ranges.size()),
                                     static_cast<uint32_t>(request.unreadable_pages.size()), 0};
  std::vector<uint8_t> out;
  Append(&out, &p, sizeof p);
  Append(&out, request.backing_path.data(), request.backing_path.size());
  // Base and size are appended one by one, which gives the flat list of 64-bit values the decoder
  // reads and keeps the wire form independent of how PhysicalRange is laid out.
  for (const PhysicalRange& range : request.ranges) {
    Append(&out, &range.base, 8);
    Append(&out, &range.size, 8);
  }
  Append(&out, request.unreadable_pages.data(), request.unreadable_pages.size() * 8);
  return out;
}

// A seam only tests and the fuzzer drive: no injection tool sends this request.
std::vector<uint8_t> EncodeOpenHandle(const OpenHandleRequest& request) {
  const wire::InjectOpenHandle h{request.process_id, request.object_kind, request.access,
                                 request.sector_size, static_cast<uint32_t>(request.path.size())};
  std::vector<uint8_t> out;
  Append(&out, &h, sizeof h);
  Append(&out, request.path.data(), request.path.size());
  return out;
}

// A seam only tests and the fuzzer drive: no injection tool sends this request.
std::vector<uint8_t> EncodeHandleRef(const HandleRefRequest& request) {
  const wire::InjectHandleRef h{request.process_id, request.handle};
  std::vector<uint8_t> out;
  Append(&out, &h, sizeof h);
  return out;
}

// Decodes a volume: two UTF-16 names, then three byte strings of the disk's descriptor. Lengths
// are checked before any text is read, and *out is set only on success.
bool DecodeVolume(const uint8_t* data, size_t size, VolumeFacts* out, std::string* error) {
  Reader r(data, size);
  wire::InjectVolume head;
  if (!r.Record(&head)) return Fail(error, "short volume");
  // The device name is required; the DOS name may be empty, as for a disk without a drive letter.
  if (head.device_chars == 0 || head.device_chars > wire::kInjectMaxVolumeChars ||
      head.dos_chars > wire::kInjectMaxVolumeChars) {
    return Fail(error, "volume name length out of range");
  }
  if (head.vendor_bytes > wire::kInjectMaxDescriptorBytes ||
      head.product_bytes > wire::kInjectMaxDescriptorBytes ||
      head.serial_bytes > wire::kInjectMaxDescriptorBytes) {
    return Fail(error, "descriptor string too long");
  }
  VolumeFacts v;
  if (!r.Array(head.device_chars, &v.device_name) || !r.Array(head.dos_chars, &v.dos_name) ||
      !r.Array(head.vendor_bytes, &v.vendor_id) || !r.Array(head.product_bytes, &v.product_id) ||
      !r.Array(head.serial_bytes, &v.serial_number)) {
    return Fail(error, "short volume texts");
  }
  if (r.left() != 0) return Fail(error, "bytes after the volume");
  // The volume name is not on the wire and always repeats the device name here; a different one
  // held by the sender is lost, as EncodeVolume does not send it.
  v.volume_name = v.device_name;
  v.bus_type = head.bus_type;
  v.filesystem_type = head.filesystem_type;
  v.device_type = head.device_type;
  v.has_disk_device = head.has_disk_device != 0;
  v.snapshot = head.snapshot != 0;
  v.writable = head.writable != 0;
  v.descriptor_available = head.descriptor_available != 0;
  *out = std::move(v);
  return true;
}

std::vector<uint8_t> EncodeVolume(const VolumeFacts& v) {
  wire::InjectVolume head{};
  head.device_chars = static_cast<uint32_t>(v.device_name.size());
  head.dos_chars = static_cast<uint32_t>(v.dos_name.size());
  head.vendor_bytes = static_cast<uint32_t>(v.vendor_id.size());
  head.product_bytes = static_cast<uint32_t>(v.product_id.size());
  head.serial_bytes = static_cast<uint32_t>(v.serial_number.size());
  head.bus_type = v.bus_type;
  head.filesystem_type = v.filesystem_type;
  head.device_type = v.device_type;
  head.has_disk_device = v.has_disk_device;
  head.snapshot = v.snapshot;
  head.writable = v.writable;
  head.descriptor_available = v.descriptor_available;
  std::vector<uint8_t> out;
  Append(&out, &head, sizeof head);
  // The two names count UTF-16 units and need the factor 2; the three descriptor strings after
  // them are plain bytes and do not.
  Append(&out, v.device_name.data(), v.device_name.size() * 2);
  Append(&out, v.dos_name.data(), v.dos_name.size() * 2);
  Append(&out, v.vendor_id.data(), v.vendor_id.size());
  Append(&out, v.product_id.data(), v.product_id.size());
  Append(&out, v.serial_number.data(), v.serial_number.size());
  return out;
}

// Reads name and data straight into the caller's request, so after false *out may hold part of
// them and should not be used.
bool DecodeRawVolumeWrite(const uint8_t* data, size_t size, RawVolumeWriteRequest* out,
                          std::string* error) {
  Reader r(data, size);
  wire::InjectRawVolumeWrite head;
  if (!r.Record(&head)) return Fail(error, "short raw write");
  if (head.device_chars == 0 || head.device_chars > wire::kInjectMaxVolumeChars) {
    return Fail(error, "volume name length out of range");
  }
  // The data has its own upper limit; a write of 0 bytes passes this decoder.
  if (head.data_bytes > wire::kInjectMaxRawWrite) return Fail(error, "raw write too long");
  if (!r.Array(head.device_chars, &out->device_name) || !r.Array(head.data_bytes, &out->data)) {
    return Fail(error, "short raw write data");
  }
  if (r.left() != 0) return Fail(error, "bytes after the raw write");
  out->process_id = head.process_id;
  out->thread_id = head.thread_id;
  out->byte_offset = head.byte_offset;
  out->unmappable = head.unmappable != 0;
  return true;
}

std::vector<uint8_t> EncodeRawVolumeWrite(const RawVolumeWriteRequest& request) {
  wire::InjectRawVolumeWrite head{};
  head.process_id = request.process_id;
  head.thread_id = request.thread_id;
  head.byte_offset = request.byte_offset;
  head.device_chars = static_cast<uint32_t>(request.device_name.size());
  head.data_bytes = static_cast<uint32_t>(request.data.size());
  head.unmappable = request.unmappable;
  std::vector<uint8_t> out;
  Append(&out, &head, sizeof head);
  Append(&out, request.device_name.data(), request.device_name.size() * 2);
  Append(&out, request.data.data(), request.data.size());
  return out;
}

// Sends one request and blocks until a packet arrives. The next packet received is taken as the
// answer, so the socket must have no other request outstanding and no other reader during the
// call.
bool CallInjection(FrameSocket& socket, uint32_t kind, const std::vector<uint8_t>& payload,
                   int32_t* status) {
  // The id can be the same for each call, because a request is answered before the next one is
  // sent from here.
  const wire::InjectFrameHeader head{kind, 0, 1};
  std::vector<uint8_t> answer;
  // Evaluated in order: nothing is received unless the send succeeded, and the size is tested
  // before the head is copied out. On false *status keeps its old value, so callers can tell "no
  // answer" only by the return value.
  if (!socket.Send(&head, sizeof head, payload.data(), payload.size()) ||
      !socket.Receive(&answer) || answer.size() < sizeof(wire::InjectFrameHeader)) {
    return false;
  }
  wire::InjectFrameHeader result{};
  std::memcpy(&result, answer.data(), sizeof result);
  *status = result.status;
  // True means that the host answered, not that it allowed the operation; a refusal also returns
  // true, with a status other than 0.
  return true;
}

}  // namespace driverhost
