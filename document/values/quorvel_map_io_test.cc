// Tests of the document map's entry points: JSON from strings and buffers,
// MessagePack framing (one map covering the whole input), Unserialize's
// encodings, JSON into strings and buffers (the wipe-on-free mark kept),
// MessagePack out, and round trips through both formats.
#include <gtest/gtest.h>
#include <msgpack.h>

#include <cmath>
#include <string>

#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

constexpr NimboStatus kOk = kStatusSuccess;

// The bytes are copied out before the sbuffer is destroyed, because the sbuffer owns its memory.
// The copy takes an explicit size, so zero bytes inside a message survive. The parameter is a
// plain function pointer, so the lambdas passed in must capture nothing.
std::string Packed(void (*pack)(msgpack_packer*)) {
  msgpack_sbuffer buffer;
  msgpack_sbuffer_init(&buffer);
  msgpack_packer packer;
  msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
  pack(&packer);
  std::string bytes(buffer.data, buffer.size);
  msgpack_sbuffer_destroy(&buffer);
  return bytes;
}

// Packs to four bytes: the map header, a one-byte string header, the letter and the small integer.
// Cutting the last byte therefore leaves a key with no value, which the framing test uses as its
// truncated message.
void PackSmallMap(msgpack_packer* p) {
  msgpack_pack_map(p, 1);
  msgpack_pack_str(p, 1);
  msgpack_pack_str_body(p, "a", 1);
  msgpack_pack_uint8(p, 1);
}

TEST(QuorvelMapIo, FromMsgpackNeedsExactlyOneMap) {
  const std::string one = Packed(&PackSmallMap);
  // Rows holding zero bytes pass an explicit length to std::string, since a bare literal would end
  // at the first zero. The literals are split before the letter a because it is a hex digit and
  // would otherwise join the escape in front of it. The array row announces 1048576 elements but
  // brings only 64 bytes.
  const struct {
    std::string bytes;
    NimboStatus status;
  } cases[] = {
      {"", kStatusInvalidInput},
      {Packed([](msgpack_packer* p) { msgpack_pack_array(p, 0); }), kStatusInvalidInput},
      {Packed([](msgpack_packer* p) { msgpack_pack_uint8(p, 7); }), kStatusInvalidInput},
      {one + one, kStatusInvalidInput},
      {one.substr(0, one.size() - 1), kStatusInvalidInput},
      {"\xc1", kStatusInvalidInput},  // a code MessagePack never uses
      // Counts and lengths that the input cannot back are refused before
      // msgpack-c sizes anything by them.
      {"\xdf\xff\xff\xff\xff", kStatusInvalidInput},
      {std::string("\xdd\x00\x10\x00\x00", 5) + std::string(64, '\xc0'), kStatusInvalidInput},
      {std::string("\x81\xa1"
                   "a\xdb\xff\xff\xff\xff",
                   8),
       kStatusInvalidInput},
      {std::string("\x81\xa1"
                   "a\xc9\x00\x00\x00\x01\x05",
                   9),
       kStatusInvalidInput},
      {one, kOk},
  };
  for (const auto& c : cases) {
    QuorvelMap map;
    // The entry set beforehand makes both outcomes visible: a refused message must leave only old,
    // and an accepted one must add a beside it rather than replace the contents.
    ASSERT_EQ(map.SetU64("old", 9), kOk);
    EXPECT_EQ(map.FromMsgpack(c.bytes), c.status);
    // A failed framing check leaves the map unchanged; a message adds to it.
    EXPECT_EQ(map.ToJsonString(), c.status == kOk ? "{\"a\":1,\"old\":9}" : "{\"old\":9}");
    QuorvelMap from_bytes;
    EXPECT_EQ(from_bytes.FromMsgpackBytes(c.bytes.data(), c.bytes.size()), c.status);
  }
  QuorvelMap map;
  // A null pointer with a nonzero length is a caller error and gets its own status, unlike the
  // empty input in the first row, which counts as bad data.
  EXPECT_EQ(map.FromMsgpackBytes(nullptr, 3), kStatusInvalidParameter);
}

