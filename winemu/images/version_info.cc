#include "winemu/images/version_info.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "winemu/base/wstring.h"
#include "winemu/files/access_time.h"
#include "winemu/files/file_view_guard.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/images/nt_headers.h"

namespace winemu {
namespace {

constexpr uint16_t kRtVersion = 16;

std::function<void()>& MappedHook() {
  static std::function<void()>* hook = new std::function<void()>;
  return *hook;
}

// The file at a drive path mapped read-only for the resource walk: only the
// pages the walk touches are read, however large the file. The view is
// guarded: a page another program cut off the file reads as zeros and marks
// the view faulted (Faulted), so the walk's answer is not the file's.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_ != nullptr) (void)UnmapGuardedFileView(data_);
  }
  // False with the last error set.
  bool Open(const char16_t* path) {
    if (path == nullptr || *path == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    std::string linux_path;
    if (!DosPathToLinux(WStringView(path), &linux_path)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    const int fd = OpenKeepingAccessTime(linux_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
      return false;
    }
    size_ = static_cast<size_t>(info.st_size);
    if (size_ > 0) {
      void* mapped = MapGuardedFileView(fd, size_, 0, MAP_PRIVATE);
      if (mapped == nullptr) {
        const int err = errno;
        close(fd);
        size_ = 0;
        SetLastErrorFromErrno(err);
        return false;
      }
      data_ = static_cast<uint8_t*>(mapped);
    }
    close(fd);
    if (MappedHook()) MappedHook()();
    return true;
  }
  const uint8_t* data() const { return data_; }
  bool Faulted() const { return data_ != nullptr && GuardedFileViewFaulted(data_); }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The RT_VERSION bytes of the mapped file, or false with the last error set.
bool WalkToVersionResource(const MappedFile& file, std::vector<uint8_t>* out) {
  const uint8_t* nt = RtlImageNtHeader(file.data(), file.size());
  if (nt == nullptr || std::memcmp(nt, "PE\0\0", 4) != 0) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  uint64_t offset = 0;
  uint32_t length = 0;
  if (!FindFirstResource(file.data(), file.size(), kRtVersion, &offset, &length) || length < 6) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  out->assign(file.data() + offset, file.data() + offset + length);
  return true;
}

// The file's RT_VERSION bytes, or false with the last error set:
// ERROR_SWAPERROR (an in-page error) when a page the walk read was cut off
// the file meanwhile, whatever the walk found in the zeros read instead.
bool VersionResource(const char16_t* path, std::vector<uint8_t>* out) {
  MappedFile file;
  if (!file.Open(path)) return false;
  const bool found = WalkToVersionResource(file, out);
  if (file.Faulted()) {
    out->clear();
    SetLastError(ERROR_SWAPERROR);
    return false;
  }
  return found;
}

uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

size_t Align4(size_t at) { return (at + 3) & ~static_cast<size_t>(3); }

// One node of the block: [at, end) with its key, value and children.
struct Node {
  size_t at = 0;
  size_t end = 0;
  size_t key = 0;
  size_t key_units = 0;
  size_t value = 0;
  size_t value_bytes = 0;
  uint16_t value_length = 0;
  size_t children = 0;
};

bool ReadNode(const uint8_t* block, size_t at, size_t limit, Node* node) {
  if (at + 6 > limit) return false;
  const size_t length = U16(block + at);
  if (length < 6 || length > limit - at) return false;
  node->at = at;
  node->end = at + length;
  node->key = at + 6;
  size_t p = node->key;
  while (true) {
    if (p + 2 > node->end) return false;
    if (U16(block + p) == 0) break;
    p += 2;
  }
  node->key_units = (p - node->key) / 2;
  node->value = Align4(p + 2);
  node->value_length = U16(block + at + 2);
  const bool text = U16(block + at + 4) == 1;
  node->value_bytes = text ? 2u * node->value_length : node->value_length;
  if (node->value > node->end) node->value = node->end;
  if (node->value_bytes > node->end - node->value) node->value_bytes = node->end - node->value;
  node->children = Align4(node->value + node->value_bytes);
  return true;
}

char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool KeyEquals(const uint8_t* block, const Node& node, WStringView part) {
  if (node.key_units != part.size()) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    if (Fold(U16(block + node.key + 2 * i)) != Fold(part[i])) return false;
  }
  return true;
}

}  // namespace

void SetVersionInfoMappedHookForTesting(std::function<void()> hook) {
  MappedHook() = std::move(hook);
}

DWORD GetFileVersionInfoSizeExW(DWORD, const char16_t* path, DWORD* handle) {
  if (handle != nullptr) *handle = 0;
  std::vector<uint8_t> resource;
  if (!VersionResource(path, &resource)) return 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(resource.size());
}

bool GetFileVersionInfoExW(DWORD, const char16_t* path, DWORD, DWORD length, void* data) {
  if (data == nullptr || length < 6) {
    SetLastError(data == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::vector<uint8_t> resource;
  if (!VersionResource(path, &resource)) return false;
  const size_t copied = resource.size() < length ? resource.size() : length;
  std::memcpy(data, resource.data(), copied);
  // The root's length bounds every query: never beyond what was copied.
  auto* bytes = static_cast<uint8_t*>(data);
  if (U16(bytes) > copied) {
    const uint16_t clamped = static_cast<uint16_t>(copied > 0xFFFF ? 0xFFFF : copied);
    std::memcpy(bytes, &clamped, 2);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool VerQueryValueW(const void* block, const char16_t* sub_block, void** buffer, uint32_t* length) {
  if (block == nullptr || sub_block == nullptr || buffer == nullptr || length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(block);
  Node node;
  if (!ReadNode(bytes, 0, U16(bytes), &node)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  WStringView rest(sub_block);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == u'\\') rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t cut = rest.find(u'\\');
    const WStringView part = rest.substr(0, cut);
    rest = cut == WStringView::npos ? WStringView() : rest.substr(cut);
    bool found = false;
    Node child;
    for (size_t at = node.children; at + 6 <= node.end;) {
      if (!ReadNode(bytes, at, node.end, &child)) break;
      if (KeyEquals(bytes, child, part)) {
        found = true;
        break;
      }
      at = Align4(child.end);
    }
    if (!found) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return false;
    }
    node = child;
  }
  *buffer = const_cast<uint8_t*>(bytes + node.value);
  *length = node.value_length;
  if (node.value_bytes <
      (U16(bytes + node.at + 4) == 1 ? 2u * node.value_length : node.value_length)) {
    *length = static_cast<uint32_t>(U16(bytes + node.at + 4) == 1 ? node.value_bytes / 2
                                                                  : node.value_bytes);
  }
  return true;
}

}  // namespace winemu
