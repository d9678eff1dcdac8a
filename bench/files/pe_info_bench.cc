// The PE reader's hot paths on a synthetic 5 MB x64 DLL (file offsets equal
// RVAs): four sections, 3,000 named exports, 40 libraries of 12 imports,
// and a resource tree of 3 types x 20 names x 1 language of 4 KB each.
//   Analyze/15      the full analysis (PeInfoWin32::Analyze, flags 15);
//                   the string scan is not installed, so the figure is
//                   every step but that one (it ends with its status);
//   Analyze/7       headers, directories, exports, resources, debug,
//                   imports and overlay, without the entropies;
//   SlidingEntropy  bytes per second over 16 MiB of mixed data;
//   SymbolicatorLoad / SymbolicatorLookup  the 3,000-export table;
//   CopyPeInfo      the deep copy of an analysed object, with the bytes
//                   heap the copy holds (counter "bytes").
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fileinfo/pe/pe_info.h"
#include "fileinfo/pe/pe_symbolicator.h"

namespace {

// Writes fields into the image at an offset that serves as file position and RVA alike. memcpy
// allows unaligned offsets and stores in host byte order, which must be little-endian as in PE
// files. Nothing checks bounds, so callers keep within the buffer. Text also writes the
// terminating zero.
struct Writer {
  std::vector<uint8_t>& b;
  void U16(size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
  void U32(size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
  void U64(size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
  void Text(size_t at, const std::string& s) { std::memcpy(&b[at], s.c_str(), s.size() + 1); }
};

constexpr uint32_t kText = 0x1000, kTextSize = 0x200000;
constexpr uint32_t kRdata = kText + kTextSize, kRdataSize = 0x80000;
constexpr uint32_t kData = kRdata + kRdataSize, kDataSize = 0x200000;
constexpr uint32_t kRsrc = kData + kDataSize, kRsrcSize = 0x60000;
constexpr uint32_t kEnd = kRsrc + kRsrcSize;
constexpr uint32_t kExports = 3000;

// The buffer starts zeroed and the code relies on it: fields not written, import hints and the
// entries that end the import tables are simply left alone. The seed is fixed, so each run reads
// the same image.
std::vector<uint8_t> BuildImage() {
  std::vector<uint8_t> b(kEnd, 0);
  Writer w{b};
  std::mt19937 random(7);
  // Code-like bytes in .text, mostly small values in .data.
  for (uint32_t i = kText; i < kText + kTextSize; ++i) b[i] = static_cast<uint8_t>(random());
  for (uint32_t i = kData; i < kData + kDataSize; ++i) b[i] = static_cast<uint8_t>(random() % 24);
  b[0] = 'M';
  b[1] = 'Z';
  const uint32_t nt = 0x80;
  w.U32(60, nt);
  std::memcpy(&b[nt], "PE\0\0", 4);
  w.U16(nt + 4, 0x8664);
  w.U16(nt + 6, 4);
  w.U16(nt + 20, 240);
  w.U16(nt + 22, 0x2022);
  w.U16(nt + 24, 0x20B);
  w.U32(nt + 24 + 16, kText);
  w.U32(nt + 24 + 20, kText);
  w.U32(nt + 24 + 56, kEnd);
  w.U16(nt + 24 + 68, 2);
  const char* names[] = {".text", ".rdata", ".data", ".rsrc"};
  const uint32_t starts[] = {kText, kRdata, kData, kRsrc};
  const uint32_t sizes[] = {kTextSize, kRdataSize, kDataSize, kRsrcSize};
  for (int i = 0; i < 4; ++i) {
    // The section table follows the 240-byte optional header, at 128 + 24 + 240 = 392, with 40
    // bytes an entry. Virtual size and address (8, 12) get the same values as raw size and offset
    // (16, 20).
    const size_t h = nt + 24 + 240 + 40 * i;
    std::memcpy(&b[h], names[i], std::strlen(names[i]));
    w.U32(h + 8, sizes[i]);
    w.U32(h + 12, starts[i]);
    w.U32(h + 16, sizes[i]);
    w.U32(h + 20, starts[i]);
  }
  // In a 64-bit image the directory array starts 112 bytes into the optional header, which is nt +
  // 136; entries are 8 bytes, so index 1 lies at nt + 144.
  const auto directory = [&](int index, uint32_t rva, uint32_t size) {
    w.U32(nt + 136 + 8 * index, rva);
    w.U32(nt + 136 + 8 * index + 4, size);
  };
  // Exports.
  const uint32_t ed = kRdata;
  // Function addresses, name pointers and ordinals lie back to back behind the export directory,
  // and the name strings follow at ed + 30064.
  const uint32_t functions = ed + 0x40, name_table = functions + 4 * kExports,
                 ordinals = name_table + 4 * kExports;
  uint32_t text = ordinals + 2 * kExports;
  w.U32(ed + 20, kExports);
  w.U32(ed + 24, kExports);
  w.U32(ed + 28, functions);
  w.U32(ed + 32, name_table);
  w.U32(ed + 36, ordinals);
  for (uint32_t i = 0; i < kExports; ++i) {
    // The targets must lie outside the export directory's range, because an address inside it
    // denotes a forwarder. The last one, 0x177E00, is still within .text.
    w.U32(functions + 4 * i, kText + 0x200 * i);
    w.U32(name_table + 4 * i, text);
    w.U16(ordinals + 2 * i, static_cast<uint16_t>(i));
    const std::string name = "ExportedFunction" + std::to_string(i);
    w.Text(text, name);
    text += static_cast<uint32_t>(name.size()) + 1;
  }
  directory(0, ed, text - ed);
  // Imports: 40 libraries of 12 functions.
  text = (text + 0xFFF) & ~0xFFFu;
  const uint32_t descriptors = text;
  // Room for 41 descriptors; the last stays zero and ends the list. Likewise each library below
  // takes 13 thunks for its 12 functions.
  uint32_t cursor = descriptors + 41 * 20;
  for (uint32_t lib = 0; lib < 40; ++lib) {
    const uint32_t thunks = cursor;
    cursor += 13 * 8;
    const std::string library = "library" + std::to_string(lib) + ".dll";
    w.Text(cursor, library);
    w.U32(descriptors + 20 * lib, thunks);
    w.U32(descriptors + 20 * lib + 12, cursor);
    w.U32(descriptors + 20 * lib + 16, thunks);
    cursor += static_cast<uint32_t>(library.size()) + 1;
    for (uint32_t f = 0; f < 12; ++f) {
      // Each hint and name entry starts at an even address. Its first two bytes are the hint, left
      // at zero, so the name goes to cursor + 2.
      cursor = (cursor + 1) & ~1u;
      w.U64(thunks + 8 * f, cursor);
      const std::string function = "ImportedCall" + std::to_string(f);
      w.Text(cursor + 2, function);
      cursor += 2 + static_cast<uint32_t>(function.size()) + 1;
    }
  }
  directory(1, descriptors, 41 * 20);
  // Resources: 3 types x 20 names x 1 language, 4 KB each.
  const uint32_t root = kRsrc;
  uint32_t next = root + 16 + 3 * 8;
  // The directory tree takes 2,968 bytes, well below this offset, and the 60 blocks of data end at
  // 0x44000 of the section's 0x60000.
  uint32_t data = kRsrc + 0x8000;
  w.U16(root + 14, 3);
  for (uint32_t t = 0; t < 3; ++t) {
    const uint32_t names_dir = next;
    next += 16 + 20 * 8;
    w.U32(root + 16 + 8 * t, 3 + t);
    // The high bit marks a subdirectory, and the rest is an offset from the root, not an RVA: the
    // first type's directory, at offset 40, is stored as 0x80000028.
    w.U32(root + 20 + 8 * t, 0x80000000u | (names_dir - root));
    w.U16(names_dir + 14, 20);
    for (uint32_t n = 0; n < 20; ++n) {
      const uint32_t lang_dir = next;
      next += 16 + 8;
      const uint32_t entry = next;
      next += 16;
      w.U32(names_dir + 16 + 8 * n, 100 + n);
      w.U32(names_dir + 20 + 8 * n, 0x80000000u | (lang_dir - root));
      w.U16(lang_dir + 14, 1);
      w.U32(lang_dir + 16, 0x409);
      // Without the high bit the entry is a leaf. Its offset is still relative to the root, while
      // the data address written next is an RVA.
      w.U32(lang_dir + 20, entry - root);
      w.U32(entry, data);
      w.U32(entry + 4, 4096);
      data += 4096;
    }
  }
  directory(2, root, kRsrcSize);
  return b;
}

const std::vector<uint8_t>& Image() {
  static const std::vector<uint8_t> image = BuildImage();
  return image;
}

void Analyze(benchmark::State& state) {
  const std::vector<uint8_t>& image = Image();
  const uint32_t flags = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    PeInfoWin32 info;
    info.Flags = flags;
    // The returned status is not tested, since it is not success without the string scan; the
    // counts of exports, libraries and resource types show that the tables were read.
    benchmark::DoNotOptimize(info.Analyze(image.data(), image.size(), false));
    if (info.Exports.size() != kExports || info.Imports.size() != 40 ||
        info.Resources.size() != 3) {
      state.SkipWithError("the image was not read whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(Analyze)->Arg(15)->Arg(7)->Unit(benchmark::kMillisecond);

void SlidingEntropy(benchmark::State& state) {
  std::vector<uint8_t> bytes(16u << 20);
  std::mt19937 random(3);
  for (auto& v : bytes) v = static_cast<uint8_t>(random() % 97);
  for (auto _ : state) {
    double h = 0;
    // Before "::" the compiler looks up only types and namespaces, so this name reaches the
    // entropy code and not the benchmark function of the same name.
    benchmark::DoNotOptimize(SlidingEntropy::ComputeEntropy(bytes.data(), 0, bytes.size(), &h));
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(SlidingEntropy)->Unit(benchmark::kMillisecond);

void SymbolicatorLoad(benchmark::State& state) {
  const std::vector<uint8_t>& image = Image();
  for (auto _ : state) {
    PeSymbolicator s;
    benchmark::DoNotOptimize(s.Load(image.data(), image.size()));
    if (s.Symbols.size() != kExports) state.SkipWithError("exports missing");
  }
}
BENCHMARK(SymbolicatorLoad)->Unit(benchmark::kMicrosecond);

void SymbolicatorLookup(benchmark::State& state) {
  PeSymbolicator s;
  (void)s.Load(Image().data(), Image().size());
  std::mt19937 random(5);
  std::vector<uint32_t> addresses(4096);
  // The addresses cover the whole exported range, so each falls at most 0x1FF bytes past an
  // export's start. They are drawn beforehand to keep the generator out of the timing.
  for (auto& a : addresses) a = kText + random() % (kExports * 0x200);
  size_t i = 0;
  PeSymbolicator::ExportSymbol out;
  for (auto _ : state) {
    // The mask wraps the index and works only while the table's size is a power of two, here 4096.
    benchmark::DoNotOptimize(s.Lookup(addresses[i++ & 4095], out));
  }
}
BENCHMARK(SymbolicatorLookup);

void CopyPeInfo(benchmark::State& state) {
  PeInfoWin32 info;
  info.Flags = kPeParseAllFlags;
  (void)info.Analyze(Image().data(), Image().size(), false);
  uint64_t bytes = 0;
  for (auto _ : state) {
    // The heap bytes in use grow by what the copy holds.
    const size_t before = mallinfo2().uordblks;
    PeInfoWin32 copy(info);
    // Read while the copy is alive. The copy is destroyed at the end of the iteration, so the next
    // one starts from the same level; the counter shows the last iteration's figure, without the
    // object itself, which is on the stack.
    bytes = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(copy.Resources.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(CopyPeInfo)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
