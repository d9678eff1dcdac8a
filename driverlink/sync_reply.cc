#include "driverlink/sync_reply.h"

#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging.h"
#include "driverlink/completion_port.h"

namespace KernelComms {
namespace {

std::atomic<ProcessTrustFunction> g_trust{nullptr};

struct Layout {
  size_t recordSize;
  uint32_t bytesSent;
};

bool LayoutOf(uint32_t type, Layout* layout) {
  switch (type) {
    case wire::SYNC_LOCAL_FILE:
      *layout = {40, 36};
      return true;
    case wire::SYNC_PROCESS:
      *layout = {32, 28};
      return true;
    case wire::SYNC_THREAD:
      *layout = {24, 17};
      return true;
    case wire::SYNC_MBR_CHANGE:
      *layout = {24, 20};
      return true;
    default:
      return false;
  }
}

uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

void WriteU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The shared steps of the four senders: validate, claim, write, send.
template <typename Writer>
NimboStatus Send(const SyncReplyPtr& context, uint32_t type, bool verdict_given,
                 const char* failure_line, Writer write) {
  if (!context) return TK_FAIL(kStatusInvalidParameter);
  if (context->answered()) return kStatusAlreadyReported;
  Layout layout{};
  if (!LayoutOf(type, &layout)) return TK_FAIL(kStatusInvalidParameter);
  if (context->type() != type || !verdict_given) return TK_FAIL(kStatusInvalidParameter);
  if (context->record().size() != layout.recordSize) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  if (!context->Claim()) return kStatusAlreadyReported;
  write(context->record());
  winemu::HRESULT result = 0;
  if (!CompletionPort::ReplyToDriver(context->record().data(), layout.bytesSent, &result)) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  if (result < 0) {
    TK_LOG(kLogDebug, "%s Failed with HR: 0x%X", failure_line, static_cast<unsigned>(result));
    return kStatusFailedToReplyToASynchronousKernel;
  }
  return kStatusSuccess;
}

}  // namespace

void SetProcessTrustFunction(ProcessTrustFunction function) { g_trust.store(function); }

SyncReplyContext::~SyncReplyContext() {
  if (answered_.load()) return;
  // The release answers "allow"; the context is still whole here, so the
  // senders run on a non-owning reference to it.
  std::shared_ptr<SyncReplyContext> self(this, [](SyncReplyContext*) {});
  const NimboStatus status = AllowSyncMessage(self);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
}

uint32_t SyncReplyContext::presetFlags() const {
  return type_ == wire::SYNC_PROCESS && reply_.size() >= 20 ? ReadU32(reply_, 16) : 0;
}

SyncReplyPtr CreateSyncReply(const uint8_t* message) {
  if (message == nullptr) return nullptr;
  wire::KernelMessageHeader header;
  std::memcpy(&header, message, sizeof header);
  uint32_t type;
  std::memcpy(&type, message + sizeof header, sizeof type);
  Layout layout{};
  if (!LayoutOf(type, &layout)) {
    TK_LOG(kLogDebug, "Unsupported message type ([%d]).", static_cast<int>(type));
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return nullptr;
  }
  auto context = std::make_shared<SyncReplyContext>(type, layout.recordSize);
  std::memcpy(context->record().data() + 8, &header.message_id, sizeof header.message_id);
  if (type == wire::SYNC_PROCESS) {
    const auto* body = reinterpret_cast<const wire::ProcessBody*>(message + sizeof header);
    if (body->image_variant == 0) {
      const ProcessTrustFunction trust = g_trust.load();
      if (trust != nullptr) WriteU32(context->record(), 16, trust(body->process_id));
    }
  }
  return context;
}

NimboStatus SyncMsgLocalFileReply(const SyncReplyPtr& context, const SyncFileVerdict* verdict) {
  return Send(context, wire::SYNC_LOCAL_FILE, verdict != nullptr, "SyncMsgLocalFileReply",
              [&](std::vector<uint8_t>& record) {
                WriteU32(record, 16, verdict->handled);
                WriteU32(record, 20, verdict->accessMask);
                WriteU32(record, 24, verdict->flags);
                WriteU32(record, 28, verdict->reserved1);
                WriteU32(record, 32, verdict->reserved2);
              });
}

NimboStatus SyncMsgProcessCreationReply(const SyncReplyPtr& context,
                                        const SyncProcessVerdict* verdict) {
  const SyncProcessVerdict zero{0, 0, 0};
  const SyncProcessVerdict* v = verdict != nullptr ? verdict : &zero;
  return Send(context, wire::SYNC_PROCESS, true, "SyncMsgProcessCreationReply",
              [&](std::vector<uint8_t>& record) {
                WriteU32(record, 16, ReadU32(record, 16) | v->flags);
                WriteU32(record, 20, v->accessMask);
                WriteU32(record, 24, v->verdictCode);
              });
}

NimboStatus SyncMsgThreadCreationReply(const SyncReplyPtr& context,
                                       const SyncThreadVerdict* verdict) {
  return Send(context, wire::SYNC_THREAD, verdict != nullptr, "SyncMsgThreadCreationReply",
              [&](std::vector<uint8_t>& record) { record[16] = verdict->verdict; });
}

NimboStatus SyncMsgMbrChangeReply(const SyncReplyPtr& context, const SyncMbrVerdict* verdict) {
  return Send(context, wire::SYNC_MBR_CHANGE, verdict != nullptr, "SyncMsgMbrChangeReply",
              [&](std::vector<uint8_t>& record) { WriteU32(record, 16, verdict->refuse); });
}

NimboStatus AllowSyncMessage(const SyncReplyPtr& context) {
  if (!context) return TK_FAIL(kStatusInvalidParameter);
  NimboStatus status;
  switch (context->type()) {
    case wire::SYNC_LOCAL_FILE: {
      const SyncFileVerdict verdict{};
      status = SyncMsgLocalFileReply(context, &verdict);
      break;
    }
    case wire::SYNC_PROCESS: {
      const SyncProcessVerdict verdict{};
      status = SyncMsgProcessCreationReply(context, &verdict);
      break;
    }
    case wire::SYNC_THREAD: {
      const SyncThreadVerdict verdict{};
      status = SyncMsgThreadCreationReply(context, &verdict);
      break;
    }
    case wire::SYNC_MBR_CHANGE: {
      const SyncMbrVerdict verdict{};
      status = SyncMsgMbrChangeReply(context, &verdict);
      break;
    }
    default:
      TK_LOG(kLogDebug, "Unknown synchronous message response type ([%d]).",
             static_cast<int>(context->type()));
      return kStatusNotSupported;
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace KernelComms
