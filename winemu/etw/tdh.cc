// Schema information of the emulated providers' events.
#include "winemu/etw/tdh.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include "winemu/base/api_faults.h"
#include "winemu/etw/providers.h"

namespace winemu {
namespace {

struct SchemaKey {
  GUID provider;
  uint16_t id;
  uint8_t version;
  bool operator<(const SchemaKey& other) const {
    const int order = std::memcmp(&provider, &other.provider, sizeof(GUID));
    if (order != 0) return order < 0;
    return std::tie(id, version) < std::tie(other.id, other.version);
  }
};

struct Schema {
  EtwEventSchema source;
  // The laid-out TRACE_EVENT_INFO (descriptor fields are filled per call).
  std::string block;
};

struct SchemaTable {
  std::shared_mutex lock;
  std::map<SchemaKey, Schema> schemas;
};

SchemaTable& Schemas() {
  static SchemaTable* table = new SchemaTable();
  return *table;
}

uint32_t AppendText(std::string& block, std::u16string_view text) {
  if (block.size() % 2 != 0) block.push_back('\0');
  const auto offset = static_cast<uint32_t>(block.size());
  block.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  block.append(2, '\0');
  return offset;
}

std::string Layout(const GUID& provider, std::u16string_view provider_name,
                   const EtwEventSchema& schema) {
  const size_t count = schema.properties.size();
  const size_t head = offsetof(TRACE_EVENT_INFO, EventPropertyInfoArray) +
                      std::max<size_t>(count, 1) * sizeof(EVENT_PROPERTY_INFO);
  std::string block(head, '\0');
  std::vector<uint32_t> names;
  names.reserve(count);
  for (const auto& property : schema.properties) names.push_back(AppendText(block, property.name));
  const uint32_t provider_offset = AppendText(block, provider_name);
  const uint32_t message = schema.message.empty() ? 0 : AppendText(block, schema.message);
  const uint32_t opcode = schema.opcodeName.empty() ? 0 : AppendText(block, schema.opcodeName);
  const uint32_t task = schema.taskName.empty() ? 0 : AppendText(block, schema.taskName);
  const uint32_t event_name = schema.eventName.empty() ? 0 : AppendText(block, schema.eventName);
  while (block.size() % 8 != 0) block.push_back('\0');
  auto* info = reinterpret_cast<TRACE_EVENT_INFO*>(block.data());
  info->ProviderGuid = provider;
  info->ProviderNameOffset = provider_offset;
  info->EventMessageOffset = message;
  info->OpcodeNameOffset = opcode;
  info->TaskNameOffset = task;
  info->EventNameOffset = event_name;
  info->PropertyCount = static_cast<uint32_t>(count);
  info->TopLevelPropertyCount =
      schema.topLevelCount != 0 ? schema.topLevelCount : static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; ++i) {
    const EtwSchemaProperty& p = schema.properties[i];
    EVENT_PROPERTY_INFO& out = info->EventPropertyInfoArray[i];
    out.Flags = p.flags;
    out.NameOffset = names[i];
    if ((p.flags & PropertyStruct) != 0) {
      out.structType.StructStartIndex = p.structStart;
      out.structType.NumOfStructMembers = p.structMembers;
    } else {
      out.nonStructType.InType = p.inType;
      out.nonStructType.OutType = p.outType;
    }
    out.count = p.count;
    out.length = p.length;
  }
  return block;
}

// The schema of the record's event, under the caller's shared hold.
const Schema* FindLocked(SchemaTable& table, const EVENT_RECORD& record) {
  const EVENT_DESCRIPTOR& d = record.EventHeader.EventDescriptor;
  SchemaKey key{record.EventHeader.ProviderId, d.Id, d.Version};
  auto exact = table.schemas.find(key);
  if (exact != table.schemas.end()) return &exact->second;
  key.version = 0;
  auto first = table.schemas.lower_bound(key);
  if (first != table.schemas.end() && first->first.provider == key.provider &&
      first->first.id == d.Id) {
    return &first->second;
  }
  return nullptr;
}

}  // namespace

