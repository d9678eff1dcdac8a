// The reply context of one synchronous driver request and its four reply
// senders. The port reader makes the context (CreateSyncReply) when a
// request arrives; the synchronous message manager decides the answer and
// calls a sender; a context released unanswered answers "allow" (an
// all-zero verdict) by itself. A context answers once: the first sender
// call whose arguments are valid (matching type, a verdict given, a record
// of the type's size) takes the single answer; a call with invalid
// arguments is refused (kStatusInvalidParameter, kStatusInvalidOrUnpermittedStateEncountered) and
// leaves the answer to a later call or to the release. Every further attempt gets
// kStatusAlreadyReported and sends nothing. Thread-safety: a context is shared by the port reader,
// the manager's queue item, its worker and the time-out sweeper; the atomic answered flag is the
// only arbiter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace KernelComms {

struct SyncFileVerdict {
  uint32_t handled;
  uint32_t accessMask;
  uint32_t flags;
  uint32_t reserved1;
  uint32_t reserved2;
};
struct SyncProcessVerdict {
  uint32_t flags;
  uint32_t accessMask;
  uint32_t verdictCode;  // 0 allow, 2 blocked, 3 allow of an image or driver load
};
struct SyncThreadVerdict {
  uint8_t verdict;
};
struct SyncMbrVerdict {
  uint32_t refuse;
};

inline constexpr uint32_t kVerdictAllow = 0;
inline constexpr uint32_t kVerdictBlocked = 2;
inline constexpr uint32_t kVerdictLoadAllowed = 3;

class SyncReplyContext;
using SyncReplyPtr = std::shared_ptr<SyncReplyContext>;

class SyncReplyContext {
 public:
  SyncReplyContext(uint32_t type, size_t record_size) : type_(type), reply_(record_size, 0) {}
  // Answers "allow" when nobody answered.
  ~SyncReplyContext();
  SyncReplyContext(const SyncReplyContext&) = delete;
  SyncReplyContext& operator=(const SyncReplyContext&) = delete;

  uint32_t type() const { return type_; }
  bool answered() const { return answered_.load(); }
  std::vector<uint8_t>& record() { return reply_; }
  // The flags preset into a process-creation reply (the new process's trust).
  uint32_t presetFlags() const;

  // Claims the single answer; false when it was taken already.
  bool Claim() { return !answered_.exchange(true); }
  // A process creation's times (the system clock, 100 ns units): the
  // host's stamp, its arrival here and the moment its verdict was known
  // (0 until then).
  uint64_t stamped() const { return stamped_; }
  uint64_t received() const { return received_; }
  uint64_t verdictKnown() const { return verdict_.load(std::memory_order_relaxed); }
  void MarkReceived(uint64_t stamped, uint64_t received) {
    stamped_ = stamped;
    received_ = received;
  }
  // Called by the one that decided, before it answers.
  void MarkVerdict();

 private:
  const uint32_t type_;
  std::vector<uint8_t> reply_;
  std::atomic<bool> answered_{false};
  uint64_t stamped_ = 0;
  uint64_t received_ = 0;
  std::atomic<uint64_t> verdict_{0};
};

// The context for a received buffer (filter header, then body); empty for a
// type without a reply layout ("Unsupported message type ([%d]).").
// `received`: when the port reader got it (system time; 0: now).
SyncReplyPtr CreateSyncReply(const uint8_t* message, uint64_t received = 0);

[[nodiscard]] NimboStatus SyncMsgLocalFileReply(const SyncReplyPtr& context,
                                                const SyncFileVerdict* verdict);
[[nodiscard]] NimboStatus SyncMsgProcessCreationReply(const SyncReplyPtr& context,
                                                      const SyncProcessVerdict* verdict);
[[nodiscard]] NimboStatus SyncMsgThreadCreationReply(const SyncReplyPtr& context,
                                                     const SyncThreadVerdict* verdict);
[[nodiscard]] NimboStatus SyncMsgMbrChangeReply(const SyncReplyPtr& context,
                                                const SyncMbrVerdict* verdict);
// An all-zero verdict of the context's type; kStatusNotSupported for another type.
[[nodiscard]] NimboStatus AllowSyncMessage(const SyncReplyPtr& context);

// The trust flags of a new process, preset into its creation reply (set by
// the process trust; null: 0). `native_image_path` is the image path the
// creation message carries (device form), empty when the message holds
// only part of it.
using ProcessTrustFunction = uint32_t (*)(uint32_t pid, std::u16string_view native_image_path);
void SetProcessTrustFunction(ProcessTrustFunction function);

// Where a process creation's wait went, per answered request (microseconds):
// from the host's stamp to the port reader (transit), from there until the
// verdict was known (verdict; 0 for an answer given without one), and from
// the verdict to the reply handed to the port (reply).
struct ProcessReplySpan {
  double transit = 0;
  double verdict = 0;
  double reply = 0;
};
// The spans of the creations answered since the last call (the latest
// 4096 at most), oldest first.
std::vector<ProcessReplySpan> TakeProcessReplySpans();
// One line of their medians and 99th percentiles, e.g. for the log at stop;
// empty when none was answered.
std::string DescribeProcessReplySpans(std::vector<ProcessReplySpan> spans);

}  // namespace KernelComms
