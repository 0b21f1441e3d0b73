// Which file names a pattern matches, and the one listing of a pattern's folder per pass.
#include "watch/pattern.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

BOOL IsSemPattern(const char* pszSemFile) {
  if (!pszSemFile) return FALSE;
  const char* pSlash = strrchr(pszSemFile, '/');
  return strpbrk(pSlash ? pSlash + 1 : pszSemFile, "*?") != NULL;
}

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
static BOOL ListFolder(const std::string& strDir, std::vector<std::pair<std::string, unsigned char>>* pNames,
                       const std::string& strPattern) {
  DIR* pDir = opendir(strDir.empty() ? "." : strDir.c_str());
  if (!pDir) return FALSE;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (!MatchSemName(strPattern.c_str(), pEntry->d_name)) continue;
    pNames->emplace_back(pEntry->d_name, pEntry->d_type);
  }
  closedir(pDir);
  return TRUE;
}

BOOL ListPatternFiles(const char* pszSemFile, std::vector<PATTERNFILE>* pFiles) {
  std::string strDir, strPattern;
  SplitSemPattern(pszSemFile, &strDir, &strPattern);
  pFiles->clear();
  std::vector<std::pair<std::string, unsigned char>> names;
  if (!ListFolder(strDir, &names, strPattern)) return FALSE;
  int fdDir = open(strDir.empty() ? "." : strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdDir < 0) return FALSE;
  for (auto& n : names) {
    // Directories, FIFOs, sockets and devices are never events; the type from the listing
    // spares a look where the file system gives it.
    if (n.second != DT_REG && n.second != DT_LNK && n.second != DT_UNKNOWN) continue;
    struct stat st;
    if (fstatat(fdDir, n.first.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    PATTERNFILE f;
    f.strName = std::move(n.first);
    f.cbSize = st.st_size;
    f.llMtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    f.ino = st.st_ino;
    f.dev = st.st_dev;
    pFiles->push_back(std::move(f));
  }
  close(fdDir);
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
