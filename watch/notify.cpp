// The instant wake's thread: one inotify descriptor with a watch on each folder that holds
// a semaphore file (each folder once), or on the nearest existing parent of a folder that
// does not exist yet. Events for a semaphore's name post the wake-up semaphore, as
// "Sem. Test" does; a burst read at once posts it once, and the watcher's reset before a
// pass makes a file that comes during the pass cause one more.
#include "watch/notify.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "defs/semdef.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/runlog.h"

#define NOTIFY_MASK \
  (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR)
#define MAX_REARMS 16  // folders that keep appearing while we arm: polling catches the rest

typedef struct _WATCHDIR {
  std::string strPath;
  std::set<std::string> names;     // semaphore file names in this folder
  std::set<std::string> children;  // missing folders on the way to a semaphore folder
} WATCHDIR;

// None of these is ever destroyed: the thread may still use them while the process exits.
static std::mutex& mtxNotify = *new std::mutex;
static BOOL fThreadStarted = FALSE;
static int fdPoke = -1;
static std::atomic<ULONG> cWatchedFolders{0};
static std::atomic<ULONG> cArmings{0};
static std::atomic<ULONG> cEventBatches{0};
static std::atomic<ULONG> cWakeups{0};
static std::atomic<BOOL> fArmAnew{FALSE};  // switched on: arm afresh, whatever was armed

// Only the thread uses these.
static int fdInotify = -1;
static std::map<int, WATCHDIR>& mapWatches = *new std::map<int, WATCHDIR>;
static std::string& strArmedFor = *new std::string;
static std::set<std::string>& setReported = *new std::set<std::string>;  // said once in the log
// What the watches were last armed for, "" while off; guarded by mtxNotify, for tests.
static std::string& strArmedDone = *new std::string;

BOOL IsEventlessFsType(unsigned long ulType, const char** ppszName) {
  static const struct {
    unsigned long ulType;
    const char* pszName;
  } aTypes[] = {
      {0x6969, "nfs"},           {0x517B, "smb"},       {0xFF534D42, "cifs"},  {0xFE534D42, "smb2"},
      {0x65735546, "fuse"},      {0x73757245, "coda"},  {0x5346414F, "afs"},   {0x6B414653, "afs"},
      {0x01021997, "9p"},        {0x00C36400, "ceph"},  {0x564C, "ncp"},       {0x7461636F, "ocfs2"},
      {0x01161970, "gfs2"},      {0x0BD00BD0, "lustre"}, {0x20030528, "orangefs"}, {0x786F4256, "vboxsf"},
  };
  for (const auto& t : aTypes) {
    if (t.ulType == (ulType & 0xFFFFFFFFUL)) {
      if (ppszName) *ppszName = t.pszName;
      return TRUE;
    }
  }
  return FALSE;
}

static void ReportOnce(const std::string& strFolder, const std::string& strReason) {
  if (!setReported.insert(strFolder + "\n" + strReason).second) return;
  RunLogWrite("-", "nur Abfrage ordner=" + QuoteLogText(strFolder.c_str()) + " grund=" + QuoteLogText(strReason.c_str()));
}

static std::string CurrentDir(void) {
  char sz[PATH_MAX];
  return getcwd(sz, sizeof sz) ? sz : "/";
}

// The expanded semaphore paths, made absolute: what the watches are armed for.
static std::string SemPaths(void) {
  std::string strCwd = CurrentDir(), str;
  DosEnterCritSec();
  for (LONG i = 0; i < cSemDefs && i < MAX_SEMDEFS; i++) {
    if (!apSemDefExp[i] || !apSemDefExp[i]->szSemFile[0]) continue;
    const char* psz = apSemDefExp[i]->szSemFile;
    if (psz[0] != '/') str += strCwd + (strCwd == "/" ? "" : "/");
    str += psz;
    str += '\n';
  }
  DosExitCritSec();
  return str;
}

static std::string ParentOf(const std::string& strPath) {
  size_t slash = strPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return strPath.substr(0, slash);
}

static BOOL IsDir(const std::string& strPath) {
  struct stat st;
  return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Watches strFolder for the name strName (a semaphore file, or a missing folder below it).
// FALSE when polling alone serves it.
static BOOL AddWatch(const std::string& strFolder, const std::string& strName, BOOL fChild) {
  struct statfs sfs;
  const char* pszType = NULL;
  if (statfs(strFolder.c_str(), &sfs) == 0 && IsEventlessFsType((unsigned long)sfs.f_type, &pszType)) {
    ReportOnce(strFolder, std::string("Netzwerk- oder FUSE-Dateisystem (") + pszType + ")");
    return FALSE;
  }
  int wd = inotify_add_watch(fdInotify, strFolder.c_str(), NOTIFY_MASK);
  if (wd < 0) {
    if (errno == ENOSPC) ReportOnce(strFolder, "Grenze der inotify-Überwachungen erreicht");
    else ReportOnce(strFolder, std::string("keine Überwachung möglich: ") + strerror(errno));
    return FALSE;
  }
  WATCHDIR& w = mapWatches[wd];  // the same folder by another path gets the same wd
  if (w.strPath.empty()) w.strPath = strFolder;
  (fChild ? w.children : w.names).insert(strName);
  return TRUE;
}

// Arms the watches for the paths; TRUE when a missing folder appeared meanwhile, so that
// arming again is due.
static BOOL ArmFor(const std::string& strPaths) {
  if (fdInotify >= 0) close(fdInotify);
  mapWatches.clear();
  fdInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fdInotify < 0) {
    ReportOnce("", std::string("keine inotify-Instanz: ") + strerror(errno));
    return FALSE;
  }
  BOOL fAppeared = FALSE;
  size_t pos = 0;
  while (pos < strPaths.size()) {
    size_t eol = strPaths.find('\n', pos);
    std::string strPath = strPaths.substr(pos, eol - pos);
    pos = eol + 1;
    std::string strFolder = ParentOf(strPath);
    std::string strName = strPath.substr(strPath.rfind('/') + 1);
    if (strName.empty()) continue;
    // Up to the nearest folder that exists; it watches for the next one down.
    BOOL fChild = FALSE;
    while (strFolder != "/" && !IsDir(strFolder)) {
      strName = strFolder.substr(strFolder.rfind('/') + 1);
      strFolder = ParentOf(strFolder);
      fChild = TRUE;
    }
    if (AddWatch(strFolder, strName, fChild) && fChild && IsDir(strFolder + "/" + strName)) fAppeared = TRUE;
  }
  cWatchedFolders = (ULONG)mapWatches.size();
  cArmings++;
  return fAppeared;
}

