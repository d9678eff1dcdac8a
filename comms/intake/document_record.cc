// Encoding and decoding of the document-log record of an output document.
#include "comms/intake/document_record.h"

#include <msgpack.h>

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "core/logging/logging.h"

namespace Comms {
namespace {

constexpr uint64_t kLayoutMap = 1;
constexpr uint64_t kLayoutItems = 2;

// ---- Writing ----------------------------------------------------------

void PutBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

void PutString(std::string& out, const std::string& text) {
  const uint64_t length = text.size();
  if (length < 32) {
    out.push_back(static_cast<char>(0xA0 | length));
  } else if (length < 256) {
    out.push_back(static_cast<char>(0xD9));
    PutBigEndian(out, length, 1);
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(0xDA));
    PutBigEndian(out, length, 2);
  } else {
    out.push_back(static_cast<char>(0xDB));
    PutBigEndian(out, length, 4);
  }
  out.append(text);
}

void PutBool(std::string& out, bool value) {
  out.push_back(static_cast<char>(value ? 0xC3 : 0xC2));
}

void PutUnsigned(std::string& out, uint64_t value) {
  if (value <= 0x7F) {
    out.push_back(static_cast<char>(value));
  } else if (value <= 0xFF) {
    out.push_back(static_cast<char>(0xCC));
    PutBigEndian(out, value, 1);
  } else if (value <= 0xFFFF) {
    out.push_back(static_cast<char>(0xCD));
    PutBigEndian(out, value, 2);
  } else if (value <= 0xFFFFFFFFull) {
    out.push_back(static_cast<char>(0xCE));
    PutBigEndian(out, value, 4);
  } else {
    out.push_back(static_cast<char>(0xCF));
    PutBigEndian(out, value, 8);
  }
}

// ---- Reading ----------------------------------------------------------

// Reads the items of a record one after the other.
class ItemReader {
 public:
  ItemReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {
    msgpack_unpacked_init(&item_);
  }
  ~ItemReader() { msgpack_unpacked_destroy(&item_); }
  ItemReader(const ItemReader&) = delete;
  ItemReader& operator=(const ItemReader&) = delete;

  // The next item, or null at the end or at bytes that do not parse.
  const msgpack_object* Next() {
    if (offset_ >= size_) return nullptr;
    const msgpack_unpack_return ret =
        msgpack_unpack_next(&item_, reinterpret_cast<const char*>(bytes_), size_, &offset_);
    if (ret != MSGPACK_UNPACK_SUCCESS) return nullptr;
    return &item_.data;
  }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t offset_ = 0;
  msgpack_unpacked item_;
};

bool AsString(const msgpack_object* object, std::string& out) {
  if (object == nullptr || object->type != MSGPACK_OBJECT_STR) return false;
  out.assign(object->via.str.ptr, object->via.str.size);
  return true;
}

bool AsBool(const msgpack_object* object, bool& out) {
  if (object == nullptr || object->type != MSGPACK_OBJECT_BOOLEAN) return false;
  out = object->via.boolean;
  return true;
}

const msgpack_object* FindKey(const msgpack_object& map, std::string_view key) {
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack_object& k = map.via.map.ptr[i].key;
    if (k.type == MSGPACK_OBJECT_STR && std::string_view(k.via.str.ptr, k.via.str.size) == key) {
      return &map.via.map.ptr[i].val;
    }
  }
  return nullptr;
}

