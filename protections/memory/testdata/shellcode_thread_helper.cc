// A helper for a look at the thread monitor on this host: it copies a few
// bytes of x64 code into memory it maps readable, writable and executable
// (code that waits in pause(2) for ever, so the thread costs no CPU), starts
// a second thread there, and prints what tarnvik-inject-thread needs:
//   PID TID START
// It then waits until it is ended (kill PID).
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

int main() {
#if defined(__x86_64__)
  // mov eax, 34 (pause); syscall; jmp back to the mov.
  static const uint8_t kCode[] = {0xB8, 0x22, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xEB, 0xF7};
  void* page =
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  std::memcpy(page, kCode, sizeof(kCode));
  pthread_t thread;
  auto* start = reinterpret_cast<void* (*)(void*)>(page);
  if (pthread_create(&thread, nullptr, start, nullptr) != 0) {
    std::fprintf(stderr, "pthread_create failed\n");
    return 1;
  }
  // The new thread's id: the task of this process that is not the first.
  const std::string self = std::to_string(::getpid());
  std::string tid;
  while (tid.empty()) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + self + "/task")) {
      const std::string name = task.path().filename().string();
      if (name != self) tid = name;
    }
    if (tid.empty()) ::usleep(1000);
  }
  std::printf("%s %s 0x%llx\n", self.c_str(), tid.c_str(),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(page)));
  std::fflush(stdout);
  for (;;) ::pause();
#else
  std::fprintf(stderr, "the helper's code is x64\n");
  return 1;
#endif
}
