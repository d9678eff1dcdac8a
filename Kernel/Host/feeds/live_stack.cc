/*
 * Turns the maps text of a live process into memory regions and finds a thread's likely callers by
 * scanning its stack for return addresses. Both context builders read the regions first, scan
 * against them, and move them into the context last. One reads the stack from the process, the
 * other takes bytes copied earlier; both end in the same word scan. The frames are not a true
 * unwind: a stale return address left on the stack passes the same tests. Address lookups need the
 * regions sorted by base, which is the order maps lists them in.
 */
#include "Kernel/Host/feeds/live_stack.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "Kernel/KernelEmu/kernel_process.h"

namespace driverhost {

using kernelemu::MemoryRegion;

namespace {

// The kernel adds this to the path of a mapped file that has been unlinked.
constexpr std::string_view kDeleted = " (deleted)";
// The longest call instruction the scan knows: FF /2 with a SIB byte and a
// 32-bit displacement.
constexpr size_t kLongestCall = 7;

// The two views point into the maps text, which must outlive the line. A parsed line has at least
// four characters in perms, so later code indexes 0 to 3 unchecked.
struct MapsLine {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string_view perms;
  uint64_t inode = 0;
  std::string_view path;
};

// Leaves *at just past the word, so that calls in a row walk the fields; at the end of the text
// the word is empty.
std::string_view Word(std::string_view text, size_t* at) {
  while (*at < text.size() && text[*at] == ' ') ++*at;
  const size_t begin = *at;
  while (*at < text.size() && text[*at] != ' ') ++*at;
  return text.substr(begin, *at - begin);
}

// The whole word must be hex digits that fit 64 bits: trailing characters or an overflow fail.
bool Hex(std::string_view word, uint64_t* value) {
  const auto result = std::from_chars(word.data(), word.data() + word.size(), *value, 16);
  return !word.empty() && result.ec == std::errc() && result.ptr == word.data() + word.size();
}

// On false *out may be partly filled, so the caller uses a fresh MapsLine for each line.
bool ParseLine(std::string_view line, MapsLine* out) {
  size_t at = 0;
  const std::string_view range = Word(line, &at);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos || !Hex(range.substr(0, dash), &out->start) ||
      !Hex(range.substr(dash + 1), &out->end) || out->end <= out->start) {
    return false;
  }
  out->perms = Word(line, &at);
  if (out->perms.size() < 4) return false;
  (void)Word(line, &at);  // offset
  (void)Word(line, &at);  // device
  const std::string_view inode = Word(line, &at);
  const auto parsed = std::from_chars(inode.data(), inode.data() + inode.size(), out->inode, 10);
  if (inode.empty() || parsed.ec != std::errc()) return false;
  while (at < line.size() && line[at] == ' ') ++at;
  // The path is the rest of the line and not a word, since it may hold spaces.
  out->path = line.substr(at);
  return true;
}

// Leaves out anonymous memory and bracketed names such as [heap], which have inode 0.
bool IsFile(const MapsLine& line) {
  return line.inode != 0 && !line.path.empty() && line.path[0] == '/';
}

// Write is tested before read, so a writable mapping gets the same value whether or not it is
// readable. For example rw-p gives 0x08 for a file and 0x04 without one.
uint32_t ProtectionOf(std::string_view perms, bool file) {
  const bool read = perms[0] == 'r';
  const bool write = perms[1] == 'w';
  const bool execute = perms[2] == 'x';
  // A private writable file mapping is copy-on-write, as an image's data is.
  const bool copy = write && perms[3] == 'p' && file;
  if (execute) {
    if (write) return copy ? 0x80 : 0x40;
    return read ? 0x20 : 0x10;
  }
  if (write) return copy ? 0x08 : 0x04;
  return read ? 0x02 : 0x01;
}

// Rounds down, which needs a power of two: with 64 KiB, 0x55d0c1a23000 becomes 0x55d0c1a20000.
uint64_t Granular(uint64_t address) { return address & ~(kAllocationGranularity - 1); }

// Finds the first region that starts above the address; only the one before it can hold the
// address. The end is exclusive, and the pointer lasts only as long as the vector is unchanged.
const MemoryRegion* RegionOf(const std::vector<MemoryRegion>& regions, uint64_t address) {
  auto it = std::upper_bound(regions.begin(), regions.end(), address,
                             [](uint64_t value, const MemoryRegion& r) { return value < r.base; });
  if (it == regions.begin()) return nullptr;
  --it;
  return address < it->base + it->size ? &*it : nullptr;
}

// Executable memory without a file, such as generated code, does not count, so return addresses
// into it are left out of the frames.
bool IsCode(const MemoryRegion* region) {
  return region != nullptr && (region->protection & kernelemu::kExecuteProtections) != 0 &&
         !region->mapped_file.empty();
}

// Appends to *out (up to max_frames in all) each stack word that is a
// return address: it points into code just after a call instruction.
void ScanWords(const ProcMemory& memory, const std::vector<MemoryRegion>& regions,
               const std::vector<uint64_t>& words, size_t max_frames, std::vector<uint64_t>* out);

}  // namespace

