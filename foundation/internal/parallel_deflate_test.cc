#include "foundation/internal/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "foundation/internal/zip_test_util.h"

namespace {

using CompressLib::internal::kDeflateBlockSize;
using CompressLib::internal::ParallelDeflater;

std::string RandomBytes(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// Inflates a raw deflate stream; `ended` tells whether the final block came
// exactly at the end of the input.
std::string Inflate(const std::string& packed, bool& ended) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
  std::string plain;
  std::vector<uint8_t> out(1 << 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    plain.append(reinterpret_cast<char*>(out.data()), out.size() - stream.avail_out);
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  ended = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return plain;
}

std::string Deflate(const std::string& plain, unsigned threads, size_t piece) {
  std::string packed;
  ParallelDeflater deflater(6, threads, [&](uint8_t* data, size_t length) {
    packed.append(reinterpret_cast<char*>(data), length);
    return true;
  });
  EXPECT_TRUE(deflater.Start());
  for (size_t done = 0; done < plain.size(); done += piece) {
    const size_t take = std::min(piece, plain.size() - done);
    EXPECT_TRUE(deflater.Write(reinterpret_cast<const uint8_t*>(plain.data()) + done, take));
  }
  EXPECT_TRUE(deflater.Finish());
  return packed;
}

TEST(ParallelDeflater, BlocksJoinIntoOneStreamThatInflatesToTheInput) {
  struct Case {
    size_t length;
    bool random;
    unsigned threads;
    size_t piece;
  };
  const Case cases[] = {
      {0, false, 2, 1},
      {1, false, 2, 1},
      {kDeflateBlockSize - 1, false, 1, 65536},
      {kDeflateBlockSize, true, 2, kDeflateBlockSize},
      {kDeflateBlockSize + 1, false, 3, 77777},
      {5 * kDeflateBlockSize + 12345, false, 4, 300001},
      {3 * kDeflateBlockSize + 7, true, 3, 1 << 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, " << c.threads << " threads");
    const std::string plain = c.random ? RandomBytes(c.length, 3) : tktest::Pattern(c.length, 5);
    const std::string packed = Deflate(plain, c.threads, c.piece);
    bool ended = false;
    EXPECT_EQ(Inflate(packed, ended), plain);
    EXPECT_TRUE(ended);
  }
}

TEST(ParallelDeflater, EachBlockReachesBackIntoTheOneBefore) {
  // A 16 KiB random period: a block that could not see the end of the one
  // before would store its first period again.
  const std::string period = RandomBytes(16384, 9);
  std::string plain;
  while (plain.size() < 8 * kDeflateBlockSize) plain += period;
  const std::string packed = Deflate(plain, 3, 1 << 20);
  uLongf single_size = compressBound(static_cast<uLong>(plain.size()));
  std::vector<Bytef> single(single_size);
  ASSERT_EQ(compress2(single.data(), &single_size, reinterpret_cast<const Bytef*>(plain.data()),
                      static_cast<uLong>(plain.size()), 6),
            Z_OK);
  EXPECT_LT(packed.size(), single_size + single_size / 10 + 1024);
  bool ended = false;
  EXPECT_EQ(Inflate(packed, ended), plain);
}

TEST(ParallelDeflater, RefusedPieceStopsTheMember) {
  int calls = 0;
  ParallelDeflater deflater(6, 2, [&](uint8_t*, size_t) { return ++calls < 2; });
  ASSERT_TRUE(deflater.Start());
  const std::string plain = tktest::Pattern(8 * kDeflateBlockSize);
  bool ok = true;
  for (size_t done = 0; ok && done < plain.size(); done += kDeflateBlockSize) {
    ok = deflater.Write(reinterpret_cast<const uint8_t*>(plain.data()) + done, kDeflateBlockSize);
  }
  EXPECT_FALSE(ok && deflater.Finish());
  EXPECT_FALSE(deflater.Write(reinterpret_cast<const uint8_t*>(plain.data()), 1));
  EXPECT_EQ(calls, 2);
}

}  // namespace
