// A program for the tests to start. It appends to the file named by KELVRIN_TESTPROG_OUT
// what it was given (one line each: the directory first, then the arguments, standard
// input, whether it leads its own session, the descriptors it inherited, and the variable
// named by KELVRIN_TESTPROG_SHOWENV). It then waits for the file KELVRIN_TESTPROG_WAITFOR
// to exist (at most a minute) and exits with the code in KELVRIN_TESTPROG_EXIT. Before
// anything else it appends the time it started (CLOCK_MONOTONIC, nanoseconds, one line) to
// the file or FIFO named by KELVRIN_TESTPROG_STAMP, for the benchmarks. With
// KELVRIN_TESTPROG_TERMINAL set it then acts as a terminal: it runs the words after its "-e"
// (the variable is dropped first, so the program run is itself again).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

void StampStart(const char* path) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int fd = open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char line[32];
  int n = snprintf(line, sizeof line, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  if (write(fd, line, static_cast<size_t>(n)) < 0) {
    // Nobody reads the stamp: nothing to tell.
  }
  close(fd);
}

std::vector<int> InheritedDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

void WaitForFile(const char* path) {
  struct timespec tick = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 6000; ++i) {
    struct stat st;
    if (stat(path, &st) == 0) return;
    nanosleep(&tick, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* stamp = getenv("KELVRIN_TESTPROG_STAMP")) StampStart(stamp);
  std::vector<int> fds = InheritedDescriptors();
  const char* out = getenv("KELVRIN_TESTPROG_OUT");
  if (out) {
    FILE* f = fopen(out, "a");
    if (f) {
      char cwd[PATH_MAX];
      fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
      for (int i = 1; i < argc; ++i) fprintf(f, "arg=%s\n", argv[i]);
      char in[PATH_MAX] = "?";
      ssize_t n = readlink("/proc/self/fd/0", in, sizeof in - 1);
      if (n >= 0) in[n] = 0;
      fprintf(f, "stdin=%s\n", in);
      fprintf(f, "session=%s\n", getsid(0) == getpid() ? "own" : "inherited");
      for (int fd : fds) fprintf(f, "fd=%d\n", fd);
      const char* name = getenv("KELVRIN_TESTPROG_SHOWENV");
      if (name) {
        const char* value = getenv(name);
        fprintf(f, "env=%s=%s\n", name, value ? value : "(unset)");
      }
      fclose(f);
    }
  }
  if (getenv("KELVRIN_TESTPROG_TERMINAL")) {
    unsetenv("KELVRIN_TESTPROG_TERMINAL");
    for (int i = 1; i + 1 < argc; ++i) {
      if (strcmp(argv[i], "-e") == 0) {
        execv(argv[i + 1], argv + i + 1);
        return 127;
      }
    }
  }
  if (const char* wait = getenv("KELVRIN_TESTPROG_WAITFOR")) WaitForFile(wait);
  const char* code = getenv("KELVRIN_TESTPROG_EXIT");
  return code ? atoi(code) : 0;
}
