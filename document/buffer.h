// Buffer: the byte container that the service passes around for file
// contents, compressed and encrypted data, secrets, serialised documents and
// scan data. Its contents are always followed by 8 zero bytes that are not
// part of them, so the bytes can be read as terminated text (narrow or
// UTF-16) without a copy; a buffer whose `wipeOnFree` is set overwrites every
// block of storage it gives up with zeros before freeing it, so secrets do
// not linger in freed memory. GetMatchWindow picks the at most 4 MiB around a
// match for the alerts that carry scan bytes.
// Used by nearly every subsystem. Thread-compatible: a buffer has no lock;
// one thread at a time, or under its owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/status.h"

class Buffer {
 public:
  // The number of zero bytes kept after the contents.
  static constexpr size_t kTerminatorBytes = 8;
  // The largest window GetMatchWindow hands out (4 MiB).
  static constexpr uint64_t kMatchWindowBytes = 4194304;

  // An empty buffer: storage holding only the 8 zero bytes, wipeOnFree false.
  Buffer();
  // A buffer holding a copy of the text's bytes (wipeOnFree false).
  explicit Buffer(std::string_view text);
  // Copies contents and wipeOnFree (CopyAssign).
  Buffer(const Buffer& other);
  // Takes other's storage and wipeOnFree; other is left without storage.
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(const Buffer& other);      // CopyAssign
  Buffer& operator=(Buffer&& other) noexcept;  // MoveAssign
  // Release: gives the storage back, wiped first when wipeOnFree is set.
  ~Buffer();

  // The contents' byte count (0 for a buffer without storage).
  size_t Size() const { return used_ == 0 ? 0 : used_ - kTerminatorBytes; }
  bool Empty() const { return Size() == 0; }
  // False only after Release or after the buffer was moved from.
  bool HasStorage() const { return begin_ != nullptr; }
  // The bytes' capacity available without a new block (contents only).
  size_t Capacity() const { return capacity_ == 0 ? 0 : capacity_ - kTerminatorBytes; }

  // The first byte of the contents, followed after Size() bytes by 8 zero
  // bytes. A buffer without storage answers a pointer to 8 static zero bytes
  // that must not be written. Valid until the buffer is changed or released.
  uint8_t* Data();
  const uint8_t* Data() const;
  // The contents as terminated narrow text (the same bytes as Data()).
  const char* Text() const { return reinterpret_cast<const char*>(Data()); }
  std::string_view View() const { return std::string_view(Text(), Size()); }

  // Replaces the contents by the length bytes at data; a null data pointer
  // gives length zero bytes instead (traced kStatusUnexpectedFailure). data may point into this
  // buffer's own contents. wipeOnFree is unchanged. Reuses the storage when
  // it is large enough, otherwise allocates exactly length + 8 bytes.
  void Assign(const void* data, size_t length);
  // Adds the length bytes at data after the contents; length 0 changes
  // nothing; a null data pointer changes nothing (traced kStatusInvalidParameter). data may point
  // into this buffer's own contents.
  void Append(const void* data, size_t length);
  // Contents and wipeOnFree copied from other; nothing when other is this.
  void CopyAssign(const Buffer& other);
  // Gives up this buffer's storage (wiped first when wipeOnFree is set), then
  // takes other's storage and wipeOnFree; other is left without storage.
  void MoveAssign(Buffer& other);
  // Gives the storage back (wiped first when wipeOnFree is set) and leaves
  // the buffer without storage. Any operation may follow; it behaves as on an
  // empty buffer.
  void Release();

  // Empties the contents in place; the capacity stays with the buffer.
  void Clear() { Resize(0); }
  // Makes room for at least capacity content bytes without changing them.
  void Reserve(size_t capacity);
  // Sets the contents' size; bytes added at the end are zero.
  void Resize(size_t size);

  // Picks the window of at most 4 MiB around the match of match_length
  // bytes at match_offset in buffer's contents: *start points into the
  // buffer and *window_length is the window's size; both are valid while the
  // buffer is neither changed nor released. Returns kStatusInvalidParameter for an absent,
  // storage-less or empty buffer, a zero match length, null outputs or a
  // match that does not lie within the contents (outputs untouched), and kStatusOutOfRange
  // for a window outside the contents (not reached by the rules).
  [[nodiscard]] static NimboStatus GetMatchWindow(const std::shared_ptr<const Buffer>& buffer,
                                                  uint64_t match_length, uint64_t match_offset,
                                                  const uint8_t** start, uint64_t* window_length);

  // Test seam: when set, called with every block of storage just before it
  // is freed (after any wiping), so tests can check the wipe. Null turns it
  // off. Not for production use.
  using FreeObserver = void (*)(const uint8_t* block, size_t capacity);
  static void TEST_SetFreeObserver(FreeObserver observer);

  // Set by the owner of secret contents: every block of storage the buffer
  // gives up is overwritten with zeros first. Copied by copy and move.
  bool wipeOnFree = false;

 private:
  // Makes the storage hold at least `used` bytes (contents + 8), moving the
  // contents into a new block of exactly `new_capacity` bytes when needed.
  // Returns false when no memory could be had (nothing changed then).
  bool Grow(size_t used, size_t new_capacity);
  // Frees the storage block (wiping it first when wipeOnFree is set).
  void FreeStorage();
  // Sets the used count to size + 8 and zeroes the 8 trailing bytes.
  void SetSize(size_t size);

  uint8_t* begin_ = nullptr;
  size_t used_ = 0;      // contents + 8 when there is storage, else 0
  size_t capacity_ = 0;  // bytes of the block
};
