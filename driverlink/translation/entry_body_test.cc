// A queued entry's body read through its layout: the head reads zero, the
// payload's bytes land behind it, bytes the payload lacks read zero, a
// payload longer than the layout is cut to it, and a field written back
// lands where the layout puts it, never past the payload or into the head.
#include "driverlink/translation/entry_body.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// The payload of a file body whose process id is `pid`, `size` bytes long.
std::vector<uint8_t> FilePayload(uint32_t pid, size_t size) {
  std::vector<uint8_t> payload(size, 0xee);
  wire::Store(payload.data() + offsetof(wire::FileBody, process_id) - sizeof(wire::BodyHead), pid);
  return payload;
}

TEST(EntryBody, ReadsThePayloadBehindAZeroHeadAndZeroWhereThePayloadEnds) {
  const size_t room = sizeof(wire::FileBody) - sizeof(wire::BodyHead);
  const size_t before_key = offsetof(wire::FileBody, file_name_key) - sizeof(wire::BodyHead);
  struct Case {
    const char* name;
    size_t size;
    uint64_t key;  // file_name_key as read
  } cases[] = {
      {"a payload that ends before the key", before_key, 0},
      {"a payload that holds the key", before_key + sizeof(uint64_t), 0xeeeeeeeeeeeeeeeeull},
      {"a payload longer than the layout", room + 64, 0xeeeeeeeeeeeeeeeeull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wire::FileBody body = Kernel::EntryBody<wire::FileBody>(FilePayload(77, c.size));
    EXPECT_EQ(body.head.type, 0u);
    EXPECT_EQ(body.head.time_stamp, 0u);
    EXPECT_EQ(body.process_id, 77u);
    EXPECT_EQ(body.file_name_key, c.key);
    EXPECT_EQ(body.tail[sizeof body.tail - 1], c.size >= room ? 0xee : 0);
  }
}

TEST(EntryBody, AFieldIsWrittenWhereTheLayoutPutsItAndOnlyInsideThePayload) {
  std::vector<uint8_t> payload =
      FilePayload(5, offsetof(wire::FileBody, file_size) - sizeof(wire::BodyHead));
  EXPECT_FALSE(Kernel::StoreEntryField(payload, offsetof(wire::FileBody, file_size), int64_t{9}))
      << "the payload ends where the field starts";
  EXPECT_FALSE(Kernel::StoreEntryField(payload, offsetof(wire::FileBody, head), uint32_t{1}))
      << "the head is not in the payload";
  payload.resize(payload.size() + sizeof(int64_t), 0);
  ASSERT_TRUE(Kernel::StoreEntryField(payload, offsetof(wire::FileBody, file_size), int64_t{-1}));
  const wire::FileBody body = Kernel::EntryBody<wire::FileBody>(payload);
  EXPECT_EQ(static_cast<int64_t>(body.file_size), -1);
  EXPECT_EQ(body.process_id, 5u);
}

}  // namespace
