/* The floor of the instant wake benchmark: a bare C program that watches one folder with
 * inotify and, for each appearance of one file name it manages to delete, starts a program
 * with posix_spawn. Usage: inotifyspawn FOLDER NAME PROGRAM */
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: inotifyspawn FOLDER NAME PROGRAM\n");
    return 2;
  }
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", argv[1], argv[2]);
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, argv[1], IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    perror("inotify");
    return 1;
  }
  char* args[] = {argv[3], NULL};
  _Alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    for (char* p = buf; p < buf + n;) {
      const struct inotify_event* ev = (const struct inotify_event*)p;
      p += sizeof *ev + ev->len;
      if (ev->len && strcmp(ev->name, argv[2]) == 0 && unlink(path) == 0) {
        pid_t pid;
        posix_spawn(&pid, argv[3], NULL, NULL, args, environ);
      }
    }
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
  }
}
