#include <cstdio>

int main() {
  std::puts("tarnwick 0.1.0");
  return 0;
}
