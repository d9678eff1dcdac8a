#include "platform/system/registry/registry_api.h"

#include <cstring>

#include "core/logging/logging.h"

namespace {

using winemu::DWORD;
using winemu::HKEY;

constexpr winemu::REGSAM kReadAccess = winemu::KEY_READ | winemu::KEY_WOW64_64KEY;

WString LastComponent(const WString& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == WString::npos ? path : path.substr(slash + 1);
}

NimboStatus FailWithSystemError(NimboStatus status, DWORD code) {
  TK_TRACE_SYSTEM_ERROR(status, code);
  TK_TRACE_CLEANUP(status);
  return status;
}

// The last write time of a key, 0 when it cannot be read.
uint64_t LastWriteTimeOf(HKEY key) {
  uint64_t time = 0;
  winemu::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, &time);
  return time;
}

RegistryValueKind KindOf(DWORD type) {
  switch (type) {
    case winemu::REG_BINARY:
      return kRegistryKindBytes;
    case winemu::REG_DWORD:
      return kRegistryKindDword;
    case winemu::REG_DWORD_BIG_ENDIAN:
      return kRegistryKindDwordBigEndian;
    case winemu::REG_QWORD:
      return kRegistryKindQword;
    case winemu::REG_SZ:
      return kRegistryKindString;
    case winemu::REG_EXPAND_SZ:
      return kRegistryKindExpandString;
    case winemu::REG_MULTI_SZ:
      return kRegistryKindMultiString;
    case winemu::REG_LINK:
      return kRegistryKindLink;
    case winemu::REG_RESOURCE_LIST:
      return kRegistryKindResourceList;
    case winemu::REG_NONE:
      return kRegistryKindNone;
    default:
      return kRegistryKindRaw;
  }
}

}  // namespace

void RegistryEntry::Clear() {
  path.clear();
  name.clear();
  data = std::monostate();
  size = 0;
  depth = 0;
  lastWriteTime = 0;
  kind = kRegistryKindCleared;
}

void RegistryKeyInfo::Clear() {
  if (winemu::IsValidHandleValue(key)) winemu::RegCloseKey(key);
  *this = RegistryKeyInfo();
}

namespace RegistryApi {

NimboStatus QueryKeyInfo(RegistryKeyInfo* info) {
  if (info == nullptr) return TK_FAIL(kStatusInvalidParameter);
  DWORD class_length = RegistryKeyInfo::kClassCapacity;
  DWORD subkeys = 0, max_subkey = 0, max_class = 0, values = 0, max_value_name = 0, max_data = 0,
        security = 0;
  uint64_t last_write = 0;
  const DWORD rc = winemu::RegQueryInfoKeyW(info->key, info->className, &class_length, nullptr,
                                            &subkeys, &max_subkey, &max_class, &values,
                                            &max_value_name, &max_data, &security, &last_write);
  if (rc != winemu::ERROR_SUCCESS) return FailWithSystemError(kStatusExternalFailure, rc);
  info->classLength = class_length + 1;
  info->subkeyCount = subkeys;
  info->maxSubkeyLength = max_subkey + 1;
  info->maxClassLength = max_class + 1;
  info->valueCount = values;
  info->maxValueNameLength = max_value_name + 1;
  info->maxValueDataSize = max_data;
  info->securityDescriptorSize = security;
  info->lastWriteTime = last_write;
  return kStatusSuccess;
}

NimboStatus ReadValueAt(const RegistryKeyInfo* info, uint32_t index, RegistryEntry* entry) {
  if (info == nullptr || entry == nullptr || !winemu::IsValidHandleValue(info->key)) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  std::vector<char16_t> name(info->maxValueNameLength, u'\0');
  std::vector<uint8_t> data(info->maxValueDataSize, 0);
  // A buffer is always offered, so that data longer than the longest the
  // key reported is refused instead of being measured.
  uint8_t no_data = 0;
  DWORD name_length = static_cast<DWORD>(name.size());
  DWORD data_size = static_cast<DWORD>(data.size());
  DWORD type = 0;
  const DWORD rc =
      winemu::RegEnumValueW(info->key, index, name.empty() ? nullptr : name.data(), &name_length,
                            nullptr, &type, data.empty() ? &no_data : data.data(), &data_size);
  if (rc == winemu::ERROR_NO_MORE_ITEMS) return TK_FAIL(kStatusInvalidParameter);
  if (rc != winemu::ERROR_SUCCESS) return TK_FAIL(kStatusInvalidState);

  entry->name.assign(name.data(), name_length);
  entry->path += u"\\";
  entry->path += entry->name;
  entry->kind = KindOf(type);
  entry->size = data_size;
  const uint8_t* bytes = data.empty() ? &no_data : data.data();
  switch (type) {
    case winemu::REG_SZ:
    case winemu::REG_EXPAND_SZ:
    case winemu::REG_LINK: {
      WString text(data_size / 2, u'\0');
      if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * 2);
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      entry->size = static_cast<uint32_t>(text.size());
      entry->data = std::move(text);
      break;
    }
    case winemu::REG_MULTI_SZ: {
      WString text(data_size / 2, u'\0');
      if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * 2);
      entry->size = static_cast<uint32_t>(text.size());
      entry->data = std::move(text);
      break;
    }
    case winemu::REG_BINARY:
    case winemu::REG_RESOURCE_LIST:
      entry->data = std::vector<uint8_t>(bytes, bytes + data_size);
      break;
    case winemu::REG_DWORD:
    case winemu::REG_DWORD_BIG_ENDIAN:
      if (data_size < 4) return TK_FAIL(kStatusInvalidValue);
      if (data_size > 4) {
        entry->kind = kRegistryKindRaw;
        entry->data = std::vector<uint8_t>(bytes, bytes + data_size);
      } else {
        uint32_t number = 0;
        std::memcpy(&number, bytes, 4);  // big-endian data stays as stored
        entry->data = number;
      }
      break;
    case winemu::REG_QWORD:
      if (data_size < 8) return TK_FAIL(kStatusInvalidValue);
      if (data_size > 8) {
        entry->kind = kRegistryKindRaw;
        entry->data = std::vector<uint8_t>(bytes, bytes + data_size);
      } else {
        std::array<uint8_t, 8> block;
        std::memcpy(block.data(), bytes, 8);
        entry->data = block;
      }
      break;
    default:
      entry->data = std::monostate();  // REG_NONE and unknown types carry no data
      break;
  }
  return kStatusSuccess;
}

