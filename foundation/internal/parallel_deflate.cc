// The block-parallel deflate of one large member.
#include "foundation/internal/parallel_deflate.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace CompressLib::internal {
namespace {

// zlib's default memory level, as the single-threaded entries use.
constexpr int kMemLevel = 8;

}  // namespace

ParallelDeflater::ParallelDeflater(int level, unsigned threads, Sink sink)
    : level_(level), thread_count_(std::max(1u, threads)), sink_(std::move(sink)) {}

ParallelDeflater::~ParallelDeflater() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

unsigned ParallelDeflater::DefaultThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

bool ParallelDeflater::Start() {
  try {
    for (unsigned i = 0; i < thread_count_; ++i) workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    failed_ = true;
    return false;
  }
  return true;
}

bool ParallelDeflater::Compress(z_stream& stream, Block& block) {
  if (deflateReset(&stream) != Z_OK) return false;
  if (block.dictionary_length != 0 &&
      deflateSetDictionary(&stream, block.dictionary, static_cast<uInt>(block.dictionary_length)) !=
          Z_OK) {
    return false;
  }
  const size_t bound = deflateBound(&stream, static_cast<uLong>(block.plain_length)) + 64;
  try {
    if (block.packed.size() < bound) block.packed.resize(bound);
  } catch (const std::bad_alloc&) {
    return false;
  }
  stream.next_in = block.plain.data();
  stream.avail_in = static_cast<uInt>(block.plain_length);
  stream.next_out = block.packed.data();
  stream.avail_out = static_cast<uInt>(block.packed.size());
  const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    const int rc = deflate(&stream, flush);
    if (rc == Z_STREAM_ERROR) return false;
    if (block.last ? rc == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out != 0) break;
    if (stream.avail_out == 0) {
      const size_t used = block.packed.size();
      try {
        block.packed.resize(used * 2);
      } catch (const std::bad_alloc&) {
        return false;
      }
      stream.next_out = block.packed.data() + used;
      stream.avail_out = static_cast<uInt>(block.packed.size() - used);
    }
  }
  block.packed_length = block.packed.size() - stream.avail_out;
  return true;
}

void ParallelDeflater::Work() {
  z_stream stream{};
  const bool ready =
      deflateInit2(&stream, level_, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Block* block = nullptr;
    work_ready_.wait(lock, [&] {
      if (stopping_) return true;
      for (const std::unique_ptr<Block>& queued : queue_) {
        if (!queued->started) {
          block = queued.get();
          return true;
        }
      }
      return false;
    });
    if (stopping_) break;
    block->started = true;
    lock.unlock();
    const bool ok = ready && Compress(stream, *block);
    lock.lock();
    block->ok = ok;
    block->done = true;
    block_done_.notify_all();
  }
  if (ready) deflateEnd(&stream);
}

std::unique_ptr<ParallelDeflater::Block> ParallelDeflater::TakeFreeBlock() {
  if (!free_.empty()) {
    std::unique_ptr<Block> block = std::move(free_.back());
    free_.pop_back();
    block->plain_length = 0;
    return block;
  }
  try {
    auto block = std::make_unique<Block>();
    block->plain.resize(kDeflateBlockSize);
    return block;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool ParallelDeflater::Write(const uint8_t* data, size_t length) {
  while (length != 0) {
    if (failed_) return false;
    if (!current_) {
      current_ = TakeFreeBlock();
      if (!current_) {
        failed_ = true;
        return false;
      }
    }
    const size_t take = std::min(length, kDeflateBlockSize - current_->plain_length);
    std::memcpy(current_->plain.data() + current_->plain_length, data, take);
    current_->plain_length += take;
    data += take;
    length -= take;
    if (current_->plain_length == kDeflateBlockSize && !Submit(false)) return false;
  }
  return !failed_;
}

bool ParallelDeflater::Finish() {
  if (failed_) return false;
  if (!current_) {
    current_ = TakeFreeBlock();
    if (!current_) {
      failed_ = true;
      return false;
    }
  }
  if (!Submit(true)) return false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) break;
    }
    if (!EmitFront(true)) return false;
  }
  return !failed_;
}

bool ParallelDeflater::Submit(bool last) {
  Block& block = *current_;
  block.last = last;
  std::memcpy(block.dictionary, tail_, tail_length_);
  block.dictionary_length = tail_length_;
  // Only full blocks are followed by another, so the next dictionary is the
  // end of this one.
  if (!last && block.plain_length >= sizeof(tail_)) {
    std::memcpy(tail_, block.plain.data() + block.plain_length - sizeof(tail_), sizeof(tail_));
    tail_length_ = sizeof(tail_);
  }
  block.started = false;
  block.done = false;
  block.ok = false;
  size_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(current_));
    queued = queue_.size();
  }
  work_ready_.notify_one();
  while (queued >= static_cast<size_t>(thread_count_) + 2) {
    if (!EmitFront(true)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    queued = queue_.size();
  }
  return EmitFront(false);
}

bool ParallelDeflater::EmitFront(bool wait) {
  bool waited = false;
  for (;;) {
    std::unique_ptr<Block> front;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty()) return true;
      if (wait && !waited) {
        block_done_.wait(lock, [&] { return queue_.front()->done; });
        waited = true;
      }
      if (!queue_.front()->done) return true;
      front = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!front->ok || !sink_(front->packed.data(), front->packed_length)) {
      failed_ = true;
      return false;
    }
    free_.push_back(std::move(front));
  }
}

}  // namespace CompressLib::internal
