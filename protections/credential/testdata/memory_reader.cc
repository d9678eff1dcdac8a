// tarnvik-credential-reader: what a credential dumper does to the credential
// store's process, for a look at credential protection in `make run`: it
// reads 8 bytes of each PID's memory through /proc/PID/mem, once each, all
// within a moment, and prints what it read. One PID (the credential store's)
// is reported by the agent 5 to 10 seconds later; the store's and two others
// are what a program that opens every process does, and are not.
// A PID may be written in decimal or as 0x... (as the registry tool prints
// "LsaPid"). The reader stays two seconds after its reads, so that the
// driver host still finds its image and its memory map when it raises them.
//   tarnvik-credential-reader PID [PID...]
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The start of the first readable mapping of the process, 0 when none.
uint64_t FirstReadable(unsigned long pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || space + 1 >= line.size()) {
      continue;
    }
    if (line[space + 1] == 'r') return std::strtoull(line.substr(0, dash).c_str(), nullptr, 16);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PID [PID...]\n", argv[0]);
    return 2;
  }
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(argv[i], &end, 0);
    if (end == argv[i] || *end != '\0' || pid == 0) {
      std::fprintf(stderr, "not a process id: %s\n", argv[i]);
      return 2;
    }
    const uint64_t address = FirstReadable(pid);
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t word = 0;
    if (fd < 0 || address == 0 ||
        pread(fd, &word, sizeof word, static_cast<off_t>(address)) != sizeof word) {
      std::perror(path.c_str());
      failed = 1;
    } else {
      std::printf("read %s at 0x%" PRIx64 ": 0x%016" PRIx64 "\n", path.c_str(), address, word);
    }
    if (fd >= 0) close(fd);
  }
  std::fflush(stdout);
  sleep(2);
  return failed;
}
