// The one listing of a pattern's folder per pass, and how many files match now.
#include "watch/pattern.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "watch/shares.h"

// The one listing of a folder: every name, with its type where the file system tells it.
// A folder on a network file system is listed the same way; only this function reads it.
BOOL ListPatternFiles(const char* pszSemFile, std::vector<PATTERNFILE>* pFiles) {
  std::string strDir, strPattern;
  SplitSemPattern(pszSemFile, &strDir, &strPattern);
  pFiles->clear();
  // The listing and the looks go through the folder's bound (watch/shares.h): a folder on a
  // share that does not answer is skipped this pass, unchecked, never taken as empty.
  std::vector<std::string> names;
  int err = 0;
  if (ShareListFolder(strDir.c_str(), &names, &err, strPattern.c_str()) != SHARE_OK || err != 0) return FALSE;
  for (std::string& strName : names) {
    std::string strPath = strDir + strName;
    struct stat st;
    int errStat = 0;
    if (ShareStat(strPath.c_str(), &st, &errStat) != SHARE_OK) return FALSE;
    // Directories, FIFOs, sockets and devices are never events.
    if (errStat != 0 || !S_ISREG(st.st_mode)) continue;
    PATTERNFILE f;
    f.strName = std::move(strName);
    f.cbSize = st.st_size;
    f.llMtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    f.ino = st.st_ino;
    f.dev = st.st_dev;
    pFiles->push_back(std::move(f));
  }
  std::sort(pFiles->begin(), pFiles->end(), [](const PATTERNFILE& a, const PATTERNFILE& b) {
    return a.llMtimeNs != b.llMtimeNs ? a.llMtimeNs < b.llMtimeNs : a.strName < b.strName;
  });
  return TRUE;
}

LONG CountPatternMatches(const char* pszSemFile) {
  std::vector<PATTERNFILE> files;
  if (!ListPatternFiles(pszSemFile, &files)) return -1;
  return (LONG)files.size();
}
