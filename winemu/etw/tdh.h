// Trace Data Helper: the schema information of an event
// (TdhGetEventInformation) and the size of one property
// (TdhGetPropertySize), answered from the schemas that the emulated
// providers register (EtwRegisterSchema; the providers of the layer are
// registered on first use). The information is laid out in one block:
// TRACE_EVENT_INFO, its property array, then the UTF-16 texts its offsets
// name, counted from the start of the block. A block is built once per
// schema when it is registered, so an answer is one copy.
//
// EtwPayload writes user data in the layout a schema describes, for the
// providers and for tests.
//
// Thread-safety: every function may be called from any thread; the schema
// table is guarded by a shared lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winemu/etw/etw.h"

namespace winemu {

// In-types of properties (the values the decoder branches on).
inline constexpr uint16_t TDH_INTYPE_UNICODESTRING = 1;
inline constexpr uint16_t TDH_INTYPE_ANSISTRING = 2;
inline constexpr uint16_t TDH_INTYPE_INT8 = 3;
inline constexpr uint16_t TDH_INTYPE_UINT8 = 4;
inline constexpr uint16_t TDH_INTYPE_INT16 = 5;
inline constexpr uint16_t TDH_INTYPE_UINT16 = 6;
inline constexpr uint16_t TDH_INTYPE_INT32 = 7;
inline constexpr uint16_t TDH_INTYPE_UINT32 = 8;
inline constexpr uint16_t TDH_INTYPE_INT64 = 9;
inline constexpr uint16_t TDH_INTYPE_UINT64 = 10;
inline constexpr uint16_t TDH_INTYPE_FLOAT = 11;
inline constexpr uint16_t TDH_INTYPE_DOUBLE = 12;
inline constexpr uint16_t TDH_INTYPE_BOOLEAN = 13;
inline constexpr uint16_t TDH_INTYPE_BINARY = 14;
inline constexpr uint16_t TDH_INTYPE_GUID = 15;
inline constexpr uint16_t TDH_INTYPE_POINTER = 16;
inline constexpr uint16_t TDH_INTYPE_FILETIME = 17;
inline constexpr uint16_t TDH_INTYPE_SYSTEMTIME = 18;
inline constexpr uint16_t TDH_INTYPE_SID = 19;
inline constexpr uint16_t TDH_INTYPE_HEXINT32 = 20;
inline constexpr uint16_t TDH_INTYPE_HEXINT64 = 21;
inline constexpr uint16_t TDH_INTYPE_COUNTEDSTRING = 300;

// Property flags.
inline constexpr uint32_t PropertyStruct = 0x1;
inline constexpr uint32_t PropertyParamLength = 0x2;
inline constexpr uint32_t PropertyParamCount = 0x4;
inline constexpr uint32_t PropertyParamFixedLength = 0x10;
inline constexpr uint32_t PropertyParamFixedCount = 0x20;
inline constexpr uint32_t PropertyHasTags = 0x40;

struct EVENT_PROPERTY_INFO {
  uint32_t Flags;
  uint32_t NameOffset;
  union {
    struct {
      uint16_t InType;
      uint16_t OutType;
      uint32_t MapNameOffset;
    } nonStructType;
    struct {
      uint16_t StructStartIndex;
      uint16_t NumOfStructMembers;
      uint32_t padding;
    } structType;
  };
  union {
    uint16_t count;
    uint16_t countPropertyIndex;
  };
  union {
    uint16_t length;
    uint16_t lengthPropertyIndex;
  };
  uint32_t Tags;
};
static_assert(sizeof(EVENT_PROPERTY_INFO) == 24);

struct TRACE_EVENT_INFO {
  GUID ProviderGuid;
  GUID EventGuid;
  EVENT_DESCRIPTOR EventDescriptor;
  uint32_t DecodingSource;
  uint32_t ProviderNameOffset;
  uint32_t LevelNameOffset;
  uint32_t ChannelNameOffset;
  uint32_t KeywordsNameOffset;
  uint32_t TaskNameOffset;
  uint32_t OpcodeNameOffset;
  uint32_t EventMessageOffset;
  uint32_t ProviderMessageOffset;
  uint32_t BinaryXMLOffset;
  uint32_t BinaryXMLSize;
  // The activity-id name of a manifest event, or the event name of a
  // manifest-less one.
  union {
    uint32_t ActivityIDNameOffset;
    uint32_t EventNameOffset;
  };
  uint32_t RelatedActivityIDNameOffset;
  uint32_t PropertyCount;
  uint32_t TopLevelPropertyCount;
  uint32_t Flags;
  EVENT_PROPERTY_INFO EventPropertyInfoArray[1];
};

struct PROPERTY_DATA_DESCRIPTOR {
  uint64_t PropertyName;  // a NUL-terminated UTF-16 name
  uint32_t ArrayIndex;
  uint32_t Reserved;
};

// One property of a schema.
struct EtwSchemaProperty {
  std::u16string name;
  uint16_t inType = 0;
  uint16_t outType = 0;
  uint32_t flags = 0;
  // The declared length, or with PropertyParamLength the index of the
  // property that holds it.
  uint16_t length = 0;
  // The element count, or with PropertyParamCount the index of the
  // property that holds it.
  uint16_t count = 1;
  // With PropertyStruct: the first member's index and the member count.
  uint16_t structStart = 0;
  uint16_t structMembers = 0;
};

// One event of a provider.
struct EtwEventSchema {
  uint16_t id = 0;
  uint8_t version = 0;
  std::u16string message;
  std::u16string opcodeName;
  std::u16string taskName;
  // The name of a manifest-less event ("Ast.IoctlCalled"); empty for a
  // manifest event.
  std::u16string eventName;
  // The top-level properties first, then struct members.
  std::vector<EtwSchemaProperty> properties;
  // 0: every property is top-level.
  uint32_t topLevelCount = 0;
};

// Registers (or replaces) the schema of one event id and version.
void EtwRegisterSchema(const GUID& provider, std::u16string_view provider_name,
                       const EtwEventSchema& schema);

// The schema information of the record's event into `buffer` of *size
// bytes. 0 with *size the bytes used; ERROR_INSUFFICIENT_BUFFER with *size
// the bytes needed; ERROR_NOT_FOUND when no schema of the provider has
// that id (the version is matched exactly when a schema of it exists).
DWORD TdhGetEventInformation(const EVENT_RECORD* record, uint32_t context_count,
                             const void* context, TRACE_EVENT_INFO* buffer, uint32_t* size);
// The size in bytes of a top-level property named by the first
// descriptor: its declared length times its fixed count.
// ERROR_NOT_FOUND when there is no such property or schema.
DWORD TdhGetPropertySize(const EVENT_RECORD* record, uint32_t context_count, const void* context,
                         uint32_t descriptor_count, const PROPERTY_DATA_DESCRIPTOR* descriptors,
                         uint32_t* size);

// User data in the order a schema lists its properties.
class EtwPayload {
 public:
  EtwPayload& U8(uint8_t value) { return Raw(&value, sizeof value); }
  EtwPayload& U16(uint16_t value) { return Raw(&value, sizeof value); }
  EtwPayload& U32(uint32_t value) { return Raw(&value, sizeof value); }
  EtwPayload& U64(uint64_t value) { return Raw(&value, sizeof value); }
  // The text's code units, then a NUL when `terminate`.
  EtwPayload& Wide(std::u16string_view text, bool terminate = true);
  EtwPayload& Ansi(std::string_view text, bool terminate = true);
  EtwPayload& Guid(const GUID& guid) { return Raw(&guid, sizeof guid); }
  EtwPayload& Raw(const void* data, size_t size);
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace winemu
