// The failed folder beside a pattern's files: what went wrong stays, nothing is lost, and
// kelvrinctl puts it back.
#include "watch/failed.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "defs/semdef.h"
#include "sys/dossem.h"
#include "watch/pattern.h"
#include "watch/shares.h"

#define FAILED_TAIL "~kfailed~"

static std::string FolderOf(const char* pszPath) {
  const char* pSlash = strrchr(pszPath, '/');
  return pSlash ? std::string(pszPath, (size_t)(pSlash - pszPath + 1)) : std::string();
}

// rename without replacing; where the file system cannot say "no replace" (FUSE, NFS), a
// look first leaves only a short race.
static BOOL RenameNoReplace(const char* pszFrom, const char* pszTo) {
  if (renameat2(AT_FDCWD, pszFrom, AT_FDCWD, pszTo, RENAME_NOREPLACE) == 0) return TRUE;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return FALSE;
  struct stat st;
  if (lstat(pszTo, &st) == 0) {
    errno = EEXIST;
    return FALSE;
  }
  return rename(pszFrom, pszTo) == 0;
}

// The move, as a job for the file's folder (watch/shares.h): on a share that stopped
// answering it costs the caller at most ShareTimeout, and is made once the folder answers.
typedef struct _MOVEJOB {
  char szWorkFile[4096];
  char szFolder[4096];  // the failed folder
  char szName[1024];
  BOOL fMoved;
} MOVEJOB;

static int MoveToFailedJob(void* pv) {
  MOVEJOB* p = static_cast<MOVEJOB*>(pv);
  p->fMoved = FALSE;
  if (mkdir(p->szFolder, 0700) != 0 && errno != EEXIST) return errno;
  char szTarget[sizeof p->szFolder + sizeof p->szName + 32];
  snprintf(szTarget, sizeof szTarget, "%s/%s", p->szFolder, p->szName);
  for (int n = 1; n < 1000; n++) {
    if (RenameNoReplace(p->szWorkFile, szTarget)) {
      p->fMoved = TRUE;
      return 0;
    }
    if (errno != EEXIST) return errno;
    snprintf(szTarget, sizeof szTarget, "%s/%s" FAILED_TAIL "%d", p->szFolder, p->szName, n);
  }
  return EEXIST;
}

BOOL MoveToFailed(const char* pszWorkFile, const char* pszName) {
  std::string strFolder = FolderOf(pszWorkFile) + FAILED_FOLDER;
  std::unique_ptr<MOVEJOB> pJob(new MOVEJOB);
  if (strlen(pszWorkFile) >= sizeof pJob->szWorkFile || strFolder.size() >= sizeof pJob->szFolder ||
      strlen(pszName) >= sizeof pJob->szName)
    return FALSE;
  strcpy(pJob->szWorkFile, pszWorkFile);
  strcpy(pJob->szFolder, strFolder.c_str());
  strcpy(pJob->szName, pszName);
  pJob->fMoved = FALSE;
  return ShareCall(pszWorkFile, MoveToFailedJob, pJob.get(), sizeof *pJob, NULL) == SHARE_OK && pJob->fMoved;
}

// The name a failed file came with.
static std::string OriginalName(const std::string& strName) {
  size_t pos = strName.rfind(FAILED_TAIL);
  if (pos == std::string::npos || pos == 0) return strName;
  std::string strTail = strName.substr(pos + strlen(FAILED_TAIL));
  if (strTail.empty() || strTail.find_first_not_of("0123456789") != std::string::npos) return strName;
  return strName.substr(0, pos);
}

static void ListFolder(LONG i, const std::string& strDir, std::vector<FAILEDFILE>* pFiles) {
  std::string strFolder = strDir + FAILED_FOLDER;
  DIR* pDir = opendir(strFolder.c_str());
  if (!pDir) return;
  std::vector<FAILEDFILE> files;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] == '.') continue;
    FAILEDFILE f;
    f.iDef = i;
    f.strPath = strFolder + "/" + pEntry->d_name;
    f.strOriginal = strDir + OriginalName(pEntry->d_name);
    struct stat st;
    if (lstat(f.strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    f.llMtimeMs = (long long)st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000;
    files.push_back(std::move(f));
  }
  closedir(pDir);
  std::sort(files.begin(), files.end(), [](const FAILEDFILE& a, const FAILEDFILE& b) { return a.strPath < b.strPath; });
  pFiles->insert(pFiles->end(), files.begin(), files.end());
}

// The folder of definition i's pattern, or FALSE for an exact name.
static BOOL PatternFolder(LONG i, std::string* pstrDir) {
  DosEnterCritSec();
  BOOL fPattern = i >= 0 && i < cSemDefs && apSemDefExp[i] && IsSemPattern(apSemDefExp[i]->szSemFile);
  std::string strPattern;
  if (fPattern) SplitSemPattern(apSemDefExp[i]->szSemFile, pstrDir, &strPattern);
  DosExitCritSec();
  return fPattern;
}

std::vector<FAILEDFILE> ListFailedFiles(void) {
  std::vector<FAILEDFILE> files;
  std::vector<std::string> folders;
  for (LONG i = 0; i < cSemDefs; i++) {
    std::string strDir;
    if (!PatternFolder(i, &strDir) || std::find(folders.begin(), folders.end(), strDir) != folders.end()) continue;
    folders.push_back(strDir);
    ListFolder(i, strDir, &files);
  }
  return files;
}

typedef struct _COUNTJOB {
  char szFolder[4096];
  ULONG c;
} COUNTJOB;

static int CountFailedJob(void* pv) {
  COUNTJOB* p = static_cast<COUNTJOB*>(pv);
  p->c = 0;
  DIR* pDir = opendir(p->szFolder);
  if (!pDir) return errno;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] != '.') p->c++;
  }
  closedir(pDir);
  return 0;
}

// Counted with the bound of the pattern's folder: 0 while it does not answer.
ULONG CountFailedFiles(LONG i) {
  std::string strDir;
  if (!PatternFolder(i, &strDir)) return 0;
  std::string strFolder = strDir + FAILED_FOLDER;
  std::unique_ptr<COUNTJOB> pJob(new COUNTJOB);
  if (strFolder.size() >= sizeof pJob->szFolder) return 0;
  strcpy(pJob->szFolder, strFolder.c_str());
  pJob->c = 0;
  if (ShareCall(pJob->szFolder, CountFailedJob, pJob.get(), sizeof *pJob, NULL) != SHARE_OK) return 0;
  return pJob->c;
}

BOOL RetryFailedFile(const FAILEDFILE* pFailed) {
  return RenameNoReplace(pFailed->strPath.c_str(), pFailed->strOriginal.c_str());
}
