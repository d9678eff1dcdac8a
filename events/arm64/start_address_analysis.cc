#include "events/arm64/start_address_analysis.h"

#include <cstring>
#include <vector>

#include "core/logging/logging.h"
#include "events/arm64/process_memory_utils.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/process/process_image_paths.h"
#include "winemu/processes/processes.h"

namespace {

constexpr uint32_t kHeadBytes = 4096;
constexpr uint32_t kLargestTable = 0x2000000;

const char16_t* const kSystemModules[15] = {
    u"ntdll.dll",   u"kernel32.dll", u"kernelbase.dll", u"win32u.dll",   u"user32.dll",
    u"gdi32.dll",   u"sechost.dll",  u"advapi32.dll",   u"ws2_32.dll",   u"winhttp.dll",
    u"wininet.dll", u"urlmon.dll",   u"mswsock.dll",    u"wintrust.dll", u"crypt32.dll"};

template <typename T>
T At(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

// The lower-case file mapped at address, or false.
bool MappedName(winemu::HANDLE process, uint64_t address, WString& name) {
  if (PlatformProcesses::GetMappedFileName(process, address, name) != kStatusSuccess) return false;
  for (char16_t& c : name) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return true;
}

bool MappedNameEndsWith(winemu::HANDLE process, uint64_t address,
                        std::initializer_list<const char16_t*> suffixes) {
  WString name;
  if (!MappedName(process, address, name)) return false;
  for (const char16_t* suffix : suffixes) {
    if (StealthCallStack::WideEndsWith(name, suffix)) return true;
  }
  return false;
}

bool Match(const uint8_t* b, size_t at, std::initializer_list<uint8_t> bytes) {
  for (uint8_t value : bytes) {
    if (b[at++] != value) return false;
  }
  return true;
}

// The section header (40 bytes) holding rva, by virtual address and raw size.
const uint8_t* SectionOf(const PeHeaderFacts& facts, uint32_t rva) {
  for (size_t at = 0; at + 40 <= facts.sections.size(); at += 40) {
    const auto* header = reinterpret_cast<const uint8_t*>(facts.sections.data() + at);
    const uint32_t va = At<uint32_t>(header, 12);
    const uint32_t raw = At<uint32_t>(header, 16);
    if (va <= rva && rva - va < raw) return header;
  }
  return nullptr;
}

NimboStatus Fail(NimboStatus status) {
  TK_TRACE_CLEANUP(status);
  return status;
}

// Reads `length` bytes of the file at the file position of rva.
NimboStatus ReadAtRva(Vantrell::File& file, const PeHeaderFacts& facts, uint32_t rva, void* out,
                      size_t length) {
  if (facts.sections.empty()) return Fail(kStatusInvalidParameter);
  const uint8_t* section = SectionOf(facts, rva);
  if (section == nullptr) return Fail(kStatusInvalidOrUnpermittedStateEncountered);
  const int64_t position =
      static_cast<int64_t>(At<uint32_t>(section, 20)) + (rva - At<uint32_t>(section, 12));
  int64_t now = 0;
  if (file.Seek(position, 0, &now) != kStatusSuccess) return Fail(kStatusIOError);
  if (file.Read(out, length, true) != static_cast<int64_t>(length)) {
    return Fail(kStatusExternalFailure);
  }
  return kStatusSuccess;
}

}  // namespace

namespace StealthDetection {

NimboStatus IsRuntimeThunk(winemu::HANDLE process, uint64_t address, bool& is_thunk) {
  is_thunk = false;
  uint8_t b[32];
  size_t got = 0;
  if (!winemu::ReadProcessMemory(process, address, b, sizeof(b), &got) || got != sizeof(b)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  // A foreign-function trampoline: mov r11d, 0; mov rax, imm64; mov r10, imm64; jmp r10.
  if (Match(b, 0, {0x41, 0xBB, 0, 0, 0, 0, 0x48, 0xB8}) && Match(b, 16, {0x49, 0xBA}) &&
      Match(b, 26, {0x41, 0xFF, 0xE2})) {
    is_thunk = true;
    return kStatusSuccess;
  }
  const bool mov_jmp = b[0] == 0xB8 && b[5] == 0xE9;
  const uint32_t target32 =
      static_cast<uint32_t>(address) + 10 + static_cast<uint32_t>(At<int32_t>(b, 6));
  if (mov_jmp && MappedNameEndsWith(process, target32, {u"\\ffi_c.so"})) {
    is_thunk = true;
    return kStatusSuccess;
  }
  if (Match(b, 10, {0x48, 0xB8}) && Match(b, 20, {0x48, 0xFF, 0xE0}) &&
      MappedNameEndsWith(process, At<uint64_t>(b, 12), {u"\\clr.dll", u"\\mscorwks.dll"})) {
    is_thunk = true;
    return kStatusSuccess;
  }
  if (mov_jmp) {
    uint8_t table[64];
    if (winemu::ReadProcessMemory(process, target32, table, sizeof(table), &got) &&
        got == sizeof(table)) {
      bool all = true;
      for (size_t offset = 0; offset < 60 && all; ++offset) {
        all = MappedNameEndsWith(process, At<uint32_t>(table, offset),
                                 {u"\\clr.dll", u"\\mscorwks.dll"});
      }
      if (all) {
        is_thunk = true;
        return kStatusSuccess;
      }
    }
  }
  if (b[0] == 0x5A && b[1] == 0xB8 && b[6] == 0x50 && b[7] == 0x52 && b[8] == 0xE9) {
    const uint64_t target =
        address + 13 + static_cast<uint64_t>(static_cast<int64_t>(At<int32_t>(b, 9)));
    WString name;
    if (MappedName(process, target, name) && !ModuleNameInList(name, kSystemModules)) {
      is_thunk = true;
    }
  }
  return kStatusSuccess;
}

NimboStatus IsJitAddress(winemu::HANDLE process, uint64_t address, bool* is_jit) {
  if (is_jit == nullptr) return kStatusInvalidParameter;
  bool thunk = false;
  const NimboStatus status = IsRuntimeThunk(process, address, thunk);
  *is_jit = status == kStatusSuccess && thunk;
  return status;
}

}  // namespace StealthDetection

namespace StealthPEInfo {

void SizeStartBuffers(PeHeaderFacts& facts) {
  if (facts.startRva == 0) return;
  const uint8_t* section = SectionOf(facts, facts.startRva);
  if (section == nullptr) return;
  const uint32_t end = At<uint32_t>(section, 12) + At<uint32_t>(section, 16);
  const uint32_t remaining = end - facts.startRva;
  const size_t count = remaining > 31 ? 32 : remaining;
  facts.startBytes.assign(count, '\0');
  facts.startMask.assign(count + 8, '\0');
}

NimboStatus ParseHeaders(PeHeaderFacts& facts, const std::string& head) {
  const auto* b = reinterpret_cast<const uint8_t*>(head.data());
  const size_t size = head.size();
  if (size < 64) return Fail(kStatusInvalidParameter);
  if (b[0] != 'M' || b[1] != 'Z') return Fail(kStatusInvalidValue);
  facts.ntHeaderOffset = At<uint32_t>(b, 60);
  const uint64_t nt = facts.ntHeaderOffset;
  if (nt + 264 > size) return Fail(kStatusInvalidValue);
  if (!Match(b, nt, {'P', 'E', 0, 0})) return Fail(kStatusInvalidValue);
  facts.machine = At<uint16_t>(b, nt + 4);
  facts.sectionCount = At<uint16_t>(b, nt + 6);
  facts.timeDateStamp = At<uint32_t>(b, nt + 8);
  facts.symbolTablePointer = At<uint32_t>(b, nt + 12);
  facts.symbolCount = At<uint32_t>(b, nt + 16);
  const uint16_t optional_size = At<uint16_t>(b, nt + 20);
  facts.characteristics = At<uint16_t>(b, nt + 22);
  if (nt >= 68 && head.find("Rich", 64) < nt) facts.hasRichHeader = 1;
  const uint64_t opt = nt + 24;
  uint64_t directories = 0;
  if (facts.machine == 0x14C) {
    if (nt + 248 > size) return Fail(kStatusInvalidValue);
    directories = opt + 96;
  } else if (facts.machine == 0x8664 || facts.machine == 0xAA64) {
    facts.is64 = 1;
    if (nt + 264 > size) return Fail(kStatusInvalidValue);
    directories = opt + 112;
  } else {
    return Fail(kStatusInvalidValue);
  }
  facts.startRva = At<uint32_t>(b, opt + 16);
  facts.codeSize = At<uint32_t>(b, opt + 4);
  facts.codeBase = At<uint32_t>(b, opt + 20);
  facts.imageSize = At<uint32_t>(b, opt + 56);
  facts.headersSize = At<uint32_t>(b, opt + 60);
  facts.subsystem = At<uint16_t>(b, opt + 68);
  auto directory = [&](unsigned index, uint32_t& rva, uint32_t& length) {
    rva = At<uint32_t>(b, directories + 8 * index);
    length = At<uint32_t>(b, directories + 8 * index + 4);
  };
  directory(0, facts.exportRva, facts.exportSize);
  directory(5, facts.relocationRva, facts.relocationSize);
  directory(12, facts.iatRva, facts.iatSize);
  if (facts.relocationSize > kLargestTable || facts.iatSize > kLargestTable) {
    return Fail(kStatusInvalidValue);
  }
  uint32_t runtime_rva = 0;
  uint32_t runtime_size = 0;
  // Directory 14 lies within the optional header of both forms.
  if (directories + 8 * 15 <= size) directory(14, runtime_rva, runtime_size);
  if (runtime_rva != 0) facts.isDotNet = 1;
  const uint64_t table = opt + optional_size;
  facts.sections.clear();
  for (uint32_t i = 0; i < facts.sectionCount; ++i) {
    if (table + 40 * (uint64_t{i} + 1) > size) return Fail(kStatusInvalidValue);
    facts.sections.append(head, table + 40 * i, 40);
  }
  SizeStartBuffers(facts);
  for (size_t at = 0; at + 40 <= facts.sections.size(); at += 40) {
    const auto* header = reinterpret_cast<const uint8_t*>(facts.sections.data() + at);
    const uint32_t characteristics = At<uint32_t>(header, 36);
    if ((characteristics & 0x20) == 0 || (characteristics & 0x20000000) == 0) continue;
    facts.codeSectionRva = At<uint32_t>(header, 12);
    facts.codeSectionSize = At<uint32_t>(header, 16);
    const uint64_t end = uint64_t{facts.codeSectionRva} + facts.codeSectionSize;
    if (facts.iatSize != 0 && facts.iatRva >= facts.codeSectionRva && facts.iatRva < end) {
      if (facts.iatRva == facts.codeSectionRva && facts.iatSize <= facts.codeSectionSize) {
        facts.codeSectionRva += facts.iatSize;
        facts.codeSectionSize -= facts.iatSize;
      } else if (uint64_t{facts.iatRva} + facts.iatSize == end) {
        facts.codeSectionSize -= facts.iatSize;
      }
    }
    break;
  }
  return kStatusSuccess;
}

NimboStatus MaskRelocations(const PeHeaderFacts& facts, const uint8_t* relocations, size_t length,
                            uint32_t start_rva, size_t start_length, std::string& mask) {
  if (relocations == nullptr) return Fail(kStatusInvalidParameter);
  if (length < 8 || mask.size() != start_length + 8) return Fail(kStatusInvalidValue);
  size_t at = 0;
  while (true) {
    const uint32_t page = At<uint32_t>(relocations, at);
    const uint32_t block_size = At<uint32_t>(relocations, at + 4);
    if (block_size == 0 || page == 0) return kStatusSuccess;
    if (block_size < 8 || block_size > length - at) return Fail(kStatusInvalidValue);
    for (size_t entry = at + 8; entry + 2 <= at + block_size; entry += 2) {
      const uint16_t value = At<uint16_t>(relocations, entry);
      const uint32_t type = value >> 12;
      if (type == 0) continue;
      const uint64_t address = uint64_t{page} + (value & 0xFFF);
      if (address < start_rva || address >= uint64_t{start_rva} + start_length) continue;
      size_t changed = facts.machine == 0x14C ? 4 : 8;
      if (type == 10) changed = 8;
      if (type == 3) changed = 4;
      if (type == 1 || type == 2) changed = 2;
      const size_t from = static_cast<size_t>(address - start_rva);
      for (size_t i = from; i < from + changed && i < mask.size(); ++i) mask[i] = '*';
    }
    at += block_size;
    if (length - at < 8) return Fail(kStatusInvalidValue);
  }
}

bool CompareMasked(const uint8_t* file_bytes, const uint8_t* memory_bytes, const char* mask,
                   size_t length, int& differences) {
  differences = 0;
  if (file_bytes == nullptr || memory_bytes == nullptr || mask == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    if (file_bytes[i] != memory_bytes[i] && mask[i] != '*') ++differences;
  }
  return differences != 0;
}

NimboStatus ReadFromFile(PeHeaderFacts& facts, const WString& path, uint32_t start_rva) {
  Vantrell::File file;
  NimboStatus status = PlatformFile::OpenForScan(file, path, false);
  if (status != kStatusSuccess) return Fail(status);
  std::string head(kHeadBytes, '\0');
  if (file.Read(head.data(), head.size(), true) != static_cast<int64_t>(head.size())) {
    return Fail(kStatusExternalFailure);
  }
  if (ParseHeaders(facts, head) != kStatusSuccess) return Fail(kStatusInvalidValue);
  facts.parsed = 1;
  if (start_rva != 0) {
    facts.startRva = start_rva;
    facts.startBytes.clear();
    facts.startMask.clear();
    SizeStartBuffers(facts);
  }
  const uint8_t* start_section = nullptr;
  if (facts.startRva != 0 && !facts.startBytes.empty()) {
    TK_RETURN_IF_ERROR(
        ReadAtRva(file, facts, facts.startRva, facts.startBytes.data(), facts.startBytes.size()));
    start_section = SectionOf(facts, facts.startRva);
  }
  for (size_t at = 0; at + 40 <= facts.sections.size(); at += 40) {
    bool all_zero = true;
    for (size_t i = 0; i < 8; ++i) all_zero = all_zero && facts.sections[at + i] == '\0';
    if (all_zero) facts.suspicious = 1;
  }
  if (start_section != nullptr) {
    const uint32_t characteristics = At<uint32_t>(start_section, 36);
    const bool init_code = (characteristics & 0x2000000) != 0 &&
                           std::memcmp(start_section, "INIT", 4) == 0 && start_section[4] == 0 &&
                           (facts.subsystem & 1) != 0;
    if ((characteristics & 0x80000000) != 0 && !init_code) facts.suspicious = 1;
  }
  const auto* start = reinterpret_cast<const uint8_t*>(facts.startBytes.data());
  if (facts.startBytes.size() > 9 && start[0] == 0xEB && start[1] == 0x08 &&
      Match(start, 6, {0, 0, 0, 0})) {
    facts.suspicious = 1;
  }
  if (facts.relocationSize >= 1 && facts.relocationSize <= 0x1FFFFFF) {
    std::vector<uint8_t> relocations(facts.relocationSize + 8, 0);
    TK_RETURN_IF_ERROR(
        ReadAtRva(file, facts, facts.relocationRva, relocations.data(), facts.relocationSize));
    if (!facts.startBytes.empty() && !facts.startMask.empty()) {
      const NimboStatus masked =
          MaskRelocations(facts, relocations.data(), relocations.size(), facts.startRva,
                          facts.startBytes.size(), facts.startMask);
      if (masked != kStatusSuccess) TK_TRACE_SET(masked);
    }
  }
  return kStatusSuccess;
}

NimboStatus LoadForOffset(PeHeaderFacts& facts, const WString& path, const void*, uint32_t offset) {
  const NimboStatus status = ReadFromFile(facts, path, offset);
  if (status != kStatusSuccess) return status;
  if (facts.startMask.size() > facts.startBytes.size())
    facts.startMask.resize(facts.startBytes.size());
  return kStatusSuccess;
}

bool CountMaskedDifferences(const uint8_t* expected, const uint8_t* read, const char* mask,
                            size_t length, int* count) {
  if (count == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return false;
  }
  return CompareMasked(expected, read, mask, length, *count);
}

}  // namespace StealthPEInfo