NimboStatus DecodeMapLayout(const msgpack_object& map, DataStreamDocument& document) {
  const msgpack_object* version = FindKey(map, "version");
  if (version == nullptr || version->type != MSGPACK_OBJECT_POSITIVE_INTEGER) {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  if (version->via.u64 > 0xFFFFFFFFull) {
    TK_TRACE_CLEANUP(kStatusInvalidType);
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  if (version->via.u64 != kLayoutMap) return TK_FAIL(kStatusTheMessageIsIgnored);
  if (!AsString(FindKey(map, "index"), document.index)) return TK_FAIL(kStatusUnexpectedFailure);
  if (!AsString(FindKey(map, "document"), document.body)) return TK_FAIL(kStatusUnexpectedFailure);
  if (!AsString(FindKey(map, "id"), document.id)) return TK_FAIL(kStatusUnexpectedFailure);
  if (!AsBool(FindKey(map, "is_event"), document.isLogs)) return TK_FAIL(kStatusUnexpectedFailure);
  if (!AsBool(FindKey(map, "is_alert"), document.isAlert)) return TK_FAIL(kStatusUnexpectedFailure);
  if (!AsBool(FindKey(map, "rejected"), document.rejected)) {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  return kStatusSuccess;
}

NimboStatus ReadStringItem(ItemReader& reader, std::string& out) {
  const msgpack_object* item = reader.Next();
  if (item == nullptr) return TK_FAIL(kStatusInvalidInput);
  if (!AsString(item, out)) return TK_FAIL(kStatusUnexpectedFailure);
  return kStatusSuccess;
}

NimboStatus ReadBoolItem(ItemReader& reader, bool& out) {
  const msgpack_object* item = reader.Next();
  if (item == nullptr) return TK_FAIL(kStatusInvalidInput);
  if (!AsBool(item, out)) return TK_FAIL(kStatusUnexpectedFailure);
  return kStatusSuccess;
}

NimboStatus DecodeItemLayout(ItemReader& reader, DataStreamDocument& document) {
  NimboStatus status = ReadStringItem(reader, document.index);
  if (status == kStatusSuccess) status = ReadStringItem(reader, document.body);
  if (status == kStatusSuccess) status = ReadStringItem(reader, document.id);
  if (status == kStatusSuccess) status = ReadBoolItem(reader, document.isLogs);
  if (status == kStatusSuccess) status = ReadBoolItem(reader, document.isAlert);
  if (status == kStatusSuccess) status = ReadBoolItem(reader, document.rejected);
  if (status != kStatusSuccess) return status;

  // The Kafka items came later; a record without them (or with another
  // kind in their place) takes the defaults.
  std::string topic;
  std::string key;
  bool chooses = true;
  uint64_t partition = 0;
  bool complete = AsString(reader.Next(), topic) && AsString(reader.Next(), key);
  if (complete) {
    // The reader reuses one object per item: copy the value before the next.
    const msgpack_object* item = reader.Next();
    complete = item != nullptr && item->type == MSGPACK_OBJECT_POSITIVE_INTEGER;
    if (complete) partition = item->via.u64;
    complete = complete && AsBool(reader.Next(), chooses);
  }
  if (complete) {
    document.kafkaTopic = std::move(topic);
    document.kafkaKey = std::move(key);
    document.kafkaPartition = static_cast<int32_t>(static_cast<uint32_t>(partition));
    document.brokerChoosesPartition = chooses;
  } else {
    document.kafkaTopic = kDefaultKafkaTopic;
    document.kafkaKey = kDefaultKafkaKey;
    document.kafkaPartition = 0;
    document.brokerChoosesPartition = true;
  }
  return kStatusSuccess;
}

// The items layout as the encoder writes it, read in place: unsigned
// integers, strings and booleans in their plain forms. Any other form of an
// item (or a cut record) is left to the general reader, which decides what
// it means; a record the encoder wrote never needs it.
class PlainItems {
 public:
  PlainItems(const uint8_t* bytes, size_t size) : at_(bytes), end_(bytes + size) {}

  bool AtEnd() const { return at_ == end_; }

  bool Unsigned(uint64_t& out) {
    if (at_ == end_) return false;
    const uint8_t lead = *at_++;
    if (lead <= 0x7F) {
      out = lead;
      return true;
    }
    switch (lead) {
      case 0xCC:
        return BigEndian(1, out);
      case 0xCD:
        return BigEndian(2, out);
      case 0xCE:
        return BigEndian(4, out);
      case 0xCF:
        return BigEndian(8, out);
      default:
        return false;
    }
  }

  bool Text(std::string& out) {
    if (at_ == end_) return false;
    const uint8_t lead = *at_++;
    uint64_t length = 0;
    if ((lead & 0xE0) == 0xA0) {
      length = lead & 0x1F;
    } else if (lead == 0xD9) {
      if (!BigEndian(1, length)) return false;
    } else if (lead == 0xDA) {
      if (!BigEndian(2, length)) return false;
    } else if (lead == 0xDB) {
      if (!BigEndian(4, length)) return false;
    } else {
      return false;
    }
    if (length > static_cast<uint64_t>(end_ - at_)) return false;
    out.assign(reinterpret_cast<const char*>(at_), static_cast<size_t>(length));
    at_ += length;
    return true;
  }

  bool Flag(bool& out) {
    if (at_ == end_ || (*at_ != 0xC2 && *at_ != 0xC3)) return false;
    out = *at_++ == 0xC3;
    return true;
  }

 private:
  bool BigEndian(int bytes, uint64_t& out) {
    if (end_ - at_ < bytes) return false;
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | *at_++;
    out = value;
    return true;
  }

  const uint8_t* at_;
  const uint8_t* end_;
};

// The items layout read by PlainItems; false (document untouched) when an
// item is in a form it leaves to the general reader.
bool DecodePlainItems(const uint8_t* bytes, size_t size, DataStreamDocument& document) {
  PlainItems items(bytes, size);
  uint64_t layout = 0;
  if (!items.Unsigned(layout) || layout != kLayoutItems) return false;
  DataStreamDocument read;
  if (!items.Text(read.index) || !items.Text(read.body) || !items.Text(read.id) ||
      !items.Flag(read.isLogs) || !items.Flag(read.isAlert) || !items.Flag(read.rejected)) {
    return false;
  }
  if (items.AtEnd()) {
    read.kafkaTopic = kDefaultKafkaTopic;
    read.kafkaKey = kDefaultKafkaKey;
  } else {
    uint64_t partition = 0;
    if (!items.Text(read.kafkaTopic) || !items.Text(read.kafkaKey) || !items.Unsigned(partition) ||
        !items.Flag(read.brokerChoosesPartition)) {
      return false;
    }
    read.kafkaPartition = static_cast<int32_t>(static_cast<uint32_t>(partition));
  }
  document.index = std::move(read.index);
  document.body = std::move(read.body);
  document.id = std::move(read.id);
  document.isLogs = read.isLogs;
  document.isAlert = read.isAlert;
  document.rejected = read.rejected;
  document.kafkaTopic = std::move(read.kafkaTopic);
  document.kafkaKey = std::move(read.kafkaKey);
  document.kafkaPartition = read.kafkaPartition;
  document.brokerChoosesPartition = read.brokerChoosesPartition;
  return true;
}

}  // namespace

size_t EncodedRecordSizeBound(const DataStreamDocument& document) {
  // Five strings with headers of at most 5 bytes, two numbers of at most 9
  // and four flags.
  return document.index.size() + document.body.size() + document.id.size() +
         document.kafkaTopic.size() + document.kafkaKey.size() + 5 * 5 + 2 * 9 + 4;
}

NimboStatus EncodeDocumentRecord(const DataStreamDocument& document, std::string& out) {
  try {
    // Written in place: a caller that encodes one record after another
    // keeps its buffer.
    out.clear();
    out.reserve(EncodedRecordSizeBound(document));
    PutUnsigned(out, kLayoutItems);
    PutString(out, document.index);
    PutString(out, document.body);
    PutString(out, document.id);
    PutBool(out, document.isLogs);
    PutBool(out, document.isAlert);
    PutBool(out, document.rejected);
    PutString(out, document.kafkaTopic);
    PutString(out, document.kafkaKey);
    PutUnsigned(out, static_cast<uint32_t>(document.kafkaPartition));
    PutBool(out, document.brokerChoosesPartition);
  } catch (const std::bad_alloc&) {
    return TK_FAIL(kStatusUnexpectedFailure);
  } catch (const std::length_error&) {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  return kStatusSuccess;
}

DocumentHandle DecodeDocumentRecord(const uint8_t* bytes, size_t size) {
  auto document = std::make_shared<DataStreamDocument>();
  if (bytes == nullptr || size == 0) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return document;
  }
  if (DecodePlainItems(bytes, size, *document)) return document;
  ItemReader reader(bytes, size);
  const msgpack_object* first = reader.Next();
  if (first == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return document;
  }
  if (first->type == MSGPACK_OBJECT_MAP) {
    (void)DecodeMapLayout(*first, *document);
    return document;
  }
  if (first->type != MSGPACK_OBJECT_POSITIVE_INTEGER) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return document;
  }
  if (first->via.u64 != kLayoutItems) {
    TK_TRACE_CLEANUP(kStatusTheMessageIsIgnored);
    return document;
  }
  (void)DecodeItemLayout(reader, *document);
  return document;
}

}  // namespace Comms
