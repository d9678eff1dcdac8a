#include "platform/system/registry/registry_lib.h"

#include <cstring>
#include <vector>

#include "core/logging/logging.h"
#include "document/utf/unicode.h"

namespace RegistryLib {
namespace {

using winemu::DWORD;
using winemu::HKEY;

// The root handle of one call, closed when the call returns.
class RootKey {
 public:
  RootKey() { status_ = OpenKey(&key_); }
  ~RootKey() {
    if (status_ == kStatusSuccess) winemu::RegCloseKey(key_);
  }
  RootKey(const RootKey&) = delete;
  RootKey& operator=(const RootKey&) = delete;

  NimboStatus status() const { return status_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  NimboStatus status_;
};

NimboStatus FailRecorded(NimboStatus status, DWORD code) {
  (void)Logging::SetThreadSystemStatus(code);
  TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

void ScopedKey::Reset(winemu::HKEY key) {
  if (IsValid()) winemu::RegCloseKey(key_);
  key_ = key;
}

NimboStatus OpenKey(winemu::HKEY* key) {
  HKEY opened = nullptr;
  const DWORD rc = winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, nullptr, 0,
                                         winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY, &opened);
  if (rc != winemu::ERROR_SUCCESS) return TK_FAIL(kStatusFailedToOpenRegistryKey);
  *key = opened;
  return kStatusSuccess;
}

NimboStatus GetValueSize(const char* sub_key, const char* value_name, uint32_t* size) {
  RootKey root;
  if (root.status() != kStatusSuccess) return TK_FAIL(root.status());
  DWORD found = 0;
  const DWORD rc = winemu::RegGetValueA(root.get(), sub_key, value_name,
                                        winemu::RRF_RT_ANY | winemu::RRF_SUBKEY_WOW6464KEY, nullptr,
                                        nullptr, &found);
  if (rc == winemu::ERROR_PATH_NOT_FOUND) return TK_FAIL(kStatusInvalidFile);
  if (rc != winemu::ERROR_SUCCESS) return FailRecorded(kStatusFailedToGetRegistryValueSize, rc);
  *size = found;
  return kStatusSuccess;
}

NimboStatus GetValue(const char* sub_key, const char* value_name, void* buffer, uint32_t* size) {
  RootKey root;
  if (root.status() != kStatusSuccess) return TK_FAIL(root.status());
  DWORD length = *size;
  const DWORD rc = winemu::RegGetValueA(root.get(), sub_key, value_name,
                                        winemu::RRF_RT_ANY | winemu::RRF_SUBKEY_WOW6464KEY, nullptr,
                                        buffer, &length);
  if (rc == winemu::ERROR_PATH_NOT_FOUND) return TK_FAIL(kStatusInvalidFile);
  if (rc != winemu::ERROR_SUCCESS) return FailRecorded(kStatusFailedToGetRegistryValue, rc);
  *size = length;
  return kStatusSuccess;
}

NimboStatus GetStringValue(const char* sub_key, const char* value_name, std::string& out) {
  if (value_name == nullptr) return TK_FAIL(kStatusInvalidParameter);
  uint32_t size = 0;
  TK_RETURN_IF_ERROR(GetValueSize(sub_key, value_name, &size));
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
  TK_RETURN_IF_ERROR(GetValue(sub_key, value_name, buffer.data(), &size));
  out.assign(buffer.data());
  return kStatusSuccess;
}

NimboStatus GetWideStringValue(const char16_t* sub_key, const char16_t* value_name, WString& out) {
  if (value_name == nullptr) return TK_FAIL(kStatusInvalidParameter);
  constexpr DWORD kFlags = winemu::RRF_RT_ANY | winemu::RRF_SUBKEY_WOW6464KEY;
  DWORD size = 0;
  {
    RootKey root;
    if (root.status() != kStatusSuccess) return TK_FAIL(root.status());
    const DWORD rc =
        winemu::RegGetValueW(root.get(), sub_key, value_name, kFlags, nullptr, nullptr, &size);
    if (rc == winemu::ERROR_PATH_NOT_FOUND) return TK_FAIL(kStatusInvalidFile);
    if (rc != winemu::ERROR_SUCCESS) return TK_FAIL(kStatusFailedToGetRegistryValueSize);
  }
  std::vector<char16_t> buffer(static_cast<size_t>(size) + 1, u'\0');
  RootKey root;
  if (root.status() != kStatusSuccess) return TK_FAIL(root.status());
  const DWORD rc =
      winemu::RegGetValueW(root.get(), sub_key, value_name, kFlags, nullptr, buffer.data(), &size);
  if (rc == winemu::ERROR_PATH_NOT_FOUND || rc == winemu::ERROR_FILE_NOT_FOUND) {
    return TK_FAIL(kStatusInvalidFile);
  }
  if (rc != winemu::ERROR_SUCCESS) return FailRecorded(kStatusFailedToGetRegistryValue, rc);
  out.assign(buffer.data());
  return kStatusSuccess;
}

NimboStatus GetDwordValue(const char16_t* sub_key, const char16_t* value_name, uint32_t& out) {
  RootKey root;
  if (root.status() != kStatusSuccess) return TK_FAIL(root.status());
  uint32_t value = 0;
  DWORD size = sizeof(value);
  const DWORD rc = winemu::RegGetValueW(root.get(), sub_key, value_name,
                                        winemu::RRF_RT_ANY | winemu::RRF_SUBKEY_WOW6464KEY, nullptr,
                                        &value, &size);
  if (rc == winemu::ERROR_PATH_NOT_FOUND || rc == winemu::ERROR_FILE_NOT_FOUND) {
    return TK_FAIL(kStatusInvalidFile);
  }
  if (rc != winemu::ERROR_SUCCESS) return FailRecorded(kStatusFailedToGetRegistryValue, rc);
  out = value;
  return kStatusSuccess;
}

NimboStatus ParseMultiString(std::vector<std::shared_ptr<StringLib::Unicode>>& out,
                             const char16_t* data, uint32_t byte_length) {
  if (data == nullptr || byte_length < 2 || !out.empty()) return TK_FAIL(kStatusInvalidParameter);
  const size_t units = byte_length / 2;
  std::vector<std::shared_ptr<StringLib::Unicode>> entries;
  size_t position = 0;
  while (position < units) {
    if (data[position] == u'\0') {
      ++position;  // empty entries are dropped
      continue;
    }
    size_t length = 0;
    while (position + length < units && data[position + length] != u'\0') ++length;
    entries.push_back(std::make_shared<StringLib::Unicode>(WStringView(data + position, length)));
    position += length + 1;
  }
  out = std::move(entries);
  return kStatusSuccess;
}

NimboStatus BuildMultiString(const std::vector<std::shared_ptr<StringLib::Unicode>>& list,
                             uint8_t* buffer, uint32_t& size) {
  uint64_t needed = 2;
  for (const auto& element : list) {
    if (!element || element->Encoding() != 2) return TK_FAIL(kStatusInvalidType);
    needed += 2 * element->Length() + 2;
  }
  if (needed > UINT32_MAX) return TK_FAIL(kStatusTooBig);
  if (buffer == nullptr || size < needed) {
    size = static_cast<uint32_t>(needed);
    return TK_FAIL(kStatusAProvidedBufferIsTooSmall);
  }
  std::memset(buffer, 0, size);
  uint8_t* at = buffer;
  for (const auto& element : list) {
    const size_t bytes = 2 * element->Length();
    if (bytes) std::memcpy(at, element->GetWide(), bytes);
    at += bytes + 2;
  }
  return kStatusSuccess;
}

NimboStatus CreateKey(winemu::HKEY parent, const char16_t* sub_key, ScopedKey& out,
                      uint32_t& disposition) {
  if (!winemu::IsValidHandleValue(parent)) return TK_FAIL(kStatusInvalidParameter);
  HKEY key = nullptr;
  DWORD created = 0;
  const DWORD rc = winemu::RegCreateKeyExW(
      parent, sub_key, 0, nullptr, winemu::REG_OPTION_NON_VOLATILE,
      winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY, nullptr, &key, &created);
  if (rc != winemu::ERROR_SUCCESS) return FailRecorded(kStatusFailedToOpenOrCreateRegistryKey, rc);
  out.Reset(key);
  disposition = created;
  return kStatusSuccess;
}

NimboStatus SetValue(winemu::HKEY key, const char16_t* value_name, uint32_t type, const void* data,
                     uint32_t size) {
  if (!winemu::IsValidHandleValue(key)) return TK_FAIL(kStatusInvalidParameter);
  if ((data != nullptr && size == 0) || (data == nullptr && size > 0)) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  const DWORD rc = winemu::RegSetValueExW(key, value_name, 0, type, data, size);
  if (rc != winemu::ERROR_SUCCESS) return FailRecorded(kStatusFailedToSetRegistryValue, rc);
  return kStatusSuccess;
}

}  // namespace RegistryLib
