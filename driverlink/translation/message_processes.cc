#include "driverlink/translation/message_processes.h"

#include "Kernel/WinDriver/wire/bytes.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace Kernel {
namespace {

template <typename Body>
const Body& LayoutOf(const uint8_t* body) {
  return *wire::BodyAs<Body>(body, wire::kBodySize);
}

template <typename Body>
MessageProcesses ProcessAndParent(const uint8_t* body) {
  const Body& read = LayoutOf<Body>(body);
  return {read.process_id, read.parent_process_id};
}

template <typename Body>
MessageProcesses ProcessOnly(const uint8_t* body) {
  return {LayoutOf<Body>(body).process_id, 0};
}

}  // namespace

uint32_t MessageType(const uint8_t* body) { return LayoutOf<wire::BodyHead>(body).type; }

bool ReadMessageProcesses(const uint8_t* body, MessageProcesses& out) {
  out = {};
  switch (MessageType(body)) {
    case wire::ASYNC_LOCAL_FILE:
    case wire::SYNC_LOCAL_FILE:
      out = ProcessAndParent<wire::FileBody>(body);
      return true;
    case wire::ASYNC_PIPE:
      out = ProcessAndParent<wire::PipeBody>(body);
      return true;
    case wire::ASYNC_THREAD:
    case wire::SYNC_THREAD: {
      const auto& thread = LayoutOf<wire::ThreadBody>(body);
      out = {thread.creating_process_id, thread.creating_parent_id};
      return true;
    }
    case wire::ASYNC_PROCESS_HANDLE: {
      const auto& handle = LayoutOf<wire::HandleBody>(body);
      out = {handle.target_process_id, handle.target_parent_id};
      return true;
    }
    case wire::SYNC_PROCESS:
      out = ProcessAndParent<wire::ProcessBody>(body);
      return true;
    case wire::ASYNC_VOLUME_CHANGE:
      out = ProcessOnly<wire::VolumeBody>(body);
      return true;
    case wire::ASYNC_REGISTRY:
      out = ProcessOnly<wire::RegistryBody>(body);
      return true;
    case wire::ASYNC_IMAGE_LOAD:
      out = ProcessOnly<wire::ImageLoadBody>(body);
      return true;
    case wire::ASYNC_NETWORK:
      out = ProcessOnly<wire::NetworkBody>(body);
      return true;
    default:
      return false;
  }
}

bool ReadProcessNotice(const uint8_t* body, ProcessNotice& out) {
  out = {};
  if (MessageType(body) != wire::ASYNC_PROCESS) return false;
  const auto& process = LayoutOf<wire::ProcessBody>(body);
  out.pid = process.process_id;
  out.parentPid = process.parent_process_id;
  out.creation = process.is_creation != 0;
  out.timeStamp = process.head.time_stamp;
  out.createTime = process.create_time;
  out.exitTime = process.exit_time;
  out.startKey = process.process_start_key;
  return true;
}

}  // namespace Kernel