void EtwRegisterSchema(const GUID& provider, std::u16string_view provider_name,
                       const EtwEventSchema& schema) {
  Schema entry{schema, Layout(provider, provider_name, schema)};
  SchemaTable& table = Schemas();
  std::unique_lock<std::shared_mutex> hold(table.lock);
  table.schemas[SchemaKey{provider, schema.id, schema.version}] = std::move(entry);
}

DWORD TdhGetEventInformation(const EVENT_RECORD* record, uint32_t context_count,
                             const void* context, TRACE_EVENT_INFO* buffer, uint32_t* size) {
  (void)context_count;
  (void)context;
  if (record == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  if (AnyApiFaults()) {
    int64_t code = 0;
    if (TakeApiFault("TdhGetEventInformation", "", &code)) return static_cast<DWORD>(code);
  }
  EnsureEmulatedProviderSchemas();
  SchemaTable& table = Schemas();
  std::shared_lock<std::shared_mutex> hold(table.lock);
  const Schema* schema = FindLocked(table, *record);
  if (schema == nullptr) return ERROR_NOT_FOUND;
  const auto needed = static_cast<uint32_t>(schema->block.size());
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, schema->block.data(), needed);
  buffer->EventDescriptor = record->EventHeader.EventDescriptor;
  // Pointers are as wide as the writer's: a 32-bit writer's take 4 bytes.
  const uint16_t pointer_size =
      (record->EventHeader.Flags & EVENT_HEADER_FLAG_32_BIT_HEADER) != 0 ? 4 : 8;
  for (uint32_t i = 0; i < buffer->PropertyCount; ++i) {
    EVENT_PROPERTY_INFO& property = buffer->EventPropertyInfoArray[i];
    if ((property.Flags & PropertyStruct) == 0 &&
        property.nonStructType.InType == TDH_INTYPE_POINTER) {
      property.length = pointer_size;
    }
  }
  *size = needed;
  return ERROR_SUCCESS;
}

DWORD TdhGetPropertySize(const EVENT_RECORD* record, uint32_t context_count, const void* context,
                         uint32_t descriptor_count, const PROPERTY_DATA_DESCRIPTOR* descriptors,
                         uint32_t* size) {
  (void)context_count;
  (void)context;
  if (record == nullptr || descriptor_count == 0 || descriptors == nullptr || size == nullptr ||
      descriptors[0].PropertyName == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto* name = reinterpret_cast<const char16_t*>(descriptors[0].PropertyName);
  const std::u16string_view wanted(name);
  EnsureEmulatedProviderSchemas();
  SchemaTable& table = Schemas();
  std::shared_lock<std::shared_mutex> hold(table.lock);
  const Schema* schema = FindLocked(table, *record);
  if (schema == nullptr) return ERROR_NOT_FOUND;
  const EtwEventSchema& s = schema->source;
  const size_t top = s.topLevelCount != 0 ? s.topLevelCount : s.properties.size();
  for (size_t i = 0; i < top && i < s.properties.size(); ++i) {
    const EtwSchemaProperty& p = s.properties[i];
    if (p.name != wanted) continue;
    const uint32_t count =
        (p.flags & PropertyParamCount) != 0 ? 1u : std::max<uint32_t>(p.count, 1);
    *size = uint32_t{p.length} * count;
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_FOUND;
}

EtwPayload& EtwPayload::Wide(std::u16string_view text, bool terminate) {
  Raw(text.data(), text.size() * sizeof(char16_t));
  if (terminate) U16(0);
  return *this;
}

EtwPayload& EtwPayload::Ansi(std::string_view text, bool terminate) {
  Raw(text.data(), text.size());
  if (terminate) U8(0);
  return *this;
}

EtwPayload& EtwPayload::Raw(const void* data, size_t size) {
  data_.append(static_cast<const char*>(data), size);
  return *this;
}

}  // namespace winemu
