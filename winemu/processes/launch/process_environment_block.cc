#include "winemu/processes/launch/process_environment_block.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/internal/environment_block_memory.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/launch/command_line.h"
#include "winemu/processes/process_machine.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

using internal::ProcessObject;

// The test hook and the bytes written into the synthetic ranges.
struct BlockState {
  std::mutex lock;
  ProcessImageHook image_hook;
  std::map<DWORD, uint64_t> image_reads;
  // (pid, start time) -> address -> byte.
  std::map<std::pair<DWORD, uint64_t>, std::map<uint64_t, uint8_t>> overlays;
};

BlockState& State() {
  static BlockState* state = new BlockState;
  return *state;
}

std::vector<std::string> SplitNul(const std::string& data) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find('\0', at);
    if (end == std::string::npos) end = data.size();
    parts.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The facts of the block, each read from /proc on its own.
enum FactPart : uint32_t {
  kCommandLinePart = 0x1,
  kDirectoryPart = 0x2,
  kImagePart = 0x4,
  kEnvironmentPart = 0x8,
  kHandlesPart = 0x10,
  kMachinePart = 0x20,
  kAllParts = 0x3F,
};

// The parts a read at `address` needs when the block is laid out at its
// usual addresses: each text alone for its own range, nothing for the PEB
// (whose only pointer is fixed), everything for the rest (the parameters
// record every length, the 32-bit ranges need the machine).
uint32_t PartsFor(uint64_t address) {
  if (address >= kPeb64Address && address < kPeb64Address + 0x800) return 0;
  if (address >= kCommandLine64Address && address < kCurrentDirectory64Address) {
    return kCommandLinePart;
  }
  if (address >= kCurrentDirectory64Address && address < kImagePath64Address) {
    return kDirectoryPart;
  }
  if (address >= kImagePath64Address && address < kEnvironment64Address) return kImagePart;
  if (address >= kEnvironment64Address && address < kEnvironment64Address + 0x10000000ull) {
    return kEnvironmentPart;
  }
  return kAllParts;
}

// The parameters' directory text of a process whose cwd link reads `cwd`:
// a drive path ending in a backslash.
WString ParametersDirectory(const std::string& cwd) {
  WString directory = DrivePathOfLinuxPath(cwd);
  if (directory.empty() || directory.back() != u'\\') directory.push_back(u'\\');
  return directory;
}

// Reads what the synthetic block says about a live process: the parts
// asked for (a process whose command line cannot be read is gone).
bool ReadImageFacts(const ProcessObject& process, ProcessImageFacts* facts,
                    uint32_t parts = kAllParts) {
  const DWORD pid = process.pid();
  facts->pid = pid;
  if (parts & kCommandLinePart) {
    std::string cmdline;
    if (!internal::ReadProcFile(pid, "cmdline", &cmdline)) return false;
    facts->command_line = BuildWindowsCommandLine(SplitNul(cmdline));
  }
  std::string cwd;
  if ((parts & kDirectoryPart) && internal::ReadProcLink(pid, "cwd", &cwd)) {
    facts->current_directory = ParametersDirectory(cwd);
  }
  std::string exe;
  if ((parts & kImagePart) && internal::ReadProcLink(pid, "exe", &exe)) {
    facts->image_path = DrivePathOfLinuxPath(exe);
  }
  std::string environ_text;
  if ((parts & kEnvironmentPart) && internal::ReadProcFile(pid, "environ", &environ_text)) {
    for (const std::string& entry : SplitNul(environ_text)) {
      if (entry.empty()) continue;
      facts->environment += Utf8ToUtf16(entry);
      facts->environment.push_back(u'\0');
    }
  }
  facts->environment.push_back(u'\0');
  if (parts & kHandlesPart) {
    for (int fd = 0; fd < 3; ++fd) {
      std::string target;
      facts->std_handles[fd] = internal::ReadProcLink(pid, "fd/" + std::to_string(fd), &target)
                                   ? DescriptorHandleValue(fd)
                                   : 0;
    }
  }
  if (parts & kMachinePart) facts->wow64 = internal::Wow64Machine(pid) == IMAGE_FILE_MACHINE_I386;
  return true;
}

