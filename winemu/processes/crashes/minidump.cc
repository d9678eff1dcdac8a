// The minidump writer: small streams built in memory, the memory ranges
// copied from the process in chunks after them.
#include "winemu/processes/crashes/minidump.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/crashes/crash_exceptions.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

constexpr uint64_t kLargestPartialRegion = 64ull << 20;
constexpr size_t kChunk = 1 << 20;

std::mutex& CopyHookLock() {
  static std::mutex lock;
  return lock;
}
std::function<void(uint64_t)>& CopyHook() {
  static std::function<void(uint64_t)> hook;
  return hook;
}

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string perms;
  uint64_t inode = 0;
  std::string path;
};

std::vector<Mapping> ReadMaps(DWORD pid) {
  std::vector<Mapping> maps;
  std::string text;
  if (!internal::ReadProcFile(pid, "maps", &text)) return maps;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    Mapping m;
    char perms[8] = {};
    unsigned long long start = 0, stop = 0, inode = 0;
    int name_at = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %llu %n", &start, &stop, perms, &inode,
                    &name_at) < 4) {
      continue;
    }
    m.start = start;
    m.end = stop;
    m.perms = perms;
    m.inode = inode;
    m.path = line.substr(static_cast<size_t>(name_at));
    while (!m.path.empty() && m.path.back() == ' ') m.path.pop_back();
    maps.push_back(std::move(m));
  }
  return maps;
}

std::vector<DWORD> ReadThreads(DWORD pid) {
  std::vector<DWORD> threads;
  const std::string name = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(name.c_str());
  if (dir == nullptr) return threads;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
      threads.push_back(static_cast<DWORD>(std::strtoul(entry->d_name, nullptr, 10)));
    }
  }
  closedir(dir);
  return threads;
}

class Buffer {
 public:
  template <typename T>
  void Put(const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    data_.insert(data_.end(), bytes, bytes + sizeof(T));
  }
  void PutBytes(const void* bytes, size_t size) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    data_.insert(data_.end(), b, b + size);
  }
  void Zeros(size_t size) { data_.insert(data_.end(), size, 0); }
  void Align(size_t to) {
    while (data_.size() % to != 0) data_.push_back(0);
  }
  template <typename T>
  void PutAt(size_t offset, const T& value) {
    std::memcpy(data_.data() + offset, &value, sizeof(T));
  }
  size_t size() const { return data_.size(); }
  const uint8_t* data() const { return data_.data(); }

 private:
  std::vector<uint8_t> data_;
};

bool WriteAll(HANDLE file, const void* data, size_t size) {
  const auto* at = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const DWORD part = size > kChunk ? static_cast<DWORD>(kChunk) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, at, part, &written, nullptr)) return false;
    at += part;
    size -= part;
  }
  return true;
}

struct Range {
  uint64_t start;
  uint64_t size;
};

}  // namespace

