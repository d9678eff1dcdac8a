// The core that every event record and every nested record starts with: the
// extra document carried into each output document, the cached output
// document with its lock, the dirty flag, the option flags of the last
// rebuild and the field lock. It also holds the one implementation of the
// accessor family that the generated record classes call for each field
// (getters that copy out and warn about unassigned fields, presence and
// hidden tests, copy and move setters, clear, insert-at, set-at and capped
// appends), so that the generated code is glue and every locking rule lives
// here.
//
// Thread-safety: thread-safe. Every field and bit word of a record is
// guarded by its field lock (a RecordFieldLock: readers shared, writers
// exclusive), taken by each accessor for its own duration only; accessors
// never nest and never hold the lock across caller code. The three document
// operations are serialised by the document lock, which they take before
// the conversion reads the fields through the getters (document lock
// first, field lock second). The dirty flag is an atomic byte: setters raise
// it under the field lock, and a rebuild lowers it before it reads the
// fields, so a change made while a rebuild runs always leaves the flag
// raised and is picked up by the next document request.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"

// The source unit under which the records log.
inline constexpr char kEventLibUnit[] = "EventLib_Events";

namespace EventLibInternal {
class DocGroup;
class ReadGroup;
class TextDocument;
struct DocOptions;
}  // namespace EventLibInternal

namespace Orx {
struct SkeletonText;
}  // namespace Orx

// What the output intake reads from an event document besides its text:
// its data stream (type, dataset, namespace) and event.kind. The data
// stream's texts are those of the kind's document skeleton, which the facts
// hold for as long as they live (no text is copied per document); a
// document without a skeleton has them empty. The kind is the skeleton's,
// or the record's own where the skeleton gives none.
struct DocumentTextFacts {
  std::shared_ptr<const Orx::SkeletonText> skeleton;
  std::string_view type;
  std::string_view dataset;
  std::string_view nameSpace;
  std::string kind;
};

