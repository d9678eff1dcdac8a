// The deflate of one large archive member on a few threads: the member is
// cut into 1 MiB blocks, each compressed on its own stream at the member's
// level, primed with the last 32 KiB of the block before it, and ended with
// a sync flush (the last block with a finish), so that the blocks written in
// order form one raw deflate stream that any inflater reads. The compressed
// blocks reach the sink in member order on the thread that calls Write and
// Finish. Used by foundation/internal/zip_entry.cc.
// Thread-safety: Write and Finish belong to one thread; the workers touch
// only the blocks handed to them.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace CompressLib::internal {

// Members of at least this many bytes are deflated on several threads.
inline constexpr uint64_t kParallelDeflateMinSize = 4194304;
// The plain bytes of one block.
inline constexpr size_t kDeflateBlockSize = 1048576;

class ParallelDeflater {
 public:
  // Takes each compressed piece in order; false stops the member.
  using Sink = std::function<bool(uint8_t* data, size_t length)>;

  // `threads` workers (at least 1) deflating at `level`; at most two blocks
  // more than workers wait or run at once (about 2 MiB each).
  ParallelDeflater(int level, unsigned threads, Sink sink);
  // Stops the workers; blocks not yet written are dropped.
  ~ParallelDeflater();
  ParallelDeflater(const ParallelDeflater&) = delete;
  ParallelDeflater& operator=(const ParallelDeflater&) = delete;

  // Starts the workers. False when a thread or a stream cannot be had.
  bool Start();
  // Adds plain bytes. False when a block failed or the sink refused.
  bool Write(const uint8_t* data, size_t length);
  // Compresses what is left as the final block and hands every piece to
  // the sink. False on any failure.
  bool Finish();

  // The worker count used for a member: the machine's processors, 2 to 4.
  static unsigned DefaultThreads();

 private:
  struct Block {
    std::vector<uint8_t> plain;
    size_t plain_length = 0;
    uint8_t dictionary[32768];
    size_t dictionary_length = 0;
    bool last = false;
    std::vector<uint8_t> packed;
    size_t packed_length = 0;
    bool started = false;
    bool done = false;
    bool ok = false;
  };

  void Work();
  static bool Compress(z_stream& stream, Block& block);
  bool Submit(bool last);
  // Hands finished blocks at the front to the sink; with `wait`, waits for
  // the front block first. False on a failed block or a refused piece.
  bool EmitFront(bool wait);
  std::unique_ptr<Block> TakeFreeBlock();

  const int level_;
  const unsigned thread_count_;
  Sink sink_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable block_done_;
  std::deque<std::unique_ptr<Block>> queue_;  // in member order
  std::vector<std::unique_ptr<Block>> free_;
  bool stopping_ = false;
  bool failed_ = false;
  std::unique_ptr<Block> current_;
  uint8_t tail_[32768];
  size_t tail_length_ = 0;
};

}  // namespace CompressLib::internal
