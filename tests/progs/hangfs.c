/* A FUSE file system for the tests that mirrors a folder and, on demand, stops answering.
 *
 *   kelvrin_hangfs BACKING MOUNTPOINT CONTROL [fuse options]
 *
 * Every request first reads the file CONTROL: "hang" holds the request until the file says
 * otherwise, "estale" and "eio" fail it with that error, anything else (or no file) answers
 * by doing the same to BACKING; "hang rename" (any mode and request name) acts on that kind
 * of request only. Each request is appended to CONTROL.log as "<op> <path>"
 * when it arrives, so a test can count what reached the server while it hung. The kernel
 * caches nothing (no attribute, entry or page cache), so every look really asks. */
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char szBacking[PATH_MAX];
static char szControl[PATH_MAX];
static char szLog[PATH_MAX];
static pthread_mutex_t mtxLog = PTHREAD_MUTEX_INITIALIZER;

enum { MODE_ANSWER, MODE_HANG, MODE_ESTALE, MODE_EIO };

/* The mode for request pszOp: "<mode>" for all, "<mode> <op>" for that kind only. */
static int ReadMode(const char* pszOp) {
  char sz[64] = "";
  int fd = open(szControl, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MODE_ANSWER;
  ssize_t n = read(fd, sz, sizeof sz - 1);
  close(fd);
  if (n <= 0) return MODE_ANSWER;
  sz[n] = 0;
  char* pszFor = strchr(sz, ' ');
  if (pszFor) {
    *pszFor++ = 0;
    pszFor[strcspn(pszFor, " \n")] = 0;
    if (strcmp(pszFor, pszOp) != 0) return MODE_ANSWER;
  }
  if (strncmp(sz, "hang", 4) == 0) return MODE_HANG;
  if (strncmp(sz, "estale", 6) == 0) return MODE_ESTALE;
  if (strncmp(sz, "eio", 3) == 0) return MODE_EIO;
  return MODE_ANSWER;
}

/* Logs the request, then holds it while the mode is "hang"; 0 or the error to answer. */
static int Arrive(const char* pszOp, const char* pszPath) {
  pthread_mutex_lock(&mtxLog);
  FILE* f = fopen(szLog, "ae");
  if (f) {
    fprintf(f, "%s %s\n", pszOp, pszPath);
    fclose(f);
  }
  pthread_mutex_unlock(&mtxLog);
  for (;;) {
    int iMode = ReadMode(pszOp);
    if (iMode == MODE_ESTALE) return -ESTALE;
    if (iMode == MODE_EIO) return -EIO;
    if (iMode == MODE_ANSWER) return 0;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
}

static void Backing(char* psz, const char* pszPath) { snprintf(psz, PATH_MAX, "%s%s", szBacking, pszPath); }

#define ARRIVE(op, path)            \
  do {                              \
    int rcArrive = Arrive(op, path); \
    if (rcArrive) return rcArrive;  \
  } while (0)

static void* HangInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->use_ino = 1;
  return NULL;
}

static int HangGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  char sz[PATH_MAX];
  (void)fi;
  ARRIVE("getattr", path);
  Backing(sz, path);
  return lstat(sz, st) == 0 ? 0 : -errno;
}

static int HangAccess(const char* path, int mask) {
  char sz[PATH_MAX];
  ARRIVE("access", path);
  Backing(sz, path);
  return access(sz, mask) == 0 ? 0 : -errno;
}

static int HangReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, struct fuse_file_info* fi,
                       enum fuse_readdir_flags flags) {
  char sz[PATH_MAX];
  (void)off, (void)fi, (void)flags;
  ARRIVE("readdir", path);
  Backing(sz, path);
  DIR* pDir = opendir(sz);
  if (!pDir) return -errno;
  struct dirent* pEntry;
  while ((pEntry = readdir(pDir)) != NULL) filler(buf, pEntry->d_name, NULL, 0, 0);
  closedir(pDir);
  return 0;
}

static int HangOpen(const char* path, struct fuse_file_info* fi) {
  char sz[PATH_MAX];
  ARRIVE("open", path);
  Backing(sz, path);
  int fd = open(sz, fi->flags & ~(O_CREAT | O_EXCL | O_TRUNC));
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int HangCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  char sz[PATH_MAX];
  ARRIVE("create", path);
  Backing(sz, path);
  int fd = open(sz, fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int HangRead(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  ARRIVE("read", path);
  ssize_t n = pread((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int HangWrite(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  ARRIVE("write", path);
  ssize_t n = pwrite((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int HangFlush(const char* path, struct fuse_file_info* fi) {
  (void)fi;
  ARRIVE("flush", path);
  return 0;
}

static int HangRelease(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int HangUnlink(const char* path) {
  char sz[PATH_MAX];
  ARRIVE("unlink", path);
  Backing(sz, path);
  return unlink(sz) == 0 ? 0 : -errno;
}

static int HangRename(const char* from, const char* to, unsigned int flags) {
  char szFrom[PATH_MAX], szTo[PATH_MAX];
  if (flags) return -EINVAL;
  ARRIVE("rename", from);
  Backing(szFrom, from);
  Backing(szTo, to);
  return rename(szFrom, szTo) == 0 ? 0 : -errno;
}

static int HangMkdir(const char* path, mode_t mode) {
  char sz[PATH_MAX];
  ARRIVE("mkdir", path);
  Backing(sz, path);
  return mkdir(sz, mode) == 0 ? 0 : -errno;
}

static int HangTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  char sz[PATH_MAX];
  (void)fi;
  ARRIVE("truncate", path);
  Backing(sz, path);
  return truncate(sz, size) == 0 ? 0 : -errno;
}

static int HangUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  char sz[PATH_MAX];
  (void)fi;
  ARRIVE("utimens", path);
  Backing(sz, path);
  return utimensat(AT_FDCWD, sz, tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static const struct fuse_operations opsHang = {
    .getattr = HangGetattr,
    .mkdir = HangMkdir,
    .unlink = HangUnlink,
    .rename = HangRename,
    .truncate = HangTruncate,
    .open = HangOpen,
    .read = HangRead,
    .write = HangWrite,
    .flush = HangFlush,
    .release = HangRelease,
    .readdir = HangReaddir,
    .init = HangInit,
    .access = HangAccess,
    .create = HangCreate,
    .utimens = HangUtimens,
};

int main(int argc, char* argv[]) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT CONTROL [fuse options]\n", argv[0]);
    return 2;
  }
  if (!realpath(argv[1], szBacking)) {
    perror(argv[1]);
    return 1;
  }
  snprintf(szControl, sizeof szControl, "%s", argv[3]);
  snprintf(szLog, sizeof szLog, "%s.log", argv[3]);
  /* fuse_main gets: program, mount point, foreground, and the rest. */
  char* apszArgs[64];
  int cArgs = 0;
  apszArgs[cArgs++] = argv[0];
  apszArgs[cArgs++] = argv[2];
  apszArgs[cArgs++] = "-f";
  for (int i = 4; i < argc && cArgs < 63; i++) apszArgs[cArgs++] = argv[i];
  apszArgs[cArgs] = NULL;
  return fuse_main(cArgs, apszArgs, &opsHang, NULL);
}
