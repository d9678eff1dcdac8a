/*
 * Exercises the byte container through its public calls: contents and terminator after each kind
 * of change, sources that lie inside the buffer itself, wiping of freed blocks, and the window
 * picked around a match. Contents are mostly compared together with their 8 trailing zeros, so a
 * stale byte behind the contents fails a test too. The wipe tests see freed blocks through a
 * process-wide observer that adds to static counters, which the fixture resets and uninstalls
 * around each test.
 */
#include "document/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The buffer's contents followed by its 8 terminator bytes.
std::string WithTerminator(const Buffer& buffer) {
  // Reads 8 bytes past Size() on purpose. This also works without storage, where Text() points at
  // 8 static zeros.
  return std::string(buffer.Text(), buffer.Size() + Buffer::kTerminatorBytes);
}

std::string Bytes(std::string_view contents) {
  std::string s(contents);
  s.append(Buffer::kTerminatorBytes, '\0');
  return s;
}

TEST(BufferTest, NewBufferIsEmptyAndTerminated) {
  Buffer buffer;
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_TRUE(buffer.HasStorage());
  EXPECT_FALSE(buffer.wipeOnFree);
  EXPECT_EQ(WithTerminator(buffer), Bytes(""));
}

TEST(BufferTest, AssignKeepsEightZeroBytesBehindTheContents) {
  Buffer buffer;
  buffer.Assign("abc", 3);
  EXPECT_EQ(buffer.Size(), 3u);
  EXPECT_EQ(WithTerminator(buffer), Bytes("abc"));

  // Shrinking in place zeroes the new terminator, not just the first byte.
  buffer.Assign("0123456789abcdef", 16);
  // Needs 10 of the block's 24 bytes, so the block is reused: bytes 2 to 9 become zero, while the
  // old "abcdef" stays from byte 10 on.
  buffer.Assign("xy", 2);
  EXPECT_EQ(WithTerminator(buffer), Bytes("xy"));
  EXPECT_STREQ(buffer.Text(), "xy");
}

TEST(BufferTest, AssignFromOwnContentsKeepsThatPart) {
  Buffer buffer;
  buffer.Assign("abcdefgh", 8);
  buffer.Assign(buffer.Data() + 4, 4);
  EXPECT_EQ(WithTerminator(buffer), Bytes("efgh"));
  // Overlapping ranges move correctly too.
  buffer.Assign("abcdefgh", 8);
  // Source and target share 6 bytes within one block, which memcpy would not be allowed to handle.
  buffer.Assign(buffer.Data() + 1, 7);
  EXPECT_EQ(WithTerminator(buffer), Bytes("bcdefgh"));
  buffer.Assign(buffer.Data(), buffer.Size());
  EXPECT_EQ(WithTerminator(buffer), Bytes("bcdefgh"));
}

TEST(BufferTest, AssignFromNullGivesZeroBytesAndTraces) {
  tktest::LogCapture capture;
  Buffer buffer("old contents");
  // The old text sits in a 20-byte block and 16 zeros need 24, so this takes the path that
  // allocates, not the in-place one.
  buffer.Assign(nullptr, 16);
  EXPECT_EQ(buffer.Size(), 16u);
  EXPECT_EQ(WithTerminator(buffer), std::string(24, '\0'));
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Unexpected failure)"), 1u);
}

TEST(BufferTest, AppendAddsBytesAfterTheContents) {
  Buffer buffer("abc");
  buffer.Append("de", 2);
  EXPECT_EQ(WithTerminator(buffer), Bytes("abcde"));
  buffer.Append("ignored", 0);
  EXPECT_EQ(WithTerminator(buffer), Bytes("abcde"));
}

TEST(BufferTest, AppendOfNullChangesNothingAndTraces) {
  tktest::LogCapture capture;
  Buffer buffer("abc");
  // The length must not be 0 here: Append returns on a zero length before it looks at the pointer,
  // without a trace.
  buffer.Append(nullptr, 5);
  EXPECT_EQ(WithTerminator(buffer), Bytes("abc"));
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Invalid parameter)"), 1u);
}

TEST(BufferTest, AppendOfOwnContentsSurvivesGrowth) {
  // Doubling a buffer from itself forces a new block while the source is
  // the old one: the bytes must come out whole.
  Buffer buffer("0123456789");
  // Every round outgrows its block: 28 bytes are needed where 18 exist, then 48 of 36, up to 648
  // of 576. The size doubles six times, from 10 to 640.
  for (int i = 0; i < 6; ++i) buffer.Append(buffer.Data(), buffer.Size());
  ASSERT_EQ(buffer.Size(), 640u);
  for (size_t i = 0; i < buffer.Size(); ++i) {
    ASSERT_EQ(buffer.Data()[i], static_cast<uint8_t>('0' + i % 10)) << i;
  }
  EXPECT_EQ(std::memcmp(buffer.Data() + buffer.Size(), "\0\0\0\0\0\0\0\0", 8), 0);
}