TEST(QuorvelMapIo, MsgpackNestingTakesTheDocumentLimit) {
  // Maps and arrays nest as deep as every other reader and writer allows
  // (msgpack-c's own unpacker would stop at 32 levels); one level more is
  // refused with an error line.
  const auto nested = [](uint32_t levels, bool arrays) {
    std::string bytes;
    // Writes levels - 1 wrappers around the innermost empty map. With arrays set, even steps open
    // a one-element array and odd steps a one-entry map, so the outermost container stays a map,
    // as the reader demands. For levels = 3 this gives a map holding an array holding the empty
    // map.
    for (uint32_t i = 1; i < levels; ++i) bytes += arrays && i % 2 == 0 ? "\x91" : "\x81\xa1m";
    bytes += "\x80";
    return bytes;
  };
  const struct {
    uint32_t levels;
    NimboStatus status;
  } cases[] = {
      {32, kOk},
      {33, kOk},
      {64, kOk},
      {65, kOk},
      {kMaxNestingDepth, kOk},
      {kMaxNestingDepth + 1, kStatusInvalidInput},
  };
  for (bool arrays : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.levels << (arrays ? " with arrays" : ""));
      tktest::LogCapture log(kLogError);
      QuorvelMap map;
      EXPECT_EQ(map.FromMsgpack(nested(c.levels, arrays)), c.status);
      EXPECT_EQ(log.Count(kLogError, "exceeds the maximum nesting depth of 128"),
                c.status == kOk ? 0u : 1u);
    }
  }
  QuorvelMap map;
  // Here depth is far past the limit, the root is an array and the innermost array has no element,
  // so the input must be refused whichever check meets it first.
  EXPECT_EQ(map.FromMsgpack(std::string(100000, '\x91')), kStatusInvalidInput);
}

// What the writers write at any depth they accept reads back from each
// format: a document read from JSON at every depth up to the limit, written
// as MessagePack and read again, is the same document.
TEST(QuorvelMapIo, EveryDepthTheJsonReaderTakesReadsBackFromMsgpack) {
  for (uint32_t levels : {1u, 32u, 33u, 64u, 100u, kMaxNestingDepth}) {
    SCOPED_TRACE(levels);
    // Every third level an array (holding the next level's object).
    std::string json = "{\"leaf\":1}";
    // Builds from the inside out, so i = 1 adds the outermost level, which is an object because 1
    // is not a multiple of 3. With levels = 4 the result is {"m":{"m":[{"leaf":1}]}}. With levels
    // = 1 the loop does not run and the leaf object is the whole document.
    for (uint32_t i = levels - 1; i >= 1; --i) {
      json = i % 3 == 0 ? "[" + json + "]" : "{\"m\":" + json + "}";
    }
    QuorvelMap map;
    ASSERT_EQ(map.FromJson(json, 1), kOk);
    std::string bytes;
    ASSERT_EQ(map.ToMsgpack(bytes), kOk);
    QuorvelMap back;
    ASSERT_EQ(back.FromMsgpack(bytes), kOk);
    EXPECT_EQ(back.ToJsonString(), json);
  }
}

TEST(QuorvelMapIo, UnserializeChoosesByEncoding) {
  QuorvelMap map;
  EXPECT_EQ(map.Unserialize(Packed(&PackSmallMap), SerializationEncoding::Msgpack), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"a\":1}");
  // Reading JSON replaces the contents, so the key a from the MessagePack step above is gone
  // afterwards.
  EXPECT_EQ(map.Unserialize("{\"j\":\"x\"}", SerializationEncoding::Json), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"j\":\"x\"}");
  QuorvelAbstract* value = nullptr;
  ASSERT_EQ(map.GetValuePtr("j", value), kOk);
  // The cast is unchecked and relies on the JSON above having stored a string under j.
  EXPECT_TRUE(static_cast<QuorvelString*>(value)->HoldsSlice());  // JSON always shares
  // Neither number selects a format. The text passed is valid JSON, so the failure can come only
  // from the encoding, and it must be logged exactly once.
  for (int encoding : {0, 3}) {
    tktest::LogCapture log(kLogError);
    EXPECT_EQ(map.Unserialize("{}", static_cast<SerializationEncoding>(encoding)),
              kStatusUnexpectedFailure);
    EXPECT_EQ(log.Count(kLogError, "Un-serialize requested with an invalid encoding"), 1u);
  }
  // With a valid encoding, the status of malformed text reaches the caller as an input error,
  // distinct from the unexpected failure above.
  EXPECT_EQ(map.Unserialize("{\"a\":", SerializationEncoding::Json), kStatusInvalidInput);
}

