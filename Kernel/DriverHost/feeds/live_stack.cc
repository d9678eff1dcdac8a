#include "Kernel/DriverHost/feeds/live_stack.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "Kernel/KernelEmu/kernel_process.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/memory/map_query.h"

namespace driverhost {

using kernelemu::MemoryRegion;
using winemu::MapAnswer;
using winemu::MapEntry;

namespace {

constexpr std::string_view kDeleted = " (deleted)";
// The longest call instruction the scan knows: FF /2 with a SIB byte and a
// 32-bit displacement.
constexpr size_t kLongestCall = 7;
// Candidates' bytes this close together in one mapping are read as one
// window, of at most this many bytes.
constexpr uint64_t kWindowJoin = 512;
constexpr uint64_t kMaxWindow = 4096;

struct MapsLine {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string_view perms;
  uint64_t inode = 0;
  std::string_view path;
};

std::string_view Word(std::string_view text, size_t* at) {
  while (*at < text.size() && text[*at] == ' ') ++*at;
  const size_t begin = *at;
  while (*at < text.size() && text[*at] != ' ') ++*at;
  return text.substr(begin, *at - begin);
}

bool Hex(std::string_view word, uint64_t* value) {
  const auto result = std::from_chars(word.data(), word.data() + word.size(), *value, 16);
  return !word.empty() && result.ec == std::errc() && result.ptr == word.data() + word.size();
}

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
  out->path = line.substr(at);
  return true;
}

bool IsFile(const MapsLine& line) {
  return line.inode != 0 && !line.path.empty() && line.path[0] == '/';
}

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

uint64_t Granular(uint64_t address) { return address & ~(kAllocationGranularity - 1); }

// The region of the mapping [start, end) with the maps file's four
// permission letters: `file` a file mapping, `image` a code mapping of one,
// whose allocation base counts from `image_start` (the image's first
// mapping). The mapped file's device path is the caller's to set.
MemoryRegion MappingRegion(uint64_t start, uint64_t end, std::string_view perms, bool file,
                           bool image, uint64_t image_start) {
  MemoryRegion region;
  region.base = start;
  region.size = end - start;
  region.allocation_base = Granular(image ? image_start : start);
  region.protection = ProtectionOf(perms, file);
  region.type = image ? kernelemu::MEM_IMAGE
                      : (file || perms[3] == 's' ? kernelemu::MEM_MAPPED : kernelemu::MEM_PRIVATE);
  return region;
}

// The maps file's permission letters of a mapping's rights.
std::array<char, 4> PermsOf(uint32_t rights) {
  return {(rights & winemu::kMapReadable) != 0 ? 'r' : '-',
          (rights & winemu::kMapWritable) != 0 ? 'w' : '-',
          (rights & winemu::kMapExecutable) != 0 ? 'x' : '-',
          (rights & winemu::kMapShared) != 0 ? 's' : 'p'};
}

const MemoryRegion* RegionOf(const std::vector<MemoryRegion>& regions, uint64_t address) {
  auto it = std::upper_bound(regions.begin(), regions.end(), address,
                             [](uint64_t value, const MemoryRegion& r) { return value < r.base; });
  if (it == regions.begin()) return nullptr;
  --it;
  return address < it->base + it->size ? &*it : nullptr;
}

bool IsCode(const MemoryRegion* region) {
  return region != nullptr && (region->protection & kernelemu::kExecuteProtections) != 0 &&
         !region->mapped_file.empty();
}

std::string_view WithoutDeleted(std::string_view path) {
  if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  return path;
}

// Where the code bytes before a return address lie for every process that
// maps the same file: its device, inode and last change, and the offset in
// it of the address.
struct CodeKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t change_ns = 0;
  uint64_t offset = 0;
  bool operator==(const CodeKey&) const = default;
};
struct CodeKeyHash {
  size_t operator()(const CodeKey& key) const {
    uint64_t mixed = key.offset * 0x9E3779B97F4A7C15ull;
    mixed ^= key.inode + 0xBF58476D1CE4E5B9ull + (mixed << 6) + (mixed >> 2);
    mixed ^= key.change_ns + 0x94D049BB133111EBull + (mixed << 6) + (mixed >> 2);
    mixed ^= key.device + (mixed << 6) + (mixed >> 2);
    return static_cast<size_t>(mixed);
  }
};

// The verdicts of code bytes before return addresses (a call ends there or
// not), by where they lie in their file. Thread-safe.
struct CodeVerdicts {
  std::mutex lock;
  std::unordered_map<CodeKey, bool, CodeKeyHash> verdicts;
};
CodeVerdicts& Verdicts() {
  static CodeVerdicts* verdicts = new CodeVerdicts;
  return *verdicts;
}
// The call sites of the libraries a host's programs run through (some
// 1.5 MB held at most); past this the cache starts again.
constexpr size_t kMaxCodeVerdicts = 1 << 14;
// A file's change time has the kernel's clock tick as its grain: a file
// changed within this long may change again under the same time, and its
// bytes are read every time until then.
constexpr uint64_t kSettledChangeNs = 2000000000ull;

