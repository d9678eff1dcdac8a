// Tests of the documents' MessagePack bytes: every kind at the boundaries
// of its forms, the pieces handed to the writer, writer failures, the
// in-memory sink's growth rule (and that writing to it directly gives the
// same bytes as going through its callback), and msgpack-c reading back
// what was written.
#include <gtest/gtest.h>
#include <msgpack.h>

#include <limits>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"
#include "document/write_data_callback.h"

namespace Quorvel {
namespace {

// Shared by the tests below. The ASSERT_EQ checks on it guard the set-up steps, so a test stops
// before comparing the bytes of a half-built document.
constexpr NimboStatus kOk = kStatusSuccess;

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char matters: where plain char is signed, a byte such as 0xc0 would
  // shift to a negative index. Unsigned, it gives digits 12 and 0, "c0".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A writer that records every piece it is handed.
struct Recorder {
  std::vector<std::string> pieces;
  // Counts pieces, not bytes. The default never refuses; a value of n accepts n pieces and refuses
  // each later one.
  size_t refuse_after = SIZE_MAX;
  static int Write(void* context, const char* bytes, size_t count) {
    Recorder& self = *static_cast<Recorder*>(context);
    // The check comes before the piece is stored, so a refused piece leaves no trace in the
    // record. The nonzero return is how the callback reports failure.
    if (self.pieces.size() >= self.refuse_after) return 1;
    // Built from pointer and count, because pieces may hold zero bytes, as in cd0100, that would
    // end a C string early.
    self.pieces.emplace_back(bytes, count);
    return 0;
  }
  std::string All() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }
};

std::string Bytes(const QuorvelAbstract& value) {
  Recorder recorder;
  MsgpackWriter writer{&recorder, &Recorder::Write};
  // EXPECT rather than ASSERT: gtest's fatal checks return without a value, which a function
  // returning a string cannot do. After a failure the caller still gets the bytes taken so far.
  EXPECT_EQ(value.SerializeMsgpack(&writer), kOk);
  return recorder.All();
}

TEST(QuorvelMsgpackWriter, ScalarFormsAtTheirBoundaries) {
  const struct {
    QuorvelValue value;
    const char* hex;
  } cases[] = {
      {MakeNull(), "c0"},
      {MakeBool(false), "c2"},
      {MakeBool(true), "c3"},
      {MakeU64(0), "00"},
      {MakeU64(127), "7f"},
      {MakeU64(128), "cc80"},
      {MakeU64(255), "ccff"},
      {MakeU64(256), "cd0100"},
      {MakeU64(65535), "cdffff"},
      {MakeU64(65536), "ce00010000"},
      {MakeU64(4294967295ULL), "ceffffffff"},
      {MakeU64(4294967296ULL), "cf0000000100000000"},
      {MakeU64(std::numeric_limits<uint64_t>::max()), "cfffffffffffffffff"},
      {MakeS64(0), "00"},
      {MakeS64(127), "7f"},
      {MakeS64(200), "ccc8"},
      {MakeS64(65536), "ce00010000"},
      {MakeS64(std::numeric_limits<int64_t>::max()), "cf7fffffffffffffff"},
      {MakeS64(-1), "ff"},
      {MakeS64(-32), "e0"},
      {MakeS64(-33), "d0df"},
      {MakeS64(-128), "d080"},
      {MakeS64(-129), "d1ff7f"},
      {MakeS64(-32768), "d18000"},
      {MakeS64(-32769), "d2ffff7fff"},
      {MakeS64(-2147483648LL), "d280000000"},
      {MakeS64(-2147483649LL), "d3ffffffff7fffffff"},
      {MakeS64(std::numeric_limits<int64_t>::min()), "d38000000000000000"},
      {MakeDouble(1.0), "cb3ff0000000000000"},
      {MakeDouble(-0.0), "cb8000000000000000"},
      {MakeString("", false), "a0"},
      {MakeString("abc", true), "a3616263"},
  };
  // The table shows that the smallest form wins whatever the signedness: a signed 200 is written
  // as the unsigned ccc8, and only negative values use e0 to ff or d0 to d3. -32 still fits one
  // byte (e0), while -33 needs two (d0df). The hex text is printed on a mismatch to identify the
  // row.
  for (const auto& c : cases) EXPECT_EQ(Hex(Bytes(*c.value)), c.hex) << c.hex;
}

TEST(QuorvelMsgpackWriter, LengthAndCountHeaders) {
  const struct {
    size_t length;
    const char* header;
  } strings[] = {
      {31, "bf"},      {32, "d920"},      {255, "d9ff"},
      {256, "da0100"}, {65535, "daffff"}, {65536, "db00010000"},
  };
  for (const auto& c : strings) {
    const std::string bytes = Bytes(*MakeString(std::string(c.length, 'x'), false));
    // Cutting the known body length off the end leaves the header: 32 characters give 34 bytes, so
    // the first two, d920, remain.
    const std::string header = Hex(bytes.substr(0, bytes.size() - c.length));
    EXPECT_EQ(header, c.header) << c.length;
  }
  const struct {
    size_t count;
    const char* header;
  } vectors[] = {{0, "90"}, {15, "9f"}, {16, "dc0010"}, {65535, "dcffff"}, {65536, "dd00010000"}};
  for (const auto& c : vectors) {
    QuorvelVector vector;
    // Nulls take one byte each, so the element count is also the body size, and the subtraction
    // below isolates the header.
    for (size_t i = 0; i < c.count; ++i) vector.Append(MakeNull());
    const std::string bytes = Bytes(vector);
    EXPECT_EQ(Hex(bytes.substr(0, bytes.size() - c.count)), c.header) << c.count;
  }
  QuorvelMap map;
  EXPECT_EQ(Hex(Bytes(map)), "80");
  // Fifteen distinct keys, a to o, fill the largest one-byte map header, 8f. The sixteenth key, z,
  // forces the de form with a two-byte count.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(map.SetNull(std::string(1, 'a' + i)), kOk);
  EXPECT_EQ(Hex(Bytes(map)).substr(0, 2), "8f");
  ASSERT_EQ(map.SetNull("z"), kOk);
  EXPECT_EQ(Hex(Bytes(map)).substr(0, 6), "de0010");
}

TEST(QuorvelMsgpackWriter, EachHeaderAndBodyIsItsOwnPiece) {
  QuorvelMap map;
  ASSERT_EQ(map.SetString("b", "xy"), kOk);
  // Appending to an absent key creates the vector, seen below as 91 01. The key is set after "b"
  // yet comes out first, since entries are written in key order.
  ASSERT_EQ(map.AppendU64("a", 1), kOk);
  ASSERT_EQ(map.SetString("c", ""), kOk);
  Recorder recorder;
  MsgpackWriter writer{&recorder, &Recorder::Write};
  ASSERT_EQ(map.SerializeMsgpack(&writer), kOk);
  std::vector<std::string> hex;
  for (const std::string& piece : recorder.pieces) hex.push_back(Hex(piece));
  // A header and its text arrive separately (a2, then 7879), and an empty string yields its header
  // a0 alone, with no empty piece after it.
  EXPECT_EQ(hex, (std::vector<std::string>{"83", "a1", "61", "91", "01", "a1", "62", "a2", "7879",
                                           "a1", "63", "a0"}));
}

TEST(QuorvelMsgpackWriter, WriterFailuresStopTheWalk) {
  QuorvelMap map;
  ASSERT_EQ(map.SetU64("a", 1), kOk);
  ASSERT_EQ(map.SetU64("b", 2), kOk);
  Recorder recorder;
  // The map would be written as 82, a1, 61, 01 and so on; the fourth piece, the value of "a", is
  // the one refused.
  recorder.refuse_after = 3;
  MsgpackWriter writer{&recorder, &Recorder::Write};
  EXPECT_EQ(map.SerializeMsgpack(&writer), kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(Hex(recorder.All()), "82a161");  // what was taken stays taken
  // A missing writer or function gives a different status from a writer that refuses. The scalar
  // and the vector are tried on their own because neither is reached through a map here.
  EXPECT_EQ(map.SerializeMsgpack(nullptr), kStatusUnexpectedFailure);
  MsgpackWriter no_function{&recorder, nullptr};
  EXPECT_EQ(map.SerializeMsgpack(&no_function), kStatusUnexpectedFailure);
  EXPECT_EQ(MakeU64(1)->SerializeMsgpack(nullptr), kStatusUnexpectedFailure);
  EXPECT_EQ(MakeVector()->SerializeMsgpack(nullptr), kStatusUnexpectedFailure);
}

TEST(QuorvelMsgpackWriter, CyclicTreeFailsWithTheNestingStatus) {
  QuorvelMap cycle;
  // The map now contains itself. The recorder accepts everything, so the failure can only come
  // from the walk, and the Clear at the end breaks the ring.
  ASSERT_EQ(cycle.SetMapShared("self", cycle), kOk);
  Recorder recorder;
  MsgpackWriter writer{&recorder, &Recorder::Write};
  EXPECT_EQ(cycle.SerializeMsgpack(&writer), kStatusNestingCycle);
  (void)cycle.Clear();
}

TEST(QuorvelMsgpackWriter, SliceIsReadInPlace) {
  auto owner = std::make_shared<std::string>("slice text");
  QuorvelValue value;
  // The slice covers the first 5 characters of the owner's text, hence header a5 followed by
  // "slice".
  QuorvelString::FromSlice(value, StringSlice(owner, owner->data(), 5), false);
  EXPECT_EQ(Hex(Bytes(*value)), "a5736c696365");
  // Checked after serializing, to show that writing did not turn the slice into an owned string.
  EXPECT_TRUE(static_cast<QuorvelString&>(*value).HoldsSlice());
}

// A document of every kind, for the sink and read-back tests.
QuorvelMap SampleDocument() {
  QuorvelMap map;
  (void)map.SetNull("null");
  (void)map.SetBool("bool", true);
  (void)map.SetU64("u64", 1ULL << 40);
  (void)map.SetS64("s64", -70000);
  (void)map.SetDouble("double", 2.5);
  (void)map.SetString("text", std::string(300, 't'));
  // Runs from 0 down to -19000. Twenty elements exceed the 15 of the one-byte array header, as the
  // 300-character text exceeds the one-byte string length.
  for (int i = 0; i < 20; ++i) (void)map.AppendS64("list", -i * 1000);
  QuorvelMap inner;
  (void)inner.SetString("k", "v");
  (void)map.SetMap("map", inner);
  return map;
}

TEST(QuorvelMsgpackWriter, SinkGetsTheSameBytesAsAnyOtherWriter) {
  const QuorvelMap map = SampleDocument();
  WriteDataCallback::ByteSink sink;
  MsgpackWriter writer{&sink, &WriteDataCallback::AppendToBuffer};
  ASSERT_EQ(map.SerializeMsgpack(&writer), kOk);
  // Compared by length, since the bytes contain zeros.
  EXPECT_EQ(std::string(sink.data, sink.used), Bytes(map));
  // The whole document fits in the first growth step, so the block grew exactly once.
  EXPECT_EQ(sink.capacity, WriteDataCallback::kMinimumGrowth);
  // The sink does not release its block; whoever supplied the sink frees it, with free.
  std::free(sink.data);
}

TEST(QuorvelMsgpackWriter, MsgpackCReadsBackWhatWasWritten) {
  const QuorvelMap map = SampleDocument();
  // Must outlive the unpacked tree, whose string objects point into these bytes.
  const std::string bytes = Bytes(map);
  msgpack_unpacked unpacked;
  msgpack_unpacked_init(&unpacked);
  size_t offset = 0;
  ASSERT_EQ(msgpack_unpack_next(&unpacked, bytes.data(), bytes.size(), &offset),
            MSGPACK_UNPACK_SUCCESS);
  // The one object accounts for the whole input, with nothing left over.
  EXPECT_EQ(offset, bytes.size());
  const msgpack_object& root = unpacked.data;
  ASSERT_EQ(root.type, MSGPACK_OBJECT_MAP);
  // Fatal on a mismatch, because the checks below index entries 0 to 7.
  ASSERT_EQ(root.via.map.size, 8u);
  // Keys in byte order: bool, double, list, map, null, s64, text, u64.
  const msgpack_object_kv* kv = root.via.map.ptr;
  EXPECT_EQ(std::string(kv[0].key.via.str.ptr, kv[0].key.via.str.size), "bool");
  EXPECT_TRUE(kv[0].val.via.boolean);
  EXPECT_EQ(kv[1].val.via.f64, 2.5);
  EXPECT_EQ(kv[2].val.type, MSGPACK_OBJECT_ARRAY);
  EXPECT_EQ(kv[2].val.via.array.size, 20u);
  EXPECT_EQ(kv[2].val.via.array.ptr[19].via.i64, -19000);
  EXPECT_EQ(kv[3].val.type, MSGPACK_OBJECT_MAP);
  EXPECT_EQ(kv[4].val.type, MSGPACK_OBJECT_NIL);
  EXPECT_EQ(kv[5].val.via.i64, -70000);
  EXPECT_EQ(kv[6].val.via.str.size, 300u);
  EXPECT_EQ(kv[7].val.type, MSGPACK_OBJECT_POSITIVE_INTEGER);
  EXPECT_EQ(kv[7].val.via.u64, 1ULL << 40);
  msgpack_unpacked_destroy(&unpacked);
}

TEST(WriteDataCallback, GrowsByAtLeast65535Bytes) {
  WriteDataCallback::ByteSink sink;
  const std::string ten(10, 'x');
  // Ten bytes into an empty sink still reserve the full step of 65535, leaving 65525 free.
  ASSERT_EQ(WriteDataCallback::AppendToBuffer(&sink, ten.data(), ten.size()), 0);
  EXPECT_EQ(sink.capacity, 65535u);
  EXPECT_EQ(sink.used, 10u);
  // Exactly the free room grows the block.
  const std::string rest(65525, 'y');
  ASSERT_EQ(WriteDataCallback::AppendToBuffer(&sink, rest.data(), rest.size()), 0);
  EXPECT_EQ(sink.capacity, 131070u);
  EXPECT_EQ(sink.used, 65535u);
  // A piece larger than the step grows by the piece.
  const std::string big(100000, 'z');
  // 65535 bytes are free, too few for 100000, so capacity becomes 131070 + 100000 = 231070.
  ASSERT_EQ(WriteDataCallback::AppendToBuffer(&sink, big.data(), big.size()), 0);
  EXPECT_EQ(sink.capacity, 231070u);
  // Also proves that earlier contents survive each growth.
  EXPECT_EQ(std::string(sink.data, sink.used), ten + rest + big);
  EXPECT_EQ(WriteDataCallback::AppendToBuffer(nullptr, ten.data(), 1), -1);
  EXPECT_EQ(WriteDataCallback::AppendToBuffer(&sink, nullptr, 1), -1);
  // Both rejected calls left the count at 10 + 65525 + 100000.
  EXPECT_EQ(sink.used, 165535u);
  std::free(sink.data);
}

}  // namespace
}  // namespace Quorvel
