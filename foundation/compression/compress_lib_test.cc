#include "foundation/compression/compress_lib.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "foundation/internal/compress_scratch.h"

namespace {

std::string Letters(size_t length) {
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i)
    text.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
  return text;
}

// Records the sizes asked of the scratch allocator and refuses them all.
std::vector<size_t>& RequestedSizes() {
  static std::vector<size_t> sizes;
  return sizes;
}
void* RefusingAllocator(size_t size) {
  RequestedSizes().push_back(size);
  return nullptr;
}

class RefuseScratch {
 public:
  RefuseScratch() {
    RequestedSizes().clear();
    CompressLib::internal::TEST_SetScratchAllocator(&RefusingAllocator);
  }
  ~RefuseScratch() { CompressLib::internal::TEST_SetScratchAllocator(nullptr); }
};

TEST(CompressLibBuffer, RoundTripsAtEveryLevel) {
  const std::string text = Letters(100000);
  const Buffer in(text);
  for (int16_t level = -1; level <= 9; ++level) {
    SCOPED_TRACE(level);
    Buffer compressed;
    ASSERT_EQ(CompressLib::CompressBuffer(in, compressed, level), kStatusSuccess);
    // A zlib stream: CMF 0x78 (deflate, 32 KiB window), header checksum.
    ASSERT_GE(compressed.Size(), 2u);
    EXPECT_EQ(compressed.Data()[0], 0x78);
    EXPECT_EQ(((compressed.Data()[0] << 8) | compressed.Data()[1]) % 31, 0);
    if (level == 0) {
      EXPECT_GT(compressed.Size(), in.Size());
    } else {
      EXPECT_LT(compressed.Size(), in.Size());
    }
    Buffer out;
    ASSERT_EQ(CompressLib::DecompressBuffer(compressed, in.Size(), out), kStatusSuccess);
    EXPECT_EQ(out.View(), text);
  }
}

