// Tests of the conversion of msgpack-c object trees into maps: every value
// type, keys that are not text, refused types, arrays, bin values, text
// that is not UTF-8, and the nesting limit on trees built by hand.
#include "document/msgpack/msgpack_deserializer.h"

#include <gtest/gtest.h>
#include <msgpack.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

constexpr NimboStatus kOk = kStatusSuccess;

// Packs a message with msgpack-c's own packer and converts it into map.
class Message {
 public:
  Message() {
    msgpack_sbuffer_init(&buffer_);
    msgpack_packer_init(&packer_, &buffer_, msgpack_sbuffer_write);
  }
  ~Message() {
    msgpack_sbuffer_destroy(&buffer_);
    if (unpacked_) msgpack_unpacked_destroy(&holder_);
  }
  msgpack_packer* operator->() { return &packer_; }
  msgpack_packer* packer() { return &packer_; }
  void Str(std::string_view text) {
    msgpack_pack_str(&packer_, text.size());
    msgpack_pack_str_body(&packer_, text.data(), text.size());
  }
  void Bin(std::string_view bytes) {
    msgpack_pack_bin(&packer_, bytes.size());
    msgpack_pack_bin_body(&packer_, bytes.data(), bytes.size());
  }
  const msgpack_object* Object() {
    msgpack_unpacked_init(&holder_);
    unpacked_ = true;
    size_t offset = 0;
    EXPECT_EQ(msgpack_unpack_next(&holder_, buffer_.data, buffer_.size, &offset),
              MSGPACK_UNPACK_SUCCESS);
    return &holder_.data;
  }
  NimboStatus Convert(QuorvelMap& map) { return Deserializer::FromMsgpackObject(Object(), map); }

 private:
  msgpack_sbuffer buffer_;
  msgpack_packer packer_;
  msgpack_unpacked holder_;
  bool unpacked_ = false;
};

TEST(MsgpackDeserializer, EveryValueType) {
  Message m;
  msgpack_pack_map(m.packer(), 10);
  m.Str("nil");
  msgpack_pack_nil(m.packer());
  m.Str("true");
  msgpack_pack_true(m.packer());
  m.Str("pos");
  msgpack_pack_uint64(m.packer(), 18446744073709551615ULL);
  m.Str("neg");
  msgpack_pack_int64(m.packer(), -9223372036854775807LL - 1);
  m.Str("small");
  msgpack_pack_int8(m.packer(), 5);  // a signed form of a positive number
  m.Str("f64");
  msgpack_pack_double(m.packer(), 2.5);
  m.Str("str");
  m.Str("text \"quoted\"");
  m.Str("bin");
  m.Bin("abc");
  m.Str("map");
  msgpack_pack_map(m.packer(), 1);
  m.Str("k");
  msgpack_pack_array(m.packer(), 0);
  m.Str("arr");
  msgpack_pack_array(m.packer(), 8);
  msgpack_pack_nil(m.packer());
  msgpack_pack_false(m.packer());
  msgpack_pack_uint8(m.packer(), 200);
  msgpack_pack_int16(m.packer(), -300);
  msgpack_pack_double(m.packer(), -0.5);
  m.Str("s");
  m.Bin("\xFF");
  msgpack_pack_map(m.packer(), 1);
  m.Bin("bk");  // a bin key is used as text
  msgpack_pack_uint8(m.packer(), 1);
  QuorvelMap map;
  ASSERT_EQ(m.Convert(map), kOk);
  EXPECT_EQ(map.ToJsonString(),
            "{\"arr\":[null,false,200,-300,-0.5,\"s\",\"/w==\",{\"bk\":1}],\"bin\":\"YWJj\","
            "\"f64\":2.5,\"map\":{\"k\":[]},\"neg\":-9223372036854775808,\"nil\":null,"
            "\"pos\":18446744073709551615,\"small\":5,\"str\":\"text \\\"quoted\\\"\","
            "\"true\":true}");
  int32_t kind = 0;
  ASSERT_TRUE(map.HasKey("small", &kind));
  EXPECT_EQ(kind, static_cast<int32_t>(ValueType::U64));
  std::string bytes;
  ASSERT_EQ(map.GetBinary("bin", bytes), kOk);
  EXPECT_EQ(bytes, "abc");
}