uint64_t RealTimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The regions the scan asks about: the one at an address, and the code
// (executable file memory) at an address.
class RegionView {
 public:
  virtual ~RegionView() = default;
  virtual const MemoryRegion* At(uint64_t address) = 0;
  virtual const MemoryRegion* CodeAt(uint64_t address) = 0;
  // Where the kLongestCall code bytes before `word` (in code CodeAt gave)
  // lie for every process mapping their file; false where this process's
  // own are read every time.
  virtual bool CodeKeyAt(uint64_t word, CodeKey* key) {
    (void)word;
    (void)key;
    return false;
  }
  // Told the words the scan is about to ask CodeAt of, first.
  virtual void Expect(const std::vector<uint64_t>& words) { (void)words; }
};

// Over regions read whole.
class ListedRegions final : public RegionView {
 public:
  explicit ListedRegions(const std::vector<MemoryRegion>& regions) : regions_(regions) {}
  const MemoryRegion* At(uint64_t address) override { return RegionOf(regions_, address); }
  const MemoryRegion* CodeAt(uint64_t address) override {
    const MemoryRegion* region = RegionOf(regions_, address);
    return IsCode(region) ? region : nullptr;
  }

 private:
  const std::vector<MemoryRegion>& regions_;
};

// Over the process's map asked one address at a time, each mapping once:
// what an answer shows is kept, the code mappings with the stretches
// before them that hold none, so most stack words cost no question. Told
// the stack's words first, it sweeps the pages they point into upward, one
// question (with the mapping's path, which names a code mapping a word
// points into without another) for each code mapping or stretch without
// code they meet: the answer at a page covers every later page up to that
// mapping's end, and the stretch below it (mappings begin and end on
// pages).
class QueriedRegions final : public RegionView {
 public:
  explicit QueriedRegions(int pid) : query_(pid) {}
  bool ok() const { return query_.ok() && !failed_; }
  // True once the kernel refused the query itself (ENOTTY, EINVAL).
  bool unsupported() const { return unsupported_; }

  const MemoryRegion* At(uint64_t address) override {
    if (const MemoryRegion* known = Known(address)) return known;
    MapEntry entry;
    if (!Ask(address, 0, &entry)) return nullptr;
    return Keep(entry);
  }

  const MemoryRegion* CodeAt(uint64_t address) override {
    // Stack words come in runs that point into the same memory.
    if (address - last_.from < last_.to - last_.from) return last_.code;
    // Above the last code (a stretch whose end, the top of the address
    // space, the gaps leave out: the word -1 is common).
    if (address >= no_code_from_) return nullptr;
    auto code = code_.upper_bound(address);
    if (code != code_.end() && code->second.start <= address) {
      const MemoryRegion* region = Region(code->second);
      last_ = {code->second.start, code->second.end, region};
      return region;
    }
    auto gap = gaps_.upper_bound(address);
    if (gap != gaps_.end() && gap->second <= address) {
      last_ = {gap->second, gap->first, nullptr};
      return nullptr;
    }
    MapEntry entry;
    if (!Ask(address, winemu::kMapExecutable | winemu::kMapFileBacked | winemu::kMapCoveringOrNext,
             &entry)) {
      if (!failed_) NoteGapAround(address, UINT64_MAX);
      return nullptr;
    }
    if (entry.start > address) NoteGapAround(address, entry.start);
    if (!IsFilePath(entry)) {
      // A file mapping with no path to name it by: no code of a file.
      NoteGap(entry.start, entry.end);
      return nullptr;
    }
    const uint64_t end = entry.end;
    const bool covers = entry.start <= address;
    code_.emplace(end, std::move(entry));
    return covers ? Region(code_.at(end)) : nullptr;
  }

  void Expect(const std::vector<uint64_t>& words) override {
    // The distinct pages, through a small open hash (a stack repeats its
    // values), then in address order.
    size_t slots = 64;
    while (slots < 2 * words.size()) slots *= 2;
    // Kept by each reader thread from one scan to the next.
    thread_local std::vector<uint64_t> table;  // page + 1; 0: empty
    thread_local std::vector<uint64_t> pages;
    table.assign(slots, 0);
    pages.clear();
    for (uint64_t word : words) {
      if (word < kLongestCall) continue;
      const uint64_t page = word >> kPageBits;
      size_t at = static_cast<size_t>((page * 0x9E3779B97F4A7C15ull) >> 32) & (slots - 1);
      while (table[at] != 0 && table[at] != page + 1) at = (at + 1) & (slots - 1);
      if (table[at] != 0) continue;
      table[at] = page + 1;
      pages.push_back(page);
    }
    std::sort(pages.begin(), pages.end());
    uint64_t known_to = 0;  // below it each page is known
    for (const uint64_t page : pages) {
      const uint64_t address = page << kPageBits;
      if (address < known_to || Covered(address)) continue;
      // With its path: most code mappings the sweep meets hold a word,
      // and naming one costs the kernel less than a question of its own.
      MapEntry entry;
      if (!Ask(address,
               winemu::kMapExecutable | winemu::kMapFileBacked | winemu::kMapCoveringOrNext,
               &entry)) {
        if (!failed_) NoteGap(address, UINT64_MAX);
        return;
      }
      if (entry.start > address) NoteGap(address, entry.start);
      known_to = entry.end;
      if (code_.count(entry.end) != 0) continue;
      if (!IsFilePath(entry)) {
        // A file mapping with no path to name it by: no code of a file.
        NoteGap(entry.start, entry.end);
        continue;
      }
      code_.emplace(entry.end, std::move(entry));
    }
  }

