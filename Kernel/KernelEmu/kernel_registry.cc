/*
 * Reads fixed-size values below the machine hive through the winemu registry, answers callback
 * queries for a key object's id and name, and rewrites Win32-style key paths as kernel ones. The
 * calls share no state except a count of name copies handed out, which rises with each copy from
 * CmCallbackGetKeyObjectIDEx and falls when CmCallbackReleaseKeyObjectIDEx frees it. A test can
 * compare that count before and after a callback to find an unreleased name.
 */
#include "Kernel/KernelEmu/kernel_registry.h"

#include <string>

#include "Kernel/KernelEmu/kernel_strings.h"
#include "winemu/registry/registry.h"

// ZwReadRegistryValue compares the caller's type directly with the one winemu returns, so both
// sets of constants must agree.
static_assert(kernelemu::REG_DWORD == winemu::REG_DWORD &&
              kernelemu::REG_BINARY == winemu::REG_BINARY);

#include <algorithm>
#include <atomic>
#include <vector>

#include "winemu/security/accounts.h"
#include "winemu/security/security.h"

namespace kernelemu {

NTSTATUS ZwReadRegistryValue(std::u16string_view key_path, std::u16string_view name, uint32_t type,
                             void* buffer, uint32_t size) {
  constexpr std::u16string_view kMachine = u"\\Registry\\Machine\\";
  // The bare prefix is refused too: a path must name at least one character below it.
  if (key_path.size() <= kMachine.size() ||
      !EqualCaseInsensitive(key_path.substr(0, kMachine.size()), kMachine)) {
    return winemu::STATUS_OBJECT_PATH_NOT_FOUND;
  }
  // Copied because a view need not end in a null, which the open call needs.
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
  // With size 4, a 5-byte value fits the block but gives length 5 and fails, as does a 2-byte one.
  // The caller's buffer is written only after this check.
  if (rc != winemu::ERROR_SUCCESS || actual_type != type || length != size) {
    return STATUS_REGISTRY_IO_FAILED;
  }
  std::copy(block.begin(), block.begin() + size, static_cast<uint8_t*>(buffer));
  return STATUS_SUCCESS;
}

namespace {
std::atomic<size_t> g_outstanding_names{0};
}  // namespace

NTSTATUS CmCallbackGetKeyObjectID(const uint64_t* cookie, const RegistryKeyObject* object,
                                  uint64_t* object_id, const std::u16string** name) {
  if (cookie == nullptr || object == nullptr) return STATUS_INVALID_PARAMETER;
  if (object_id != nullptr) *object_id = reinterpret_cast<uintptr_t>(object);
  // Points into the object itself, so it is valid only while the object lives and must not go to
  // CmCallbackReleaseKeyObjectIDEx, which deletes its argument.
  if (name != nullptr) *name = &object->name;
  return STATUS_SUCCESS;
}

NTSTATUS CmCallbackGetKeyObjectIDEx(const uint64_t* cookie, const RegistryKeyObject* object,
                                    uint64_t* object_id, const std::u16string** name,
                                    uint32_t flags) {
  if (cookie == nullptr || object == nullptr || flags != 0) return STATUS_INVALID_PARAMETER;
  if (object_id != nullptr) *object_id = reinterpret_cast<uintptr_t>(object);
  // The caller owns this copy, which outlives the object.
  if (name != nullptr) {
    *name = new std::u16string(object->name);
    ++g_outstanding_names;
  }
  return STATUS_SUCCESS;
}

void CmCallbackReleaseKeyObjectIDEx(const std::u16string* name) {
  if (name == nullptr) return;
  delete name;
  --g_outstanding_names;
}

size_t OutstandingKeyObjectNames() { return g_outstanding_names; }

std::u16string KernelKeyName(std::u16string_view path, uint32_t linux_uid) {
  const size_t cut = path.find(u'\\');
  const std::u16string_view root = path.substr(0, cut);
  // The rest keeps its leading backslash, so HKEY_USERS\A becomes \REGISTRY\USER\A.
  const std::u16string_view rest = cut == std::u16string_view::npos ? u"" : path.substr(cut);
  std::u16string base;
  if (EqualCaseInsensitive(root, u"HKEY_LOCAL_MACHINE")) {
    base = u"\\REGISTRY\\MACHINE";
  } else if (EqualCaseInsensitive(root, u"HKEY_USERS")) {
    base = u"\\REGISTRY\\USER";
  } else if (EqualCaseInsensitive(root, u"HKEY_CLASSES_ROOT")) {
    base = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes";
  } else if (EqualCaseInsensitive(root, u"HKEY_CURRENT_CONFIG")) {
    base = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current";
  } else if (EqualCaseInsensitive(root, u"HKEY_CURRENT_USER")) {
    const std::vector<uint8_t> sid = winemu::SidForUserUid(linux_uid);
    const std::string text = winemu::SidToString(sid.data());
    // SID text is plain ASCII, so widening each char gives valid UTF-16.
    base = u"\\REGISTRY\\USER\\" + std::u16string(text.begin(), text.end());
  } else {
    // An unrecognised root, including a path already in kernel form, comes back unchanged.
    return std::u16string(path);
  }
  return base + std::u16string(rest);
}

}  // namespace kernelemu