TEST(MsgpackDeserializer, KeysThatAreNotTextAreSkipped) {
  tktest::LogCapture log(kLogError);
  Message m;
  msgpack_pack_map(m.packer(), 3);
  msgpack_pack_uint8(m.packer(), 7);
  m.Str("dropped");
  m.Str("a");
  msgpack_pack_uint8(m.packer(), 1);
  msgpack_pack_nil(m.packer());
  m.Str("dropped too");
  QuorvelMap map;
  ASSERT_EQ(m.Convert(map), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"a\":1}");
  EXPECT_EQ(log.Count(kLogError, "Ignoring non-string key in message (type=2)"), 1u);
  EXPECT_EQ(log.Count(kLogError, "Ignoring non-string key in message (type=0)"), 1u);
}

TEST(MsgpackDeserializer, RefusedTypesNameTheirNumber) {
  const struct {
    std::function<void(Message&)> value;
    unsigned type;
  } cases[] = {
      {[](Message& m) { msgpack_pack_float(m.packer(), 1.5f); }, 10},
      {[](Message& m) {
         msgpack_pack_ext(m.packer(), 1, 3);
         msgpack_pack_ext_body(m.packer(), "x", 1);
       },
       9},
      // An array inside an array, and a refused element type.
      {[](Message& m) {
         msgpack_pack_array(m.packer(), 2);
         msgpack_pack_uint8(m.packer(), 1);
         msgpack_pack_array(m.packer(), 0);
       },
       6},
      {[](Message& m) {
         msgpack_pack_array(m.packer(), 1);
         msgpack_pack_float(m.packer(), 1.5f);
       },
       10},
  };
  for (const auto& c : cases) {
    tktest::LogCapture log(kLogError);
    Message m;
    msgpack_pack_map(m.packer(), 2);
    m.Str("a");
    msgpack_pack_uint8(m.packer(), 1);
    m.Str("b");
    c.value(m);
    QuorvelMap map;
    EXPECT_EQ(m.Convert(map), kStatusUnexpectedFailure);
    EXPECT_EQ(log.Count(kLogError,
                        "Unsupported raw data type in message (" + std::to_string(c.type) + ")"),
              1u);
    // The pairs before the failure stay.
    uint64_t a = 0;
    EXPECT_EQ(map.GetU64("a", a), kOk);
  }
}

TEST(MsgpackDeserializer, ArraysJoinUnderARepeatedKeyAndNeedAVectorThere) {
  Message m;
  msgpack_pack_map(m.packer(), 3);
  m.Str("l");
  msgpack_pack_array(m.packer(), 1);
  msgpack_pack_uint8(m.packer(), 1);
  m.Str("l");
  msgpack_pack_array(m.packer(), 2);
  msgpack_pack_map(m.packer(), 0);
  m.Str("x");
  m.Str("e");
  msgpack_pack_array(m.packer(), 0);
  QuorvelMap map;
  ASSERT_EQ(m.Convert(map), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"e\":[],\"l\":[1,{},\"x\"]}");

  Message clash;
  msgpack_pack_map(clash.packer(), 1);
  clash.Str("s");
  msgpack_pack_array(clash.packer(), 1);
  msgpack_pack_uint8(clash.packer(), 1);
  QuorvelMap holder;
  ASSERT_EQ(holder.SetString("s", "text"), kOk);
  EXPECT_EQ(clash.Convert(holder), kStatusInvalidType);
}

TEST(MsgpackDeserializer, TextThatIsNotUtf8IsCleanedWithItsCompanion) {
  Message m;
  msgpack_pack_map(m.packer(), 3);
  m.Str("s");
  m.Str("a\xFF");
  m.Str("l");
  msgpack_pack_array(m.packer(), 2);
  m.Str("ok");
  m.Str("\xC3");
  m.Str("k\xFE");
  msgpack_pack_uint8(m.packer(), 1);
  QuorvelMap map;
  ASSERT_EQ(m.Convert(map), kOk);
  EXPECT_EQ(
      map.ToJsonString(),
      "{\"k\\\\xfe\":1,\"l\":[\"ok\",\"\\\\xc3\"],"
      "\"l_raw_value\":[{\"encoding\":\"UTF8\",\"raw_value_for_index\":1,\"value\":\"ww==\"}],"
      "\"s\":\"a\\\\xff\",\"s_raw_value\":{\"encoding\":\"UTF8\",\"value\":\"Yf8=\"}}");
}