  // The regions given out, in address order.
  std::vector<MemoryRegion> Given() const {
    std::vector<MemoryRegion> regions;
    regions.reserve(built_.size());
    for (const auto& [start, region] : built_) regions.push_back(region);
    return regions;
  }

 private:
  // The most questions the search for a file's first mapping asks, and how
  // far below the address its offsets point to it begins.
  static constexpr int kMaxFirstMappingQuestions = 64;
  static constexpr uint64_t kFirstMappingSlack = 1 << 20;
  static constexpr uint64_t kPageBits = 12;

  // Whether a code mapping or a stretch without code holds `address`.
  bool Covered(uint64_t address) const {
    if (address >= no_code_from_) return true;
    auto code = code_.upper_bound(address);
    if (code != code_.end() && code->second.start <= address) return true;
    auto gap = gaps_.upper_bound(address);
    return gap != gaps_.end() && gap->second <= address;
  }

  // The reader names files only (anonymous memory and [heap] get no path).
  static bool IsFilePath(const MapEntry& entry) { return !entry.path.empty(); }

  bool Ask(uint64_t address, uint64_t flags, MapEntry* entry, bool with_path = true) {
    if (failed_) return false;
    switch (query_.Find(address, flags, with_path, entry)) {
      case MapAnswer::kFound:
        return true;
      case MapAnswer::kNone:
        return false;
      case MapAnswer::kUnsupported:
        unsupported_ = true;
        failed_ = true;
        return false;
      case MapAnswer::kFailed:
        failed_ = true;
        return false;
    }
    return false;
  }

  // No code lies from `address` up to `to`, nor in the mapping that holds
  // `address` (a stack, a heap, data): the words that point into the
  // same memory are answered without a question.
  void NoteGapAround(uint64_t address, uint64_t to) {
    MapEntry around;
    uint64_t from = address;
    if (Ask(address, 0, &around, false) && around.start <= address) from = around.start;
    NoteGap(from, to);
  }

  void NoteGap(uint64_t from, uint64_t to) {
    if (to == UINT64_MAX) no_code_from_ = std::min(no_code_from_, from);
    auto [it, added] = gaps_.emplace(to, from);
    if (!added) it->second = std::min(it->second, from);
  }

  const MemoryRegion* Known(uint64_t address) const {
    auto it = built_.upper_bound(address);
    if (it == built_.begin()) return nullptr;
    --it;
    return address - it->second.base < it->second.size ? &it->second : nullptr;
  }

  const MemoryRegion* Region(const MapEntry& entry) {
    auto it = built_.find(entry.start);
    if (it != built_.end()) return &it->second;
    return Keep(entry);
  }

  // The region of one mapping, as the text map's parse makes it.
  const MemoryRegion* Keep(const MapEntry& entry) {
    const bool file = IsFilePath(entry);
    const std::array<char, 4> perms = PermsOf(entry.flags);
    // Only code mappings are asked about by file: an executable one is a
    // part of a loaded image.
    const bool image = file && perms[2] == 'x';
    MemoryRegion region =
        MappingRegion(entry.start, entry.end, std::string_view(perms.data(), perms.size()), file,
                      image, image ? FirstMapping(entry) : entry.start);
    if (file) {
      region.mapped_file = MappedFileDevicePath(entry.device, entry.inode, entry.path);
    }
    return &built_.emplace(entry.start, std::move(region)).first->second;
  }

  // Where the image of `entry`'s file begins: its first mapping. The
  // loader maps an image's file from offset 0 at its base and each part
  // at or above the base plus its offset, so the mapping of offset 0 that
  // covers that point (the usual case: one question), else the lowest
  // mapping of the file from a little below it.
  uint64_t FirstMapping(const MapEntry& entry) {
    const std::pair<uint64_t, uint64_t> file{entry.device, entry.inode};
    auto known = first_.find(file);
    if (known != first_.end()) return std::min(known->second, entry.start);
    const uint64_t origin = entry.offset <= entry.start ? entry.start - entry.offset : 0;
    const auto same = [&](const MapEntry& other) {
      return other.device == entry.device && other.inode == entry.inode;
    };
    uint64_t first = entry.start;
    MapEntry other;
    if (Ask(origin, winemu::kMapFileBacked, &other, false) && same(other) && other.offset == 0) {
      first = std::min(first, other.start);
    } else {
      uint64_t from = origin > kFirstMappingSlack ? origin - kFirstMappingSlack : 0;
      for (int i = 0; i < kMaxFirstMappingQuestions && from < entry.start; ++i) {
        if (!Ask(from, winemu::kMapFileBacked | winemu::kMapCoveringOrNext, &other, false)) break;
        if (other.start >= entry.start) break;
        if (same(other)) {
          first = other.start;
          break;
        }
        from = other.end;
      }
    }
    first_.emplace(file, first);
    return first;
  }

