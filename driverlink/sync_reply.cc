#include "driverlink/sync_reply.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "driverlink/completion_port.h"
#include "winemu/base/clock.h"

namespace KernelComms {
namespace {

std::atomic<ProcessTrustFunction> g_trust{nullptr};

// The latest answered creations' spans, a ring.
constexpr size_t kSpanLimit = 4096;
struct SpanRing {
  std::mutex lock;
  std::vector<ProcessReplySpan> spans;
  size_t next = 0;
};
SpanRing& Spans() {
  static SpanRing* const ring = new SpanRing();
  return *ring;
}

double Microseconds(uint64_t from, uint64_t to) {
  return to > from ? static_cast<double>(to - from) / 10.0 : 0.0;
}

// Keeps the spans of a creation that was just answered.
void RecordSpan(const SyncReplyContext& context) {
  if (context.received() == 0) return;
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  const uint64_t verdict = context.verdictKnown();
  ProcessReplySpan span;
  span.transit = Microseconds(context.stamped(), context.received());
  span.verdict = verdict != 0 ? Microseconds(context.received(), verdict) : 0.0;
  span.reply = Microseconds(verdict != 0 ? verdict : context.received(), now);
  SpanRing& ring = Spans();
  std::lock_guard guard(ring.lock);
  if (ring.spans.size() < kSpanLimit) {
    ring.spans.push_back(span);
  } else {
    ring.spans[ring.next] = span;
    ring.next = (ring.next + 1) % kSpanLimit;
  }
}

struct Layout {
  size_t recordSize;
  uint32_t bytesSent;
};

// A record: the filter reply head, then the reply of the type; it is kept
// in whole 8-byte words, and only the head and the reply are sent.
template <typename Reply>
constexpr Layout LayoutFor() {
  constexpr uint32_t sent = sizeof(wire::FilterReplyHeader) + sizeof(Reply);
  return {(sent + 7) / 8 * 8, sent};
}

bool LayoutOf(uint32_t type, Layout* layout) {
  switch (type) {
    case wire::SYNC_LOCAL_FILE:
      *layout = LayoutFor<wire::FileVerdictReply>();
      return true;
    case wire::SYNC_PROCESS:
      *layout = LayoutFor<wire::VerdictReply>();
      return true;
    case wire::SYNC_THREAD:
      *layout = LayoutFor<wire::ThreadVerdictReply>();
      return true;
    case wire::SYNC_MBR_CHANGE:
      *layout = LayoutFor<wire::MbrVerdictReply>();
      return true;
    default:
      return false;
  }
}

wire::FilterReplyHeader* HeadOf(std::vector<uint8_t>& record) {
  return wire::BodyAs<wire::FilterReplyHeader>(record.data(), record.size());
}
// The reply after the head; null when the record is too short for it.
template <typename Reply>
Reply* ReplyOf(std::vector<uint8_t>& record) {
  return wire::BodyAs<Reply>(wire::TailOf<wire::FilterReplyHeader>(record.data(), record.size()));
}
template <typename Reply>
const Reply* ReplyOf(const std::vector<uint8_t>& record) {
  return wire::BodyAs<Reply>(wire::TailOf<wire::FilterReplyHeader>(record.data(), record.size()));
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
  RecordSpan(*context);
  return kStatusSuccess;
}

}  // namespace

void SetProcessTrustFunction(ProcessTrustFunction function) { g_trust.store(function); }

void SyncReplyContext::MarkVerdict() {
  if (received_ != 0) verdict_.store(winemu::GetSystemTimeAsFileTime(), std::memory_order_relaxed);
}

std::vector<ProcessReplySpan> TakeProcessReplySpans() {
  SpanRing& ring = Spans();
  std::lock_guard guard(ring.lock);
  std::vector<ProcessReplySpan> out;
  out.reserve(ring.spans.size());
  for (size_t i = 0; i < ring.spans.size(); ++i) {
    out.push_back(ring.spans[(ring.next + i) % ring.spans.size()]);
  }
  ring.spans.clear();
  ring.next = 0;
  return out;
}

std::string DescribeProcessReplySpans(std::vector<ProcessReplySpan> spans) {
  if (spans.empty()) return {};
  const auto quantiles = [&spans](double ProcessReplySpan::*field, double* p50, double* p99) {
    std::vector<double> values;
    values.reserve(spans.size());
    for (const ProcessReplySpan& span : spans) values.push_back(span.*field);
    std::sort(values.begin(), values.end());
    *p50 = values[values.size() / 2];
    *p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  };
  double t50, t99, v50, v99, r50, r99;
  quantiles(&ProcessReplySpan::transit, &t50, &t99);
  quantiles(&ProcessReplySpan::verdict, &v50, &v99);
  quantiles(&ProcessReplySpan::reply, &r50, &r99);
  char line[256];
  std::snprintf(line, sizeof line,
                "process creation replies: %zu, us median/p99: transit %.1f/%.1f, receipt to "
                "verdict %.1f/%.1f, verdict to reply %.1f/%.1f",
                spans.size(), t50, t99, v50, v99, r50, r99);
  return line;
}

SyncReplyContext::~SyncReplyContext() {
  if (answered_.load()) return;
  // The release answers "allow"; the context is still whole here, so the
  // senders run on a non-owning reference to it.
  std::shared_ptr<SyncReplyContext> self(this, [](SyncReplyContext*) {});
  const NimboStatus status = AllowSyncMessage(self);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
}

// A seam only tests drive: they read the flags a reply was preset with.
uint32_t SyncReplyContext::presetFlags() const {
  const wire::VerdictReply* reply =
      type_ == wire::SYNC_PROCESS ? ReplyOf<wire::VerdictReply>(reply_) : nullptr;
  return reply != nullptr ? reply->reply_flags : 0;
}

SyncReplyPtr CreateSyncReply(const uint8_t* message, uint64_t received) {
  if (message == nullptr) return nullptr;
  // The whole received buffer: the filter header, then the body.
  const auto* header = wire::BodyAs<wire::KernelMessageHeader>(message, wire::kMessageSize);
  const auto* head = wire::BodyAs<wire::BodyHead>(
      wire::TailOf<wire::KernelMessageHeader>(message, wire::kMessageSize));
  const uint32_t type = head->type;
  Layout layout{};
  if (!LayoutOf(type, &layout)) {
    TK_LOG(kLogDebug, "Unsupported message type ([%d]).", static_cast<int>(type));
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return nullptr;
  }
  auto context = std::make_shared<SyncReplyContext>(type, layout.recordSize);
  HeadOf(context->record())->message_id = header->message_id;
  if (type == wire::SYNC_PROCESS) {
    const auto* body = wire::BodyAs<wire::ProcessBody>(
        wire::TailOf<wire::KernelMessageHeader>(message, wire::kMessageSize));
    if (body->image_variant == 0 && body->is_creation != 0) {
      context->MarkReceived(body->head.time_stamp,
                            received != 0 ? received : winemu::GetSystemTimeAsFileTime());
    }
    if (body->image_variant == 0) {
      const ProcessTrustFunction trust = g_trust.load();
      if (trust != nullptr) {
        // The image path is taken from the message, so the process is not
        // opened again to read it; a cut path is read from the process.
        const char16_t* path = body->image_path;
        const std::u16string_view image =
            body->image_path_truncated != 0
                ? std::u16string_view()
                : std::u16string_view(path,
                                      std::find(path, path + wire::kPathFieldChars, u'\0') - path);
        ReplyOf<wire::VerdictReply>(context->record())->reply_flags =
            trust(body->process_id, image);
      }
    }
  }
  return context;
}

NimboStatus SyncMsgLocalFileReply(const SyncReplyPtr& context, const SyncFileVerdict* verdict) {
  return Send(context, wire::SYNC_LOCAL_FILE, verdict != nullptr, "SyncMsgLocalFileReply",
              [&](std::vector<uint8_t>& record) {
                wire::FileVerdictReply* reply = ReplyOf<wire::FileVerdictReply>(record);
                reply->handled = verdict->handled;
                reply->verdict_flags = verdict->accessMask;
                reply->reply_flags = verdict->flags;
                reply->unused12 = verdict->reserved1;
                reply->unused16 = verdict->reserved2;
              });
}

NimboStatus SyncMsgProcessCreationReply(const SyncReplyPtr& context,
                                        const SyncProcessVerdict* verdict) {
  const SyncProcessVerdict zero{0, 0, 0};
  const SyncProcessVerdict* v = verdict != nullptr ? verdict : &zero;
  return Send(context, wire::SYNC_PROCESS, true, "SyncMsgProcessCreationReply",
              [&](std::vector<uint8_t>& record) {
                wire::VerdictReply* reply = ReplyOf<wire::VerdictReply>(record);
                reply->reply_flags |= v->flags;  // over the preset trust flags
                reply->policy_bits = v->accessMask;
                reply->verdict = v->verdictCode;
              });
}

NimboStatus SyncMsgThreadCreationReply(const SyncReplyPtr& context,
                                       const SyncThreadVerdict* verdict) {
  return Send(context, wire::SYNC_THREAD, verdict != nullptr, "SyncMsgThreadCreationReply",
              [&](std::vector<uint8_t>& record) {
                ReplyOf<wire::ThreadVerdictReply>(record)->verdict = verdict->verdict;
              });
}

NimboStatus SyncMsgMbrChangeReply(const SyncReplyPtr& context, const SyncMbrVerdict* verdict) {
  return Send(context, wire::SYNC_MBR_CHANGE, verdict != nullptr, "SyncMsgMbrChangeReply",
              [&](std::vector<uint8_t>& record) {
                ReplyOf<wire::MbrVerdictReply>(record)->refuse = verdict->refuse;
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