TEST(CompressLibBuffer, RefusesBadInputAndLevelsLeavingOutputAlone) {
  const Buffer data("payload");
  Buffer empty;
  Buffer released("x");
  released.Release();
  struct Case {
    const char* what;
    const Buffer* in;
    int16_t level;
  } cases[] = {
      {"empty input", &empty, 6},
      {"no storage", &released, 6},
      {"level 10", &data, 10},
      {"level -2", &data, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer out("previous");
    EXPECT_EQ(CompressLib::CompressBuffer(*c.in, out, c.level), kStatusInvalidParameter);
    EXPECT_EQ(out.View(), "previous");
  }
  Buffer out("previous");
  EXPECT_EQ(CompressLib::DecompressBuffer(empty, 10, out), kStatusInvalidParameter);
  EXPECT_EQ(CompressLib::DecompressBuffer(released, 10, out), kStatusInvalidParameter);
  EXPECT_EQ(out.View(), "previous");
}

TEST(CompressLibBuffer, ExpectedSizeBoundsTheOutput) {
  const std::string text = Letters(5000);
  Buffer compressed;
  ASSERT_EQ(CompressLib::CompressBuffer(Buffer(text), compressed, 6), kStatusSuccess);
  struct Case {
    size_t expected;
    NimboStatus status;
  } cases[] = {
      {text.size(), kStatusSuccess},
      {text.size() + 1000, kStatusSuccess},  // fewer bytes than expected is fine here
      {text.size() - 1, kStatusFailureDecompressingPayload},
      {0, kStatusFailureDecompressingPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    tktest::LogCapture log(kLogInfo);
    Buffer out("previous");
    EXPECT_EQ(CompressLib::DecompressBuffer(compressed, c.expected, out), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(out.View(), text);
    } else {
      EXPECT_EQ(out.View(), "previous");
      EXPECT_EQ(log.Count(kLogInfo, "Decompression failed with status: ["), 1u);
    }
  }
}

TEST(CompressLibBuffer, CorruptStreamsFailWithDecompressionStatus) {
  Buffer compressed;
  ASSERT_EQ(CompressLib::CompressBuffer(Buffer(Letters(3000)), compressed, 9), kStatusSuccess);
  Buffer flipped(compressed);
  flipped.Data()[flipped.Size() / 2] ^= 0x55;
  Buffer truncated;
  truncated.Assign(compressed.Data(), compressed.Size() - 4);
  Buffer bad_checksum(compressed);
  bad_checksum.Data()[bad_checksum.Size() - 1] ^= 1;
  const Buffer not_zlib("this is plain text, not a zlib stream");
  const Buffer* inputs[] = {&flipped, &truncated, &bad_checksum, &not_zlib};
  for (const Buffer* in : inputs) {
    Buffer out("previous");
    EXPECT_EQ(CompressLib::DecompressBuffer(*in, 3000, out), kStatusFailureDecompressingPayload);
    EXPECT_EQ(out.View(), "previous");
  }
}

TEST(CompressLibBuffer, OneGibibyteLimitIsCheckedBeforeAllocating) {
  const Buffer in("x");
  struct Case {
    size_t expected;
    bool refused_by_limit;
  } cases[] = {
      {CompressLib::kMaxDecompressedSize, false},
      {CompressLib::kMaxDecompressedSize + 1, true},
      {static_cast<size_t>(-1), false},  // negative as signed: refused without the message
      {size_t{1} << 63, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    RefuseScratch refuse;
    tktest::LogCapture log(kLogError);
    Buffer out("previous");
    EXPECT_EQ(CompressLib::DecompressBuffer(in, c.expected, out), kStatusOutOfMemory);
    EXPECT_EQ(out.View(), "previous");
    EXPECT_EQ(
        log.Count(kLogError, "Refusing to decompress to " + std::to_string(c.expected) + " bytes"),
        c.refused_by_limit ? 1u : 0u);
    // Exactly 1 GiB goes on to ask for the block; nothing larger does.
    const bool at_limit = c.expected == CompressLib::kMaxDecompressedSize;
    ASSERT_EQ(RequestedSizes().size(), at_limit ? 1u : 0u);
    if (at_limit) {
      EXPECT_EQ(RequestedSizes()[0], CompressLib::kMaxDecompressedSize);
    }
  }
}

TEST(CompressLibBuffer, CompressionScratchIsTheZlibBound) {
  RefuseScratch refuse;
  Buffer out("previous");
  EXPECT_EQ(CompressLib::CompressBuffer(Buffer(Letters(100000)), out, 6), kStatusOutOfMemory);
  EXPECT_EQ(out.View(), "previous");
  ASSERT_EQ(RequestedSizes().size(), 1u);
  EXPECT_EQ(RequestedSizes()[0], 100000u + 100000 / 4096 + 100000 / 16384 + 13);
}

// Inflates a gzip member with zlib (window bits 31 accept only gzip).
std::string Gunzip(const void* data, size_t length) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream.avail_in = static_cast<uInt>(length);
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - stream.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u);
  inflateEnd(&stream);
  return out;
}

TEST(CompressLibGzip, ProducesOneGzipMemberThatGzipAccepts) {
  // Large enough for the sink to grow several times past its first block.
  std::string text = Letters(300000);
  for (size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>(i * 31);
  void* out = nullptr;
  size_t out_length = 0;
  ASSERT_EQ(CompressLib::GzipBuffer(text.data(), text.size(), &out, &out_length), kStatusSuccess);
  ASSERT_NE(out, nullptr);
  const uint8_t* bytes = static_cast<const uint8_t*>(out);
  ASSERT_GT(out_length, 18u);
  EXPECT_EQ(bytes[0], 0x1f);
  EXPECT_EQ(bytes[1], 0x8b);
  EXPECT_EQ(bytes[2], 8);
  EXPECT_EQ(Gunzip(out, out_length), text);

  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tk-gzip-" + std::to_string(getpid()) + ".gz");
  std::ofstream(file, std::ios::binary)
      .write(static_cast<const char*>(out), static_cast<std::streamsize>(out_length));
  const std::string command = "gzip -t '" + file.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::filesystem::remove(file);
  std::free(out);
}

TEST(CompressLibGzip, RefusesBadArgumentsWithoutTouchingThem) {
  const char data[] = "abc";
  void* held = std::malloc(4);
  void* none = nullptr;
  size_t length = 77;
  struct Case {
    const char* what;
    const void* data;
    size_t length;
    void** out;
    size_t* out_length;
  } cases[] = {
      {"null data", nullptr, 3, &none, &length},
      {"zero length", data, 0, &none, &length},
      {"null out", data, 3, nullptr, &length},
      {"out already holds a block", data, 3, &held, &length},
      {"null out length", data, 3, &none, nullptr},
  };
  void* const held_before = held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CompressLib::GzipBuffer(c.data, c.length, c.out, c.out_length),
              kStatusInvalidParameter);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(held, held_before);
    EXPECT_EQ(length, 77u);
  }
  std::free(held);
}

TEST(CompressLibSettings, ArchivePasswordDefaultsAndCanBeChanged) {
  const CompressLib::ArchiveSettings saved = CompressLib::GetArchiveSettings();
  EXPECT_EQ(CompressLib::ArchiveSettings{}.password, "quibrel");
  EXPECT_EQ(CompressLib::DefaultArchivePassword(), saved.password);
  CompressLib::SetArchiveSettings(CompressLib::ArchiveSettings{"other"});
  EXPECT_EQ(CompressLib::DefaultArchivePassword(), "other");
  CompressLib::SetArchiveSettings(saved);
}

}  // namespace