TEST(MsgpackDeserializer, TextMustBeStrictlyWellFormed) {
  // An encoded surrogate, an overlong form and a value above U+10FFFF are
  // not UTF-8 either: cleaned, with their source bytes in the companion.
  Message m;
  msgpack_pack_map(m.packer(), 3);
  m.Str("a");
  m.Str("\xED\xA0\x80");
  m.Str("b");
  m.Str("\xC0\xAF");
  m.Str("c");
  m.Str("\xF4\x90\x80\x80");
  QuorvelMap map;
  ASSERT_EQ(m.Convert(map), kOk);
  std::string text;
  ASSERT_EQ(map.GetString("a", text), kOk);
  EXPECT_EQ(text, "\\xed\\xa0\\x80");
  ASSERT_EQ(map.GetString("b", text), kOk);
  EXPECT_EQ(text, "\\xc0\\xaf");
  ASSERT_EQ(map.GetString("c", text), kOk);
  EXPECT_EQ(text, "\\xf4\\x90\\x80\\x80");
  StringLib::Unicode raw;
  ASSERT_EQ(map.GetRawValue("a", raw), kOk);
  Buffer bytes;
  ASSERT_EQ(raw.GetRawBytes(bytes), kOk);
  EXPECT_EQ(bytes.View(), "\xED\xA0\x80");
}

TEST(MsgpackDeserializer, AddsToWhatTheMapHolds) {
  Message m;
  msgpack_pack_map(m.packer(), 0);
  QuorvelMap map;
  ASSERT_EQ(map.SetU64("kept", 1), kOk);
  ASSERT_EQ(m.Convert(map), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"kept\":1}");
  EXPECT_EQ(Deserializer::FromMsgpackObject(nullptr, map), kStatusUnexpectedFailure);
  msgpack_object integer;
  std::memset(&integer, 0, sizeof(integer));
  integer.type = MSGPACK_OBJECT_POSITIVE_INTEGER;
  EXPECT_EQ(Deserializer::FromMsgpackObject(&integer, map), kStatusUnexpectedFailure);
}

TEST(MsgpackDeserializer, NestingLimitHoldsForTreesBuiltByHand) {
  // The map's unpacker refuses messages deeper than the document limit of
  // 128; a tree built another way is bounded by it all the same.
  const auto chain = [](size_t levels, std::vector<msgpack_object>& objects,
                        std::vector<msgpack_object_kv>& pairs) {
    objects.assign(levels, msgpack_object{});
    pairs.assign(levels, msgpack_object_kv{});
    static const char kKey[] = "m";
    for (size_t i = 0; i < levels; ++i) {
      objects[i].type = MSGPACK_OBJECT_MAP;
      if (i + 1 < levels) {
        objects[i].via.map.size = 1;
        objects[i].via.map.ptr = &pairs[i];
        pairs[i].key.type = MSGPACK_OBJECT_STR;
        pairs[i].key.via.str.ptr = kKey;
        pairs[i].key.via.str.size = 1;
        pairs[i].val = objects[i + 1];
      }
    }
    // Link from the innermost outwards so each pair holds the filled child.
    for (size_t i = levels - 1; i-- > 0;) pairs[i].val = objects[i + 1];
  };
  std::vector<msgpack_object> objects;
  std::vector<msgpack_object_kv> pairs;
  chain(128, objects, pairs);
  QuorvelMap map;
  EXPECT_EQ(Deserializer::FromMsgpackObject(&objects[0], map), kOk);
  tktest::LogCapture log(kLogError);
  chain(129, objects, pairs);
  QuorvelMap deep;
  EXPECT_EQ(Deserializer::FromMsgpackObject(&objects[0], deep), kStatusInvalidInput);
  EXPECT_EQ(log.Count(kLogError, "exceeds the maximum nesting depth of 128"), 1u);
}

}  // namespace
}  // namespace Quorvel