  struct Stretch {
    uint64_t from = 0;
    uint64_t to = 0;
    const MemoryRegion* code = nullptr;  // null: no code in it
  };
  winemu::MapQuery query_;
  Stretch last_;  // the stretch the last word fell in
  bool unsupported_ = false;
  bool failed_ = false;
  uint64_t no_code_from_ = UINT64_MAX;                       // no code from here up
  std::map<uint64_t, MapEntry> code_;                        // code mappings, by end
  std::map<uint64_t, uint64_t> gaps_;                        // end -> start: no code in between
  std::map<uint64_t, MemoryRegion> built_;                   // by base
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> first_;  // file -> first mapping
};

// The Linux path of a mapped file by print (EntryMapping::name_print): the
// same print is the same dentries under the same mounts with the same
// names, so the path the kernel makes of them is the same. Thread-safe.
struct PrintedPaths {
  struct Named {
    uint64_t print;
    std::string path;
  };
  std::mutex lock;
  std::map<std::pair<uint64_t, uint64_t>, Named> files;  // (device, inode)
};
PrintedPaths& Printed() {
  static PrintedPaths* paths = new PrintedPaths;
  return *paths;
}
constexpr size_t kMaxPrintedFiles = 8192;

// The path `mapping` of `pid` was mapped by, without the suffix of a
// removed file; false when its link cannot be read.
bool EntryFilePath(int pid, const EntryMapping& mapping, std::string* path) {
  PrintedPaths& printed = Printed();
  const std::pair<uint64_t, uint64_t> file{mapping.device, mapping.inode};
  if (mapping.name_print != 0) {
    std::lock_guard guard(printed.lock);
    auto it = printed.files.find(file);
    if (it != printed.files.end() && it->second.print == mapping.name_print) {
      *path = it->second.path;
      return true;
    }
  }
  char link[96];
  std::snprintf(link, sizeof link, "/proc/%d/map_files/%llx-%llx", pid,
                static_cast<unsigned long long>(mapping.start),
                static_cast<unsigned long long>(mapping.end));
  char target[4096];
  const ssize_t size = readlink(link, target, sizeof target);
  if (size <= 0 || static_cast<size_t>(size) >= sizeof target || target[0] != '/') return false;
  path->assign(WithoutDeleted(std::string_view(target, static_cast<size_t>(size))));
  if (mapping.name_print != 0) {
    std::lock_guard guard(printed.lock);
    if (printed.files.size() >= kMaxPrintedFiles) printed.files.clear();
    printed.files[file] = {mapping.name_print, *path};
  }
  return true;
}

// Over the mappings the call's entry found, and the map asked (through
// QueriedRegions, opened at the first such question) about what they do
// not hold.
class EntryRegions final : public RegionView {
 public:
  EntryRegions(int pid, const EntryMappings& entry) : pid_(pid), entry_(entry) {
    sorted_.reserve(entry.mappings.size());
    for (const EntryMapping& mapping : entry.mappings) sorted_.push_back(&mapping);
    std::sort(sorted_.begin(), sorted_.end(),
              [](const EntryMapping* a, const EntryMapping* b) { return a->start < b->start; });
  }
  // False once the map had to be asked and could not be.
  bool ok() const { return queried_ == nullptr || queried_->ok(); }
  // Whether the map was asked.
  bool asked() const { return queried_ != nullptr; }

  const MemoryRegion* At(uint64_t address) override {
    bool known = false;
    const EntryMapping* mapping = Find(address, &known);
    if (known) return mapping != nullptr ? Region(*mapping) : nullptr;
    return Queried() != nullptr ? queried_->At(address) : nullptr;
  }

  const MemoryRegion* CodeAt(uint64_t address) override {
    bool known = false;
    const EntryMapping* mapping = Find(address, &known);
    if (known) {
      if (mapping == nullptr || !mapping->file || (mapping->rights & winemu::kMapExecutable) == 0) {
        return nullptr;
      }
      const MemoryRegion* region = Region(*mapping);
      return IsCode(region) ? region : nullptr;
    }
    return Queried() != nullptr ? queried_->CodeAt(address) : nullptr;
  }

  void Expect(const std::vector<uint64_t>& words) override {
    thread_local std::vector<uint64_t> unknown;  // kept by the thread
    unknown.clear();
    for (uint64_t word : words) {
      bool known = false;
      if (word < kLongestCall) continue;
      (void)Find(word, &known);
      if (!known) unknown.push_back(word);
    }
    if (!unknown.empty() && Queried() != nullptr) queried_->Expect(unknown);
  }

  bool CodeKeyAt(uint64_t word, CodeKey* key) override {
    bool known = false;
    const EntryMapping* mapping = Find(word, &known);
    if (mapping == nullptr || !mapping->file || !mapping->unwritten ||
        (mapping->rights & winemu::kMapWritable) != 0 || mapping->change_ns == 0 ||
        word - mapping->start < kLongestCall) {
      return false;
    }
    if (settled_before_ == 0) settled_before_ = RealTimeNs() - kSettledChangeNs;
    if (mapping->change_ns > settled_before_) return false;
    *key = {mapping->device, mapping->inode, mapping->change_ns,
            mapping->offset + (word - mapping->start)};
    return true;
  }

