#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Tarn_Server %s\n", TARN_VERSION);
      return 0;
    }
  }
  std::printf("Usage: Tarn_Server [--help] [--version]\n");
  return 0;
}