// The field lock of a record: readers shared, writers exclusive, in one
// atomic word (a writer bit, a waiters bit and the readers' count). An
// uncontended hold costs one atomic read-modify-write to take and one to
// give back, where a shared mutex costs several calls; a thread that must
// wait spins briefly, then sleeps on the word (futex) and is woken by the
// release that lets it in. A record is read and written in holds of a few copies or swaps, by
// some hundred holds per event, so this is the lock on the events' road.
// A waiting writer does not hold new readers back.
class RecordFieldLock {
 public:
  // The uncontended holds and releases are inline (one atomic each); the
  // waits and the wake-up of waiters are out of line.
  [[gnu::always_inline]] void LockShared() const {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    if ((seen & kWriter) == 0 &&
        state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    LockSharedWaiting(seen);
  }
  [[gnu::always_inline]] void LockExclusive() const {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    if ((seen & (kWriter | kReaders)) == 0 &&
        state_.compare_exchange_weak(seen, seen | kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    LockExclusiveWaiting(seen);
  }
  // Gives back the hold the caller has, shared or exclusive (the writer bit
  // is set exactly while a writer holds the lock).
  [[gnu::always_inline]] void Unlock() const {
    uint32_t previous;
    if ((state_.load(std::memory_order_relaxed) & kWriter) != 0) {
      previous = state_.fetch_and(~(kWriter | kWaiters), std::memory_order_release);
    } else {
      previous = state_.fetch_sub(1, std::memory_order_release);
      // Only writers wait for readers: the last reader out lets them in.
      if ((previous & kReaders) != 1 || (previous & kWaiters) == 0) return;
      previous = state_.fetch_and(~kWaiters, std::memory_order_relaxed);
    }
    if ((previous & kWaiters) != 0) Wake();
  }

 private:
  static constexpr uint32_t kWriter = 0x80000000u;
  static constexpr uint32_t kWaiters = 0x40000000u;
  static constexpr uint32_t kReaders = 0x3FFFFFFFu;

  // How often a blocked thread looks again before it sleeps: holds last a
  // few copies, so a short spin spares most waits their two system calls.
  static constexpr unsigned kSpins = 16;

  [[gnu::noinline]] void LockSharedWaiting(uint32_t seen) const {
    unsigned spins = 0;
    for (;;) {
      if ((seen & kWriter) == 0) {
        if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      seen = Pause(seen, spins);
    }
  }
  [[gnu::noinline]] void LockExclusiveWaiting(uint32_t seen) const {
    unsigned spins = 0;
    for (;;) {
      if ((seen & (kWriter | kReaders)) == 0) {
        if (state_.compare_exchange_weak(seen, seen | kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      seen = Pause(seen, spins);
    }
  }
  [[gnu::noinline]] void Wake() const { state_.notify_all(); }

  // One round of waiting for the word to change from seen: a processor
  // pause while the spin lasts, then a sleep. Answers the word now.
  uint32_t Pause(uint32_t seen, unsigned& spins) const {
    if (spins < kSpins) {
      // Each look waits twice as long as the last, so that threads held back
      // together do not all take the word's cache line at every release.
      const unsigned pauses = 1u << (spins < 6 ? spins : 6);
      spins += 1;
      for (unsigned i = 0; i < pauses; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
      }
    } else {
      Wait(seen);
    }
    return state_.load(std::memory_order_relaxed);
  }

  // Marks a waiter on the word as seen and sleeps until it changes; returns
  // at once when it changed before the mark.
  void Wait(uint32_t seen) const {
    if ((seen & kWaiters) == 0 &&
        !state_.compare_exchange_strong(seen, seen | kWaiters, std::memory_order_relaxed)) {
      return;
    }
    state_.wait(seen | kWaiters, std::memory_order_relaxed);
  }

  mutable std::atomic<uint32_t> state_{0};
};

template <class T>
inline constexpr bool kIsList = false;
template <class T, class A>
inline constexpr bool kIsList<std::vector<T, A>> = true;

class RecordCore {
 public:
  // The cached output document. Each rebuilds through ToMap when a field
  // changed since the last rebuild or when any of the three flags differs
  // from the flags of that rebuild; otherwise it serves the cache. The
  // flags: first_option changes no content of its own (it is part of the
  // cache key and handed on to nested records), emit_hidden_fields adds the
  // hidden-by-default content, emit_call_stacks the AMSI and call-stack
  // content.
  //
  // GetDocument replaces out's content with a deep copy of the document
  // (keys a reused map held before are gone).
  // ToJson replaces out with the document's JSON text (out unchanged on
  // failure). GetDocumentSize answers the document's data size, 0 when the
  // rebuild fails. A failed rebuild is traced ("Cleanup status") and its
  // status returned; the next request rebuilds again.
  NimboStatus GetDocument(Quorvel::QuorvelMap& out, bool first_option, bool emit_hidden_fields,
                          bool emit_call_stacks);
  NimboStatus ToJson(std::string& out, bool first_option, bool emit_hidden_fields,
                     bool emit_call_stacks);
  uint64_t GetDocumentSize(bool first_option, bool emit_hidden_fields, bool emit_call_stacks);
  // Hands the cached document, rebuilt as for GetDocument, to read(const
  // Quorvel::QuorvelMap&) with the document lock held: no copy is made. For
  // a reader that only looks (a list match); read must not keep the
  // reference nor ask this record for its document. A failed rebuild
  // returns its status and read is not called.
  template <typename Read>
  NimboStatus ReadDocument(bool first_option, bool emit_hidden_fields, bool emit_call_stacks,
                           Read&& read) {
    Mutex::LockGuard hold(document_lock_);
    const NimboStatus status = Refresh(first_option, emit_hidden_fields, emit_call_stacks);
    if (status != kStatusSuccess) return status;
    const Quorvel::QuorvelMap& document = cached_;
    read(document);
    return kStatusSuccess;
  }
  // As GetDocument, but the cached document itself is moved into out
  // (no copy) and the record is left dirty. For records that are used once,
  // such as the private element copies of a conversion.
  NimboStatus TakeDocument(Quorvel::QuorvelMap& out, bool first_option, bool emit_hidden_fields,
                           bool emit_call_stacks);

  // The document's JSON text written straight from the fields in one pass,
  // byte for byte as ToJson gives it but for the document's own sequence
  // number (each document takes the next), with what the output intake
  // reads from the document in facts; the cached document is left as it
  // is. False when this record's document needs its map (an extra document,
  // a text the map keeps with a raw companion, a kind whose skeleton the
  // writer cannot take: see eventlib/internal/text_writer.h): out is then
  // unspecified, no sequence number was taken, and ToJson gives the text.
  bool WriteDocumentText(std::string& out, DocumentTextFacts& facts, bool first_option,
                         bool emit_hidden_fields, bool emit_call_stacks);

  // Rebuilds the cached output document from the extra document and the
  // present fields. Called only by the three operations above, with the
  // document lock held.
  virtual NimboStatus ToMap(bool first_option, bool emit_hidden_fields, bool emit_call_stacks) = 0;
  // Reads the record's fields back from the JSON text of its document.
  virtual NimboStatus FromJson(std::string_view json) = 0;

  // True when a field changed since the cached document was last rebuilt.
  bool IsDirty() const { return dirty_.load() != 0; }

  // How many times the cached document was rebuilt (for tests and the
  // benchmarks: a served request does not count).
  uint64_t RebuildCount() const { return rebuilds_.load(std::memory_order_relaxed); }

 protected:
  RecordCore() = default;
  // A copy gets a fresh core: empty documents, a new lock, dirty flag set.
  RecordCore(const RecordCore&) {}
  // Assignment keeps this record's core; the caller marks it dirty.
  RecordCore& operator=(const RecordCore&) { return *this; }
  ~RecordCore() = default;

  template <class Word, size_t N>
  static bool TestBit(const std::array<Word, N>& bits, unsigned bit) {
    constexpr unsigned kWidth = sizeof(Word) * 8;
    return ((bits[bit / kWidth] >> (bit % kWidth)) & 1u) != 0;
  }
  template <class Word, size_t N>
  static void RaiseBit(std::array<Word, N>& bits, unsigned bit) {
    constexpr unsigned kWidth = sizeof(Word) * 8;
    bits[bit / kWidth] |= static_cast<Word>(Word{1} << (bit % kWidth));
  }
  template <class Word, size_t N>
  static void LowerBit(std::array<Word, N>& bits, unsigned bit) {
    constexpr unsigned kWidth = sizeof(Word) * 8;
    bits[bit / kWidth] &= static_cast<Word>(~(Word{1} << (bit % kWidth)));
  }

  void MarkDirty() { dirty_.store(1); }

  // The text writer of the record's class, with the document lock held;
  // false (the default) when the class has none or the writer failed.
  virtual bool WriteText(EventLibInternal::TextDocument& document,
                         const EventLibInternal::DocOptions& options) const;

  // The two lines of a read of an unassigned field: "Accessing [name] when
  // unassigned!!!" at debug level and the kStatusUnexpectedFailure trace at the next line.
  static void LogUnassigned(const char* name, unsigned line);

  // ---- the accessor family ------------------------------------------------

  template <class T, class Bits>
  T ReadField(const T& field, const Bits& presence, unsigned bit, const char* name,
              unsigned line) const {
    field_lock_.LockShared();
    const bool present = TestBit(presence, bit);
    T copy(field);
    field_lock_.Unlock();
    if (!present) LogUnassigned(name, line);
    return copy;
  }
  // The getter's copy made into out, whose room is reused: a caller that
  // keeps its own string reads a text without an allocation once the room
  // is there. raw: no presence test, no logging (a rawget field).
  template <class T, class Bits>
  void ReadFieldInto(const T& field, T& out, const Bits& presence, unsigned bit, const char* name,
                     unsigned line, bool raw) const {
    field_lock_.LockShared();
    const bool present = TestBit(presence, bit);
    out.assign(field);
    field_lock_.Unlock();
    if (!present && !raw) LogUnassigned(name, line);
  }
  // A getter without presence test and without logging.
  template <class T>
  T ReadFieldRaw(const T& field) const {
    field_lock_.LockShared();
    T copy(field);
    field_lock_.Unlock();
    return copy;
  }
  // A conversion holds the field lock shared from its first read to its
  // last, so its document shows one state of the record, and reads each
  // present field in place. Nothing a conversion calls may take the lock
  // again (a setter would wait on the conversion's own hold).
  class FieldReadHold {
   public:
    explicit FieldReadHold(const RecordCore& record) : record_(record) {
      record_.field_lock_.LockShared();
    }
    ~FieldReadHold() { record_.field_lock_.Unlock(); }
    FieldReadHold(const FieldReadHold&) = delete;
    FieldReadHold& operator=(const FieldReadHold&) = delete;

   private:
    const RecordCore& record_;
  };
  // The field when present, else null; only under a FieldReadHold.
  template <class T, class Bits>
  static const T* PresentField(const T& field, const Bits& presence, unsigned bit) {
    return TestBit(presence, bit) ? &field : nullptr;
  }
  template <class Bits>
  bool ReadBit(const Bits& bits, unsigned bit) const {
    field_lock_.LockShared();
    const bool set = TestBit(bits, bit);
    field_lock_.Unlock();
    return set;
  }
  template <class Bits>
  Bits ReadBits(const Bits& bits) const {
    field_lock_.LockShared();
    Bits copy = bits;
    field_lock_.Unlock();
    return copy;
  }

  // Copies value in. The copy is made before the lock is taken and the old
  // content is freed after it is released, so the hold covers only a swap.
  // A list of nested records is thereby replaced whole: no element keeps
  // fields of the element it replaces.
  template <class T, class Bits>
  void WriteField(T& field, const T& value, Bits& presence, unsigned bit) {
    if (&field == &value) {
      MarkPresent(presence, bit);
      return;
    }
    T incoming(value);
    field_lock_.LockExclusive();
    std::swap(field, incoming);
    RaiseBit(presence, bit);
    MarkDirty();
    field_lock_.Unlock();
  }
  // Takes value's content over and leaves value empty.
  template <class T, class Bits>
  void MoveField(T& field, T& value, Bits& presence, unsigned bit) {
    if (&field == &value) {
      MarkPresent(presence, bit);
      return;
    }
    T incoming(std::move(value));
    value = T();
    field_lock_.LockExclusive();
    std::swap(field, incoming);
    RaiseBit(presence, bit);
    MarkDirty();
    field_lock_.Unlock();
  }
  // Moves the field's value out for a record about to be discarded: the
  // record no longer holds the field (its bit is lowered, the value left
  // empty) and is dirty. The hold covers only the move.
  template <class T, class Bits>
  T TakeField(T& field, Bits& presence, unsigned bit) {
    field_lock_.LockExclusive();
    T taken(std::move(field));
    field = T();
    LowerBit(presence, bit);
    MarkDirty();
    field_lock_.Unlock();
    return taken;
  }
  // A list and its element count under one hold.
  template <class List, class Bits>
  void WriteCountedList(List& field, List incoming, uint32_t& count, Bits& presence, unsigned bit,
                        unsigned count_bit) {
    const uint32_t size = static_cast<uint32_t>(incoming.size());
    field_lock_.LockExclusive();
    std::swap(field, incoming);
    count = size;
    RaiseBit(presence, bit);
    RaiseBit(presence, count_bit);
    MarkDirty();
    field_lock_.Unlock();
  }
  template <class Bits>
  void MarkPresent(Bits& presence, unsigned bit) {
    field_lock_.LockExclusive();
    RaiseBit(presence, bit);
    MarkDirty();
    field_lock_.Unlock();
  }
  // The clear of the derived classes: the field counts as absent, its value
  // stays, the record is dirty whether or not the field was present.
  template <class Bits>
  void ClearKeepValue(Bits& presence, unsigned bit) {
    field_lock_.LockExclusive();
    LowerBit(presence, bit);
    MarkDirty();
    field_lock_.Unlock();
  }
  // The clear of the base: only a present field changes; a list is emptied.
  template <class T, class Bits>
  void ClearIfPresent(T& field, Bits& presence, unsigned bit) {
    T old{};
    field_lock_.LockExclusive();
    if (TestBit(presence, bit)) {
      LowerBit(presence, bit);
      MarkDirty();
      if constexpr (kIsList<T>) std::swap(field, old);
    }
    field_lock_.Unlock();
  }
  // Inserts at index; an index past the end appends.
  template <class List, class Bits>
  void InsertAt(List& field, typename List::value_type&& element, size_t index, Bits& presence,
                unsigned bit) {
    field_lock_.LockExclusive();
    if (index > field.size()) index = field.size();
    field.reserve(index + 1 > field.size() + 1 ? index + 1 : field.size() + 1);
    field.insert(field.begin() + static_cast<std::ptrdiff_t>(index), std::move(element));
    RaiseBit(presence, bit);
    MarkDirty();
    field_lock_.Unlock();
  }
  // Replaces the element at index, or appends when index is past the end.
  template <class List, class Bits>
  void WriteAt(List& field, size_t index, typename List::value_type&& element, Bits& presence,
               unsigned bit) {
    field_lock_.LockExclusive();
    if (index < field.size()) {
      std::swap(field[index], element);
    } else {
      field.push_back(std::move(element));
    }
    RaiseBit(presence, bit);
    MarkDirty();
    field_lock_.Unlock();
  }
  // Appends while the list holds fewer than cap entries; a full list has
  // its last entry replaced, so it never holds more than cap.
  template <class List, class Bits>
  void AppendCapped(List& field, typename List::value_type&& element, size_t cap, Bits& presence,
                    unsigned bit) {
    field_lock_.LockExclusive();
    if (field.size() < cap) {
      field.push_back(std::move(element));
    } else {
      field.resize(cap);
      std::swap(field.back(), element);
    }
    RaiseBit(presence, bit);
    MarkDirty();
    field_lock_.Unlock();
  }

  // The documents: extra_ and cached_ are guarded by document_lock_.
  Quorvel::QuorvelMap extra_;
  Quorvel::QuorvelMap cached_;
  mutable Mutex::CriticalSectionLock document_lock_;
  mutable RecordFieldLock field_lock_;

 private:
  NimboStatus Refresh(bool first_option, bool emit_hidden_fields, bool emit_call_stacks);

  std::atomic<uint8_t> dirty_{1};
  std::atomic<uint64_t> rebuilds_{0};
  bool cached_first_ = false;
  bool cached_hidden_ = false;
  bool cached_stacks_ = false;
};