TEST(QuorvelMapIo, JsonFromStringsAndBuffers) {
  QuorvelMap map;
  ASSERT_EQ(map.SetU64("old", 1), kOk);
  // FromJson drops the old entry, where FromMsgpack would have kept it and added to it.
  ASSERT_EQ(map.FromJson("{\"new\":\"v\"}", 0), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"new\":\"v\"}");

  Buffer text(std::string_view("{\"b\":[1,2]}"));
  ASSERT_EQ(map.FromJsonBuffer(text, 0), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"b\":[1,2]}");
  Buffer shared_text(std::string_view("{\"s\":\"in place\"}"));
  ASSERT_EQ(map.FromJsonBufferShared(shared_text), kOk);
  shared_text.Release();  // the values keep the reader's copy alive
  std::string s;
  ASSERT_EQ(map.GetString("s", s), kOk);
  EXPECT_EQ(s, "in place");

  // A buffer without content and one that has been released are both refused as bad input, not as
  // a bad parameter.
  Buffer empty;
  EXPECT_EQ(map.FromJsonBuffer(empty, 1), kStatusInvalidInput);
  Buffer released;
  released.Release();
  EXPECT_EQ(map.FromJsonBuffer(released, 1), kStatusInvalidInput);
}

TEST(QuorvelMapIo, ToJsonReplacesOnSuccessOnly) {
  QuorvelMap map;
  ASSERT_EQ(map.SetString("k", "v"), kOk);
  std::string out = "old text";
  ASSERT_EQ(map.ToJson(out), kOk);
  EXPECT_EQ(out, "{\"k\":\"v\"}");
  QuorvelMap cycle;
  // The map's own body is stored inside itself, so a writer following entries would never reach an
  // end. It must report the cycle instead. The Clear at the end of the test removes this entry, so
  // the body no longer refers to itself.
  ASSERT_EQ(cycle.SetMapShared("self", cycle), kOk);
  out = "kept";
  EXPECT_EQ(cycle.ToJson(out), kStatusNestingCycle);
  EXPECT_EQ(out, "kept");
  Buffer buffer(std::string_view("kept"));
  // Both failing writers get the same buffer, so the single check of its view afterwards covers
  // the two of them.
  EXPECT_EQ(cycle.ToJsonBuffer(buffer), kStatusNestingCycle);
  EXPECT_EQ(cycle.SerializeToBuffer(buffer), kStatusNestingCycle);
  EXPECT_EQ(buffer.View(), "kept");
  (void)cycle.Clear();
}

TEST(QuorvelMapIo, BuffersKeepTheirWipeMark) {
  QuorvelMap map;
  // The long value makes the output far larger than the eight characters each target starts with,
  // so the mark is checked after a write that outgrows the old contents.
  ASSERT_EQ(map.SetString("secret", std::string(300000, 's')), kOk);
  const std::string json = map.ToJsonString();
  // Both settings are tried, so a writer that forced the mark on would fail as surely as one that
  // cleared it.
  for (bool wipe : {false, true}) {
    Buffer to_json(std::string_view("previous"));
    to_json.wipeOnFree = wipe;
    ASSERT_EQ(map.ToJsonBuffer(to_json), kOk);
    EXPECT_EQ(to_json.View(), json);
    EXPECT_EQ(to_json.wipeOnFree, wipe);

    Buffer serialized(std::string_view("previous"));
    serialized.wipeOnFree = wipe;
    ASSERT_EQ(map.SerializeToBuffer(serialized), kOk);
    EXPECT_EQ(serialized.View(), json);
    EXPECT_EQ(serialized.wipeOnFree, wipe);
  }
}

TEST(QuorvelMapIo, SecretBlocksAreWipedWhenGivenUp) {
  // Every block a wipe-marked buffer gives up is zeroed; the old contents
  // of the target are given up when SerializeToBuffer replaces them.
  static std::string* freed_nonzero = nullptr;
  std::string nonzero;
  // The observer is a lambda without captures, so it reaches this test's string through the static
  // pointer.
  freed_nonzero = &nonzero;
  Buffer::TEST_SetFreeObserver([](const uint8_t* block, size_t capacity) {
    // Scans the whole capacity, not just the used size, so leftovers past the end of the contents
    // count too. One byte is recorded per block that still holds data, which is enough to make the
    // final comparison fail.
    for (size_t i = 0; i < capacity; ++i) {
      if (block[i] != 0) {
        freed_nonzero->push_back(static_cast<char>(block[i]));
        break;
      }
    }
  });
  {
    // The inner scope destroys the buffer while the observer is still installed, so its last block
    // is checked along with those given up during the two writes.
    QuorvelMap map;
    ASSERT_EQ(map.SetString("k", "v"), kOk);
    Buffer secret(std::string_view("old secret"));
    secret.wipeOnFree = true;
    ASSERT_EQ(map.SerializeToBuffer(secret), kOk);
    ASSERT_EQ(map.ToJsonBuffer(secret), kOk);
  }
  // The observer is removed before the string it writes to goes out of scope.
  Buffer::TEST_SetFreeObserver(nullptr);
  EXPECT_EQ(nonzero, "");
}