  // The regions made and asked, by base (one made in place of one asked at
  // its base), moved out: the view's last use. Where the map was not asked
  // (the common case) they are the made ones as they lie, in order.
  std::vector<MemoryRegion> TakeGiven() {
    std::vector<MemoryRegion> regions;
    if (queried_ == nullptr) {
      regions.reserve(built_.size());
      for (auto& [base, region] : built_) regions.push_back(std::move(region));
      return regions;
    }
    std::map<uint64_t, MemoryRegion> all;
    for (MemoryRegion& region : queried_->Given()) all.emplace(region.base, std::move(region));
    for (auto& [base, region] : built_) all.insert_or_assign(base, std::move(region));
    regions.reserve(all.size());
    for (auto& [base, region] : all) regions.push_back(std::move(region));
    return regions;
  }

 private:
  // The mapping that holds `address` (null: none), with `*known` false
  // where the table cannot say.
  const EntryMapping* Find(uint64_t address, bool* known) const {
    if (address < entry_.word_floor || address >= entry_.word_limit) {
      *known = true;
      return nullptr;
    }
    // Stack words come in runs that point into the same mapping.
    if (last_ != nullptr && address - last_->start < last_->end - last_->start) {
      *known = true;
      return last_->mapped ? last_ : nullptr;
    }
    auto it =
        std::upper_bound(sorted_.begin(), sorted_.end(), address,
                         [](uint64_t value, const EntryMapping* m) { return value < m->start; });
    if (it != sorted_.begin() &&
        address - (*(it - 1))->start < (*(it - 1))->end - (*(it - 1))->start) {
      *known = true;
      last_ = *(it - 1);
      return last_->mapped ? last_ : nullptr;
    }
    *known = false;
    return nullptr;
  }

  QueriedRegions* Queried() {
    if (queried_ == nullptr) queried_ = std::make_unique<QueriedRegions>(pid_);
    return queried_->ok() ? queried_.get() : nullptr;
  }

  // The region of one mapping, as the map's answer makes it; the map is
  // asked for it where the table cannot name its file or place its image.
  const MemoryRegion* Region(const EntryMapping& mapping) {
    auto it = built_.find(mapping.start);
    if (it != built_.end()) return &it->second;
    const bool image = mapping.file && (mapping.rights & winemu::kMapExecutable) != 0;
    std::string path;
    if (mapping.file && ((image && mapping.first == 0) || !EntryFilePath(pid_, mapping, &path))) {
      return Queried() != nullptr ? queried_->At(mapping.start) : nullptr;
    }
    uint64_t first = mapping.start;
    if (image) {
      const std::pair<uint64_t, uint64_t> file{mapping.device, mapping.inode};
      auto known = first_.find(file);
      first =
          known != first_.end() ? known->second : first_.emplace(file, mapping.first).first->second;
      first = std::min(first, mapping.start);
    }
    const std::array<char, 4> perms = PermsOf(mapping.rights);
    MemoryRegion region =
        MappingRegion(mapping.start, mapping.end, std::string_view(perms.data(), perms.size()),
                      mapping.file, image, first);
    if (mapping.file) {
      region.mapped_file = MappedFileDevicePath(mapping.device, mapping.inode, path);
    }
    return &built_.emplace(mapping.start, std::move(region)).first->second;
  }

  int pid_;
  const EntryMappings& entry_;
  std::vector<const EntryMapping*> sorted_;
  std::unique_ptr<QueriedRegions> queried_;
  std::map<uint64_t, MemoryRegion> built_;                   // by base
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> first_;  // file -> first mapping
  uint64_t settled_before_ = 0;  // a change before this is settled (0: not yet asked)
  mutable const EntryMapping* last_ = nullptr;  // the mapping the last address lay in
};

// Appends to *out (up to max_frames in all) each stack word that is a
// return address: it points into code just after a call instruction.
void ScanWords(const ProcMemory& memory, RegionView& regions, const std::vector<uint64_t>& words,
               size_t max_frames, std::vector<uint64_t>* out);

// The words of a held thread's stack from `stack_pointer` up a scan
// reads: the copy `top`, then what lies past it up to `stack_end` (at
// most kMaxScannedStackBytes in all) read from the thread.
// Into `*words`, a buffer the calling thread keeps (up to 64 KB of words
// per exec, not made again each time).
void HeldStackWords(int pid, uint64_t stack_pointer, const std::vector<uint8_t>& top,
                    uint64_t stack_end, std::vector<uint64_t>* words);

}  // namespace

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
  std::vector<size_t> file_of(lines.size(), SIZE_MAX);
  {
    std::unordered_map<std::string_view, size_t> by_path;  // within one inode's paths
    std::unordered_map<uint64_t, std::vector<std::pair<std::string_view, size_t>>> by_inode;
    for (size_t i = 0; i < lines.size(); ++i) {
      const MapsLine& line = lines[i];
      if (!IsFile(line)) continue;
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
      const std::string_view path = WithoutDeleted(lines[i].path);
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
    const File* file = file_of[i] != SIZE_MAX ? &files[file_of[i]] : nullptr;
    const bool image = file != nullptr && file->executable;
    MemoryRegion region = MappingRegion(line.start, line.end, line.perms, file != nullptr, image,
                                        image ? file->first : line.start);
    if (file != nullptr) region.mapped_file = file->device_path;
    regions.push_back(std::move(region));
  }
  return regions;
}

