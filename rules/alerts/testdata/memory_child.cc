// memory_child: the other process of the memory-region tests and benchmark.
// At start it makes one 8 KiB private allocation (filled with the shared
// pattern, the known string at its offset), prints its ready line, then
// answers one command a line on its standard input until that ends:
//   alloc <size> <seed>             a new allocation of the pattern
//   strings <size> <count> <length> a new zeroed allocation of strings
//   mixed <size>                    a new allocation of zero, binary and text pages
//   put <hex address> <text>        writes the text there
//   load <path>                     a new allocation holding the file's bytes
//   free                            the address of a page no mapping covers
// Allocations lie between two inaccessible pages, so the kernel never merges
// them with a neighbour. Single-threaded; the protocol is in
// memory_child_client.h.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "rules/alerts/testdata/memory_child_client.h"

namespace {

size_t PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

uint64_t RoundUp(uint64_t size) {
  const uint64_t page = PageSize();
  return (size + page - 1) / page * page;
}

uint8_t* Allocate(uint64_t size) {
  const size_t page = PageSize();
  const size_t whole = RoundUp(size) + 2 * page;
  void* all = ::mmap(nullptr, whole, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (all == MAP_FAILED) return nullptr;
  uint8_t* base = static_cast<uint8_t*>(all) + page;
  if (::mprotect(base, RoundUp(size), PROT_READ | PROT_WRITE) != 0) return nullptr;
  return base;
}

void FillPattern(uint8_t* base, uint64_t size, uint32_t seed) {
  for (uint64_t i = 0; i < size; ++i) base[i] = tktest::MemoryChildPatternByte(i, seed);
}

// Strings "s<k>-" followed by letters up to `length` characters, each ended
// by a zero byte; they differ in their numbers.
bool FillStrings(uint8_t* base, uint64_t size, uint64_t count, uint64_t length) {
  uint64_t at = 0;
  for (uint64_t k = 0; k < count; ++k) {
    std::string text = "s" + std::to_string(k) + "-";
    while (text.size() < length) text.push_back(static_cast<char>('a' + text.size() % 26));
    text.resize(length);
    if (at + length + 1 > size) return false;
    std::memcpy(base + at, text.data(), length);
    at += length + 1;
  }
  return true;
}

// Four kinds of page in turn: zeros; binary bytes; one-byte text lines
// ended by zero bytes; UTF-16 text. The texts repeat across pages in part
// (as a heap's do) and carry the page number in part.
void FillMixed(uint8_t* base, uint64_t size) {
  const uint64_t page = 4096;
  for (uint64_t p = 0; p * page < size; ++p) {
    uint8_t* at = base + p * page;
    const uint64_t length = std::min<uint64_t>(page, size - p * page);
    switch (p % 4) {
      case 0:
        std::memset(at, 0, length);
        break;
      case 1:
        FillPattern(at, length, static_cast<uint32_t>(p));
        break;
      case 2: {
        uint64_t used = 0;
        for (uint64_t line = 0; used < length; ++line) {
          std::string text =
              line % 2 == 0
                  ? "C:\\Program Files\\Common\\module" + std::to_string(line % 64) + ".dll"
                  : "record " + std::to_string(p) + ":" + std::to_string(line) + " state=ready";
          text.push_back('\0');
          const uint64_t take = std::min<uint64_t>(text.size(), length - used);
          std::memcpy(at + used, text.data(), take);
          used += take;
        }
        break;
      }
      default: {
        uint64_t used = 0;
        for (uint64_t line = 0; used + 1 < length; ++line) {
          const std::string text = "wide entry " + std::to_string(p) + "." + std::to_string(line);
          for (size_t c = 0; c <= text.size() && used + 1 < length; ++c) {
            at[used++] = c < text.size() ? static_cast<uint8_t>(text[c]) : 0;
            at[used++] = 0;
          }
        }
        if (used < length) at[used] = 0;
        break;
      }
    }
  }
}

// An address of this program's own code.
[[gnu::noinline]] uintptr_t CodeAddress() { return reinterpret_cast<uintptr_t>(&CodeAddress); }

std::string ExecutablePath() {
  char path[4096];
  const ssize_t got = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  return got > 0 ? std::string(path, static_cast<size_t>(got)) : std::string("?");
}

void Answer(const char* format, uint64_t value) {
  std::printf(format, static_cast<unsigned long long>(value));
  std::fflush(stdout);
}

}  // namespace

int main() {
  uint8_t* first = Allocate(tktest::kMemoryChildPrivateSize);
  if (first == nullptr) return 1;
  FillPattern(first, tktest::kMemoryChildPrivateSize, 1);
  std::memcpy(first + tktest::kMemoryChildKnownOffset, tktest::kMemoryChildKnownString,
              sizeof(tktest::kMemoryChildKnownString) - 1);
  std::printf("ready %ld %llx %llx %s\n", static_cast<long>(::getpid()),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(first)),
              static_cast<unsigned long long>(CodeAddress()), ExecutablePath().c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "alloc") {
      uint64_t size = 0;
      uint32_t seed = 0;
      in >> size >> seed;
      uint8_t* base = size > 0 ? Allocate(size) : nullptr;
      if (base != nullptr) FillPattern(base, size, seed);
      Answer("addr %llx\n", reinterpret_cast<uintptr_t>(base));
    } else if (command == "strings") {
      uint64_t size = 0, count = 0, length = 0;
      in >> size >> count >> length;
      uint8_t* base = size > 0 ? Allocate(size) : nullptr;
      if (base != nullptr && !FillStrings(base, size, count, length)) base = nullptr;
      Answer("addr %llx\n", reinterpret_cast<uintptr_t>(base));
    } else if (command == "mixed") {
      uint64_t size = 0;
      in >> size;
      uint8_t* base = size > 0 ? Allocate(size) : nullptr;
      if (base != nullptr) FillMixed(base, size);
      Answer("addr %llx\n", reinterpret_cast<uintptr_t>(base));
    } else if (command == "load") {
      std::string path;
      in >> path;
      std::string bytes;
      if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[65536];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) bytes.append(chunk, got);
        std::fclose(file);
      }
      uint8_t* base = bytes.empty() ? nullptr : Allocate(bytes.size());
      if (base != nullptr) std::memcpy(base, bytes.data(), bytes.size());
      Answer("addr %llx\n", reinterpret_cast<uintptr_t>(base));
    } else if (command == "put") {
      uint64_t address = 0;
      std::string text;
      in >> std::hex >> address >> text;
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), text.data(),
                  text.size());
      std::printf("ok\n");
      std::fflush(stdout);
    } else if (command == "free") {
      // Three pages mapped, the middle one given back: a hole that nothing
      // maps while this single-threaded program does nothing else.
      const size_t page = PageSize();
      void* all = ::mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      uintptr_t hole = 0;
      if (all != MAP_FAILED) {
        hole = reinterpret_cast<uintptr_t>(all) + page;
        if (::munmap(reinterpret_cast<void*>(hole), page) != 0) hole = 0;
      }
      Answer("addr %llx\n", hole);
    } else {
      std::printf("unknown\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
