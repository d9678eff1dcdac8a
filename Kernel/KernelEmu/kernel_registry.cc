#include "Kernel/KernelEmu/kernel_registry.h"

#include <string>

#include "Kernel/KernelEmu/kernel_strings.h"
#include "winemu/registry/registry.h"

static_assert(kernelemu::REG_DWORD == winemu::REG_DWORD &&
              kernelemu::REG_BINARY == winemu::REG_BINARY);

#include <algorithm>
#include <vector>

namespace kernelemu {

NTSTATUS ZwReadRegistryValue(std::u16string_view key_path, std::u16string_view name, uint32_t type,
                             void* buffer, uint32_t size) {
  constexpr std::u16string_view kMachine = u"\\Registry\\Machine\\";
  if (key_path.size() <= kMachine.size() ||
      !EqualCaseInsensitive(key_path.substr(0, kMachine.size()), kMachine)) {
    return winemu::STATUS_OBJECT_PATH_NOT_FOUND;
  }
  const std::u16string sub(key_path.substr(kMachine.size()));
  winemu::HKEY key = nullptr;
  if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, sub.c_str(), 0, winemu::KEY_READ, &key) !=
      winemu::ERROR_SUCCESS) {
    return winemu::STATUS_OBJECT_NAME_NOT_FOUND;
  }
  const std::u16string value_name(name);
  winemu::DWORD actual_type = 0;
  // One byte more than asked for: a larger value is an error, never a
  // partial copy.
  std::vector<uint8_t> block(size + 1);
  winemu::DWORD length = size + 1;
  const winemu::LSTATUS rc = winemu::RegQueryValueExW(key, value_name.c_str(), nullptr,
                                                      &actual_type, block.data(), &length);
  (void)winemu::RegCloseKey(key);  // a read-only handle; nothing to lose
  if (rc == winemu::ERROR_FILE_NOT_FOUND) return winemu::STATUS_OBJECT_NAME_NOT_FOUND;
  if (rc != winemu::ERROR_SUCCESS || actual_type != type || length != size) {
    return STATUS_REGISTRY_IO_FAILED;
  }
  std::copy(block.begin(), block.begin() + size, static_cast<uint8_t*>(buffer));
  return STATUS_SUCCESS;
}

}  // namespace kernelemu
