// The floor of the instance benchmark: a bare poll loop. It stat()s the paths it is given, one
// pass after another with the given pause in milliseconds between them, until it is killed.
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  long pauseMs = atol(argv[1]);
  struct timespec pause = {pauseMs / 1000, (pauseMs % 1000) * 1000000L};
  for (;;) {
    struct stat st;
    for (int i = 2; i < argc; ++i) (void)stat(argv[i], &st);
    nanosleep(&pause, nullptr);
  }
}
