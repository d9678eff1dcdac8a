/* Code for the decoder and unwinder tests: leaf and non-leaf functions,
   frames set up with "sub sp" and "stp", a tail call, loops, switches and
   a system call. Built for aarch64 Windows by clang and aarch64 Linux by
   gcc, at -O0 and -O2. */
#include <stdint.h>

volatile int64_t sink;

__attribute__((noinline)) int64_t leaf_add(int64_t a, int64_t b) { return a + b * 3; }

__attribute__((noinline)) int64_t big_frame(int64_t n) {
  volatile int64_t table[64];
  for (int i = 0; i < 64; ++i) table[i] = n * i;
  int64_t total = 0;
  for (int i = 0; i < 64; i += 3) total += table[i];
  return total + leaf_add(n, total);
}

__attribute__((noinline)) int64_t tail_caller(int64_t n) { return big_frame(n + 1); }

__attribute__((noinline)) int64_t non_leaf(int64_t n) {
  int64_t x = leaf_add(n, 2);
  sink = x;
  return tail_caller(x) + leaf_add(x, n);
}

__attribute__((noinline)) int64_t switcher(int64_t n) {
  switch (n & 7) {
    case 0: return leaf_add(n, 1);
    case 1: return n * 5;
    case 2: return (int64_t)0x123456789abcdef0LL ^ n;
    case 3: return n >> 3;
    case 4: return ~n;
    case 5: return -n;
    case 6: return n | 0x40000;
    default: return non_leaf(n);
  }
}

__attribute__((noinline)) int bit_tests(uint64_t v, int32_t w) {
  int r = 0;
  if (v & (1ull << 37)) r += 1;
  if (!(v & 4)) r += 2;
  if (w == 0) r += 4;
  if (v != 0) r += 8;
  return r;
}

typedef int64_t (*fn_t)(int64_t);
fn_t table_of_fns[] = {big_frame, tail_caller, non_leaf, switcher};

__attribute__((noinline)) int64_t indirect(int64_t n) { return table_of_fns[n & 3](n); }

#ifdef __linux__
__attribute__((noinline)) int64_t raw_getpid(void) {
  register int64_t x8 __asm__("x8") = 172;
  register int64_t x0 __asm__("x0");
  __asm__ volatile("svc #0" : "=r"(x0) : "r"(x8) : "memory");
  return x0;
}
#endif

__attribute__((noinline)) int64_t below(int64_t* p) {
  p[-1] = p[-3] + 5;
  return p[-2];
}
