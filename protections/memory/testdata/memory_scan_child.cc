// memory_scan_child: the process whose memory the memory-scan tests and
// benchmark scan. It prints "ready <pid>", then answers one command a line
// on its standard input until that ends:
//   rwx <size> <hex bytes>    a new read-write-execute private allocation
//                             holding the bytes at offset 4096
//   rw <size> <hex bytes>     the same, read-write only
//   patch <hex bytes>         writes the bytes into a page of its own code
//   mz <size>                 a shared anonymous read-write mapping that
//                             starts with "MZ"
//   fill <size> <hex bytes>   a read-write-execute allocation of pattern
//                             bytes with the bytes at its end
// each answered "addr <hex address>" (or "error"). The bytes come in as hex
// so that this program's file never holds them. Allocations lie between two
// inaccessible pages so that the kernel never merges them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

size_t PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

uint8_t* Allocate(uint64_t size, int protection, int flags) {
  const size_t page = PageSize();
  const size_t rounded = (size + page - 1) / page * page;
  void* all = ::mmap(nullptr, rounded + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (all == MAP_FAILED) return nullptr;
  uint8_t* base = static_cast<uint8_t*>(all) + page;
  void* mapped = ::mmap(base, rounded, protection, flags | MAP_FIXED, -1, 0);
  return mapped == MAP_FAILED ? nullptr : base;
}

// A page of code nobody runs, for the patch command to change.
__attribute__((noinline, aligned(65536))) int PatchTarget(int value) {
  int total = value;
  for (int i = 0; i < value; ++i) total = total * 31 + i;
  return total;
}

std::string Answer(const void* address) {
  if (address == nullptr) return "error";
  char text[64];
  std::snprintf(text, sizeof(text), "addr %llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

std::string Run(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "rwx" || command == "rw" || command == "fill") {
    uint64_t size = 0;
    std::string hex;
    in >> size >> hex;
    const std::string bytes = FromHex(hex);
    const int protection =
        command == "rw" ? PROT_READ | PROT_WRITE : PROT_READ | PROT_WRITE | PROT_EXEC;
    uint8_t* base = Allocate(size, protection, MAP_PRIVATE | MAP_ANONYMOUS);
    if (base == nullptr || bytes.size() + 4096 > size) return "error";
    if (command == "fill") {
      uint64_t state = 0x9E3779B97F4A7C15ull;
      for (uint64_t i = 0; i < size; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        base[i] = static_cast<uint8_t>(state >> 56);
      }
      std::memcpy(base + size - bytes.size() - 64, bytes.data(), bytes.size());
    } else {
      std::memcpy(base + 4096, bytes.data(), bytes.size());
    }
    return Answer(base);
  }
  if (command == "patch") {
    std::string hex;
    in >> hex;
    const std::string bytes = FromHex(hex);
    const size_t page = PageSize();
    auto* target =
        reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(&PatchTarget) / page * page);
    if (::mprotect(target, page, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return "error";
    std::memcpy(target + page - bytes.size() - 16, bytes.data(), bytes.size());
    if (::mprotect(target, page, PROT_READ | PROT_EXEC) != 0) return "error";
    return Answer(target);
  }
  if (command == "mz") {
    uint64_t size = 0;
    in >> size;
    uint8_t* base = Allocate(size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    if (base == nullptr) return "error";
    base[0] = 'M';
    base[1] = 'Z';
    return Answer(base);
  }
  return "error";
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) return PatchTarget(argc);
  std::cout << "ready " << ::getpid() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) std::cout << Run(line) << std::endl;
  return 0;
}
