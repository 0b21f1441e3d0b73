/* The floor of the drop folder benchmark: a bare C loop that lists a folder, renames each
 * file to a work name, posix_spawns a program for it (at most CAP at once, 0: no cap) and
 * removes the work file when the program ended. It runs until killed.
 * Usage: dropfloor FOLDER PROGRAM CAP */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#define MAX_RUNNING 65536

static pid_t aPid[MAX_RUNNING];
static char* apszWork[MAX_RUNNING];
static int cRunning;

static void Reap(int fBlock) {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, fBlock ? 0 : WNOHANG)) > 0) {
    for (int k = 0; k < cRunning; k++) {
      if (aPid[k] != pid) continue;
      unlink(apszWork[k]);
      free(apszWork[k]);
      aPid[k] = aPid[cRunning - 1];
      apszWork[k] = apszWork[cRunning - 1];
      cRunning--;
      break;
    }
    fBlock = 0;
  }
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* pszDir = argv[1];
  char* pszProg = argv[2];
  int cap = atoi(argv[3]);
  if (cap <= 0 || cap > MAX_RUNNING) cap = MAX_RUNNING;
  for (;;) {
    DIR* pDir = opendir(pszDir);
    if (pDir) {
      struct dirent* e;
      while ((e = readdir(pDir)) != NULL) {
        if (e->d_name[0] == '.') continue;
        char szFrom[PATH_MAX], szWork[PATH_MAX];
        snprintf(szFrom, sizeof szFrom, "%s/%s", pszDir, e->d_name);
        snprintf(szWork, sizeof szWork, "%s/.%s~w", pszDir, e->d_name);
        if (rename(szFrom, szWork) != 0) continue;
        while (cRunning >= cap) Reap(1);
        char* args[] = {pszProg, szWork, NULL};
        pid_t pid;
        if (posix_spawn(&pid, pszProg, NULL, NULL, args, environ) != 0) {
          unlink(szWork);
          continue;
        }
        aPid[cRunning] = pid;
        apszWork[cRunning] = strdup(szWork);
        cRunning++;
        Reap(0);
      }
      closedir(pDir);
    }
    Reap(0);
  }
}