NimboStatus DeleteKeyTree(const WString& sub_key) {
  // An empty path (or only separators) names HKEY_LOCAL_MACHINE itself: the
  // whole machine's registry is never a tree to delete.
  if (sub_key.find_first_not_of(u'\\') == WString::npos) return TK_FAIL(kStatusInvalidParameter);
  if (winemu::RegDeleteKeyExW(winemu::HKEY_LOCAL_MACHINE, sub_key.c_str(), winemu::KEY_WOW64_64KEY,
                              0) == winemu::ERROR_SUCCESS) {
    return kStatusSuccess;
  }
  HKEY key = nullptr;
  DWORD rc = winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, sub_key.c_str(), 0,
                                   winemu::KEY_READ | winemu::KEY_CREATE_SUB_KEY |
                                       winemu::KEY_SET_VALUE | winemu::KEY_WOW64_64KEY,
                                   &key);
  // A missing key, or a missing key above it, leaves nothing to delete.
  if (rc == winemu::ERROR_FILE_NOT_FOUND || rc == winemu::ERROR_PATH_NOT_FOUND) {
    return kStatusSuccess;
  }
  if (rc != winemu::ERROR_SUCCESS) return FailWithSystemError(kStatusExternalFailure, rc);
  const WString prefix = sub_key.back() == u'\\' ? sub_key : sub_key + u"\\";
  for (;;) {
    char16_t name[RegistryKeyInfo::kClassCapacity];
    DWORD length = RegistryKeyInfo::kClassCapacity;
    // Index 0 every time: each deleted subkey leaves the list.
    if (winemu::RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        winemu::ERROR_SUCCESS) {
      break;
    }
    const NimboStatus status = DeleteKeyTree(prefix + WString(name, length));
    if (status != kStatusSuccess) {
      winemu::RegCloseKey(key);
      return TK_FAIL(status);
    }
  }
  winemu::RegCloseKey(key);
  rc = winemu::RegDeleteKeyExW(winemu::HKEY_LOCAL_MACHINE, sub_key.c_str(), winemu::KEY_WOW64_64KEY,
                               0);
  if (rc != winemu::ERROR_SUCCESS && rc != winemu::ERROR_FILE_NOT_FOUND) {
    return FailWithSystemError(kStatusExternalFailure, rc);
  }
  return kStatusSuccess;
}

// ---- KeyWalker -----------------------------------------------------------------

