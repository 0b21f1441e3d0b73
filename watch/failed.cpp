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

#include "defs/semdef.h"
#include "sys/dossem.h"
#include "watch/pattern.h"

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

BOOL MoveToFailed(const char* pszWorkFile, const char* pszName) {
  std::string strFolder = FolderOf(pszWorkFile) + FAILED_FOLDER;
  if (mkdir(strFolder.c_str(), 0700) != 0 && errno != EEXIST) return FALSE;
  std::string strTarget = strFolder + "/" + pszName;
  for (int n = 1; n < 1000; n++) {
    if (RenameNoReplace(pszWorkFile, strTarget.c_str())) return TRUE;
    if (errno != EEXIST) return FALSE;
    strTarget = strFolder + "/" + pszName + FAILED_TAIL + std::to_string(n);
  }
  return FALSE;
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

ULONG CountFailedFiles(LONG i) {
  std::string strDir;
  if (!PatternFolder(i, &strDir)) return 0;
  DIR* pDir = opendir((strDir + FAILED_FOLDER).c_str());
  if (!pDir) return 0;
  ULONG c = 0;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] != '.') c++;
  }
  closedir(pDir);
  return c;
}

BOOL RetryFailedFile(const FAILEDFILE* pFailed) {
  return RenameNoReplace(pFailed->strPath.c_str(), pFailed->strOriginal.c_str());
}