TEST(BufferTest, StoragelessBufferBehavesAsEmpty) {
  Buffer source("abc");
  Buffer target(std::move(source));
  EXPECT_FALSE(source.HasStorage());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.Size(), 0u);
  EXPECT_EQ(WithTerminator(source), Bytes(""));
  // Appending to a buffer without storage allocates exactly 10 bytes, 2 for the contents and 8 for
  // the terminator.
  source.Append("xy", 2);
  EXPECT_EQ(WithTerminator(source), Bytes("xy"));

  Buffer released("abc");
  released.Release();
  EXPECT_FALSE(released.HasStorage());
  EXPECT_EQ(released.Size(), 0u);
  released.Release();  // twice is harmless
  released.Resize(3);
  EXPECT_EQ(WithTerminator(released), std::string(11, '\0'));
}

TEST(BufferTest, CopyAndMoveCarryTheWipeFlag) {
  Buffer secret("key material");
  secret.wipeOnFree = true;

  Buffer copy;
  copy.CopyAssign(secret);
  EXPECT_TRUE(copy.wipeOnFree);
  EXPECT_EQ(copy.View(), "key material");
  copy.CopyAssign(copy);  // self: nothing happens
  EXPECT_EQ(copy.View(), "key material");

  Buffer moved;
  moved.MoveAssign(copy);
  EXPECT_TRUE(moved.wipeOnFree);
  EXPECT_EQ(moved.View(), "key material");
  EXPECT_FALSE(copy.HasStorage());
  EXPECT_EQ(copy.Size(), 0u);

  // Move-assigning a plain buffer over a secret one takes the plain flag.
  Buffer plain("plain");
  // MoveAssign frees the old block before it takes the new flag, so the secret block still goes
  // under the old one.
  moved = std::move(plain);
  EXPECT_FALSE(moved.wipeOnFree);
  EXPECT_EQ(moved.View(), "plain");
}

// Records whether every block freed while it is installed was all zeros.
struct FreeRecord {
  // Static, because the observer is a plain function pointer with no context argument.
  static inline int blocks = 0;
  static inline int dirty_blocks = 0;
  // Runs after any wipe and before the delete, so the block is still readable. It scans the full
  // capacity, and returning at the first non-zero byte counts a block as dirty once.
  static void Observe(const uint8_t* block, size_t capacity) {
    ++blocks;
    for (size_t i = 0; i < capacity; ++i) {
      if (block[i] != 0) {
        ++dirty_blocks;
        return;
      }
    }
  }
};

class BufferWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeRecord::blocks = 0;
    FreeRecord::dirty_blocks = 0;
    Buffer::TEST_SetFreeObserver(&FreeRecord::Observe);
  }
  // The observer outlives the test object, so without this, frees in later tests would be counted
  // as well.
  void TearDown() override { Buffer::TEST_SetFreeObserver(nullptr); }
};

TEST_F(BufferWipeTest, WipedOnReleaseMoveOverAndGrowth) {
  {
    Buffer secret;
    secret.wipeOnFree = true;
    secret.Assign("secret", 6);       // grows out of the first block
    secret.Append("0123456789", 10);  // grows again
    secret.Assign("s", 1);            // shrinks in place: capacity kept
    Buffer other("replacement");
    // The 28-byte block still holds "3456789" behind the shrunken contents, so it passes as zeroed
    // only if the wipe covers the capacity and not just Size().
    secret = std::move(other);  // gives the old block up
    // The move brought in the other buffer's false flag; without setting it again the destructor
    // would free "replacement" unwiped and count a dirty block.
    secret.wipeOnFree = true;
  }  // destructor of the moved-in storage
  EXPECT_GE(FreeRecord::blocks, 4);
  EXPECT_EQ(FreeRecord::dirty_blocks, 0);
}

TEST_F(BufferWipeTest, CopyOfPlainContentsOverSecretWipesTheSecretBlock) {
  {
    Buffer secret("secret");
    secret.wipeOnFree = true;
    Buffer plain(std::string(100, 'p'));
    // CopyAssign takes the new flag after Assign has freed the old block. In the reverse order the
    // false flag would let "secret" go unwiped.
    secret.CopyAssign(plain);  // needs a larger block: the secret one goes
    EXPECT_FALSE(secret.wipeOnFree);
    EXPECT_EQ(FreeRecord::blocks, 1);
    EXPECT_EQ(FreeRecord::dirty_blocks, 0);
  }
  EXPECT_EQ(FreeRecord::blocks, 3);
  EXPECT_EQ(FreeRecord::dirty_blocks, 2);  // the two plain copies
}

TEST_F(BufferWipeTest, PlainBuffersAreNotWiped) {
  { Buffer plain("not secret"); }
  EXPECT_EQ(FreeRecord::blocks, 1);
  // Shows that the observer does notice an unwiped block, which gives the zero counts in the other
  // wipe tests their meaning.
  EXPECT_EQ(FreeRecord::dirty_blocks, 1);
}

