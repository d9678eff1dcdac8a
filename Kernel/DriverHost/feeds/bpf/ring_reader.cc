/*
 * Maps a ring buffer's position pages and data, then walks the records between the reader's
 * position and the kernel's, passing each kept one to a callback. Open builds the view and the
 * epoll descriptor, and Consume runs ConsumeView over them with the reader's own scratch buffer.
 * The two sides share only the positions and the header words, so acquire loads and release stores
 * order the record bytes between them.
 */
#include "Kernel/DriverHost/feeds/bpf/ring_reader.h"

#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace driverhost {

namespace {

constexpr uint32_t kBusyBit = 1u << 31;
constexpr uint32_t kDiscardBit = 1u << 30;
constexpr size_t kHeaderBytes = 8;

}  // namespace

std::unique_ptr<RingReader> RingReader::Open(int map_fd, size_t size, Callback callback,
                                             void* context) {
  // The pass finds offsets with size - 1 as a mask, which needs a power of two; zero would pass
  // the bit test, so it is refused by itself.
  if (map_fd < 0 || size == 0 || (size & (size - 1)) != 0 || callback == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<RingReader> reader(new RingReader());
  reader->page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  reader->callback_ = callback;
  reader->context_ = context;
  void* consumer = mmap(nullptr, reader->page_, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd, 0);
  // From here a failed step just returns: the destructor undoes what the reader's fields already
  // hold.
  if (consumer == MAP_FAILED) return nullptr;
  reader->consumer_page_ = consumer;
  // The producer's page and the data once: the kernel would map the data
  // a second time after the first, but only up to the length asked for.
  void* pages = mmap(nullptr, reader->page_ + size, PROT_READ, MAP_SHARED, map_fd,
                     static_cast<off_t>(reader->page_));
  if (pages == MAP_FAILED) return nullptr;
  reader->data_pages_ = pages;
  reader->view_.consumer = static_cast<uint64_t*>(consumer);
  reader->view_.producer = static_cast<const uint64_t*>(pages);
  reader->view_.data = static_cast<const uint8_t*>(pages) + reader->page_;
  reader->view_.size = size;
  reader->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (reader->epoll_fd_ < 0) return nullptr;
  epoll_event wake{};
  wake.events = EPOLLIN;
  if (epoll_ctl(reader->epoll_fd_, EPOLL_CTL_ADD, map_fd, &wake) != 0) return nullptr;
  return reader;
}

RingReader::~RingReader() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (data_pages_ != nullptr) (void)munmap(data_pages_, page_ + view_.size);
  if (consumer_page_ != nullptr) (void)munmap(consumer_page_, page_);
}

int RingReader::Consume() { return ConsumeView(view_, scratch_, callback_, context_); }

int RingReader::ConsumeView(const View& view, std::vector<uint8_t>& scratch, Callback callback,
                            void* context) {
  const uint64_t mask = view.size - 1;
  uint64_t consumer = __atomic_load_n(view.consumer, __ATOMIC_ACQUIRE);
  int handed = 0;
  bool more = true;
  // The kernel's position is read again after a round that moved on, so records written during the
  // callbacks are taken in the same pass.
  while (more) {
    more = false;
    const uint64_t producer = __atomic_load_n(view.producer, __ATOMIC_ACQUIRE);
    while (consumer < producer) {
      const size_t at = static_cast<size_t>(consumer & mask);
      const uint32_t word =
          __atomic_load_n(reinterpret_cast<const uint32_t*>(view.data + at), __ATOMIC_ACQUIRE);
      if ((word & kBusyBit) != 0) return handed;
      more = true;
      const size_t length = word & ~(kBusyBit | kDiscardBit);
      // Header and length round up to 8 bytes: a length of 23 gives 38, cut to 32.
      consumer += (length + kHeaderBytes + 7) & ~size_t{7};
      if ((word & kDiscardBit) == 0) {
        // The header never wraps (both it and the ring are in 8-byte
        // steps); the record's bytes may.
        const size_t start = (at + kHeaderBytes) & mask;
        void* record = const_cast<uint8_t*>(view.data + start);
        if (start + length > view.size) {
          // In a 64-byte ring with the header at 48, 23 bytes start at 56: 8 are copied from
          // there, 15 from the ring's start.
          const size_t first = view.size - start;
          if (scratch.size() < length) scratch.resize(length);
          std::memcpy(scratch.data(), view.data + start, first);
          std::memcpy(scratch.data() + first, view.data, length - first);
          record = scratch.data();
        }
        const int answer = callback(context, record, length);
        if (answer < 0) {
          __atomic_store_n(view.consumer, consumer, __ATOMIC_RELEASE);
          return answer;
        }
        if (handed < INT32_MAX) ++handed;
      }
      // Frees the record's space for the kernel to write over, so a callback must not keep its
      // pointer.
      __atomic_store_n(view.consumer, consumer, __ATOMIC_RELEASE);
    }
  }
  return handed;
}

}  // namespace driverhost
