#include "winemu/processes/modules/resources.h"

#include <map>
#include <mutex>
#include <utility>

namespace winemu {
namespace {

struct Resource {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct Table {
  std::mutex lock;
  std::map<std::pair<uint16_t, uint16_t>, Resource> resources;
};

Table& TheTable() {
  static auto* table = new Table();
  return *table;
}

bool IsId(const char16_t* text) { return reinterpret_cast<uintptr_t>(text) <= 0xFFFF; }

}  // namespace

HRSRC FindResourceW(HMODULE module, const char16_t* name, const char16_t* type) {
  if (module != nullptr && module != GetModuleHandleW(nullptr)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!IsId(type)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  const auto type_id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(type));
  Table& table = TheTable();
  std::lock_guard<std::mutex> hold(table.lock);
  bool type_known = false;
  for (const auto& [key, resource] : table.resources) {
    if (key.first == type_id) type_known = true;
  }
  if (!type_known) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  if (!IsId(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  auto it =
      table.resources.find({type_id, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name))});
  if (it == table.resources.end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return &it->second;
}

DWORD SizeofResource(HMODULE /*module*/, HRSRC resource) {
  return resource == nullptr ? 0 : static_cast<DWORD>(static_cast<Resource*>(resource)->size);
}

HGLOBAL LoadResource(HMODULE /*module*/, HRSRC resource) {
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<uint8_t*>(static_cast<Resource*>(resource)->data);
}

void* LockResource(HGLOBAL data) { return data; }

void RegisterModuleResource(uint16_t type, uint16_t name, const uint8_t* data, size_t size) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> hold(table.lock);
  if (data == nullptr) {
    table.resources.erase({type, name});
  } else {
    table.resources[{type, name}] = Resource{data, size};
  }
}

}  // namespace winemu
