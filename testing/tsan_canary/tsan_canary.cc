// The ThreadSanitizer gate's canary: two std::threads add to one counter
// without a lock. Nothing orders the first thread's writes before the
// second's (both are started before either is joined), so the sanitizer
// reports the race however the threads happen to run. It exists to be
// reported: the gate (scripts/run_tsan.sh) fails when its filter does not
// list this race.
#include <cstdio>
#include <thread>

namespace {

int shared_count = 0;

void Bump() {
  for (int i = 0; i < 1000; ++i) shared_count = shared_count + 1;
}

}  // namespace

int main() {
  std::thread first(Bump);
  std::thread second(Bump);
  first.join();
  second.join();
  std::printf("tsan canary: %d\n", shared_count);
  return 0;
}
