// A program for the tests to start: writes its arguments and working directory to the
// file named by KELVRIN_TESTPROG_OUT (one line each, the directory first), then exits.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* out = getenv("KELVRIN_TESTPROG_OUT");
  if (out) {
    FILE* f = fopen(out, "a");
    if (f) {
      char cwd[PATH_MAX];
      fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
      for (int i = 1; i < argc; ++i) fprintf(f, "arg=%s\n", argv[i]);
      fclose(f);
    }
  }
  return 0;
}
