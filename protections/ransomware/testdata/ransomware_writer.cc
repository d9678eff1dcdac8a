// tarnvik-ransomware-writer: what ransomware does to a user's files, for a
// look at ransomware prevention in `make run`: it makes a new directory
// under DIR (default /tmp) with COUNT existing ".docx" files (default 60),
// then, in this one process, overwrites each with random bytes and renames
// it to ".locked", one every INTERVAL milliseconds (default 50). It prints
// each file it changed, so what was done before it was stopped shows.
//   tarnvik-ransomware-writer [DIR [COUNT [INTERVAL]]]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/tmp";
  const int count = argc > 2 ? std::atoi(argv[2]) : 60;
  const long interval_ms = argc > 3 ? std::atol(argv[3]) : 50;
  std::string directory = base + "/tarnvik-ransom-XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    const std::string path = directory + "/document-" + std::to_string(i) + ".docx";
    const std::string text = "An ordinary document, number " + std::to_string(i) + ".\n";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::perror(path.c_str());
      return 1;
    }
    close(fd);
  }
  std::printf("%d documents in %s\n", count, directory.c_str());
  std::fflush(stdout);
  std::random_device seed;
  std::mt19937 random(seed());
  char data[8192];
  const timespec pace{interval_ms / 1000, (interval_ms % 1000) * 1000000};
  for (int i = 0; i < count; ++i) {
    nanosleep(&pace, nullptr);
    for (char& c : data) c = static_cast<char>(random());
    const std::string path = directory + "/document-" + std::to_string(i) + ".docx";
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data)) {
      std::perror(path.c_str());
      return 1;
    }
    close(fd);
    if (rename(path.c_str(), (path + ".locked").c_str()) != 0) std::perror("rename");
    std::printf("encrypted %s\n", path.c_str());
    std::fflush(stdout);
  }
  std::printf("all %d documents encrypted: nothing stopped this process\n", count);
  return 0;
}
