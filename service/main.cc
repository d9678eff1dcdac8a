// Entry of tarnvik-endpoint.
#include <cstdio>

int main() {
  std::printf("tarnvik-endpoint\n");
  return 0;
}