// Works in passes because a line cannot be typed alone: a read-only first mapping is part of an
// image only if a later line of the same file is executable. Lines that do not parse are skipped.
std::vector<MemoryRegion> ParseMemoryRegions(std::string_view maps) {
  std::vector<MapsLine> lines;
  size_t at = 0;
  while (at < maps.size()) {
    const size_t end = std::min(maps.find('\n', at), maps.size());
    MapsLine line;
    if (ParseLine(maps.substr(at, end - at), &line)) lines.push_back(line);
    at = end + 1;
  }
  // A file with an executable mapping is a loaded image: all its mappings
  // are parts of it, allocated from its first one. One entry per file (an
  // image has several mappings), with its device path, made once.
  struct File {
    uint64_t first = 0;
    bool executable = false;
    std::u16string device_path;
  };
  std::vector<File> files;
  // SIZE_MAX marks a line that maps no file.
  std::vector<size_t> file_of(lines.size(), SIZE_MAX);
  {
    std::unordered_map<std::string_view, size_t> by_path;  // within one inode's paths
    std::unordered_map<uint64_t, std::vector<std::pair<std::string_view, size_t>>> by_inode;
    for (size_t i = 0; i < lines.size(); ++i) {
      const MapsLine& line = lines[i];
      if (!IsFile(line)) continue;
      // Two names of one inode stay separate entries, so an executable mapping under one name does
      // not make the other an image.
      auto& known = by_inode[line.inode];
      size_t index = SIZE_MAX;
      for (const auto& [path, at] : known) {
        if (path == line.path) index = at;
      }
      if (index == SIZE_MAX) {
        index = files.size();
        files.push_back({line.start, false, {}});
        known.emplace_back(line.path, index);
      }
      if (line.perms[2] == 'x') files[index].executable = true;
      file_of[i] = index;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (file_of[i] == SIZE_MAX || !files[file_of[i]].device_path.empty()) continue;
      std::string_view path = lines[i].path;
      if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
        path.remove_suffix(kDeleted.size());
      }
      // Looked up after the suffix is cut, so a deleted library and its replacement at the same
      // path share one device path, though they remain separate files.
      auto named = by_path.find(path);
      if (named == by_path.end()) {
        files[file_of[i]].device_path = kernelemu::NtPathOfLinuxPath(std::string(path));
        by_path.emplace(path, file_of[i]);
      } else {
        files[file_of[i]].device_path = files[named->second].device_path;
      }
    }
  }
  std::vector<MemoryRegion> regions;
  regions.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const MapsLine& line = lines[i];
    MemoryRegion region;
    region.base = line.start;
    region.size = line.end - line.start;
    const File* file = file_of[i] != SIZE_MAX ? &files[file_of[i]] : nullptr;
    const bool image = file != nullptr && file->executable;
    // Outside images each mapping is based on its own start, even when two map the same file.
    region.allocation_base = Granular(image ? file->first : line.start);
    region.protection = ProtectionOf(line.perms, file != nullptr);
    // A shared mapping without a file still counts as mapped, not private.
    region.type = image ? kernelemu::MEM_IMAGE
                        : (file != nullptr || line.perms[3] == 's' ? kernelemu::MEM_MAPPED
                                                                   : kernelemu::MEM_PRIVATE);
    if (file != nullptr) region.mapped_file = file->device_path;
    regions.push_back(std::move(region));
  }
  return regions;
}

