// The driver's handle-access reports read into requests.
#include "driverlink/translation/handle_requests.h"

#include <algorithm>
#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "driverlink/entry_kinds.h"
#include "driverlink/translation/entry_body.h"

namespace Kernel {
namespace {

// Turns the body of a handle-access message into a HandleRequest and hands it to a subscribed
// handler. The handler's own address travels as the port's 64-bit context, so OnHandleMessage
// casts it back and needs no table, and this code keeps no state between calls.
ReportedPath PathOf(const char16_t (&text)[wire::kShortPathFieldChars], uint32_t truncated,
                    uint32_t full_length, uint64_t key) {
  return ReportedPath{FieldText(text), truncated != 0, full_length, key};
}

// The port's callback: the context is the subscriber's handler.
void OnHandleMessage(const uint8_t* body, uint64_t context) {
  auto* const handler = reinterpret_cast<HandleRequestHandler>(context);
  HandleRequest request;
  // The request lives in this stack frame, so a handler that needs any of it after returning must
  // copy it.
  if (handler != nullptr && ReadHandleRequest(body, request)) handler(request);
}

uint64_t ContextOf(HandleRequestHandler handler) { return reinterpret_cast<uint64_t>(handler); }

}  // namespace

bool ReadHandleRequest(const uint8_t* body, HandleRequest& out) {
  if (body == nullptr) {
    TK_TRACE_SET(kStatusInvalidParameter);
    return false;
  }
  wire::HandleBody message;
  // No length comes with the body: the caller must supply at least sizeof message readable bytes.
  // Copying them puts no alignment demand on the pointer.
  std::memcpy(&message, body, sizeof message);
  if (message.head.type != wire::ASYNC_PROCESS_HANDLE) {
    TK_TRACE_SET(kStatusInvalidType);
    return false;
  }
  // Reset after the checks: a rejected body leaves `out` untouched, and a reused one loses its old
  // frames, which push_back would otherwise extend.
  out = HandleRequest{};
  out.time = message.head.time_stamp;
  out.requestedAccess = message.requested_access;
  out.objectType = message.is_process;
  out.requesterPid = message.requester_process_id;
  out.requesterTid = message.requester_thread_id;
  out.requesterParentPid = message.requester_parent_id;
  out.targetPid = message.target_process_id;
  out.flags = message.reason_bits;
  out.credentialTarget = (message.reason_bits & wire::kHandleReasonCredentialTarget) != 0;
  out.requesterImage = PathOf(message.requester_image, message.requester_image_truncated,
                              message.requester_image_full_length, message.requester_image_key);
  out.targetImage = PathOf(message.target_image, message.target_image_truncated,
                           message.target_image_full_length, message.target_image_key);
  // The count comes from the message, so it is capped at the array's length: 12 reported frames
  // give 9, and 0 gives an empty list.
  const uint32_t frames =
      std::min<uint32_t>(message.call_stack.frame_count, wire::kShortStackFrames);
  out.frames.reserve(frames);
  for (uint32_t i = 0; i < frames; ++i) {
    const wire::ShortStackFrame& frame = message.call_stack.frames[i];
    out.frames.push_back({FieldText(frame.module_path), frame.address});
  }
  return true;
}

NimboStatus SubscribeHandleRequests(HandleRequestHandler handler) {
  if (handler == nullptr) return TK_FAIL(kStatusInvalidParameter);
  TK_RETURN_IF_ERROR(SubscribeKind(kEntryProcessHandle, &OnHandleMessage, ContextOf(handler)));
  return kStatusSuccess;
}

void UnsubscribeHandleRequests(HandleRequestHandler handler) {
  // Kind, callback and context repeat those of the subscription, so pass the same handler.
  UnsubscribeKind(kEntryProcessHandle, &OnHandleMessage, ContextOf(handler));
}

}  // namespace Kernel
