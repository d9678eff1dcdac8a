#include "eventlib/record_core.h"

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/values/build_scope.h"
#include "eventlib/internal/document_writer.h"
#include "eventlib/internal/text_writer.h"

namespace {

// The most room a thread's text buffer keeps between documents.
constexpr size_t kKeptTextBytes = 65536;

}  // namespace

void RecordCore::LogUnassigned(const char* name, unsigned line) {
  if (Logging::IsLevelEnabled(kLogDebug)) {
    Logging::LogMessage(kLogDebug, kEventLibUnit, line, "%s:%u Accessing [%s] when unassigned!!!",
                        kEventLibUnit, line, name);
  }
  if (Logging::IsLevelEnabled(kLogTrace)) {
    Logging::LogMessage(kLogTrace, kEventLibUnit, line + 1, "%s:%u Cleanup status (%s)",
                        kEventLibUnit, line + 1, NimboStatusToString(kStatusUnexpectedFailure));
  }
}

// With the document lock held: rebuilds the cached document when needed.
// The dirty flag is lowered before the conversion reads the fields, so a
// setter that runs during the conversion raises it again and the change
// reaches the next request's document.
NimboStatus RecordCore::Refresh(bool first_option, bool emit_hidden_fields, bool emit_call_stacks) {
  const bool rebuild = dirty_.load() != 0 || first_option != cached_first_ ||
                       emit_hidden_fields != cached_hidden_ || emit_call_stacks != cached_stacks_;
  if (rebuild) {
    dirty_.store(0);
    // The document's values come out of one arena rather than the heap.
    const Quorvel::BuildScope values;
    const NimboStatus status = ToMap(first_option, emit_hidden_fields, emit_call_stacks);
    rebuilds_.fetch_add(1, std::memory_order_relaxed);
    if (status != kStatusSuccess) {
      dirty_.store(1);
      TK_UNIT_LOG(kEventLibUnit, kLogTrace, "Cleanup status (%s)", NimboStatusToString(status));
      return status;
    }
  }
  cached_first_ = first_option;
  cached_hidden_ = emit_hidden_fields;
  cached_stacks_ = emit_call_stacks;
  return kStatusSuccess;
}

NimboStatus RecordCore::GetDocument(Quorvel::QuorvelMap& out, bool first_option,
                                    bool emit_hidden_fields, bool emit_call_stacks) {
  Mutex::LockGuard hold(document_lock_);
  NimboStatus status = Refresh(first_option, emit_hidden_fields, emit_call_stacks);
  if (status != kStatusSuccess) return status;
  status = out.CopyFrom(cached_);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kEventLibUnit, kLogTrace, "Cleanup status (%s)", NimboStatusToString(status));
  }
  return status;
}

NimboStatus RecordCore::ToJson(std::string& out, bool first_option, bool emit_hidden_fields,
                               bool emit_call_stacks) {
  Mutex::LockGuard hold(document_lock_);
  NimboStatus status = Refresh(first_option, emit_hidden_fields, emit_call_stacks);
  if (status != kStatusSuccess) return status;
  std::string text;
  status = cached_.ToJson(text);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kEventLibUnit, kLogTrace, "Cleanup status (%s)", NimboStatusToString(status));
    return status;
  }
  out = std::move(text);
  return kStatusSuccess;
}

NimboStatus RecordCore::TakeDocument(Quorvel::QuorvelMap& out, bool first_option,
                                     bool emit_hidden_fields, bool emit_call_stacks) {
  Mutex::LockGuard hold(document_lock_);
  const NimboStatus status = Refresh(first_option, emit_hidden_fields, emit_call_stacks);
  if (status != kStatusSuccess) return status;
  out.MoveAssign(cached_);
  MarkDirty();
  return kStatusSuccess;
}

uint64_t RecordCore::GetDocumentSize(bool first_option, bool emit_hidden_fields,
                                     bool emit_call_stacks) {
  Mutex::LockGuard hold(document_lock_);
  if (Refresh(first_option, emit_hidden_fields, emit_call_stacks) != kStatusSuccess) return 0;
  return cached_.DataSize();
}

bool RecordCore::WriteText(EventLibInternal::TextDocument&,
                           const EventLibInternal::DocOptions&) const {
  return false;
}

bool RecordCore::WriteDocumentText(std::string& out, DocumentTextFacts& facts, bool first_option,
                                   bool emit_hidden_fields, bool emit_call_stacks) {
  // The text is written into the thread's own buffer, which keeps its room
  // from one document to the next, and handed out in one allocation of its
  // exact size, its sequence number put in place by that one copy: the sent
  // text travels on to other threads, which free it, so a buffer of the
  // writer's full room per document would be taken from and given back to
  // the heap once more for every event.
  thread_local std::string scratch;
  Mutex::LockGuard hold(document_lock_);
  if (!extra_.IsEmpty()) return false;
  EventLibInternal::TextDocument document(scratch);
  const EventLibInternal::DocOptions options{first_option, emit_hidden_fields, emit_call_stacks};
  const bool written = WriteText(document, options);
  if (written) {
    document.CopyTo(out);
    facts = document.Facts();
  }
  // A rare huge document (call stacks) does not keep its room for good.
  if (scratch.capacity() > kKeptTextBytes) std::string().swap(scratch);
  return written;
}
