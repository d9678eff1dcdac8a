#include "driverlink/sync_reply.h"

#include <cstddef>
#include <span>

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

// A reply record: the filter library's reply header and the reply; the
// record is kept in the header's 8-byte units, and only the header and the
// reply are sent.
template <typename Reply>
constexpr Layout LayoutOfReply() {
  constexpr size_t sent = sizeof(wire::FilterReplyHeader) + sizeof(Reply);
  constexpr size_t unit = sizeof(uint64_t);
  return {(sent + unit - 1) / unit * unit, static_cast<uint32_t>(sent)};
}

bool LayoutOf(uint32_t type, Layout* layout) {
  switch (type) {
    case wire::SYNC_LOCAL_FILE:
      *layout = LayoutOfReply<wire::FileVerdictReply>();
      return true;
    case wire::SYNC_PROCESS:
      *layout = LayoutOfReply<wire::VerdictReply>();
      return true;
    case wire::SYNC_THREAD:
      *layout = LayoutOfReply<wire::ThreadVerdictReply>();
      return true;
    case wire::SYNC_MBR_CHANGE:
      *layout = LayoutOfReply<wire::MbrVerdictReply>();
      return true;
    default:
      return false;
  }
}

// The reply after the record's header.
std::span<uint8_t> ReplyOf(std::vector<uint8_t>& record) {
  return wire::TailOf<wire::FilterReplyHeader>(record.data(), record.size());
}

// The reply flags preset into a process-creation record: false when the
// record ends before them.
bool LoadPresetFlags(const std::vector<uint8_t>& record, uint32_t* flags) {
  return wire::LoadFieldAt(
      std::span<const uint8_t>(record),
      sizeof(wire::FilterReplyHeader) + offsetof(wire::VerdictReply, reply_flags), flags);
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
  uint32_t flags = 0;
  return type_ == wire::SYNC_PROCESS && LoadPresetFlags(reply_, &flags) ? flags : 0;
}

SyncReplyPtr CreateSyncReply(const uint8_t* message) {
  if (message == nullptr) return nullptr;
  const auto header = wire::Load<wire::KernelMessageHeader>(message);
  const uint32_t type = wire::Load<wire::BodyHead>(message + sizeof header).type;
  Layout layout{};
  if (!LayoutOf(type, &layout)) {
    TK_LOG(kLogDebug, "Unsupported message type ([%d]).", static_cast<int>(type));
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return nullptr;
  }
  auto context = std::make_shared<SyncReplyContext>(type, layout.recordSize);
  wire::Store(context->record().data(), wire::FilterReplyHeader{0, 0, header.message_id});
  if (type == wire::SYNC_PROCESS) {
    const auto* body = wire::BodyAs<wire::ProcessBody>(message + sizeof header, wire::kBodySize);
    if (body->image_variant == 0) {
      const ProcessTrustFunction trust = g_trust.load();
      if (trust != nullptr) {
        wire::Store(ReplyOf(context->record()).data(),
                    wire::VerdictReply{trust(body->process_id), 0, 0});
      }
    }
  }
  return context;
}

NimboStatus SyncMsgLocalFileReply(const SyncReplyPtr& context, const SyncFileVerdict* verdict) {
  return Send(context, wire::SYNC_LOCAL_FILE, verdict != nullptr, "SyncMsgLocalFileReply",
              [&](std::vector<uint8_t>& record) {
                wire::Store(
                    ReplyOf(record).data(),
                    wire::FileVerdictReply{verdict->handled, verdict->accessMask, verdict->flags,
                                           verdict->reserved1, verdict->reserved2});
              });
}

NimboStatus SyncMsgProcessCreationReply(const SyncReplyPtr& context,
                                        const SyncProcessVerdict* verdict) {
  const SyncProcessVerdict zero{0, 0, 0};
  const SyncProcessVerdict* v = verdict != nullptr ? verdict : &zero;
  return Send(context, wire::SYNC_PROCESS, true, "SyncMsgProcessCreationReply",
              [&](std::vector<uint8_t>& record) {
                uint32_t preset = 0;
                (void)LoadPresetFlags(record, &preset);  // the record holds them
                wire::Store(ReplyOf(record).data(),
                            wire::VerdictReply{preset | v->flags, v->accessMask, v->verdictCode});
              });
}

NimboStatus SyncMsgThreadCreationReply(const SyncReplyPtr& context,
                                       const SyncThreadVerdict* verdict) {
  return Send(context, wire::SYNC_THREAD, verdict != nullptr, "SyncMsgThreadCreationReply",
              [&](std::vector<uint8_t>& record) {
                wire::Store(ReplyOf(record).data(), wire::ThreadVerdictReply{verdict->verdict});
              });
}

NimboStatus SyncMsgMbrChangeReply(const SyncReplyPtr& context, const SyncMbrVerdict* verdict) {
  return Send(context, wire::SYNC_MBR_CHANGE, verdict != nullptr, "SyncMsgMbrChangeReply",
              [&](std::vector<uint8_t>& record) {
                wire::Store(ReplyOf(record).data(), wire::MbrVerdictReply{verdict->refuse});
              });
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