NimboStatus KeyWalker::Begin(const WString& sub_key) {
  if (started_) Reset();
  maxDepth_ = 1;
  RegistryEntry start;
  start.kind = kRegistryKindKey;
  start.serial = serialCounter_++;
  start.depth = 0;
  start.parentSerial = 0;
  start.rootKey = winemu::HKEY_LOCAL_MACHINE;
  start.path = sub_key;
  start.name = LastComponent(sub_key);
  if (!sub_key.empty()) {
    HKEY key = nullptr;
    if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, sub_key.c_str(), 0, kReadAccess, &key) !=
        winemu::ERROR_SUCCESS) {
      serialCounter_ = 0;
      return TK_FAIL(kStatusNotFound);
    }
    start.lastWriteTime = LastWriteTimeOf(key);
    winemu::RegCloseKey(key);
  } else {
    start.lastWriteTime = LastWriteTimeOf(winemu::HKEY_LOCAL_MACHINE);
  }
  queue_.push_back(std::move(start));
  started_ = true;
  return kStatusSuccess;
}

NimboStatus KeyWalker::ExpandFront() {
  if (queue_.empty()) return kStatusOutOfRange;
  RegistryEntry& front = queue_.front();
  if (front.depth == maxDepth_) return kStatusSuccess;
  HKEY key = nullptr;
  if (winemu::RegOpenKeyExW(front.rootKey, front.path.c_str(), 0, kReadAccess, &key) !=
      winemu::ERROR_SUCCESS) {
    return TK_FAIL(kStatusInvalidState);
  }
  RegistryKeyInfo info;
  info.key = key;
  (void)QueryKeyInfo(&info);  // a failure is traced and leaves the counts 0
  front.lastWriteTime = info.lastWriteTime;
  front.name = LastComponent(front.path);
  const WString front_path = front.path;
  const int32_t front_serial = front.serial;
  const uint32_t front_depth = front.depth;
  const HKEY root = front.rootKey;
  NimboStatus status = kStatusSuccess;
  for (uint32_t i = 0; i < info.subkeyCount; ++i) {
    std::vector<char16_t> name(info.maxSubkeyLength + 1, u'\0');
    DWORD length = static_cast<DWORD>(name.size());
    uint64_t last_write = 0;
    const DWORD rc =
        winemu::RegEnumKeyExW(key, i, name.data(), &length, nullptr, nullptr, nullptr, &last_write);
    if (rc != winemu::ERROR_SUCCESS) {
      status = FailWithSystemError(kStatusExternalFailure, rc);
      break;
    }
    RegistryEntry child;
    child.kind = kRegistryKindKey;
    child.serial = serialCounter_++;
    child.parentSerial = static_cast<uint32_t>(front_serial);
    child.depth = front_depth + 1;
    child.rootKey = root;
    child.name.assign(name.data(), length);
    child.path = front_path.empty() ? child.name : front_path + u"\\" + child.name;
    child.lastWriteTime = last_write;
    queue_.push_back(std::move(child));
  }
  info.Clear();  // closes the key
  return status;
}

NimboStatus KeyWalker::Next() {
  if (valuesPending_) {
    if (valueIndex_ >= keyInfo_.valueCount) {
      valuesPending_ = false;
    } else {
      output_.Clear();
      output_.serial = serialCounter_++;
      output_.parentSerial = static_cast<uint32_t>(current_.serial);
      output_.depth = current_.depth;
      output_.path = current_.path;
      output_.rootKey = current_.rootKey;
      output_.lastWriteTime = current_.lastWriteTime;
      (void)ReadValueAt(&keyInfo_, valueIndex_, &output_);
      ++valueIndex_;
      return kStatusSuccess;
    }
  }
  const NimboStatus expanded = ExpandFront();
  if (expanded == kStatusOutOfRange) return TK_FAIL(kStatusOutOfRange);
  current_ = queue_.front();
  output_ = current_;
  queue_.pop_front();
  valuesPending_ = true;

  keyInfo_.Clear();
  valueIndex_ = 0;
  HKEY key = nullptr;
  if (winemu::RegOpenKeyExW(current_.rootKey, current_.path.c_str(), 0, kReadAccess, &key) ==
      winemu::ERROR_SUCCESS) {
    keyInfo_.key = key;
    if (QueryKeyInfo(&keyInfo_) != kStatusSuccess) {
      valuesPending_ = false;
    } else {
      output_.lastWriteTime = keyInfo_.lastWriteTime;
    }
  }
  if (keyInfo_.valueCount == 0 || current_.depth >= maxDepth_) valuesPending_ = false;
  return kStatusSuccess;
}

void KeyWalker::Reset() {
  if (started_) {
    keyInfo_.Clear();
    started_ = false;
  }
  queue_.clear();
  current_.Clear();
  output_.Clear();
  valueIndex_ = 0;
  serialCounter_ = 0;
  valuesPending_ = false;
}

}  // namespace RegistryApi
