/* The program whose stack the call-stack tests read over the GDB remote
   protocol of qemu-aarch64: main -> outer -> middle -> inner -> stop_here.
   inner prints the return addresses its own backtrace() reports, one
   "frame 0x..." line each, before it calls stop_here, where the test's
   breakpoint stops it. Built static, at -O0 with frame pointers. */
#include <execinfo.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((noinline)) void stop_here(void) { (void)getpid(); }

__attribute__((noinline)) int inner(int n) {
  void* frames[32];
  int count = backtrace(frames, 32);
  for (int i = 0; i < count; ++i) printf("frame %p\n", frames[i]);
  printf("end\n");
  fflush(stdout);
  stop_here();
  return n + count;
}

__attribute__((noinline)) int middle(int n) { return inner(n + 1) * 2; }

__attribute__((noinline)) int outer(int n) { return middle(n + 2) + 1; }

int main(void) { return outer(1) == 0; }
