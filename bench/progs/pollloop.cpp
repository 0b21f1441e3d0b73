// The floor of the instance benchmark: a bare poll loop, written as plain C++ with its standard
// library (as every program of ours is). It stat()s the paths it is given, one pass after
// another with the given pause in milliseconds between them, until it is killed.
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  long pauseMs = atol(argv[1]);
  std::vector<std::string> paths(argv + 2, argv + argc);
  struct timespec pause = {pauseMs / 1000, (pauseMs % 1000) * 1000000L};
  for (;;) {
    struct stat st;
    for (const std::string& path : paths) (void)stat(path.c_str(), &st);
    nanosleep(&pause, nullptr);
  }
}