static void Disarm(void) {
  if (fdInotify >= 0) close(fdInotify);
  fdInotify = -1;
  mapWatches.clear();
  strArmedFor.clear();
  cWatchedFolders = 0;
  std::lock_guard<std::mutex> lock(mtxNotify);
  strArmedDone.clear();
}

// Arms anew; a folder that appeared while arming gets its watch at once, and the files it
// may already hold get a pass.
static BOOL Rearm(void) {
  strArmedFor = SemPaths();
  BOOL fWake = FALSE;
  for (int n = 0; n < MAX_REARMS && ArmFor(strArmedFor); n++) fWake = TRUE;
  std::lock_guard<std::mutex> lock(mtxNotify);
  strArmedDone = fdInotify >= 0 ? strArmedFor : "";
  return fWake;
}

// Reads every event waiting; sets *pfWake for a semaphore's name, *pfRearm when a folder
// on the way appeared or a watched folder went.
static void ReadEvents(BOOL* pfWake, BOOL* pfRearm) {
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t cb = read(fdInotify, buf, sizeof buf);
    if (cb <= 0) return;
    for (char* p = buf; p < buf + cb;) {
      const struct inotify_event* ev = (const struct inotify_event*)p;
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        *pfWake = TRUE;
        continue;
      }
      auto it = mapWatches.find(ev->wd);
      if (it == mapWatches.end()) continue;
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        *pfRearm = TRUE;
        continue;
      }
      if (!ev->len) continue;
      std::string strName = ev->name;
      if (it->second.names.count(strName)) *pfWake = TRUE;
      if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && it->second.children.count(strName)) {
        *pfRearm = TRUE;
        *pfWake = TRUE;
      }
    }
  }
}

static void Wake(void) {
  // Paused means no passes but the ones asked for by hand.
  if (fPaused) return;
  cWakeups++;
  DosPostEventSem(hevWakeup);
}

static void NotifyThread(void) {
  for (;;) {
    struct pollfd afd[2] = {{fdPoke, POLLIN, 0}, {fdInotify, POLLIN, 0}};
    if (poll(afd, fdInotify >= 0 ? 2 : 1, -1) < 0) continue;  // EINTR
    if (afd[0].revents) {
      uint64_t ull;
      ssize_t ignored = read(fdPoke, &ull, sizeof ull);
      (void)ignored;
      if (!fNotify) {
        Disarm();
        continue;
      }
      if (fArmAnew.exchange(FALSE) || fdInotify < 0 || SemPaths() != strArmedFor) {
        if (Rearm()) Wake();
      }
    }
    if (fdInotify >= 0 && afd[1].revents) {
      BOOL fWake = FALSE, fRearm = FALSE;
      ReadEvents(&fWake, &fRearm);
      // A folder on the way came or went: the new watches may come after its files.
      if (fRearm && fNotify) {
        Rearm();
        fWake = TRUE;
      }
      if (fWake && fNotify) Wake();
      cEventBatches++;
    }
  }
}

static void Poke(void) {
  std::lock_guard<std::mutex> lock(mtxNotify);
  if (!fThreadStarted) {
    if (!fNotify) return;
    fdPoke = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fdPoke < 0) return;
    try {
      std::thread(NotifyThread).detach();
    } catch (const std::exception&) {
      close(fdPoke);
      fdPoke = -1;
      return;
    }
    fThreadStarted = TRUE;
  }
  uint64_t one = 1;
  ssize_t ignored = write(fdPoke, &one, sizeof one);
  (void)ignored;
}

void NotifyEnable(BOOL fOn) {
  fNotify = fOn ? TRUE : FALSE;
  if (fOn) fArmAnew = TRUE;
  Poke();
}

void NotifyDefsChanged(void) {
  if (fNotify) Poke();
}

BOOL NotifyArmedForDefs(void) {
  std::string strPaths = SemPaths();
  std::lock_guard<std::mutex> lock(mtxNotify);
  return fNotify && !strArmedDone.empty() && strArmedDone == strPaths;
}

ULONG NotifyWatchedFolders(void) { return cWatchedFolders; }
ULONG NotifyArmings(void) { return cArmings; }
ULONG NotifyEventBatches(void) { return cEventBatches; }
ULONG NotifyWakeups(void) { return cWakeups; }