// Empty when maps cannot be read or no line parses; the context builders then return null.
std::vector<MemoryRegion> LiveMemoryRegions(int pid) {
  std::string maps;
  if (!ReadProcFile(pid, "maps", &maps, 8 << 20)) return {};
  return ParseMemoryRegions(maps);
}

// Decodes backwards by trying each length and accepting only one that the instruction's own bytes
// confirm. FF 54 24 08 has mod 1 and rm 4: two bytes, one SIB and one displacement make 4, a
// match. Data that happens to look like a call passes too.
bool EndsWithCall(const uint8_t* bytes, size_t count) {
  // E8 rel32: a direct near call.
  if (count >= 5 && bytes[count - 5] == 0xE8) return true;
  // FF /2: an indirect call; its length follows from the ModRM byte (and
  // the SIB byte where there is one).
  for (size_t length = 2; length <= std::min(count, kLongestCall); ++length) {
    const uint8_t* call = bytes + count - length;
    if (call[0] != 0xFF) continue;
    const uint8_t modrm = call[1];
    if (((modrm >> 3) & 7) != 2) continue;
    const uint8_t mod = modrm >> 6;
    const uint8_t rm = modrm & 7;
    size_t expected = 2;
    if (mod != 3 && rm == 4) {
      // At length 2 the SIB byte would lie past the end of the buffer.
      if (length < 3) continue;
      ++expected;  // the SIB byte
      if (mod == 0 && (call[2] & 7) == 5) expected += 4;
    }
    if (mod == 0 && rm == 5) expected += 4;  // RIP-relative
    if (mod == 1) expected += 1;
    if (mod == 2) expected += 4;
    if (expected == length) return true;
  }
  return false;
}

namespace {

// The first frame: the program counter, when it lies in executable memory.
std::vector<uint64_t> FramesFromProgramCounter(const std::vector<MemoryRegion>& regions,
                                               uint64_t program_counter) {
  std::vector<uint64_t> frames;
  const MemoryRegion* code = RegionOf(regions, program_counter);
  // No mapped file is required here, unlike in IsCode, so a program counter in anonymous
  // executable memory still becomes the first frame.
  if (code != nullptr && (code->protection & kernelemu::kExecuteProtections) != 0) {
    frames.push_back(program_counter);
  }
  return frames;
}

}  // namespace

std::vector<uint64_t> ScanReturnAddresses(const ProcMemory& memory,
                                          const std::vector<MemoryRegion>& regions,
                                          uint64_t stack_pointer, uint64_t program_counter,
                                          size_t max_frames) {
  if (max_frames == 0) return {};
  std::vector<uint64_t> frames = FramesFromProgramCounter(regions, program_counter);
  const MemoryRegion* stack = RegionOf(regions, stack_pointer);
  // An unknown or misaligned stack pointer leaves just the program counter's frame, if there is
  // one.
  if (stack == nullptr || (stack_pointer & 7) != 0) return frames;
  const uint64_t end = std::min(stack->base + stack->size, stack_pointer + kMaxScannedStackBytes);
  std::vector<uint64_t> words((end - stack_pointer) / 8);
  const ssize_t read = memory.Read(stack_pointer, words.data(), words.size() * 8);
  if (read <= 0) return frames;
  // A short read is used as far as it goes, in whole words: 4100 bytes give 512.
  words.resize(static_cast<size_t>(read) / 8);
  ScanWords(memory, regions, words, max_frames, &frames);
  return frames;
}