TEST(BufferTest, ReserveAndResizeKeepContents) {
  Buffer buffer("abc");
  buffer.Reserve(1000);
  EXPECT_GE(buffer.Capacity(), 1000u);
  EXPECT_EQ(WithTerminator(buffer), Bytes("abc"));
  buffer.Resize(5);
  // The explicit length 5 keeps the two zeros, which a conversion from a plain literal would cut
  // off.
  EXPECT_EQ(WithTerminator(buffer), Bytes(std::string("abc\0\0", 5)));
  buffer.Resize(1);
  EXPECT_EQ(WithTerminator(buffer), Bytes("a"));
  buffer.Clear();
  EXPECT_EQ(WithTerminator(buffer), Bytes(""));
}

struct WindowCase {
  const char* name;
  uint64_t size;
  uint64_t match_length;
  uint64_t match_offset;
  NimboStatus status;
  uint64_t window_start;  // offset in the contents
  uint64_t window_length;
};

TEST(BufferTest, GetMatchWindowPicksTheBytesAroundTheMatch) {
  const uint64_t k4 = Buffer::kMatchWindowBytes;
  // Spare room is split before and after the match, an odd byte going after: a 1001-byte match
  // leaves 4193303, so 2096651 before and 2096652 after. Near an edge the window shifts instead of
  // shrinking, as in "near end", where 10 bytes follow the match and the window starts at 10 - 4 =
  // 6 MiB. In "offset overflow", offset plus length would wrap round to 989 and look valid, so the
  // bound has to be checked by subtraction.
  const WindowCase cases[] = {
      // Centred: the match sits in the middle of a 4 MiB window.
      {"middle", 10 * kMiB, 1000, 5 * kMiB, kStatusSuccess, 5 * kMiB - (k4 - 1000) / 2, k4},
      {"near start", 10 * kMiB, 1000, 100, kStatusSuccess, 0, k4},
      {"near end", 10 * kMiB, 1000, 10 * kMiB - 1010, kStatusSuccess, 6 * kMiB, k4},
      {"small buffer", 1 * kMiB, 1000, 500000, kStatusSuccess, 0, 1 * kMiB},
      {"huge match", 10 * kMiB, 5 * kMiB, 1234, kStatusSuccess, 1234, k4},
      {"odd spare", 10 * kMiB, 1001, 5 * kMiB, kStatusSuccess, 5 * kMiB - (k4 - 1001) / 2, k4},
      {"whole small at end", 3 * kMiB, 10, 3 * kMiB - 10, kStatusSuccess, 0, 3 * kMiB},
      {"exactly 4 MiB buffer", k4, 1, k4 - 1, kStatusSuccess, 0, k4},
      {"past end", 10 * kMiB, 1000, 10 * kMiB - 999, kStatusInvalidParameter, 0, 0},
      {"zero length", 10 * kMiB, 0, 0, kStatusInvalidParameter, 0, 0},
      {"offset overflow", 10 * kMiB, 1000, UINT64_MAX - 10, kStatusInvalidParameter, 0, 0},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = std::make_shared<Buffer>();
    buffer->Resize(c.size);
    const uint8_t* start = nullptr;
    // 77 is no window length in the table, so a refused call that writes this output shows up.
    uint64_t length = 77;
    EXPECT_EQ(Buffer::GetMatchWindow(buffer, c.match_length, c.match_offset, &start, &length),
              c.status);
    if (c.status != kStatusSuccess) {
      EXPECT_EQ(start, nullptr);
      EXPECT_EQ(length, 77u);
      continue;
    }
    EXPECT_EQ(static_cast<uint64_t>(start - buffer->Data()), c.window_start);
    EXPECT_EQ(length, c.window_length);
    // The window lies in the contents and holds the match (or its start).
    EXPECT_LE(c.window_start + length, c.size);
    // Just the start is checked, because a 5 MiB match cannot fit in the 4 MiB window.
    EXPECT_LE(c.window_start, c.match_offset);
  }
}

TEST(BufferTest, GetMatchWindowRefusesUnusableBuffers) {
  const uint8_t* start = nullptr;
  uint64_t length = 0;
  EXPECT_EQ(Buffer::GetMatchWindow(nullptr, 1, 0, &start, &length), kStatusInvalidParameter);
  auto empty = std::make_shared<Buffer>();
  // This buffer has storage but no contents, whereas the released one below has no storage at all.
  EXPECT_EQ(Buffer::GetMatchWindow(empty, 1, 0, &start, &length), kStatusInvalidParameter);
  auto released = std::make_shared<Buffer>("abc");
  released->Release();
  EXPECT_EQ(Buffer::GetMatchWindow(released, 1, 0, &start, &length), kStatusInvalidParameter);
  auto small = std::make_shared<Buffer>("abc");
  EXPECT_EQ(Buffer::GetMatchWindow(small, 1, 0, nullptr, &length), kStatusInvalidParameter);
  EXPECT_EQ(Buffer::GetMatchWindow(small, 3, 0, &start, &length), kStatusSuccess);
  // Equal pointers show that the window is a view into the buffer, not a copy.
  EXPECT_EQ(start, small->Data());
  EXPECT_EQ(length, 3u);
}

}  // namespace