std::vector<MemoryRegion> LiveMemoryRegions(int pid) {
  std::string maps;
  if (!ReadProcFile(pid, "maps", &maps, 8 << 20)) return {};
  return ParseMemoryRegions(maps);
}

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
std::vector<uint64_t> FramesFromProgramCounter(RegionView& regions, uint64_t program_counter) {
  std::vector<uint64_t> frames;
  const MemoryRegion* code = regions.At(program_counter);
  if (code != nullptr && (code->protection & kernelemu::kExecuteProtections) != 0) {
    frames.push_back(program_counter);
  }
  return frames;
}

std::vector<uint64_t> ScanLiveStack(const ProcMemory& memory, RegionView& regions,
                                    uint64_t stack_pointer, uint64_t program_counter,
                                    size_t max_frames) {
  if (max_frames == 0) return {};
  std::vector<uint64_t> frames = FramesFromProgramCounter(regions, program_counter);
  const MemoryRegion* stack = regions.At(stack_pointer);
  if (stack == nullptr || (stack_pointer & 7) != 0) return frames;
  const uint64_t end = std::min(stack->base + stack->size, stack_pointer + kMaxScannedStackBytes);
  std::vector<uint64_t> words((end - stack_pointer) / 8);
  const ssize_t read = memory.Read(stack_pointer, words.data(), words.size() * 8);
  if (read <= 0) return frames;
  words.resize(static_cast<size_t>(read) / 8);
  ScanWords(memory, regions, words, max_frames, &frames);
  return frames;
}

// The same over the stack's words from `stack_pointer` up, copied or read
// before.
std::vector<uint64_t> ScanStackWords(const ProcMemory& memory, RegionView& regions,
                                     const std::vector<uint64_t>& words, uint64_t stack_pointer,
                                     uint64_t program_counter, size_t max_frames) {
  if (max_frames == 0) return {};
  std::vector<uint64_t> frames = FramesFromProgramCounter(regions, program_counter);
  if ((stack_pointer & 7) != 0) return frames;
  ScanWords(memory, regions, words, max_frames, &frames);
  return frames;
}

std::vector<uint64_t> ScanCopiedStack(const ProcMemory& memory, RegionView& regions,
                                      const std::vector<uint8_t>& stack, uint64_t stack_pointer,
                                      uint64_t program_counter, size_t max_frames) {
  std::vector<uint64_t> words(stack.size() / 8);
  if (!words.empty()) std::memcpy(words.data(), stack.data(), words.size() * 8);
  return ScanStackWords(memory, regions, words, stack_pointer, program_counter, max_frames);
}

void ScanWords(const ProcMemory& memory, RegionView& regions, const std::vector<uint64_t>& words,
               size_t max_frames, std::vector<uint64_t>* out) {
  std::vector<uint64_t>& frames = *out;
  regions.Expect(words);
  // The words that point into code, in the stack's order, with the bytes
  // before each. Their bytes are read together, a batch of them a system
  // call, and those that lie close together in one mapping (return
  // addresses cluster in a few functions, and a stack repeats them) as
  // one window: the kernel pins each page a span touches once per span.
  // The verdicts of bytes that lie in a file as every process maps it are
  // kept (CodeKeyAt): those are looked up first, and read only once.
  struct Candidate {
    uint64_t word;
    uint64_t from;        // the first byte before it that is read
    uint64_t region_end;  // of the mapping it lies in
    size_t window = 0;    // the window its bytes are read in
    bool keyed = false;
    int verdict = -1;  // kept: 1 a call ends before it, 0 none; -1 read it
    CodeKey key;
  };
  struct Window {
    uint64_t from;
    uint64_t to;
    uint64_t region_end;
  };
  // The scan's buffers are the thread's own, kept from one scan to the next.
  thread_local std::vector<Candidate> candidates;
  thread_local std::vector<size_t> order;
  thread_local std::vector<Window> windows;
  thread_local std::vector<RemoteSpan> spans;
  thread_local std::vector<uint8_t> bytes;
  CodeVerdicts& verdicts = Verdicts();
  size_t at = 0;
  while (at < words.size() && frames.size() < max_frames) {
    candidates.clear();
    bool any_keyed = false;
    for (; at < words.size() && candidates.size() < ProcMemory::kSpansPerCall; ++at) {
      const uint64_t word = words[at];
      if (word < kLongestCall) continue;
      const MemoryRegion* code = regions.CodeAt(word);
      if (code == nullptr) continue;
      const uint64_t from = std::max(word - kLongestCall, code->base);
      if (word - from < 2) continue;
      Candidate& candidate = candidates.emplace_back();
      candidate.word = word;
      candidate.from = from;
      candidate.region_end = code->base + code->size;
      candidate.keyed = regions.CodeKeyAt(word, &candidate.key);
      any_keyed = any_keyed || candidate.keyed;
    }
    if (any_keyed) {
      std::lock_guard guard(verdicts.lock);
      for (Candidate& candidate : candidates) {
        if (!candidate.keyed) continue;
        auto it = verdicts.verdicts.find(candidate.key);
        if (it != verdicts.verdicts.end()) candidate.verdict = it->second ? 1 : 0;
      }
    }
    order.clear();
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].verdict < 0) order.push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return candidates[a].from < candidates[b].from; });
    windows.clear();
    for (size_t index : order) {
      Candidate& candidate = candidates[index];
      if (!windows.empty()) {
        Window& last = windows.back();
        if (candidate.region_end == last.region_end && candidate.from <= last.to + kWindowJoin &&
            candidate.word - last.from <= kMaxWindow) {
          last.to = std::max(last.to, candidate.word);
          candidate.window = windows.size() - 1;
          continue;
        }
      }
      candidate.window = windows.size();
      windows.push_back({candidate.from, candidate.word, candidate.region_end});
    }
    size_t total = 0;
    for (const Window& window : windows) total += window.to - window.from;
    bytes.resize(total);
    spans.clear();
    total = 0;
    for (const Window& window : windows) {
      spans.push_back({window.from, bytes.data() + total, window.to - window.from, false});
      total += window.to - window.from;
    }
    if (!spans.empty()) memory.ReadSpans(spans.data(), spans.size());
    bool learnt = false;
    for (size_t index : order) {
      Candidate& candidate = candidates[index];
      const RemoteSpan& span = spans[candidate.window];
      if (!span.read) continue;
      const uint8_t* before =
          static_cast<const uint8_t*>(span.out) + (candidate.from - windows[candidate.window].from);
      candidate.verdict =
          EndsWithCall(before, static_cast<size_t>(candidate.word - candidate.from)) ? 1 : 0;
      learnt = learnt || candidate.keyed;
    }
    if (learnt) {
      std::lock_guard guard(verdicts.lock);
      if (verdicts.verdicts.size() >= kMaxCodeVerdicts) verdicts.verdicts.clear();
      for (size_t index : order) {
        const Candidate& candidate = candidates[index];
        if (candidate.keyed && candidate.verdict >= 0) {
          verdicts.verdicts.insert_or_assign(candidate.key, candidate.verdict == 1);
        }
      }
    }
    for (size_t i = 0; i < candidates.size() && frames.size() < max_frames; ++i) {
      if (candidates[i].verdict == 1) frames.push_back(candidates[i].word);
    }
  }
}