void Put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}
void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}
void Put64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

std::vector<uint8_t> TextBytes(const std::u16string& text, bool terminate) {
  std::vector<uint8_t> bytes((text.size() + (terminate ? 1 : 0)) * 2, 0);
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

// A text length in bytes as a counted string holds it (at most 0xFFFE).
uint16_t CountedLength(size_t characters) {
  return static_cast<uint16_t>(std::min<size_t>(characters * 2, 0xFFFE));
}

struct Region {
  uint64_t address;
  std::vector<uint8_t> bytes;
};

// Lays the facts out as the system's structures.
std::vector<Region> LayOut(const ProcessImageFacts& facts) {
  std::vector<Region> regions;

  std::vector<uint8_t> peb(0x800, 0);
  Put64(peb, 0x10, 0x0000000140000000ull);  // image base
  Put64(peb, 0x20, facts.parameters64_address);
  Put32(peb, 0x118, 10);  // OS major version
  regions.push_back({kPeb64Address, std::move(peb)});

  std::vector<uint8_t> parameters(0x440, 0);
  Put32(parameters, 0x00, 0x440);
  Put32(parameters, 0x04, 0x440);
  Put32(parameters, 0x08, 1);  // normalised
  Put64(parameters, 0x20, facts.std_handles[0]);
  Put64(parameters, 0x28, facts.std_handles[1]);
  Put64(parameters, 0x30, facts.std_handles[2]);
  const uint16_t cwd_length = CountedLength(facts.current_directory.size());
  Put16(parameters, 0x38, cwd_length);
  Put16(parameters, 0x3A, static_cast<uint16_t>(std::max<int>(cwd_length + 2, 520)));
  Put64(parameters, 0x40, facts.current_directory64_address);
  const uint16_t image_length = CountedLength(facts.image_path.size());
  Put16(parameters, 0x60, image_length);
  Put16(parameters, 0x62, static_cast<uint16_t>(image_length + 2));
  Put64(parameters, 0x68, kImagePath64Address);
  const int command_length = std::clamp<int>(
      CountedLength(facts.command_line.size()) + facts.command_line_length_adjust, 0, 0xFFFF);
  Put16(parameters, 0x70, static_cast<uint16_t>(command_length));
  Put16(parameters, 0x72, static_cast<uint16_t>(std::min(command_length + 2, 0xFFFF)));
  Put64(parameters, 0x78, facts.command_line64_address);
  Put64(parameters, 0x80, kEnvironment64Address);
  const uint16_t desktop_length = CountedLength(facts.desktop_info.size());
  Put16(parameters, 0xC0, desktop_length);
  Put16(parameters, 0xC2, static_cast<uint16_t>(std::min(desktop_length + 2, 0xFFFF)));
  Put64(parameters, 0xC8, facts.desktop_info64_address);
  Put64(parameters, 0x3F0, facts.environment.size() * 2);
  regions.push_back({facts.parameters64_address, std::move(parameters)});
  regions.push_back({facts.desktop_info64_address, TextBytes(facts.desktop_info, true)});

  regions.push_back({facts.command_line64_address, TextBytes(facts.command_line, true)});
  regions.push_back({facts.current_directory64_address, TextBytes(facts.current_directory, true)});
  regions.push_back({kImagePath64Address, TextBytes(facts.image_path, true)});
  regions.push_back({kEnvironment64Address, TextBytes(facts.environment, false)});

  if (facts.wow64) {
    std::vector<uint8_t> peb32(0x480, 0);
    Put32(peb32, 0x08, 0x00400000);
    Put32(peb32, 0x10, static_cast<uint32_t>(facts.parameters32_address));
    regions.push_back({kPeb32Address, std::move(peb32)});

    std::vector<uint8_t> parameters32(0x2A0, 0);
    Put32(parameters32, 0x00, 0x2A0);
    Put32(parameters32, 0x04, 0x2A0);
    Put32(parameters32, 0x08, 1);
    Put32(parameters32, 0x18, static_cast<uint32_t>(facts.std_handles[0]));
    Put32(parameters32, 0x1C, static_cast<uint32_t>(facts.std_handles[1]));
    Put32(parameters32, 0x20, static_cast<uint32_t>(facts.std_handles[2]));
    Put16(parameters32, 0x24, cwd_length);
    Put16(parameters32, 0x26, static_cast<uint16_t>(std::max<int>(cwd_length + 2, 520)));
    Put32(parameters32, 0x28, static_cast<uint32_t>(facts.current_directory32_address));
    Put16(parameters32, 0x40, static_cast<uint16_t>(command_length));
    Put16(parameters32, 0x42, static_cast<uint16_t>(std::min(command_length + 2, 0xFFFF)));
    Put32(parameters32, 0x44, static_cast<uint32_t>(kCommandLine32Address));
    regions.push_back({facts.parameters32_address, std::move(parameters32)});
    regions.push_back(
        {facts.current_directory32_address, TextBytes(facts.current_directory, true)});
    regions.push_back({kCommandLine32Address, TextBytes(facts.command_line, true)});
  }
  return regions;
}

// The synthetic regions of a process as a read sees them now: the facts,
// the test hook, then the bytes written earlier. Empty when the process is
// gone.
std::vector<Region> CurrentImage(const ProcessObject& process, uint64_t address) {
  ProcessImageHook hook;
  uint64_t read_index = 0;
  BlockState& state = State();
  {
    std::lock_guard<std::mutex> hold(state.lock);
    hook = state.image_hook;
    if (hook) read_index = state.image_reads[process.pid()]++;
  }
  // A hook may move any part, so it gets every fact; otherwise only the
  // parts the address needs are read (a command line takes three reads,
  // and the environment alone may be large).
  ProcessImageFacts facts;
  if (!process.IsAlive() ||
      !ReadImageFacts(process, &facts, hook ? kAllParts : PartsFor(address))) {
    return {};
  }
  if (hook) hook(read_index, address, facts);
  std::vector<Region> regions = LayOut(facts);
  std::lock_guard<std::mutex> hold(state.lock);
  auto overlay = state.overlays.find({process.pid(), process.start_time()});
  if (overlay != state.overlays.end()) {
    for (Region& region : regions) {
      auto it = overlay->second.lower_bound(region.address);
      for (; it != overlay->second.end() && it->first < region.address + region.bytes.size();
           ++it) {
        region.bytes[it->first - region.address] = it->second;
      }
    }
  }
  return regions;
}

const Region* FindRegion(const std::vector<Region>& regions, uint64_t address) {
  for (const Region& region : regions) {
    if (address >= region.address && address < region.address + region.bytes.size()) {
      return &region;
    }
  }
  return nullptr;
}

}  // namespace