std::vector<uint64_t> ScanCapturedReturnAddresses(const ProcMemory& memory,
                                                  const std::vector<MemoryRegion>& regions,
                                                  const std::vector<uint8_t>& stack,
                                                  uint64_t stack_pointer, uint64_t program_counter,
                                                  size_t max_frames) {
  if (max_frames == 0) return {};
  std::vector<uint64_t> frames = FramesFromProgramCounter(regions, program_counter);
  // The stack pointer serves only this alignment test, as the words come from the copy; the
  // process's memory is still read for the bytes before each return address.
  if ((stack_pointer & 7) != 0) return frames;
  std::vector<uint64_t> words(stack.size() / 8);
  if (!words.empty()) std::memcpy(words.data(), stack.data(), words.size() * 8);
  ScanWords(memory, regions, words, max_frames, &frames);
  return frames;
}

std::shared_ptr<kernelemu::UserThreadContext> LiveUserContextOfStack(
    int pid, uint64_t stack_pointer, uint64_t program_counter, const std::vector<uint8_t>& stack) {
  // Zero stands for a register that is not known.
  if (stack_pointer == 0 || program_counter == 0) return nullptr;
  std::vector<MemoryRegion> regions = LiveMemoryRegions(pid);
  if (regions.empty()) return nullptr;
  auto context = std::make_shared<kernelemu::UserThreadContext>();
  context->frames =
      ScanCapturedReturnAddresses(ProcMemory(pid), regions, stack, stack_pointer, program_counter);
  context->regions = std::move(regions);
  return context;
}

namespace {

void ScanWords(const ProcMemory& memory, const std::vector<MemoryRegion>& regions,
               const std::vector<uint64_t>& words, size_t max_frames, std::vector<uint64_t>* out) {
  std::vector<uint64_t>& frames = *out;
  // The words that point into code, with the bytes before each: read
  // together, a batch of them a system call, in the stack's order.
  struct Candidate {
    uint64_t word;
    uint64_t from;  // the first byte before it that is read
    uint8_t before[kLongestCall];
  };
  std::vector<Candidate> candidates;
  std::vector<RemoteSpan> spans;
  size_t at = 0;
  while (at < words.size() && frames.size() < max_frames) {
    candidates.clear();
    spans.clear();
    for (; at < words.size() && candidates.size() < ProcMemory::kSpansPerCall; ++at) {
      const uint64_t word = words[at];
      // Keeps the subtraction below from wrapping around.
      if (word < kLongestCall) continue;
      const MemoryRegion* code = RegionOf(regions, word);
      if (!IsCode(code)) continue;
      // The read stays inside the region: a word 3 bytes past its base reads 3 bytes, and fewer
      // than 2 cannot hold a call.
      const uint64_t from = std::max(word - kLongestCall, code->base);
      if (word - from < 2) continue;
      candidates.push_back({word, from, {}});
    }
    spans.reserve(candidates.size());
    // Each span writes into its candidate's own array, so the candidates must be complete by now:
    // a later push_back could move them.
    for (Candidate& candidate : candidates) {
      spans.push_back({candidate.from, candidate.before,
                       static_cast<size_t>(candidate.word - candidate.from), false});
    }
    memory.ReadSpans(spans.data(), spans.size());
    for (size_t i = 0; i < candidates.size() && frames.size() < max_frames; ++i) {
      // A span that could not be read drops only its own candidate.
      if (spans[i].read && EndsWithCall(candidates[i].before, spans[i].size)) {
        frames.push_back(candidates[i].word);
      }
    }
  }
}

}  // namespace

std::shared_ptr<kernelemu::UserThreadContext> LiveUserContext(int pid, uint64_t stack_pointer,
                                                              uint64_t program_counter) {
  if (stack_pointer == 0 || program_counter == 0) return nullptr;
  std::vector<MemoryRegion> regions = LiveMemoryRegions(pid);
  if (regions.empty()) return nullptr;
  auto context = std::make_shared<kernelemu::UserThreadContext>();
  // The stack is read after the regions, so the two may disagree if the process runs on in
  // between.
  context->frames = ScanReturnAddresses(ProcMemory(pid), regions, stack_pointer, program_counter);
  context->regions = std::move(regions);
  return context;
}

}  // namespace driverhost
