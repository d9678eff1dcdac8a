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

MessageProcesses CreatorAndParent(const uint8_t* body) {
  const auto& thread = LayoutOf<wire::ThreadBody>(body);
  return {thread.creating_process_id, thread.creating_parent_id};
}

MessageProcesses TargetAndParent(const uint8_t* body) {
  const auto& handle = LayoutOf<wire::HandleBody>(body);
  return {handle.target_process_id, handle.target_parent_id};
}

// Each type that names its processes, and its reader.
struct Reader {
  uint32_t type;
  MessageProcesses (*read)(const uint8_t* body);
};
constexpr Reader kReaders[] = {
    {wire::ASYNC_LOCAL_FILE, &ProcessAndParent<wire::FileBody>},
    {wire::SYNC_LOCAL_FILE, &ProcessAndParent<wire::FileBody>},
    {wire::ASYNC_PIPE, &ProcessAndParent<wire::PipeBody>},
    {wire::SYNC_PROCESS, &ProcessAndParent<wire::ProcessBody>},
    {wire::ASYNC_THREAD, &CreatorAndParent},
    {wire::SYNC_THREAD, &CreatorAndParent},
    {wire::ASYNC_PROCESS_HANDLE, &TargetAndParent},
    {wire::ASYNC_VOLUME_CHANGE, &ProcessOnly<wire::VolumeBody>},
    {wire::ASYNC_REGISTRY, &ProcessOnly<wire::RegistryBody>},
    {wire::ASYNC_IMAGE_LOAD, &ProcessOnly<wire::ImageLoadBody>},
    {wire::ASYNC_NETWORK, &ProcessOnly<wire::NetworkBody>},
};

}  // namespace

uint32_t MessageType(const uint8_t* body) { return LayoutOf<wire::BodyHead>(body).type; }

bool ReadMessageProcesses(const uint8_t* body, MessageProcesses& out) {
  out = {};
  const uint32_t type = MessageType(body);
  for (const Reader& reader : kReaders) {
    if (reader.type != type) continue;
    out = reader.read(body);
    return true;
  }
  return false;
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
