#include "Kernel/KernelEmu/kernel_file_facts.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>

namespace kernelemu {

namespace {

std::vector<SystemModule> DefaultModules() {
  return {
      {u"\\SystemRoot\\system32\\ntoskrnl.exe", 0xFFFFF80010000000ull, 0x1000000},
      {u"\\SystemRoot\\system32\\CI.dll", kDefaultCodeIntegrityBase, kDefaultCodeIntegritySize}};
}

struct FileFacts {
  std::mutex lock;
  std::map<std::u16string, uint32_t> tags;
  std::vector<SystemModule> modules = DefaultModules();
};
FileFacts& Facts() {
  static FileFacts* facts = new FileFacts;
  return *facts;
}

}  // namespace

NTSTATUS FltQueryFileIdInformation(const FileObject* file, uint8_t out[FileIdInformationBytes]) {
  if (file == nullptr) return STATUS_INVALID_PARAMETER;
  const std::string path = LinuxPathOfNtPath(file->name);
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  const uint64_t serial = st.st_dev;
  const uint64_t id_low = st.st_ino;
  const uint64_t id_high = 0;
  std::memcpy(out, &serial, 8);
  std::memcpy(out + 8, &id_low, 8);
  std::memcpy(out + 16, &id_high, 8);
  return STATUS_SUCCESS;
}

NTSTATUS FltQueryFileReparseTag(const FileObject* file, uint32_t* tag) {
  if (file == nullptr) return STATUS_INVALID_PARAMETER;
  {
    FileFacts& f = Facts();
    std::lock_guard guard(f.lock);
    auto it = f.tags.find(file->name);
    if (it != f.tags.end()) {
      *tag = it->second;
      return STATUS_SUCCESS;
    }
  }
  const std::string path = LinuxPathOfNtPath(file->name);
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  *tag = S_ISLNK(st.st_mode) ? IO_REPARSE_TAG_SYMLINK : 0;
  return STATUS_SUCCESS;
}

void SetFileReparseTag(std::u16string_view nt_path, uint32_t tag) {
  FileFacts& f = Facts();
  std::lock_guard guard(f.lock);
  if (tag == 0) {
    f.tags.erase(std::u16string(nt_path));
  } else {
    f.tags[std::u16string(nt_path)] = tag;
  }
}

void ClearFileReparseTags() {
  FileFacts& f = Facts();
  std::lock_guard guard(f.lock);
  f.tags.clear();
}

NTSTATUS AuxKlibQueryModuleInformation(std::vector<SystemModule>* modules) {
  FileFacts& f = Facts();
  std::lock_guard guard(f.lock);
  *modules = f.modules;
  return STATUS_SUCCESS;
}

void SetSystemModules(std::vector<SystemModule> modules) {
  FileFacts& f = Facts();
  std::lock_guard guard(f.lock);
  f.modules = std::move(modules);
}

void ResetSystemModules() { SetSystemModules(DefaultModules()); }

}  // namespace kernelemu