bool MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, uint32_t dump_type,
                       const MINIDUMP_EXCEPTION_INFORMATION* exception_param, const void*,
                       const void* callback_param) {
  if (GetProcessId(process) != process_id) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const auto* callback = static_cast<const MINIDUMP_CALLBACK_INFORMATION*>(callback_param);
  // True when the caller's callback ends the dump here (the last error
  // then says so).
  const auto canceled = [callback, process_id] {
    if (callback == nullptr || callback->CallbackRoutine == nullptr) return false;
    MINIDUMP_CALLBACK_INPUT input;
    input.ProcessId = process_id;
    input.CallbackType = CancelCallback;
    MINIDUMP_CALLBACK_OUTPUT output;
    if (!callback->CallbackRoutine(callback->CallbackParam, &input, &output) ||
        output.Cancel == 0) {
      return false;
    }
    SetLastError(ERROR_CANCELLED);
    return true;
  };
  if (canceled()) return false;
  const std::vector<Mapping> maps = ReadMaps(process_id);
  if (maps.empty()) {
    SetLastError(ERROR_NOT_FOUND);
    return false;
  }
  const std::vector<DWORD> threads = ReadThreads(process_id);

  // Modules: each file from its lowest to its highest mapping.
  struct Module {
    uint64_t base = ~uint64_t{0};
    uint64_t end = 0;
  };
  std::map<std::string, Module> modules;
  for (const Mapping& m : maps) {
    if (m.inode == 0 || m.path.empty() || m.path[0] != '/') continue;
    Module& module = modules[m.path];
    if (m.start < module.base) module.base = m.start;
    if (m.end > module.end) module.end = m.end;
  }
  std::vector<Range> ranges;
  for (const Mapping& m : maps) {
    if (m.perms.empty() || m.perms[0] != 'r' || m.path == "[vvar]") continue;
    const bool full = (dump_type & MiniDumpWithFullMemory) != 0;
    const bool writable_private = m.perms.size() > 3 && m.perms[1] == 'w' && m.perms[3] == 'p' &&
                                  m.inode == 0 && m.end - m.start <= kLargestPartialRegion;
    if (full || writable_private) ranges.push_back({m.start, m.end - m.start});
  }

  constexpr uint32_t kStreams = 6;
  Buffer out;
  const uint32_t directory_rva = 32;
  out.Put(kMiniDumpSignature);
  out.Put(kMiniDumpVersion);
  out.Put(kStreams);
  out.Put(directory_rva);
  out.Put(uint32_t{0});                                // checksum
  out.Put(static_cast<uint32_t>(std::time(nullptr)));  // time stamp
  out.Put(static_cast<uint64_t>(dump_type));           // flags
  out.Zeros(kStreams * 12);
  uint32_t stream_index = 0;
  auto begin_stream = [&](uint32_t type) {
    out.Align(8);
    const size_t entry = directory_rva + stream_index++ * 12;
    out.PutAt(entry, type);
    out.PutAt(entry + 8, static_cast<uint32_t>(out.size()));
    return entry;
  };
  auto end_stream = [&](size_t entry) {
    uint32_t rva = 0;
    std::memcpy(&rva, out.data() + entry + 8, 4);
    out.PutAt(entry + 4, static_cast<uint32_t>(out.size() - rva));
  };

  // System information: an Arm64 machine.
  size_t entry = begin_stream(SystemInfoStream);
  out.Put(uint16_t{12});  // PROCESSOR_ARCHITECTURE_ARM64
  out.Put(uint16_t{8});
  out.Put(uint16_t{0});
  out.Put(static_cast<uint8_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  out.Put(uint8_t{1});  // workstation
  out.Put(uint32_t{10});
  out.Put(uint32_t{0});
  out.Put(uint32_t{22621});
  out.Put(uint32_t{2});  // VER_PLATFORM_WIN32_NT
  out.Put(uint32_t{0});  // no service-pack text
  out.Zeros(4 + 24);
  end_stream(entry);

  entry = begin_stream(MiscInfoStream);
  out.Put(uint32_t{24});
  out.Put(uint32_t{1});  // MINIDUMP_MISC1_PROCESS_ID
  out.Put(process_id);
  out.Zeros(12);
  end_stream(entry);

  entry = begin_stream(ThreadListStream);
  out.Put(static_cast<uint32_t>(threads.size()));
  for (DWORD thread : threads) {
    out.Put(thread);
    out.Zeros(44);  // suspend count .. context: not available without tracing
  }
  end_stream(entry);

  entry = begin_stream(ExceptionStream);
  EXCEPTION_RECORD record;
  bool have_record = false;
  if (exception_param != nullptr && exception_param->ExceptionPointers != 0) {
    EXCEPTION_POINTERS pointers;
    size_t got = 0;
    if (exception_param->ClientPointers != 0) {
      have_record = ReadProcessMemory(process, exception_param->ExceptionPointers, &pointers,
                                      sizeof(pointers), &got) &&
                    ReadProcessMemory(process, reinterpret_cast<uint64_t>(pointers.ExceptionRecord),
                                      &record, sizeof(record), &got);
    } else {
      const auto* local = reinterpret_cast<const EXCEPTION_POINTERS*>(
          static_cast<uintptr_t>(exception_param->ExceptionPointers));
      record = *local->ExceptionRecord;
      have_record = true;
    }
  }
  out.Put(exception_param != nullptr ? exception_param->ThreadId : DWORD{0});
  out.Put(uint32_t{0});
  out.Put(have_record ? record.ExceptionCode : DWORD{0});
  out.Put(have_record ? record.ExceptionFlags : DWORD{0});
  out.Put(uint64_t{0});
  out.Put(have_record ? reinterpret_cast<uint64_t>(record.ExceptionAddress) : uint64_t{0});
  out.Put(have_record ? record.NumberParameters : DWORD{0});
  out.Put(uint32_t{0});
  for (DWORD i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) {
    out.Put(have_record ? static_cast<uint64_t>(record.ExceptionInformation[i]) : uint64_t{0});
  }
  out.Zeros(8);  // no thread context
  end_stream(entry);

  // Modules, then their names.
  entry = begin_stream(ModuleListStream);
  out.Put(static_cast<uint32_t>(modules.size()));
  const size_t first_module = out.size();
  out.Zeros(modules.size() * 108);
  end_stream(entry);
  size_t index = 0;
  for (const auto& [path, module] : modules) {
    out.Align(4);
    const auto name_rva = static_cast<uint32_t>(out.size());
    WString dos;
    if (!LinuxPathToDos(path, &dos)) dos = Utf8ToUtf16(path);
    out.Put(static_cast<uint32_t>(dos.size() * 2));
    out.PutBytes(dos.data(), dos.size() * 2);
    out.Put(uint16_t{0});
    const size_t at = first_module + index++ * 108;
    out.PutAt(at, module.base);
    out.PutAt(at + 8, static_cast<uint32_t>(module.end - module.base));
    out.PutAt(at + 20, name_rva);
  }

  entry = begin_stream(Memory64ListStream);
  out.Put(static_cast<uint64_t>(ranges.size()));
  const size_t base_rva_at = out.size();
  out.Put(uint64_t{0});
  for (const Range& r : ranges) {
    out.Put(r.start);
    out.Put(r.size);
  }
  end_stream(entry);
  out.Align(8);
  out.PutAt(base_rva_at, static_cast<uint64_t>(out.size()));

  if (!WriteAll(file, out.data(), out.size())) return false;
  std::function<void(uint64_t)> hook;
  {
    std::lock_guard<std::mutex> hold(CopyHookLock());
    hook = CopyHook();
  }
  std::vector<uint8_t> chunk(kChunk);
  for (const Range& r : ranges) {
    for (uint64_t done = 0; done < r.size; done += kChunk) {
      if (hook) hook(r.start + done);
      if (canceled()) return false;
      const size_t part = r.size - done < kChunk ? static_cast<size_t>(r.size - done) : kChunk;
      size_t got = 0;
      if (!ReadProcessMemory(process, r.start + done, chunk.data(), part, &got)) {
        std::memset(chunk.data() + got, 0, part - got);
      }
      if (!WriteAll(file, chunk.data(), part)) return false;
    }
  }
  return true;
}

void SetMiniDumpCopyHookForTesting(std::function<void(uint64_t)> hook) {
  std::lock_guard<std::mutex> hold(CopyHookLock());
  CopyHook() = std::move(hook);
}

}  // namespace winemu