// Of `regions`, only those a frame lies in.
std::vector<MemoryRegion> RegionsOfFrames(std::vector<MemoryRegion> regions,
                                          const std::vector<uint64_t>& frames) {
  std::erase_if(regions, [&](const MemoryRegion& region) {
    return std::none_of(frames.begin(), frames.end(),
                        [&](uint64_t frame) { return frame - region.base < region.size; });
  });
  return regions;
}

// The context of a thread of `pid`, its frames scanned by `scan` over a
// view of its regions: asked of the map one mapping at a time where the
// kernel can, else read whole. Holds the regions the frames lie in (all
// of them, from the whole map).
template <typename Scan>
std::shared_ptr<kernelemu::UserThreadContext> ContextOf(int pid, MapReading reading, Scan scan) {
  const ProcMemory memory(pid);
  if (reading == MapReading::kQueries) {
    QueriedRegions queried(pid);
    if (queried.ok()) {
      auto context = std::make_shared<kernelemu::UserThreadContext>();
      context->frames = scan(memory, queried);
      if (queried.ok()) {
        context->regions = RegionsOfFrames(queried.Given(), context->frames);
        return context;
      }
    }
    if (!queried.unsupported()) return nullptr;  // the process is gone or hides its map
  }
  std::vector<MemoryRegion> regions = LiveMemoryRegions(pid);
  if (regions.empty()) return nullptr;
  ListedRegions listed(regions);
  auto context = std::make_shared<kernelemu::UserThreadContext>();
  context->frames = scan(memory, listed);
  context->regions = std::move(regions);
  return context;
}

}  // namespace

// A seam only the benchmark drives: the scan alone, over a region list it read once.
std::vector<uint64_t> ScanReturnAddresses(const ProcMemory& memory,
                                          const std::vector<MemoryRegion>& regions,
                                          uint64_t stack_pointer, uint64_t program_counter,
                                          size_t max_frames) {
  ListedRegions listed(regions);
  return ScanLiveStack(memory, listed, stack_pointer, program_counter, max_frames);
}

std::shared_ptr<kernelemu::UserThreadContext> LiveUserContextOfStack(
    int pid, uint64_t stack_pointer, uint64_t program_counter, const std::vector<uint8_t>& stack,
    MapReading reading) {
  if (stack_pointer == 0 || program_counter == 0) return nullptr;
  return ContextOf(pid, reading, [&](const ProcMemory& memory, RegionView& regions) {
    return ScanCopiedStack(memory, regions, stack, stack_pointer, program_counter, kMaxLiveFrames);
  });
}

std::shared_ptr<kernelemu::UserThreadContext> LiveUserContext(int pid, uint64_t stack_pointer,
                                                              uint64_t program_counter,
                                                              MapReading reading) {
  if (stack_pointer == 0 || program_counter == 0) return nullptr;
  return ContextOf(pid, reading, [&](const ProcMemory& memory, RegionView& regions) {
    return ScanLiveStack(memory, regions, stack_pointer, program_counter, kMaxLiveFrames);
  });
}