namespace internal {

bool InEnvironmentBlockRange(uint64_t address, bool wow64) {
  if (address >= kPeb64Address && address < kEnvironment64Address + 0x10000000ull) return true;
  return wow64 && address >= kCurrentDirectory32Address && address < kPeb32Address + 0x1000;
}

bool ReadEnvironmentBlock(const ProcessObject& process, uint64_t address, void* buffer, size_t size,
                          size_t* bytes_read) {
  const std::vector<Region> regions = CurrentImage(process, address);
  const Region* region = FindRegion(regions, address);
  if (region == nullptr) {
    SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  const size_t offset = static_cast<size_t>(address - region->address);
  const size_t available = region->bytes.size() - offset;
  const size_t copied = std::min(available, size);
  std::memcpy(buffer, region->bytes.data() + offset, copied);
  if (bytes_read != nullptr) *bytes_read = copied;
  if (copied < size) {
    SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  return true;
}

bool WriteEnvironmentBlock(const ProcessObject& process, uint64_t address, const void* buffer,
                           size_t size, size_t* bytes_written) {
  const std::vector<Region> regions = CurrentImage(process, address);
  const Region* region = FindRegion(regions, address);
  if (region == nullptr || address - region->address + size > region->bytes.size()) {
    SetLastError(ERROR_NOACCESS);
    return false;
  }
  // Only the bytes that differ from what the block says now are kept, so
  // the fields generated from /proc (lengths, texts) stay live.
  const auto* source = static_cast<const uint8_t*>(buffer);
  const size_t offset = static_cast<size_t>(address - region->address);
  for (int slot = 0; slot < 3; ++slot) {
    const uint64_t field = kParameters64Address + 0x20 + 8 * static_cast<uint64_t>(slot);
    if (field < address || field + 8 > address + size) continue;
    uint64_t value = 0;
    uint64_t before = 0;
    std::memcpy(&value, source + (field - address), sizeof(value));
    std::memcpy(&before, region->bytes.data() + (field - region->address), sizeof(before));
    if (value != before && !PlaceChildStdHandle(process, slot, value)) return false;
  }
  BlockState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto& overlay = state.overlays[{process.pid(), process.start_time()}];
  for (size_t i = 0; i < size; ++i) {
    if (source[i] != region->bytes[offset + i]) overlay[address + i] = source[i];
  }
  if (bytes_written != nullptr) *bytes_written = size;
  return true;
}

}  // namespace internal

bool QueryProcessCurrentDirectory(HANDLE process, WString* directory) {
  DWORD error = 0;
  auto object = internal::ResolveProcess(process, PROCESS_VM_READ, 0, &error);
  if (!object) {
    SetLastError(error);
    return false;
  }
  BlockState& state = State();
  bool plain = !internal::IsEmulatedProcess(object->pid());
  if (plain) {
    std::lock_guard<std::mutex> hold(state.lock);
    plain = !state.image_hook &&
            state.overlays.find({object->pid(), object->start_time()}) == state.overlays.end();
  }
  if (!plain) {
    // A hook, written bytes or emulated memory may move the text: it is
    // read where the parameters point, as any reader of them reads it.
    uint16_t length = 0;
    uint64_t address = 0;
    if (!ReadProcessMemory(process, kParameters64Address + 0x38, &length, sizeof(length),
                           nullptr) ||
        !ReadProcessMemory(process, kParameters64Address + 0x40, &address, sizeof(address),
                           nullptr)) {
      return false;
    }
    WString text((static_cast<size_t>(length) + 1) / 2, u'\0');
    if (length != 0 && !ReadProcessMemory(process, address, text.data(), length, nullptr)) {
      return false;
    }
    *directory = std::move(text);
    return true;
  }
  ProcessImageFacts facts;
  ReadImageFacts(*object, &facts, kDirectoryPart);
  // Still running after the read: the link read was of the handle's
  // process, not of a later one given the same pid.
  if (!object->IsAlive()) {
    SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  *directory = std::move(facts.current_directory);
  return true;
}

bool QueryHeldProcessCurrentDirectory(DWORD pid, WString* directory) {
  BlockState& state = State();
  bool plain = !internal::IsEmulatedProcess(pid);
  if (plain) {
    std::lock_guard<std::mutex> hold(state.lock);
    plain = !state.image_hook;
  }
  if (!plain) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  std::string cwd;
  if (pid == 0 || !internal::ReadProcLink(pid, "cwd", &cwd)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *directory = ParametersDirectory(cwd);
  return true;
}

void SetProcessImageHookForTesting(ProcessImageHook hook) {
  BlockState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.image_hook = std::move(hook);
  state.image_reads.clear();
}

}  // namespace winemu