TEST(QuorvelMapIo, ToMsgpackReplacesTheString) {
  QuorvelMap map;
  ASSERT_EQ(map.SetU64("a", 1), kOk);
  std::string out = "something else";
  ASSERT_EQ(map.ToMsgpack(out), kOk);
  EXPECT_EQ(out, std::string("\x81\xa1"
                             "a\x01"));
  QuorvelMap empty;
  ASSERT_EQ(empty.ToMsgpack(out), kOk);
  // The previous four bytes are gone, so an empty map also replaces the target, with a lone header
  // byte.
  EXPECT_EQ(out, "\x80");
}

TEST(QuorvelMapIo, RoundTripsThroughBothFormats) {
  // The text must already be in the writer's own form, with sorted keys, no spaces and UTF-8 left
  // unescaped, because it is compared character for character. It includes the smallest signed and
  // the largest unsigned 64-bit integers, which a detour through double could not tell from their
  // neighbours.
  const std::string json =
      "{\"b\":true,\"d\":-2.5,\"e\":\"esc\\\"aped\\n\",\"l\":[1,-2,3.25,\"x\",null,{\"m\":{}}],"
      "\"n\":null,\"s\":-9223372036854775808,\"t\":\"\xC3\xA9\xF0\x9F\x98\x80\","
      "\"u\":18446744073709551615,\"z\":{}}";
  QuorvelMap from_json;
  ASSERT_EQ(from_json.FromJson(json, 1), kOk);
  EXPECT_EQ(from_json.ToJsonString(), json);
  std::string bytes;
  ASSERT_EQ(from_json.ToMsgpack(bytes), kOk);
  QuorvelMap from_msgpack;
  ASSERT_EQ(from_msgpack.FromMsgpack(bytes), kOk);
  EXPECT_EQ(from_msgpack.Compare(from_json), 0);
  EXPECT_EQ(from_msgpack.ToJsonString(), json);
  std::string again;
  ASSERT_EQ(from_msgpack.ToMsgpack(again), kOk);
  // Writing the reread document must give identical bytes, so the format chosen for each number
  // survives the trip as well as its value.
  EXPECT_EQ(again, bytes);
}

TEST(QuorvelMapIo, ExtremeDoublesReadBackAsThemselves) {
  QuorvelMap map;
  ASSERT_EQ(map.SetDouble("max", 1.7976931348623157e308), kOk);
  ASSERT_EQ(map.SetDouble("min", 2.2250738585072014e-308), kOk);
  // The sum is 0.30000000000000004, not 0.3, so a writer that rounded to fewer than 17 significant
  // digits would lose it.
  ASSERT_EQ(map.SetDouble("sum", 0.1 + 0.2), kOk);
  std::string json;
  ASSERT_EQ(map.ToJson(json), kOk);
  QuorvelMap back;
  ASSERT_EQ(back.FromJson(json, 1), kOk);
  EXPECT_EQ(back.Compare(map), 0);
  std::string again;
  ASSERT_EQ(back.ToJson(again), kOk);
  EXPECT_EQ(again, json);
}

TEST(QuorvelMapIo, NonFiniteDoublesWriteAsNullAndReadBackAsNull) {
  QuorvelMap map;
  ASSERT_EQ(map.SetDouble("inf", INFINITY), kOk);
  ASSERT_EQ(map.SetDouble("nan", NAN), kOk);
  std::string json;
  ASSERT_EQ(map.ToJson(json), kOk);
  EXPECT_EQ(json, "{\"inf\":null,\"nan\":null}");
  QuorvelMap back;
  ASSERT_EQ(back.FromJson(json, 1), kOk);
  // GetNull succeeds only because the key is present and holds null; the infinity was not dropped
  // from the document.
  EXPECT_EQ(back.GetNull("inf"), kOk);
  // MessagePack holds them exactly.
  std::string bytes;
  ASSERT_EQ(map.ToMsgpack(bytes), kOk);
  // The map still holds the nulls read from JSON. The message has the same keys, so its doubles
  // must take their place for GetDouble to succeed.
  ASSERT_EQ(back.FromMsgpack(bytes), kOk);
  double value = 0;
  ASSERT_EQ(back.GetDouble("inf", value), kOk);
  EXPECT_TRUE(std::isinf(value));
}

}  // namespace
}  // namespace Quorvel
