// Stands in for the resource calls of a module: FindResourceW,
// SizeofResource, LoadResource and LockResource over the resources of the
// main module (a null module or GetModuleHandleW(nullptr)), which the
// program registers at its start (a build step generates the registration
// of the bytes it embeds). Only numeric types and names (MAKEINTRESOURCEW).
// Thread-safety: registration and look-ups from any thread (one lock);
// registered bytes stay valid until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/processes/modules/modules.h"

namespace winemu {

using HRSRC = void*;
using HGLOBAL = void*;

inline const char16_t* MAKEINTRESOURCEW(uint16_t id) {
  return reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(id));
}
inline const char16_t* const RT_RCDATA = MAKEINTRESOURCEW(10);

inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Null with ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND
// (also for text names), ERROR_MOD_NOT_FOUND for a module that is not the
// main module.
HRSRC FindResourceW(HMODULE module, const char16_t* name, const char16_t* type);
// 0 for a null resource.
DWORD SizeofResource(HMODULE module, HRSRC resource);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
void* LockResource(HGLOBAL data);

// Registers (replaces) a resource of the main module; null `data` removes it.
void RegisterModuleResource(uint16_t type, uint16_t name, const uint8_t* data, size_t size);

}  // namespace winemu
