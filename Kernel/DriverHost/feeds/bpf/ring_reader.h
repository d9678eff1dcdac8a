// RingReader: the reading end of an eBPF ring buffer map, mapped once.
//
// The kernel lets a reader map the ring's data pages twice in a row, so
// that a record which runs past the end reads on in one piece; every page
// of such a mapping is resident from the start (the kernel maps the ring's
// pages whole), so a 2 MiB ring costs 4 MiB resident. This reader maps the
// data once: a record that wraps is copied into a buffer of the reader's
// own in its two pieces and handed on from there; every other record is
// handed on in place, as before.
//
// The records keep the kernel's layout: an 8-byte header (the length, with
// a busy and a discard bit, and the page offset the kernel uses) on an
// 8-byte boundary, the record's bytes after it. A busy record (still being
// written) ends the pass; a discarded one is skipped.
//
// Callers: BpfFeed and HandleOpenFeed. Thread-safety: one reader at a time
// (the feeds call Consume under their drain lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace driverhost {

class RingReader {
 public:
  // Gets each record in place; a negative answer ends the pass (the
  // record counts as read) and is Consume's answer.
  using Callback = int (*)(void* context, void* data, size_t size);

  // The ring as the reader sees it.
  struct View {
    uint64_t* consumer = nullptr;        // the reader's position, written by it
    const uint64_t* producer = nullptr;  // the kernel's position
    const uint8_t* data = nullptr;       // `size` bytes, mapped once
    size_t size = 0;                     // a power of two
  };

  // Maps the ring of the map `map_fd` (`size` bytes, its max_entries) and
  // makes the epoll instance that wakes when records come; null on
  // failure, errno set.
  static std::unique_ptr<RingReader> Open(int map_fd, size_t size, Callback callback,
                                          void* context);
  ~RingReader();
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  // Hands on every complete record written so far: how many were handed
  // on, or the callback's negative answer.
  int Consume();
  int epoll_fd() const { return epoll_fd_; }

  // Consume on any view (the tests build one in memory).
  static int ConsumeView(const View& view, std::vector<uint8_t>& scratch, Callback callback,
                         void* context);

 private:
  RingReader() = default;

  View view_;
  void* consumer_page_ = nullptr;
  void* data_pages_ = nullptr;  // the producer's page, then the data
  size_t page_ = 0;
  int epoll_fd_ = -1;
  Callback callback_ = nullptr;
  void* context_ = nullptr;
  std::vector<uint8_t> scratch_;
};

}  // namespace driverhost
