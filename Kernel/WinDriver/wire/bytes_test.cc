// The bounded accessors of bytes.h on received buffers of every length
// around a layout's size: a layout, its tail, its records and its array
// elements are given only when the bytes received hold them.
#include "Kernel/WinDriver/wire/bytes.h"

#include <gtest/gtest.h>

#include <vector>

#include "Kernel/WinDriver/wire/wire.h"

namespace {

// The vector holds kHead + 6 bytes throughout and only the received count changes, so each result
// follows from the count passed, not from the size of the memory behind it.
TEST(WireBytes, ALayoutAndItsTailNeedTheWholeLayout) {
  constexpr size_t kHead = sizeof(wire::KnownImageCommand);
  std::vector<uint8_t> bytes(kHead + 6, 0);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  struct Case {
    size_t received;
    bool layout;
    size_t tail;
  } cases[] = {{0, false, 0},    {1, false, 0},        {kHead - 1, false, 0},
               {kHead, true, 0}, {kHead + 1, true, 1}, {kHead + 6, true, 6}};
  for (const Case& c : cases) {
    const auto* head = wire::BodyAs<wire::KnownImageCommand>(bytes.data(), c.received);
    EXPECT_EQ(head != nullptr, c.layout) << c.received;
    const std::span<const uint8_t> tail =
        wire::TailOf<wire::KnownImageCommand>(bytes.data(), c.received);
    EXPECT_EQ(tail.size(), c.tail) << c.received;
    // The start is compared only for a nonempty tail: with a short layout TailOf returns a default
    // span whose data is null, not bytes.data() + kHead.
    if (c.tail != 0) {
      EXPECT_EQ(tail.data(), bytes.data() + kHead) << c.received;
    }
    auto* mutable_head = wire::BodyAs<wire::KnownImageCommand>(bytes.data(), c.received);
    EXPECT_EQ(mutable_head != nullptr, c.layout) << c.received;
  }
  // The count of 100 is deliberately nonzero, since a null pointer has to be refused whatever
  // length comes with it.
  EXPECT_EQ(wire::BodyAs<wire::KnownImageCommand>(static_cast<const uint8_t*>(nullptr), 100),
            nullptr);
  EXPECT_TRUE(
      wire::TailOf<wire::KnownImageCommand>(static_cast<const uint8_t*>(nullptr), 100).empty());
}

TEST(WireBytes, RecordsAndElementsStayInsideTheBytes) {
  constexpr size_t kRecord = sizeof(wire::TcpConnectionRecord);
  // One byte short of three records, starting at an odd address.
  std::vector<uint8_t> storage(1 + 3 * kRecord - 1, 0);
  // The view is 3 * kRecord - 1 bytes long, so the whole-number division in RecordsAt gives 2: a
  // count of 2 fits and 3 is refused outright, not shortened to 2.
  const std::span<const uint8_t> bytes(storage.data() + 1, storage.size() - 1);
  EXPECT_EQ(wire::RecordsAt<wire::TcpConnectionRecord>(bytes, 2).size(), 2u);
  EXPECT_TRUE(wire::RecordsAt<wire::TcpConnectionRecord>(bytes, 3).empty());
  // RecordsAt compares the count with a quotient and never multiplies it, so even SIZE_MAX cannot
  // wrap.
  EXPECT_TRUE(wire::RecordsAt<wire::TcpConnectionRecord>(bytes, SIZE_MAX).empty())
      << "a count whose size overflows";

  // The leading 0xff shifts the words by one byte; the 11 bytes after it hold 11 / 4 = 2 whole
  // words.
  const uint8_t words[] = {0xff, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0};
  const std::span<const uint8_t> odd(words + 1, sizeof words - 1);  // 2.75 words
  uint32_t value = 0;
  EXPECT_TRUE(wire::LoadAt(odd, 0, &value));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(wire::LoadAt(odd, 1, &value));
  EXPECT_EQ(value, 2u);
  // 77 differs from the 2 read before and from the 3 that the cut word starts with, so a stale or
  // partial copy would show.
  value = 77;
  EXPECT_FALSE(wire::LoadAt(odd, 2, &value)) << "the third word is cut short";
  EXPECT_EQ(value, 77u) << "a refused read leaves the output alone";
  // Load takes no length, so the caller must know that the bytes exist; here offsets 5 to 8 lie
  // within the 12.
  EXPECT_EQ(wire::Load<uint32_t>(words + 5), 2u);
}

}  // namespace