std::shared_ptr<kernelemu::UserThreadContext> LiveUserContextOfHeldStack(
    int pid, uint64_t stack_pointer, uint64_t program_counter, const std::vector<uint8_t>& top,
    uint64_t stack_end, MapReading reading) {
  if (top.empty() || stack_end <= stack_pointer || top.size() > stack_end - stack_pointer) {
    return LiveUserContext(pid, stack_pointer, program_counter, reading);
  }
  if (stack_pointer == 0 || program_counter == 0) return nullptr;
  thread_local std::vector<uint64_t> held_words;
  HeldStackWords(pid, stack_pointer, top, stack_end, &held_words);
  const std::vector<uint64_t>& words = held_words;
  return ContextOf(pid, reading, [&](const ProcMemory& memory, RegionView& regions) {
    return ScanStackWords(memory, regions, words, stack_pointer, program_counter, kMaxLiveFrames);
  });
}

std::shared_ptr<kernelemu::UserThreadContext> LiveUserContextOfHeldStack(
    int pid, uint64_t stack_pointer, uint64_t program_counter, const std::vector<uint8_t>& top,
    uint64_t stack_end, const EntryMappings& entry) {
  if (!entry.made || top.empty() || stack_end <= stack_pointer ||
      top.size() > stack_end - stack_pointer || stack_pointer == 0 || program_counter == 0) {
    return LiveUserContextOfHeldStack(pid, stack_pointer, program_counter, top, stack_end);
  }
  thread_local std::vector<uint64_t> held_words;
  HeldStackWords(pid, stack_pointer, top, stack_end, &held_words);
  const std::vector<uint64_t>& words = held_words;
  const ProcMemory memory(pid);
  EntryRegions regions(pid, entry);
  auto context = std::make_shared<kernelemu::UserThreadContext>();
  context->frames =
      ScanStackWords(memory, regions, words, stack_pointer, program_counter, kMaxLiveFrames);
  if (!regions.ok()) {
    // The map could not be asked what the table lacks: as without it.
    return ContextOf(pid, MapReading::kQueries, [&](const ProcMemory& m, RegionView& view) {
      return ScanStackWords(m, view, words, stack_pointer, program_counter, kMaxLiveFrames);
    });
  }
  context->regions = RegionsOfFrames(regions.TakeGiven(), context->frames);
  return context;
}

namespace {

void HeldStackWords(int pid, uint64_t stack_pointer, const std::vector<uint8_t>& top,
                    uint64_t stack_end, std::vector<uint64_t>* out) {
  // The words a scan of the waiting thread's stack reads: the copy, and
  // what lies past it (a deep stack) from the thread's memory.
  // Made as words at once: the copy, then the rest read into place.
  const size_t scanned =
      static_cast<size_t>(std::min<uint64_t>(stack_end - stack_pointer, kMaxScannedStackBytes));
  const size_t copied = std::min(scanned, top.size());
  std::vector<uint64_t>& words = *out;
  words.resize(scanned / 8);
  size_t bytes = std::min(copied, words.size() * 8);
  if (bytes > 0) std::memcpy(words.data(), top.data(), bytes);
  if (copied < scanned) {
    // The copy may end inside a word: the rest is read from its start.
    const size_t from = bytes - bytes % 8;
    const ssize_t read =
        ProcMemory(pid).Read(stack_pointer + from, reinterpret_cast<uint8_t*>(words.data()) + from,
                             words.size() * 8 - from);
    bytes = from + static_cast<size_t>(std::max<ssize_t>(read, 0));
  }
  words.resize(bytes / 8);
}

}  // namespace

namespace {

struct FileKey {
  uint64_t device;
  uint64_t inode;
  bool operator==(const FileKey&) const = default;
};
struct FileKeyHash {
  size_t operator()(const FileKey& key) const {
    return std::hash<uint64_t>()(key.inode * 0x9E3779B97F4A7C15ull ^ key.device);
  }
};
struct NamedFile {
  uint64_t generation;
  std::string path;
  std::u16string device_path;
};
struct DevicePaths {
  std::mutex lock;
  std::unordered_map<FileKey, NamedFile, FileKeyHash> files;
};
DevicePaths& Paths() {
  static DevicePaths* paths = new DevicePaths;
  return *paths;
}
// Files mapped at once on a host are a few thousand at most; past this the
// cache starts again.
constexpr size_t kMaxNamedFiles = 8192;

}  // namespace

std::u16string MappedFileDevicePath(uint64_t device, uint64_t inode, const std::string& path) {
  const uint64_t generation = winemu::VolumeTableGeneration();
  const FileKey key{device, inode};
  DevicePaths& paths = Paths();
  {
    std::lock_guard guard(paths.lock);
    auto it = paths.files.find(key);
    if (it != paths.files.end() && it->second.generation == generation && it->second.path == path) {
      return it->second.device_path;
    }
  }
  // Made from the table as it was at `generation`: a change since then
  // leaves an entry that is never given.
  std::u16string device_path = kernelemu::NtPathOfLinuxPath(path);
  std::lock_guard guard(paths.lock);
  if (paths.files.size() >= kMaxNamedFiles) paths.files.clear();
  paths.files[key] = {generation, path, device_path};
  return device_path;
}

}  // namespace driverhost
