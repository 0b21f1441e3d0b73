// Which file names a pattern matches, and the one listing of a pattern's folder per pass.
#include "watch/pattern.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "watch/shares.h"

void SplitSemPattern(const char* pszSemFile, std::string* pstrDir, std::string* pstrPattern) {
  const char* pSlash = strrchr(pszSemFile, '/');
  if (pSlash) {
    pstrDir->assign(pszSemFile, (size_t)(pSlash - pszSemFile + 1));
    pstrPattern->assign(pSlash + 1);
  } else {
    pstrDir->clear();
    pstrPattern->assign(pszSemFile);
  }
}

// The length of the character at p: a whole UTF-8 sequence, or one byte of anything else.
static size_t CharLength(const unsigned char* p) {
  size_t n = *p >= 0xF0 && *p <= 0xF4 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC2 && *p < 0xE0 ? 2 : 1;
  if (*p >= 0xF5) n = 1;
  for (size_t k = 1; k < n; k++) {
    if ((p[k] & 0xC0) != 0x80) return 1;
  }
  return n;
}

static BOOL EndsWithNoCase(const char* psz, size_t cch, const char* pszEnd) {
  size_t cchEnd = strlen(pszEnd);
  if (cch < cchEnd) return FALSE;
  for (size_t k = 0; k < cchEnd; k++) {
    char c = psz[cch - cchEnd + k];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != pszEnd[k]) return FALSE;
  }
  return TRUE;
}

// Writers create a file under a temporary or hidden name and rename it when it is complete;
// only the complete name is an event.
static BOOL IsExcludedName(const char* pszName) {
  size_t cch = strlen(pszName);
  if (!cch || pszName[0] == '.') return TRUE;
  return pszName[cch - 1] == '~' || EndsWithNoCase(pszName, cch, ".tmp") || EndsWithNoCase(pszName, cch, ".part");
}

// '*' and '?' only; the last '*' is where a mismatch goes back to, which keeps the match
// linear in practice and never recursive.
static BOOL Match(const unsigned char* pat, const unsigned char* name) {
  const unsigned char* patStar = NULL;
  const unsigned char* nameStar = NULL;
  while (*name) {
    if (*pat == '*') {
      patStar = ++pat;
      nameStar = name;
    } else if (*pat == '?') {
      pat++;
      name += CharLength(name);
    } else if (*pat && *pat == *name) {
      pat++;
      name++;
    } else if (patStar) {
      pat = patStar;
      nameStar += CharLength(nameStar);
      name = nameStar;
    } else {
      return FALSE;
    }
  }
  while (*pat == '*') pat++;
  return *pat == 0;
}

BOOL MatchSemName(const char* pszPattern, const char* pszName) {
  if (!pszPattern || !pszName || IsExcludedName(pszName)) return FALSE;
  return Match(reinterpret_cast<const unsigned char*>(pszPattern), reinterpret_cast<const unsigned char*>(pszName));
}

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
